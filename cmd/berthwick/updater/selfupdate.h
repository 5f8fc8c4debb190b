// The guard around updates of this program itself: at most one attempt per guard interval,
// counted from the start of the previous attempt, each delayed by a random time and recorded in
// the self-update vault before the installer runs.
#pragma once

#include <string>
#include <string_view>

#include "internal/fxlog/logger.h"
#include "internal/vault/vault.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/zonedtime.h"

namespace berthwick::updater {

inline constexpr base::Duration selfUpdateBufferLowerLimit = std::chrono::minutes(5);
inline constexpr base::Duration selfUpdateBufferUpperLimit = std::chrono::minutes(60);
inline constexpr base::Duration selfUpdateJitterLowerLimit = std::chrono::seconds(1);
inline constexpr base::Duration selfUpdateJitterUpperLimit = std::chrono::minutes(15);
// The key of the attempt record in the self-update vault.
inline constexpr const char* currentSelfUpdateKey = "current";

// "another self-update attempt was made too recently".
extern const base::Error errSelfUpdateBuffer;

// The attempt record, stored as JSON {"startTime", "fromVersion", "toVersion"}.
struct selfUpdate {
  base::ZonedTime StartTime;
  std::string FromVersion;
  std::string ToVersion;
};
std::string EncodeSelfUpdate(const selfUpdate& s);
base::Result<selfUpdate> DecodeSelfUpdate(std::string_view text);

// The guard interval and the delay bound: the settings clamped into their limits.
base::Duration SelfUpdateGuardInterval(base::Duration setting);
base::Duration SelfUpdateJitterBound(base::Duration setting);
// A random delay in [0, the clamped bound).
base::Duration getSelfUpdateJitter(base::Duration setting);

// None when an update to `toVersion` may start at `now`, else the refusal wrapping
// errSelfUpdateBuffer. Records that cannot be read count as none.
base::Error shouldSelfUpdate(agent::vault::Vault& store, const agent::fxlog::Logger& logger, base::Duration bufferSetting,
                             const std::string& toVersion, base::TimePoint now);
// Stores the attempt {now, fromVersion, toVersion} under "current".
base::Error recordSelfUpdate(agent::vault::Vault& store, const std::string& fromVersion, const std::string& toVersion,
                             const base::ZonedTime& now);

}  // namespace berthwick::updater
