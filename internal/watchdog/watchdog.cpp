/*
 * Supervises a set of named services from a loop that ends with its context. Registrations and
 * removals reach the loop through channels, and a ticker starts a round that checks the services
 * in parallel, restarts those that are down once their back-off has passed, and sends the statuses
 * out. The Services map is shared with callers of GetService, so the loop changes it under the
 * exclusive lock of mu_ and reads it under the shared one.
 */
#include "internal/watchdog/watchdog.h"

#include <algorithm>
#include <thread>

#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"

namespace agent::watchdog {

using servicemonitoring::Config;
using servicemonitoring::ServiceImp;

const base::Error ErrAlreadyRegistered = base::Error::New("service is already registered");

namespace {
constexpr base::Duration kBaseDelay = std::chrono::seconds(60);
constexpr base::Duration kMaxDelay = std::chrono::minutes(30);
constexpr base::Duration kStartedLookBack = std::chrono::hours(1);
}  // namespace

// nlohmann::json finds this function through the namespace of its argument, so it has to stay
// beside ServiceStatus.
void to_json(nlohmann::json& j, const ServiceStatus& s) {
  j = nlohmann::json{{"name", s.Name}, {"moduleKey", s.ModuleKey}, {"status", s.Status}};
}

// Doubles the delay for each recorded attempt: 0 gives 1 minute, 3 gives 8 and 4 gives 16, while 5
// would give 32 and is cut to 30. The clamp also keeps the shift valid for negative or very large
// counts.
base::Duration StartBackOff(int64_t start_attempts) {
  int64_t exp = std::clamp<int64_t>(start_attempts, 0, 5);
  return std::min<base::Duration>(kBaseDelay * (int64_t{1} << exp), kMaxDelay);
}

Impl::Impl(base::Context ctx, fxlog::Logger logger, base::Clock& clock, ServiceFactory factory)
    : logger_(std::move(logger)), ctx_(std::move(ctx)), clock_(clock), factory_(std::move(factory)) {
  if (!factory_) {
    base::Clock* c = &clock_;
    factory_ = [c](const Config& rec, const fxlog::Logger& log) { return servicemonitoring::NewService(rec, log, *c); };
  }
}

std::shared_ptr<Impl> NewWatchdog(const base::Context& ctx, const fxlog::Logger& logger, base::Clock& clock,
                                  ServiceFactory factory) {
  return std::make_shared<Impl>(ctx, logger, clock, std::move(factory));
}

// The result shares ownership, so a service stays alive for its holder even after it is
// deregistered. An unknown name gives null.
std::shared_ptr<ServiceImp> Impl::GetService(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = Services.find(name);
  if (it == Services.end()) {
    logger_.Errorf("Service {} not found in registered services.", name);
    return nullptr;
  }
  return it->second;
}

// Runs the loop on the calling thread and returns only once the context has ended.
void Impl::Run(base::Duration period) {
  loops_->Add();
  run(period);
  loops_->Done();
}

void Impl::Start(base::Duration period) {
  // Counted before the task exists, so that a wait that follows finds it.
  loops_->Add();
  // loops is held apart from self because Done is called after self is released, when the Impl may
  // be gone. shared_from_this needs an Impl owned by a shared_ptr, as NewWatchdog makes it.
  base::StartDetached([self = shared_from_this(), loops = loops_, period]() mutable {
    self->run(period);
    // This task may hold the last reference: the supervisor goes before the wait ends.
    self.reset();
    loops->Done();
  });
}

void Impl::run(base::Duration period) {
  base::Ticker ticker(clock_, period);
  for (;;) {
    // A return inside the handler would leave only the lambda, so it sets this flag and the loop
    // ends after Wait.
    bool done = false;
    base::Select()
        .Done(ctx_,
              [&] {
                logger_.Info("Closing  watchdog");
                ticker.Stop();
                done = true;
              })
        .Recv(deregister_,
              [&](std::optional<std::vector<std::string>> names) {
                if (names) DoDeregister(*names);
              })
        .Recv(register_,
              [&](std::optional<std::vector<Config>> records) {
                if (records) DoRegister(*records);
              })
        .Recv(ticker.C(),
              [&](std::optional<base::TimePoint>) {
                auto [statuses, err] = Supervise();
                // An error is only logged: the statuses still go out, so one failing service does
                // not hide the others.
                if (err) logger_.Errorf("Error during watchdog monitor {}", err);
                // The list waits for its receiver; only the end of the context cuts the wait
                // short, so that a receiver that has gone cannot hold the loop forever.
                status_.Send(ctx_, std::move(statuses));
              })
        .Wait();
    if (done) return;
  }
}

void Impl::DoRegister(const std::vector<Config>& records) {
  for (const Config& rec : records) {
    logger_.Infof("Watchdog registering {}", rec.Name);
    base::Error err;
    {
      // The lookup, the factory call and the insertion happen under one exclusive lock, so
      // GetService waits while a service is built. A duplicate name leaves the registered service
      // as it is, and a failed record does not stop the ones after it.
      std::unique_lock lock(mu_);
      if (Services.count(rec.Name)) {
        err = ErrAlreadyRegistered;
      } else {
        auto svc = factory_(rec, logger_);
        if (svc) {
          Services[rec.Name] = *svc;
        } else {
          err = svc.error();
        }
      }
    }
    if (err) logger_.Errorf("Error adding {} to watchdog services {}", rec.Name, err);
  }
}

void Impl::DoDeregister(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    logger_.Infof("Watchdog deregistering {}", name);
    base::Error err;
    {
      std::unique_lock lock(mu_);
      // Only gives up the map's reference; no stop is requested of the service here.
      if (Services.erase(name) == 0) err = base::Errorf("Service with name '{}' not found", name);
    }
    if (err) logger_.Errorf("Error removing {} from watchdog services {}", name, err);
  }
}

// Gives each service a thread and joins them all, so a round lasts as long as its slowest check,
// restarts included.
std::pair<std::vector<ServiceStatus>, base::Error> Impl::Supervise() {
  std::vector<std::thread> tasks;
  base::Channel<base::Error> errs;
  base::Channel<ServiceStatus> statuses;
  {
    std::shared_lock lock(mu_);
    // One slot for each service is enough, because a check sends at most one error and its task
    // one status; TrySend would otherwise drop the surplus.
    errs = base::Channel<base::Error>(Services.size());
    statuses = base::Channel<ServiceStatus>(Services.size());
    for (const auto& [name, svc] : Services) {
      // The task copies the pointer to its service, so the check can go on after the lock on the
      // map is released.
      tasks.emplace_back([this, svc = svc, errs, statuses] { statuses.TrySend(Check(*svc, errs)); });
    }
  }
  for (std::thread& t : tasks) t.join();
  // After the joins no sender is left, so the channels can be closed and then drained without
  // waiting.
  errs.Close();
  statuses.Close();
  std::vector<base::Error> all;
  while (auto e = errs.TryRecv()) all.push_back(*e);
  std::vector<ServiceStatus> out;
  while (auto s = statuses.TryRecv()) out.push_back(std::move(*s));
  return {std::move(out), base::Join(all)};
}

// Reads the state of one service and restarts it if it is down and due. A state that cannot be
// read gives "unknown" and no restart, since the service may well be running.
ServiceStatus Impl::Check(ServiceImp& svc, const base::Channel<base::Error>& errs) {
  Config c = svc.GetServiceConfig();
  ServiceStatus st{c.Name, c.ModuleKey, ""};
  auto running = svc.IsRunning();
  if (!running) {
    logger_.Errorf("Error retrieving status of service {}: {}", c.Name, running.error());
    errs.TrySend(running.error());
    st.Status = "unknown";
    return st;
  }
  if (*running) {
    st.Status = "running";
    return st;
  }
  base::Duration delay = StartBackOff(c.StartAttempts);
  // With no earlier attempt there is nothing to measure the delay from, so the first start is
  // tried at once.
  bool never = c.LastStartTimeAttempt.IsZero();
  // On the monotonic clock: setting the machine's time neither holds off nor hurries a restart.
  base::Duration elapsed = svc.SinceLastStartAttempt(clock_);
  // With 2 attempts recorded the delay is 4 minutes: 3 minutes after the last one this reports
  // "error" with 1 minute remaining, and from 4 minutes on a restart is tried.
  if (!never && elapsed < delay) {
    logger_.Debugf("Service {} is not running. Backoff delay in effect: {} remaining", c.Name,
                   base::FormatDuration(delay - elapsed));
    st.Status = "error";
    return st;
  }
  logger_.Warnf("Service {} is not running. Attempting restart #{}...", c.Name, c.StartAttempts + 1);
  if (base::Error err = svc.StartService()) {
    logger_.Errorf("Error restarting service {}: {}", c.Name, err);
    errs.TrySend(err);
    st.Status = "error";
    return st;
  }
  // A start that worked clears the count, which brings the delay back to 1 minute. The attempt
  // time is put an hour back, beyond even the 30 minute cap.
  c.StartAttempts = 0;
  c.LastStartTimeAttempt = clock_.Now() - kStartedLookBack;
  svc.UpdateServiceConfig(c);
  st.Status = "started";
  return st;
}

}  // namespace agent::watchdog
