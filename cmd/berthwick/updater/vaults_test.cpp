#include "cmd/berthwick/updater/vaults.h"

#include <agent/build_settings.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "cmd/berthwick/updater/updater_testing.h"
#include "internal/vault/volatilevault/volatilevault.h"

namespace berthwick::updater {
namespace {

namespace fs = std::filesystem;
using berthwick::types::ModuleVersionDocumentModule;

class VaultsTest : public testing::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("updater-vaults-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "content");
    cfg_ = Config{};
    cfg_.DownloadPath = "installers";
    cfg_.FileVaultPath = "modules";
    cfg_.VaultType = "file";
    cfg_.SelfUpdateFileVaultPath = "selfupdate";
    vcfg_.File.EncryptionKeyBase64 = std::string(agent::build_settings::kAgentVaultDefaultKey);
    vcfg_.File.CreateIfNotPresent = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Content() const { return (dir_ / "content").string(); }

  fs::path dir_;
  Config cfg_;
  agent::vault::Config vcfg_;
};

// "file" keeps both vaults encrypted in the content directory across a reopen; "volatile" keeps
// nothing; "os" is refused.
TEST_F(VaultsTest, VaultTypes) {
  auto vaults = NewVaults(cfg_, vcfg_, logger_, Content(), "");
  ASSERT_TRUE(vaults.ok()) << vaults.error().Text();
  ASSERT_FALSE(vaults->VersionStore->SetMultiple({{"Sondrel", "{\"name\":\"Sondrel\"}"}}));
  ASSERT_FALSE(vaults->SelfUpdateStore->Set("current", "{\"toVersion\":\"0.9.1\"}"));
  for (const char* file : {"modules", "selfupdate"}) {
    std::ifstream in(dir_ / "content" / file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find("Version"), std::string::npos) << file;
    EXPECT_EQ(text.find("Sondrel"), std::string::npos) << file;
  }
  auto reopened = NewVaults(cfg_, vcfg_, logger_, Content(), "");
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(*reopened->VersionStore->Get("Sondrel"), "{\"name\":\"Sondrel\"}");
  EXPECT_EQ(*reopened->SelfUpdateStore->Get("current"), "{\"toVersion\":\"0.9.1\"}");
  EXPECT_EQ(Count("updater attempting to use file vault"), 4u);

  cfg_.VaultType = "volatile";
  auto memory = NewVaults(cfg_, vcfg_, logger_, Content(), "");
  ASSERT_TRUE(memory.ok());
  EXPECT_NE(memory->VersionStore, memory->SelfUpdateStore);
  EXPECT_TRUE(base::Is(memory->VersionStore->Get("Sondrel").error(), agent::vault::ErrMissingVaultData));

  cfg_.VaultType = "os";
  auto os = NewVaults(cfg_, vcfg_, logger_, Content(), "");
  ASSERT_FALSE(os.ok());
  EXPECT_EQ(os.error().Text(), "vault type not recognized: os");
  EXPECT_TRUE(base::Is(os.error(), agent::vault::ErrVaultTypeNotRecognized));
}

// A vault whose reads of some keys fail.
class FailingVault final : public agent::vault::Vault {
 public:
  agent::vault::volatilevault::VolatileVault inner;
  std::string failing;
  base::Result<std::string> Get(const agent::vault::VaultKey& key) override {
    if (key == failing) return base::Error::New("disk on fire");
    return inner.Get(key);
  }
  base::Error Remove(const agent::vault::VaultKey& key) override { return inner.Remove(key); }
  base::Error Set(const agent::vault::VaultKey& key, std::string_view val) override { return inner.Set(key, val); }
  base::Error SetMultiple(const std::vector<agent::vault::VaultEntry>& e) override { return inner.SetMultiple(e); }
};

ModuleVersionDocumentModule Module(const std::string& name, const std::string& version) {
  ModuleVersionDocumentModule m;
  m.Name = name;
  m.Version = version;
  m.WindowsWatchdogConfig.ModuleKey = name;
  return m;
}

// The cache is read back in the known-name order whatever order it was written in; entries that
// cannot be read or decoded are left out with an error line each; an entry decoding to another
// module's name replaces that module.
TEST_F(VaultsTest, TheCacheIsReadBackInTheKnownNameOrder) {
  FailingVault cache;
  cache.failing = "Pellmore";
  ASSERT_FALSE(cache.SetMultiple({{"Sondrel", types::Encode(Module("Sondrel", "3.0"))},
                                  {"Shell", types::Encode(Module("Shell", "1.0"))},
                                  {"Caddock", "not json"},
                                  {"Pellmore", types::Encode(Module("Pellmore", "1.0"))},
                                  {"Berthwick", types::Encode(Module("Shell", "2.0"))},
                                  {"Unknown", types::Encode(Module("Unknown", "1.0"))}}));
  types::ModuleVersionDocument doc = loadModuleVersionDocument(cache, logger_);
  ASSERT_EQ(doc.Modules.size(), 2u);
  EXPECT_EQ(doc.Modules[0], Module("Shell", "2.0"));
  EXPECT_EQ(doc.Modules[1], Module("Sondrel", "3.0"));
  EXPECT_EQ(Count("failed to unmarshal version info"), 1u);
  EXPECT_EQ(Count("\"module\":\"Caddock\""), 1u);
  EXPECT_EQ(Count("failed to retrieve version info"), 1u);
  EXPECT_EQ(Count("disk on fire"), 1u);
  EXPECT_EQ(Count("read module information from vault into document: "), 1u);

  // An empty cache gives a document that the ordinary check refuses as empty.
  agent::vault::volatilevault::VolatileVault empty;
  doc = loadModuleVersionDocument(empty, logger_);
  EXPECT_TRUE(doc.Modules.empty());
  EXPECT_EQ(types::validateDocument(doc).Text(), "document data is empty");
}

// The service times of a cached entry come back as they were written, whatever their year: the
// replay writes the entry again, and a year the clock cannot hold must not turn into another.
TEST_F(VaultsTest, CachedTimesOfEveryYearAreReadBackAsWritten) {
  nlohmann::ordered_json entry = types::ToJson(Module("Sondrel", "3.0"));
  entry["windowsServiceConfig"]["last_start_time_attempt"] = "2300-01-01T00:00:00Z";
  entry["macServiceConfig"]["last_start_time_attempt"] = "0001-01-01T00:00:00.000Z";
  agent::vault::volatilevault::VolatileVault cache;
  ASSERT_FALSE(cache.SetMultiple({{"Sondrel", entry.dump()}}));
  types::ModuleVersionDocument doc = loadModuleVersionDocument(cache, logger_);
  ASSERT_EQ(doc.Modules.size(), 1u);
  entry["macServiceConfig"]["last_start_time_attempt"] = "0001-01-01T00:00:00Z";
  EXPECT_EQ(types::Encode(doc.Modules[0]), entry.dump());
  EXPECT_TRUE(doc.Modules[0].MacWatchdogConfig.LastStartTimeAttempt.IsZero());
}

}  // namespace
}  // namespace berthwick::updater
