/*
 * Reads the log agent's configuration into memory, swaps the labels for the IDs, writes the text
 * back and only then asks for the restart, so that the service comes up with the new text. The IDs
 * are taken when the start hook runs, so the identity must be in place by then. The two hooks
 * share a context and a wait group: the first hands both to the restart, the second cancels the
 * context and waits on the group.
 */
#include "cmd/shell/loomfield/loomfield.h"

#include <filesystem>

#include "internal/loomfield/loomfield.h"
#include "platform/files.h"

namespace shell::loomfield {

// The defaults are not given here: they come from the member initialisers of Config.
void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("CfgFilename", c.CfgFilename,
          {.desc = "The name of the configuration file used by the log agent service",
           .split_words = true});
  f.Field("CfgDir", c.CfgDir,
          {.desc = "The name of the configuration folder for the log agent service",
           .split_words = true});
  f.Field("TenantReplacementLabel", c.TenantReplacementLabel,
          {.desc = "The tenant replacement labeled present in the loomfield config file",
           .split_words = true});
  f.Field("EndpointReplacementLabel", c.EndpointReplacementLabel,
          {.desc = "The endpoint replacement labeled present in the loomfield config file",
           .split_words = true});
}

// With the default Config, "/common" gives "/common/Loomfield/config/config.yaml". An absolute
// CfgDir or CfgFilename would discard what stands before it.
std::string ConfigFilePath(const std::string& commonContentDir, const Config& cfg) {
  return (std::filesystem::path(commonContentDir) / "Loomfield" / cfg.CfgDir / cfg.CfgFilename).string();
}

void notifyRegistration(const base::Context& ctx, const std::string& commonContentDir, const agent::fxlog::Logger& logger,
                        const kestle::Tarnway& tarnway, const Config& cfg, base::Clock& clock,
                        const std::shared_ptr<base::WaitGroup>& tasks) {
  const std::string path = ConfigFilePath(commonContentDir, cfg);
  auto content = agent::platform::ReadFile(path);
  if (!content) {
    logger.Errorf("error opening loomfield config file {}: {}", path, content.error());
    return;
  }
  // For the tenant ID "tenant-1" and the label "TENANT_LABEL", "tenant: TENANT_LABEL" becomes
  // "tenant: tenant-1". The result is not compared with the old text, so a file without labels
  // goes on to the write and the restart too.
  const std::string replaced = agent::loomfield::ReplaceLabelWithValue(
      tarnway.Tenant().ID, tarnway.EndUser().ID, cfg.TenantReplacementLabel, cfg.EndpointReplacementLabel, *content);
  // The mode is octal: read and write for the owner alone. A failed write returns before the
  // restart.
  if (base::Error err = agent::loomfield::ReplaceFileContent(logger, path, replaced, 0600)) {
    logger.Errorf("failed to write to the loomfield config {}: {}", path, err);
    return;
  }
  agent::loomfield::HandleLoomfieldConfigChange(ctx, logger, clock, tasks);
}

void Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const std::string& commonContentDir,
            const agent::fxlog::Logger& logger, std::shared_ptr<kestle::Tarnway> tarnway, const Config& cfg,
            base::Clock& clock) {
  // The restart outlives the start hook, so it gets this context and not the one passed to the
  // hook.
  const base::Context ctx = base::Context::WithCancel(root);
  // The restart of the log agent: the stop waits for it.
  auto tasks = std::make_shared<base::WaitGroup>();
  // The hooks run after Module has returned, so they hold copies. The clock is the exception: it
  // is held by reference and must outlive them.
  lc.Append(wirekit::fx::Hook{"loomfield",
                              [=, &clock](const base::Context&) -> base::Error {
                                notifyRegistration(ctx, commonContentDir, logger, *tarnway, cfg, clock, tasks);
                                return {};
                              },
                              [ctx, tasks](const base::Context& stop) -> base::Error {
                                // Cancelling comes first, or the wait below could last for the
                                // restart's whole pause. The wait itself is bounded by the stop's
                                // own context.
                                ctx.Cancel();
                                if (!tasks->Wait(stop)) {
                                  return base::Error::New("the log agent's restart did not end in time");
                                }
                                return {};
                              }});
}

}  // namespace shell::loomfield
