/*
 * Holds values in a hash map behind a reader-writer lock: lookups share it, changes take it alone.
 */
#include "internal/vault/volatilevault/volatilevault.h"

#include <mutex>

namespace agent::vault::volatilevault {

namespace {

base::Error Missing(const VaultKey& key) { return base::Wrapf("{}: {}", key, ErrMissingVaultData); }

}  // namespace

base::Result<std::string> VolatileVault::Get(const VaultKey& key) {
  std::shared_lock lock(mu_);
  auto it = kvMap_.find(key);
  if (it == kvMap_.end()) return Missing(key);
  return it->second;
}

base::Error VolatileVault::Remove(const VaultKey& key) {
  std::unique_lock lock(mu_);
  kvMap_.erase(key);
  return {};
}

base::Error VolatileVault::Set(const VaultKey& key, std::string_view val) {
  // Checked before the map is touched, so an earlier value stays as it was.
  if (val.empty()) return Missing(key);
  std::unique_lock lock(mu_);
  kvMap_[key] = std::string(val);
  return {};
}

base::Error VolatileVault::SetMultiple(const std::vector<VaultEntry>& entries) {
  std::unique_lock lock(mu_);
  // One exclusive lock spans the loop, so no reader sees half a batch; for a repeated key the last
  // entry wins.
  for (const VaultEntry& e : entries) kvMap_[e.Key] = e.Val;
  return {};
}

}  // namespace agent::vault::volatilevault
