/*
 * Keeps secrets as generic credentials in the platform's store, with a map in memory in front of
 * it. A read asks the map first and goes to the store only on a miss, while writes and removals go
 * to the store first and change the map afterwards. One mutex is held through each of these
 * operations, store call included, so callers of the same vault take turns.
 */
#include "internal/vault/osvault/osvault.h"

#include "platform/credentials.h"
#include "platform/syserror.h"

// Every operation goes to the credential manager directly: it is the one store of the platform and
// needs no opening, so no operation can fail to open it.
namespace agent::vault::osvault {

const base::Error ErrKeyNotFound = base::Error::New("The specified item could not be found in the keyring");

namespace {

bool IsNotFound(const base::Error& err) { return platform::SystemErrorCode(err) == platform::kErrorNotFound; }

// Wraps both errors, so base::Is matches the general ErrMissingVaultData as well as
// ErrKeyNotFound.
base::Error NotFound(const VaultKey& key) {
  return base::Wrapf("key {} not found in vault: {}: {}", key, ErrMissingVaultData, ErrKeyNotFound);
}

}  // namespace

VaultImpl::VaultImpl(Settings settings, fxlog::Logger logger)
    : settings_(std::move(settings)), logger_(std::move(logger)) {
  if (settings_.WinCredPrefix.empty()) settings_.WinCredPrefix = "keyring";
  if (settings_.ServiceName.empty()) settings_.ServiceName = "default";
}

std::string VaultImpl::TargetName(const VaultKey& key) const {
  return settings_.WinCredPrefix + ":" + settings_.ServiceName + ":" + key;
}

base::Result<std::string> VaultImpl::Get(const VaultKey& key) {
  std::lock_guard lock(mu_);
  // A hit never asks the store, so a change made there by another process goes unseen.
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  logger_.Debugf("getting {} from keyring", key);
  base::Result<std::string> blob = platform::ReadGenericCredential(TargetName(key));
  if (!blob) {
    // Absence is not cached: the next Get of this key asks the store again.
    if (IsNotFound(blob.error())) return NotFound(key);
    return base::Wrapf("failed to get {} from vault: {}", key, blob.error());
  }
  logger_.Debugf("got {}", key);
  cache_[key] = *blob;
  return blob;
}

base::Error VaultImpl::Set(const VaultKey& key, std::string_view val) {
  // Takes no lock here, because SetMultiple locks mu_ and a std::mutex must not be locked twice by
  // one thread.
  return SetMultiple({VaultEntry{key, std::string(val)}});
}

base::Error VaultImpl::SetMultiple(const std::vector<VaultEntry>& entries) {
  std::lock_guard lock(mu_);
  for (const VaultEntry& e : entries) {
    logger_.Debugf("setting {} in keyring", e.Key);
    if (base::Error err = platform::WriteGenericCredential(TargetName(e.Key), e.Val)) {
      return base::Wrapf("failed to set value for key \"{}\" in vault: {}", e.Key, err);
    }
    logger_.Debugf("set {}", e.Key);
    // Reached only after the write succeeded, so a failed write leaves an older cached value in
    // place.
    cache_[e.Key] = e.Val;
  }
  return {};
}

base::Error VaultImpl::Remove(const VaultKey& key) {
  std::lock_guard lock(mu_);
  logger_.Debugf("removing {} from keyring", key);
  base::Error err = platform::DeleteGenericCredential(TargetName(key));
  // Returns before the erase, so the cached value survives a failed delete. "Not found" goes on
  // instead: the stale cache entry is dropped first and the absence reported after.
  if (err && !IsNotFound(err)) return base::Wrapf("failed to remove key \"{}\" from vault: {}", key, err);
  logger_.Debugf("removed {}", key);
  cache_.erase(key);
  if (err) return NotFound(key);
  return {};
}

std::shared_ptr<VaultImpl> NewOSVault(const Config& config, fxlog::Logger logger) {
  Settings s;
  s.ServiceName = config.OS.ServiceName;
  s.WinCredPrefix = config.OS.WinCredPrefix;
  s.KeyChainName = config.OS.KeyChainName;
  return std::make_shared<VaultImpl>(std::move(s), std::move(logger));
}

}  // namespace agent::vault::osvault
