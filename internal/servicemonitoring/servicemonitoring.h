// A handle on one Windows service, known by its name: whether it is installed, whether it runs,
// start it, restart it, and the record that describes it. All work goes through the service
// control manager; nothing here creates, installs or deletes a service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/timestamp.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace agent::servicemonitoring {

// The service record. A default LastStartTimeAttempt (base::Timestamp{}) is the zero time:
// never set.
struct Config {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Binary{};  // relative to the install base path
  bool Disabled = false;
  std::string ModuleKey{};
  int64_t StartAttempts = 0;
  base::Timestamp LastStartTimeAttempt{};
  bool operator==(const Config&) const = default;
};

// The configuration fields (berthwick's WATCHDOG section); names are not split into words.
inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("Name", c.Name);
  f.Field("DisplayName", c.DisplayName);
  f.Field("Description", c.Description);
  f.Field("Binary", c.Binary);
  f.Field("Disabled", c.Disabled);
  f.Field("ModuleKey", c.ModuleKey);
  f.Field("StartAttempts", c.StartAttempts, {.default_value = "0"});
  f.Field("LastStartTimeAttempt", c.LastStartTimeAttempt);
}

// JSON keys "name", "display_name", "description", "binary", "disabled", "module_key",
// "start_attempts", "last_start_time_attempt" (RFC 3339 with fractional seconds; the zero time is
// "0001-01-01T00:00:00Z").
nlohmann::ordered_json ConfigToJson(const Config& c);
base::Result<Config> ConfigFromJson(const nlohmann::json& j);
base::Result<Config> ConfigFromJson(const nlohmann::ordered_json& j);
// For nlohmann's conversions (from_json throws nlohmann::json::exception on bad input).
void to_json(nlohmann::json& j, const Config& c);
void to_json(nlohmann::ordered_json& j, const Config& c);
void from_json(const nlohmann::json& j, Config& c);
void from_json(const nlohmann::ordered_json& j, Config& c);

// The time text of the record: RFC 3339 in UTC with as many fractional digits as needed. A time
// whose UTC date falls outside the years 0000 to 9999 (0000-01-01T00:00:00+01:00) has no such
// text and is refused.
std::string FormatTime(const base::Timestamp& t);
base::Result<base::Timestamp> ParseTime(const std::string& text);

// "Functionality not implemented".
extern const base::Error ErrNotImplemented;

class ServiceImp {
 public:
  virtual ~ServiceImp() = default;
  virtual Config GetServiceConfig() = 0;
  virtual base::Result<bool> IsInstalled() = 0;
  virtual base::Result<bool> IsRunning() = 0;
  virtual base::Error RestartService() = 0;
  virtual base::Error StartService() = 0;
  virtual void UpdateServiceConfig(const Config& c) = 0;
  // How long ago the record's last start attempt was, never negative (a time ahead of now counts
  // as now); the never-set time counts as long ago. This form reads `clock`'s wall time; Service
  // measures the span on the monotonic clock from the moment it learnt the time, so that setting
  // the machine's clock neither shortens nor stretches a wait.
  virtual base::Duration SinceLastStartAttempt(base::Clock& clock);
};

// now - then for a wall time read from a record: saturated, and never negative.
base::Duration WallSince(const base::Timestamp& then, base::TimePoint now);

// What the platform knows of the service besides its name; only an installation would use the
// executable and the options.
struct ControlHandle {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Executable;                       // install base path immediately followed by Binary
  std::map<std::string, std::string> Options;   // LogDirectory, OnFailure
};

class Service final : public ServiceImp {
 public:
  Service(Config c, fxlog::Logger logger, std::optional<ControlHandle> control, base::Clock& clock);

  Config GetServiceConfig() override;
  base::Result<bool> IsInstalled() override;
  base::Result<bool> IsRunning() override;
  base::Error RestartService() override;
  base::Error StartService() override;
  void UpdateServiceConfig(const Config& c) override;
  base::Duration SinceLastStartAttempt(base::Clock& clock) override;

  // Refused: this handle never runs, stops, installs or removes a program itself.
  base::Error Start(ServiceImp& other);
  base::Error Stop(ServiceImp& other);
  base::Error Install();
  base::Error Uninstall();

  const std::optional<ControlHandle>& Control() const { return control_; }

 private:
  // Records `wall` as the last start attempt's time together with its place on the monotonic
  // clock; under mu_.
  void noteStartAttempt(const base::Timestamp& wall);
  // Ends the process of a service that will not stop by itself (`why` says what it did, for the
  // log) and waits a while for the manager to record it stopped. A process that cannot be ended
  // is logged and left to the start that follows; only a failed query is returned.
  base::Error endProcess(const std::string& name, const std::string& why);
  // Polls the service's state until it is stopped (true) or `limit` has passed (false).
  base::Result<bool> WaitForStopped(const std::string& name, base::Duration limit);

  std::mutex mu_;  // guards config_ and the start attempt's monotonic twin
  Config config_;
  base::Timestamp twinOf_{};  // the LastStartTimeAttempt that lastStartMono_ stands for
  base::MonoTime lastStartMono_{};
  fxlog::Logger logger_;
  std::optional<ControlHandle> control_;
  base::Clock& clock_;
};

// Builds the handle; an empty Name fails with "Config.Name field is required.".
base::Result<std::shared_ptr<ServiceImp>> NewService(const Config& c, const fxlog::Logger& logger,
                                                     base::Clock& clock);

// The stop wait of a restart: WaitToKillServiceTimeout (milliseconds, a text value under
// HKLM\SYSTEM\CurrentControlSet\Control), 20 s when missing or not a number.
base::Duration WaitToKillServiceTimeout();

}  // namespace agent::servicemonitoring
