// The service control manager: the service side (dispatcher, status reports, control requests)
// and the controller side (create, delete, start, control, query). Errors carry the Windows
// numbers of syserror.h (1056, 1060, 1062, ...).
//
// On the emulation a service is the folder $PLATFORM_ROOT/services/<name>/ with service.json,
// status.json and events.jsonl; a started service runs under a small supervising process and
// takes control requests on the Unix socket control.sock in that folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libs/base/channel.h"
#include "libs/base/error.h"

namespace agent::platform {

// Service states, with Windows's numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceContinuePending = 5;
inline constexpr uint32_t kServicePausePending = 6;
inline constexpr uint32_t kServicePaused = 7;

// Control codes.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPowerEvent = 13;

// Accepted-control bits.
inline constexpr uint32_t kAcceptStop = 0x01;
inline constexpr uint32_t kAcceptPauseContinue = 0x02;
inline constexpr uint32_t kAcceptShutdown = 0x04;
inline constexpr uint32_t kAcceptPowerEvent = 0x40;

// "STOPPED", "START_PENDING", ...; "UNKNOWN" for numbers outside the table.
std::string ServiceStateName(uint32_t state);
// The number of a state name; 0 when the name is not one.
uint32_t ServiceStateFromName(const std::string& name);

// A service status, field for field as Windows reports it.
struct ServiceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;  // milliseconds
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// A control request as the service's handler receives it.
struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uint64_t EventData = 0;
  ServiceStatus CurrentStatus;
  uint64_t Context = 0;
};

// The service's side of the conversation. Execute runs once per service start: it reports states
// on `changes`, receives control requests on `requests` and returns the exit code with which the
// dispatcher then reports the service stopped.
class ServiceHandler {
 public:
  struct ExitCode {
    bool service_specific = false;  // true: `code` is a service-specific code
    uint32_t code = 0;
  };
  virtual ~ServiceHandler() = default;
  virtual ExitCode Execute(const std::vector<std::string>& args, const base::Channel<ChangeRequest>& requests,
                           const base::Channel<ServiceStatus>& changes) = 0;
};

// Connects this process to the service control manager as the service it was started as and
// runs `handler`; returns when Execute has returned and the stopped state has been reported.
// Fails (1063) when the process was not started as a service.
base::Error RunServiceDispatcher(const std::string& name, ServiceHandler& handler);

// What creating a service needs.
struct ServiceDefinition {
  std::string name{};
  std::string display_name{};
  std::string description{};
  std::vector<std::string> command{};  // the program and its arguments
  std::map<std::string, std::string> env{};
};

// Every text of a definition is stored by the system and must read back unchanged: no error
// when all are valid UTF-8, else one (1113) that names the text that is not.
base::Error CheckServiceDefinitionText(const ServiceDefinition& def);

// Controller side. Each call opens and closes its own connection to the manager.
// ScmCreateService refuses a definition that CheckServiceDefinitionText refuses.
base::Error ScmCreateService(const ServiceDefinition& def);
// Fails with 1060 for an absent service.
base::Error ScmDeleteService(const std::string& name);
base::Result<ServiceDefinition> ScmServiceDefinition(const std::string& name);
base::Result<std::vector<std::string>> ScmListServices();
// The current status; 1060 for an absent service.
base::Result<ServiceStatus> ScmQueryStatus(const std::string& name);
// Starts the service; 1060 when absent, 1056 when it already runs.
base::Error ScmStartService(const std::string& name);
// Sends a control request and returns the status after it was handled; 1062 to a stopped
// service.
base::Result<ServiceStatus> ScmControlService(const std::string& name, uint32_t control, uint32_t event_type = 0);
// Ends the process that the manager reports for a service that has not stopped (a service that
// ignores or never hears its stop); returns that process's ID. The service reads as stopped once
// the manager has seen the process end. 1062 when the service is stopped or has no process, 1060
// when absent.
base::Result<uint32_t> ScmTerminateServiceProcess(const std::string& name);

}  // namespace agent::platform
