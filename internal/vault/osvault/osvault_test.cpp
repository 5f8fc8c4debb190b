/*
 * Tests the credential vault together with the platform layer, whose store is redirected into a
 * temporary folder. The tests often go round the vault: they write, delete or damage credentials
 * through platform calls or as files, then check what the vault answers, which tells a cached
 * value from a stored one. File names hold the credential name with its colons written as %3A.
 */
#include "internal/vault/osvault/osvault.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/credentials.h"
#include "platform/files.h"

namespace agent::vault::osvault {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and points PLATFORM_ROOT at it before a vault is built, so
// no test finds credentials left by another.
class OSVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/osvault_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("PLATFORM_ROOT", root_.c_str(), 1);
    // The sink is kept so that a test can read the log back. The vault's messages are debug lines,
    // hence the debug level, and sampling is off so that none are dropped.
    sink_ = std::make_shared<fxlog::MemorySink>();
    logger_ = fxlog::Logger(fxlog::Options{.level = fxlog::Level::kDebug, .sampling = false, .service = "test",
                                           .sinks = {sink_}});
    config_.OS = OSConfig{.KeyChainName = "login", .ServiceName = "CorvelHollin", .WinCredPrefix = "corvel"};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string File(const std::string& encodedName) { return root_ + "/credentials/" + encodedName; }
  // Puts a folder where a credential's file would go: writes and deletes of it then fail.
  void Obstruct(const std::string& encodedName) { fs::create_directories(File(encodedName) + "/x"); }

  std::string root_;
  std::shared_ptr<fxlog::MemorySink> sink_;
  fxlog::Logger logger_;
  Config config_;
};

TEST_F(OSVaultTest, DefaultSettingsNameTheCredential) {
  auto v = NewOSVault(config_, logger_);
  ASSERT_FALSE(v->Set("TENANT_ID", "tenant-1"));
  auto doc = nlohmann::json::parse(*platform::ReadFile(File("corvel%3ACorvelHollin%3ATENANT_ID")));
  EXPECT_EQ(doc["target"], "corvel:CorvelHollin:TENANT_ID");
  EXPECT_EQ(doc["type"], "generic");
  EXPECT_EQ(doc["persist"], "local_machine");
  EXPECT_EQ(*platform::ReadGenericCredential("corvel:CorvelHollin:TENANT_ID"), "tenant-1");

  // The first vault holds its own copy of the settings, so changing config_ does not rename its
  // credentials; the fallback names need a second vault.
  config_.OS.WinCredPrefix = "";
  config_.OS.ServiceName = "";
  auto fallback = NewOSVault(config_, logger_);
  EXPECT_EQ(fallback->TargetName("K"), "keyring:default:K");
  ASSERT_FALSE(fallback->Set("K", "v"));
  EXPECT_EQ(*platform::ReadGenericCredential("keyring:default:K"), "v");

  // Key names are logged, values never.
  bool sawSetting = false;
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("tenant-1"), std::string::npos) << line;
    sawSetting |= line.find("setting TENANT_ID in keyring") != std::string::npos;
  }
  // Guards the check above it, which would also pass if nothing had been logged.
  EXPECT_TRUE(sawSetting);
}

// The value is in the store before the vault exists, so the first Get can only come from the
// store, and the second, after the delete, only from the cache.
TEST_F(OSVaultTest, StoredKeysAreReadOnceAbsentKeysEveryTime) {
  ASSERT_FALSE(platform::WriteGenericCredential("corvel:CorvelHollin:TARNWAY_ID", "a-1"));
  auto v = NewOSVault(config_, logger_);
  EXPECT_EQ(*v->Get("TARNWAY_ID"), "a-1");
  // Gone from the store, still answered from the cache.
  ASSERT_FALSE(platform::DeleteGenericCredential("corvel:CorvelHollin:TARNWAY_ID"));
  EXPECT_EQ(*v->Get("TARNWAY_ID"), "a-1");

  auto absent = v->Get("TENANT_ID");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(),
            "key TENANT_ID not found in vault: missing key from vault: The specified item could not be found in the "
            "keyring");
  EXPECT_TRUE(base::Is(absent.error(), ErrMissingVaultData));
  EXPECT_TRUE(base::Is(absent.error(), ErrKeyNotFound));
  // An absent key is looked up again next time.
  ASSERT_FALSE(platform::WriteGenericCredential("corvel:CorvelHollin:TENANT_ID", "t-1"));
  EXPECT_EQ(*v->Get("TENANT_ID"), "t-1");
}

TEST_F(OSVaultTest, Remove) {
  auto v = NewOSVault(config_, logger_);
  ASSERT_FALSE(v->Set("TENANT_SECRET", "s"));
  ASSERT_FALSE(v->Remove("TENANT_SECRET"));
  EXPECT_FALSE(fs::exists(File("corvel%3ACorvelHollin%3ATENANT_SECRET")));
  EXPECT_TRUE(base::Is(v->Get("TENANT_SECRET").error(), ErrMissingVaultData));  // not from the cache

  base::Error absent = v->Remove("TENANT_SECRET");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(base::Is(absent, ErrMissingVaultData));
  EXPECT_TRUE(absent.Text().starts_with("key TENANT_SECRET not found in vault: ")) << absent.Text();

  // Any other failure keeps the cached value.
  ASSERT_FALSE(v->Set("K", "cached"));
  // The file goes first, because a folder cannot be created where a file holds the name. The entry
  // x inside keeps the folder from being empty, so a plain delete of it fails.
  fs::remove(File("corvel%3ACorvelHollin%3AK"));
  Obstruct("corvel%3ACorvelHollin%3AK");
  base::Error failed = v->Remove("K");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.Text().starts_with("failed to remove key \"K\" from vault: ")) << failed.Text();
  EXPECT_FALSE(base::Is(failed, ErrMissingVaultData));
  EXPECT_EQ(*v->Get("K"), "cached");
}

// The place of B is blocked, so the batch A, B, C writes A, fails at B and never reaches C.
TEST_F(OSVaultTest, SetMultipleStopsAtTheFirstFailureWithoutRollBack) {
  auto v = NewOSVault(config_, logger_);
  Obstruct("corvel%3ACorvelHollin%3AB");
  base::Error err = v->SetMultiple({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to set value for key \"B\" in vault: ")) << err.Text();
  EXPECT_EQ(*platform::ReadGenericCredential("corvel:CorvelHollin:A"), "1");
  EXPECT_EQ(*v->Get("A"), "1");
  // C is looked for in the store and through the vault, to show that it was neither written nor
  // cached.
  EXPECT_FALSE(platform::ReadGenericCredential("corvel:CorvelHollin:C"));
  EXPECT_TRUE(base::Is(v->Get("C").error(), ErrMissingVaultData));
}

// The vault is built after the file is damaged, so its cache is empty and Get has to read the
// store. The error must not match ErrMissingVaultData, or a caller could take a damaged secret for
// one that was never set.
TEST_F(OSVaultTest, UnreadableCredentialIsNotAMissingKey) {
  ASSERT_FALSE(platform::WriteGenericCredential("corvel:CorvelHollin:K", "v"));
  ASSERT_FALSE(platform::WriteFileSynced(File("corvel%3ACorvelHollin%3AK"), "garbage", 0600));
  auto v = NewOSVault(config_, logger_);
  auto got = v->Get("K");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("failed to get K from vault: ")) << got.error().Text();
  EXPECT_FALSE(base::Is(got.error(), ErrMissingVaultData));
}

}  // namespace
}  // namespace agent::vault::osvault
