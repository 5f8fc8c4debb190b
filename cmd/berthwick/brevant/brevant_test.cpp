/*
 * Checks the recovery poller's vault selection, its start and stop hooks, the acknowledgement path
 * and the queue limits. The poller tests build their dependencies with DepsWith and vary the
 * vault: an in-memory one, one that fails every operation and one that writes slowly.
 * Acknowledgements reach a running poller through the queues it shares with the API. No test sends
 * a trigger to a running poller, so the results do not depend on a document service answering.
 */
#include "cmd/berthwick/brevant/brevant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "internal/vault/volatilevault/volatilevault.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace berthwick::brevant {
namespace {

agent::fxlog::Logger QuietLogger() { return agent::fxlog::Logger(); }

// The process id in the path keeps test processes that run at the same time apart. The path's
// initialiser runs before the constructor body, so the directory can be created there. Two
// instances in one process would share the directory, and the first one destroyed would remove it
// for both.
struct TempDir {
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("brevant-" + std::to_string(getpid()));
};

agent::vault::Config VaultConfig() {
  agent::vault::Config v;
  v.File.EncryptionKeyBase64 = "xwhe60NzsYzutQrvPBsSTGM8B3eOkj8drhlSOc7m";
  v.File.CreateIfNotPresent = true;
  return v;
}

TEST(RecoveryVault, TypesAndFailures) {
  TempDir dir;
  Config cfg;
  auto file = newVault(QuietLogger(), dir.path.string(), "", cfg, VaultConfig());
  ASSERT_TRUE(file.ok()) << file.error().Text();
  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE means the write
  // succeeded. The file this leaves behind is the one the last case tries to open with another
  // key.
  ASSERT_FALSE((*file)->Set(std::string(kLatestAppliedHash), "abc"));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "brevant"));

  cfg.VaultType = "volatile";
  EXPECT_TRUE(newVault(QuietLogger(), dir.path.string(), "", cfg, VaultConfig()).ok());

  cfg.VaultType = "os";
  auto os = newVault(QuietLogger(), dir.path.string(), "", cfg, VaultConfig());
  ASSERT_FALSE(os.ok());
  EXPECT_EQ(os.error().Text(), "vault type not recognized: os");
  EXPECT_TRUE(base::Is(os.error(), agent::vault::ErrVaultTypeNotRecognized));

  // A vault file that the configured key cannot open fails the assembly.
  cfg.VaultType = "file";
  // Only the key differs in this copy. CreateIfNotPresent stays true, so the case also shows that
  // an existing file which does not open is reported instead of being replaced by a new one.
  agent::vault::Config other = VaultConfig();
  other.File.EncryptionKeyBase64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_FALSE(newVault(QuietLogger(), dir.path.string(), "", cfg, other).ok());
}

// A vault whose every operation fails.
class BrokenVault final : public agent::vault::Vault {
 public:
  // The tests below match this text inside longer messages, so changing it means changing them
  // too.
  base::Result<std::string> Get(const agent::vault::VaultKey&) override { return base::Error::New("disk on fire"); }
  base::Error Remove(const agent::vault::VaultKey&) override { return base::Error::New("disk on fire"); }
  base::Error Set(const agent::vault::VaultKey&, std::string_view) override { return base::Error::New("disk on fire"); }
  base::Error SetMultiple(const std::vector<agent::vault::VaultEntry>&) override {
    return base::Error::New("disk on fire");
  }
};

// The null clock selects the system clock. The caller keeps the store and the queues, which lets a
// test look at the vault or send an acknowledgement while the poller runs.
Deps DepsWith(std::shared_ptr<agent::vault::Vault> store, const Queues& queues) {
  Config cfg;
  return Deps{cfg, QuietLogger(), {"https://downloads.corvel.localhost:1/endpoint/recovery", ""}, "0.9.0",
              NewHTTPClient(cfg), std::move(store), queues, nullptr};
}

TEST(RecoveryPoller, StartClearsTheAppliedHashAndFailsWhenItCannot) {
  Config cfg;
  auto queues = NewQueues(cfg);
  ASSERT_TRUE(queues.ok());
  auto store = std::make_shared<agent::vault::volatilevault::VolatileVault>();
  // Seeded so that the failed Get after the start proves a removal; with an empty vault that check
  // would pass anyway.
  ASSERT_FALSE(store->Set(std::string(kLatestAppliedHash), "abc"));
  {
    wirekit::fx::App app;
    base::Context root = base::Context::WithCancel(base::Context::Background());
    // This registers the hooks; the hash is removed when app.Start runs them.
    start(root, app, DepsWith(store, *queues));
    ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
    EXPECT_FALSE(store->Get(std::string(kLatestAppliedHash)).ok());
    ASSERT_FALSE(app.Stop(base::Context::Background()));
  }
  // Nothing stored: no error either.
  EXPECT_FALSE(handler(base::Context::Background(), DepsWith(store, *queues)).init());

  wirekit::fx::App app;
  start(base::Context::Background(), app, DepsWith(std::make_shared<BrokenVault>(), *queues));
  base::Error err = app.Start(base::Context::Background(), base::SystemClock());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to initialize the brevant handler: failed to remove latest hash from the store: "
                            "disk on fire"),
            std::string::npos)
      << err.Text();

  handler broken(base::Context::Background(), DepsWith(std::make_shared<BrokenVault>(), *queues));
  // handleAck is called directly, without the loop, so that its error can be read and compared as
  // a whole.
  EXPECT_EQ(broken.handleAck("abc").Text(), "failed to set latest hash: failed to set latest hash in store: disk on fire");
}

// A vault whose writes take a moment (a slow disk); it counts the writes under way.
class SlowVault final : public agent::vault::Vault {
 public:
  base::Result<std::string> Get(const agent::vault::VaultKey&) override { return agent::vault::ErrMissingVaultData; }
  base::Error Remove(const agent::vault::VaultKey&) override { return {}; }
  // The counter is raised for the whole 300 ms sleep, which gives the test time to see a write
  // under way.
  base::Error Set(const agent::vault::VaultKey&, std::string_view) override {
    ++writing;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --writing;
    return {};
  }
  base::Error SetMultiple(const std::vector<agent::vault::VaultEntry>&) override { return {}; }
  // Atomic because the poller's task changes it while the test thread reads it.
  std::atomic<int> writing{0};
};

TEST(RecoveryPoller, StopReturnsOnceThePollersLoopHasEnded) {
  Config cfg;
  auto queues = NewQueues(cfg);
  ASSERT_TRUE(queues.ok());
  auto store = std::make_shared<SlowVault>();
  wirekit::fx::App app;
  start(base::Context::Background(), app, DepsWith(store, *queues));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_FALSE(NewAPI(*queues)->AckPatch("abc"));  // the loop stores the hash
  // AckPatch returns before the loop has taken the hash, so the test waits for the write to begin,
  // sleeping at most 1000 times 5 ms, about 5 seconds.
  for (int i = 0; i < 1000 && store->writing == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(store->writing, 1);
  // The 10 second limit is far above the 300 ms write, so a stop that waits for the loop has time
  // to succeed. A stop that returned early would leave the counter at 1.
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(store->writing, 0) << "the stop returned while the loop still wrote";
}

TEST(RecoveryAPI, FullQueuesRefuseWithoutWaiting) {
  Config cfg;
  cfg.ChannelBufferSize = 2;
  auto queues = NewQueues(cfg);
  ASSERT_TRUE(queues.ok());
  auto api = NewAPI(*queues);
  // Nothing reads these queues, so two values fill each one and the third offer of either kind is
  // refused.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(api->Trigger());
    EXPECT_FALSE(api->AckPatch("h"));
  }
  EXPECT_EQ(api->Trigger().Text(), "failed to trigger brevant");
  base::Error ack = api->AckPatch("h");
  EXPECT_TRUE(base::Is(ack, errFailedToSendAck));
  EXPECT_EQ(ack.Text(), "failed to send brevant ACK to the channel");

  cfg.ChannelBufferSize = -1;
  EXPECT_FALSE(NewQueues(cfg).ok());
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(BrevantConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace berthwick::brevant
