/*
 * Checks the patch former through its public interface, with a fake clock and a bus that records
 * messages in place of the real ones. The first test runs the module operations from a table and
 * compares the exact elements and their order. The second pins the serialized patch text, and the
 * third follows a list through Send to the recorded message, then makes the send and the opening
 * of a client fail in turn.
 */
#include "cmd/berthwick/agentinfopatchformer/agentinfopatchformer.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/berthwick/agentinfopatchformer/patchformer_testing.h"
#include "libs/base/text.h"

namespace berthwick::agentinfopatchformer {
namespace {

using testing::RecordingBus;

// 2024-05-01 09:07:09 at -05:00, as the handler's local time would be on such a machine.
base::ZonedTime LocalMorning() {
  // The instant is given in UTC and the offset moves it: 14:07:09 less five hours is 09:07:09. The
  // quarter second is there to show that the formatted text drops fractions.
  auto utc = base::ParseRFC3339("2024-05-01T14:07:09.250Z");
  return base::ZonedTime{*utc, std::chrono::hours(-5), "EST"};
}

Module Named(const std::string& name, const std::string& version) {
  Module m;
  m.Name = name;
  m.Version = version;
  return m;
}

// The elements as "field=value" (value in JSON), after checking what every element shares.
std::vector<std::string> Fields(const Elems& list, const std::string& name) {
  // The checks below use EXPECT because the fatal ASSERT macros work only in functions that return
  // void.
  std::vector<std::string> out;
  for (const auto& e : list) {
    EXPECT_EQ(e.Operation, "add");
    EXPECT_EQ(e.PathVars, agent::schema::PathVars{name});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.Path.rfind("/modules[name=*]/", 0), 0u) << e.Path;
    // dump() puts quotes around strings but not around booleans, so the text also shows the JSON
    // type: "1.1.0" in quotes, true without.
    out.push_back(e.Path.substr(std::string("/modules[name=*]/").size()) + "=" + e.Value->dump());
  }
  return out;
}

// The member order matters: pf is built from bus and clock and keeps a reference to the clock, so
// both must be declared before it.
struct Former {
  base::FakeClock clock{*base::ParseRFC3339("2024-05-01T14:08:00.9Z")};
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<ModuleVersion> pf = NewModuleVersion(base::Context::Background(), agent::fxlog::Logger(), bus, clock);
};

TEST(ModuleStatePatches, EachOperationAppendsItsElementsInOrder) {
  Former f;
  const Module sondrel = Named("Sondrel", "1.1.0");
  const base::ZonedTime t = LocalMorning();
  // Holds the quotes that dump() adds, since it is compared with dumped values.
  const std::string at = "\"2024-05-01T09:07:09-05:00\"";
  struct Case {
    const char* op;
    std::function<Elems(Elems)> run;
    std::vector<std::string> want;
  } cases[] = {
      {"Initializing", [&](Elems l) { return f.pf->AddModuleInitializingPatch(sondrel, t, l); },
       {"installationState=\"initializing\"", "lastUpdated=" + at, "name=\"Sondrel\""}},
      {"InstalledWithoutVersion", [&](Elems l) { return f.pf->AddModuleInstalledPatchesWithoutVersion(sondrel, t, l); },
       {"installationState=\"installed\"", "lastInstallationAttemptStatusSuccessful=true", "lastUpdated=" + at,
        "name=\"Sondrel\""}},
      {"Installed", [&](Elems l) { return f.pf->AddModuleInstalledPatches(sondrel, t, l); },
       {"installedVersion=\"1.1.0\"", "installationState=\"installed\"", "lastInstallationAttemptStatusSuccessful=true",
        "lastUpdated=" + at, "name=\"Sondrel\""}},
      {"NewInstallationFailed", [&](Elems l) { return f.pf->AddNewModuleInstallationFailedPatches(sondrel, l); },
       {"installedVersion=\"\"", "installationState=\"uninstalled\"", "lastInstallationAttemptStatusSuccessful=false",
        "name=\"Sondrel\""}},
      {"Uninstalled", [&](Elems l) { return f.pf->AddModuleUninstalledPatches(sondrel, t, l); },
       {"installedVersion=\"\"", "installationState=\"uninstalled\"", "lastInstallationAttemptStatusSuccessful=true",
        "serviceStatus=\"uninstalled\"", "lastUpdated=" + at, "name=\"Sondrel\""}},
      {"UninstalledWithoutVersion",
       [&](Elems l) { return f.pf->AddModuleUninstalledPatchesWithoutVersion(sondrel, t, l); },
       {"installationState=\"uninstalled\"", "lastInstallationAttemptStatusSuccessful=true",
        "serviceStatus=\"uninstalled\"", "lastUpdated=" + at, "name=\"Sondrel\""}},
      {"StillInstalled", [&](Elems l) { return f.pf->AddModuleStillInstalledPatches("Sondrel", "", l); },
       {"installedVersion=\"\"", "installationState=\"installed\"", "name=\"Sondrel\""}},
      {"UpdateFailedUnknown", [&](Elems l) { return f.pf->AddUpdateFailedAndNowEverythingIsUnknownPatches(sondrel, l); },
       {"lastInstallationAttemptStatusSuccessful=false", "installedVersion=\"\"", "installationState=\"unknown\"",
        "name=\"Sondrel\""}},
      {"ChangeFailedUnchanged",
       [&](Elems l) { return f.pf->LastInstallationChangeFailedAndModuleRemainsUnchanged(sondrel, l); },
       {"lastInstallationAttemptStatusSuccessful=false", "name=\"Sondrel\""}},
      {"ServiceStatus", [&](Elems l) { return f.pf->AddServiceStatusPatch("Sondrel", l, "started"); },
       {"serviceStatus=\"started\"", "name=\"Sondrel\""}},
  };
  // Each case starts from a list that already has two elements, so an operation that replaced or
  // reordered the list would fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Appended after what the list already holds, which stays as it was.
    Elems before = f.pf->AddServiceStatusPatch("Sondrel", {}, "running");
    // Passes a copy, which leaves `before` intact for the size check.
    Elems got = c.run(before);
    // Must be fatal, since the iterators below step two elements in. For "Initializing" the size
    // is 2 + 3 = 5.
    ASSERT_EQ(got.size(), before.size() + c.want.size());
    std::vector<std::string> fields = Fields(got, "Sondrel");
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 2),
              (std::vector<std::string>{"serviceStatus=\"running\"", "name=\"Sondrel\""}));
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 2, fields.end()), c.want);
  }
}

TEST(ModuleStatePatches, PatchCarriesLastSeenInUtcAndTheFixedHeader) {
  Former f;
  // With no module elements, "/lastSeen" is the only one. The clock stands at 14:08:00.9 and the
  // text says 14:08:00, so the fraction is cut off and not rounded up.
  agent::schema::Patch empty = f.pf->GetPatch({});
  EXPECT_EQ(agent::schema::Wrap(empty),
            "{\"data\":{\"patches\":[{\"operation\":\"add\",\"path\":\"/lastSeen\",\"pathVars\":[],"
            "\"value\":\"2024-05-01T14:08:00Z\"}],\"schemaVersion\":\"1.6.0\",\"scopeID\":\"CORVEL_TENANT_ID\","
            "\"subjectID\":\"CORVEL_TARNWAY_ID\"}}");

  // The module's lastUpdated keeps its local offset beside the UTC "/lastSeen".
  agent::schema::Patch p = f.pf->GetPatch(f.pf->AddModuleInitializingPatch(Named("Shell", ""), LocalMorning(), {}));
  // Three elements for the initializing module and one for "/lastSeen". It is fatal because
  // indexes 1 and 3 are read next.
  ASSERT_EQ(p.Patches.size(), 4u);
  EXPECT_EQ(agent::schema::ToJson(p.Patches[1]).dump(),
            "{\"operation\":\"add\",\"path\":\"/modules[name=*]/lastUpdated\",\"pathVars\":[\"Shell\"],"
            "\"value\":\"2024-05-01T09:07:09-05:00\"}");
  EXPECT_EQ(p.Patches[3].Value, "2024-05-01T14:08:00Z");
}

TEST(ModuleStatePatches, SendHandsTheWrappedPatchToTheRelayOnAClientOfItsOwn) {
  Former f;
  Elems list = f.pf->LastInstallationChangeFailedAndModuleRemainsUnchanged(Named("Caddock", "2.0.0"), {});
  // An error converts to true, so false means the send worked.
  ASSERT_FALSE(f.pf->Send(list));
  // No waiting is needed, because the recording client queues the message before Send returns.
  auto msg = f.bus->sent.TryRecv();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->service, "agent-shell-collections");
  ASSERT_EQ(msg->frames.size(), 2u);
  EXPECT_EQ(msg->frames[0], "corvel.tarnway.infoPatch");
  // Building the patch a second time gives the same text only because the fake clock has not moved
  // and Send worked on its own copy of the list.
  EXPECT_EQ(msg->frames[1], agent::schema::Wrap(f.pf->GetPatch(list)));
  EXPECT_EQ(f.bus->ClientsOpened(), 1);
  EXPECT_EQ(f.bus->ClientsClosed(), 1);

  // A failed send is returned, and its client is closed all the same.
  f.bus->FailSends(1);
  // Just this one send fails, and the client opened for it brings the closed count to two.
  base::Error err = f.pf->Send(list);
  EXPECT_EQ(err.Text(), "send failed");
  EXPECT_EQ(f.bus->ClientsClosed(), 2);

  f.bus->FailNewClient(true);
  EXPECT_EQ(f.pf->Send(list).Text(), "no client");
  // Still two, because a client that could not be opened is not counted.
  EXPECT_EQ(f.bus->ClientsOpened(), 2);
}

}  // namespace
}  // namespace berthwick::agentinfopatchformer
