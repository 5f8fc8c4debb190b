// Both programs on Windows: --version and -config-only in a console, and each as a real service
// created with the service controller: start-pending, running, interrogated, stopped with exit
// code 0; a failed start ends with exit code 1.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/servicemonitoring/servicemonitoring.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "platform/exec.h"
#include "platform/scm.h"
#include "platform/syserror.h"

namespace fs = std::filesystem;
namespace platform = agent::platform;

namespace {

// The programs of this build tree, beside the tests' folder.
std::string Program(const char* name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (fs::path(self).parent_path().parent_path() / "cmd" / name / (std::string(name) + ".exe")).string();
}

std::string Unique(const std::string& what) { return what + "-" + std::to_string(GetCurrentProcessId()); }

TEST(WindowsPrograms, VersionAndConfigOnly) {
  for (const char* name : {"shell", "berthwick"}) {
    auto version = platform::Exec(base::Context::Background(), Program(name), {"--version"});
    ASSERT_TRUE(version) << version.error().Text();
    EXPECT_EQ(version->exit_code, 0) << name;
    EXPECT_EQ(version->stdout_text.rfind("binary version: ", 0), 0u) << name << ": " << version->stdout_text;

    auto table = platform::Exec(base::Context::Background(), Program(name), {"-config-only"});
    ASSERT_TRUE(table) << table.error().Text();
    EXPECT_EQ(table->exit_code, 1) << name;
    EXPECT_NE((table->stdout_text + table->stderr_text).find("SETUP_CONTENT_DIR"), std::string::npos)
        << name << ": " << table->stdout_text << table->stderr_text;
  }
}

// Polls the service's status until `done` says so or a minute has passed; returns every state
// seen, in order, without repeats, and the last status.
template <class Done>
std::pair<std::vector<uint32_t>, platform::ServiceStatus> Follow(const std::string& name, Done done) {
  std::vector<uint32_t> seen;
  platform::ServiceStatus last;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    auto s = platform::ScmQueryStatus(name);
    if (!s) break;
    last = *s;
    if (seen.empty() || seen.back() != s->State) seen.push_back(s->State);
    if (done(*s)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {seen, last};
}

std::vector<std::string> Names(const std::vector<uint32_t>& states) {
  std::vector<std::string> out;
  for (uint32_t s : states) out.push_back(platform::ServiceStateName(s));
  return out;
}

class WindowsServices : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / Unique("agent-services");
    fs::remove_all(data_);
    fs::create_directories(data_);
  }
  void TearDown() override {
    for (const std::string& name : created_) {
      auto s = platform::ScmQueryStatus(name);
      if (s && s->State != platform::kServiceStopped) {
        (void)platform::ScmControlService(name, platform::kControlStop);
        Follow(name, [](const platform::ServiceStatus& st) { return st.State == platform::kServiceStopped; });
      }
      (void)platform::ScmDeleteService(name);
    }
    std::error_code ec;
    fs::remove_all(data_, ec);
  }

  // A service running `program` with its data under the test's folder and an enrolled identity
  // without the cloud, plus `extra` variables: the Environment value of the service's key, which
  // the service control manager adds to the service's environment.
  std::string Create(const std::string& program, std::map<std::string, std::string> extra = {}) {
    platform::ServiceDefinition def;
    static int serial = 0;
    def.name = Unique("AgentTest-" + program + "-" + std::to_string(++serial));
    def.display_name = def.name;
    def.command = {Program(program.c_str())};
    def.env = {{"ProgramData", (data_ / "ProgramData").string()},
               {"KESTLE_MOCK_TENANT_ID", "tenant-w"},
               {"KESTLE_MOCK_TARNWAY_ID", "agent-w"},
               {"KESTLE_MOCK_TARNWAY_SECRET", "c2VjcmV0LXc="},
               {"KESTLE_MOCK_AUTHENTICATION_JWT", "jwt-w"}};
    for (auto& [k, v] : extra) def.env[k] = v;
    base::Error err = platform::ScmCreateService(def);
    EXPECT_FALSE(err) << err.Text();
    created_.push_back(def.name);
    return def.name;
  }

  // Whether the services got the variables of their Environment value: a program's log is then
  // under the test's ProgramData. Wine's service manager ignores that value and gives every service
  // the machine's environment.
  bool ServicesGetTheirEnvironment(const std::string& logs_folder, const std::string& log) const {
    return fs::exists(data_ / "ProgramData" / "Corvel" / "logs" / logs_folder / log);
  }

  fs::path data_;
  std::vector<std::string> created_;
};

// The frame reports START_PENDING and, as soon as the start task is under way, RUNNING: a poll
// after the start returned may see the first or only the second.
bool StartedInOrder(const std::vector<std::string>& states) {
  return states == std::vector<std::string>{"START_PENDING", "RUNNING"} || states == std::vector<std::string>{"RUNNING"};
}

// Starts the service. The manager starts one service at a time and answers 1055 (the database
// is locked) while another one is starting, as in a test run beside this one: then again.
base::Error Start(const std::string& name) {
  constexpr uint32_t kErrorServiceDatabaseLocked = 1055;
  base::Error err;
  for (int i = 0; i < 600; ++i) {
    err = platform::ScmStartService(name);
    if (platform::SystemErrorCode(err) != kErrorServiceDatabaseLocked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return err;
}

struct ProgramCase {
  const char* program;
  const char* logs_folder;
  const char* log;
  bool needs_its_variables;
};

// CTest shows the parameter beside the test's name.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.program; }

class WindowsServiceRuns : public WindowsServices, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(WindowsServiceRuns, StartAnswerAndStop) {
  const ProgramCase& c = GetParam();
  const std::string name = Create(c.program);
  base::Error started = Start(name);
  ASSERT_FALSE(started) << started.Text();
  if (c.needs_its_variables && !ServicesGetTheirEnvironment(c.logs_folder, c.log)) {
    // berthwick starts without any of its variables; the shell needs its identity, which only
    // reaches it through the service's Environment value.
    GTEST_SKIP() << c.program << " runs without its variables: this service manager ignores the Environment "
                 << "value of a service";
  }
  auto [starting, running] =
      Follow(name, [](const platform::ServiceStatus& s) { return s.State != platform::kServiceStartPending; });
  EXPECT_TRUE(StartedInOrder(Names(starting))) << ::testing::PrintToString(Names(starting));
  ASSERT_EQ(running.State, platform::kServiceRunning);
  EXPECT_EQ(running.Accepts, platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptPowerEvent);
  EXPECT_GT(running.ProcessId, 0u);
  EXPECT_EQ(platform::SystemErrorCode(Start(name)), platform::kErrorServiceAlreadyRunning);

  auto answer = platform::ScmControlService(name, platform::kControlInterrogate);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->State, platform::kServiceRunning);
  EXPECT_EQ(answer->Accepts, running.Accepts);

  auto stopping = platform::ScmControlService(name, platform::kControlStop);
  ASSERT_TRUE(stopping) << stopping.error().Text();
  auto [ending, stopped] =
      Follow(name, [](const platform::ServiceStatus& s) { return s.State == platform::kServiceStopped; });
  ASSERT_EQ(stopped.State, platform::kServiceStopped) << Names(ending).back();
  EXPECT_EQ(stopped.Win32ExitCode, 0u);
  EXPECT_EQ(platform::SystemErrorCode(platform::ScmControlService(name, platform::kControlStop).error()),
            platform::kErrorServiceNotActive);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, WindowsServiceRuns,
                         ::testing::Values(ProgramCase{"berthwick", "BerthwickService", "berthwick.log", false},
                                           ProgramCase{"shell", "Wayfield", "shell.log", true}),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.program); });

// A failed start: the service stops with exit code 1. The shell's start fails on a setting that
// does not parse; where the service manager ignores the service's Environment value (Wine), on
// the missing identity (a first install without the install file) instead.
TEST_F(WindowsServices, FailedStartEndsWithExitCodeOne) {
  const std::string name = Create("shell", {{"HTTPCLIENT_REQUEST_TIMEOUT", "abc"}});
  base::Error started = Start(name);
  ASSERT_FALSE(started) << started.Text();
  auto [states, last] =
      Follow(name, [](const platform::ServiceStatus& s) { return s.State == platform::kServiceStopped; });
  ASSERT_EQ(last.State, platform::kServiceStopped) << ::testing::PrintToString(Names(states));
  EXPECT_EQ(last.Win32ExitCode, 1u);
  const std::vector<std::string> order = {"START_PENDING", "RUNNING", "STOP_PENDING", "STOPPED"};
  std::vector<std::string> seen = Names(states);
  EXPECT_TRUE(std::includes(order.begin(), order.end(), seen.begin(), seen.end(),
                            [&](const std::string& a, const std::string& b) {
                              return std::find(order.begin(), order.end(), a) <
                                     std::find(order.begin(), order.end(), b);
                            }))
      << ::testing::PrintToString(seen);
}

// A service whose process was killed, restarted through its handle (as the bus worker restarts
// the shell whose broker stays silent). Windows records such a service stopped, and its restart
// then starts nothing (the watchdog starts a stopped service); Wine's manager still reads it as
// running and fails its stop: the restart ends what is left of the process and starts the
// service.
TEST_F(WindowsServices, RestartOfAServiceWhoseProcessWasKilled) {
  const std::string name = Create("berthwick");
  base::Error started = Start(name);
  ASSERT_FALSE(started) << started.Text();
  auto [starting, running] =
      Follow(name, [](const platform::ServiceStatus& s) { return s.State != platform::kServiceStartPending; });
  ASSERT_EQ(running.State, platform::kServiceRunning);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, running.ProcessId);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(TerminateProcess(process, 9));
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  CloseHandle(process);
  // Windows records the end at once; a manager that has not within a few seconds never does.
  platform::ServiceStatus afterKill = running;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       afterKill.State != platform::kServiceStopped && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto st = platform::ScmQueryStatus(name)) afterKill = *st;
  }

  auto sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger(agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr});
  auto svc = agent::servicemonitoring::NewService({.Name = name}, logger, base::SystemClock());
  ASSERT_TRUE(svc) << svc.error().Text();
  base::Error err = (*svc)->RestartService();
  if (afterKill.State == platform::kServiceStopped) {
    EXPECT_EQ(platform::SystemErrorCode(err), platform::kErrorServiceNotActive) << err.Text();
    return;
  }
  ASSERT_FALSE(err) << err.Text() << "\n" << ::testing::PrintToString(sink->Lines());
  auto [restarting, revived] = Follow(name, [&](const platform::ServiceStatus& s) {
    return s.State == platform::kServiceRunning && s.ProcessId != running.ProcessId;
  });
  EXPECT_EQ(revived.State, platform::kServiceRunning) << ::testing::PrintToString(Names(restarting));
  EXPECT_NE(revived.ProcessId, running.ProcessId);
}

TEST(WindowsServiceController, ErrorsOfAnAbsentService) {
  const std::string name = Unique("AgentTest-absent");
  EXPECT_EQ(platform::SystemErrorCode(platform::ScmQueryStatus(name).error()), platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(platform::SystemErrorCode(platform::ScmStartService(name)), platform::kErrorServiceDoesNotExist);
  EXPECT_EQ(platform::SystemErrorCode(platform::ScmDeleteService(name)), platform::kErrorServiceDoesNotExist);
}

}  // namespace
