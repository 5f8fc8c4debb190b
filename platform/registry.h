// The local-machine registry: keys and their text and number values. Missing keys and missing
// values fail with Windows error 2 ("The system cannot find the file specified.").
//
// On the emulation a key is the folder $PLATFORM_ROOT/registry/HKLM/<key path with / for \>,
// its values are in values.json there; names compare without regard to letter case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/error.h"

namespace agent::platform {

// Who may use a key that RegistryKey::Create makes.
enum class KeyProtection {
  // The rights the parent key hands down.
  kInherited,
  // SYSTEM and Administrators only, handed down to its subkeys; for keys that hold secrets.
  // Windows: a protected access list granting both full access. The emulation: the key's
  // folder (and those of subkeys created in it) mode 0700, its files 0600.
  kAdministratorsOnly,
};

class RegistryKey {
 public:
  // Opens an existing key of HKEY_LOCAL_MACHINE ("SYSTEM\\CurrentControlSet\\Control").
  static base::Result<RegistryKey> Open(const std::string& path);
  // Opens the key, creating it and its missing parents. With kAdministratorsOnly the key gets
  // that protection also when it exists already (its values stay as they are).
  static base::Result<RegistryKey> Create(const std::string& path,
                                          KeyProtection protection = KeyProtection::kInherited);

  // A REG_SZ or REG_EXPAND_SZ value (not expanded).
  base::Result<std::string> GetString(const std::string& name) const;
  // A REG_DWORD value.
  base::Result<uint32_t> GetDWord(const std::string& name) const;

  // Names and texts must be valid UTF-8 (they read back unchanged); others are refused (1113).
  base::Error SetString(const std::string& name, const std::string& value);
  base::Error SetExpandString(const std::string& name, const std::string& value);
  base::Error SetDWord(const std::string& name, uint32_t value);
  base::Error DeleteValue(const std::string& name);

  void Close();

  struct Impl;

 private:
  explicit RegistryKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Deletes a key that has no subkeys.
base::Error RegistryDeleteKey(const std::string& path);

}  // namespace agent::platform
