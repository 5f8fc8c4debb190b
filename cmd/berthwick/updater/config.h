// The updater section of berthwick's configuration (variables UPDATER_...).
#pragma once

#include <cstdint>
#include <string>

#include "internal/vault/vault.h"
#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace berthwick::updater {

// The verifier word of the two signer settings.
inline constexpr std::string_view kSignerVerifierWord = "corvel-signer";

struct Config {
  // Where installers are downloaded to, relative to the content directory.
  std::string DownloadPath = "installers";
  // The version cache's vault file, relative to the content directories.
  std::string FileVaultPath = "modules";
  // "file" or "volatile", for the version cache and the self-update vault alike.
  agent::vault::VaultType VaultType = "file";
  // Read by nothing.
  bool AwsCredentialsAllowNoCredentials = false;
  std::string AwsEcrRegion = "us-east-1";
  base::Duration AwsEcrTokenExpiryBuffer = base::minutes(30);
  std::string SignerVerifierName = std::string(kSignerVerifierWord);
  std::string SignerPluginPathSuffix = std::string(kSignerVerifierWord);
  // The self-update guard interval and the bound of its random delay, before their clamps.
  base::Duration SelfUpdateBuffer = base::minutes(35);
  base::Duration SelfUpdateJitter = base::minutes(10);
  // The self-update vault's file, relative to the content directories.
  std::string SelfUpdateFileVaultPath = "selfupdate";
  // Read by nothing.
  base::Duration RequestTimeout = base::seconds(60);
  // The bounds of one installer download: its size in bytes, and how long it may receive nothing.
  uint64_t MaxInstallerSize = uint64_t{2} << 30;
  base::Duration DownloadStallTimeout = base::minutes(2);
  // The slowest rate, in bytes a second over DownloadStallTimeout, that a download may keep; 0
  // for none.
  uint64_t DownloadLowSpeedLimit = 1024;
};

void Declare(wirekit::fxenv::Fields& f, Config& c);

// The settings the downloads cannot run with: a zero size or a stall time that is not positive.
base::Error CheckConfig(const Config& c);

}  // namespace berthwick::updater
