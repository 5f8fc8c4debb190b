// The service control manager through Win32.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "libs/base/context.h"
#include "platform/scm.h"
#include "platform/syserror.h"
#include "platform/wintext_windows.h"

namespace agent::platform {

using win::LastError;
using win::Narrow;
using win::Widen;

namespace {

// Runs one Windows service inside this process and, from the other side, creates, queries, starts,
// controls and ends services through the service control manager. On the service side,
// RunServiceDispatcher publishes one Dispatch through g_dispatch and blocks while Windows calls
// ServiceMain and ControlHandler. Controls travel over the requests channel to Execute, and states
// come back over changes to a thread that reports them. Each controller function opens its own
// manager and service handles with only the rights its call needs, and ScHandle closes them on
// every return path.
constexpr auto kControlHandOver = std::chrono::seconds(30);

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  // Swaps instead of closing: the handle held before moves into the source object and is closed
  // when that one is destroyed.
  ScHandle& operator=(ScHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

base::Result<ScHandle> Manager(DWORD access) {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return LastError();
  return ScHandle(h);
}

base::Result<ScHandle> OpenNamed(const ScHandle& m, const std::string& name, DWORD access) {
  SC_HANDLE h = OpenServiceW(m.get(), Widen(name).c_str(), access);
  if (!h) return LastError();
  return ScHandle(h);
}

// SERVICE_STATUS has no process id, so the caller passes it separately, or 0 when it has none.
ServiceStatus FromWin(const SERVICE_STATUS& s, DWORD pid) {
  ServiceStatus out;
  out.State = s.dwCurrentState;
  out.Accepts = s.dwControlsAccepted;
  out.CheckPoint = s.dwCheckPoint;
  out.WaitHint = s.dwWaitHint;
  out.ProcessId = pid;
  out.Win32ExitCode = s.dwWin32ExitCode;
  out.ServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  return out;
}

// Each argument goes through QuoteArg on its own before the joining space is added, because
// Windows stores a service's command as one string. ScmServiceDefinition splits it again with
// CommandLineToArgvW.
std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    line += win::QuoteArg(Widen(argv[i]));
  }
  return line;
}

// The path is relative to HKEY_LOCAL_MACHINE, the root ScmCreateService passes along with it.
std::wstring ServiceKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name);
}

// ---------------------------------------------------------------------------------------------
// Service side: the process runs one service (own process), so one dispatch state.

struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  base::Channel<ChangeRequest> requests{0};
  base::Channel<ServiceStatus> changes{0};
  // Cancelled once Execute has returned, which also ends the wait of a ControlHandler still trying
  // to deliver a request.
  base::Context exec_ctx = base::Context::WithCancel(base::Context::Background());
  // Guards current only, which the reporting side writes and ControlHandler reads on another
  // thread.
  std::mutex mu;
  ServiceStatus current;
  // Set by ServiceMain when it cannot register its control handler; RunServiceDispatcher returns
  // it after the dispatcher has ended.
  base::Error err;
};

// The Win32 callbacks find their state here. It points into RunServiceDispatcher's stack frame, so
// it is set before the dispatcher starts and cleared before that frame goes away.
Dispatch* g_dispatch = nullptr;

// Stores the state before telling the manager, so a control that arrives in answer to the new
// state already carries it as CurrentStatus. The status thread calls this while Execute runs, and
// ServiceMain only after joining that thread, so two reports never overlap.
void Report(Dispatch* d, const ServiceStatus& s) {
  SERVICE_STATUS ss{};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = s.State;
  ss.dwControlsAccepted = s.Accepts;
  ss.dwWin32ExitCode = s.Win32ExitCode;
  ss.dwServiceSpecificExitCode = s.ServiceSpecificExitCode;
  ss.dwCheckPoint = s.CheckPoint;
  ss.dwWaitHint = s.WaitHint;
  {
    std::lock_guard lock(d->mu);
    d->current = s;
  }
  SetServiceStatus(d->status_handle, &ss);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  Dispatch* d = g_dispatch;
  if (!d) return ERROR_CALL_NOT_IMPLEMENTED;
  ChangeRequest req;
  req.Cmd = control;
  req.EventType = event_type;
  req.EventData = reinterpret_cast<uint64_t>(event_data);
  req.Context = reinterpret_cast<uint64_t>(context);
  {
    std::lock_guard lock(d->mu);
    req.CurrentStatus = d->current;
  }
  // Hand the request to Execute; a handler that is busy for longer than the manager waits for
  // an answer loses the request, as Windows would.
  base::Context ctx = base::Context::WithTimeout(d->exec_ctx, kControlHandOver, base::SystemClock());
  bool delivered = d->requests.Send(ctx, req);
  ctx.Cancel();
  return delivered ? NO_ERROR : ERROR_SERVICE_REQUEST_TIMEOUT;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = g_dispatch;
  // Must come first: every later status report needs this handle. The null context is what
  // ControlHandler receives as its last argument.
  d->status_handle = RegisterServiceCtrlHandlerExW(d->name.c_str(), ControlHandler, nullptr);
  if (!d->status_handle) {
    d->err = LastError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  // Execute blocks this thread, so a second one forwards its states as they come. It ends when
  // Recv yields nothing after changes is closed.
  std::thread status_thread([d] {
    for (;;) {
      std::optional<ServiceStatus> s = d->changes.Recv();
      if (!s) return;
      Report(d, *s);
    }
  });
  ServiceHandler::ExitCode exit = d->handler->Execute(args, d->requests, d->changes);
  // The order matters. Cancelling releases a control still waiting for Execute, closing changes
  // lets the status thread finish, and the join makes sure no earlier state is reported after
  // STOPPED.
  d->exec_ctx.Cancel();
  d->changes.Close();
  status_thread.join();
  ServiceStatus stopped;
  stopped.State = kServiceStopped;
  // A service-specific code of 7 is reported as Win32ExitCode 1066 with ServiceSpecificExitCode 7;
  // otherwise 7 itself becomes the Win32ExitCode.
  if (exit.service_specific) {
    stopped.Win32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.ServiceSpecificExitCode = exit.code;
  } else {
    stopped.Win32ExitCode = exit.code;
  }
  // Has to be the last use of d: once STOPPED is reported, the dispatcher call may return and the
  // Dispatch on its caller's stack be destroyed.
  Report(d, stopped);
}

}  // namespace

base::Error RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  Dispatch d;
  d.name = Widen(name);
  d.handler = &handler;
  g_dispatch = &d;
  // The table ends with a null entry, as the dispatcher requires. The call below returns only when
  // the service has stopped, or at once with an error when the manager did not start this process.
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  base::Error err = ok ? d.err : LastError();
  g_dispatch = nullptr;
  return err;
}

// ---------------------------------------------------------------------------------------------
// Controller side.

base::Error ScmCreateService(const ServiceDefinition& def) {
  if (def.command.empty()) return base::Error::New("a service needs a command");
  if (base::Error err = CheckServiceDefinitionText(def)) return err;
  auto m = Manager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!m) return m.error();
  std::wstring name = Widen(def.name);
  std::wstring display = Widen(def.display_name.empty() ? def.name : def.display_name);
  std::wstring line = CommandLine(def.command);
  SC_HANDLE h = CreateServiceW(m->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  if (!h) return LastError();
  // Owns the handle from here on, so the early return below closes it too.
  ScHandle svc(h);
  if (!def.description.empty()) {
    std::wstring desc = Widen(def.description);
    SERVICE_DESCRIPTIONW sd{desc.data()};
    ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &sd);
  }
  if (!def.env.empty()) {
    // The service's own environment: the REG_MULTI_SZ value Environment of its key.
    std::wstring block;
    // Each entry ends in a null and one more null ends the list: A=1 and B=2 give 4 + 4 + 1 = 9
    // characters, stored as 18 bytes. The size passed to the registry counts these nulls.
    for (const auto& [k, v] : def.env) {
      block += Widen(k + "=" + v);
      block += L'\0';
    }
    block += L'\0';
    LONG rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, ServiceKey(def.name).c_str(), L"Environment", REG_MULTI_SZ,
                              block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return SystemError(static_cast<uint32_t>(rc));
  }
  return {};
}

base::Error ScmDeleteService(const std::string& name) {
  auto m = Manager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = OpenNamed(*m, name, DELETE);
  if (!s) return s.error();
  // Windows only marks the service for deletion; it disappears once it has stopped and all open
  // handles to it are closed.
  if (!DeleteService(s->get())) return LastError();
  return {};
}

base::Result<ServiceDefinition> ScmServiceDefinition(const std::string& name) {
  auto m = Manager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = OpenNamed(*m, name, SERVICE_QUERY_CONFIG);
  if (!s) return s.error();
  DWORD needed = 0;
  // Called without a buffer just to learn the size, so failing with ERROR_INSUFFICIENT_BUFFER is
  // the expected outcome.
  QueryServiceConfigW(s->get(), nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return LastError();
  std::vector<BYTE> buf(needed);
  // The strings in cfg point into buf, so buf must live until they have been copied into def.
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(s->get(), cfg, needed, &needed)) return LastError();
  ServiceDefinition def;
  def.name = name;
  def.display_name = Narrow(cfg->lpDisplayName);
  int argc = 0;
  LPWSTR* argv = cfg->lpBinaryPathName ? CommandLineToArgvW(cfg->lpBinaryPathName, &argc) : nullptr;
  for (int i = 0; argv && i < argc; ++i) def.command.push_back(Narrow(argv[i]));
  // The argument array and its strings are one allocation, so a single LocalFree releases them
  // all.
  if (argv) LocalFree(argv);
  DWORD dneeded = 0;
  // The same size-then-read pattern, but a failure here leaves the description empty instead of
  // failing the query.
  QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &dneeded);
  if (dneeded > 0) {
    std::vector<BYTE> dbuf(dneeded);
    if (QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, dbuf.data(), dneeded, &dneeded)) {
      def.description = Narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data())->lpDescription);
    }
  }
  return def;
}

base::Result<std::vector<std::string>> ScmListServices() {
  auto m = Manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!m) return m.error();
  std::vector<std::string> out;
  // Carries the position in the enumeration from one call to the next, so a further round
  // continues where the last one stopped.
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0, count = 0;
    // The empty buffer makes this a size probe: ERROR_MORE_DATA means services remain, and needed
    // is the space for them.
    EnumServicesStatusExW(m->get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed,
                          &count, &resume, nullptr);
    DWORD err = GetLastError();
    if (err != ERROR_MORE_DATA) {
      if (err == ERROR_SUCCESS || needed == 0) break;
      return SystemError(err);
    }
    std::vector<BYTE> buf(needed);
    BOOL ok = EnumServicesStatusExW(m->get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                    needed, &needed, &count, &resume, nullptr);
    DWORD err2 = ok ? ERROR_SUCCESS : GetLastError();
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
    // Entries are kept even when the call ended with ERROR_MORE_DATA, which happens if services
    // were added after the probe. The loop then fetches the rest from resume.
    for (DWORD i = 0; i < count; ++i) out.push_back(Narrow(entries[i].lpServiceName));
    if (ok) break;
    if (err2 != ERROR_MORE_DATA) return SystemError(err2);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<ServiceStatus> ScmQueryStatus(const std::string& name) {
  auto m = Manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
  if (!m) return m.error();
  auto s = OpenNamed(*m, name, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (!s) return s.error();
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(s->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp), sizeof sp, &needed)) {
    return LastError();
  }
  // Copied into the older structure so that FromWin serves this query and ScmControlService alike.
  SERVICE_STATUS ss{};
  ss.dwServiceType = sp.dwServiceType;
  ss.dwCurrentState = sp.dwCurrentState;
  ss.dwControlsAccepted = sp.dwControlsAccepted;
  ss.dwWin32ExitCode = sp.dwWin32ExitCode;
  ss.dwServiceSpecificExitCode = sp.dwServiceSpecificExitCode;
  ss.dwCheckPoint = sp.dwCheckPoint;
  ss.dwWaitHint = sp.dwWaitHint;
  return FromWin(ss, sp.dwProcessId);
}

base::Error ScmStartService(const std::string& name) {
  auto m = Manager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = OpenNamed(*m, name, SERVICE_START);
  if (!s) return s.error();
  // Returns once the start is under way, without waiting for the running state; callers follow the
  // progress through ScmQueryStatus.
  if (!StartServiceW(s->get(), 0, nullptr)) return LastError();
  return {};
}

base::Result<ServiceStatus> ScmControlService(const std::string& name, uint32_t control, uint32_t event_type) {
  // The manager checks rights per control, so the handle asks only for the one this control needs.
  // Codes without a case of their own are treated as user-defined.
  DWORD access = SERVICE_QUERY_STATUS;
  switch (control) {
    case kControlStop: access |= SERVICE_STOP; break;
    case kControlPause:
    case kControlContinue: access |= SERVICE_PAUSE_CONTINUE; break;
    case kControlInterrogate: access |= SERVICE_INTERROGATE; break;
    default: access |= SERVICE_USER_DEFINED_CONTROL; break;
  }
  auto m = Manager(SC_MANAGER_CONNECT);
  if (!m) return m.error();
  auto s = OpenNamed(*m, name, access);
  if (!s) return s.error();
  // ControlService carries no event type; only the system sends power events.
  SERVICE_STATUS ss{};
  if (!ControlService(s->get(), control, &ss)) return LastError();
  // ControlService reports no process id, so ProcessId is 0 here even for a running service;
  // ScmQueryStatus supplies it.
  return FromWin(ss, 0);
}

base::Result<uint32_t> ScmTerminateServiceProcess(const std::string& name) {
  auto status = ScmQueryStatus(name);
  if (!status) return status.error();
  // A service without a process has id 0, which must not reach OpenProcess.
  if (status->State == kServiceStopped || status->ProcessId == 0) return SystemError(kErrorServiceNotActive);
  // SYNCHRONIZE is needed for the wait below, PROCESS_TERMINATE for the kill itself.
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status->ProcessId);
  if (!process) return LastError();
  // Holds a failure until the handle is closed; LastError is read before CloseHandle, which could
  // change it.
  base::Error err;
  if (TerminateProcess(process, ERROR_PROCESS_ABORTED)) {
    // TerminateProcess returns before the process has ended.
    WaitForSingleObject(process, 10000);
  } else {
    err = LastError();
  }
  CloseHandle(process);
  if (err) return err;
  return status->ProcessId;
}

}  // namespace agent::platform
