/*
 * Defines the error values the identity code shares and binds its settings to configuration
 * fields. The overload for Config registers the mock values, the parts of the request URLs and the
 * time limits, and nests the file vault and setup settings as records. The values are used later,
 * when NewKestle builds the identity and when Authenticate asks for a token.
 */
#include "cmd/shell/kestle/kestle.h"

namespace shell::kestle {

// Wrapped by Authenticate when the agent ID or secret is empty, before a request is made.
const base::Error errSanityCheckFail = base::Error::New("sanity check failed");
const base::Error errEmptyJWT = base::Error::New("empty JWT");
const base::Error errEnduserExtract = base::Error::New("error extracting end user");
const base::Error errEnduserCreate = base::Error::New("error creating end user");
// Returned by syncStoreFromBackup, and through setInstallationValues it makes NewKestle fail.
const base::Error errIncompleteBackup = base::Error::New("incomplete backup data detected; not syncing with store");

void Declare(wirekit::fxenv::Fields& f, FileVaultConfig& c) {
  f.Field("Path", c.Path, {.desc = "The path to the file to use as the file vault"});
}

void Declare(wirekit::fxenv::Fields& f, SetupConfig& c) {
  f.Field("FileName", c.FileName,
          {.desc = "The install file's name in the shell's data directory, read at the first start.",
           .split_words = true});
}

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("VaultType", c.VaultType,
          {.desc = "The type of vault to use.", .split_words = true, .type_name = "VaultType"});
  f.Record("FileVault", c.FileVault, {.split_words = true});
  // A non-empty mock ID or secret is written to the vault by setMockValues before the stored
  // identity is read, so it replaces what was there. An empty one leaves the vault alone.
  f.Field("MockTenantID", c.MockTenantID,
          {.desc = "A mock tenant ID. Provide this to skip registration.", .split_words = true});
  f.Field("MockTarnwayID", c.MockTarnwayID,
          {.desc = "A mock tarnway UUID. Provide this to skip registration.", .split_words = true});
  f.Field("MockTarnwaySecret", c.MockTarnwaySecret,
          {.desc = "A mock tarnway secret. Must be Base64 encoded. Provide this to skip registration.",
           .split_words = true,
           .secret = true});
  // Unlike the other mock values this one is set as the current token and not written to the
  // vault.
  f.Field("MockAuthenticationJwt", c.MockAuthenticationJwt,
          {.desc = "A mock authenticate JWT. Provide this to skip authentication.", .split_words = true, .secret = true});
  f.Field("RegisterEndpointURLSuffix", c.RegisterEndpointURLSuffix,
          {.desc = "URL suffix for Tarnway registration API.", .split_words = true});
  // Authenticate joins the URL in this order: API host, GatewayURLPrefix, tenant ID,
  // AuthURLPrefix, agent ID, GatewayURLSuffix. It adds no slashes, so the settings must bring
  // their own.
  f.Field("GatewayURLPrefix", c.GatewayURLPrefix,
          {.desc = "prefix for the auth gateway URL", .split_words = true});
  f.Field("GatewayURLSuffix", c.GatewayURLSuffix,
          {.desc = "Suffix for the auth gateway URL", .split_words = true});
  f.Field("AuthURLPrefix", c.AuthURLPrefix,
          {.desc = "Prefix for endUser create API.", .split_words = true});
  f.Field("JwtHeader", c.JwtHeader,
          {.desc = "custom header for JWTs.", .split_words = true});
  // Also the timeout of the token request in Authenticate.
  f.Field("RegistrationReqTimeout", c.RegistrationReqTimeout,
          {.desc = "Request timeout for enduser registration.", .split_words = true});
  f.Field("MaxOcraRetryDuration", c.MaxOcraRetryDuration,
          {.desc = "Time after which Shell stops ocra http retries. Set this to 0 to retry forever.",
           .split_words = true});
  f.Record("Setup", c.Setup);
  f.Field("CredsRequestTimeout", c.CredsRequestTimeout,
          {.desc = "How long to wait before timing out the request.", .split_words = true});
  f.Field("CredsPollingInterval", c.CredsPollingInterval,
          {.desc = "Time interval between 2 creds pull request.", .split_words = true});
}

}  // namespace shell::kestle
