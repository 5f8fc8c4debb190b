#include "cmd/berthwick/build/build.h"

#include <agent/build_settings.h>

namespace berthwick::build {

Variables Get() {
  namespace bs = agent::build_settings;
  return Variables{std::string(bs::kBerthwickBrevantBaseUrl), std::string(bs::kBerthwickEnvSuffix)};
}

}  // namespace berthwick::build
