// Where a program keeps its data, the data shared by all modules, an older data location read once
// when a vault file is missing, and its logs. All under the program-data root:
//
//   ContentDir          <root>\Corvel\data\<module>   (SETUP_CONTENT_DIR replaces it whole)
//   ContentDirPrevious  <user cache>\Corvel\data\<module>
//   CommonContentDir    <root>\Corvel\data            (SETUP_CONTENT_DIR replaces it whole)
//   logs                <root>\Corvel\logs\<module>
#pragma once

#include <string>

#include "internal/setup/types/types.h"
#include "libs/base/error.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace agent::setup {

using ContentDir = std::string;
using ContentDirPrevious = std::string;
using CommonContentDir = std::string;

struct Config {
  std::string ContentDir;
};

inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("ContentDir", c.ContentDir, {.desc = "used to override the default content directory", .split_words = true});
}

// The program's data directory, created with its parents (mode 0770). On Windows it is open to
// SYSTEM and Administrators only, and the common data directory above it (the default layout)
// is readable by Users as well.
base::Result<ContentDir> getContentDir(const Config& c, const types::ModuleName& module);
// The older location; never fails. Empty (no older location) when the user cache folder is
// unknown.
ContentDirPrevious getContentDirPrevious(const Config& c, const types::ModuleName& module);
CommonContentDir getCommonContentDir(const Config& c);
// The log directory, created with its parents (mode 0770).
base::Result<std::string> GetLogsDir(const types::ModuleName& module);

// Creates `dir` and its missing parents, each with `mode`; an existing directory is fine (the
// host layer's MakeDirectories, which the logger uses as well).
base::Error MakeDirs(const std::string& dir, unsigned mode);

}  // namespace agent::setup
