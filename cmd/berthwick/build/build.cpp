/*
 * Copies the download addresses, the recovery address and the channel suffix from the build
 * settings into strings, with the recovery address given out by both functions.
 */
#include "cmd/berthwick/build/build.h"

#include <agent/build_settings.h>

namespace berthwick::build {

Variables Get() {
  namespace bs = agent::build_settings;
  return Variables{std::string(bs::kBerthwickBrevantBaseUrl), std::string(bs::kBerthwickEnvSuffix)};
}

std::vector<std::string> PackageURLs() {
  namespace bs = agent::build_settings;
  return {std::string(bs::kBerthwickReleaseBase), std::string(bs::kBerthwickDailyBase),
          std::string(bs::kBerthwickStageBase), std::string(bs::kBerthwickBrevantBaseUrl)};
}

}  // namespace berthwick::build
