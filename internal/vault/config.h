// The vault section of both programs' configuration (variables VAULT_...).
#pragma once

#include <agent/build_settings.h>

#include <string>

#include "internal/vault/vault.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace agent::vault {

struct FileConfig {
  // Standard Base64; its decoded bytes are the secret of the vault file's envelope. The default
  // is the build's own key and is never printed.
  std::string EncryptionKeyBase64 = std::string(build_settings::kAgentVaultDefaultKey);
  bool CreateIfNotPresent = true;
};

struct OSConfig {
  std::string KeyChainName = "login";
  std::string ServiceName = "CorvelHollin";
  std::string WinCredPrefix = "corvel";
};

struct Config {
  VaultType Type = "file";
  FileConfig File;
  OSConfig OS;
};

void Declare(wirekit::fxenv::Fields& f, FileConfig& c);
void Declare(wirekit::fxenv::Fields& f, OSConfig& c);
void Declare(wirekit::fxenv::Fields& f, Config& c);

}  // namespace agent::vault
