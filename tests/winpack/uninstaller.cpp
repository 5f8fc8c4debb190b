// CorvelPellgate: the own uninstaller of the test module Pellmore, as the agent runs it
// ("<install base path>Pellgate\CorvelPellgate uninstall"). It removes its product with Windows
// Installer (msiexec /x PRODUCT /quiet), logging to CorvelPellgate-uninstall.log in the temporary
// folder. Its own file is one of those the removal deletes, and Windows Installer leaves a file in
// use where it is: as uninstallers do, it starts a copy of itself in the temporary folder and ends,
// and the copy waits for it to end before it runs the removal. The copy keeps the standard output
// and error it inherited, so that a caller that reads them to their end waits for the removal too;
// the exit status is the start's (msiexec's own is in the log).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#ifndef PELLMORE_PRODUCT_CODE
#error "PELLMORE_PRODUCT_CODE: the product code of tests/winpack/pellmore.wxs"
#endif

namespace {

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

// Starts the command line with this process's standard handles and every inheritable handle.
HANDLE Start(std::wstring line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "cannot start %ls: error %lu\n", line.c_str(), GetLastError());
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

std::wstring TempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  return std::wstring(buf, n);  // ends in a backslash
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  const std::wstring temp = TempFolder();
  if (mode == "uninstall" && argc == 2) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring copy = temp + L"CorvelPellgate-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    if (!CopyFileW(self, copy.c_str(), FALSE)) {
      std::fprintf(stderr, "cannot copy the uninstaller: error %lu\n", GetLastError());
      return 1;
    }
    // The copy gets a handle of this process, to wait for its end.
    HANDLE me = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &me, SYNCHRONIZE, TRUE, 0)) {
      std::fprintf(stderr, "cannot pass on this process: error %lu\n", GetLastError());
      return 1;
    }
    HANDLE started = Start(Quote(copy) + L" remove " + std::to_wstring(reinterpret_cast<uintptr_t>(me)));
    if (!started) return 1;
    CloseHandle(started);
    return 0;
  }
  if (mode == "remove" && argc == 3) {
    HANDLE original = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(argv[2])));
    WaitForSingleObject(original, INFINITE);
    CloseHandle(original);
    const std::wstring log = temp + L"CorvelPellgate-uninstall.log";
    HANDLE msiexec = Start(L"msiexec /x " PELLMORE_PRODUCT_CODE L" /quiet /l*+ " + Quote(log));
    if (!msiexec) return 1;
    WaitForSingleObject(msiexec, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(msiexec, &code);
    CloseHandle(msiexec);
    return static_cast<int>(code);
  }
  std::fprintf(stderr, "usage: CorvelPellgate uninstall\n");
  return 2;
}
