#include "platform/exec.h"

#include <windows.h>

#include <vector>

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

// One owner per handle; closing is idempotent.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void Close() noexcept {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

struct DrainTask {
  HANDLE pipe;
  std::string* out;
};

// Reads a pipe to its end (or until its read is cancelled).
DWORD WINAPI Drain(LPVOID arg) {
  auto* task = static_cast<DrainTask*>(arg);
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(task->pipe, buf, sizeof buf, &n, nullptr) && n > 0) task->out->append(buf, n);
  return 0;
}

base::Error Failure(const char* what, DWORD code) { return base::Errorf("{}: error {}", what, code); }

}  // namespace

base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args) {
  std::string line = Quote(command);
  // The command interpreter takes the rest of its line as it is.
  bool interpreter = command == "cmd" && !args.empty() && (args[0] == "/C" || args[0] == "/c");
  for (size_t i = 0; i < args.size(); ++i) line += " " + ((interpreter && i > 0) ? args[i] : Quote(args[i]));

  // The command's standard input is the NUL device, its output and error go to two pipes; the
  // handle list below makes these three the only handles it inherits.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE raw[4] = {};
  if (!CreatePipe(&raw[0], &raw[1], &sa, 0)) return Failure("pipe", GetLastError());
  Handle out_r(raw[0]), out_w(raw[1]);
  if (!CreatePipe(&raw[2], &raw[3], &sa, 0)) return Failure("pipe", GetLastError());
  Handle err_r(raw[2]), err_w(raw[3]);
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in.get()) return Failure("open NUL", GetLastError());

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return Failure("attribute list", GetLastError());
  HANDLE inherited[3] = {in.get(), out_w.get(), err_w.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    DWORD e = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return Failure("attribute list", e);
  }
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  // The command runs in a job of its own, so that the limit also ends the processes it started.
  // Without a job (the agent's own job forbids one) the limit ends the command's process only.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  in.Close();
  out_w.Close();
  err_w.Close();
  if (!ok) return base::Errorf("exec: \"{}\": error {}", command, create_error);
  Handle process(pi.hProcess), thread(pi.hThread);
  bool in_job = job.get() && AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());

  ExecResult r;
  DrainTask tasks[2] = {{out_r.get(), &r.stdout_text}, {err_r.get(), &r.stderr_text}};
  Handle drain0(CreateThread(nullptr, 0, Drain, &tasks[0], 0, nullptr));
  Handle drain1(drain0.get() ? CreateThread(nullptr, 0, Drain, &tasks[1], 0, nullptr) : nullptr);
  if (!drain1.get()) {
    DWORD e = GetLastError();
    if (!in_job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    if (drain0.get()) WaitForSingleObject(drain0.get(), INFINITE);
    return Failure("start reading the output", e);
  }
  HANDLE drains[2] = {drain0.get(), drain1.get()};
  // Done when the process has ended and both streams are read to their end. The limit ends the
  // whole job whatever the command did with its output; after that, streams still held open by
  // a process outside the job are let go.
  for (;;) {
    if (!r.killed && ctx.Done()) {
      if (!in_job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
      r.killed = true;
    }
    HANDLE all[3] = {process.get(), drains[0], drains[1]};
    DWORD w = WaitForMultipleObjects(3, all, TRUE, 50);
    if (w != WAIT_TIMEOUT) break;
    if (r.killed && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      while (WaitForMultipleObjects(2, drains, TRUE, 20) == WAIT_TIMEOUT) {
        CancelSynchronousIo(drains[0]);
        CancelSynchronousIo(drains[1]);
      }
      break;
    }
  }
  WaitForSingleObject(process.get(), INFINITE);
  WaitForMultipleObjects(2, drains, TRUE, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  r.exit_code = static_cast<int>(code);
  return r;
}

}  // namespace agent::platform
