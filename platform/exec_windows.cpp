#include "platform/exec.h"

#include <windows.h>

#include <thread>

namespace agent::platform {

std::string ExecResult::WaitError() const {
  if (killed) return "exit status 1";
  if (exit_code == 0) return "";
  return "exit status " + std::to_string(exit_code);
}

namespace {

// Quotes one argument by the rules of CommandLineToArgvW.
std::string Quote(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  return out + "\"";
}

void Drain(HANDLE h, std::string* out) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

}  // namespace

base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args) {
  std::string line = Quote(command);
  // The command interpreter takes the rest of its line as it is.
  bool interpreter = command == "cmd" && !args.empty() && (args[0] == "/C" || args[0] == "/c");
  for (size_t i = 0; i < args.size(); ++i) line += " " + ((interpreter && i > 0) ? args[i] : Quote(args[i]));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return base::Errorf("pipe: error {}", GetLastError());
  if (!CreatePipe(&err_r, &err_w, &sa, 0)) return base::Errorf("pipe: error {}", GetLastError());
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!ok) {
    DWORD e = GetLastError();
    CloseHandle(out_r);
    CloseHandle(err_r);
    return base::Errorf("exec: \"{}\": error {}", command, e);
  }
  ExecResult r;
  std::thread t1(Drain, out_r, &r.stdout_text), t2(Drain, err_r, &r.stderr_text);
  while (WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT) {
    if (!r.killed && ctx.Done()) {
      TerminateProcess(pi.hProcess, 1);
      r.killed = true;
    }
  }
  t1.join();
  t2.join();
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  r.exit_code = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(out_r);
  CloseHandle(err_r);
  return r;
}

}  // namespace agent::platform
