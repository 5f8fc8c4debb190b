/*
 * Builds lists of "add" elements that describe a module's state and sends them as one patch over
 * the bus. The methods that describe a module take the caller's list by value, append their
 * elements with the module's name last, and return it, so one result can be fed into the next
 * call. GetPatch then adds the time and the fixed header, and Send passes the wrapped patch to a
 * client opened for that one message. No list is kept between calls, so whatever is not passed on
 * to Send is not sent.
 */
#include "cmd/berthwick/agentinfopatchformer/agentinfopatchformer.h"

#include <nlohmann/json.hpp>

#include "libs/base/text.h"

namespace berthwick::agentinfopatchformer {

namespace {

// The fields of a module entry in the cloud's record of the agent.
constexpr const char* kInstalledVersion = "installedVersion";
constexpr const char* kInstallationState = "installationState";
constexpr const char* kLastAttemptSuccessful = "lastInstallationAttemptStatusSuccessful";
constexpr const char* kLastUpdated = "lastUpdated";
constexpr const char* kServiceStatus = "serviceStatus";
constexpr const char* kName = "name";

constexpr const char* kStateInitializing = "initializing";
constexpr const char* kStateInstalled = "installed";
// Also written as the service status of an uninstalled module, so changing it alters two fields.
constexpr const char* kStateUninstalled = "uninstalled";
constexpr const char* kStateUnknown = "unknown";

// Appends one "add" of `field` of the module named `name`.
void add(Elems& list, const std::string& name, const char* field, nlohmann::json value) {
  // The name travels in PathVars and not in the path, so a slash or bracket in a name cannot
  // disturb the path. For "Shell" and kName the path is "/modules[name=*]/name", the variables are
  // ["Shell"] and the value is "Shell".
  list.push_back(agent::schema::PatchPatchesElem{
      "add", std::string("/modules[name=*]/") + field, agent::schema::PathVars{name}, std::move(value)});
}

void addName(Elems& list, const std::string& name) { add(list, name, kName, name); }

void addUpdated(Elems& list, const std::string& name, const base::ZonedTime& t) {
  add(list, name, kLastUpdated, base::FormatRFC3339Offset(t));
}

}  // namespace

// Adds neither a version nor an attempt result, so these three elements say nothing about either.
Elems ModuleVersionImpl::AddModuleInitializingPatch(const Module& m, const base::ZonedTime& t, Elems list) {
  add(list, m.Name, kInstallationState, kStateInitializing);
  addUpdated(list, m.Name, t);
  addName(list, m.Name);
  return list;
}

Elems ModuleVersionImpl::AddModuleInstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) {
  add(list, m.Name, kInstalledVersion, m.Version);
  // The version element is already in place, so the shared part puts its four after it, five in
  // all.
  return AddModuleInstalledPatchesWithoutVersion(m, t, std::move(list));
}

Elems ModuleVersionImpl::AddModuleInstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t,
                                                                 Elems list) {
  add(list, m.Name, kInstallationState, kStateInstalled);
  add(list, m.Name, kLastAttemptSuccessful, true);
  addUpdated(list, m.Name, t);
  addName(list, m.Name);
  return list;
}

// Takes no time and adds no attempt result: this states what is installed without claiming that a
// change took place.
Elems ModuleVersionImpl::AddModuleStillInstalledPatches(const std::string& name, const std::string& version,
                                                        Elems list) {
  add(list, name, kInstalledVersion, version);
  add(list, name, kInstallationState, kStateInstalled);
  addName(list, name);
  return list;
}

Elems ModuleVersionImpl::AddModuleUninstalledPatches(const Module& m, const base::ZonedTime& t, Elems list) {
  add(list, m.Name, kInstalledVersion, "");
  return AddModuleUninstalledPatchesWithoutVersion(m, t, std::move(list));
}

Elems ModuleVersionImpl::AddModuleUninstalledPatchesWithoutVersion(const Module& m, const base::ZonedTime& t,
                                                                   Elems list) {
  add(list, m.Name, kInstallationState, kStateUninstalled);
  add(list, m.Name, kLastAttemptSuccessful, true);
  add(list, m.Name, kServiceStatus, kStateUninstalled);
  addUpdated(list, m.Name, t);
  addName(list, m.Name);
  return list;
}

// No time is taken, so the list gets no lastUpdated from here, unlike the list for a successful
// uninstall.
Elems ModuleVersionImpl::AddNewModuleInstallationFailedPatches(const Module& m, Elems list) {
  add(list, m.Name, kInstalledVersion, "");
  add(list, m.Name, kInstallationState, kStateUninstalled);
  add(list, m.Name, kLastAttemptSuccessful, false);
  addName(list, m.Name);
  return list;
}

Elems ModuleVersionImpl::AddServiceStatusPatch(const std::string& moduleName, Elems list,
                                               const std::string& serviceStatus) {
  add(list, moduleName, kServiceStatus, serviceStatus);
  addName(list, moduleName);
  return list;
}

// The state becomes "unknown" and not "uninstalled", which sets this apart from a failed first
// installation.
Elems ModuleVersionImpl::AddUpdateFailedAndNowEverythingIsUnknownPatches(const Module& m, Elems list) {
  add(list, m.Name, kLastAttemptSuccessful, false);
  add(list, m.Name, kInstalledVersion, "");
  add(list, m.Name, kInstallationState, kStateUnknown);
  addName(list, m.Name);
  return list;
}

Elems ModuleVersionImpl::LastInstallationChangeFailedAndModuleRemainsUnchanged(const Module& m, Elems list) {
  add(list, m.Name, kLastAttemptSuccessful, false);
  addName(list, m.Name);
  return list;
}

// The caller's own list does not gain "/lastSeen", so it can be passed again and gets a new time
// on each call. An empty list still gives a patch with one element.
agent::schema::Patch ModuleVersionImpl::GetPatch(Elems list) {
  list.push_back(agent::schema::PatchPatchesElem{"add", "/lastSeen", agent::schema::PathVars{},
                                                 base::FormatRFC3339(clock_.Now())});
  // The level is checked first because turning the whole list into JSON is wasted work when debug
  // lines are off.
  if (log_.Enabled(agent::fxlog::Level::kDebug)) {
    nlohmann::ordered_json elems = nlohmann::ordered_json::array();
    for (const auto& e : list) elems.push_back(agent::schema::ToJson(e));
    log_.Debugf("Finished adding patches to array {}", elems.dump());
  }
  return agent::schema::Patch{std::move(list), kSchemaVersion, kScopeID, kSubjectID};
}

base::Error ModuleVersionImpl::Send(Elems list) {
  agent::schema::Patch patch = GetPatch(std::move(list));
  auto client = zmq_->NewClient(log_);
  // Nothing has been opened at this point, so there is nothing to close.
  if (!client) return client.error();
  std::string body = agent::schema::Wrap(patch);
  // The error is held back until after Close, so the client is closed whether or not the send
  // worked.
  base::Error err = (*client)->Send(kCollectionsService, {kInfoPatchTopic, std::move(body)});
  (void)(*client)->Close();  // a close failure changes nothing for the message already sent
  return err;
}

// The clock is kept by reference and must outlive the returned object.
std::shared_ptr<ModuleVersion> NewModuleVersion(const base::Context& ctx, const agent::fxlog::Logger& log,
                                                std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock) {
  return std::make_shared<ModuleVersionImpl>(ctx, log, std::move(zmq), clock);
}

}  // namespace berthwick::agentinfopatchformer
