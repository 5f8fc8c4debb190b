// The service side of the emulation's service control manager: the dispatcher that runs a
// service's handler, records the states it reports and takes control requests on the service's
// control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "libs/base/context.h"
#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/scm.h"
#include "platform/syserror.h"

namespace agent::platform {

using namespace emulation;

namespace {

// How long a control's reply waits for the handler to report a status after taking the request;
// a handler that reports nothing (power events, unknown controls) is answered with the status
// as it stands after that.
constexpr auto kReplyGrace = std::chrono::milliseconds(250);

// The dispatcher's shared state: the last reported status and a count of reports, so that a
// control's reply can wait for the handler's answer to it.
struct DispatcherState {
  std::mutex mu;
  std::condition_variable cv;
  ServiceStatus current;
  uint64_t reports = 0;
  bool done = false;
};

}  // namespace

base::Error RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  std::string service = Env("PLATFORM_SERVICE_NAME");
  if (!ValidServiceName(service)) return SystemError(kErrorFailedServiceControllerConnect);
  std::string dir = ServiceDir(service);
  if (base::Error err = MakeDirs(dir)) return err;

  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd) return ErrnoErrorf(errno, "socket");
  {
    sockaddr_un addr;
    UniqueFd dirfd;
    if (!SocketAddress(dir, addr, dirfd)) return ErrnoErrorf(errno, "open {}", dir);
    ::unlink(addr.sun_path);
    if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd.get(), 16) != 0) {
      return ErrnoErrorf(errno, "listen on {}/control.sock", dir);
    }
  }
  UniqueFd wake_r, wake_w;
  if (!MakePipe(wake_r, wake_w)) return ErrnoErrorf(errno, "pipe");

  base::Channel<ChangeRequest> requests(0);
  base::Channel<ServiceStatus> changes(0);
  base::Context exec_ctx = base::Context::WithCancel(base::Context::Background());
  auto state = std::make_shared<DispatcherState>();
  // Until the handler's first report, the status is the one its supervisor recorded.
  state->current = ReadStatus(dir);
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // The handler cannot hear of a status that failed to reach status.json: the first such failure
  // is the dispatcher's error when it returns.
  base::Error status_err;

  std::thread status_thread([&] {
    for (;;) {
      std::optional<ServiceStatus> s = changes.Recv();
      if (!s) return;
      ServiceStatus recorded = *s;
      recorded.ProcessId = recorded.State == kServiceStopped ? 0 : pid;
      // Recorded under the lock: a control that follows a status read from status.json hands the
      // handler that status, not the one before it (which an interrogated handler would report
      // back, undoing the newer one).
      std::lock_guard lock(state->mu);
      if (base::Error err = RecordStatus(dir, recorded); err && !status_err) status_err = err;
      state->current = *s;
      ++state->reports;
      state->cv.notify_all();
    }
  });

  std::thread control_thread([&] {
    for (;;) {
      pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      SetTimeouts(conn.get(), std::chrono::seconds(5));
      std::string line = ReadLine(conn.get());
      uint32_t control = 0, event_type = 0;
      if (std::sscanf(line.c_str(), "%u %u", &control, &event_type) < 1) continue;
      ChangeRequest req;
      req.Cmd = control;
      req.EventType = event_type;
      uint64_t before;
      {
        std::lock_guard lock(state->mu);
        req.CurrentStatus = state->current;
        before = state->reports;
      }
      base::Context send_ctx = base::Context::WithTimeout(exec_ctx, kControlTimeout, base::SystemClock());
      bool delivered = requests.Send(send_ctx, req);
      send_ctx.Cancel();
      if (delivered) {
        std::unique_lock lock(state->mu);
        state->cv.wait_for(lock, kReplyGrace, [&] { return state->reports != before || state->done; });
      }
      SetTimeouts(conn.get(), std::chrono::seconds(5));
      WriteAll(conn.get(), ReadFile(dir + "/status.json").value_or(StatusJson(ServiceStatus{kServiceStopped}) + "\n"));
    }
  });

  ServiceHandler::ExitCode exit = handler.Execute({name}, requests, changes);

  exec_ctx.Cancel();
  changes.Close();
  status_thread.join();
  ServiceStatus stopped;
  stopped.State = kServiceStopped;
  if (exit.service_specific) {
    stopped.Win32ExitCode = kErrorServiceSpecificError;
    stopped.ServiceSpecificExitCode = exit.code;
  } else {
    stopped.Win32ExitCode = exit.code;
  }
  base::Error err = RecordStatus(dir, stopped);
  {
    std::lock_guard lock(state->mu);
    state->current = stopped;
    state->done = true;
    ++state->reports;
    state->cv.notify_all();
  }
  [[maybe_unused]] ssize_t w = ::write(wake_w.get(), "x", 1);
  control_thread.join();
  wake_r.Reset();
  wake_w.Reset();
  listen_fd.Reset();
  sockaddr_un unlink_addr;
  UniqueFd dirfd;
  if (SocketAddress(dir, unlink_addr, dirfd)) ::unlink(unlink_addr.sun_path);
  return base::Join({status_err, err});
}

}  // namespace agent::platform
