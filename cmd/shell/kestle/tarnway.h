// The implementation behind Tarnway and the steps of enrolment, for the package and its tests.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/shell/kestle/kestle.h"
#include "cmd/shell/kestle/poller.h"
#include "internal/vault/filevault/filevault.h"
#include "libs/base/waitgroup.h"

namespace shell::kestle {

// The registry key of the identity's backup (local machine).
inline constexpr const char* kBackupKeyPath = "SOFTWARE\\Corvel\\Corvel Agent";

// The create call's retry budget when the registration token cannot be read.
inline constexpr base::Duration defaultMaxRetryDuration = std::chrono::hours(4);

// The bound of the whole assembly-time registration attempt; running out counts as a transient
// failure, which the start hook retries.
inline constexpr base::Duration kAttemptRegistrationLimit = std::chrono::seconds(20);

struct backupData {
  std::string tenantID;
  std::string tarnwayID;
  std::string tarnwaySecret;  // raw bytes
};

class TarnwayImpl final : public Tarnway {
 public:
  base::Error Authenticate(const base::Context& ctx, bool withRetry) override;
  kestle::EndUser EndUser() const override { return endUser; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {endUser.secret, {}}; }
  std::string GetCorvelHostWithCluster(const std::string& host) const override;
  std::string GetCorvelURLWithCluster(const std::string& url) const override;
  std::shared_ptr<kestle::JWT> JWT() const override { return jwt; }
  kestle::Tenant Tenant() const override { return tenant; }

  bool isRegistered() const { return !endUser.ID.empty() && !endUser.secret.empty(); }
  std::string Cluster() const;
  void SetCluster(std::string c);

  // Registry backup.
  base::Error backUpAgentData();
  base::Error loadAgentDataFromBackup();
  base::Error syncStoreFromBackup();
  base::Result<std::string> encrypt(const std::string& text) const;
  base::Result<std::string> decrypt(const std::string& text) const;

  agent::fxlog::Logger logger;
  std::string apiHost;
  Config cfg;
  std::shared_ptr<kestle::setup> setup;
  kestle::Tenant tenant;
  kestle::EndUser endUser;
  std::shared_ptr<kestle::JWT> jwt = std::make_shared<kestle::JWT>();
  std::shared_ptr<agent::vault::Vault> secretStore;
  std::shared_ptr<CredentialPoller> credsPoller;
  backupData backup;
  std::string backupKey;
  // The polling task of the telemetry credentials and the log agent restarts it starts, ended by
  // the enrolment hook's context; the hook's stop waits for them.
  std::shared_ptr<base::WaitGroup> pollerTasks = std::make_shared<base::WaitGroup>();
  // The clock of the handshakes and of the retries.
  base::Clock* clock = &base::SystemClock();

 private:
  mutable std::shared_mutex clusterMu_;
  std::string cluster_;
};

base::Result<std::shared_ptr<TarnwayImpl>> NewKestle(const Config& cfg, const shell::build::Variables& variables,
                                                     const agent::fxlog::Logger& logger,
                                                     std::shared_ptr<agent::vault::Vault> store,
                                                     std::shared_ptr<kestle::setup> setupHandler,
                                                     std::shared_ptr<CredentialPoller> credsPoller,
                                                     const agent::vault::Config& vaultCfg);

// Registration. `ctx` bounds the handshake and the create call with their retries.
base::Error retrieveRegistrationJWT(const base::Context& ctx, TarnwayImpl& t, bool withRetry);
base::Error registerAgent(const base::Context& ctx, TarnwayImpl& t, bool withRetry);
base::Error attemptRegistration(const base::Context& root, const agent::fxlog::Logger& logger, TarnwayImpl& t);
base::Result<kestle::EndUser> CreateEndUser(const base::Context& ctx, const std::string& registrationJWT,
                                            const TarnwayImpl& t, bool withRetry);
// The retry budget of the create call for a registration token, counted from `now`.
base::Duration createRetryBudget(const agent::fxlog::Logger& logger, const std::string& token, base::TimePoint now);
std::string buildEndUserCreateBody(const std::string& tenantID, const std::string& biosSerial);
// Whether `id` has the form of the agent IDs the cloud issues: a UUID's text, or at most 36
// characters of 0-9, A-Z, a-z and "-".
bool isAgentID(std::string_view id);
// A JSON text parsed; on failure the parser's own error, without the text it last read (which may
// be part of a secret).
base::Result<nlohmann::json> parseJSON(std::string_view text);
base::Result<kestle::EndUser> extractEnduserIDAndSecret(const agent::fxlog::Logger& logger, const std::string& body,
                                                        const std::string& siteSecret);

// The first poll of the telemetry credentials, then the polling task (never fails).
base::Error startCredentialPoller(const base::Context& ctx, const agent::setup::CommonContentDir& commonContentDir,
                                  TarnwayImpl& t);

// The start-hook step: authenticates unless a mock token is in use.
base::Error authenticate(const base::Context& ctx, TarnwayImpl& t);
// Removes the site secret from the vault and from memory.
base::Error cleanUp(TarnwayImpl& t);
// The enrolment and authentication hook.
void addRegAuthStartupHook(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<TarnwayImpl> t,
                           const agent::setup::CommonContentDir& commonContentDir);

// Site key decoding: the JSON {"tenantId", "siteSecret"} in one of four Base64 alphabets.
base::Result<SetupVariables> decodeSiteKey(const agent::fxlog::Logger& logger, const std::string& value);

// What Module gives NewVault: the file vault and the migration wrapper of package filevault.
base::Result<std::shared_ptr<agent::vault::Vault>> openFileVault(const agent::vault::FileConfig& c,
                                                                 const agent::fxlog::Logger& logger,
                                                                 const std::string& path, const std::string& previous);
base::Result<std::shared_ptr<agent::vault::FileVaultMigrationWrapper>> openFileVaultMigrationWrapper(
    const agent::vault::FileConfig& c, const agent::fxlog::Logger& logger, const std::string& path);
base::Error migrateFromFileVault(const agent::fxlog::Logger& logger, agent::vault::FileVaultMigrationWrapper& wrapper,
                                 agent::vault::Vault& target);

}  // namespace shell::kestle
