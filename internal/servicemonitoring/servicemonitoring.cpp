/*
 * Answers questions about one Windows service by asking the service control manager afresh on each
 * call, and keeps beside it a record with the count and time of start attempts. NewService builds
 * the handle. StartService and RestartService stamp the record under the mutex, release it, and
 * then talk to the manager, so a slow stop does not block readers of the record. A restart runs
 * stop, wait, end the process if needed, start. The free functions turn the record into JSON and
 * back, refusing wrong types and times that could not be written again.
 */
#include "internal/servicemonitoring/servicemonitoring.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/util/util.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"
#include "libs/base/zonedtime.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/syserror.h"

namespace agent::servicemonitoring {

// Callers compare against this object with base::Is, so the refusing methods return it unwrapped.
const base::Error ErrNotImplemented = base::Error::New("Functionality not implemented");

namespace {

constexpr base::Duration kPollInterval = std::chrono::milliseconds(50);
constexpr base::Duration kDefaultWaitToKill = std::chrono::milliseconds(20000);
// Added to the configured stop timeout, so a registry value of 1000 makes a restart wait 1100 ms.
constexpr base::Duration kWaitSlack = std::chrono::milliseconds(100);
// How long a process that was ended may take until the manager records the service stopped.
constexpr base::Duration kEndWait = std::chrono::seconds(10);

// The platform's status numbers.
enum PlatformStatus : int { kStatusUnknown = 0, kStatusRunning = 1, kStatusStopped = 2 };

// The tripled braces print one literal brace around the seven numbers; a state of 9 with zeros
// elsewhere reads {9 0 0 0 0 0 0}.
std::string StatusText(const platform::ServiceStatus& s) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", s.State, s.Accepts, s.CheckPoint, s.WaitHint, s.ProcessId,
                     s.Win32ExitCode, s.ServiceSpecificExitCode);
}

// The status number of the service, or the query's error.
base::Result<int> QueryStatus(const std::string& name) {
  auto s = platform::ScmQueryStatus(name);
  if (!s) return s.error();
  // A starting service counts as running, while paused and pending stop, pause or continue states
  // count as stopped. A state outside these seven is an error, so a new number cannot pass for
  // either answer.
  switch (s->State) {
    case platform::kServiceStartPending:
    case platform::kServiceRunning: return kStatusRunning;
    case platform::kServiceStopped:
    case platform::kServiceStopPending:
    case platform::kServiceContinuePending:
    case platform::kServicePausePending:
    case platform::kServicePaused: return kStatusStopped;
    default: return base::Errorf("unknown status {}", StatusText(*s));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record's JSON.

std::string FormatTime(const base::Timestamp& t) { return base::FormatRFC3339NanoOffset(base::InUTC(t)); }

base::Result<base::Timestamp> ParseTime(const std::string& text) {
  // The first and the last instant that four year digits write in UTC.
  constexpr int64_t kFirst = -62167219200, kLast = 253402300799;
  base::Result<base::Timestamp> t = base::ParseRFC3339Timestamp(text);
  // Only whole seconds are compared, so a fraction within the last second of 9999 still passes.
  // 9999-12-31T23:59:59-00:01 is 60 seconds later in UTC, 253402300859, and is refused.
  if (t && (t->Seconds < kFirst || t->Seconds > kLast)) {
    return base::Errorf("parsing time \"{}\": year outside of range [0,9999] in UTC", text);
  }
  return t;
}

// Keys come out in the order they are assigned here, because ordered_json keeps insertion order.
nlohmann::ordered_json ConfigToJson(const Config& c) {
  nlohmann::ordered_json j;
  j["name"] = c.Name;
  j["display_name"] = c.DisplayName;
  j["description"] = c.Description;
  j["binary"] = c.Binary;
  j["disabled"] = c.Disabled;
  j["module_key"] = c.ModuleKey;
  j["start_attempts"] = c.StartAttempts;
  j["last_start_time_attempt"] = FormatTime(c.LastStartTimeAttempt);
  return j;
}

namespace {
// One body serves both JSON types. A missing or null key keeps the default of Config, a wrong type
// fails the whole record, and unknown keys are ignored.
template <class J>
base::Result<Config> FromJson(const J& j) {
  if (!j.is_object()) return base::Errorf("service config: want a JSON object, got {}", j.type_name());
  Config c;
  // An empty Error means success, also when the key is absent; `out` is then left as it was.
  auto text = [&](const char* key, std::string& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("service config: {} is not a string", key);
    out = it->template get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"name", &c.Name}, {"display_name", &c.DisplayName},
                            {"description", &c.Description}, {"binary", &c.Binary}, {"module_key", &c.ModuleKey}}) {
    if (base::Error err = text(key, *field)) return err;
  }
  if (auto it = j.find("disabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Error::New("service config: disabled is not a boolean");
    c.Disabled = it->template get<bool>();
  }
  if (auto it = j.find("start_attempts"); it != j.end() && !it->is_null()) {
    // A float such as 3.0 is refused too, since the test is on the JSON number's type and not on
    // its value.
    if (!it->is_number_integer()) return base::Error::New("service config: start_attempts is not an integer");
    c.StartAttempts = it->template get<int64_t>();
  }
  std::string when;
  if (base::Error err = text("last_start_time_attempt", when)) return err;
  // An empty text is treated like a missing key and leaves the zero time, which means no attempt
  // so far.
  if (!when.empty()) {
    auto t = ParseTime(when);
    if (!t) return base::Wrapf("service config: last_start_time_attempt: {}", t.error());
    c.LastStartTimeAttempt = *t;
  }
  return c;
}

}  // namespace

base::Result<Config> ConfigFromJson(const nlohmann::json& j) { return FromJson(j); }
base::Result<Config> ConfigFromJson(const nlohmann::ordered_json& j) { return FromJson(j); }

// The plain json type cannot take the ordered one as it is, so the record passes through its text;
// the keys then follow the order of nlohmann::json.
void to_json(nlohmann::json& j, const Config& c) { j = nlohmann::json::parse(ConfigToJson(c).dump()); }
void to_json(nlohmann::ordered_json& j, const Config& c) { j = ConfigToJson(c); }

void from_json(const nlohmann::json& j, Config& c) {
  auto r = ConfigFromJson(j);
  if (!r) throw nlohmann::json::type_error::create(302, r.error().Text(), &j);
  // Reached only after a full parse, so `c` keeps its old content when the conversion throws.
  c = *r;
}
void from_json(const nlohmann::ordered_json& j, Config& c) {
  auto r = ConfigFromJson(j);
  if (!r) throw nlohmann::ordered_json::type_error::create(302, r.error().Text(), &j);
  c = *r;
}

// ---------------------------------------------------------------------------------------------
// The handle.

base::Duration WaitToKillServiceTimeout() {
  auto key = platform::RegistryKey::Open("SYSTEM\\CurrentControlSet\\Control");
  if (!key) return kDefaultWaitToKill;
  auto text = key->GetString("WaitToKillServiceTimeout");
  if (!text) return kDefaultWaitToKill;
  auto ms = base::ParseInt(*text);
  // Zero is a valid setting and leaves a restart just kWaitSlack to wait; a negative number falls
  // back to the default.
  if (!ms || *ms < 0) return kDefaultWaitToKill;
  return std::chrono::milliseconds(*ms);
}

base::Duration WallSince(const base::Timestamp& then, base::TimePoint now) {
  // The zero time gives the longest span, so a service with no recorded attempt looks like one
  // tried long ago.
  if (then.IsZero()) return base::Duration::max();
  return std::max(base::SaturatingSub(now, then.ToTimePoint()), base::Duration::zero());
}

base::Duration ServiceImp::SinceLastStartAttempt(base::Clock& clock) {
  return WallSince(GetServiceConfig().LastStartTimeAttempt, clock.Now());
}

Service::Service(Config c, fxlog::Logger logger, std::optional<ControlHandle> control, base::Clock& clock)
    : config_(std::move(c)), logger_(std::move(logger)), control_(std::move(control)), clock_(clock) {
  // The lock keeps the rule that noteStartAttempt runs under mu_. The body reads config_ because
  // `c` has been moved from.
  std::lock_guard lock(mu_);
  noteStartAttempt(config_.LastStartTimeAttempt);
}

// Converts the wall time to an age and places it that far back on the monotonic clock. With an
// attempt 30 s ago and the monotonic clock at 100 s, lastStartMono_ becomes 70 s.
void Service::noteStartAttempt(const base::Timestamp& wall) {
  twinOf_ = wall;
  // -Duration::max() is the most negative span that negates without overflow.
  lastStartMono_ = base::SaturatingAdd(clock_.Monotonic(), -WallSince(wall, clock_.Now()));
}

Config Service::GetServiceConfig() {
  std::lock_guard lock(mu_);
  return config_;
}

void Service::UpdateServiceConfig(const Config& c) {
  std::lock_guard lock(mu_);
  // The monotonic twin is recomputed only for a changed time. Doing it for an unchanged one would
  // measure the age on the wall clock again, and a clock set in between would shift the result.
  if (c.LastStartTimeAttempt != config_.LastStartTimeAttempt) noteStartAttempt(c.LastStartTimeAttempt);
  config_ = c;
}

// The argument is ignored: lastStartMono_ was taken from clock_, and a reading from another clock
// could not be compared with it.
base::Duration Service::SinceLastStartAttempt(base::Clock&) {
  std::lock_guard lock(mu_);
  if (config_.LastStartTimeAttempt.IsZero()) return base::Duration::max();
  return std::max(base::SaturatingSub(clock_.Monotonic(), lastStartMono_), base::Duration::zero());
}

base::Result<bool> Service::IsRunning() {
  if (!control_) return base::Error::New("Could not get status of service. Unknown service");
  auto status = QueryStatus(control_->Name);
  if (!status) return base::Wrapf("Could not retrieve service status. {}", status.error());
  return *status == kStatusRunning;
}

base::Result<bool> Service::IsInstalled() {
  if (!control_) return base::Error::New("Could not get status of service. unknown service");
  auto status = QueryStatus(control_->Name);
  // Logged before the error is looked at, so a failed query shows up as status 0.
  logger_.Infof("{} status: {}", control_->Name, status ? *status : static_cast<int>(kStatusUnknown));
  if (!status) {
    // Absence is a plain answer here; other query errors are passed on, since they do not show
    // whether the service exists.
    if (platform::SystemErrorCode(status.error()) == platform::kErrorServiceDoesNotExist) return false;
    return status.error();
  }
  return true;
}

base::Error Service::StartService() {
  if (!control_) return base::Error::New("Service is not installed");
  {
    // The attempt is counted before the manager is asked, so a start that fails counts as well.
    // The block ends the lock before that call.
    std::lock_guard lock(mu_);
    ++config_.StartAttempts;
    config_.LastStartTimeAttempt = clock_.Now();
    noteStartAttempt(config_.LastStartTimeAttempt);
  }
  return platform::ScmStartService(control_->Name);
}

base::Error Service::RestartService() {
  if (!control_) return base::Error::New("Service is not installed");
  {
    // The time is stamped but StartAttempts stays, as a restart is not counted. The stamp comes
    // before the stop, so a restart that fails later still moves the last attempt's time.
    std::lock_guard lock(mu_);
    config_.LastStartTimeAttempt = clock_.Now();
    noteStartAttempt(config_.LastStartTimeAttempt);
  }
  const std::string& name = control_->Name;
  auto stop = platform::ScmControlService(name, platform::kControlStop);
  if (!stop) {
    const std::optional<uint32_t> code = platform::SystemErrorCode(stop.error());
    // Nothing to restart: the service is gone, or stopped (its start is the watchdog's).
    if (code == platform::kErrorServiceDoesNotExist || code == platform::kErrorServiceNotActive) return stop.error();
    // A service whose process died or lost its control pipe answers its stop with another error
    // (a closed pipe, 1061 "cannot accept control messages") for as long as the manager still
    // reads it as running: it will never stop by itself, and its start waits for its end. A hung
    // process makes the manager give up on the request (1053): that stop may still come, so it is
    // waited for below like a stop that was ignored.
    if (code != platform::kErrorServiceRequestTimeout) {
      if (base::Error err = endProcess(name, fmt::format("did not take its stop control ({})", stop.error()))) {
        return err;
      }
      return platform::ScmStartService(name);
    }
  }
  const base::Duration limit = WaitToKillServiceTimeout() + kWaitSlack;
  auto stopped = WaitForStopped(name, limit);
  // When the state can no longer be read, the restart gives up without starting the service.
  if (!stopped) return stopped.error();
  if (!*stopped) {
    // A process that ignores its stop would make the start fail for as long as it lives: end it.
    if (base::Error err = endProcess(name, "did not stop within " + base::FormatDuration(limit))) return err;
  }
  return platform::ScmStartService(name);
}

base::Error Service::endProcess(const std::string& name, const std::string& why) {
  auto ended = platform::ScmTerminateServiceProcess(name);
  // A process that cannot be ended yields success on purpose: the caller goes on to the start,
  // whose own result is then reported.
  if (!ended) {
    logger_.Errorf("Service {} {} and its process could not be ended: {}", name, why, ended.error());
    return {};
  }
  logger_.Warnf("Service {} {}: ended its process {}", name, why, *ended);
  // Running out of kEndWait is not an error either; the start that follows shows whether the
  // manager accepts it.
  auto stopped = WaitForStopped(name, kEndWait);
  if (!stopped) return stopped.error();
  return {};
}

base::Result<bool> Service::WaitForStopped(const std::string& name, base::Duration limit) {
  base::MonoTime deadline = clock_.Monotonic() + limit;
  for (;;) {
    // The state is read before the deadline is checked, so even a limit of zero gets one query,
    // and a stop during the last sleep is still seen.
    auto s = platform::ScmQueryStatus(name);
    if (!s) return s.error();
    if (s->State == platform::kServiceStopped) return true;
    if (clock_.Monotonic() >= deadline) return false;
    // The last sleep is cut to the time left: a limit of 120 ms sleeps 50, 50 and 20 ms.
    base::Sleep(base::Context::Background(), std::min<base::Duration>(kPollInterval, deadline - clock_.Monotonic()),
                clock_);
  }
}

base::Error Service::Start(ServiceImp&) { return ErrNotImplemented; }
base::Error Service::Stop(ServiceImp&) { return ErrNotImplemented; }
base::Error Service::Install() { return ErrNotImplemented; }
base::Error Service::Uninstall() { return ErrNotImplemented; }

base::Result<std::shared_ptr<ServiceImp>> NewService(const Config& c, const fxlog::Logger& logger, base::Clock& clock) {
  if (c.Name.empty()) return base::Error::New("Config.Name field is required.");
  std::string base_path = util::GetBasePath(logger);
  ControlHandle h;
  h.Name = c.Name;
  h.DisplayName = c.DisplayName;
  h.Description = c.Description;
  // Nothing is put between the two parts, so the base path must bring its own trailing separator.
  h.Executable = base_path + c.Binary;
  h.Options = {{"LogDirectory", base_path + "logs"}, {"OnFailure", "restart"}};
  // The handle is filled in whether or not such a service exists; IsInstalled finds that out from
  // the manager.
  return std::shared_ptr<ServiceImp>(std::make_shared<Service>(c, logger, std::move(h), clock));
}

}  // namespace agent::servicemonitoring
