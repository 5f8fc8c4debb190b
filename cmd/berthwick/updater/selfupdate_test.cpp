/*
 * Checks the self-update guard against an in-memory vault and a vault that fails. The time is
 * passed in as an offset from one fixed start, so no test waits or reads the real clock. Most
 * cases first store a record, through recordSelfUpdate or as raw JSON, and then look at the answer
 * of shouldSelfUpdate and at the captured log. Error and log texts are compared literally, so a
 * change of wording or time format in the guard has to be made here too.
 */
#include "cmd/berthwick/updater/selfupdate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/berthwick/agentinfopatchformer/patchformer_testing.h"
#include "internal/vault/volatilevault/volatilevault.h"
#include "libs/base/text.h"

namespace berthwick::updater {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using agentinfopatchformer::testing::CapturedLog;

// A vault whose reads fail with something other than a missing key.
class BrokenVault final : public agent::vault::Vault {
 public:
  base::Result<std::string> Get(const agent::vault::VaultKey&) override { return base::Error::New("disk on fire"); }
  base::Error Remove(const agent::vault::VaultKey&) override { return {}; }
  // Lets the failure path of recordSelfUpdate be checked, whose error must carry this text.
  base::Error Set(const agent::vault::VaultKey&, std::string_view) override { return base::Error::New("read-only"); }
  base::Error SetMultiple(const std::vector<agent::vault::VaultEntry>&) override { return {}; }
};

// Nine fractional digits, so that any loss of precision on the way through the record shows up.
const base::TimePoint kStart = *base::ParseRFC3339("2024-05-01T14:00:00.123456789Z");
// An offset that no test machine's zone is expected to have: read back, such a time carries no
// zone abbreviation and shows its offset twice.
const base::ZonedTime kStartLocal{kStart, hours(5) + minutes(45), "+0545"};

TEST(SelfUpdateGuard, SettingsAreClampedIntoTheirLimits) {
  struct Case {
    // Each setting goes through both clamps, which differ: 45m lies within 5m to 60m and stays as
    // the guard, but is cut to 15m as the jitter bound.
    base::Duration setting, guard, jitter;
  } cases[] = {
      {minutes(1), minutes(5), minutes(1)},    {hours(2), minutes(60), minutes(15)},
      {minutes(45), minutes(45), minutes(15)}, {seconds(0), minutes(5), seconds(1)},
      {minutes(10), minutes(10), minutes(10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfUpdateGuardInterval(c.setting), c.guard) << base::FormatDuration(c.setting);
    EXPECT_EQ(SelfUpdateJitterBound(c.setting), c.jitter) << base::FormatDuration(c.setting);
  }
  // Delays fall below the clamped bound: 0s gives under a second, 1h under 15 minutes.
  for (int i = 0; i < 200; ++i) {
    // The limits hold for every possible draw, so the random values can't make this test fail by
    // chance.
    base::Duration small = getSelfUpdateJitter(seconds(0));
    EXPECT_GE(small.count(), 0);
    EXPECT_LT(small, seconds(1));
    base::Duration large = getSelfUpdateJitter(hours(1));
    EXPECT_LT(large, minutes(15));
  }
}

TEST(SelfUpdateGuard, TheRecordIsWrittenWithItsLocalOffsetAndReadBack) {
  agent::vault::volatilevault::VolatileVault store;
  ASSERT_FALSE(recordSelfUpdate(store, "0.9.0", "0.9.1", kStartLocal));
  // Fixes the stored form exactly, member order included: 14:00 UTC at an offset of +05:45 is
  // written as 19:45.
  EXPECT_EQ(*store.Get("current"),
            R"({"startTime":"2024-05-01T19:45:00.123456789+05:45","fromVersion":"0.9.0","toVersion":"0.9.1"})");
  auto back = DecodeSelfUpdate(*store.Get("current"));
  ASSERT_TRUE(back) << back.error().Text();
  // Instant and offset are compared separately, since the same instant read back with another
  // offset would pass the first check alone.
  EXPECT_EQ(back->StartTime.Time, kStart);
  EXPECT_EQ(back->StartTime.Offset, hours(5) + minutes(45));
  EXPECT_EQ(back->FromVersion, "0.9.0");

  BrokenVault broken;
  EXPECT_EQ(recordSelfUpdate(broken, "0.9.0", "0.9.1", kStartLocal).Text(), "failed to store self-update data: read-only");
}

TEST(SelfUpdateGuard, AnAttemptWithinTheGuardIntervalIsRefused) {
  struct Case {
    const char* name;
    // Added to kStart to give the time of the check, so a negative value puts the record's start
    // in the future.
    base::Duration since_start;  // now minus the record's start
    base::Duration setting;
    bool refused;
  } cases[] = {
      {"34 minutes ago", minutes(34), minutes(35), true},
      {"35 minutes ago", minutes(35), minutes(35), false},
      {"start a second ahead", -seconds(1), minutes(35), false},
      {"start a year ahead", -hours(24 * 365), minutes(35), false},
      {"a 1m setting acts as 5m", minutes(4), minutes(1), true},
      {"past the clamped 5m", minutes(5), minutes(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    agent::vault::volatilevault::VolatileVault store;
    ASSERT_FALSE(recordSelfUpdate(store, "0.9.0", "0.9.1", kStartLocal));
    // The target differs from the recorded 0.9.1, so these cases turn on time alone and not on a
    // repeated version.
    base::Error err = shouldSelfUpdate(store, log.logger, c.setting, "0.9.2", kStart + c.since_start);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    if (c.refused) {
      EXPECT_TRUE(base::Is(err, errSelfUpdateBuffer));
      // The interval shown is the clamped one: a 1m setting is reported as the 5m that was
      // applied.
      EXPECT_EQ(err.Text(), "another self-update attempt was made too recently: 2024-05-01 19:45:00.123456789 +0545 "
                            "+0545 (less than " +
                                base::FormatDuration(SelfUpdateGuardInterval(c.setting)) + " ago)");
    }
  }
  // The text of the default guard.
  CapturedLog log;
  agent::vault::volatilevault::VolatileVault store;
  ASSERT_FALSE(recordSelfUpdate(store, "0.9.0", "0.9.1", kStartLocal));
  // Here the target equals the recorded one, which shows that retrying the same version does not
  // get past the guard.
  std::string text = shouldSelfUpdate(store, log.logger, minutes(35), "0.9.1", kStart + minutes(34)).Text();
  // 21 is the length of the expected ending, so just the tail of the message is compared.
  EXPECT_EQ(text.substr(text.size() - 21), "(less than 35m0s ago)");
}

TEST(SelfUpdateGuard, RecordsThatCannotBeReadNeverBlockAnUpdate) {
  struct Case {
    const char* name;
    std::string stored;  // empty: nothing stored
    bool broken_vault;
    // Compared with the whole captured list, so a missing, extra or reordered message fails the
    // case.
    std::vector<std::string> logged;
  } cases[] = {
      {"no record", "", false, {"no previous self-update data found"}},
      {"vault fails", "", true, {"got error retrieving self-update data: disk on fire"}},
      {"not JSON", "{not json", false,
       {"found a previous self-update attempt: {not json",
        "failed to unmarshal json self-update data: invalid character in self-update data: not JSON"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    agent::vault::volatilevault::VolatileVault store;
    BrokenVault broken;
    if (!c.stored.empty()) {
      ASSERT_FALSE(store.Set("current", c.stored));
    }
    // The cast gives both branches the common type Vault; two different vault classes would not
    // combine in a conditional expression.
    agent::vault::Vault& v = c.broken_vault ? static_cast<agent::vault::Vault&>(broken) : store;
    EXPECT_FALSE(shouldSelfUpdate(v, log.logger, minutes(35), "0.9.1", kStart));
    EXPECT_EQ(log.Messages(), c.logged);
  }
}

// A record of any year is read as it was written and shown so: 2300 is not cut to 2262, and a
// record from year 1 is long past rather than an overflow.
TEST(SelfUpdateGuard, RecordsOfEveryYearAreReadAsWritten) {
  // The last start tests the far edge: adding its offset of 23:59 back puts the instant in UTC
  // past the end of year 9999, yet the text must still come back unchanged.
  for (const char* start : {"2300-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.5-23:59"}) {
    SCOPED_TRACE(start);
    // Doubled braces are how fmt writes a literal brace; the single pair takes the start time.
    const std::string text = fmt::format(R"({{"startTime":"{}","fromVersion":"0.9.0","toVersion":"0.9.1"}})", start);
    auto rec = DecodeSelfUpdate(text);
    ASSERT_TRUE(rec) << rec.error().Text();
    EXPECT_EQ(EncodeSelfUpdate(*rec), text);
  }
  CapturedLog log;
  agent::vault::volatilevault::VolatileVault store;
  ASSERT_FALSE(store.Set("current", R"({"startTime":"0001-01-01T00:00:00Z","fromVersion":"0.9.0","toVersion":"0.9.1"})"));
  // Some two thousand years lie between this start and kStart; an age that wrapped around could
  // fall below the guard and refuse.
  EXPECT_FALSE(shouldSelfUpdate(store, log.logger, minutes(35), "0.9.1", kStart));
  ASSERT_FALSE(store.Set("current", R"({"startTime":"2300-01-01T00:00:00Z","fromVersion":"0.9.0","toVersion":"0.9.1"})"));
  (void)shouldSelfUpdate(store, log.logger, minutes(35), "0.9.1", kStart);
  // Ends right after the numeric offset, so the check does not depend on how the zone name is
  // shown.
  const std::string shown = "(from version 0.9.0 at 2300-01-01 00:00:00 +0000 ";
  std::vector<std::string> msgs = log.Messages();
  // Searches all messages, because the record's raw text is logged as well and only the
  // repeated-target message shows the formatted time.
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.find(shown) != std::string::npos; }))
      << ::testing::PrintToString(msgs);
}

TEST(SelfUpdateGuard, ARepeatedTargetIsLoggedAsAFailedAttempt) {
  CapturedLog log;
  agent::vault::volatilevault::VolatileVault store;
  ASSERT_FALSE(recordSelfUpdate(store, "0.9.0", "0.9.1", kStartLocal));
  // An hour is past the 35m guard, so the update is allowed although the earlier attempt is
  // reported as failed.
  EXPECT_FALSE(shouldSelfUpdate(store, log.logger, minutes(35), "0.9.1", kStart + hours(1)));
  std::vector<std::string> msgs = log.Messages();
  // The first message quotes the record that was found; the second is the one under test.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1],
            "the previous self-update attempt to version 0.9.1 failed (from version 0.9.0 at 2024-05-01 "
            "19:45:00.123456789 +0545 +0545)");
}

}  // namespace
}  // namespace berthwick::updater
