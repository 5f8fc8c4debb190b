/*
 * Binds the vault settings to their variables: the Config overload nests the other two as records,
 * and each variable's name is built from the record path above it.
 */
#include "internal/vault/config.h"

#include <agent/build_settings.h>

namespace agent::vault {

void Declare(wirekit::fxenv::Fields& f, FileConfig& c) {
  // Word splitting turns this name into ENCRYPTION_KEY_BASE64; the secret mark keeps the default
  // key out of the printed table.
  f.Field("EncryptionKeyBase64", c.EncryptionKeyBase64,
          {.desc = "The key for symmetric-encyption of the vault file.",
           .split_words = true,
           .secret = true});
  f.Field("CreateIfNotPresent", c.CreateIfNotPresent,
          {.desc = "Whether or not to create the vault file if it is not present.",
           .split_words = true});
}

void Declare(wirekit::fxenv::Fields& f, OSConfig& c) {
  f.Field("KeyChainName", c.KeyChainName,
          {.desc = "Read by nothing. The keychain to store the item under", .split_words = true});
  f.Field("ServiceName", c.ServiceName,
          {.desc = "The name of the keychain item.", .split_words = true});
  f.Field("WinCredPrefix", c.WinCredPrefix,
          {.desc = "The string prefix to prepend to the key name for windows credentials",
           .split_words = true});
}

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  // The order here is the order the variables are listed in.
  f.Field("Type", c.Type, {.desc = "The type of vault to use.", .type_name = "VaultType"});
  f.Record("File", c.File);
  f.Record("OS", c.OS);
}

}  // namespace agent::vault
