// Construction of the identity, authentication and the enrolment hook.
#include <mutex>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/ocra/ocra.h"
#include "internal/util/util.h"
#include "libs/base/cut.h"
#include "libs/core/base64.h"

namespace shell::kestle {

namespace {

// Writes the mocks under the same vault keys as real values, so the later steps of NewKestle pick
// them up by their ordinary reads. It must therefore run before those steps.
base::Error setMockValues(TarnwayImpl& t) {
  const Config& c = t.cfg;
  if (!c.MockTenantID.empty()) {
    t.logger.Warnf("setting mock tenant ID: {}", c.MockTenantID);
    if (t.secretStore->Set(kTenantID, c.MockTenantID)) return base::Error::New("failed to set mock tenant ID");
  }
  if (!c.MockTarnwayID.empty()) {
    t.logger.Warnf("setting mock tarnway ID: {}", c.MockTarnwayID);
    if (t.secretStore->Set(kTarnwayID, c.MockTarnwayID)) return base::Error::New("failed to set mock tarnway ID");
  }
  if (!c.MockTarnwaySecret.empty()) {
    t.logger.Warn("setting mock tarnway secret");
    // Stored as configured, without a check of the Base64; a bad value fails later, when
    // setRegistrationValues decodes it.
    if (t.secretStore->Set(kTarnwaySecret, c.MockTarnwaySecret)) {
      return base::Error::New("failed to set mock tarnway secret");
    }
  }
  if (!c.MockAuthenticationJwt.empty()) {
    t.logger.Warn("setting mock authentication jwt");
    t.jwt->Set(c.MockAuthenticationJwt);
  }
  return {};
}

// A stored value; found = false when the key is missing, an error for any other failure.
struct lookup {
  // Three outcomes: found with a value, missing (found is false and err is empty), or failed (err
  // is set). Callers must check err before they take found = false to mean missing.
  std::string value;
  bool found = false;
  base::Error err;
};
lookup read(agent::vault::Vault& v, const char* key) {
  auto r = v.Get(key);
  if (r) return {*r, true, {}};
  if (base::Is(r.error(), agent::vault::ErrMissingVaultData)) return {};
  return {{}, false, r.error()};
}

// Whether the vault holds neither an agent ID nor an agent secret. A read error counts as
// holding them: what is stored is then kept, and its later read reports the error.
bool neverRegistered(agent::vault::Vault& v) {
  // Both entries must be plainly missing. An agent ID without a secret, or the reverse, already
  // counts as registered, and so does a failed read of either.
  lookup id = read(v, kTarnwayID);
  lookup secret = read(v, kTarnwaySecret);
  return !id.found && !id.err && !secret.found && !secret.err;
}

// Settles the tenant ID and site secret from the first source that has them: the vault, then the
// registry backup, then the install file. An install file may also replace a stored tenant, under
// the conditions below.
base::Error setInstallationValues(TarnwayImpl& t) {
  bool firstInstall = false;
  // A stored tenant whose agent never registered gives way to a new install file, so that a
  // corrected file mends a site secret the cloud refused. A registered agent, and a tenant the
  // configuration sets, are never replaced by one.
  bool replaceTenant = false;
  lookup id = read(*t.secretStore, kTenantID);
  if (id.err) return base::Wrapf("failed to retrieve tenant ID: {}", id.err);
  if (id.found) {
    t.tenant.ID = id.value;
    // All three must hold. For example, with a tenant stored, no mock tenant, no agent ID or
    // secret and an install file present, the file wins; once an agent ID is stored, the same file
    // is not loaded.
    replaceTenant = t.cfg.MockTenantID.empty() && neverRegistered(*t.secretStore) && t.setup->Present();
  } else {
    t.logger.Info("no agent data found in vault, checking backup");
    // A failed load is not fatal, because a first install may have no backup key at all. The
    // tenant ID found in the backup, not this error, decides which way to go.
    if (base::Error err = t.loadAgentDataFromBackup()) t.logger.Warnf("failed to load agent data from backup: {}", err);
    if (!t.backup.tenantID.empty()) {
      t.tenant.ID = t.backup.tenantID;
      t.logger.Warn("loaded agent data from backup, syncing with store");
      // Puts the agent's ID and secret into the vault as well, where setRegistrationValues reads
      // them next, so the agent comes up registered. A partial backup stops the start here instead
      // of leading to a first install.
      if (base::Error err = t.syncStoreFromBackup()) return base::Wrapf("failed to sync store with backup: {}", err);
    } else {
      t.logger.Warn("no agent data found in backup");
      firstInstall = true;
    }
  }
  if (firstInstall || replaceTenant) {
    t.logger.Info(firstInstall ? "first install detected" : "install file found for an agent that never registered");
    t.logger.Info("loading setup variables");
    auto vars = t.setup->LoadVariables();
    if (!vars) return base::Wrapf("failed to load setup variables: {}", vars.error());
    t.tenant.ID = vars->TenantID;
    t.tenant.secret = vars->SiteSecret;
    t.logger.Info("storing setup variables in the vault");
    // The vault write must succeed before ClearVariables runs below. If it fails, the function
    // returns with the setup variables uncleared, and the next start can load them again.
    if (base::Error err = t.secretStore->SetMultiple({{kTenantID, vars->TenantID}, {kTenantSecret, vars->SiteSecret}})) {
      return base::Wrapf("failed to store setup variables in the vault: {}", err);
    }
  } else {
    // A missing site secret is normal and gives an empty string: cleanUp removes it from the vault
    // once the agent is registered.
    lookup secret = read(*t.secretStore, kTenantSecret);
    if (secret.err) return base::Wrapf("failed to retrieve tenant secret: {}", secret.err);
    t.tenant.secret = secret.value;
  }
  t.logger.Info("clearing setup variables");
  // Reached on both branches, so setup variables are also cleared on a start that took the tenant
  // from the vault or the backup.
  if (base::Error err = t.setup->ClearVariables()) return base::Wrapf("failed to clear setup variables: {}", err);
  return {};
}

// Loads the agent's identity from the vault, after setMockValues and any restore from backup have
// written theirs. A missing ID or secret is left empty and is not an error; a secret that is not
// valid Base64 is.
base::Error setRegistrationValues(TarnwayImpl& t) {
  lookup id = read(*t.secretStore, kTarnwayID);
  if (id.err) return base::Wrapf("failed to retrieve tarnway ID: {}", id.err);
  lookup secret = read(*t.secretStore, kTarnwaySecret);
  if (secret.err) return base::Wrapf("failed to retrieve tarnway secret: {}", secret.err);
  std::string raw;
  if (secret.found) {
    auto decoded = core::DecodeStdBase64(secret.value);
    if (!decoded) return base::Wrapf("failed to decode tarnway secret: {}", decoded.error());
    raw = *decoded;
  }
  t.endUser = kestle::EndUser{id.value, raw};
  return {};
}

}  // namespace

// Returns a copy made under the shared lock, so the caller's string stays valid when SetCluster
// replaces the name on another thread.
std::string TarnwayImpl::Cluster() const {
  std::shared_lock lock(clusterMu_);
  return cluster_;
}

void TarnwayImpl::SetCluster(std::string c) {
  std::unique_lock lock(clusterMu_);
  cluster_ = std::move(c);
}

std::string TarnwayImpl::GetCorvelHostWithCluster(const std::string& host) const {
  return agent::util::GetCorvelHostWithCluster(host, Cluster());
}

std::string TarnwayImpl::GetCorvelURLWithCluster(const std::string& url) const {
  return agent::util::GetCorvelURLWithCluster(logger, url, Cluster());
}

// Asks the gateway for a token, proving the agent's identity with its secret, and stores the
// result in `jwt`. On failure the token and cluster already held are left as they were.
base::Error TarnwayImpl::Authenticate(const base::Context& ctx, bool withRetry) {
  if (endUser.ID.empty() || endUser.secret.empty()) {
    return base::Wrapf("missing agent ID or secret: {}", errSanityCheckFail);
  }
  // The IDs are escaped as path segments, so a slash or question mark in one cannot change the
  // shape of the URL. The cluster from an earlier answer is applied to the whole URL.
  const std::string url =
      GetCorvelURLWithCluster(apiHost + cfg.GatewayURLPrefix + agent::util::EscapePathSegment(tenant.ID) +
                              cfg.AuthURLPrefix + agent::util::EscapePathSegment(endUser.ID) + cfg.GatewayURLSuffix);
  logger.Info("Requesting Auth JWT", {{"URL", url}});
  agent::ocra::RequestParams p;
  p.URL = url;
  p.JWTHeader = cfg.JwtHeader;
  // A copy, because the parameters are moved into the request while endUser must keep its secret
  // for the next one.
  p.Secret.assign(endUser.secret.begin(), endUser.secret.end());
  p.Timeout = cfg.RegistrationReqTimeout;
  p.MaxRetryTime = cfg.MaxOcraRetryDuration;
  p.WithRetry = withRetry;
  agent::ocra::JWTResult r = agent::ocra::RequestJWT(ctx, logger, std::move(p), *clock);
  if (r.error) return r.error;
  logger.Info("Successfully received JWT.");
  // An answer without a cluster keeps the one already known. The cluster is set before the token,
  // so code that sees the new token also finds its cluster in place.
  if (!r.cluster.empty()) {
    logger.Infof("redirected to cluster {}", base::CutText(r.cluster));
    SetCluster(r.cluster);
  }
  jwt->Set(r.jwt);
  return {};
}

// Builds the identity in three steps whose order matters: mocks go into the vault, then the tenant
// is settled, then the agent's ID and secret are read. A failure in one of them means no object is
// returned.
base::Result<std::shared_ptr<TarnwayImpl>> NewKestle(const Config& cfg, const shell::build::Variables& variables,
                                                     const agent::fxlog::Logger& logger,
                                                     std::shared_ptr<agent::vault::Vault> store,
                                                     std::shared_ptr<kestle::setup> setupHandler,
                                                     std::shared_ptr<CredentialPoller> credsPoller,
                                                     const agent::vault::Config& vaultCfg) {
  auto t = std::make_shared<TarnwayImpl>();
  t->logger = logger;
  t->apiHost = variables.KestleAPIHost;
  t->cfg = cfg;
  t->setup = std::move(setupHandler);
  t->secretStore = std::move(store);
  t->credsPoller = std::move(credsPoller);
  // Must be set before setInstallationValues, which may decrypt the backup with it. It comes from
  // the file vault's settings whichever vault type is configured.
  t->backupKey = vaultCfg.File.EncryptionKeyBase64;
  if (base::Error err = setMockValues(*t)) return base::Wrapf("failed to set mock values: {}", err);
  if (base::Error err = setInstallationValues(*t)) return base::Wrapf("failed to set installation values: {}", err);
  if (base::Error err = setRegistrationValues(*t)) return base::Wrapf("failed to set registration values: {}", err);
  // The clock is not assigned here. Module does that before it calls attemptRegistration or adds
  // the hook, and Authenticate dereferences it.
  return t;
}

// The request is skipped only when a token is held and a mock token is configured. A real token
// obtained earlier does not count, so without a mock each call fetches a new one.
base::Error authenticate(const base::Context& ctx, TarnwayImpl& t) {
  if (!t.jwt->Get().empty() && !t.cfg.MockAuthenticationJwt.empty()) {
    t.logger.Infof("Agent {} is already authenticated", t.endUser.ID);
    return {};
  }
  return t.Authenticate(ctx, true);
}

base::Error cleanUp(TarnwayImpl& t) {
  // A secret already gone is fine: that is the usual case on starts after the one that registered
  // the agent.
  if (base::Error err = t.secretStore->Remove(kTenantSecret); err && !base::Is(err, agent::vault::ErrMissingVaultData)) {
    return base::Wrapf("failed to clean up: {}", err);
  }
  t.tenant.secret.clear();
  return {};
}

// Adds the start and stop steps of enrolment. Both closures share ownership of the identity, so it
// lives at least as long as the hook.
void addRegAuthStartupHook(const base::Context& root, wirekit::fx::Lifecycle& lc, std::shared_ptr<TarnwayImpl> t,
                           const agent::setup::CommonContentDir& commonContentDir) {
  // The start step works under this context and ignores the one it is handed, so the poller is not
  // tied to the start call and runs until the stop step cancels it.
  const base::Context ctx = base::Context::WithCancel(root);
  lc.Append(wirekit::fx::Hook{
      "kestle",
      [ctx, t, commonContentDir](const base::Context&) -> base::Error {
        // An agent that is not registered first gets a registration token, then the poller is
        // started for registered and unregistered agents alike, and only then is registration
        // made. This is why isRegistered is asked twice.
        if (!t->isRegistered()) {
          if (base::Error err = retrieveRegistrationJWT(ctx, *t, true)) {
            return base::Wrapf("failed to retrieve registration JWT: {}", err);
          }
        }
        if (base::Error err = startCredentialPoller(ctx, commonContentDir, *t)) {
          return base::Wrapf("failed to start credential poller: {}", err);
        }
        if (!t->isRegistered()) {
          if (base::Error err = registerAgent(ctx, *t, true)) return base::Wrapf("failed to register: {}", err);
        }
        // Only reached with a registered agent or after registerAgent succeeded, so a failed
        // registration keeps the site secret for the next start.
        if (base::Error err = cleanUp(*t)) return err;
        if (base::Error err = authenticate(ctx, *t)) return base::Wrapf("failed to authenticate: {}", err);
        return {};
      },
      [ctx, t](const base::Context& stop) -> base::Error {
        // Cancelled before the wait, since the poller's tasks run under this context and are told
        // by it to end.
        ctx.Cancel();
        if (!t->pollerTasks->Wait(stop)) return base::Error::New("the credential poller's tasks did not end in time");
        return {};
      }});
}

// Wires the parts together: vault, credential poller, identity, then the lifecycle hook. An error
// at any step is returned at once and leaves the lifecycle without the hook.
base::Result<std::shared_ptr<Tarnway>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                              const ModuleInputs& in, base::Clock& clock) {
  auto store = NewVault(in.cfg, in.vaultCfg, in.logger, in.osVault, in.contentDir, in.contentDirPrevious, openFileVault,
                        openFileVaultMigrationWrapper);
  if (!store) return store.error();
  auto poller = NewCredentialPoller(in.cfg, in.variables, in.logger, NewHTTPClient(in.cfg, clock));
  auto t = NewKestle(in.cfg, in.variables, in.logger, *store, NewSetupHandler(in.logger, in.cfg, in.contentDir),
                     poller, in.vaultCfg);
  if (!t) return t.error();
  (*t)->clock = &clock;
  // Runs during construction, ahead of the hook. If it registers the agent, the hook finds
  // isRegistered true and skips its own registration steps.
  if (base::Error err = attemptRegistration(root, in.logger, **t)) return err;
  addRegAuthStartupHook(root, lc, *t, in.commonContentDir);
  return std::shared_ptr<Tarnway>(*t);
}

}  // namespace shell::kestle
