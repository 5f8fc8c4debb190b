// The module-state patch former: turns what berthwick learns about its modules (initializing,
// installed, failed, uninstalled, still installed, service status) into patch elements addressed by
// the module's name, and sends a list of them to the cloud through the shell's collection relay,
// stamped with "/lastSeen".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/berthwick/types/types.h"
#include "internal/fxlog/logger.h"
#include "internal/schema/patch.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/base/zonedtime.h"

namespace berthwick::agentinfopatchformer {

// A caller's element list.
using Elems = std::vector<agent::schema::PatchPatchesElem>;
using Module = types::ModuleVersionDocumentModule;

// The bus service and topic of the patches, and the patch header.
inline constexpr const char* kCollectionsService = "agent-shell-collections";
inline constexpr const char* kInfoPatchTopic = "corvel.tarnway.infoPatch";
inline constexpr const char* kSchemaVersion = "1.6.0";
inline constexpr const char* kScopeID = "CORVEL_TENANT_ID";
inline constexpr const char* kSubjectID = "CORVEL_TARNWAY_ID";

// Each Add operation returns `list` with its elements appended; of a module only its name (and
// where stated its version) is read.
class ModuleVersion {
 public:
  virtual ~ModuleVersion() = default;
  virtual Elems AddModuleInitializingPatch(const Module& m, const base::ZonedTime& t, Elems list) = 0;
  virtual Elems AddModuleInstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) = 0;
  virtual Elems AddModuleInstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t, Elems list) = 0;
  virtual Elems AddModuleStillInstalledPatches(const std::string& name, const std::string& version, Elems list) = 0;
  virtual Elems AddModuleUninstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) = 0;
  virtual Elems AddModuleUninstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t, Elems list) = 0;
  virtual Elems AddNewModuleInstallationFailedPatches(const Module& m, Elems list) = 0;
  virtual Elems AddServiceStatusPatch(const std::string& moduleName, Elems list, const std::string& serviceStatus) = 0;
  virtual Elems AddUpdateFailedAndNowEverythingIsUnknownPatches(const Module& m, Elems list) = 0;
  // The list with "/lastSeen" (now, in UTC) appended, as a patch with the fixed header.
  virtual agent::schema::Patch GetPatch(Elems list) = 0;
  virtual Elems LastInstallationChangeFailedAndModuleRemainsUnchanged(const Module& m, Elems list) = 0;
  // Sends GetPatch(list), wrapped as {"data": patch}, on a bus client of its own; nothing is
  // awaited.
  virtual base::Error Send(Elems list) = 0;
};

class ModuleVersionImpl final : public ModuleVersion {
 public:
  // `clock` is the source of "/lastSeen".
  ModuleVersionImpl(base::Context ctx, agent::fxlog::Logger log, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                    base::Clock& clock)
      : ctx_(std::move(ctx)), log_(std::move(log)), zmq_(std::move(zmq)), clock_(clock) {}

  Elems AddModuleInitializingPatch(const Module& m, const base::ZonedTime& t, Elems list) override;
  Elems AddModuleInstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) override;
  Elems AddModuleInstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t, Elems list) override;
  Elems AddModuleStillInstalledPatches(const std::string& name, const std::string& version, Elems list) override;
  Elems AddModuleUninstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) override;
  Elems AddModuleUninstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t, Elems list) override;
  Elems AddNewModuleInstallationFailedPatches(const Module& m, Elems list) override;
  Elems AddServiceStatusPatch(const std::string& moduleName, Elems list, const std::string& serviceStatus) override;
  Elems AddUpdateFailedAndNowEverythingIsUnknownPatches(const Module& m, Elems list) override;
  agent::schema::Patch GetPatch(Elems list) override;
  Elems LastInstallationChangeFailedAndModuleRemainsUnchanged(const Module& m, Elems list) override;
  base::Error Send(Elems list) override;

 private:
  base::Context ctx_;
  agent::fxlog::Logger log_;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq_;
  base::Clock& clock_;
};

std::shared_ptr<ModuleVersion> NewModuleVersion(const base::Context& ctx, const agent::fxlog::Logger& log,
                                                std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                                                base::Clock& clock);

}  // namespace berthwick::agentinfopatchformer
