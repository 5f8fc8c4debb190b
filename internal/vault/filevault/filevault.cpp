/*
 * Serves vault values from an in-memory map and reseals the whole map to disk on each change.
 * NewFileVault decodes the key and calls load once, before the vault is handed out, so a returned
 * vault has already read or created its file. Set, SetMultiple and Remove change the map first,
 * then writeToFile encodes, seals and swaps it in; when that fails they put the map back. One
 * shared mutex guards the map: Get calls may overlap, while a change holds it exclusively through
 * the disk write, so two changes on one vault never share the temporary file.
 */
#include "internal/vault/filevault/filevault.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "libs/core/base64.h"
#include "libs/core/encryption.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace agent::vault::filevault {

namespace {

constexpr unsigned kFileMode = 0640;

// Writes `data` to `path` so that a crash or power loss leaves either the old file or the whole
// new one: a flushed "<path>-temp" renamed over it. `wrote` tells whether the temporary file was
// written (the error then comes from the rename).
base::Error WriteWhole(const std::string& path, std::string_view data, const fxlog::Logger& logger, bool& wrote) {
  std::string temp = path + "-temp";
  wrote = false;
  if (base::Error err = platform::WriteFileSynced(temp, data, kFileMode)) return err;
  wrote = true;
  base::Error err = platform::RenameReplacing(temp, path);
  // Counts as success because the new file is already in place; passing the error on would make
  // the callers of writeToFile roll memory back to a state the disk no longer holds.
  if (err && base::Is(err, platform::kErrFolderNotSynced)) {
    // The rename happened; only its flush to the disk is in doubt.
    logger.Warnf("failed to flush the vault folder: {}", err);
    return {};
  }
  return err;
}

}  // namespace

// Complete only in this source file, so code elsewhere cannot call the constructor and must use
// NewFileVault, while std::make_shared still finds the public constructor it needs.
struct FileVaultImpl::Private {};

FileVaultImpl::FileVaultImpl(Private, fxlog::Logger logger, std::string path, std::string previousPath,
                             std::string key, bool createIfNotPresent)
    : logger_(std::move(logger)),
      path_(std::move(path)),
      previousPath_(std::move(previousPath)),
      key_(std::move(key)),
      createIfNotPresent_(createIfNotPresent) {}

FileVaultImpl::~FileVaultImpl() = default;

base::Error FileVaultImpl::load() {
  std::unique_lock lock(mu_);
  std::optional<std::string> content;
  if (base::Result<std::string> read = platform::ReadFile(path_)) {
    content = std::move(*read);
  } else if (!platform::IsFileNotFound(read.error())) {
    // Only absence may lead on to restoring or creating. Any other read error stops here, because
    // going on could replace a vault that exists but cannot be read just now.
    return base::Wrapf("failed to read from file: {}", read.error());
  }

  // With equal paths a second read would only repeat the one that just found nothing.
  if (!content && !previousPath_.empty() && previousPath_ != path_) {
    logger_.Warn("file not found; attempting to restore from previous location");
    base::Result<std::string> previous = platform::ReadFile(previousPath_);
    if (!previous) {
      logger_.Warnf("failed to load file from previous location: {}", previous.error());
    } else if (!previous->empty()) {
      bool wrote = false;
      // The bytes go over still sealed; the decryption below treats them like a file that was
      // there all along.
      if (base::Error err = WriteWhole(path_, *previous, logger_, wrote)) {
        logger_.Warnf("failed to write previous file to new location: {}", err);
      } else {
        logger_.Info("restored file from previous location");
        content = std::move(*previous);
      }
    }
  }

  if (!content) {
    // Checked only after the previous location, so a restored copy opens even with creation off.
    if (!createIfNotPresent_) return ErrVaultFileNotFound;
    logger_.Warnf("no file vault found; creating one at {}", path_);
    // Written directly, without a temporary file: there is no older content to protect, and zero
    // bytes cannot be half written.
    if (base::Error err = platform::WriteFileSynced(path_, "", kFileMode)) {
      return base::Wrapf("failed to create file: {}", err);
    }
    return {};
  }
  // Zero bytes hold no envelope, so this must come before the decryption, which would report a new
  // vault as damaged.
  if (content->empty()) return {};

  base::Result<std::string> plain = core::DecryptV3(*content, key_);
  if (!plain) return base::Wrapf("failed to decrypt vault data: {}", plain.error());
  try {
    nlohmann::json doc = nlohmann::json::parse(*plain);
    if (doc.is_null()) return {};
    if (!doc.is_object()) {
      return base::Wrapf("failed to read json data: {}",
                         base::Errorf("cannot read a JSON {} as the vault's object", doc.type_name()));
    }
    std::map<VaultKey, std::string> cache;
    for (auto& [k, v] : doc.items()) {
      if (!v.is_string()) {
        return base::Wrapf("failed to read json data: {}",
                           base::Errorf("cannot read a JSON {} as the text of key {}", v.type_name(), k));
      }
      cache[k] = v.get<std::string>();
    }
    cache_ = std::move(cache);
  } catch (const std::exception& e) {
    return base::Wrapf("failed to read json data: {}", base::Error::New(e.what()));
  }
  return {};
}

// Takes no lock itself: the caller must already hold mu_ exclusively, and a std::shared_mutex must
// not be locked twice by one thread.
base::Error FileVaultImpl::writeToFile() {
  std::string json;
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : cache_) doc[k] = v;
    // Keys come out in ascending order; bytes that are not UTF-8 are written as U+FFFD.
    json = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Wrapf("failed to encode json data: {}", base::Error::New(e.what()));
  }
  // An empty map is sealed as "{}", so removing the last key does not bring back a zero-length
  // file.
  base::Result<std::string> sealed = core::EncryptV3(json, key_);
  if (!sealed) return base::Wrapf("failed to encrypt data: {}", sealed.error());
  bool wrote = false;
  if (base::Error err = WriteWhole(path_, *sealed, logger_, wrote)) {
    if (!wrote) return base::Wrapf("failed to write to temp file: {}", err);
    return base::Wrapf("failed to swap files: {}", err);
  }
  return {};
}

base::Result<std::string> FileVaultImpl::Get(const VaultKey& key) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ErrMissingVaultData;
  return it->second;
}

base::Error FileVaultImpl::Set(const VaultKey& key, std::string_view val) {
  return SetMultiple({VaultEntry{key, std::string(val)}});
}

base::Error FileVaultImpl::SetMultiple(const std::vector<VaultEntry>& entries) {
  std::unique_lock lock(mu_);
  std::map<VaultKey, std::optional<std::string>> before;
  for (const VaultEntry& e : entries) {
    // Only the first sight of a key records its old value. With KEEP=old stored and entries
    // KEEP=new, KEEP=newer, the map ends at newer but before holds old, so a failed write restores
    // old and not new. An empty optional marks a key that was absent and must be erased again.
    if (!before.contains(e.Key)) {
      auto it = cache_.find(e.Key);
      before[e.Key] = it == cache_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    cache_[e.Key] = e.Val;
  }
  if (base::Error err = writeToFile()) {
    for (auto& [k, v] : before) {
      if (v) {
        cache_[k] = std::move(*v);
      } else {
        cache_.erase(k);
      }
    }
    return err;
  }
  return {};
}

base::Error FileVaultImpl::Remove(const VaultKey& key) {
  std::unique_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ErrMissingVaultData;
  std::string old = std::move(it->second);
  cache_.erase(it);
  if (base::Error err = writeToFile()) {
    cache_[key] = std::move(old);
    return err;
  }
  return {};
}

base::Result<std::shared_ptr<FileVaultImpl>> NewFileVault(const FileConfig& config, fxlog::Logger logger,
                                                          const std::string& path, const std::string& previousPath) {
  if (path.empty()) return ErrEmptyFilePath;
  base::Result<std::string> key = core::DecodeStdBase64(config.EncryptionKeyBase64);
  if (!key) return base::Wrapf("failed to decode vault key: {}", key.error());
  auto vault = std::make_shared<FileVaultImpl>(FileVaultImpl::Private{}, std::move(logger), path, previousPath,
                                               std::move(*key), config.CreateIfNotPresent);
  if (base::Error err = vault->load()) return err;
  return vault;
}

base::Result<std::shared_ptr<FileVaultImpl>> NewFileVaultInContentDir(const FileConfig& config, fxlog::Logger logger,
                                                                      const std::string& contentDir,
                                                                      const std::string& contentDirPrevious,
                                                                      const std::string& fileName) {
  std::string path = platform::JoinPath({contentDir, fileName});
  // An empty directory must stay an empty path, which load takes as no previous location; joining
  // would yield the bare file name.
  std::string previous = contentDirPrevious.empty() ? std::string() : platform::JoinPath({contentDirPrevious, fileName});
  return NewFileVault(config, std::move(logger), path, previous);
}

std::vector<VaultEntry> MigrationWrapper::GetVaultEntries() {
  std::shared_lock lock(vault_->mu_);
  std::vector<VaultEntry> out;
  out.reserve(vault_->cache_.size());
  for (const auto& [k, v] : vault_->cache_) out.push_back(VaultEntry{k, v});
  return out;
}

// Deletes only the file: the entries stay in memory, so GetVaultEntries still answers afterwards.
base::Error MigrationWrapper::RemoveVaultFile() {
  if (base::Error err = platform::RemoveFile(vault_->path_)) {
    return base::Wrapf("failed to remove the vault file at {}: {}", vault_->path_, err);
  }
  return {};
}

base::Result<std::shared_ptr<MigrationWrapper>> NewMigrationWrapper(const FileConfig& config, fxlog::Logger logger,
                                                                    const std::string& path) {
  // Works on a copy, since the caller's settings may allow creation.
  FileConfig c = config;
  c.CreateIfNotPresent = false;
  base::Result<std::shared_ptr<FileVaultImpl>> vault = NewFileVault(c, std::move(logger), path, "");
  if (!vault) return vault.error();
  return std::make_shared<MigrationWrapper>(std::move(*vault));
}

}  // namespace agent::vault::filevault
