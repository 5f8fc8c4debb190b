/*
 * Exercises the service handler on an emulated platform, with the test thread in the dispatcher's
 * place. Run starts Execute on another thread, NextStatus and Send exchange statuses and requests
 * with it, and Result collects the exit code. The statuses have to be read in the order they are
 * sent, because Execute waits at each one until it is taken. Tests finish with JoinStartTask, so
 * that the start thread is done before the local application and the variables its hooks use go
 * away. The remaining tests cover power event names and the registration of event-log sources.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/service/service.h"
#include "internal/service/windows_service.h"
#include "internal/winlogger/winlogger.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::service {
namespace {

using platform::ChangeRequest;
using platform::ServiceStatus;

// The handler driven directly through its two queues, as the dispatcher drives it.
class HandlerTest : public agent::testing::EmulationTest {
 protected:
  void SetUp() override {
    // Comes first so that the event log below is opened inside the emulated platform.
    EmulationTest::SetUp();
    auto log = winlogger::Open("tester");
    ASSERT_TRUE(log.ok()) << log.error().Text();
    elog_ = *log;
  }

  void Run(wirekit::fx::App* app) {
    svc_ = std::make_unique<windowsService>(app, logger_, "tester", elog_, base::SystemClock());
    // Execute blocks until a stop or a failed start, so it needs a thread of its own.
    result_ = std::async(std::launch::async, [this] { return svc_->Execute({"tester"}, requests_, changes_); });
  }
  // The ten-second limit turns a missing report into a test failure instead of a hang. The caller
  // then goes on with a default status.
  ServiceStatus NextStatus() {
    base::Context ctx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock());
    auto s = changes_.Recv(ctx);
    EXPECT_TRUE(s.has_value()) << "no status reported";
    return s.value_or(ServiceStatus{});
  }
  void Send(uint32_t cmd, uint32_t event_type = 0, ServiceStatus current = {}) {
    base::Context ctx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock());
    // A failed ASSERT in a helper leaves the helper and not the test, which carries on after a
    // request that was not taken.
    ASSERT_TRUE(requests_.Send(ctx, ChangeRequest{cmd, event_type, 0, current, 0}));
  }
  platform::ServiceHandler::ExitCode Result() {
    EXPECT_EQ(result_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() uses up the future, so a test may call Result once.
    return result_.get();
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : sink_->Lines()) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }
  // Reads the emulated Application log from disk, one JSON object per line, oldest first.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    std::istringstream in(agent::testing::ReadAll(root_ + "/eventlog/Application.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  bool Logged(const std::string& msg) {
    auto m = Messages();
    return std::find(m.begin(), m.end(), msg) != m.end();
  }

  // Must be declared before logger_, whose initializer copies this pointer; members are
  // initialized in order of declaration.
  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger_{fxlog::Options{fxlog::Level::kDebug, false, "tester", {sink_}, nullptr}};
  platform::EventLog elog_;
  base::Channel<ChangeRequest> requests_{0};
  base::Channel<ServiceStatus> changes_{0};
  std::unique_ptr<windowsService> svc_;
  // Declared last and so destroyed first. The destructor of a future from std::async waits for the
  // task, which keeps the handler and both channels alive until Execute has returned.
  std::future<platform::ServiceHandler::ExitCode> result_;
};

// Start hooks that wait until the test lets them go.
struct Gate {
  std::promise<void> open;
  // A shared future can be waited on repeatedly and stays ready once the promise is set. It has to
  // follow open, from which it is made.
  std::shared_future<void> opened = open.get_future().share();
};

// Takes one handler through a whole life: start held at the gate, running, each kind of control,
// then stop. The hook at the gate shows that the running report does not depend on the start being
// finished.
TEST_F(HandlerTest, RunsReportsAndServesControls) {
  Gate gate;
  std::atomic<int> stops = 0;
  wirekit::fx::App app;
  app.Append({"slow", [&](const base::Context&) {
                gate.opened.wait();
                return base::Error();
              },
              [&](const base::Context&) {
                ++stops;
                return base::Error();
              }});
  Run(&app);
  EXPECT_EQ(NextStatus(), (ServiceStatus{.State = platform::kServiceStartPending}));
  // Running, accepting stop, shutdown and power events, while the start hook still waits.
  ServiceStatus running = NextStatus();
  // 0x45 is stop (1), shutdown (4) and power event (0x40) together.
  EXPECT_EQ(running, (ServiceStatus{.State = platform::kServiceRunning, .Accepts = 0x45}));
  EXPECT_FALSE(Logged("application started"));
  gate.open.set_value();
  // The stop below must find a completed start; otherwise the stop hook would not run and the
  // count of 1 would fail.
  ASSERT_TRUE(agent::testing::WaitUntil([&] { return Logged("application started"); }));

  Send(platform::kControlInterrogate, 0, running);
  // The handler echoes the status carried in the request, so the answer equals what was sent.
  EXPECT_EQ(NextStatus(), running);
  // Power events and the unknown control 200 produce no status, which is why the next one read
  // after them is stop-pending.
  Send(platform::kControlPowerEvent, 99, running);
  Send(platform::kControlPowerEvent, 4, running);
  Send(platform::kControlPowerEvent, 0x8013, running);
  // The status fields all have different numbers, so two swapped fields would show in the
  // formatted text checked below.
  Send(200, 7, ServiceStatus{4, 69, 1, 2, 3, 5, 6});
  Send(platform::kControlStop, 0, running);
  EXPECT_EQ(NextStatus(), (ServiceStatus{.State = platform::kServiceStopPending}));
  auto exit = Result();
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.code, 0u);
  EXPECT_EQ(stops, 1);
  svc_->JoinStartTask();

  auto m = Messages();
  for (const char* want : {"Received SERVICE_CONTROL_POWEREVENT: unknown event (99)",
                           "Received SERVICE_CONTROL_POWEREVENT: PBT_APMSUSPEND",
                           "Received SERVICE_CONTROL_POWEREVENT: PBT_POWERSETTINGCHANGE", "Got stop or shutdown signal",
                           "application stopped"}) {
    EXPECT_TRUE(Logged(want)) << want;
  }
  auto ev = Events();
  // Power events go to the logger and not to the event log. The starting and stopped events belong
  // to runService, which this test bypasses.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["message"], "Started tester service");
  EXPECT_EQ(ev[0]["type"], "information");
  EXPECT_EQ(ev[1]["message"], "unexpected control request #{200 7 0 {4 69 1 2 3 5 6} 0}");
  EXPECT_EQ(ev[1]["type"], "error");
  for (const auto& e : ev) EXPECT_EQ(e["id"], 1);
}

TEST_F(HandlerTest, ShutdownStopsLikeStop) {
  wirekit::fx::App app;
  Run(&app);
  // Discards start-pending and then running; Execute would not reach its loop while they were
  // unread.
  NextStatus();
  NextStatus();
  Send(platform::kControlShutdown);
  EXPECT_EQ(NextStatus().State, platform::kServiceStopPending);
  EXPECT_EQ(Result().code, 0u);
  svc_->JoinStartTask();
}

// The first hook has no start part but still counts as started, so the roll-back runs its stop
// part when the second hook fails.
TEST_F(HandlerTest, FailedStartEndsWithExitCodeOne) {
  std::atomic<int> stops = 0;
  wirekit::fx::App app;
  app.Append({"first", nullptr, [&](const base::Context&) {
                ++stops;  // stopped by the assembly's roll-back, not by the frame
                return base::Error();
              }});
  app.Append({"bad", [](const base::Context&) {
                return base::Error::New("github.com/corvelnetworks/agent/x: github.com/corvelnetworks/agent/y failed");
              },
              nullptr});
  Run(&app);
  NextStatus();
  NextStatus();
  EXPECT_EQ(NextStatus(), (ServiceStatus{.State = platform::kServiceStopPending}));
  auto exit = Result();
  EXPECT_FALSE(exit.service_specific);
  EXPECT_EQ(exit.code, 1u);
  svc_->JoinStartTask();
  // Exactly one call shows that the frame did not stop the application again after the roll-back.
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(Logged("failed to start application: /agent/x: /agent/y failed")) << sink_->Lines().back();
  EXPECT_FALSE(Logged("stopping application"));
}

// The stop is served while the second hook still waits at the gate. The exit code is 0 and the
// stop is logged as successful, yet the first hook's stop part is not called.
TEST_F(HandlerTest, StopDuringALongStartRunsNoStopHook) {
  Gate gate;
  std::atomic<int> stops = 0;
  wirekit::fx::App app;
  app.Append({"first", nullptr, [&](const base::Context&) {
                ++stops;
                return base::Error();
              }});
  app.Append({"enrolment", [&](const base::Context&) {
                gate.opened.wait();
                return base::Error();
              },
              nullptr});
  Run(&app);
  NextStatus();
  NextStatus();
  Send(platform::kControlStop);
  // Stop-pending comes while the start hook is still waiting.
  EXPECT_EQ(NextStatus().State, platform::kServiceStopPending);
  auto exit = Result();
  EXPECT_EQ(exit.code, 0u);
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(Logged("application stopped"));
  // Has to be checked before the gate opens, because the start thread may log its success right
  // after that.
  EXPECT_FALSE(Logged("application started"));
  gate.open.set_value();
  // The start outlives Execute here, and its hooks refer to gate and app, so it must end before
  // they are destroyed.
  svc_->JoinStartTask();
}

TEST(PowerEvents, Names) {
  EXPECT_EQ(PowerEventName(10), "PBT_APMPOWERSTATUSCHANGE");
  EXPECT_EQ(PowerEventName(18), "PBT_APMRESUMEAUTOMATIC");
  EXPECT_EQ(PowerEventName(7), "PBT_APMRESUMESUSPEND");
  // A number outside the map falls back to its decimal form.
  EXPECT_EQ(PowerEventName(0), "unknown event (0)");
}

// winlogger installs the source only when opening it fails.
class WinloggerTest : public agent::testing::EmulationTest {};

// Covers three situations in turn: no registration, so one is written; an existing registration,
// which is left alone; and a root where none can be written, which is an error.
TEST_F(WinloggerTest, InstallsOnlyWhenOpeningFails) {
  std::string src = root_ + "/eventlog/sources/prog.json";
  auto first = winlogger::Open("prog");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto j = nlohmann::json::parse(agent::testing::ReadAll(src));
  EXPECT_EQ(j, (nlohmann::json{{"log", "Application"},
                               {"message_file", "%SystemRoot%\\System32\\EventCreate.exe"},
                               {"types", 7}}));
  // A registered source is opened as it is, whatever its registration says.
  std::ofstream(src) << R"({"log": "Application", "message_file": "other", "types": 4})";
  // The temporary stream above is closed at the end of its statement, so the altered registration
  // is on disk by now. If Open installed again, "other" would be overwritten.
  ASSERT_TRUE(winlogger::Open("prog").ok());
  EXPECT_NE(agent::testing::ReadAll(src).find("other"), std::string::npos);
  // A source that can neither be opened nor installed is an error.
  std::filesystem::remove(src);
  std::filesystem::create_directories(root_ + "/blocked");
  // A regular file named eventlog prevents a directory of that name from being created, so
  // installing the source must fail.
  std::ofstream(root_ + "/blocked/eventlog") << "a file where a folder belongs";
  ::setenv("PLATFORM_ROOT", (root_ + "/blocked").c_str(), 1);
  // PLATFORM_ROOT applies to the whole process, hence it is put back right after this check.
  EXPECT_FALSE(winlogger::Open("prog").ok());
  ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
}

}  // namespace
}  // namespace agent::service
