#include "platform/exec.h"

#include <windows.h>

#include <vector>

#include "libs/base/headtail.h"
#include "platform/syserror.h"
#include "platform/wintext_windows.h"

namespace agent::platform {

using win::Handle;
using win::Widen;

std::string ExecResult::WaitError() const {
  if (killed) return "exit status 1";
  if (exit_code == 0) return "";
  return "exit status " + std::to_string(exit_code);
}

bool ExecResult::EndedWith(uint32_t code) const { return !killed && static_cast<uint32_t>(exit_code) == code; }

namespace {

// The command line: the program and each argument quoted; the command interpreter ("cmd /C")
// takes the rest of its line as it is.
std::wstring CommandLine(const std::string& command, const std::vector<std::string>& args) {
  std::wstring line = win::QuoteArg(Widen(command));
  bool interpreter = command == "cmd" && !args.empty() && (args[0] == "/C" || args[0] == "/c");
  for (size_t i = 0; i < args.size(); ++i) {
    line += L' ';
    line += (interpreter && i > 0) ? Widen(args[i]) : win::QuoteArg(Widen(args[i]));
  }
  return line;
}

struct DrainTask {
  HANDLE pipe;
  base::HeadTail out{kKeptOutputBytes, kKeptOutputBytes};
};

// Reads a pipe to its end (or until its read is cancelled).
DWORD WINAPI Drain(LPVOID arg) {
  auto* task = static_cast<DrainTask*>(arg);
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(task->pipe, buf, sizeof buf, &n, nullptr) && n > 0) task->out.Append(std::string_view(buf, n));
  return 0;
}

}  // namespace

base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args) {
  std::wstring line = CommandLine(command, args);

  // The command's standard input is the NUL device, its output and error go to two pipes; the
  // handle list below makes these three the only handles it inherits.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w;
  if (!CreatePipe(out_r.put(), out_w.put(), &sa, 0)) return win::LastErrorf("pipe");
  if (!CreatePipe(err_r.put(), err_w.put(), &sa, 0)) return win::LastErrorf("pipe");
  SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
  Handle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in) return win::LastErrorf("open NUL");

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return win::LastErrorf("attribute list");
  HANDLE inherited[3] = {in.get(), out_w.get(), err_w.get()};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    base::Error err = win::LastErrorf("attribute list");
    DeleteProcThreadAttributeList(attrs);
    return err;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out_w.get();
  si.StartupInfo.hStdError = err_w.get();
  si.lpAttributeList = attrs;

  // The command runs in a job of its own, so that the limit also ends the processes it started.
  // Without a job (the agent's own job forbids one) the limit ends the command's process only.
  // The job ends its processes when its last handle closes: this one, held until the command has
  // ended, or closed by the system when this process ends however it ends. The command starts
  // suspended and runs only once it is in the job, so nothing it starts escapes it.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A job that refuses the setting still serves the limit.
    (void)SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  base::Error create_error = ok ? base::Error() : win::LastErrorf("exec: \"{}\"", command);
  DeleteProcThreadAttributeList(attrs);
  in.Close();
  out_w.Close();
  err_w.Close();
  if (!ok) return create_error;
  Handle process(pi.hProcess), thread(pi.hThread);
  bool in_job = job && AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());

  ExecResult r;
  DrainTask tasks[2] = {{out_r.get()}, {err_r.get()}};
  Handle drain0(CreateThread(nullptr, 0, Drain, &tasks[0], 0, nullptr));
  Handle drain1(drain0 ? CreateThread(nullptr, 0, Drain, &tasks[1], 0, nullptr) : nullptr);
  if (!drain1) {
    base::Error err = win::LastErrorf("start reading the output");
    if (!in_job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    if (drain0) WaitForSingleObject(drain0.get(), INFINITE);
    return err;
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
  r.stdout_text = tasks[0].out.Text();
  r.stdout_size = tasks[0].out.Size();
  r.stderr_text = tasks[1].out.Text();
  r.stderr_size = tasks[1].out.Size();
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  r.exit_code = static_cast<int>(code);
  return r;
}

}  // namespace agent::platform
