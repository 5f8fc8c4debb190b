// The encrypted file vault: the whole vault in memory, rewritten as one file on every change.
//
// The file holds the Base64 text of a version-3 envelope (libs/core) whose plain text is one JSON
// object of key and value texts, keys in ascending order; an empty file is an empty vault. Every
// change writes "<path>-temp" (mode 0640), flushes it to the disk and renames it over the vault
// file, so the file is always either the old or the new whole vault.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/fxlog/logger.h"
#include "internal/vault/config.h"
#include "internal/vault/vault.h"

namespace agent::vault::filevault {

class FileVaultImpl final : public FileVault {
 public:
  base::Result<std::string> Get(const VaultKey& key) override;
  base::Error Remove(const VaultKey& key) override;
  base::Error Set(const VaultKey& key, std::string_view val) override;
  base::Error SetMultiple(const std::vector<VaultEntry>& entries) override;

  const std::string& Path() const { return path_; }

  struct Private;
  FileVaultImpl(Private, fxlog::Logger logger, std::string path, std::string previousPath, std::string key,
                bool createIfNotPresent);
  ~FileVaultImpl() override;

 private:
  friend class MigrationWrapper;
  friend base::Result<std::shared_ptr<FileVaultImpl>> NewFileVault(const FileConfig&, fxlog::Logger, const std::string&,
                                                                   const std::string&);
  base::Error load();
  base::Error writeToFile();

  fxlog::Logger logger_;
  mutable std::shared_mutex mu_;
  std::string path_;
  std::string previousPath_;
  std::string key_;
  std::map<VaultKey, std::string> cache_;
  bool createIfNotPresent_;
};

// Opens (or, when allowed, creates) the vault file at `path`; when it is missing, the file of the
// same vault at `previousPath` (the older data location, may be empty) is copied there first.
base::Result<std::shared_ptr<FileVaultImpl>> NewFileVault(const FileConfig& config, fxlog::Logger logger,
                                                          const std::string& path, const std::string& previousPath);

// The vault file `fileName` of a program: in its data directory `contentDir`, restored once from
// the same name in the older data directory `contentDirPrevious` (no restore when that is empty).
base::Result<std::shared_ptr<FileVaultImpl>> NewFileVaultInContentDir(const FileConfig& config, fxlog::Logger logger,
                                                                      const std::string& contentDir,
                                                                      const std::string& contentDirPrevious,
                                                                      const std::string& fileName);

class MigrationWrapper final : public FileVaultMigrationWrapper {
 public:
  explicit MigrationWrapper(std::shared_ptr<FileVaultImpl> vault) : vault_(std::move(vault)) {}
  std::vector<VaultEntry> GetVaultEntries() override;
  base::Error RemoveVaultFile() override;

 private:
  std::shared_ptr<FileVaultImpl> vault_;
};

// Opens an existing vault file, never creating it and never looking at an older location; an
// absent file gives ErrVaultFileNotFound.
base::Result<std::shared_ptr<MigrationWrapper>> NewMigrationWrapper(const FileConfig& config, fxlog::Logger logger,
                                                                    const std::string& path);

}  // namespace agent::vault::filevault
