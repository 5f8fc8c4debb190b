/*
 * Ties the members of Config to the variables they are loaded from and checks the two values a
 * download cannot do without. Declare passes the loader a name, the member itself and a help text
 * for each setting, and the defaults stay in the member initialisers. CheckConfig looks at values,
 * so it is of use only after a load has filled the Config.
 */
#include "cmd/berthwick/updater/config.h"

namespace berthwick::updater {

// With split_words a field name is broken at its capitals to form the variable:
// DownloadLowSpeedLimit in the section Updater is read from UPDATER_DOWNLOAD_LOW_SPEED_LIMIT.
// Renaming a field here therefore renames the variable that installations set.
void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("DownloadPath", c.DownloadPath,
          {.desc = "The directory path where installers are downloaded to", .split_words = true});
  f.Field("FileVaultPath", c.FileVaultPath,
          {.desc = "The path to the file to use as the file vault", .split_words = true});
  f.Field("VaultType", c.VaultType,
          {.desc = "The type of vault to use.", .split_words = true, .type_name = "VaultType"});
  f.Field("AwsCredentialsAllowNoCredentials", c.AwsCredentialsAllowNoCredentials,
          {.desc = "Read by nothing. Whether to not return an error if no credentials provided", .split_words = true});
  f.Field("AwsEcrRegion", c.AwsEcrRegion,
          {.desc = "Read by nothing. The region of the container registry.", .split_words = true});
  f.Field("AwsEcrTokenExpiryBuffer", c.AwsEcrTokenExpiryBuffer,
          {.desc = "Read by nothing. A new registry token is fetched when the previous one expires within this long "
                   "of now",
           .split_words = true});
  f.Field("SignerVerifierName", c.SignerVerifierName,
          {.desc = "Read by nothing. The name of the verifier to use.", .split_words = true});
  f.Field("SignerPluginPathSuffix", c.SignerPluginPathSuffix,
          {.desc = "Read by nothing. The plugin path used by the verifier.", .split_words = true});
  f.Field("SelfUpdateBuffer", c.SelfUpdateBuffer,
          {.desc = "How long to wait between self-update attempts", .split_words = true});
  f.Field("SelfUpdateJitter", c.SelfUpdateJitter,
          {.desc = "Upper bound for random jitter to add to self-update attempts", .split_words = true});
  f.Field("SelfUpdateFileVaultPath", c.SelfUpdateFileVaultPath,
          {.desc = "The path to the file to use as the self-update file vault",
           .split_words = true});
  f.Field("RequestTimeout", c.RequestTimeout,
          {.desc = "Read by nothing: a download has no overall time limit, only UPDATER_DOWNLOAD_STALL_TIMEOUT.",
           .split_words = true});
  f.Field("MaxInstallerSize", c.MaxInstallerSize,
          {.desc = "The largest installer, in bytes, that is downloaded",
           .split_words = true});
  f.Field("DownloadStallTimeout", c.DownloadStallTimeout,
          {.desc = "How long a download may receive nothing before it fails",
           .split_words = true});
  // With the defaults, 1024 bytes a second over 2 minutes comes to 122880 bytes per window.
  f.Field("DownloadLowSpeedLimit", c.DownloadLowSpeedLimit,
          {.desc = "The slowest rate, in bytes a second over the stall timeout, that a download may keep (0: no floor)",
           .split_words = true});
}

// Stops at the first bad value, so with both wrong only the size is reported. The variable names
// in the messages are written by hand and must follow any rename in Declare.
base::Error CheckConfig(const Config& c) {
  if (c.MaxInstallerSize == 0) {
    return base::Error::New("invalid configuration: UPDATER_MAX_INSTALLER_SIZE is 0; it must be at least 1");
  }
  return wirekit::fxenv::RequirePositiveDuration("UPDATER_DOWNLOAD_STALL_TIMEOUT", c.DownloadStallTimeout);
}

}  // namespace berthwick::updater
