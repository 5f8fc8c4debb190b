#include "platform/process.h"

#include <windows.h>
#include <io.h>
#include <shlobj.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace agent::platform {

const char kPathSeparator = '\\';

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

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
  // A service's process has no console window of its own and runs in session 0.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return base::Errorf("ProcessIdToSessionId: error {}", GetLastError());
  }
  return session == 0 && GetConsoleWindow() == nullptr;
}

std::string EmulationRoot() { return std::string(); }

std::string ProgramDataRoot() {
  std::string pd = Env("ProgramData");
  if (!pd.empty()) return pd;
  return Env("HOMEDRIVE") + "\\ProgramData";
}

base::Result<std::string> UserCacheDir() {
  std::string dir = Env("LocalAppData");
  if (dir.empty()) return base::Error::New("%LocalAppData% is not defined");
  return dir;
}

base::Error RedirectStderrToFile(const std::string& path, unsigned mode) {
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return base::Errorf("open {}: error {}", path, GetLastError());
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    DWORD e = GetLastError();
    CloseHandle(file);
    return base::Errorf("Failed to duplicate file: error {}", e);
  }
  if (!SetStdHandle(STD_ERROR_HANDLE, dup)) {
    DWORD e = GetLastError();
    CloseHandle(file);
    return base::Errorf("Failed to redirect stderr to file: error {}", e);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), 0);
  if (fd >= 0) _dup2(fd, 2);
  CloseHandle(file);
  return {};
}

void CatchTerminationSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

std::string WaitForTerminationSignal() {
  CatchTerminationSignals();
  std::unique_lock lock(signal_mu);
  signal_cv.wait(lock, [] { return signal_event != MAXDWORD; });
  return signal_event == CTRL_C_EVENT || signal_event == CTRL_BREAK_EVENT ? "interrupt" : "terminated";
}

}  // namespace agent::platform
