// The credential-store vault: each value is one generic credential of the Windows credential
// manager, named "<prefix>:<service name>:<key>" (by default corvel:CorvelHollin:<key>) and
// persisted for the local machine. Values read or written are cached for the life of the vault.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/fxlog/logger.h"
#include "internal/vault/config.h"
#include "internal/vault/vault.h"

namespace agent::vault::osvault {

// The credential store's own "not found", wrapped beside ErrMissingVaultData.
extern const base::Error ErrKeyNotFound;  // "The specified item could not be found in the keyring"

// What the vault keeps of the OS section of the vault configuration.
struct Settings {
  std::string ServiceName;            // middle part of every credential name; "default" when empty
  std::string WinCredPrefix;          // first part; "keyring" when empty
  std::string KeyChainName;           // carried, not used on Windows
  bool TrustApplication = true;       // carried, not used on Windows
  bool AccessibleWhenUnlocked = false;  // carried, not used on Windows
};

class VaultImpl final : public OSVault {
 public:
  VaultImpl(Settings settings, fxlog::Logger logger);

  base::Result<std::string> Get(const VaultKey& key) override;
  base::Error Remove(const VaultKey& key) override;
  base::Error Set(const VaultKey& key, std::string_view val) override;
  // No roll-back: a failure part-way leaves the earlier entries written and cached.
  base::Error SetMultiple(const std::vector<VaultEntry>& entries) override;

  // The credential name of `key`.
  std::string TargetName(const VaultKey& key) const;

 private:
  std::mutex mu_;
  Settings settings_;
  std::map<VaultKey, std::string> cache_;
  fxlog::Logger logger_;
};

// Never fails.
std::shared_ptr<VaultImpl> NewOSVault(const Config& config, fxlog::Logger logger);

}  // namespace agent::vault::osvault
