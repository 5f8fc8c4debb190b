// The copy of the identity in the local-machine registry, so that an agent whose vault was lost
// restores its identity instead of registering again. The agent secret is sealed there under the
// file vault's key.
#include "cmd/shell/kestle/tarnway.h"
#include "libs/core/base64.h"
#include "libs/core/encryption.h"
#include "platform/registry.h"
#include "platform/syserror.h"

namespace shell::kestle {

namespace {

// Goes by the system error code carried in the error, so that an absent value can be told from a
// registry that could not be read.
bool notFound(const base::Error& err) {
  return agent::platform::SystemErrorCode(err) == agent::platform::kErrorFileNotFound;
}

// A value that does not exist reads as empty.
base::Result<std::string> readValue(const agent::platform::RegistryKey& key, const char* name) {
  // Failures other than a missing value are passed on, so a caller does not take an unreadable
  // value for an empty one.
  auto v = key.GetString(name);
  if (!v && notFound(v.error())) return std::string();
  return v;
}

// Closes the key on every way out of a function. It holds a reference, so it must be declared
// after the key it closes: locals are destroyed in reverse order, and the key is then still alive.
struct closeAtEnd {
  agent::platform::RegistryKey& key;
  ~closeAtEnd() { key.Close(); }
};

}  // namespace

namespace {

// The envelope operation `op` under the backup key; `what` names its failure.
base::Result<std::string> underBackupKey(const std::string& backupKey, const std::string& text, const char* what,
                                         base::Result<std::string> (*op)(std::string_view, std::string_view)) {
  // The key is held as Base64 and decoded at each call, so a malformed key shows up here as an
  // error before the operation runs.
  auto key = core::DecodeStdBase64(backupKey);
  if (!key) return base::Wrapf("failed to decode backup key: {}", key.error());
  auto out = op(text, *key);
  if (!out) return base::Wrapf("failed to {} value: {}", what, out.error());
  return out;
}

}  // namespace

// Must stay paired with decrypt: both use the V3 envelope and the same key, and a change to one
// alone would make stored secrets unreadable.
base::Result<std::string> TarnwayImpl::encrypt(const std::string& text) const {
  return underBackupKey(backupKey, text, "encrypt", core::EncryptV3);
}

base::Result<std::string> TarnwayImpl::decrypt(const std::string& text) const {
  return underBackupKey(backupKey, text, "decrypt", core::DecryptV3);
}

// Writes the identity held in memory to the registry, the IDs in the clear and the secret sealed.
// The first failure ends the write, and values already set stay set.
base::Error TarnwayImpl::backUpAgentData() {
  // The key is made when absent, for SYSTEM and Administrators only: it holds a secret.
  auto key = agent::platform::RegistryKey::Create(kBackupKeyPath, agent::platform::KeyProtection::kAdministratorsOnly);
  if (!key) return base::Wrapf("failed to create registry key: {}", key.error());
  closeAtEnd closer{*key};
  auto storedTenant = readValue(*key, kTenantID);
  if (!storedTenant) return base::Wrapf("failed to load tenant ID from the registry: {}", storedTenant.error());
  auto storedAgent = readValue(*key, kTarnwayID);
  if (!storedAgent) return base::Wrapf("failed to load agent ID from the registry: {}", storedAgent.error());
  // Both IDs must match for the write to be skipped. A newly made key reads as two empty IDs, so
  // it is filled as soon as either ID in memory is non-empty.
  if (*storedTenant == tenant.ID && *storedAgent == endUser.ID) {
    logger.Info("no change to tenant or agent ID; not backing anything up");
    return {};
  }
  // Empty fields are passed over here and below, so a value not known yet does not overwrite one
  // stored earlier.
  if (!tenant.ID.empty()) {
    if (base::Error err = key->SetString(kTenantID, tenant.ID)) {
      return base::Wrapf("failed to set tenant ID in the registry: {}", err);
    }
  }
  if (!endUser.ID.empty()) {
    if (base::Error err = key->SetString(kTarnwayID, endUser.ID)) {
      return base::Wrapf("failed to set agent ID in the registry: {}", err);
    }
  }
  if (!endUser.secret.empty()) {
    // The raw secret is put into Base64 before it is sealed; loadAgentDataFromBackup undoes the
    // two steps in the opposite order, decrypting first and then decoding.
    auto sealed = encrypt(core::EncodeStdBase64(endUser.secret));
    if (!sealed) return base::Wrapf("failed to encrypt agent secret for the registry: {}", sealed.error());
    if (base::Error err = key->SetString(kTarnwaySecret, *sealed)) {
      return base::Wrapf("failed to set agent secret in the registry: {}", err);
    }
  }
  return {};
}

// Fills `backup` field by field, so a failure part way leaves the earlier fields set.
// setInstallationValues only logs such a failure and then goes by whether backup.tenantID is
// empty.
base::Error TarnwayImpl::loadAgentDataFromBackup() {
  auto key = agent::platform::RegistryKey::Open(kBackupKeyPath);
  if (!key) return base::Wrapf("failed to open registry key: {}", key.error());
  closeAtEnd closer{*key};
  auto tenantID = readValue(*key, kTenantID);
  if (!tenantID) return base::Wrapf("failed to load tenant ID from the registry: {}", tenantID.error());
  backup.tenantID = *tenantID;
  auto agentID = readValue(*key, kTarnwayID);
  if (!agentID) return base::Wrapf("failed to load agent ID from the registry: {}", agentID.error());
  backup.tarnwayID = *agentID;
  // Read without readValue, since an absent secret must end the load here: as an empty string it
  // would go on to decrypt. The load then succeeds with the IDs alone.
  auto sealed = key->GetString(kTarnwaySecret);
  if (!sealed) {
    if (notFound(sealed.error())) return {};
    return base::Wrapf("failed to load agent secret from the registry: {}", sealed.error());
  }
  auto text = decrypt(*sealed);
  if (!text) return base::Wrapf("failed to decrypt agent secret from the registry: {}", text.error());
  auto raw = core::DecodeStdBase64(*text);
  if (!raw) return base::Wrapf("failed to decode agent secret from the registry: {}", raw.error());
  backup.tarnwaySecret = *raw;
  return {};
}

base::Error TarnwayImpl::syncStoreFromBackup() {
  // All three values or none: a tenant without its agent's ID and secret is refused before the
  // vault is touched.
  if (backup.tenantID.empty() || backup.tarnwayID.empty() || backup.tarnwaySecret.empty()) return errIncompleteBackup;
  // The vault keeps the secret as Base64, the form setRegistrationValues decodes, while `backup`
  // holds the raw bytes.
  if (base::Error err = secretStore->SetMultiple({{kTenantID, backup.tenantID},
                                                  {kTarnwayID, backup.tarnwayID},
                                                  {kTarnwaySecret, core::EncodeStdBase64(backup.tarnwaySecret)}})) {
    return base::Wrapf("failed to set entries in the vault: {}", err);
  }
  return {};
}

}  // namespace shell::kestle
