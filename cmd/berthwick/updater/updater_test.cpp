#include "cmd/berthwick/updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <future>
#include <thread>

#include "cmd/berthwick/agentinfopatchformer/patchformer_testing.h"
#include "cmd/berthwick/updater/selfupdate.h"
#include "internal/vault/volatilevault/volatilevault.h"
#include "libs/base/cut.h"

namespace berthwick::updater {
namespace {

// The doubles' failing paths are written with slashes; on Windows the handler joins with
// backslashes.
std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

namespace mvtypes = ::berthwick::types;
using agentinfopatchformer::testing::CapturedLog;
using agentinfopatchformer::testing::RecordingBus;
using agentinfopatchformer::testing::SentMessage;
using agentinfopatchformer::testing::WaitUntil;
using DownloadedModuleInfo = ::berthwick::updater::types::DownloadedModuleInfo;

// One record of what the fakes were asked to do, in order: "download Sondrel:1.0.0",
// "verify <path> <sig>", "install <path> <log>", "register Corvel Sondrel"...
class Journal {
 public:
  void Add(std::string what) {
    // Paths as the emulation writes them, whatever the host's separator.
    std::replace(what.begin(), what.end(), '\\', '/');
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Install folders under /inst/<name>/<version>; Sondrel uninstalls with its own package.
class FakeDownloader final : public Downloader {
 public:
  explicit FakeDownloader(Journal& j) : j_(j) {}
  base::Result<DownloadedModuleInfo> DownloadInstaller(const Module& m) override {
    j_.Add("download " + m.Name + ":" + m.Version);
    if (failing.count(m.Name + ":" + m.Version)) return base::Error::New("got 404 response");
    return Info(m);
  }
  base::Result<DownloadedModuleInfo> GetInstallerInfo(const Module& m) override { return Info(m); }
  base::Error RemoveInstaller(const Module& m) override {
    j_.Add("remove " + m.Name + ":" + m.Version);
    return {};
  }
  std::set<std::string> failing;

 private:
  static DownloadedModuleInfo Info(const Module& m) {
    DownloadedModuleInfo info;
    info.InstallDir = "/inst/" + m.Name + "/" + m.Version;
    info.Installer = m.WindowsModuleInfo.Installer;
    info.Upgrader = m.WindowsModuleInfo.Upgrader;
    if (m.Name == mvtypes::kSondrel) {
      info.UninstallDir = info.InstallDir;
      info.Uninstaller = m.WindowsModuleInfo.Installer;
    }
    return info;
  }
  Journal& j_;
};

class FakeVerifier final : public verifier {
 public:
  explicit FakeVerifier(Journal& j) : j_(j) {}
  Verification VerifyInstaller(const std::string& installerPath, const std::string& signaturePath) override {
    j_.Add("verify " + installerPath + " " + signaturePath);
    if (failing.count(Slashed(installerPath))) return Verification{-1, base::Error::New("installer signature verification failed")};
    return Verification{0, {}};
  }
  std::set<std::string> failing;

 private:
  Journal& j_;
};

class FakeInstaller final : public installer::Installer {
 public:
  explicit FakeInstaller(Journal& j) : j_(j) {}
  base::Error Install(const base::Context& ctx, const installer::Config& c) override {
    return Run("install", c, [&](installer::Installer& i) { return i.Install(ctx, c); });
  }
  base::Error Uninstall(const base::Context& ctx, const installer::Config& c) override {
    return Run("uninstall", c, [&](installer::Installer& i) { return i.Uninstall(ctx, c); });
  }
  base::Error Upgrade(const base::Context& ctx, const installer::Config& c) override {
    return Run("upgrade", c, [&](installer::Installer& i) { return i.Upgrade(ctx, c); });
  }
  std::set<std::string> failing;                      // paths whose runs fail
  std::function<void(const installer::Config&)> onRun;  // called before each run
  std::shared_ptr<installer::Installer> through;      // when set, runs each recorded run for real

 private:
  base::Error Run(const std::string& op, const installer::Config& c,
                  const std::function<base::Error(installer::Installer&)>& real) {
    if (onRun) onRun(c);
    j_.Add(op + (c.Name.empty() ? "" : " " + c.Name) + " " + c.Path + " " + c.LogPath);
    if (failing.count(Slashed(c.Path))) return base::Errorf("error {} {}: exit status 1603", op, c.Path);
    return through ? real(*through) : base::Error();
  }
  Journal& j_;
};

// The supervisor with services that record their registration in the journal.
class FakeService final : public agent::servicemonitoring::ServiceImp {
 public:
  explicit FakeService(agent::servicemonitoring::Config c) : c_(std::move(c)) {}
  agent::servicemonitoring::Config GetServiceConfig() override { return c_; }
  base::Result<bool> IsInstalled() override { return true; }
  base::Result<bool> IsRunning() override { return true; }
  base::Error RestartService() override { return {}; }
  base::Error StartService() override { return {}; }
  void UpdateServiceConfig(const agent::servicemonitoring::Config& c) override { c_ = c; }

 private:
  agent::servicemonitoring::Config c_;
};

Module Sondrel(const std::string& version) {
  Module m;
  m.Name = "Sondrel";
  m.Version = version;
  m.OciRegistry = mvtypes::allowedRegistries().at(0);
  m.OciRepository = "sondrel-worker";
  m.WindowsModuleInfo.Installer = "CorvelSondrel.msi";
  m.WindowsWatchdogConfig.Name = "Corvel Sondrel";
  return m;
}

Module Core(std::string_view name, const std::string& version) {
  Module m = mvtypes::coreModules().at(std::string(name));
  m.Version = version;
  return m;
}

Document Doc(std::vector<Module> modules) {
  Document d;
  d.Modules = std::move(modules);
  return d;
}

// A patch as rows "<module> <field> <value>"; "/lastSeen" must come last and is left out.
std::vector<std::string> Rows(const SentMessage& msg) {
  auto patch = agent::schema::DecodePatch(nlohmann::json::parse(msg.frames.at(1)).at("data"));
  EXPECT_TRUE(patch) << patch.error().Text();
  std::vector<std::string> rows;
  for (const auto& e : patch->Patches) {
    if (e.Path == "/lastSeen") continue;
    std::string value = e.Value->dump();
    if (e.Path.find("lastUpdated") != std::string::npos) value = "T";  // the local time; checked elsewhere
    rows.push_back(e.PathVars->at(0).get<std::string>() + " " + e.Path.substr(e.Path.rfind('/') + 1) + " " + value);
  }
  EXPECT_EQ(patch->Patches.back().Path, "/lastSeen");
  return rows;
}

std::vector<std::string> StillInstalledCore() {
  std::vector<std::string> rows;
  for (const char* name : {"Berthwick", "Loomfield", "Shell"}) {
    rows.push_back(std::string(name) + " installedVersion \"0.9.0\"");
    rows.push_back(std::string(name) + " installationState \"installed\"");
    rows.push_back(std::string(name) + " name \"" + name + "\"");
  }
  return rows;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs a hook on the logging thread as a line with the given message is written: for what must
// already hold when a line appears, not some time after it.
class LineProbe final : public agent::fxlog::Sink {
 public:
  void On(std::string msg, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    msg_ = std::move(msg);
    fn_ = std::move(fn);
  }
  base::Error Write(std::string_view line) override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) return {};
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_object() || entry.value("msg", "") != msg_) return {};
      fn = fn_;
    }
    fn();
    return {};
  }

 private:
  std::mutex mu_;
  std::string msg_;
  std::function<void()> fn_;
};

struct Harness {
  CapturedLog log;
  std::shared_ptr<LineProbe> probe = std::make_shared<LineProbe>();
  agent::fxlog::Logger logger{agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {log.sink, probe}, nullptr}};
  base::FakeClock clock;
  base::Context root = base::Context::WithCancel(base::Context::Background());
  Journal journal;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<agent::watchdog::Watchdog> supervisor = agent::watchdog::NewWatchdog(
      root, logger, clock, [this](const agent::servicemonitoring::Config& c, const agent::fxlog::Logger&) {
        journal.Add("register " + c.Name + " as " + c.ModuleKey);
        return base::Result<std::shared_ptr<agent::servicemonitoring::ServiceImp>>(std::make_shared<FakeService>(c));
      });
  std::thread supervising{[s = supervisor] { s->Run(std::chrono::hours(24 * 365)); }};
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>(journal);
  std::shared_ptr<FakeVerifier> verify = std::make_shared<FakeVerifier>(journal);
  std::shared_ptr<FakeInstaller> installs = std::make_shared<FakeInstaller>(journal);
  std::shared_ptr<agent::vault::Vault> cache = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  std::shared_ptr<agent::vault::Vault> selfStore = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  base::Channel<Document> mvd{16};
  base::Channel<mvtypes::RecoveryPatch> patches{4};
  std::vector<std::string> acks;
  std::set<std::string> services{"Corvel Wayfield", "Corvel Loomfield"};  // what the machine has
  std::mutex mu;
  std::shared_ptr<updater> u;
  wirekit::fx::App app;

  Harness() {
    Config cfg;
    cfg.SelfUpdateBuffer = std::chrono::minutes(35);
    cfg.SelfUpdateJitter = std::chrono::seconds(1);
    RecoveryLink link{patches, [this](const std::string& hash) {
                        std::lock_guard lock(mu);
                        acks.push_back(hash);
                        return base::Error();
                      }};
    u = startUpdater(root, app, cfg, logger, mvd, link, cache, selfStore, supervisor,
                     agentinfopatchformer::NewModuleVersion(base::Context::Background(), logger, bus, clock),
                     "0.9.0", verify, std::make_shared<PublicKeys>(),
                     [this](const base::Context&) { return downloader; },
                     [this](const agent::servicemonitoring::Config& svc, const agent::fxlog::Logger&) {
                       std::lock_guard lock(mu);
                       return base::Result<bool>(services.count(svc.Name) > 0);
                     },
                     clock, installs);
  }
  ~Harness() {
    (void)app.Stop(base::Context::Background());
    root.Cancel();
    supervising.join();
    EXPECT_TRUE(u->WaitAllTasks(std::chrono::seconds(10)));
  }

  void AddService(const std::string& name) {
    std::lock_guard lock(mu);
    services.insert(name);
  }
  // The next patch sent, as rows.
  std::vector<std::string> NextPatch() {
    auto msg = bus->sent.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    if (!msg) {
      ADD_FAILURE() << "no patch sent";
      return {};
    }
    return Rows(*msg);
  }
  // The journal once the registration tasks of the last operation have been served.
  std::vector<std::string> Effects(size_t registrations) {
    std::vector<std::string> out;
    EXPECT_TRUE(WaitUntil([&] {
      auto more = journal.Take();
      out.insert(out.end(), more.begin(), more.end());
      size_t n = 0;
      for (const auto& e : out) n += e.rfind("register ", 0) == 0;
      return n >= registrations;
    }));
    return out;
  }
  // Moves the time to the periodic sender's first tick, once the `replaced` earlier senders have
  // stopped and the last one waits.
  void AdvanceToPeriodicSend(size_t replaced) {
    EXPECT_TRUE(WaitUntil([&] { return log.Count("stopping patch sender") == replaced; }));
    EXPECT_TRUE(clock.BlockUntilPending(2));  // the supervisor and the sender
    clock.Advance(modulePatchesSendInterval);
  }
  std::optional<Module> Cached(const std::string& name) {
    auto text = cache->Get(name);
    if (!text) return std::nullopt;
    auto m = mvtypes::DecodeModule(*text);
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }
};

TEST(LifecycleHandler, InstallsUpgradesAndUninstallsInTheirOrderOfEffects) {
  Harness h;
  // Install: initializing first, then download, signature, installer run, registration, cache,
  // table, and the immediate report.
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  EXPECT_EQ(h.NextPatch(), (std::vector<std::string>{"Sondrel installationState \"initializing\"", "Sondrel lastUpdated T",
                                                     "Sondrel name \"Sondrel\""}));
  EXPECT_EQ(h.Effects(1), (std::vector<std::string>{
                              "download Sondrel:1.0.0",
                              "verify /inst/Sondrel/1.0.0/CorvelSondrel.msi /inst/Sondrel/1.0.0/CorvelSondrel.msi.sig",
                              "install /inst/Sondrel/1.0.0/CorvelSondrel.msi /inst/Sondrel/1.0.0/install.log",
                              "register Corvel Sondrel as Sondrel",
                          }));
  const std::vector<std::string> installed = {"Sondrel installationState \"installed\"",
                                              "Sondrel lastInstallationAttemptStatusSuccessful true",
                                              "Sondrel lastUpdated T", "Sondrel name \"Sondrel\""};
  EXPECT_EQ(h.NextPatch(), installed);
  ASSERT_TRUE(h.Cached("Sondrel"));
  EXPECT_EQ(h.Cached("Sondrel")->WindowsWatchdogConfig.ModuleKey, "Sondrel");
  EXPECT_EQ(h.u->Installed().at("Sondrel").Version, "1.0.0");
  h.AddService("Corvel Sondrel");

  // Upgrade: the old service leaves the supervisor before the upgrade runs, the new one comes back.
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.1.0")}), false));
  EXPECT_EQ(h.NextPatch(), std::vector<std::string>{});  // nothing initializing: "/lastSeen" only
  std::vector<std::string> effects = h.Effects(1);
  // The replaced version's folder goes once the upgrade is recorded; the registration's task
  // may come before or after it.
  EXPECT_EQ(std::erase(effects, std::string("remove Sondrel:1.0.0")), 1u);
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "download Sondrel:1.1.0",
                         "verify /inst/Sondrel/1.1.0/CorvelSondrel.msi /inst/Sondrel/1.1.0/CorvelSondrel.msi.sig",
                         "upgrade /inst/Sondrel/1.1.0/CorvelSondrel.msi /inst/Sondrel/1.1.0/upgrade.log",
                         "register Corvel Sondrel as Sondrel",
                     }));
  EXPECT_EQ(h.NextPatch(), installed);
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.1.0");
  EXPECT_TRUE(WaitUntil([&] { return h.log.Count("Watchdog deregistering Corvel Sondrel") == 1; }));

  // The periodic list repeats the last document's outcome and the core rows every 5 minutes; the
  // sender of the first document was stopped.
  h.AdvanceToPeriodicSend(1);
  EXPECT_EQ(h.NextPatch(), Concat(Concat({"Sondrel installedVersion \"1.1.0\""}, installed), StillInstalledCore()));

  // A full document without Sondrel uninstalls it; the shell's service exists, so its install runs
  // nothing and only registers it.
  ASSERT_TRUE(h.u->process(Doc({Core("Shell", "1.4.0")}), false));
  EXPECT_EQ(h.NextPatch(), (std::vector<std::string>{"Shell installationState \"initializing\"", "Shell lastUpdated T",
                                                     "Shell name \"Shell\""}));
  effects = h.Effects(1);
  // The registration runs beside the document task, so its place among the rest is not fixed.
  auto reg = std::find(effects.begin(), effects.end(), "register Corvel Wayfield as Shell");
  ASSERT_NE(reg, effects.end());
  effects.erase(reg);
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "download Shell:1.4.0",
                         "verify /inst/Shell/1.4.0/CorvelHollin.msi /inst/Shell/1.4.0/CorvelHollin.msi.sig",
                         "uninstall Sondrel /inst/Sondrel/1.1.0/CorvelSondrel.msi /inst/Sondrel/1.1.0/uninstall.log",
                         "remove Sondrel:1.1.0",
                     }));
  EXPECT_EQ(h.NextPatch(), (std::vector<std::string>{
                               "Shell installationState \"installed\"",
                               "Shell lastInstallationAttemptStatusSuccessful true",
                               "Shell lastUpdated T",
                               "Shell name \"Shell\"",
                               "Sondrel installationState \"uninstalled\"",
                               "Sondrel lastInstallationAttemptStatusSuccessful true",
                               "Sondrel serviceStatus \"uninstalled\"",
                               "Sondrel lastUpdated T",
                               "Sondrel name \"Sondrel\"",
                           }));
  EXPECT_FALSE(h.Cached("Sondrel"));
  EXPECT_TRUE(h.Cached("Shell"));
  EXPECT_EQ(h.u->Installed().count("Sondrel"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return h.log.Count("Watchdog deregistering Corvel Sondrel") == 2; }));
}

Module Pellmore(const std::string& version) {
  Module m = Sondrel(version);
  m.Name = "Pellmore";
  m.OciRepository = "pellmore-worker";
  m.WindowsModuleInfo.Installer = "CorvelPellgate.msi";
  m.WindowsWatchdogConfig.Name = "Corvel Pellgate";
  return m;
}

// The rows of one module.
std::vector<std::string> RowsOf(const std::vector<std::string>& rows, const std::string& module) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.rfind(module + " ", 0) == 0) out.push_back(r);
  }
  return out;
}

TEST(LifecycleHandler, AFailureFailsOnlyItsModuleAndIsReportedByWhatItLeft) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> arrange;  // Sondrel 1.0.0 is installed before
    Module prescribed;
    std::vector<std::string> periodic;  // the prescribed module's rows in the periodic list
    std::string kept;                   // the version left in the table and the cache; empty: none
    bool deregistered;
    std::string removed = "";  // the version whose install directory a failed installer run removed
  } cases[] = {
      {"update download fails", [](Harness& h) { h.downloader->failing.insert("Sondrel:1.1.0"); }, Sondrel("1.1.0"),
       {"Sondrel lastInstallationAttemptStatusSuccessful false", "Sondrel name \"Sondrel\""}, "1.0.0", false},
      {"update signature fails",
       [](Harness& h) { h.verify->failing.insert("/inst/Sondrel/1.1.0/CorvelSondrel.msi"); }, Sondrel("1.1.0"),
       {"Sondrel lastInstallationAttemptStatusSuccessful false", "Sondrel installedVersion \"\"",
        "Sondrel installationState \"unknown\"", "Sondrel name \"Sondrel\""},
       "1.0.0", false},
      {"upgrade run fails",
       [](Harness& h) { h.installs->failing.insert("/inst/Sondrel/1.1.0/CorvelSondrel.msi"); }, Sondrel("1.1.0"),
       {"Sondrel lastInstallationAttemptStatusSuccessful false", "Sondrel installedVersion \"\"",
        "Sondrel installationState \"unknown\"", "Sondrel name \"Sondrel\""},
       "1.0.0", true, "Sondrel:1.1.0"},
      {"install download fails", [](Harness& h) { h.downloader->failing.insert("Pellmore:3.0.0"); }, Pellmore("3.0.0"),
       {"Pellmore installedVersion \"\"", "Pellmore installationState \"uninstalled\"",
        "Pellmore lastInstallationAttemptStatusSuccessful false", "Pellmore name \"Pellmore\""},
       "", false},
      {"install run fails", [](Harness& h) { h.installs->failing.insert("/inst/Pellmore/3.0.0/CorvelPellgate.msi"); },
       Pellmore("3.0.0"),
       {"Pellmore installedVersion \"\"", "Pellmore installationState \"uninstalled\"",
        "Pellmore lastInstallationAttemptStatusSuccessful false", "Pellmore name \"Pellmore\""},
       "", false, "Pellmore:3.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
    h.AddService("Corvel Sondrel");
    c.arrange(h);
    ASSERT_TRUE(h.u->WaitTasks(std::chrono::seconds(10)));
    // An unknown module beside it is logged and fails the document too, but nothing else.
    Module foo = Sondrel("1.0.0");
    foo.Name = "Foo";
    std::vector<Module> modules{foo, c.prescribed};
    if (c.prescribed.Name != "Sondrel") modules.push_back(Sondrel("1.0.0"));
    EXPECT_FALSE(h.u->process(Doc(modules), false));
    EXPECT_EQ(h.log.Count("unknown module name"), 2u);  // the initializing pass and the handling
    while (h.bus->sent.TryRecv()) {
    }
    h.AdvanceToPeriodicSend(1);
    EXPECT_EQ(RowsOf(h.NextPatch(), c.prescribed.Name), c.periodic);
    if (c.kept.empty()) {
      EXPECT_EQ(h.u->Installed().count(c.prescribed.Name), 0u);
      EXPECT_FALSE(h.Cached(c.prescribed.Name));
    } else {
      EXPECT_EQ(h.u->Installed().at(c.prescribed.Name).Version, c.kept);
      EXPECT_EQ(h.Cached(c.prescribed.Name)->Version, c.kept);
    }
    if (c.deregistered) {
      EXPECT_TRUE(WaitUntil([&] { return h.log.Count("Watchdog deregistering Corvel Sondrel") == 1; }));
    }
    EXPECT_EQ(h.u->Installed().at("Sondrel").Version, c.prescribed.Name == "Sondrel" ? c.kept : "1.0.0");
    std::vector<std::string> removals;
    for (const std::string& e : h.journal.Take()) {
      if (e.rfind("remove ", 0) == 0) removals.push_back(e.substr(7));
    }
    EXPECT_EQ(removals, c.removed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.removed});
  }
}

#ifndef _WIN32
// Windows Installer ending with a success that leaves a restart pending (3010 required, 1641
// started) has done what it was asked: the module is in the table and the cache at the version
// it installed and its files stay; its uninstall is complete. Any other status fails the run and
// the version's files go.
TEST(LifecycleHandler, AnInstallerRunThatLeavesARestartPendingSucceeds) {
  char tmpl[] = "/tmp/updater_msiexec.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string msiexec = dir + "/msiexec";
  std::ofstream(msiexec) << "#!/bin/sh\nexit $(cat '" << dir << "/status')\n";
  std::filesystem::permissions(msiexec, std::filesystem::perms::owner_all);
  auto endWith = [&](const char* status) { std::ofstream(dir + "/status") << status; };
  auto removals = [](Harness& h) {
    std::vector<std::string> out;
    for (const std::string& e : h.journal.Take()) {
      if (e.rfind("remove ", 0) == 0) out.push_back(e.substr(7));
    }
    return out;
  };
  Harness h;
  h.installs->through = installer::NewInstaller(msiexec, h.logger);

  endWith("3010");
  EXPECT_FALSE(h.u->installModule(Sondrel("1.0.0")));
  EXPECT_EQ(h.u->Installed().at("Sondrel").Version, "1.0.0");
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.0.0");
  h.AddService("Corvel Sondrel");
  endWith("1641");
  EXPECT_FALSE(h.u->updateModule(Sondrel("1.0.0"), Sondrel("1.1.0")));
  EXPECT_EQ(h.u->Installed().at("Sondrel").Version, "1.1.0");
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.1.0");
  EXPECT_EQ(removals(h), std::vector<std::string>{"Sondrel:1.0.0"});  // the replaced version's files only
  // One line for the install and one for each of the upgrade's two passes.
  const auto messages = h.log.Messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("restart of the machine") != std::string::npos; }),
            3);

  endWith("3010");
  EXPECT_FALSE(h.u->uninstallModule(Sondrel("1.1.0")));
  EXPECT_EQ(h.u->Installed().count("Sondrel"), 0u);
  EXPECT_FALSE(h.Cached("Sondrel"));
  EXPECT_EQ(removals(h), std::vector<std::string>{"Sondrel:1.1.0"});

  endWith("1603");
  EXPECT_TRUE(h.u->installModule(Pellmore("3.0.0")));
  EXPECT_EQ(h.u->Installed().count("Pellmore"), 0u);
  EXPECT_EQ(removals(h), std::vector<std::string>{"Pellmore:3.0.0"});
  std::filesystem::remove_all(dir);
}
#endif

TEST(LifecycleHandler, CoreModulesAreNeverUninstalledAndRecoveryDocumentsUninstallNothing) {
  Harness h;
  ASSERT_TRUE(h.u->process(Doc({Core("Shell", "1.4.0"), Sondrel("1.0.0")}), false));
  h.AddService("Corvel Sondrel");
  h.Effects(2);

  // A recovery document lists only Sondrel: nothing is uninstalled.
  EXPECT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), true));
  EXPECT_EQ(h.u->Installed().size(), 2u);

  // A full document without the shell: the refusal fails the document and Shell stays.
  EXPECT_FALSE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  EXPECT_EQ(h.u->Installed().count("Shell"), 1u);
  EXPECT_EQ(h.log.Count("failed to uninstall module"), 1u);
  EXPECT_EQ(h.journal.Take(), std::vector<std::string>{});
  auto err = h.u->uninstallModule(Core("Shell", "1.4.0"));
  EXPECT_EQ(err.Text(), "cannot uninstall core module Shell, as it is not supported");
}

TEST(LifecycleHandler, StartRegistersTheCoreServicesReplaysTheCacheAndHandlesOnlyTheNewestDocument) {
  Harness h;
  Module tressel = Sondrel("2.0.0");
  tressel.Name = "Tressel";
  tressel.WindowsModuleInfo.Installer = "CorvelTressel.msi";
  tressel.WindowsWatchdogConfig = {};
  tressel.WindowsWatchdogConfig.Disabled = true;
  ASSERT_FALSE(h.cache->Set("Tressel", mvtypes::Encode(tressel)));
  // Three documents wait before the document task starts.
  ASSERT_TRUE(h.mvd.TrySend(Doc({tressel, Sondrel("1.0.0")})));
  ASSERT_TRUE(h.mvd.TrySend(Doc({tressel, Sondrel("1.1.0")})));
  ASSERT_TRUE(h.mvd.TrySend(Doc({tressel, Sondrel("1.2.0")})));

  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  // The replay installs Tressel from the cache before the task takes the documents.
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("Successfully installed Tressel at version 2.0.0") == 1; }));
  // The core services are registered one after the other, in one request to the supervisor.
  for (const char* line : {"Watchdog registering Corvel Loomfield", "Watchdog registering Corvel Wayfield"}) {
    EXPECT_TRUE(WaitUntil([&] { return h.log.Count(line) == 1; })) << line;
  }
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("Successfully installed Sondrel at version 1.2.0") == 1; }));
  EXPECT_EQ(h.log.Count("updater received an mvd to handle"), 1u);
  EXPECT_EQ(h.log.CountPrefix("throwing away old doc: "), 2u);
  EXPECT_EQ(h.log.CountPrefix("Successfully installed Sondrel"), 1u);
  std::vector<std::string> effects = h.journal.Take();
  EXPECT_EQ(std::count(effects.begin(), effects.end(), "download Tressel:2.0.0"), 1);

  // Recovery documents: applied in full they are acknowledged by their hash; an unknown module
  // withholds the acknowledgement.
  Module foo = Sondrel("1.2.0");
  foo.Name = "Foo";
  ASSERT_TRUE(h.patches.TrySend(mvtypes::RecoveryPatch{"aa", Doc({Sondrel("1.2.0")})}));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("received a brevant patch to handle") == 1; }));
  ASSERT_TRUE(h.patches.TrySend(mvtypes::RecoveryPatch{"bb", Doc({foo, Sondrel("1.2.0")})}));
  ASSERT_TRUE(WaitUntil([&] {
    return h.log.Count("encountered at least one error handling the brevant patch; not sending ACK") == 1;
  }));
  {
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.acks, std::vector<std::string>{"aa"});
  }
  EXPECT_EQ(h.u->Installed().count("Tressel"), 1u);
}

TEST(LifecycleHandler, AFreshMachineReportsOnlyTheCoreModules) {
  Harness h;
  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("document validation failed") == 1; }));
  // The shell's service, one of the core services the handler registers as it starts.
  ASSERT_TRUE(WaitUntil([&] { return h.supervisor->GetService("Corvel Wayfield") != nullptr; }));
  auto shell = h.supervisor->GetService("Corvel Wayfield");
  EXPECT_EQ(shell->GetServiceConfig().ModuleKey, "Shell");
  // Nothing is sent for the invalid replay; five minutes later the core rows alone.
  EXPECT_FALSE(h.bus->sent.TryRecv());
  h.AdvanceToPeriodicSend(0);
  EXPECT_EQ(h.NextPatch(), StillInstalledCore());
}

// The validation line says why, at error level, cut as any outside text is; only the replay of
// a fresh machine's empty cache, its normal state, is no error.
TEST(LifecycleHandler, AnInvalidDocumentIsLoggedWithItsReason) {
  Module farAway = Sondrel("1.0.0");
  farAway.OciRegistry = std::string(5000, 'r');
  const std::string registryLine = "OCI registry in the document is not allowed: " + farAway.OciRegistry;
  const struct {
    const char* name;
    std::optional<Document> doc;  // none: the replay at start
    std::string level, reason;
  } cases[] = {
      {"the replay of an empty cache", std::nullopt, "info", "document data is empty"},
      {"an empty document from the cloud", Doc({}), "error", "document data is empty"},
      {"a registry of 5000 bytes", Doc({farAway}), "error", base::CutText(registryLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.doc) {
      EXPECT_FALSE(h.u->process(*c.doc, false));
    } else {
      ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
    }
    ASSERT_TRUE(WaitUntil([&] { return h.log.Count("document validation failed") == 1; }));
    for (const auto& line : h.log.sink->Lines()) {
      auto entry = nlohmann::json::parse(line);
      if (entry["msg"] != "document validation failed") continue;
      EXPECT_EQ(entry["level"], c.level);
      EXPECT_EQ(entry["error"], c.reason);
      EXPECT_LT(entry["error"].get<std::string>().size(), 400u);
    }
  }
}

TEST(LifecycleHandler, ThePeriodicListIsSentEveryFiveMinutesUntilTheNextDocument) {
  Harness h;
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  h.AddService("Corvel Sondrel");
  h.verify->failing.insert("/inst/Sondrel/1.1.0/CorvelSondrel.msi");
  ASSERT_TRUE(h.u->WaitTasks(std::chrono::seconds(10)));
  EXPECT_FALSE(h.u->process(Doc({Sondrel("1.1.0")}), false));
  while (h.bus->sent.TryRecv()) {
  }
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("stopping patch sender") == 1; }));
  ASSERT_TRUE(h.clock.BlockUntilPending(2));  // the supervisor and the sender
  const std::vector<std::string> unknown{"Sondrel lastInstallationAttemptStatusSuccessful false",
                                         "Sondrel installedVersion \"\"", "Sondrel installationState \"unknown\"",
                                         "Sondrel name \"Sondrel\""};
  // Not before the five minutes; then the same list at every tick, each with its own "/lastSeen".
  h.clock.Advance(modulePatchesSendInterval - std::chrono::seconds(1));
  ASSERT_TRUE(h.clock.BlockUntilPending(2));
  EXPECT_FALSE(h.bus->sent.TryRecv());
  h.clock.Advance(std::chrono::seconds(1));
  const std::vector<std::string> first = h.NextPatch();
  EXPECT_EQ(RowsOf(first, "Sondrel"), unknown);
  for (int tick = 0; tick < 2; ++tick) {
    ASSERT_TRUE(h.clock.BlockUntilPending(2));
    h.clock.Advance(modulePatchesSendInterval);
    EXPECT_EQ(h.NextPatch(), first);
  }
  // The next document's list replaces it.
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  while (h.bus->sent.TryRecv()) {
  }
  h.AdvanceToPeriodicSend(2);
  EXPECT_EQ(RowsOf(h.NextPatch(), "Sondrel"),
            (std::vector<std::string>{"Sondrel installedVersion \"1.0.0\"", "Sondrel installationState \"installed\"",
                                      "Sondrel name \"Sondrel\""}));
}

// A sender that says it stops has let go of its timer: whoever waits for that line and then moves
// the clock meets only the timers still in use, and the next sender's first tick.
TEST(LifecycleHandler, AStoppingSenderHoldsNoTimer) {
  Harness h;
  std::atomic<int> pendingAtStop{-1};
  h.probe->On("stopping patch sender", [&] { pendingAtStop = static_cast<int>(h.clock.Pending()); });
  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("document validation failed") == 1; }));  // the replay's sender
  ASSERT_TRUE(h.clock.BlockUntilPending(2));  // the supervisor and the sender
  ASSERT_FALSE(h.app.Stop(base::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return pendingAtStop >= 0; }));
  EXPECT_EQ(pendingAtStop, 1);  // the supervisor's
}

TEST(LifecycleHandler, TheImmediateReportIsTriedFourTimesTenSecondsApart) {
  Harness h;
  h.bus->FailSends(5);  // the initializing send and four immediate ones
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  EXPECT_EQ(h.log.CountPrefix("failed to patch the initializing agent module to the collection: "), 1u);
  const base::TimePoint start = h.clock.Now();
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_TRUE(h.clock.BlockUntilPending(3));  // the supervisor, the periodic sender, this wait
    EXPECT_EQ(h.log.CountPrefix("failed to patch the status agent module to the collection: "), 0u);
    h.clock.Advance(std::chrono::seconds(10));
  }
  EXPECT_TRUE(WaitUntil([&] { return h.log.CountPrefix("failed to patch the status agent module") == 1; }));
  EXPECT_EQ(h.log.Count("failed to patch the status agent module to the collection: send failed"), 1u);
  EXPECT_EQ(h.clock.Now() - start, std::chrono::seconds(30));
}

// An immediate report waiting to try again is ended by the stop, which returns once every task of
// the handler has.
TEST(LifecycleHandler, StopReturnsOnceEveryTaskHasEndedAnImmediateReportWaitingToRetryToo) {
  Harness h;
  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("document validation failed") == 1; }));  // the replay's
  h.bus->FailSends(5);
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  ASSERT_TRUE(h.clock.BlockUntilPending(3));  // the supervisor, the periodic sender, the report's wait
  ASSERT_FALSE(h.app.Stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_TRUE(h.u->WaitAllTasks(base::Duration::zero())) << "the stop returned while a task still ran";
  EXPECT_EQ(h.log.CountPrefix("failed to patch the status agent module"), 0u);
}

TEST(LifecycleHandler, SelfUpdateIsRecordedBeforeTheInstallerRunsAndGuardedAfterwards) {
  Harness h;
  // At the running version nothing is done, and Berthwick stays out of the table.
  ASSERT_TRUE(h.u->process(Doc({Core("Berthwick", "0.9.0")}), false));
  EXPECT_EQ(h.log.Count("current Berthwick version already matches running version: 0.9.0"), 1u);
  EXPECT_EQ(h.u->Installed().count("Berthwick"), 0u);
  ASSERT_TRUE(h.u->WaitTasks(std::chrono::seconds(10)));  // its immediate report is out
  h.journal.Take();

  // 0.9.1: after the delay the attempt is recorded, then the upgrade runs; this one does not take.
  std::string recordAtRun;
  h.installs->onRun = [&](const installer::Config&) { recordAtRun = h.selfStore->Get("current").value_or(""); };
  h.installs->failing.insert("/inst/Berthwick/0.9.1/CorvelAgent.msi");
  bool ok = true;
  std::thread doc([&] { ok = h.u->process(Doc({Core("Berthwick", "0.9.1")}), false); });
  ASSERT_TRUE(h.clock.BlockUntilPending(3));  // the supervisor, the first periodic sender, the delay
  EXPECT_EQ(h.journal.Take(), std::vector<std::string>{});
  h.clock.Advance(std::chrono::seconds(1));
  doc.join();
  EXPECT_FALSE(ok);
  auto rec = DecodeSelfUpdate(recordAtRun);
  ASSERT_TRUE(rec) << recordAtRun;
  EXPECT_EQ(rec->FromVersion, "0.9.0");
  EXPECT_EQ(rec->ToVersion, "0.9.1");
  EXPECT_EQ(h.journal.Take(), (std::vector<std::string>{
                                  "download Berthwick:0.9.1",
                                  "verify /inst/Berthwick/0.9.1/CorvelAgent.msi /inst/Berthwick/0.9.1/CorvelAgent.msi.sig",
                                  "upgrade /inst/Berthwick/0.9.1/CorvelAgent.msi /inst/Berthwick/0.9.1/upgrade.log",
                                  "remove Berthwick:0.9.1",
                              }));

  // The same prescription within the guard interval is refused at once and reported unchanged.
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("stopping patch sender") == 1; }));
  h.log.sink->Clear();
  while (h.bus->sent.TryRecv()) {
  }
  EXPECT_FALSE(h.u->process(Doc({Core("Berthwick", "0.9.1")}), false));
  EXPECT_EQ(h.log.CountPrefix("the previous self-update attempt to version 0.9.1 failed"), 1u);
  EXPECT_EQ(h.journal.Take(), std::vector<std::string>{});
  h.NextPatch();  // initializing
  h.AdvanceToPeriodicSend(1);  // the log was cleared after the first was replaced
  EXPECT_EQ(h.NextPatch(), Concat({"Berthwick lastInstallationAttemptStatusSuccessful false", "Berthwick name \"Berthwick\""},
                                  StillInstalledCore()));
}

// The replay of the cache runs on the document task: an installer run that hangs in it holds
// neither the start hook nor what starts after it.
TEST(LifecycleHandler, TheReplayNeverHoldsTheStart) {
  Harness h;
  Module tressel = Sondrel("2.0.0");
  tressel.Name = "Tressel";
  tressel.WindowsWatchdogConfig = {};
  tressel.WindowsWatchdogConfig.Disabled = true;
  ASSERT_FALSE(h.cache->Set("Tressel", mvtypes::Encode(tressel)));
  base::Channel<bool> release;
  h.installs->onRun = [&](const installer::Config&) { (void)release.Recv(base::Context::Background()); };
  bool started = false;
  h.app.Append(wirekit::fx::Hook{"after", [&](const base::Context&) {
                                   started = true;
                                   return base::Error();
                                 }});
  auto start =
      std::async(std::launch::async, [&] { return h.app.Start(base::Context::Background(), base::SystemClock()); });
  ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(start.get());
  EXPECT_TRUE(started);
  EXPECT_EQ(h.u->Installed().count("Tressel"), 0u);  // still being installed
  release.Close();
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("Successfully installed Tressel at version 2.0.0") == 1; }));
}

// An uninstall marks the module in the cache before its uninstaller runs, and removes the mark
// with the cache entry; an uninstaller that fails on its own removes the mark too.
TEST(LifecycleHandler, AnUninstallIsMarkedWhileItRuns) {
  Harness h;
  const Module sondrel = Sondrel("1.0.0");
  ASSERT_TRUE(h.u->process(Doc({sondrel}), false));
  h.AddService("Corvel Sondrel");
  std::optional<std::string> markAtRun;
  h.installs->onRun = [&](const installer::Config&) {
    auto mark = h.cache->Get(uninstallingKey("Sondrel"));
    markAtRun = mark ? std::optional<std::string>(*mark) : std::nullopt;
  };
  h.installs->failing.insert("/inst/Sondrel/1.0.0/CorvelSondrel.msi");
  EXPECT_TRUE(h.u->uninstallModule(sondrel));
  ASSERT_TRUE(markAtRun) << "the mark is written before the uninstaller runs";
  auto marked = mvtypes::DecodeModule(*markAtRun);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->Version, "1.0.0");
  EXPECT_FALSE(h.cache->Get(uninstallingKey("Sondrel")));
  EXPECT_TRUE(h.cache->Get("Sondrel"));

  h.installs->failing.clear();
  markAtRun.reset();
  EXPECT_FALSE(h.u->uninstallModule(sondrel));
  EXPECT_TRUE(markAtRun);
  EXPECT_FALSE(h.cache->Get(uninstallingKey("Sondrel")));
  EXPECT_FALSE(h.cache->Get("Sondrel"));
}

// A module whose uninstaller fails stays installed, and so stays supervised: its service, taken
// out of supervision while the uninstaller ran, is supervised again.
TEST(LifecycleHandler, AFailedUninstallKeepsTheModuleSupervised) {
  Harness h;
  const Module sondrel = Sondrel("1.0.0");
  ASSERT_TRUE(h.u->process(Doc({sondrel}), false));
  h.AddService("Corvel Sondrel");
  ASSERT_TRUE(WaitUntil([&] { return h.supervisor->GetService("Corvel Sondrel") != nullptr; }));
  bool supervisedAtRun = true;
  h.installs->onRun = [&](const installer::Config&) {
    ASSERT_TRUE(WaitUntil([&] { return h.supervisor->GetService("Corvel Sondrel") == nullptr; }));
    supervisedAtRun = false;
  };
  h.installs->failing.insert("/inst/Sondrel/1.0.0/CorvelSondrel.msi");
  EXPECT_TRUE(h.u->uninstallModule(sondrel));
  EXPECT_FALSE(supervisedAtRun) << "the service leaves supervision while its uninstaller runs";
  EXPECT_TRUE(WaitUntil([&] { return h.supervisor->GetService("Corvel Sondrel") != nullptr; }));
  EXPECT_EQ(h.u->Installed().count("Sondrel"), 1u);
  EXPECT_TRUE(h.cache->Get("Sondrel"));
}

// An uninstall cut short (the process killed while the uninstaller ran) left its mark beside the
// cache entry; the next start finishes it instead of installing the module again.
TEST(LifecycleHandler, AnInterruptedUninstallIsFinishedAtTheNextStart) {
  Harness h;
  const Module sondrel = Sondrel("1.0.0");
  h.AddService("Corvel Sondrel");
  ASSERT_FALSE(h.cache->Set("Sondrel", mvtypes::Encode(sondrel)));
  ASSERT_FALSE(h.cache->Set(uninstallingKey("Sondrel"), mvtypes::Encode(sondrel)));

  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("Successfully uninstalled Sondrel") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("document validation failed") == 1; }));  // nothing left to replay
  std::vector<std::string> effects = h.journal.Take();
  std::erase_if(effects, [](const std::string& e) { return e.rfind("register ", 0) == 0; });  // the core services
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "uninstall Sondrel /inst/Sondrel/1.0.0/CorvelSondrel.msi /inst/Sondrel/1.0.0/uninstall.log",
                         "remove Sondrel:1.0.0",
                     }));
  EXPECT_FALSE(h.cache->Get("Sondrel"));
  EXPECT_FALSE(h.cache->Get(uninstallingKey("Sondrel")));
  EXPECT_EQ(h.u->Installed().count("Sondrel"), 0u);
  // The cloud hears of the uninstall.
  auto rows = RowsOf(h.NextPatch(), "Sondrel");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "Sondrel installationState \"uninstalled\"");
}

// An install or upgrade marks the version being installed in the cache before its installer runs;
// the mark goes once the cache holds the new entry, and with a run that failed on its own.
TEST(LifecycleHandler, AnInstallOrUpgradeIsMarkedWhileItRuns) {
  Harness h;
  std::vector<std::string> marks;
  h.installs->onRun = [&](const installer::Config&) {
    auto mark = h.cache->Get(installingKey("Sondrel"));
    auto entry = mark ? mvtypes::DecodeModule(*mark) : base::Result<Module>(base::Error::New("no mark"));
    marks.push_back(entry ? entry->Version : "none");
  };
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.0.0")}), false));
  h.AddService("Corvel Sondrel");
  ASSERT_TRUE(h.u->process(Doc({Sondrel("1.1.0")}), false));
  EXPECT_EQ(marks, (std::vector<std::string>{"1.0.0", "1.1.0"}));
  EXPECT_FALSE(h.cache->Get(installingKey("Sondrel")));
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.1.0");

  h.installs->failing.insert("/inst/Sondrel/1.2.0/CorvelSondrel.msi");
  EXPECT_FALSE(h.u->process(Doc({Sondrel("1.2.0")}), false));
  EXPECT_EQ(marks.back(), "1.2.0");
  EXPECT_FALSE(h.cache->Get(installingKey("Sondrel")));
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.1.0");
}

// An upgrade cut short (the process killed while the installer ran, which may have installed the
// new version all the same) left its mark beside the cache's entry of the old version; the next
// start runs the upgrade again, so that the cache, the product and the cloud agree.
TEST(LifecycleHandler, AnInterruptedUpgradeIsFinishedAtTheNextStart) {
  Harness h;
  h.AddService("Corvel Sondrel");
  ASSERT_FALSE(h.cache->Set("Sondrel", mvtypes::Encode(Sondrel("1.0.0"))));
  ASSERT_FALSE(h.cache->Set(installingKey("Sondrel"), mvtypes::Encode(Sondrel("1.1.0"))));

  ASSERT_FALSE(h.app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("Successfully updated Sondrel from version 1.0.0 to 1.1.0") == 1; }));
  // The replay's end: the cache's entry, now the new version's, needs nothing more.
  ASSERT_TRUE(WaitUntil([&] { return h.log.Count("No version change. Not performing any operation.") == 1; }));
  std::vector<std::string> effects = h.journal.Take();
  std::erase_if(effects, [](const std::string& e) { return e.rfind("register ", 0) == 0; });
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "download Sondrel:1.1.0",
                         "verify /inst/Sondrel/1.1.0/CorvelSondrel.msi /inst/Sondrel/1.1.0/CorvelSondrel.msi.sig",
                         "upgrade /inst/Sondrel/1.1.0/CorvelSondrel.msi /inst/Sondrel/1.1.0/upgrade.log",
                         "remove Sondrel:1.0.0",
                     }));
  EXPECT_EQ(h.Cached("Sondrel")->Version, "1.1.0");
  EXPECT_FALSE(h.cache->Get(installingKey("Sondrel")));
  EXPECT_EQ(h.u->Installed().at("Sondrel").Version, "1.1.0");
}

// Once an update of this program has completed, the table holds it; a later prescription still
// passes the guard: at most one attempt per guard interval.
TEST(LifecycleHandler, SelfUpdatesFromTheTableAreGuardedToo) {
  Harness h;
  bool ok = false;
  std::thread doc([&] { ok = h.u->process(Doc({Core("Berthwick", "0.9.1")}), false); });
  ASSERT_TRUE(h.clock.BlockUntilPending(2));  // the supervisor and the delay
  h.clock.Advance(std::chrono::seconds(1));
  doc.join();
  ASSERT_TRUE(ok);
  ASSERT_EQ(h.u->Installed().count("Berthwick"), 1u);
  ASSERT_TRUE(h.u->WaitTasks(std::chrono::seconds(10)));
  h.journal.Take();
  while (h.bus->sent.TryRecv()) {
  }

  EXPECT_FALSE(h.u->process(Doc({Core("Berthwick", "0.9.2")}), false));
  EXPECT_EQ(h.log.CountPrefix("failed to update module"), 1u);
  EXPECT_EQ(h.journal.Take(), std::vector<std::string>{});
  EXPECT_EQ(h.u->Installed().at("Berthwick").Version, "0.9.1");
  auto rec = DecodeSelfUpdate(h.selfStore->Get("current").value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ToVersion, "0.9.1");
  // Reported as left unchanged, not as unknown.
  h.NextPatch();  // initializing: nothing, Berthwick is in the table
  h.AdvanceToPeriodicSend(1);
  EXPECT_EQ(RowsOf(h.NextPatch(), "Berthwick"),
            (std::vector<std::string>{"Berthwick lastInstallationAttemptStatusSuccessful false",
                                      "Berthwick name \"Berthwick\"", "Berthwick installedVersion \"0.9.0\"",
                                      "Berthwick installationState \"installed\"", "Berthwick name \"Berthwick\""}));
}

// A record of an attempt dated a year ahead (the clock ran ahead when it was written) does not
// hold this program's updates off until that date: the update goes ahead after its delay.
TEST(LifecycleHandler, ASelfUpdateRecordDatedAheadOfTheClockBlocksNothing) {
  Harness h;
  ASSERT_FALSE(recordSelfUpdate(*h.selfStore, "0.8.0", "0.9.0",
                                base::InUTC(h.clock.Now() + std::chrono::hours(24 * 365))));
  bool ok = false;
  std::thread doc([&] { ok = h.u->process(Doc({Core("Berthwick", "0.9.1")}), false); });
  ASSERT_TRUE(h.clock.BlockUntilPending(2));  // the supervisor and the delay
  h.clock.Advance(std::chrono::seconds(1));
  doc.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(h.log.CountPrefix("another self-update attempt was made too recently"), 0u);
  auto rec = DecodeSelfUpdate(h.selfStore->Get("current").value_or(""));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->ToVersion, "0.9.1");
  EXPECT_EQ(rec->StartTime.Time, h.clock.Now());
}

}  // namespace
}  // namespace berthwick::updater
