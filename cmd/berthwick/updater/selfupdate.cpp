/*
 * Decides whether an update of this program may start now, and keeps the record on which that
 * decision rests. A caller asks shouldSelfUpdate first, waits out the delay from
 * getSelfUpdateJitter, then calls recordSelfUpdate before the installer work; recording before
 * asking would make the check refuse the very attempt being made. Each record replaces the
 * previous one under a single key, so the latest attempt is the one that counts. A record that
 * can't be fetched or decoded is logged and lets the update go ahead.
 */
#include "cmd/berthwick/updater/selfupdate.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "libs/base/random.h"
#include "libs/base/text.h"

namespace berthwick::updater {

const base::Error errSelfUpdateBuffer = base::Error::New("another self-update attempt was made too recently");

std::string EncodeSelfUpdate(const selfUpdate& s) {
  // The ordered variant keeps the members in insertion order; the plain json type would sort them
  // by key and change the stored text.
  nlohmann::ordered_json j;
  j["startTime"] = base::FormatRFC3339NanoOffset(s.StartTime);
  j["fromVersion"] = s.FromVersion;
  j["toVersion"] = s.ToVersion;
  return j.dump();
}

base::Result<selfUpdate> DecodeSelfUpdate(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value rather than a throw, so it can be
  // returned as an error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid character in self-update data: not JSON");
  if (!j.is_object()) return base::Errorf("cannot unmarshal {} into a self-update record", j.type_name());
  selfUpdate out;
  // Absent members, and null ones, keep their empty values.
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  for (auto [key, dst] : {std::pair{"fromVersion", &out.FromVersion}, std::pair{"toVersion", &out.ToVersion}}) {
    const nlohmann::json* v = member(key);
    if (!v) continue;
    if (!v->is_string()) return base::Errorf("cannot unmarshal {} into field {} of type string", v->type_name(), key);
    *dst = v->get<std::string>();
  }
  if (const nlohmann::json* v = member("startTime")) {
    if (!v->is_string()) return base::Errorf("cannot unmarshal {} into field startTime of type time", v->type_name());
    auto t = base::ParseRFC3339Zoned(v->get<std::string>());
    if (!t) return t.error();
    out.StartTime = *t;
  }
  return out;
}

base::Duration SelfUpdateGuardInterval(base::Duration setting) {
  return std::clamp(setting, selfUpdateBufferLowerLimit, selfUpdateBufferUpperLimit);
}

base::Duration SelfUpdateJitterBound(base::Duration setting) {
  return std::clamp(setting, selfUpdateJitterLowerLimit, selfUpdateJitterUpperLimit);
}

base::Duration getSelfUpdateJitter(base::Duration setting) {
  // The lower limit of one second keeps the range from being empty: a setting of 0s still draws
  // from below 1s.
  return base::Duration(static_cast<int64_t>(base::RandomUint(static_cast<uint64_t>(SelfUpdateJitterBound(setting).count()))));
}

base::Error shouldSelfUpdate(agent::vault::Vault& store, const agent::fxlog::Logger& logger, base::Duration bufferSetting,
                             const std::string& toVersion, base::TimePoint now) {
  const base::Duration guard = SelfUpdateGuardInterval(bufferSetting);
  std::string text;
  base::Result<std::string> stored = store.Get(currentSelfUpdateKey);
  if (stored) {
    text = *stored;
  } else if (base::Is(stored.error(), agent::vault::ErrMissingVaultData)) {
    logger.Info("no previous self-update data found");
  } else {
    logger.Errorf("got error retrieving self-update data: {}", stored.error());
  }
  // Covers a missing record, a failed read and a stored empty string alike.
  if (text.empty()) return {};
  logger.Infof("found a previous self-update attempt: {}", text);
  base::Result<selfUpdate> rec = DecodeSelfUpdate(text);
  if (!rec) {
    logger.Errorf("failed to unmarshal json self-update data: {}", rec.error());
    return {};
  }
  // Only logs: a repeated target is neither refused nor let through for that, and the time check
  // below still decides.
  if (rec->ToVersion == toVersion) {
    logger.Errorf("the previous self-update attempt to version {} failed (from version {} at {})", rec->ToVersion,
                  rec->FromVersion, base::FormatTimeText(rec->StartTime));
  }
  // A start ahead of the clock says nothing of when the attempt was (the clock ran ahead then, or
  // has been set back since): it counts as long past, so that it cannot hold updates off until a
  // date that may lie a year away.
  const base::TimePoint start = rec->StartTime.Time.ToTimePoint();
  // The comparison is strict: with a 35 minute guard, an attempt 34 minutes old refuses and one
  // exactly 35 minutes old does not. The saturating subtraction keeps a very old start from
  // overflowing into a small or negative age.
  if (start <= now && base::SaturatingSub(now, start) < guard) {
    return base::Wrapf("{}: {} (less than {} ago)", errSelfUpdateBuffer, base::FormatTimeText(rec->StartTime),
                       base::FormatDuration(guard));
  }
  return {};
}

base::Error recordSelfUpdate(agent::vault::Vault& store, const std::string& fromVersion, const std::string& toVersion,
                             const base::ZonedTime& now) {
  std::string text = EncodeSelfUpdate(selfUpdate{now, fromVersion, toVersion});
  if (base::Error err = store.Set(currentSelfUpdateKey, text)) {
    return base::Wrapf("failed to store self-update data: {}", err);
  }
  return {};
}

}  // namespace berthwick::updater
