#include "cmd/berthwick/updater/config.h"

namespace berthwick::updater {

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("DownloadPath", c.DownloadPath,
          {.default_value = "installers", .desc = "The directory path where installers are downloaded to", .split_words = true});
  f.Field("FileVaultPath", c.FileVaultPath,
          {.default_value = "modules", .desc = "The path to the file to use as the file vault", .split_words = true});
  f.Field("VaultType", c.VaultType,
          {.default_value = "file", .desc = "The type of vault to use.", .split_words = true, .type_name = "VaultType"});
  f.Field("SelfUpdateFileVaultPath", c.SelfUpdateFileVaultPath,
          {.default_value = "selfupdate",
           .desc = "The path to the file to use as the self-update file vault",
           .split_words = true});
}

}  // namespace berthwick::updater
