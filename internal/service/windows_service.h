// The service-control handler of the service frame (package-internal).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/wirekit/fx/app.h"
#include "platform/eventlog.h"
#include "platform/scm.h"

namespace agent::service {

// Power-broadcast event numbers and their Windows names.
extern const std::map<uint32_t, std::string> pbtEventMap;

// The power event's name from pbtEventMap, else "unknown event (%d)".
std::string PowerEventName(uint32_t event_type);

// A change request with every field in decimal, in braces:
// "{cmd event_type event_data {state accepts check_point wait_hint pid win32 specific} context}".
std::string FormatChangeRequest(const platform::ChangeRequest& c);

class windowsService final : public platform::ServiceHandler {
 public:
  windowsService(wirekit::fx::App* app, fxlog::Logger logger, std::string name, platform::EventLog elog,
                 base::Clock& clock)
      : app_(app), logger_(std::move(logger)), name_(std::move(name)), elog_(std::move(elog)), clock_(clock) {}
  ~windowsService() override;

  ExitCode Execute(const std::vector<std::string>& args, const base::Channel<platform::ChangeRequest>& requests,
                   const base::Channel<platform::ServiceStatus>& changes) override;

  // Waits for the start task (tests: a start that outlives Execute is otherwise left to the
  // end of the process).
  void JoinStartTask();

 private:
  wirekit::fx::App* app_;
  fxlog::Logger logger_;
  std::string name_;
  platform::EventLog elog_;
  base::Clock& clock_;
  std::thread start_task_;
};

}  // namespace agent::service
