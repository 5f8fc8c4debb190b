// The Windows Installer emulation (platform-sc called as msiexec) as the agent runs it.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/base/context.h"
#include "platform/exec.h"
#include "platform/msiexecute.h"
#include "platform/scm.h"
#include "tests/msipack/msipack.h"
#include "tests/svchelper/emulation_fixture.h"

namespace agent::platform {
namespace {

namespace emu = agent::testing;
namespace mp = agent::testing::msipack;
namespace fs = std::filesystem;

class MsiexecTest : public emu::EmulationTest {
 protected:
  void SetUp() override {
    EmulationTest::SetUp();
    ::unsetenv("PROGRAMFILES");
    base_ = root_ + "/Program Files/Corvel/";
  }

  // Runs msiexec; the exit status the system reports (the low 8 bits of Windows's number).
  int Msiexec(const std::vector<std::string>& args) {
    auto r = Exec(base::Context::Background(), emu::BinaryDir() + "/bin/msiexec", args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->exit_code : -1;
  }

  // A package whose service runs the test service program through a script it installs.
  std::string Package(const std::string& name, const std::string& version, const std::string& marker,
                      size_t padding = 0, const std::string& startDelay = "") {
    mp::Package p;
    if (padding) p.files["Sample/data/padding"] = std::string(padding, 'x');
    p.product = "Sample";
    p.version = version;
    const std::string delay = startDelay.empty() ? "" : "sleep " + startDelay + "\n";
    p.files["Sample/run.sh"] = "#!/bin/sh\n" + delay + "exec '" + emu::TestServiceProgram() + "' print \"$1\"\n";
    p.files["Sample/data/version.txt"] = version;
    p.executables = {"Sample/run.sh"};
    p.service = mp::Service{"Corvel Sample", "Corvel Sample Service", {"Sample/run.sh", marker}};
    std::string path = root_ + "/" + name;
    std::ofstream(path) << mp::Build(p);
    return path;
  }

  std::vector<nlohmann::json> History() {
    std::vector<nlohmann::json> out;
    std::ifstream in(root_ + "/installer/history.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  uint32_t Pid(const std::string& name) {
    auto s = ScmQueryStatus(name);
    return s ? s->ProcessId : 0;
  }

  std::string base_;
};

// Install, reinstall, repair, patch and remove one product: files, service, product record, log
// and history.
TEST_F(MsiexecTest, InstallRepairPatchAndRemove) {
  const std::string v1 = Package("v1.msi", "1.0.0", "first");
  const std::string v2 = Package("v2.msi", "2.0.0", "second");
  const std::string log = root_ + "/install.log";
  const std::string svc = "Corvel Sample";

  ASSERT_EQ(Msiexec({"/i", v1, "/quiet", "/l*+", log}), 0);
  EXPECT_EQ(emu::ReadAll(base_ + "Sample/data/version.txt"), "1.0.0");
  EXPECT_EQ(Mode(base_ + "Sample/run.sh"), 0755u);
  EXPECT_EQ(Mode(base_ + "Sample/data/version.txt"), 0644u);
  ASSERT_TRUE(emu::WaitUntil([&] { return emu::StateOf(svc) == kServiceRunning; }));
  auto def = ScmServiceDefinition(svc);
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(def->display_name, "Corvel Sample Service");
  EXPECT_EQ(def->command, (std::vector<std::string>{base_ + "Sample/run.sh", "first"}));
  auto product = nlohmann::json::parse(emu::ReadAll(root_ + "/installer/products/Sample.json"));
  EXPECT_EQ(product["version"], "1.0.0");

  // Installing again leaves the running service alone.
  const uint32_t first_pid = Pid(svc);
  ASSERT_EQ(Msiexec({"/i", v1, "/quiet", "/l*+", log}), 0);
  EXPECT_EQ(Pid(svc), first_pid);

  // The reinstall as Windows and Wine both take it (an install with the reinstall properties), the
  // repair that names the package and the patch each rewrite the product and restart its service.
  const std::vector<std::string> reinstall = {"/i", v2, "REINSTALL=ALL", "REINSTALLMODE=vomus", "/quiet", "/l*+", log};
  for (const std::vector<std::string>& args :
       {reinstall, {"/fvomus", v2, "/quiet", "/l*+", log}, {"/update", v2, "/quiet", "/l*+", log}}) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    const uint32_t before = Pid(svc);
    ASSERT_EQ(Msiexec(args), 0);
    EXPECT_EQ(emu::ReadAll(base_ + "Sample/data/version.txt"), "2.0.0");
    EXPECT_EQ(ScmServiceDefinition(svc)->command[1], "second");
    ASSERT_TRUE(emu::WaitUntil([&] { return emu::StateOf(svc) == kServiceRunning && Pid(svc) != before; }));
  }
  EXPECT_EQ(nlohmann::json::parse(emu::ReadAll(root_ + "/installer/products/Sample.json"))["version"], "2.0.0");

  ASSERT_EQ(Msiexec({"/x", v2, "/quiet", "/l*+", log}), 0);
  EXPECT_FALSE(ScmServiceDefinition(svc).ok());
  EXPECT_FALSE(fs::exists(base_ + "Sample/run.sh"));
  EXPECT_FALSE(fs::exists(root_ + "/installer/products/Sample.json"));

  // Every run appended to the one log, and each is in the history with its arguments.
  const std::string text = emu::ReadAll(log);
  size_t outcomes = 0;
  for (size_t at = 0; (at = text.find("completed successfully", at)) != std::string::npos; ++at) ++outcomes;
  EXPECT_EQ(outcomes, 6u);
  auto history = History();
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[2]["args"], nlohmann::json(reinstall));
  EXPECT_NE(text.find("Logging started: /i " + v2 + " REINSTALL=ALL REINSTALLMODE=vomus ==="), std::string::npos);
  for (const auto& h : history) EXPECT_EQ(h["exit"], 0);
}

// A repair right after an install whose service is still starting waits for the service instead
// of failing on its refusal of the stop control.
TEST_F(MsiexecTest, ARepairWaitsForAServiceThatIsStarting) {
  const std::string v1 = Package("v1.msi", "1.0.0", "first", 0, "1");
  const std::string v2 = Package("v2.msi", "2.0.0", "second");
  const std::string log = root_ + "/install.log";
  ASSERT_EQ(Msiexec({"/i", v1, "/quiet", "/l*+", log}), 0);
  ASSERT_EQ(emu::StateOf("Corvel Sample"), kServiceStartPending);
  ASSERT_EQ(Msiexec({"/fvomus", v2, "/quiet", "/l*+", log}), 0) << emu::ReadAll(log);
  EXPECT_EQ(emu::ReadAll(base_ + "Sample/data/version.txt"), "2.0.0");
  EXPECT_TRUE(emu::WaitUntil([&] { return emu::StateOf("Corvel Sample") == kServiceRunning; }));
}

// A caller that ends msiexec while it runs (an upgrade of the caller's own service stops the
// caller, which ends what it started) leaves the run to finish: the product is installed and its
// service started all the same, and until its end the run shows as under way. The package's
// padding keeps the run going past the kill.
TEST_F(MsiexecTest, ARunGoesOnWhenItsCallerEndsMsiexec) {
  const std::string pkg = Package("v1.msi", "1.0.0", "first", size_t{32} << 20);
  const std::string log = root_ + "/install.log";
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread caller([&] {
    EXPECT_TRUE(emu::WaitUntil([&] { return emu::ReadAll(log).find("Logging started") != std::string::npos; }));
    ctx.Cancel();
  });
  auto r = Exec(ctx, emu::BinaryDir() + "/bin/msiexec", {"/i", pkg, "/quiet", "/l*+", log});
  caller.join();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->killed);
  // Checked before the outcome line can be written: the run still holds its lock.
  const bool busy = WindowsInstallerBusy();
  const bool ended = emu::ReadAll(log).find("completed successfully") != std::string::npos;
  EXPECT_TRUE(busy || ended);
  // The run left behind copies and hashes 32 MiB: on a loaded machine under the sanitizers that
  // takes far longer than the usual wait.
  const auto limit = std::chrono::seconds(90);
  EXPECT_TRUE(emu::WaitUntil(
      [&] { return emu::ReadAll(log).find("completed successfully") != std::string::npos; }, limit));
  EXPECT_TRUE(emu::WaitUntil([] { return !WindowsInstallerBusy(); }));
  EXPECT_TRUE(fs::exists(root_ + "/installer/products/Sample.json"));
  EXPECT_TRUE(emu::WaitUntil([&] { return emu::StateOf("Corvel Sample") == kServiceRunning; }, limit));
}

// What cannot be opened or parsed ends with 1619, any other failure with 1603; nothing is
// installed and the history keeps the full number.
TEST_F(MsiexecTest, BadPackagesAndCommandLinesFail) {
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = root_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  const std::string escape = write("escape.msi", R"({"format": "platform-msi/1", "product": "P", "version": "1",
      "files": {"../../outside": "eA=="}})");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"/i", root_ + "/absent.msi", "/quiet"}, 1619},
      {{"/i", write("text.msi", "not json"), "/quiet"}, 1619},
      {{"/i", write("format.msi", R"({"format": "other", "product": "P", "version": "1"})")}, 1619},
      {{"/i", escape, "/quiet"}, 1619},
      {{"/i", write("base64.msi", R"({"format": "platform-msi/1", "product": "P", "version": "1",
          "files": {"a": "***"}})")}, 1619},
      {{"/x", Package("v1.msi", "1.0.0", "x"), "/quiet"}, 1603},
      {{"/i", Package("v1.msi", "1.0.0", "x"), "/passive"}, 1603},
      {{"/fvomus", Package("v1.msi", "1.0.0", "x"), "REINSTALL=ALL"}, 1603},
      {{"/i", Package("v1.msi", "1.0.0", "x"), "REINSTALL="}, 1603},
      {{"/i"}, 1603},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    EXPECT_EQ(Msiexec(c.args), c.status & 0xFF);
    EXPECT_EQ(History().back()["exit"], c.status);
  }
  EXPECT_FALSE(fs::exists(root_ + "/outside"));
  EXPECT_FALSE(fs::exists(root_ + "/installer/products"));
  EXPECT_TRUE(ScmListServices()->empty());
}

}  // namespace
}  // namespace agent::platform
