#include "cmd/berthwick/updater/config.h"

namespace berthwick::updater {

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("DownloadPath", c.DownloadPath,
          {.default_value = "installers", .desc = "The directory path where installers are downloaded to", .split_words = true});
  f.Field("FileVaultPath", c.FileVaultPath,
          {.default_value = "modules", .desc = "The path to the file to use as the file vault", .split_words = true});
  f.Field("VaultType", c.VaultType,
          {.default_value = "file", .desc = "The type of vault to use.", .split_words = true, .type_name = "VaultType"});
  f.Field("AwsCredentialsAllowNoCredentials", c.AwsCredentialsAllowNoCredentials,
          {.default_value = "false", .desc = "Whether to not return an error if no credentials provided", .split_words = true});
  f.Field("AwsEcrRegion", c.AwsEcrRegion, {.default_value = "us-east-1", .split_words = true});
  f.Field("AwsEcrTokenExpiryBuffer", c.AwsEcrTokenExpiryBuffer,
          {.default_value = "30m",
           .desc = "A new token is retrieved if the previous is set to expire within <buffer> minutes of now",
           .split_words = true});
  f.Field("SignerVerifierName", c.SignerVerifierName,
          {.default_value = kSignerVerifierWord, .desc = "The name of the verifier to use.", .split_words = true});
  f.Field("SignerPluginPathSuffix", c.SignerPluginPathSuffix,
          {.default_value = kSignerVerifierWord, .desc = "The plugin path used by the verifier.", .split_words = true});
  f.Field("SelfUpdateBuffer", c.SelfUpdateBuffer,
          {.default_value = "35m", .desc = "How long to wait between self-update attempts", .split_words = true});
  f.Field("SelfUpdateJitter", c.SelfUpdateJitter,
          {.default_value = "10m", .desc = "Upper bound for random jitter to add to self-update attempts", .split_words = true});
  f.Field("SelfUpdateFileVaultPath", c.SelfUpdateFileVaultPath,
          {.default_value = "selfupdate",
           .desc = "The path to the file to use as the self-update file vault",
           .split_words = true});
  f.Field("RequestTimeout", c.RequestTimeout, {.default_value = "60s", .split_words = true});
  f.Field("MaxInstallerSize", c.MaxInstallerSize,
          {.default_value = "2147483648",
           .desc = "The largest installer, in bytes, that is downloaded",
           .split_words = true});
  f.Field("DownloadStallTimeout", c.DownloadStallTimeout,
          {.default_value = "2m",
           .desc = "How long a download may receive nothing before it fails",
           .split_words = true});
  f.Field("DownloadLowSpeedLimit", c.DownloadLowSpeedLimit,
          {.default_value = "1024",
           .desc = "The slowest rate, in bytes a second over the stall timeout, that a download may keep (0: no floor)",
           .split_words = true});
}

base::Error CheckConfig(const Config& c) {
  if (c.MaxInstallerSize == 0) {
    return base::Error::New("invalid configuration: UPDATER_MAX_INSTALLER_SIZE is 0; it must be at least 1");
  }
  return wirekit::fxenv::RequirePositiveDuration("UPDATER_DOWNLOAD_STALL_TIMEOUT", c.DownloadStallTimeout);
}

}  // namespace berthwick::updater
