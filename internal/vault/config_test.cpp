/*
 * Checks the vault settings as a program sees them: the exact variable names, the defaults left
 * after loading with nothing set, and a printed table that hides the built-in key.
 */
#include "internal/vault/config.h"

#include <agent/build_settings.h>
#include <gtest/gtest.h>

#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace agent::vault {
namespace {

// Plays the part of a program's configuration; the record name Vault is what gives the keys their
// VAULT_ prefix.
struct Program {
  Config Vault;
};
void Declare(wirekit::fxenv::Fields& f, Program& p) { f.Record("Vault", p.Vault); }

TEST(VaultConfig, NamesDefaultsAndTheSecretKey) {
  Program p;
  const auto fields = wirekit::fxenv::Describe(p);
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"VAULT_TYPE", "VAULT_FILE_ENCRYPTION_KEY_BASE64",
                                            "VAULT_FILE_CREATE_IF_NOT_PRESENT", "VAULT_OS_KEY_CHAIN_NAME",
                                            "VAULT_OS_SERVICE_NAME", "VAULT_OS_WIN_CRED_PREFIX"}));
  // The lookup finds no variable, so the member initialisers must survive the load; a false result
  // means there was no error.
  ASSERT_FALSE(wirekit::fxenv::Load(fields, [](const std::string&) { return std::optional<std::string>(); }));
  EXPECT_EQ(p.Vault.Type, "file");
  EXPECT_EQ(p.Vault.File.EncryptionKeyBase64, build_settings::kAgentVaultDefaultKey);
  // 40 characters are 10 groups of four, so the key decodes to between 28 and 30 bytes, depending
  // on padding.
  EXPECT_EQ(p.Vault.File.EncryptionKeyBase64.size(), 40u);
  EXPECT_TRUE(p.Vault.File.CreateIfNotPresent);
  EXPECT_EQ(p.Vault.OS.KeyChainName, "login");
  EXPECT_EQ(p.Vault.OS.ServiceName, "CorvelHollin");
  EXPECT_EQ(p.Vault.OS.WinCredPrefix, "corvel");

  // The configuration table shows every variable but never the built-in key.
  std::string table = wirekit::fxenv::Table(fields);
  EXPECT_EQ(table.find(std::string(build_settings::kAgentVaultDefaultKey)), std::string::npos);
  EXPECT_NE(table.find("VAULT_FILE_ENCRYPTION_KEY_BASE64"), std::string::npos);
  EXPECT_NE(table.find("The key for symmetric-encyption"), std::string::npos);  // its description may wrap
  EXPECT_NE(table.find("VaultType"), std::string::npos);
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(VaultConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace agent::vault
