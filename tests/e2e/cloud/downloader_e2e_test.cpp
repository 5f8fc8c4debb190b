// berthwick's installer downloads against the simulator's package host over HTTPS.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <future>
#include <thread>

#include "cmd/berthwick/types/types.h"
#include "cmd/berthwick/updater/downloader.h"
#include "cmd/berthwick/updater/verifier.h"
#include "tests/e2e/cloud/sim_fixture.h"
#include "tests/msipack/msipack.h"

namespace agent::e2e {
namespace {

namespace fs = std::filesystem;
namespace mp = agent::testing::msipack;
using berthwick::types::ModuleVersionDocumentModule;
using berthwick::updater::downloader;
using berthwick::updater::DownloadBases;

constexpr char kRelease[] = "downloads.corvel.localhost";
constexpr char kDaily[] = "daily.corvel.localhost";
constexpr char kStage[] = "stage.corvel.localhost";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (real time, bounded) until `pred` holds.
template <class P>
bool WaitFor(P pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

ModuleVersionDocumentModule Shell(std::string version, bool suffix = true) {
  ModuleVersionDocumentModule m;
  m.Name = "Shell";
  m.Version = std::move(version);
  m.OciRegistry = "registry.corvel.localhost";
  m.OciRepository = "tarnway-shell";
  m.WindowsModuleInfo.Installer = "CorvelHollin.msi";
  m.HasVersionSuffix = suffix;
  return m;
}

class DownloaderTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    root_ = fs::temp_directory_path() / fmt::format("downloader-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "published");
    // Nothing is staged in the system's temporary folder (this test's own).
    saved_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    install_path_ = (root_ / "data" / "installers").string();
    ctx_ = base::Context::WithCancel(base::Context::Background());
  }
  void TearDown() override {
    ctx_.Cancel();
    if (saved_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved_tmp_.c_str(), 1);
    }
    fs::remove_all(root_);
  }

  DownloadBases Bases() const { return {sim_->PackageBase(kRelease), sim_->PackageBase(kDaily), sim_->PackageBase(kStage)}; }

  downloader Downloader(const std::string& envSuffix, berthwick::updater::DownloadLimits limits = {}) {
    return downloader(ctx_, logger_, install_path_, (root_ / "data").string(), envSuffix,
                      berthwick::updater::NewHTTPClient(), Bases(), limits);
  }

  // Publishes `data` (and, with a key, its signature) at /endpoint/<path>.
  void Publish(const std::string& path, const std::string& data, std::optional<int> key) {
    const std::string file = (root_ / "published" / std::to_string(published_++)).string();
    ASSERT_FALSE(mp::WriteSigned(file, data, key));
    ASSERT_FALSE(sim().PublishPackage(path, file));
    if (key) {
      ASSERT_FALSE(sim().PublishPackage(path + ".sig", file + ".sig"));
    }
  }

  // The package requests received: host and path.
  std::vector<std::string> PackageRequests() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      if (r["kind"] == "package") out.push_back(r["host"].get<std::string>() + r["path"].get<std::string>());
    }
    return out;
  }

  fs::path Staging() const { return fs::path(install_path_) / ".staging"; }
  // Anything staged: in the staging folder, or in the system's temporary folder.
  bool StagingLeft() {
    std::error_code ec;
    return !fs::is_empty(root_ / "tmp") || (fs::exists(Staging()) && !fs::is_empty(Staging(), ec));
  }
  // The bytes staged now.
  uintmax_t StagedBytes() {
    uintmax_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Staging(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // A file removed between the listing and its size gives the error value: not counted.
      std::error_code sizeErr;
      if (!it->is_regular_file(sizeErr)) continue;
      uintmax_t size = it->file_size(sizeErr);
      if (!sizeErr) n += size;
    }
    return n;
  }

  static inline int counter_ = 0;
  fs::path root_;
  std::string saved_tmp_;
  std::string install_path_;
  base::Context ctx_;
  int published_ = 0;
};

const std::string kPackage = mp::Build({.product = "CorvelHollin",
                                        .version = "1.4.0",
                                        .files = {{"bin/x", "x"}},
                                        .executables = {},
                                        .service = std::nullopt});

// A release build fetches installer and signature into the install folder once; the signature
// verifies; the staging folders are gone.
TEST_F(DownloaderTest, ReleaseDownloadsInstallerAndSignatureOnce) {
  Publish("shell/1.4.0/windows-amd64/CorvelHollin.msi", kPackage, 2);
  auto d = Downloader("");
  auto info = d.DownloadInstaller(Shell("1.4.0"));
  ASSERT_TRUE(info.ok()) << info.error().Text();
  const std::string dir = install_path_ + "/Shell/1.4.0";
  EXPECT_EQ(info->InstallDir, dir);
  EXPECT_EQ(info->Installer, "CorvelHollin.msi");
  EXPECT_EQ(ReadAll(dir + "/CorvelHollin.msi"), kPackage);
  EXPECT_EQ(Mode(dir), 0770u);
  EXPECT_EQ(Mode(install_path_), 0770u);
  EXPECT_EQ(Mode(dir + "/CorvelHollin.msi"), 0644u);
  EXPECT_THAT(PackageRequests(),
              ::testing::ElementsAre(std::string(kRelease) + "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi",
                                   std::string(kRelease) + "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi.sig"));
  EXPECT_FALSE(StagingLeft());
  EXPECT_FALSE(fs::exists(dir + "/CorvelHollin.msi.partial"));
  // Without an uninstall location the check only warns.
  EXPECT_TRUE(Logged("invalid uninstaller: "));

  auto keys = std::make_shared<berthwick::updater::PublicKeys>();
  ASSERT_FALSE(berthwick::updater::loadPublicKeys(logger_, *keys, [] {
    std::string text, out = ReadAll(mp::PublicKeysFile());
    for (char c : out) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return text;
  }()));
  auto v = berthwick::updater::rsaVerifier(logger_, keys).VerifyInstaller(dir + "/CorvelHollin.msi",
                                                                          dir + "/CorvelHollin.msi.sig");
  EXPECT_FALSE(v.err) << v.err.Text();
  EXPECT_EQ(v.index, 1);

  ASSERT_TRUE(d.DownloadInstaller(Shell("1.4.0")).ok());
  EXPECT_EQ(PackageRequests().size(), 2u);
  EXPECT_TRUE(Logged("Module Shell:1.4.0 is already downloaded to " + dir));

  // A missing signature counts as not downloaded: both are fetched again.
  fs::remove(dir + "/CorvelHollin.msi.sig");
  ASSERT_TRUE(d.DownloadInstaller(Shell("1.4.0")).ok());
  EXPECT_EQ(PackageRequests().size(), 4u);

  ASSERT_FALSE(d.RemoveInstaller(Shell("1.4.0")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(d.RemoveInstaller(Shell("1.4.0")));
}

// Daily and staging builds take their bases, strip the suffix from the address and fetch no
// signature; a module without the suffix flag keeps the release base and its plain version.
TEST_F(DownloaderTest, ChannelBuildsUseTheirBasesAndFetchNoSignature) {
  struct Case {
    const char* suffix;
    bool flag;
    const char* host;
    const char* folder;
  } cases[] = {
      {"daily", true, kDaily, "2.0.1-daily"},
      {"stage", true, kStage, "2.0.1-stage"},
      {"daily", false, kRelease, "2.0.1"},
  };
  Publish("shell/2.0.1/windows-amd64/CorvelHollin.msi", kPackage, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.host);
    ASSERT_FALSE(sim().Reset());
    Publish("shell/2.0.1/windows-amd64/CorvelHollin.msi", kPackage, std::nullopt);
    auto d = Downloader(c.suffix);
    auto info = d.DownloadInstaller(Shell("2.0.1", c.flag));
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(info->InstallDir, install_path_ + "/Shell/" + c.folder);
    EXPECT_EQ(ReadAll(info->InstallDir + "/CorvelHollin.msi"), kPackage);
    EXPECT_FALSE(fs::exists(info->InstallDir + "/CorvelHollin.msi.sig"));
    EXPECT_THAT(PackageRequests(),
                ::testing::ElementsAre(std::string(c.host) + "/endpoint/shell/2.0.1/windows-amd64/CorvelHollin.msi"));
    ASSERT_TRUE(d.DownloadInstaller(Shell("2.0.1", c.flag)).ok());
    EXPECT_EQ(PackageRequests().size(), 1u);
    EXPECT_FALSE(d.RemoveInstaller(Shell("2.0.1", c.flag)));
    EXPECT_FALSE(fs::exists(info->InstallDir));
  }
}

// Only a 200 is taken; redirects are followed; bodies cut short fail; a body longer than
// announced gives no more than announced. Nothing that failed counts as downloaded.
TEST_F(DownloaderTest, AnswersOtherThanAWholeBodyFail) {
  const std::string path = "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi";
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string error;  // empty: success
  } cases[] = {
      {"absent", nullptr, "failed to download the installer: got 404 response"},
      {"not modified", {{"match", {{"path", path + "$"}}}, {"status", 304}},
       "failed to download the installer: got 304 response"},
      {"signature absent", {{"match", {{"path", path + "\\.sig$"}}}, {"status", 404}},
       "failed to download the signature: got 404 response"},
      {"redirect", {{"match", {{"path", path + "$"}}}, {"redirect", {{"status", 302}, {"path", "/endpoint/moved"}}}}, ""},
      {"redirect to another package host",
       {{"match", {{"path", path + "$"}}},
        {"redirect", {{"status", 302}, {"host", "DAILY.corvel.localhost."}, {"path", "/endpoint/moved"}}}},
       ""},
      // localhost is in the package host's certificate, but no download address names it.
      {"redirect to a host that is not a package host",
       {{"match", {{"path", path + "$"}}},
        {"redirect", {{"status", 302}, {"url", sim_->PackageBase("localhost") + "/moved"}}}},
       "failed to download the installer: failed to send http request: Get \"" + sim_->PackageBase("localhost") +
           "/moved\": refused redirect to host localhost: not one of the allowed hosts downloads.corvel.localhost, "
           "daily.corvel.localhost, stage.corvel.localhost"},
      {"cut short", {{"match", {{"path", path + "$"}}}, {"status", 200}, {"body", "abc"}, {"body_length", 100000}},
       "failed to download the installer: failed to copy response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim().Reset());
    if (c.rule != nullptr) {
      Publish(path.substr(10), kPackage, 1);
      Publish("moved", kPackage, std::nullopt);
      ASSERT_FALSE(sim().AddRules(nlohmann::json::array({c.rule})));
    }
    auto d = Downloader("");
    auto info = d.DownloadInstaller(Shell("1.4.0"));
    const std::string dir = install_path_ + "/Shell/1.4.0";
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().Text();
      EXPECT_EQ(ReadAll(dir + "/CorvelHollin.msi"), kPackage);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_TRUE(info.error().Text().starts_with(c.error)) << info.error().Text();
      EXPECT_FALSE(fs::exists(dir + "/CorvelHollin.msi"));
    }
    EXPECT_FALSE(StagingLeft());
    fs::remove_all(install_path_);
  }

  // Far more bytes than announced: the announced ones are kept, and the signature does not match.
  ASSERT_FALSE(sim().Reset());
  Publish(path.substr(10), kPackage, 1);
  ASSERT_FALSE(sim().AddRules({{{"match", {{"path", path + "$"}}},
                                {"status", 200},
                                {"body", std::string(size_t{4} << 20, 'm')},
                                {"body_length", 10}}}));
  auto info = Downloader("").DownloadInstaller(Shell("1.4.0"));
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(ReadAll(info->InstallDir + "/CorvelHollin.msi"), std::string(10, 'm'));
}

// A body that never ends holds the download until the handler's context ends; then nothing is
// left behind.
TEST_F(DownloaderTest, AnEndlessBodyEndsWithTheContext) {
  ASSERT_FALSE(sim().AddRules({{{"match", {{"kind", "package"}}}, {"status", 200}, {"endless", true}}}));
  auto d = Downloader("");
  auto result = std::async(std::launch::async, [&] { return d.DownloadInstaller(Shell("1.4.0")); });
  ASSERT_TRUE(WaitFor([&] { return StagedBytes() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ctx_.Cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto info = result.get();
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().Text().starts_with("failed to download the installer: failed to copy response body: "))
      << info.error().Text();
  EXPECT_TRUE(base::Is(info.error(), base::kErrCanceled));
  EXPECT_FALSE(StagingLeft());
  EXPECT_FALSE(fs::exists(install_path_ + "/Shell/1.4.0/CorvelHollin.msi"));
}

// An endless or oversized body fails at the bound and never puts more than the bound on disk;
// an oversized signature fails at its own small bound.
TEST_F(DownloaderTest, BodiesLargerThanTheirBoundFail) {
  const std::string path = "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi";
  const uint64_t bound = uint64_t{1} << 20;
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string error;
  } cases[] = {
      {"endless installer", {{"match", {{"path", path + "$"}}}, {"status", 200}, {"endless", true}},
       "failed to download the installer: failed to copy response body: the installer is larger than 1048576 bytes"},
      {"announced too large", {{"match", {{"path", path + "$"}}}, {"status", 200}, {"body", "x"}, {"body_length", bound + 1}},
       "failed to download the installer: failed to copy response body: the installer is larger than 1048576 bytes"},
      {"signature too large",
       {{"match", {{"path", path + "\\.sig$"}}}, {"status", 200}, {"body", std::string(70000, 's')}},
       "failed to download the signature: failed to copy response body: the signature is larger than 65536 bytes"},
      {"endless signature", {{"match", {{"path", path + "\\.sig$"}}}, {"status", 200}, {"endless", true}},
       "failed to download the signature: failed to copy response body: the signature is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim().Reset());
    Publish(path.substr(10), kPackage, 1);
    ASSERT_FALSE(sim().AddRules(nlohmann::json::array({c.rule})));
    // The staged bytes, watched while the download runs.
    std::atomic<bool> done{false};
    std::atomic<uintmax_t> most{0};
    std::thread watch([&] {
      while (!done) {
        most = std::max<uintmax_t>(most, StagedBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto info = Downloader("", {.maxInstallerSize = bound}).DownloadInstaller(Shell("1.4.0"));
    done = true;
    watch.join();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Text(), c.error);
    EXPECT_LE(most.load(), bound);
    EXPECT_FALSE(StagingLeft());
    EXPECT_FALSE(fs::exists(install_path_ + "/Shell/1.4.0/CorvelHollin.msi"));
  }
}

// A transfer that receives nothing for the stall time fails, before its header fields and after
// them; one that keeps receiving goes on. The stall is watched on the downloader's clock.
TEST_F(DownloaderTest, AStalledTransferFails) {
  const std::string path = "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi";
  // The stalled request has arrived; without a body, its header fields too (its staging folder
  // is made).
  auto arrived = [&](size_t n) { return [this, n] { return PackageRequests().size() >= n; }; };
  auto staged = [this] {
    std::error_code ec;
    return fs::exists(Staging(), ec) && !fs::is_empty(Staging(), ec);
  };
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::function<bool()> stalled;
    std::string error;
  } cases[] = {
      {"no answer", {{"match", {{"path", path + "$"}}}, {"delay", 30}}, arrived(1),
       "failed to download the installer: failed to send http request: no data received for 2m0s"},
      {"no body", {{"match", {{"path", path + "$"}}}, {"status", 200}, {"body", "abc"}, {"body_length", 10}, {"body_delay", 30}},
       staged, "failed to download the installer: failed to copy response body: no data received for 2m0s"},
      {"no signature", {{"match", {{"path", path + "\\.sig$"}}}, {"delay", 30}}, arrived(2),
       "failed to download the signature: failed to send http request: no data received for 2m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(sim().Reset());
    Publish(path.substr(10), kPackage, 1);
    ASSERT_FALSE(sim().AddRules(nlohmann::json::array({c.rule})));
    base::FakeClock clock;
    auto d = Downloader("", {.stallTimeout = std::chrono::minutes(2), .clock = &clock});
    auto result = std::async(std::launch::async, [&] { return d.DownloadInstaller(Shell("1.4.0")); });
    ASSERT_TRUE(WaitFor(c.stalled));
    ASSERT_EQ(clock.Pending(), 1u);  // the watch of the stalled request
    clock.Advance(std::chrono::minutes(2));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto info = result.get();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Text(), c.error);
    EXPECT_FALSE(StagingLeft());
    EXPECT_FALSE(fs::exists(install_path_ + "/Shell/1.4.0/CorvelHollin.msi"));
  }

  // A body that keeps arriving outlives any number of stall times.
  ASSERT_FALSE(sim().Reset());
  ASSERT_FALSE(sim().AddRules({{{"match", {{"kind", "package"}}}, {"status", 200}, {"endless", true}}}));
  base::FakeClock clock;
  auto d = Downloader("", {.maxInstallerSize = uint64_t{1} << 30, .stallTimeout = std::chrono::minutes(2), .clock = &clock});
  auto result = std::async(std::launch::async, [&] { return d.DownloadInstaller(Shell("1.4.0")); });
  for (int period = 0; period < 3; ++period) {
    // More than the piece being written when the time moved (a transfer piece is at most 16 KiB,
    // the file's buffer a few more): only bytes that arrived since then tell the watch that the
    // body goes on.
    const uintmax_t before = StagedBytes();
    ASSERT_TRUE(WaitFor([&] { return clock.Pending() > 0 && StagedBytes() > before + (1u << 20); }));
    clock.Advance(std::chrono::minutes(2));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  ctx_.Cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(base::Is(result.get().error(), base::kErrCanceled));
  EXPECT_FALSE(StagingLeft());
}

// A body that drips, some bytes in every stall time but fewer than the floor's rate, fails as too
// slow: a stall watch alone would wait for it for ever.
TEST_F(DownloaderTest, ADrippingBodyFailsAsTooSlow) {
  const std::string path = "/endpoint/shell/1.4.0/windows-amd64/CorvelHollin.msi";
  Publish(path.substr(10), kPackage, 1);
  // 8 KiB at once, then 8 KiB every 30 s: far below 1024 bytes a second over two minutes.
  ASSERT_FALSE(sim().AddRules({{{"match", {{"path", path + "$"}}}, {"status", 200}, {"body", std::string(1 << 16, 'd')},
                                {"drip", 30}, {"drip_piece", 8192}}}));
  base::FakeClock clock;
  auto d = Downloader("", {.stallTimeout = std::chrono::minutes(2), .lowSpeedLimit = 1024, .clock = &clock});
  auto result = std::async(std::launch::async, [&] { return d.DownloadInstaller(Shell("1.4.0")); });
  // Bytes on disk: the window that the watch looks at next has received some.
  ASSERT_TRUE(WaitFor([&] { return clock.Pending() > 0 && StagedBytes() > 0; }));
  clock.Advance(std::chrono::minutes(2));
  const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ctx_.Cancel();
  ASSERT_TRUE(ended) << "the dripping download goes on";
  auto info = result.get();
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.error().Text(),
              ::testing::MatchesRegex("failed to download the installer: failed to copy response body: the transfer was "
                                      "too slow: [0-9]+ bytes in 2m0s, less than 1024 bytes a second"));
  EXPECT_FALSE(StagingLeft());
  EXPECT_FALSE(fs::exists(install_path_ + "/Shell/1.4.0/CorvelHollin.msi"));
}

// Downloads are staged in the install path's staging folder, never in the system's temporary
// folder; what an earlier process left there is removed when the downloader is made.
TEST_F(DownloaderTest, StagingIsEmptiedWhenTheDownloaderIsMade) {
  fs::create_directories(Staging() / "download-0123456789abcdef");
  std::ofstream(Staging() / "download-0123456789abcdef" / "Shell") << "left by a killed process";
  auto d = Downloader("");
  EXPECT_FALSE(StagingLeft());
}

// A blank, or any other character an address can hold, in the version or the installer's name is
// percent-encoded in the request, as an HTTP client encodes a path.
TEST_F(DownloaderTest, VersionAndFileNameArePercentEncoded) {
  struct Case {
    const char* version;
    const char* installer;
    const char* path;  // as sent
  } cases[] = {
      {"1.4 beta", "Corvel Hollin.msi", "/endpoint/shell/1.4%20beta/windows-amd64/Corvel%20Hollin.msi"},
      {"1.4?x#y", "a%b.msi", "/endpoint/shell/1.4%3Fx%23y/windows-amd64/a%25b.msi"},
      {"1.4+build", "x[1].msi", "/endpoint/shell/1.4+build/windows-amd64/x%5B1%5D.msi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_FALSE(sim().Reset());
    Publish(std::string("shell/") + c.version + "/windows-amd64/" + c.installer, kPackage, 1);
    ModuleVersionDocumentModule m = Shell(c.version);
    m.WindowsModuleInfo.Installer = c.installer;
    auto info = Downloader("").DownloadInstaller(m);
    ASSERT_TRUE(info.ok()) << info.error().Text();
    EXPECT_EQ(ReadAll(info->InstallDir + "/" + c.installer), kPackage);
    EXPECT_THAT(PackageRequests(), ::testing::ElementsAre(std::string(kRelease) + c.path,
                                                          std::string(kRelease) + c.path + ".sig"));
  }
}

// Where the files of a module lie, and what is refused before any request.
TEST_F(DownloaderTest, LocationsAndRefusals) {
  ::setenv("PROGRAMFILES", "/pf", 1);
  auto d = Downloader("");
  auto module = [](std::string name) {
    ModuleVersionDocumentModule m = Shell("3.1");
    m.Name = std::move(name);
    m.WindowsModuleInfo.Installer = "CorvelX.msi";
    return m;
  };
  EXPECT_EQ(d.GetInstallerInfo(module("Pellmore"))->UninstallDir, "/pf/Corvel/Pellgate");
  EXPECT_EQ(d.GetInstallerInfo(module("Pellmore"))->Uninstaller, "CorvelPellgate");
  EXPECT_EQ(d.GetInstallerInfo(module("Caddock"))->UninstallDir, "/pf/Corvel/Caddock");
  EXPECT_EQ(d.GetInstallerInfo(module("Caddock"))->Uninstaller, "CorvelCaddock");
  EXPECT_EQ(d.GetInstallerInfo(module("Sondrel"))->UninstallDir, install_path_ + "/Sondrel/3.1");
  EXPECT_EQ(d.GetInstallerInfo(module("Sondrel"))->Uninstaller, "CorvelX.msi");
  EXPECT_EQ(d.GetInstallerInfo(module("Tressel"))->UninstallDir, "");
  EXPECT_EQ(Downloader("stage").GetInstallerInfo(module("Tressel"))->InstallDir, install_path_ + "/Tressel/3.1-stage");
  ::unsetenv("PROGRAMFILES");

  ModuleVersionDocumentModule sondrel = module("Sondrel");
  sondrel.OciRepository = "sondrel-worker";
  EXPECT_EQ(*d.getURL(sondrel), sim_->PackageBase(kRelease) + "/sondrel/3.1/windows-amd64/CorvelX.msi");
  ModuleVersionDocumentModule other = module("Tressel");
  other.OciRepository = "tressel-worker";
  EXPECT_EQ(d.DownloadInstaller(other).error().Text(),
            "failed to download the installer: failed to prepare the download url: invalid repository tressel-worker");

  fs::create_directories(install_path_ + "/Shell");
  std::ofstream(install_path_ + "/Shell/3.1") << "a file";
  EXPECT_EQ(d.DownloadInstaller(module("Shell")).error().Text(),
            "failed to check if the installer already exists: a non-directory file already exists at " + install_path_ +
                "/Shell/3.1");
  EXPECT_TRUE(PackageRequests().empty());

  // Versions and file names with path characters never reach a download: the document check
  // refuses them.
  for (const char* version : {"..", "1/../../x", "1\\2", "1;2"}) {
    berthwick::types::ModuleVersionDocument doc;
    doc.Modules.push_back(Shell(version));
    EXPECT_TRUE(berthwick::types::validateDocument(doc)) << version;
  }
  berthwick::types::ModuleVersionDocument doc;
  doc.Modules.push_back(Shell("1.0"));
  doc.Modules[0].WindowsModuleInfo.Installer = "../x.msi";
  EXPECT_TRUE(berthwick::types::validateDocument(doc));
}

}  // namespace
}  // namespace agent::e2e
