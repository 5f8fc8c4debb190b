/*
 * Checks the service handle against an emulated service manager on POSIX, and the record's JSON
 * and environment forms without one. The restart tests mix two kinds of time: real child processes
 * that start and end at the machine's pace, and a fake clock that measures the code's waits.
 * DriveClock joins them by running the restart on a second thread while the test thread moves the
 * fake clock. Log lines go to a memory sink, where tests look for the status numbers and the
 * reason a process was ended. A base::Error that is set converts to true, so ASSERT_FALSE around a
 * call means it must succeed.
 */
#include "internal/servicemonitoring/servicemonitoring.h"

#include <sys/file.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "libs/base/text.h"
#include "platform/emulation_posix.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/syserror.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::servicemonitoring {
namespace {

using agent::testing::StateOf;
using agent::testing::TestServiceProgram;
using agent::testing::WaitUntil;

// Holds the logger, its sink and the fake clock that a test's handles share, so the stamps in a
// record can be compared with clock_.Now() exactly.
class ServiceTest : public agent::testing::EmulationTest {
 protected:
  // Binary has no part in starting the service: the tests that start one register their own
  // command with ScmCreateService. A failed build is reported here and gives a null pointer.
  std::shared_ptr<ServiceImp> Make(const std::string& name) {
    auto s = NewService(Config{.Name = name, .Binary = "bin/x"}, logger_, clock_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
  // Writes the value as text, the form WaitToKillServiceTimeout reads. A restart reads it when it
  // reaches its wait, so it must be set before RestartService is called.
  void SetWaitToKill(const std::string& text) {
    auto key = platform::RegistryKey::Create("SYSTEM\\CurrentControlSet\\Control");
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(key->SetString("WaitToKillServiceTimeout", text));
  }
  // Runs `fn` while moving the fake clock in 50 ms steps whenever something sleeps on it; the
  // fake time that passed until `fn` returned.
  // Runs `fn`, moving the fake clock on by 50 ms whenever it waits on it (and `mayAdvance`, when
  // given, allows it).
  base::Error DriveClock(const std::function<base::Error()>& fn, base::Duration* passed,
                         std::chrono::milliseconds real_pause = std::chrono::milliseconds(0),
                         const std::function<bool(base::Duration)>& mayAdvance = nullptr) {
    // Taken before the thread starts, so fake time that passes at once is counted in `passed`.
    base::TimePoint start = clock_.Now();
    auto f = std::async(std::launch::async, fn);
    // A limit in real time on how long this loop keeps moving the fake clock.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
      // While the clock is held, the loop sleeps one real millisecond and asks again, so a
      // condition on a real process can come true without fake time running out.
      if (mayAdvance && !mayAdvance(clock_.Now() - start)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // The clock moves only when something is waiting on it. The 20 ms bound lets the loop notice
      // that `fn` has finished without another sleep. A step of 50 ms equals the poll interval of
      // the stop wait, so one step brings one new query.
      if (clock_.BlockUntilPending(1, std::chrono::milliseconds(20))) {
        // Gives a real process time to act between two fake polls; without it the fake limit could
        // run out before the process has been scheduled.
        if (real_pause.count() > 0) std::this_thread::sleep_for(real_pause);
        clock_.Advance(std::chrono::milliseconds(50));
      }
    }
    base::Error err = f.get();
    *passed = clock_.Now() - start;
    return err;
  }

  // Restarts `svc` on the fake clock, which moves freely for `free` and then only once the
  // service's process `pid` is no longer recorded running: the restart's wait for the end of a
  // process it ended must not run out on a clock that races the real process's end.
  base::Error RestartPastTheEndOf(ServiceImp& svc, const std::string& name, uint32_t pid, base::Duration free,
                                  base::Duration* passed) {
    // The restart runs on the other thread while the condition below is evaluated on this one;
    // both ask the manager about the same service.
    return DriveClock([&] { return svc.RestartService(); }, passed, std::chrono::milliseconds(2),
                      [&](base::Duration elapsed) {
                        // Up to `free` the clock needs no condition, which lets the wait for the
                        // stop itself run out.
                        if (elapsed < free) return true;
                        auto st = platform::ScmQueryStatus(name);
                        // Three things release the clock: the query fails, the service is no
                        // longer running, or it runs under another process id. The last one
                        // matters after the new start, whose waits also need the clock to move.
                        return !st.ok() || st->State != platform::kServiceRunning || st->ProcessId != pid;
                      });
  }

  // Declared before logger_, whose initializer copies this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<fxlog::MemorySink> sink_ = std::make_shared<fxlog::MemorySink>();
  // The debug level lets through the info line of IsInstalled as well as the warnings of a
  // restart.
  fxlog::Logger logger_{fxlog::Options{fxlog::Level::kDebug, false, "test", {sink_}, nullptr}};
  // Starts 18250 days after the default time point, so a stamped attempt cannot be mistaken for an
  // unset one.
  base::FakeClock clock_{base::TimePoint{} + std::chrono::hours(24 * 365 * 50)};
};

// The same missing service is a plain "no" for IsInstalled but an error for IsRunning, which
// cannot tell a state.
TEST_F(ServiceTest, AbsentService) {
  auto svc = Make("nothing here");
  auto installed = svc->IsInstalled();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  EXPECT_FALSE(*installed);
  auto running = svc->IsRunning();
  ASSERT_FALSE(running.ok());
  // Finding the text at position 0 makes this a check of the prefix; what follows it is the
  // platform's wording.
  EXPECT_EQ(running.error().Text().rfind("Could not retrieve service status. ", 0), 0u) << running.error().Text();
  // The system code must survive the added prefix, because callers tell a missing service from
  // other failures by it.
  EXPECT_EQ(platform::SystemErrorCode(running.error()), platform::kErrorServiceDoesNotExist);
  auto lines = sink_->Lines();
  // IsInstalled logs status 0 even though its query failed.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("msg":"nothing here status: 0")") != std::string::npos;
  }));

  // A start still counts as an attempt.
  base::Error err = svc->StartService();
  // The manager refuses the start, yet the count and the time below have moved, since StartService
  // stamps the record first.
  EXPECT_EQ(platform::SystemErrorCode(err), platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc->GetServiceConfig().StartAttempts, 1);
  EXPECT_EQ(svc->GetServiceConfig().LastStartTimeAttempt, clock_.Now());
}

TEST_F(ServiceTest, StatesAsSeenByIsRunningAndIsInstalled) {
  // The command is not started in this test; the states are written straight into the service's
  // directory.
  ASSERT_FALSE(platform::ScmCreateService({.name = "svc", .command = {"/bin/true"}}));
  // Stand in for a live supervisor, so that the recorded state counts.
  int lock = ::open((ServiceDir("svc") + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  // The lock is held through the whole loop and given up by the close at the end.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct Case {
    uint32_t state;
    bool running;
    int number;
  } cases[] = {
      {platform::kServiceStartPending, true, 1},     {platform::kServiceRunning, true, 1},
      {platform::kServiceStopped, false, 2},         {platform::kServiceStopPending, false, 2},
      {platform::kServiceContinuePending, false, 2}, {platform::kServicePausePending, false, 2},
      {platform::kServicePaused, false, 2},
  };
  auto svc = Make("svc");
  // Walks through the seven known states. Only start pending and running give true and the number
  // 1; the other five give false and 2, and in each case the service counts as installed.
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::emulation::RecordStatus(ServiceDir("svc"), {.State = c.state}));
    auto running = svc->IsRunning();
    ASSERT_TRUE(running.ok()) << c.state;
    EXPECT_EQ(*running, c.running) << c.state;
    // Clearing first makes the line read at index 0 below the one that IsInstalled writes.
    sink_->Clear();
    auto installed = svc->IsInstalled();
    ASSERT_TRUE(installed.ok());
    EXPECT_TRUE(*installed);
    EXPECT_NE(sink_->Lines().at(0).find("svc status: " + std::to_string(c.number)), std::string::npos);
  }
  ::close(lock);
}

TEST_F(ServiceTest, WithoutAControlHandle) {
  // Constructed directly, because NewService fills in a control handle for each name it accepts.
  Service svc(Config{.Name = "x"}, logger_, std::nullopt, clock_);
  // The two texts differ in the case of "unknown", so they are compared in full.
  EXPECT_EQ(svc.IsRunning().error().Text(), "Could not get status of service. Unknown service");
  EXPECT_EQ(svc.IsInstalled().error().Text(), "Could not get status of service. unknown service");
  EXPECT_EQ(svc.StartService().Text(), "Service is not installed");
  EXPECT_EQ(svc.RestartService().Text(), "Service is not installed");
  // Both calls return before they touch the record, so the attempt count is still 0 and the time
  // unset.
  EXPECT_EQ(svc.GetServiceConfig(), Config{.Name = "x"});  // nothing changed
  for (const base::Error& err : {svc.Start(svc), svc.Stop(svc), svc.Install(), svc.Uninstall()}) {
    // Checks the identity of the error as well as its text, since callers may compare with
    // base::Is.
    EXPECT_TRUE(base::Is(err, ErrNotImplemented));
    EXPECT_EQ(err.Text(), "Functionality not implemented");
  }
}

TEST_F(ServiceTest, NewServiceBuildsTheHandle) {
  EXPECT_EQ(NewService(Config{}, logger_, clock_).error().Text(), "Config.Name field is required.");
  ::setenv("PROGRAMFILES", "/pf", 1);
  // The variable is set just around this call, which is enough because the paths are joined into
  // plain strings here.
  auto s = NewService(Config{.Name = "n", .Binary = "shell.exe"}, logger_, clock_);
  ::unsetenv("PROGRAMFILES");
  ASSERT_TRUE(s.ok());
  // The factory hands out the interface, which has no Control(); the cast reaches the class that
  // does.
  auto* svc = dynamic_cast<Service*>(s->get());
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->Control().has_value());
  // The base path ends in a slash and the file name follows it directly.
  EXPECT_EQ(svc->Control()->Executable, "/pf/Corvel/shell.exe");
  EXPECT_EQ(svc->Control()->Options.at("LogDirectory"), "/pf/Corvel/logs");
  EXPECT_EQ(svc->Control()->Options.at("OnFailure"), "restart");
}

TEST_F(ServiceTest, StartAndRestartARealService) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "real", .command = {TestServiceProgram(), "plain"}}));
  auto svc = Make("real");
  ASSERT_FALSE(svc->StartService());
  EXPECT_EQ(svc->GetServiceConfig().StartAttempts, 1);
  // The start may return before the process reports running, so the state is awaited in real time.
  ASSERT_TRUE(WaitUntil([&] { return StateOf("real") == platform::kServiceRunning; }));
  EXPECT_TRUE(*svc->IsRunning());
  auto first_pid = platform::ScmQueryStatus("real")->ProcessId;

  // Ten minutes is out of reach for the driven clock: with a 5 ms pause per step, 20 real seconds
  // allow at most 4000 steps, or 200 s of fake time. The service therefore has to stop by its own
  // doing and is not ended at the limit.
  SetWaitToKill("600000");
  // Moves the clock away from the first start, so that the restart's stamp can be told from it.
  clock_.Advance(std::chrono::minutes(5));
  base::TimePoint restart_at = clock_.Now();
  base::Duration passed;
  base::Error err = DriveClock([&] { return svc->RestartService(); }, &passed, std::chrono::milliseconds(5));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(svc->GetServiceConfig().StartAttempts, 1);  // a restart is not counted
  // Equal to the time before the call, although the clock moved during it: the stamp is taken
  // before the stop is sent.
  EXPECT_EQ(svc->GetServiceConfig().LastStartTimeAttempt, restart_at);
  ASSERT_TRUE(WaitUntil([&] { return StateOf("real") == platform::kServiceRunning; }));
  // A different process id shows that the old process was replaced and not just left running.
  EXPECT_NE(platform::ScmQueryStatus("real")->ProcessId, first_pid);
}

TEST_F(ServiceTest, RestartOfAServiceThatIgnoresStopEndsItsProcessAtTheWaitLimit) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "stubborn", .command = {TestServiceProgram(), "ignore-stop"}}));
  ASSERT_FALSE(platform::ScmStartService("stubborn"));
  ASSERT_TRUE(WaitUntil([&] { return StateOf("stubborn") == platform::kServiceRunning; }));
  const uint32_t first_pid = platform::ScmQueryStatus("stubborn")->ProcessId;
  // With the slack of 100 ms the wait ends at 1100 ms of fake time, the figure used for `free` and
  // in the log text below.
  SetWaitToKill("1000");
  auto svc = Make("stubborn");
  base::Duration passed;
  // Past the wait limit the clock moves only once the ended process is gone.
  base::Error err = RestartPastTheEndOf(*svc, "stubborn", first_pid, std::chrono::milliseconds(1100), &passed);
  ASSERT_FALSE(err) << err.Text();
  // The process is ended once the wait limit has passed, not before, and the start follows. (No
  // upper bound on the fake time: the start's waits for the new process move the fake clock on at
  // the pace the machine starts it.)
  EXPECT_GE(passed, std::chrono::milliseconds(1100));
  ASSERT_TRUE(WaitUntil([&] { return StateOf("stubborn") == platform::kServiceRunning; }));
  // The stubborn process is gone and another one runs in its place.
  EXPECT_NE(platform::ScmQueryStatus("stubborn")->ProcessId, first_pid);
  auto lines = sink_->Lines();
  // The text joins the reason given by RestartService with the id returned by the manager, so it
  // also proves that the right process was ended.
  std::string want = "Service stubborn did not stop within 1.1s: ended its process " + std::to_string(first_pid);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(R"("level":"warn")") != std::string::npos && l.find(want) != std::string::npos;
  })) << want;
  ::kill(static_cast<pid_t>(platform::ScmQueryStatus("stubborn")->ProcessId), SIGKILL);
  // This program ignores a stop control, so the test ends it with a signal and waits until the
  // manager has noticed.
  EXPECT_TRUE(WaitUntil([&] { return StateOf("stubborn") == platform::kServiceStopped; }));
}

// A service whose process can no longer take a control (here its control channel is gone; under
// Wine a killed service process still reads as running and its stop fails with a closed pipe or
// 1061) answers the restart's stop with an error: the restart ends its process and starts it.
TEST_F(ServiceTest, RestartOfAServiceThatCannotTakeItsStopEndsItsProcessAndStartsIt) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "deaf", .command = {TestServiceProgram(), "plain"}}));
  ASSERT_FALSE(platform::ScmStartService("deaf"));
  ASSERT_TRUE(WaitUntil([&] { return StateOf("deaf") == platform::kServiceRunning; }));
  const uint32_t first_pid = platform::ScmQueryStatus("deaf")->ProcessId;
  // Without its socket the process lives on and still reads as running, but controls no longer
  // reach it.
  ASSERT_TRUE(std::filesystem::remove(ServiceDir("deaf") + "/control.sock"));
  // Makes sure first that the manager answers with the expected code. With the request timeout
  // code, for example, the restart would go through the long wait and a different log text.
  auto refused = platform::ScmControlService("deaf", platform::kControlStop);
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(platform::SystemErrorCode(refused.error()), platform::kErrorServiceCannotAcceptCtrl);
  SetWaitToKill("0");
  auto svc = Make("deaf");
  base::Duration passed;
  // The clock runs freely for 1 s and is then held until the old process is gone. That is well
  // inside the 10 s that endProcess waits, so that wait cannot run out early.
  base::Error err = RestartPastTheEndOf(*svc, "deaf", first_pid, std::chrono::seconds(1), &passed);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(WaitUntil([&] { return StateOf("deaf") == platform::kServiceRunning; }));
  EXPECT_NE(platform::ScmQueryStatus("deaf")->ProcessId, first_pid);
  auto lines = sink_->Lines();
  // The line is matched in two pieces because the error's own text stands between the parentheses.
  const std::string want = "Service deaf did not take its stop control (";
  const std::string ended = "): ended its process " + std::to_string(first_pid);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(R"("level":"warn")") != std::string::npos && l.find(want) != std::string::npos &&
           l.find(ended) != std::string::npos;
  })) << want << "..." << ended;
  // The new process has a working control channel again, so an ordinary stop is enough to clean
  // up.
  ASSERT_FALSE(platform::ScmControlService("deaf", platform::kControlStop).error());
  EXPECT_TRUE(WaitUntil([&] { return StateOf("deaf") == platform::kServiceStopped; }));
}

// A stop that fails because there is nothing to stop starts nothing: a stopped service, an
// absent one.
TEST_F(ServiceTest, RestartOfAStoppedServiceStartsNothing) {
  ASSERT_FALSE(platform::ScmCreateService({.name = "idle", .command = {TestServiceProgram(), "plain"}}));
  auto svc = Make("idle");
  // The stop's own error comes back, which lets a caller see that there was nothing to restart.
  EXPECT_EQ(platform::SystemErrorCode(svc->RestartService()), platform::kErrorServiceNotActive);
  // Shows that the restart returned before its start call.
  EXPECT_EQ(StateOf("idle"), platform::kServiceStopped);
  EXPECT_EQ(platform::SystemErrorCode(Make("absent")->RestartService()), platform::kErrorServiceDoesNotExist);
}

TEST_F(ServiceTest, WaitToKillServiceTimeoutFromTheRegistry) {
  // Has to come before the first SetWaitToKill, which creates the key.
  EXPECT_EQ(WaitToKillServiceTimeout(), std::chrono::seconds(20));  // no key
  struct Case {
    std::string text;
    base::Duration want;
  } cases[] = {{"5000", std::chrono::seconds(5)},
               {"0", base::Duration(0)},
               {"abc", std::chrono::seconds(20)},
               {"", std::chrono::seconds(20)},
               {"-5", std::chrono::seconds(20)}};
  for (const Case& c : cases) {
    // Replaces the value of the previous case under the same key. "0" is taken as it is, while
    // text that is no number, empty text and a negative number give the default of 20 s.
    SetWaitToKill(c.text);
    EXPECT_EQ(WaitToKillServiceTimeout(), c.want) << c.text;
  }
  auto key = platform::RegistryKey::Open("SYSTEM\\CurrentControlSet\\Control");
  ASSERT_FALSE(key->SetDWord("WaitToKillServiceTimeout", 5000));  // a number, not a text
  // Had the number been read, the result would be 5 s; 20 s shows that a value of another type
  // counts as missing.
  EXPECT_EQ(WaitToKillServiceTimeout(), std::chrono::seconds(20));
}

TEST(ConfigJson, ZeroRecord) {
  // Compares the whole text, so the order of the keys is checked along with the defaults.
  EXPECT_EQ(ConfigToJson(Config{}).dump(),
            R"({"name":"","display_name":"","description":"","binary":"","disabled":false,"module_key":"",)"
            R"("start_attempts":0,"last_start_time_attempt":"0001-01-01T00:00:00Z"})");
}

// The record's time keeps every year that four digits write, in UTC; 1970 is a time like any
// other, only the zero time is never set.
TEST(ConfigJson, TimesOfEveryYearAreKept) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1600-06-30T23:59:59.25Z", "1600-06-30T23:59:59.25Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2300-01-01T05:30:00+05:30", "2300-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto rec = ConfigFromJson(nlohmann::json{{"last_start_time_attempt", c.in}});
    ASSERT_TRUE(rec.ok()) << c.in << ": " << rec.error().Text();
    // The output is normalized: an empty fraction such as .000 is dropped, and 05:30 at offset
    // +05:30 becomes 00:00 in UTC.
    EXPECT_EQ(ConfigToJson(*rec)["last_start_time_attempt"], c.out) << c.in;
    // Only the first instant of year 1 may read as unset; 1970 must not, although its count of
    // seconds is zero.
    EXPECT_EQ(rec->LastStartTimeAttempt.IsZero(), std::string_view(c.out) == "0001-01-01T00:00:00Z") << c.in;
  }
  // A time whose UTC date has no four-digit year cannot be written back; a day that does not exist
  // is no time at all.
  for (const char* bad : {"0000-01-01T00:00:00+01:00", "9999-12-31T23:59:59-00:01", "2024-02-30T00:00:00Z"}) {
    // The first is 23:00 UTC on the day before year 0 begins, the second is 00:00:59 UTC on the
    // first day of year 10000, and the third names 30 February.
    EXPECT_FALSE(ConfigFromJson(nlohmann::json{{"last_start_time_attempt", bad}}).ok()) << bad;
  }
}

TEST(ConfigJson, RoundTripAndErrors) {
  // The values are given by position, so they depend on the order of the fields in Config.
  Config c{"n", "d", "desc", "b.exe", true, "mk", 3, *base::ParseRFC3339("2024-05-01T12:34:56.789123Z")};
  nlohmann::ordered_json j = ConfigToJson(c);
  EXPECT_EQ(j["last_start_time_attempt"], "2024-05-01T12:34:56.789123Z");
  EXPECT_EQ(ConfigFromJson(j).value(), c);
  // Takes the route through from_json, which nlohmann finds by the argument's namespace.
  EXPECT_EQ(j.get<Config>(), c);
  EXPECT_EQ(FormatTime(*base::ParseRFC3339("2024-05-01T12:34:56Z")), "2024-05-01T12:34:56Z");
  // Missing keys are no error; the record keeps its defaults.
  EXPECT_EQ(ConfigFromJson(nlohmann::json::object()).value(), Config{});
  EXPECT_TRUE(
      ConfigFromJson(nlohmann::json{{"last_start_time_attempt", "0001-01-01T00:00:00Z"}})->LastStartTimeAttempt.IsZero());
  // One wrong type for each kind of field, a time that does not parse, and an array in place of
  // the object. A number written as text is refused and not converted.
  for (const nlohmann::json& bad : {nlohmann::json{{"start_attempts", "3"}}, nlohmann::json{{"name", 5}},
                                    nlohmann::json{{"last_start_time_attempt", "yesterday"}},
                                    nlohmann::json{{"disabled", "yes"}}, nlohmann::json::array()}) {
    EXPECT_FALSE(ConfigFromJson(bad).ok()) << bad.dump();
  }
}

struct Outer {
  Config Watchdog;
};
// Must stand in the same namespace as Outer to be found through its argument. The record's name
// becomes the prefix of the keys.
void Declare(wirekit::fxenv::Fields& f, Outer& o) { f.Record("Watchdog", o.Watchdog); }

TEST(ConfigEnv, WatchdogSection) {
  Outer o;
  // The descriptions are tied to `o`: loading through them below fills it in, so it has to outlive
  // them.
  const auto fields = wirekit::fxenv::Describe(o);
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  // Names are put in capitals without being split, so DisplayName gives DISPLAYNAME, unlike the
  // JSON key display_name.
  EXPECT_EQ(keys, (std::vector<std::string>{"WATCHDOG_NAME", "WATCHDOG_DISPLAYNAME", "WATCHDOG_DESCRIPTION",
                                            "WATCHDOG_BINARY", "WATCHDOG_DISABLED", "WATCHDOG_MODULEKEY",
                                            "WATCHDOG_STARTATTEMPTS", "WATCHDOG_LASTSTARTTIMEATTEMPT"}));
  std::map<std::string, std::string> env = {{"WATCHDOG_NAME", "Corvel Wayfield"},
                                            {"WATCHDOG_LASTSTARTTIMEATTEMPT", "2024-01-02T03:04:05Z"}};
  ASSERT_FALSE(wirekit::fxenv::Load(fields, [&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    // An empty optional tells the loader that the variable is not set, which differs from one set
    // to an empty text.
    if (it == env.end()) return std::nullopt;
    return it->second;
  }));
  EXPECT_EQ(o.Watchdog.Name, "Corvel Wayfield");
  // No variable was given for this field, so it holds the default "0" from its declaration.
  EXPECT_EQ(o.Watchdog.StartAttempts, 0);
  EXPECT_EQ(FormatTime(o.Watchdog.LastStartTimeAttempt), "2024-01-02T03:04:05Z");
}

}  // namespace
}  // namespace agent::servicemonitoring
