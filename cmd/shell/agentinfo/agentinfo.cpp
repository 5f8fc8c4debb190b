/*
 * Collects facts about the machine into one patch document and sends it over the bus.
 * StartAgentInfo registers a start hook that puts run on the object's wait group. After a first
 * direct send, run starts a task per tick, which builds a fresh patch with GetPatch and passes it
 * to SendWithRetry. The tasks share the object's context, so cancelling it ends the loop and the
 * waiting retries, and the stop hook then waits for the group.
 */
#include "cmd/shell/agentinfo/agentinfo.h"

#include <algorithm>
#include <cctype>

#include "internal/hostname/hostname.h"
#include "internal/osinfo/osinfo.h"
#include "libs/base/backoff.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"

namespace shell::agentinfo {

const base::Error errNilPatch = base::Error::New("nil patch");

void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("Enabled", c.Enabled, {.desc = "Agent Info module enabled flag"});
  f.Field("SendPeriod", c.SendPeriod,
          {.desc = "How frequently the agent info patch will be sent", .split_words = true});
  f.Field("RetryPeriod", c.RetryPeriod,
          {.desc = "How long the ZMQ client will attempt to resend the patch to the writer worker",
           .split_words = true});
}

AgentInfo::AgentInfo(base::Context ctx, agent::fxlog::Logger log, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                     std::function<base::TimePoint()> getLastSeen, std::function<std::string()> getOsType,
                     base::Clock& clock)
    : ctx(std::move(ctx)), log(std::move(log)), zmq(std::move(zmq)), getLastSeen(std::move(getLastSeen)),
      getOsType(std::move(getOsType)), clock(clock) {}

namespace {

agent::schema::PatchPatchesElem Add(std::string path, nlohmann::json value) {
  return agent::schema::PatchPatchesElem{"add", std::move(path), agent::schema::PathVars{}, std::move(value)};
}

// The shell's "/lastSeen" and OS type.
std::string windowsOsType() { return "windows"; }

}  // namespace

agent::schema::Patch AgentInfo::GetPatch() const {
  agent::schema::Patch p;
  p.SchemaVersion = "1.6.0";
  p.ScopeID = "CORVEL_TENANT_ID";
  p.SubjectID = "CORVEL_TARNWAY_ID";
  // The facts are read independently: a failed read costs a warning and its own entries, and the
  // rest of the patch still goes out. Later entries then move up, so an entry has no fixed index.
  if (auto name = agent::hostname::Get()) {
    p.Patches.push_back(Add("/systemInfo/machineName", *name));
  } else {
    log.Warnf("failed to get OS hostname: {}", name.error());
  }
  if (auto version = agent::osinfo::GetOsVersion()) {
    p.Patches.push_back(Add("/systemInfo/osVersion", *version));
  } else {
    log.Warnf("failed to get OS version: {}", version.error());
  }
  if (auto edition = agent::osinfo::GetOsEditionName()) {
    std::string lower = *edition;
    // std::tolower is undefined for most negative values, hence the unsigned char parameter. The
    // lower-case copy serves the search alone.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // "Microsoft Windows Server 2022 Standard" contains "server" and gives "Server"; "Microsoft
    // Windows 11 Pro" does not and gives "Workstation".
    p.Patches.push_back(
        Add("/systemInfo/machineType", lower.find("server") != std::string::npos ? "Server" : "Workstation"));
    p.Patches.push_back(Add("/systemInfo/osEdition", *edition));
  } else {
    log.Warnf("failed to get OS edition name: {}", edition.error());
  }
  if (auto arch = agent::osinfo::GetCPUArchitecture()) {
    p.Patches.push_back(Add("/systemInfo/cpuArchitecture", *arch));
  } else {
    log.Warnf("failed to get CPU architecture: {}", arch.error());
  }
  p.Patches.push_back(Add("/systemInfo/osType", getOsType()));
  p.Patches.push_back(Add("/lastSeen", base::FormatRFC3339(getLastSeen())));
  p.Patches.push_back(Add("/hidden", false));
  return p;
}

base::Error AgentInfo::Send(const agent::schema::Patch* patch) const {
  if (!patch) return errNilPatch;
  auto client = zmq->NewClient(log);
  if (!client) return client.error();
  std::string text = agent::schema::Wrap(*patch);
  log.Debugf("sending AgentInfo message: {}", text);
  // Two frames: the collection name, then the wrapped document. The result is kept in a variable
  // so that the client is closed after a failed send too.
  base::Error err = (*client)->Send("agent-shell-collections", {kInfoPatchCollection, text});
  (void)(*client)->Close();  // a close failure changes nothing for the sent request
  return err;
}

base::Error AgentInfo::SendWithRetry(const agent::schema::Patch* patch, base::Duration retryPeriod) const {
  // A child of the reporter's context with a timeout on top, so that one context ends the retries
  // both at the deadline and at a stop.
  base::Context c = base::Context::WithTimeout(ctx, retryPeriod, clock);
  base::ExponentialBackOff::Settings s;
  s.max_elapsed_time = base::Duration::zero();  // the context's deadline ends the retries
  base::ExponentialBackOff backoff(s, clock);
  base::Error last;
  base::Error err = base::Retry(
      c, backoff,
      [&]() -> base::Error {
        base::Error e = Send(patch);
        // An empty error ends the retries as if the send had worked, since a further attempt would
        // meet the same null pointer.
        if (base::Is(e, errNilPatch)) {
          log.Debug("Attempted to send a nil patch", {{"error", e}});
          return {};
        }
        if (e) last = e;
        return e;
      },
      clock,
      [&](const base::Error& e, base::Duration wait) {
        log.Error("failed to send patch document", {{"nextAttempt", wait}, {"error", e}});
      });
  c.Cancel();
  // When the context ends the retries, the last send failure tells the caller more than the
  // context's own error would.
  if (err && last) return last;
  return err;
}

void AgentInfo::run(base::Duration sendPeriod, base::Duration retryPeriod) const {
  // The first patch is sent on this task without retries, and the ticker is set only afterwards,
  // so the first period counts from the end of that send.
  agent::schema::Patch first = GetPatch();
  if (base::Error err = Send(&first)) log.Debug("Failed to send initial patch", {{"error", err}});
  base::Ticker ticker(clock, sendPeriod);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ticker.C(),
              [&](auto) {
                // A task per tick keeps the loop free while a send retries, and the captured
                // pointer keeps the object alive for it. As run is on the same group, the count
                // cannot fall to zero while run may still add a task.
                tasks->Go([self = shared_from_this(), retryPeriod] {
                  // Built once per tick: the retries resend this document with the same
                  // "/lastSeen".
                  agent::schema::Patch p = self->GetPatch();
                  if (base::Error err = self->SendWithRetry(&p, retryPeriod)) {
                    self->log.Debug("Failed to send patch", {{"error", err}});
                  }
                });
              })
        .Done(ctx, [&] { done = true; })
        .Wait();
  }
  ticker.Stop();
}

base::Error StartAgentInfo(const base::Context& root, wirekit::fx::Lifecycle& lc, const Config& cfg,
                           const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                           base::Clock& clock) {
  if (!cfg.Enabled) return {};
  auto a = std::make_shared<AgentInfo>(base::Context::WithCancel(root), logger, std::move(zmq),
                                       [&clock] { return clock.Now(); }, windowsOsType, clock);
  lc.Append(wirekit::fx::Hook{
      "agentinfo",
      [a, cfg](const base::Context&) -> base::Error {
        a->tasks->Go([a, cfg] { a->run(cfg.SendPeriod, cfg.RetryPeriod); });
        return {};
      },
      // Returns once the reporter and its sends have ended (or its own time is up).
      [a](const base::Context& stop) -> base::Error {
        // Cancelled before the wait, as run ends only with this context.
        a->ctx.Cancel();
        if (!a->tasks->Wait(stop)) return base::Error::New("the agent info reporter's tasks did not end in time");
        return {};
      },
  });
  return {};
}

}  // namespace shell::agentinfo
