// The hand-off to the log agent at every start: the tenant and agent IDs written into its
// configuration file in place of two labels, then its service restarted.
#pragma once

#include <memory>
#include <string>

#include "cmd/shell/kestle/kestle.h"
#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::loomfield {

// The section LOOMFIELD_ of the shell's configuration.
struct Config {
  std::string CfgFilename = "config.yaml";
  std::string CfgDir = "config";
  std::string TenantReplacementLabel = "TENANT_ID_LABEL";
  std::string EndpointReplacementLabel = "ENDPOINT_ID_LABEL";
};

void Declare(wirekit::fxenv::Fields& f, Config& c);

// <commonContentDir>/Loomfield/<CfgDir>/<CfgFilename>.
std::string ConfigFilePath(const std::string& commonContentDir, const Config& cfg);

// Rewrites the configuration file and restarts the service on a task of its own (its pause on
// `clock`), counted in `tasks`; failures are only logged.
void notifyRegistration(const base::Context& ctx, const std::string& commonContentDir, const agent::fxlog::Logger& logger,
                        const kestle::Tarnway& tarnway, const Config& cfg, base::Clock& clock,
                        const std::shared_ptr<base::WaitGroup>& tasks);

// The group: a start hook that runs notifyRegistration (it always succeeds) and a stop hook that
// ends the component's context and returns once the restart has ended.
void Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const std::string& commonContentDir,
            const agent::fxlog::Logger& logger, std::shared_ptr<kestle::Tarnway> tarnway, const Config& cfg,
            base::Clock& clock);

}  // namespace shell::loomfield
