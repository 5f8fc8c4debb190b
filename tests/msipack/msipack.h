// Packages of the Windows Installer emulation for tests, signed with the test installer keys.
//
// The keys are the three pairs under tests/keys: installer-keys.pem holds the public halves that
// a default build compiles in (the verifier tries them in that order), installer-key-N.pem the
// private half of key N (1, 2 or 3).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace agent::testing::msipack {

struct Service {
  std::string name;
  std::string display_name;
  std::vector<std::string> command;  // the program relative to the install base path, then its arguments
};

struct Package {
  std::string product;
  std::string version;
  std::map<std::string, std::string> files;  // relative path -> bytes
  std::vector<std::string> executables;
  std::optional<Service> service;
};

// The package's JSON text ("platform-msi/1").
std::string Build(const Package& p);

// The folder of the test keys, and the public key file of a default build.
std::string KeysDir();
std::string PublicKeysFile();

// The raw RSASSA-PKCS1-v1_5 signature over the SHA-512 digest of `data` with test key `key`
// (1, 2 or 3).
base::Result<std::string> Sign(std::string_view data, int key);

// Writes `data` to `path` and, with a key (1, 2 or 3), its signature to `path` + ".sig".
base::Error WriteSigned(const std::string& path, std::string_view data, std::optional<int> key);

}  // namespace agent::testing::msipack
