#include "platform/process.h"

#include <windows.h>
#include <io.h>
#include <tlhelp32.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/wintext_windows.h"

namespace agent::platform {

const char kPathSeparator = '\\';

namespace {

// The variable in UTF-8 (getenv would give the ANSI code page's bytes).
std::string Env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? win::Narrow(v) : std::string();
}

std::atomic<std::FILE*> stderr_before{nullptr};

std::mutex signal_mu;
std::condition_variable signal_cv;
DWORD signal_event = MAXDWORD;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  std::lock_guard lock(signal_mu);
  if (signal_event == MAXDWORD) signal_event = type;
  signal_cv.notify_all();
  return TRUE;
}

}  // namespace

base::Result<bool> IsWindowsService() {
  // A service process is started by the service control manager: its parent is the system's own
  // services.exe (the full path, so that a program of that name elsewhere does not count). The
  // session is not asked: Windows runs services in session 0, but Wine runs every process, the
  // service manager and its services included, in session 1.
  const DWORD self = GetCurrentProcessId();
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return win::LastErrorf("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return base::Error::New("this process is missing from the process list");
  win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  // A parent that has ended (or that this process may not open) is not the service manager,
  // which outlives every service.
  if (!process) return false;
  wchar_t image[MAX_PATH];
  DWORD len = MAX_PATH;
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &len)) return win::LastErrorf("QueryFullProcessImageName");
  wchar_t system[MAX_PATH];
  UINT system_len = GetSystemDirectoryW(system, MAX_PATH);
  if (system_len == 0 || system_len >= MAX_PATH) return win::LastErrorf("GetSystemDirectory");
  const std::wstring manager = std::wstring(system, system_len) + L"\\services.exe";
  return CompareStringOrdinal(image, static_cast<int>(len), manager.c_str(), static_cast<int>(manager.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string EmulationRoot() { return std::string(); }

std::optional<std::string> DefaultEmulationRoot() { return std::nullopt; }

std::string ProgramDataRoot() {
  std::string pd = Env(L"ProgramData");
  if (!pd.empty()) return pd;
  return Env(L"HOMEDRIVE") + "\\ProgramData";
}

base::Result<std::string> UserCacheDir() {
  std::string dir = Env(L"LocalAppData");
  if (dir.empty()) return base::Error::New("%LocalAppData% is not defined");
  return dir;
}

base::Error RedirectStderrToFile(const std::string& path, unsigned mode) {
  // The folder's access rules apply; `mode` has no Windows counterpart.
  win::Handle file(CreateFileW(win::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return win::LastErrorf("open {}", path);
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file.get(), GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return win::LastErrorf("Failed to duplicate file");
  }
  if (!SetStdHandle(STD_ERROR_HANDLE, dup)) {
    base::Error err = win::LastErrorf("Failed to redirect stderr to file");
    CloseHandle(dup);
    return err;
  }
  // The C runtime's descriptor 2 (stderr of stdio and iostreams) follows; its console, when it
  // had one, is kept first.
  if (stderr_before.load() == nullptr) {
    const int kept = _dup(2);
    std::FILE* f = kept >= 0 ? _fdopen(kept, "w") : nullptr;
    if (f != nullptr) {
      stderr_before.store(f);
    } else if (kept >= 0) {
      _close(kept);
    }
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), 0);
  if (fd < 0 || _dup2(fd, 2) != 0) return base::Error::New("Failed to redirect stderr to file: _dup2 failed");
  return {};
}

std::FILE* StderrBeforeRedirection() { return stderr_before.load(); }

void CatchTerminationSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::string WaitForTerminationSignal() {
  CatchTerminationSignals();
  std::unique_lock lock(signal_mu);
  signal_cv.wait(lock, [] { return signal_event != MAXDWORD; });
  return signal_event == CTRL_C_EVENT || signal_event == CTRL_BREAK_EVENT ? "interrupt" : "terminated";
}

}  // namespace agent::platform
