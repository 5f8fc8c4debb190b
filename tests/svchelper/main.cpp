// platform-test-service MODE [ARGS...]
//
//   frame [--start-sleep SECONDS] [--fail-start TEXT] [--log FILE]
//       the service frame (RunAppAsService under the name "test-frame") around one hook whose start
//       sleeps, or fails with TEXT; the process log goes to FILE as JSON lines.
//   ignore-stop
//       reports RUNNING accepting stop and ignores every control; ends after 60 s.
//   plain
//       reports RUNNING accepting stop and stops on the first stop control.
//   print TEXT
//       writes TEXT to standard output and runs as `plain`.
//   slow-exit SECONDS
//       runs as `plain`, and ends its process SECONDS after its STOPPED is on record (a process
//       that is slow to end, as one is on a loaded machine).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/fxlog/fxlog.h"
#include "internal/fxlog/logger.h"
#include "internal/service/service.h"
#include "libs/base/select.h"
#include "libs/base/timer.h"
#include "libs/wirekit/fx/app.h"
#include "platform/scm.h"

namespace {

using namespace agent;

class FileSink final : public fxlog::Sink {
 public:
  explicit FileSink(const std::string& path) : out_(path, std::ios::app) {}
  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
    return {};
  }

 private:
  std::mutex mu_;
  std::ofstream out_;
};

class BareService final : public platform::ServiceHandler {
 public:
  explicit BareService(bool ignore_stop) : ignore_stop_(ignore_stop) {}
  ExitCode Execute(const std::vector<std::string>&, const base::Channel<platform::ChangeRequest>& requests,
                   const base::Channel<platform::ServiceStatus>& changes) override {
    platform::ServiceStatus running{.State = platform::kServiceRunning, .Accepts = platform::kAcceptStop};
    changes.Send(running);
    // Only a service that ignores its stop controls ends on its own, so that a test never leaves
    // it behind; the others run until they are stopped.
    std::optional<base::Timer> limit;
    if (ignore_stop_) limit.emplace(base::SystemClock(), std::chrono::seconds(60));
    const base::Channel<base::TimePoint> never;
    for (;;) {
      bool done = false;
      base::Select()
          .Recv(limit ? limit->C() : never, [&](auto) { done = true; })
          .Recv(requests,
                [&](std::optional<platform::ChangeRequest> c) {
                  if (!c) {
                    done = true;
                  } else if (c->Cmd == platform::kControlInterrogate) {
                    changes.Send(c->CurrentStatus);
                  } else if (c->Cmd == platform::kControlStop && !ignore_stop_) {
                    changes.Send(platform::ServiceStatus{.State = platform::kServiceStopPending});
                    done = true;
                  }
                })
          .Wait();
      if (done) return {};
    }
  }

 private:
  bool ignore_stop_;
};

int Frame(const std::vector<std::string>& args) {
  double start_sleep = 0;
  std::string fail_text, log_path;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--start-sleep") start_sleep = std::stod(args[i + 1]);
    if (args[i] == "--fail-start") fail_text = args[i + 1];
    if (args[i] == "--log") log_path = args[i + 1];
  }
  fxlog::Options o;
  o.level = fxlog::Level::kDebug;
  o.sampling = false;
  o.service = "test-frame";
  if (fxlog::StandardLoggingEnabled()) o.sinks.push_back(fxlog::StdoutSink());
  if (!log_path.empty()) o.sinks.push_back(std::make_shared<FileSink>(log_path));
  fxlog::Logger logger(o);
  wirekit::fx::App app;
  app.Append(wirekit::fx::Hook{
      "test",
      [&](const base::Context& ctx) -> base::Error {
        if (start_sleep > 0) {
          base::Sleep(ctx, std::chrono::milliseconds(static_cast<long long>(start_sleep * 1000)), base::SystemClock());
        }
        if (!fail_text.empty()) return base::Error::New(fail_text);
        logger.Info("test hook started");
        return {};
      },
      [&](const base::Context&) -> base::Error {
        logger.Info("test hook stopped");
        return {};
      }});
  return service::RunAppAsService("test-frame", &app, logger, base::SystemClock());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 2;
  std::string mode = args[0];
  args.erase(args.begin());
  if (mode == "frame") return Frame(args);
  if (mode == "print" && !args.empty()) {
    std::printf("%s\n", args[0].c_str());
    std::fflush(stdout);
  }
  if (mode == "plain" || mode == "print" || mode == "ignore-stop" || (mode == "slow-exit" && !args.empty())) {
    BareService svc(mode == "ignore-stop");
    base::Error err = platform::RunServiceDispatcher("test", svc);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
    if (mode == "slow-exit") std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(args[0])));
    return 0;
  }
  return 2;
}
