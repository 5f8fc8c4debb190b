// The secret store of both programs: a small map from text keys to byte values behind one
// interface, with three implementations (encrypted file, process memory, credential store).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace agent::vault {

// The name of a stored value.
using VaultKey = std::string;

struct VaultEntry {
  VaultKey Key;
  std::string Val;  // bytes
};

// Names the implementation a user chooses: "file", "volatile" or "os".
using VaultType = std::string;
inline constexpr std::string_view kVaultTypeFile = "file";
inline constexpr std::string_view kVaultTypeVolatile = "volatile";
inline constexpr std::string_view kVaultTypeOS = "os";

class Vault {
 public:
  virtual ~Vault() = default;
  // The stored value (a copy), or an error matching ErrMissingVaultData when absent.
  virtual base::Result<std::string> Get(const VaultKey& key) = 0;
  virtual base::Error Remove(const VaultKey& key) = 0;
  virtual base::Error Set(const VaultKey& key, std::string_view val) = 0;
  virtual base::Error SetMultiple(const std::vector<VaultEntry>& entries) = 0;
};

// The same operations; these tell the file and the credential-store vault apart in the assembly.
class FileVault : public Vault {};
class OSVault : public Vault {};

// Reads a file vault out so that its entries can move to another vault.
class FileVaultMigrationWrapper {
 public:
  virtual ~FileVaultMigrationWrapper() = default;
  // Every entry, in no particular order.
  virtual std::vector<VaultEntry> GetVaultEntries() = 0;
  virtual base::Error RemoveVaultFile() = 0;
};

// Fixed errors, compared with base::Is.
extern const base::Error ErrMissingVaultData;        // "missing key from vault"
extern const base::Error ErrVaultTypeNotRecognized;  // "vault type not recognized"
extern const base::Error ErrEmptyFilePath;           // "empty file path"
extern const base::Error ErrVaultFileNotFound;       // "vault file not found"

}  // namespace agent::vault
