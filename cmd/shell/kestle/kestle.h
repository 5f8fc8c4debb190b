// The agent's identity: who the shell is (tenant and agent), how it enrols with the cloud and how
// it keeps its bearer token. One TarnwayImpl per shell process, handed to every other component
// as the interface Tarnway.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "cmd/shell/build/build.h"
#include "internal/fxlog/logger.h"
#include "internal/setup/setup.h"
#include "internal/vault/config.h"
#include "internal/vault/vault.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::kestle {

struct FileVaultConfig {
  std::string Path = "kestle";
};

struct SetupConfig {
  std::string FileName = "creds";
};

// The section KESTLE_ of the shell's configuration.
struct Config {
  agent::vault::VaultType VaultType = "file";
  FileVaultConfig FileVault;
  std::string MockTenantID;
  std::string MockTarnwayID;
  std::string MockTarnwaySecret;
  std::string MockAuthenticationJwt;
  std::string RegisterEndpointURLSuffix = "/v2/command";
  std::string GatewayURLPrefix = "/v2/end-user/tenants/";
  std::string GatewayURLSuffix = "/jwt";
  std::string AuthURLPrefix = "/end-user-agents/";
  std::string JwtHeader = "x-corvel-authentication-context";
  base::Duration RegistrationReqTimeout = base::seconds(25);
  base::Duration MaxOcraRetryDuration = base::hours(24);
  SetupConfig Setup;
  base::Duration CredsRequestTimeout = base::seconds(30);
  base::Duration CredsPollingInterval = base::hours(1);
};

void Declare(wirekit::fxenv::Fields& f, FileVaultConfig& c);
void Declare(wirekit::fxenv::Fields& f, SetupConfig& c);
void Declare(wirekit::fxenv::Fields& f, Config& c);

// Fixed errors, compared with base::Is.
extern const base::Error errSanityCheckFail;  // "sanity check failed"
extern const base::Error errEmptyJWT;         // "empty JWT"
extern const base::Error errEnduserExtract;   // "error extracting end user"
extern const base::Error errEnduserCreate;    // "error creating end user"
extern const base::Error errIncompleteBackup; // "incomplete backup data detected; not syncing with store"

// Vault keys of the identity.
inline constexpr const char* kTenantID = "TENANT_ID";
inline constexpr const char* kTenantSecret = "TENANT_SECRET";
inline constexpr const char* kTarnwayID = "TARNWAY_ID";
inline constexpr const char* kTarnwaySecret = "TARNWAY_SECRET";

// The bearer token shared by every user; a reader always sees a whole token.
class JWT {
 public:
  std::string Get() const {
    std::shared_lock lock(mu_);
    return val_;
  }
  void Set(std::string val) {
    std::unique_lock lock(mu_);
    val_ = std::move(val);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string val_;
};

struct Tenant {
  std::string ID;
  std::string secret;  // the site secret's Base64 text, only until enrolment ends
};

struct EndUser {
  std::string ID;
  std::string secret;  // the raw agent secret (bytes)
};

class Tarnway {
 public:
  virtual ~Tarnway() = default;
  // A new agent token in the holder.
  virtual base::Error Authenticate(const base::Context& ctx, bool withRetry) = 0;
  virtual kestle::EndUser EndUser() const = 0;
  // The raw agent secret; the error is always absent.
  virtual std::pair<std::string, base::Error> EndUserSecret() const = 0;
  virtual std::string GetCorvelHostWithCluster(const std::string& host) const = 0;
  virtual std::string GetCorvelURLWithCluster(const std::string& url) const = 0;
  virtual std::shared_ptr<kestle::JWT> JWT() const = 0;
  virtual kestle::Tenant Tenant() const = 0;
};

// What the install file yields; the site secret stays in its Base64 form.
struct SetupVariables {
  std::string TenantID;
  std::string SiteSecret;
};

// The install file handler: read on a first install (or while the agent is not registered),
// deleted at every start.
class setup {
 public:
  virtual ~setup() = default;
  virtual base::Error ClearVariables() = 0;
  // The tenant ID and site secret, every value checked: an error leaves nothing to store.
  virtual base::Result<SetupVariables> LoadVariables() = 0;
  // Whether the install file is there.
  virtual bool Present() = 0;
};

std::shared_ptr<setup> NewSetupHandler(const agent::fxlog::Logger& logger, const Config& cfg,
                                       const agent::setup::ContentDir& contentDir);

// The file vault at a path (with its older location) and the migration wrapper of an existing
// vault file, as NewVault builds them.
using NewFileVaultFunc = std::function<base::Result<std::shared_ptr<agent::vault::Vault>>(
    const agent::vault::FileConfig&, const agent::fxlog::Logger&, const std::string& path, const std::string& prev)>;
using NewMigrationWrapperFunc = std::function<base::Result<std::shared_ptr<agent::vault::FileVaultMigrationWrapper>>(
    const agent::vault::FileConfig&, const agent::fxlog::Logger&, const std::string& path)>;

// The secret store that holds the identity, chosen by KESTLE_VAULT_TYPE.
base::Result<std::shared_ptr<agent::vault::Vault>> NewVault(const Config& cfg, const agent::vault::Config& vaultCfg,
                                                            const agent::fxlog::Logger& logger,
                                                            std::shared_ptr<agent::vault::OSVault> osVault,
                                                            const agent::setup::ContentDir& contentDir,
                                                            const agent::setup::ContentDirPrevious& contentDirPrevious,
                                                            const NewFileVaultFunc& newFileVault,
                                                            const NewMigrationWrapperFunc& newFileVaultMigrationWrapper);

struct ModuleInputs {
  Config cfg;
  agent::vault::Config vaultCfg;
  shell::build::Variables variables;
  agent::fxlog::Logger logger;
  std::shared_ptr<agent::vault::OSVault> osVault;
  agent::setup::ContentDir contentDir;
  agent::setup::ContentDirPrevious contentDirPrevious;
  agent::setup::CommonContentDir commonContentDir;
};

// The group: chooses the vault, builds the identity (its handshakes and retries on `clock`), makes
// the assembly-time registration attempt and registers the enrolment and authentication hook. Its
// error fails the assembly.
base::Result<std::shared_ptr<Tarnway>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                              const ModuleInputs& in, base::Clock& clock);

}  // namespace shell::kestle
