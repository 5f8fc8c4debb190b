/*
 * Hands out three host constants of the agent's build settings as freshly made strings.
 */
#include "cmd/shell/build/build.h"

#include <agent/build_settings.h>

namespace shell::build {

Variables Get() {
  namespace bs = agent::build_settings;
  return Variables{std::string(bs::kAgentApiHost), std::string(bs::kAgentIngressHost),
                   std::string(bs::kAgentCredentialHandoutHost)};
}

}  // namespace shell::build
