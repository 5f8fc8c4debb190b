// The service watchdog: supervises a changing set of Windows services. Every supervision period
// it checks each registered service, starts the stopped ones with a back-off between failed
// attempts (60 s doubling up to 30 minutes), and sends one status list.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fxlog/logger.h"
#include "internal/servicemonitoring/servicemonitoring.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/waitgroup.h"

namespace agent::watchdog {

// One service's outcome in a period: "running", "started", "error" or "unknown".
struct ServiceStatus {
  std::string Name{};       // JSON "name"
  std::string ModuleKey{};  // JSON "moduleKey"
  std::string Status{};     // JSON "status"
  bool operator==(const ServiceStatus&) const = default;
};
void to_json(nlohmann::json& j, const ServiceStatus& s);

// "service is already registered".
extern const base::Error ErrAlreadyRegistered;

class Watchdog {
 public:
  virtual ~Watchdog() = default;
  // The send side of the deregistration queue (lists of service names; unbuffered).
  virtual base::Channel<std::vector<std::string>> Deregister() = 0;
  // The registered handle, or nullptr (logged).
  virtual std::shared_ptr<servicemonitoring::ServiceImp> GetService(const std::string& name) = 0;
  // The send side of the registration queue (lists of records; unbuffered).
  virtual base::Channel<std::vector<servicemonitoring::Config>> Register() = 0;
  // Supervises every `period` until the construction context ends. The caller must keep
  // receiving from Status(): each period's send waits for the list to be taken.
  virtual void Run(base::Duration period) = 0;
  // The receive side of the status queue (unbuffered).
  virtual base::Channel<std::vector<ServiceStatus>> Status() = 0;
  // Runs Run(period) on a task of its own, which ends with the construction context.
  virtual void Start(base::Duration period) = 0;
  // Waits until every supervision loop of this supervisor has returned, those of Start and direct
  // calls of Run alike; true when they had within `timeout`, or none runs. The owner of the
  // supervisor's clock waits here, after ending the construction context, before the clock goes.
  virtual bool WaitStopped(base::Duration timeout) = 0;
};

// Builds the handle of a registered record.
using ServiceFactory = std::function<base::Result<std::shared_ptr<servicemonitoring::ServiceImp>>(
    const servicemonitoring::Config&, const fxlog::Logger&)>;

class Impl final : public Watchdog, public std::enable_shared_from_this<Impl> {
 public:
  Impl(base::Context ctx, fxlog::Logger logger, base::Clock& clock, ServiceFactory factory);

  base::Channel<std::vector<std::string>> Deregister() override { return deregister_; }
  std::shared_ptr<servicemonitoring::ServiceImp> GetService(const std::string& name) override;
  base::Channel<std::vector<servicemonitoring::Config>> Register() override { return register_; }
  void Run(base::Duration period) override;
  base::Channel<std::vector<ServiceStatus>> Status() override { return status_; }
  void Start(base::Duration period) override;
  bool WaitStopped(base::Duration timeout) override { return loops_->WaitFor(timeout); }

  // One supervision period: the statuses in the order their checks finished, and the joined
  // errors.
  std::pair<std::vector<ServiceStatus>, base::Error> Supervise();

 private:
  void run(base::Duration period);
  void DoRegister(const std::vector<servicemonitoring::Config>& records);
  void DoDeregister(const std::vector<std::string>& names);
  // The check of one service; an error goes to `errs`.
  ServiceStatus Check(servicemonitoring::ServiceImp& svc, const base::Channel<base::Error>& errs);

  fxlog::Logger logger_;
  std::map<std::string, std::shared_ptr<servicemonitoring::ServiceImp>> Services;
  std::shared_mutex mu_;
  base::Context ctx_;
  base::Clock& clock_;
  ServiceFactory factory_;
  base::Channel<std::vector<servicemonitoring::Config>> register_{0};
  base::Channel<std::vector<std::string>> deregister_{0};
  base::Channel<std::vector<ServiceStatus>> status_{0};
  // Counts the supervision loops that have not returned yet.
  std::shared_ptr<base::WaitGroup> loops_ = std::make_shared<base::WaitGroup>();
};

// An empty supervisor; `clock` drives the period and the back-off, and the handles of
// registered services are built with servicemonitoring::NewService on the same clock unless
// `factory` says otherwise.
std::shared_ptr<Impl> NewWatchdog(const base::Context& ctx, const fxlog::Logger& logger,
                                  base::Clock& clock, ServiceFactory factory = {});

// The wait before the next start attempt after `start_attempts` attempts.
base::Duration StartBackOff(int64_t start_attempts);

}  // namespace agent::watchdog
