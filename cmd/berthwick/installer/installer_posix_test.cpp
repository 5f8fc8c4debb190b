#include "cmd/berthwick/installer/installer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/emulation_posix.h"
#include "tests/msipack/msipack.h"
#include "tests/svchelper/emulation_fixture.h"

namespace berthwick::installer {
namespace {

// How long a test waits for the installed service to run: its start goes through the emulated
// installer, a shell script and a sanitized process, seconds on a loaded machine.
constexpr std::chrono::seconds kServiceStartLimit{60};

namespace emu = agent::testing;
namespace fs = std::filesystem;
using SvcConfig = agent::servicemonitoring::Config;

class InstallerTest : public emu::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    agent::fxlog::Options o;
    o.sampling = false;
    o.level = agent::fxlog::Level::kDebug;
    o.sinks = {sink_};
    logger_ = agent::fxlog::Logger(o);
    // A Windows Installer that records its arguments, one run a block, and ends the passes named
    // in FAIL_SWITCHES with the status FAIL_STATUS (3 when unset). A pass is named by its switch,
    // the reinstall by its property REINSTALL=ALL.
    recorder_ = root_ + "/record-msiexec";
    calls_ = root_ + "/calls";
    std::ofstream(recorder_) << "#!/bin/sh\n"
                                "{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; echo --; } >> '"
                             << calls_
                             << "'\n"
                                "pass=\"$1\"; for a in \"$@\"; do [ \"$a\" = REINSTALL=ALL ] && pass=\"$a\"; done\n"
                                "case \" $FAIL_SWITCHES \" in *\" $pass \"*) exit ${FAIL_STATUS:-3};; esac\n";
    fs::permissions(recorder_, fs::perms::owner_all);
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (emu::BinaryDir() + "/bin:" + saved_path_).c_str(), 1);
    ::unsetenv("FAIL_SWITCHES");
    ::unsetenv("FAIL_STATUS");
    ::unsetenv("PROGRAMFILES");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("FAIL_SWITCHES");
    ::unsetenv("FAIL_STATUS");
    EmulationTest::TearDown();
  }

  // The recorded runs: program, then each argument in brackets.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(calls_);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  bool Logged(std::string_view text) { return Count(text) > 0; }
  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : sink_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<agent::fxlog::MemorySink> sink_ = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger_;
  std::string recorder_, calls_, saved_path_;
};

// What each operation runs, every argument as one literal argument.
TEST_F(InstallerTest, OperationsRunTheirProgramsWithLiteralArguments) {
  const std::string dir = root_ + "/in stall/Sondrel/1.0 & more|x";
  const std::string msi = dir + "/CorvelSondrel.msi";
  const std::string log = dir + "/install.log";
  fs::create_directories(dir);
  const std::string uninstaller = root_ + "/Pellgate/CorvelPellgate";
  fs::create_directories(root_ + "/Pellgate");
  fs::copy_file(recorder_, uninstaller);
  struct Case {
    const char* name;
    std::function<base::Error(Installer&)> run;
    std::vector<std::vector<std::string>> calls;
  } cases[] = {
      {"install", [&](Installer& i) { return i.Install(base::Context::Background(), {"Sondrel", msi, log}); },
       {{recorder_, "[/i]", "[" + msi + "]", "[/quiet]", "[/l*+]", "[" + log + "]"}}},
      {"upgrade msi", [&](Installer& i) { return i.Upgrade(base::Context::Background(), {"", msi, log}); },
       {{recorder_, "[/i]", "[" + msi + "]", "[/quiet]", "[/l*+]", "[" + log + "]"},
        {recorder_, "[/i]", "[" + msi + "]", "[REINSTALL=ALL]", "[REINSTALLMODE=vomus]", "[/quiet]", "[/l*+]",
         "[" + log + "]"}}},
      {"upgrade patch", [&](Installer& i) { return i.Upgrade(base::Context::Background(), {"", dir + "/x.MSI", log}); },
       {{recorder_, "[/update]", "[" + dir + "/x.MSI]", "[/l*+]", "[" + log + "]"}}},
      {"uninstall Sondrel", [&](Installer& i) { return i.Uninstall(base::Context::Background(), {"Sondrel", msi, log}); },
       {{recorder_, "[/x]", "[" + msi + "]", "[/quiet]", "[/l*+]", "[" + log + "]"}}},
      {"uninstall Pellmore",
       [&](Installer& i) { return i.Uninstall(base::Context::Background(), {"Pellmore", uninstaller, log}); },
       {{uninstaller, "[uninstall]"}}},
      {"uninstall Tressel", [&](Installer& i) { return i.Uninstall(base::Context::Background(), {"Tressel", "x", "y"}); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls_);
    installer inst(recorder_, logger_);
    EXPECT_FALSE(c.run(inst));
    EXPECT_EQ(Calls(), c.calls);
  }
}

// A failing first pass of an MSI upgrade is only a warning; failures name the package.
// Windows Installer appends each run's log to the one file: after a run the file keeps its last
// kMaxInstallerLogBytes, whatever the runs wrote, and a log within the bound is left as it is.
TEST_F(InstallerTest, AnInstallerLogKeepsABoundedTail) {
  const std::string verbose = root_ + "/verbose-msiexec";
  std::ofstream(verbose) << "#!/bin/sh\n"
                            "while [ $# -gt 0 ]; do [ \"$1\" = '/l*+' ] && log=\"$2\"; shift; done\n"
                            "head -c 20000000 /dev/zero | tr '\\0' a >> \"$log\"; echo END >> \"$log\"\n";
  fs::permissions(verbose, fs::perms::owner_all);
  const std::string log = root_ + "/upgrade.log";
  auto inst = NewInstaller(verbose, logger_);
  ASSERT_FALSE(inst->Upgrade(base::Context::Background(), Config{"", root_ + "/p.msi", log}));
  ASSERT_EQ(fs::file_size(log), kMaxInstallerLogBytes);
  std::ifstream in(log, std::ios::binary);
  in.seekg(-8, std::ios::end);
  std::string end(8, '\0');
  in.read(end.data(), 8);
  EXPECT_EQ(end, "aaaaEND\n");
  EXPECT_FALSE(fs::exists(log + ".tail"));

  const std::string small = root_ + "/install.log";
  std::ofstream(small) << "one run";
  EXPECT_FALSE(KeepLogTail(small, 64));
  EXPECT_EQ(fs::file_size(small), 7u);
  EXPECT_FALSE(KeepLogTail(root_ + "/no-such.log", 64));
}

TEST_F(InstallerTest, FailuresNameThePackage) {
  installer inst(recorder_, logger_);
  const std::string msi = root_ + "/CorvelHollin.msi";
  ::setenv("FAIL_SWITCHES", "/i", 1);
  EXPECT_FALSE(inst.Upgrade(base::Context::Background(), {"", msi, "l"}));
  EXPECT_TRUE(Logged("\"level\":\"warn\",") && Logged("error installing " + msi + ": "));
  EXPECT_EQ(Calls().size(), 2u);
  struct Case {
    const char* fail;
    std::function<base::Error()> run;
    std::string error;
  } cases[] = {
      {"/i", [&] { return inst.Install(base::Context::Background(), {"", msi, "l"}); }, "error installing " + msi + ": "},
      {"REINSTALL=ALL", [&] { return inst.Upgrade(base::Context::Background(), {"", msi, "l"}); },
       "error upgrading " + msi + ": "},
      {"/update", [&] { return inst.Upgrade(base::Context::Background(), {"", "p.msp", "l"}); }, "error updating p.msp: "},
      {"/x", [&] { return inst.Uninstall(base::Context::Background(), {"Sondrel", msi, "l"}); },
       "error uninstalling " + msi + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    ::setenv("FAIL_SWITCHES", c.fail, 1);
    base::Error err = c.run();
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    EXPECT_NE(err.Text().find("exit status 3"), std::string::npos) << err.Text();
  }
}

// Windows Installer's successes that leave a restart pending (3010 required, 1641 started) are
// successes of every operation that runs it, each run's pending restart logged once; its other
// failures stay failures.
TEST_F(InstallerTest, ASuccessThatLeavesARestartPendingIsASuccess) {
  installer inst(recorder_, logger_);
  const std::string msi = root_ + "/CorvelSondrel.msi";
  struct Case {
    const char* op;
    const char* switches;  // the passes that end with the status
    std::function<base::Error()> run;
    size_t runs;
  } cases[] = {
      {"install", "/i", [&] { return inst.Install(base::Context::Background(), {"", msi, "l"}); }, 1},
      {"upgrade", "/i REINSTALL=ALL", [&] { return inst.Upgrade(base::Context::Background(), {"", msi, "l"}); }, 2},
      {"reinstall", "REINSTALL=ALL", [&] { return inst.Upgrade(base::Context::Background(), {"", msi, "l"}); }, 1},
      {"patch", "/update", [&] { return inst.Upgrade(base::Context::Background(), {"", "p.msp", "l"}); }, 1},
      {"uninstall", "/x", [&] { return inst.Uninstall(base::Context::Background(), {"Sondrel", msi, "l"}); }, 1},
  };
  const struct {
    const char* status;
    const char* logged;  // empty: the run fails
  } statuses[] = {
      {"3010", "a restart of the machine is required to complete it (exit code 3010)"},
      {"1641", "it has started a restart of the machine to complete it (exit code 1641)"},
      {"1603", ""},
  };
  for (const auto& st : statuses) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.op) + " " + st.status);
      sink_->Clear();
      ::setenv("FAIL_SWITCHES", c.switches, 1);
      ::setenv("FAIL_STATUS", st.status, 1);
      base::Error err = c.run();
      if (*st.logged) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(Count(std::string("\"level\":\"warn\",")), c.runs);
        EXPECT_EQ(Count(std::string(" succeeded; ") + st.logged), c.runs);
        EXPECT_EQ(Count("error installing"), 0u);
      } else {
        EXPECT_NE(err.Text().find("exit status 67"), std::string::npos) << err.Text();  // 1603's low 8 bits
        EXPECT_EQ(Count("restart of the machine"), 0u);
      }
    }
  }
}

// A run waits for a Windows Installer run already under way (here its lock, as a run that a killed
// predecessor left holds it), logs that once, and starts when that run has ended.
TEST_F(InstallerTest, ARunWaitsForTheWindowsInstallerRunUnderWay) {
  const std::string waiting = "waiting up to 5m0s for the Windows Installer run under way to end";
  installer inst(recorder_, logger_);
  agent::platform::UniqueFd underWay = agent::platform::emulation::HoldInstallerLock();
  ASSERT_TRUE(underWay);
  base::Error err = base::Error::New("not run");
  std::thread run([&] { err = inst.Install(base::Context::Background(), {"", root_ + "/p.msi", root_ + "/l"}); });
  const bool waits = emu::WaitUntil([&] { return Logged(waiting); });
  EXPECT_TRUE(waits);
  if (waits) {
    // A few of its looks later, it still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(Calls().empty());
  }
  underWay.Reset();
  run.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Calls().size(), 1u);
  size_t lines = 0;
  for (const std::string& line : sink_->Lines()) lines += line.find(waiting) != std::string::npos;
  EXPECT_EQ(lines, 1u);
}

// The wait is bounded, and a stop ends it at once; neither runs anything.
TEST_F(InstallerTest, TheWaitForARunUnderWayEndsAtItsLimitOrAStop) {
  agent::platform::UniqueFd underWay = agent::platform::emulation::HoldInstallerLock();
  ASSERT_TRUE(underWay);
  struct Case {
    const char* what;
    base::Duration limit;
    bool stop;
    std::string error;
  } cases[] = {
      {"limit", std::chrono::seconds(1), false, "another Windows Installer run is still under way after 1s"},
      {"stop", std::chrono::minutes(5), true, base::kErrCanceled.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    const auto begun = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      if (c.stop && emu::WaitUntil([&] { return Logged("waiting up to 5m0s"); })) ctx.Cancel();
    });
    base::Error err = WaitForInstallerIdle(ctx, logger_, c.limit);
    stopper.join();
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
  }
  EXPECT_TRUE(Calls().empty());
}

// A stop of the lifecycle handler during a run ends the run's whole process group: what the
// installer program started ends with it.
TEST_F(InstallerTest, AStopEndsTheRunsWholeProcessGroup) {
  const std::string program = root_ + "/waiting-msiexec", started = root_ + "/started";
  std::ofstream(program) << "#!/bin/sh\nsleep 60 &\necho $! > '" << started << "'\nwait\n";
  fs::permissions(program, fs::perms::owner_all);
  installer inst(program, logger_);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  base::Error err;
  std::thread run([&] { err = inst.Install(ctx, {"", root_ + "/p.msi", root_ + "/l"}); });
  const bool began = emu::WaitUntil([&] { return emu::ReadAll(started).find('\n') != std::string::npos; });
  ctx.Cancel();
  run.join();
  ASSERT_TRUE(began);
  const std::string stat = "/proc/" + std::to_string(std::stoi(emu::ReadAll(started))) + "/stat";
  EXPECT_TRUE(err.Text().starts_with("error installing " + root_ + "/p.msi: ")) << err.Text();
  // Gone, or ended and not yet reaped by whoever took it over.
  EXPECT_TRUE(emu::WaitUntil([&] {
    const std::string text = emu::ReadAll(stat);
    return text.empty() || text.find(") Z ") != std::string::npos;
  }));
}

// The guarded operations ask whether the service exists unless its configuration is disabled.
TEST_F(InstallerTest, GuardedOperationsAskTheServiceManagerFirst) {
  installer inst(recorder_, logger_);
  const SvcConfig wayfield{.Name = "Corvel Wayfield"};
  const SvcConfig loomfield{.Name = "Corvel Loomfield"};
  const SvcConfig disabled{.Disabled = true};
  const Config run{"Sondrel", root_ + "/p.msi", root_ + "/l"};
  int asked = 0;
  bool answer = false;
  const IsInstalledFunc check = [&](const SvcConfig&, const agent::fxlog::Logger&) -> base::Result<bool> {
    ++asked;
    return answer;
  };
  auto ctx = base::Context::Background();

  answer = true;
  EXPECT_FALSE(InstallService(ctx, inst, run, wayfield, logger_, check));
  EXPECT_TRUE(Logged("Corvel Wayfield is already installed"));
  EXPECT_FALSE(UpgradeService(ctx, inst, run, wayfield, logger_, check));
  EXPECT_FALSE(UninstallService(ctx, inst, run, wayfield, logger_, check));
  EXPECT_EQ(Calls().size(), 3u);  // two passes of the upgrade, one removal

  answer = false;
  fs::remove(calls_);
  EXPECT_EQ(UpgradeService(ctx, inst, run, loomfield, logger_, check).Text(),
            "cannot upgrade service Corvel Loomfield since it is not installed");
  EXPECT_FALSE(UninstallService(ctx, inst, run, loomfield, logger_, check));
  EXPECT_TRUE(Logged("Corvel Loomfield is already uninstalled"));
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(InstallService(ctx, inst, run, loomfield, logger_, check));
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(asked, 6);

  // Disabled: nothing is asked and every operation runs.
  fs::remove(calls_);
  answer = true;
  EXPECT_FALSE(InstallService(ctx, inst, run, disabled, logger_, check));
  answer = false;
  EXPECT_FALSE(UpgradeService(ctx, inst, run, disabled, logger_, check));
  EXPECT_FALSE(UninstallService(ctx, inst, run, disabled, logger_, check));
  EXPECT_EQ(Calls().size(), 4u);
  EXPECT_EQ(asked, 6);

  // The real check: an enabled configuration without a name cannot be asked about.
  fs::remove(calls_);
  base::Error err = InstallService(ctx, inst, run, SvcConfig{}, logger_, IsInstalledFn);
  EXPECT_EQ(err.Text(), "unable to check if  is installed Unable to created the service: Config.Name field is required.");
  EXPECT_TRUE(Calls().empty());
}

// Through the Windows Installer emulation: install creates and starts the package's service, an
// MSI upgrade runs two passes into one log and restarts the service, the removal deletes it.
TEST_F(InstallerTest, InstallUpgradeAndUninstallAnEmulatedPackage) {
  namespace mp = agent::testing::msipack;
  auto package = [&](const std::string& version) {
    mp::Package p;
    p.product = "CorvelSondrel";
    p.version = version;
    p.files["Sondrel/run.sh"] = "#!/bin/sh\nexec '" + emu::TestServiceProgram() + "' print '" + version + "'\n";
    p.executables = {"Sondrel/run.sh"};
    p.service = mp::Service{"Corvel Sondrel", "Corvel Sondrel", {"Sondrel/run.sh"}};
    const std::string dir = root_ + "/installers/Sondrel/" + version;
    fs::create_directories(dir);
    EXPECT_FALSE(mp::WriteSigned(dir + "/CorvelSondrel.msi", mp::Build(p), 1));
    return dir;
  };
  const std::string v1 = package("1.0.0"), v2 = package("2.0.0 & |x");
  auto inst = NewInstaller(kInstallerCmd, logger_);
  const SvcConfig svc{.Name = "Corvel Sondrel"};
  auto ctx = base::Context::Background();

  ASSERT_FALSE(InstallService(ctx, *inst, {"Sondrel", v1 + "/CorvelSondrel.msi", v1 + "/install.log"}, svc, logger_,
                              IsInstalledFn));
  ASSERT_TRUE(emu::WaitUntil([] { return emu::StateOf("Corvel Sondrel") == agent::platform::kServiceRunning; }, kServiceStartLimit));
  const uint32_t v1Process = agent::platform::ScmQueryStatus("Corvel Sondrel")->ProcessId;

  ASSERT_FALSE(UpgradeService(ctx, *inst, {"Sondrel", v2 + "/CorvelSondrel.msi", v2 + "/upgrade.log"}, svc, logger_,
                              IsInstalledFn));
  EXPECT_NE(emu::ReadAll(root_ + "/Program Files/Corvel/Sondrel/run.sh").find("2.0.0 & |x"), std::string::npos);
  const std::string log = emu::ReadAll(v2 + "/upgrade.log");
  EXPECT_NE(log.find("Logging started: /i "), std::string::npos) << log;
  const size_t reinstall =
      log.find("Logging started: /i " + v2 + "/CorvelSondrel.msi REINSTALL=ALL REINSTALLMODE=vomus");
  EXPECT_NE(reinstall, std::string::npos) << log;
  EXPECT_GT(reinstall, log.find("Logging started: /i ")) << log;
  // The reinstall pass restarted the service: the new version runs.
  ASSERT_TRUE(emu::WaitUntil(
      [&] {
        auto st = agent::platform::ScmQueryStatus("Corvel Sondrel");
        return st && st->State == agent::platform::kServiceRunning && st->ProcessId != v1Process;
      },
      kServiceStartLimit));

  ASSERT_FALSE(UninstallService(ctx, *inst, {"Sondrel", v2 + "/CorvelSondrel.msi", v2 + "/uninstall.log"}, svc,
                                logger_, IsInstalledFn));
  EXPECT_FALSE(agent::platform::ScmServiceDefinition("Corvel Sondrel").ok());
  EXPECT_FALSE(fs::exists(root_ + "/Program Files/Corvel/Sondrel/run.sh"));
  // Removed already: nothing more is run.
  EXPECT_FALSE(UninstallService(ctx, *inst, {"Sondrel", v2 + "/CorvelSondrel.msi", v2 + "/uninstall.log"}, svc,
                                logger_, IsInstalledFn));
  EXPECT_TRUE(Logged("Corvel Sondrel is already uninstalled"));
}

}  // namespace
}  // namespace berthwick::installer
