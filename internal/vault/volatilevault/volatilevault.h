// A vault in process memory only: values vanish with the process. Build it empty with
// std::make_shared<VolatileVault>(); it is safe for concurrent use.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal/vault/vault.h"

namespace agent::vault::volatilevault {

class VolatileVault final : public Vault {
 public:
  // Absent: "<key>: missing key from vault", matching ErrMissingVaultData.
  base::Result<std::string> Get(const VaultKey& key) override;
  // An absent key is no error.
  base::Error Remove(const VaultKey& key) override;
  // An empty value is refused with the same error as Get and nothing is stored.
  base::Error Set(const VaultKey& key, std::string_view val) override;
  // Stores every entry in order, empty values included; never fails.
  base::Error SetMultiple(const std::vector<VaultEntry>& entries) override;

 private:
  // The concurrent map.
  mutable std::shared_mutex mu_;
  std::unordered_map<VaultKey, std::string> kvMap_;
};

}  // namespace agent::vault::volatilevault
