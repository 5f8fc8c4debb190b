/*
 * Fetches a pair of AWS keys over HTTP and passes them to the log agent's credentials update, once
 * on the caller's thread and then repeatedly on a task in the poller's wait group.
 * startCredentialPoller makes the first attempt itself, and its outcome decides only how soon the
 * task's first tick comes. Each tick then runs fetch and update as one unit under a backoff, so a
 * failed update also fetches again. The task shares the poller, the token holder and the wait
 * group with TarnwayImpl, and ends when the context does.
 */
#include "cmd/shell/kestle/poller.h"

#include <nlohmann/json.hpp>

#include "cmd/shell/kestle/tarnway.h"
#include "internal/loomfield/loomfield.h"
#include "libs/base/backoff.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"

namespace shell::kestle {

namespace {

// The first tick after a failed first poll.
constexpr base::Duration kRetryAfterFailedStart = std::chrono::seconds(10);

class credentialPoller final : public CredentialPoller {
 public:
  credentialPoller(Config cfg, std::string host, agent::fxlog::Logger logger,
                   std::shared_ptr<agent::webclient::Client> client)
      : cfg_(std::move(cfg)), credsHandoutHost_(std::move(host)), logger_(std::move(logger)), client_(std::move(client)) {}

  // Makes one request and returns either parsed keys or an error; retrying is left to the caller.
  // Any status but 200 is an error, so even a 204 fails before the body is read.
  base::Result<AwsCreds> PollForCredentials(const base::Context& ctx, const std::string& token) override {
    const std::string url = credsHandoutHost_ + "/v2/tarnway/credentials/telemetry";
    logger_.Infof("sending request to {}", url);
    auto req = agent::webclient::NewRequest("GET", url);
    if (!req) return base::Wrapf("failed to get new http request: {}", req.error());
    req->header.Set(cfg_.JwtHeader, token);
    auto resp = client_->Do(ctx, std::move(*req));
    if (!resp) return base::Wrapf("failed to send http request: {}", resp.error());
    if (resp->status_code != 200) return base::Errorf("got {} response", resp->status_code);
    if (base::Error err = resp->ReadBody()) return base::Wrapf("failed to read response body: {}", err);
    // With exceptions switched off, malformed text comes back as a discarded value, which the next
    // check turns into an error. A body of plain null passes that check and gives empty keys.
    nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
    if (j.is_discarded() || !(j.is_object() || j.is_null())) {
      return base::Wrapf("failed to unmarshall response body: {}", base::Error::New("invalid JSON"));
    }
    AwsCreds creds;
    // Returns false only for a member of the wrong type. An absent or null member counts as
    // success and leaves the key empty, so {"accessKeyId": 5} is an error while {} is not. The
    // object test comes first because the body may be null.
    auto text = [&j](const char* k, std::string& out) -> bool {
      if (!j.is_object() || !j.contains(k) || j[k].is_null()) return true;
      if (!j[k].is_string()) return false;
      out = j[k].get<std::string>();
      return true;
    };
    if (!text("accessKeyId", creds.AccessKeyID) || !text("secretAccessKey", creds.SecretAccessKey)) {
      return base::Wrapf("failed to unmarshall response body: {}", base::Error::New("a member is not a string"));
    }
    logger_.Info("Received credential from credential-handout service");
    return creds;
  }

 private:
  Config cfg_;
  std::string credsHandoutHost_;
  agent::fxlog::Logger logger_;
  std::shared_ptr<agent::webclient::Client> client_;
};

}  // namespace

std::shared_ptr<agent::webclient::Client> NewHTTPClient(const Config& cfg, base::Clock& clock) {
  agent::webclient::Options o;
  o.timeout = cfg.CredsRequestTimeout;
  // The options take the clock's address, not a copy, so the clock has to outlive their use.
  o.clock = &clock;
  return std::make_shared<agent::webclient::Client>(o);
}

std::shared_ptr<CredentialPoller> NewCredentialPoller(const Config& cfg, const shell::build::Variables& variables,
                                                      const agent::fxlog::Logger& logger,
                                                      std::shared_ptr<agent::webclient::Client> client) {
  return std::make_shared<credentialPoller>(cfg, variables.CredentialHandoutHost, logger, std::move(client));
}

// A failed first attempt is logged and remembered in a flag, not returned: the result is an empty
// error either way, and the task is started in both cases.
base::Error startCredentialPoller(const base::Context& ctx, const agent::setup::CommonContentDir& commonContentDir,
                                  TarnwayImpl& t) {
  bool failed = false;
  if (auto creds = t.credsPoller->PollForCredentials(ctx, t.jwt->Get()); !creds) {
    t.logger.Warnf("failed to retrieve aws credentials: {}", creds.error());
    failed = true;
  } else if (base::Error err = agent::loomfield::UpdateCredentials(
                 ctx, t.logger, commonContentDir, creds->AccessKeyID, creds->SecretAccessKey, *t.clock,
                 [&] { agent::loomfield::HandleLoomfieldConfigChange(ctx, t.logger, *t.clock, t.pollerTasks); })) {
    t.logger.Errorf("failed to update aws credentials for log agent: {}", err);
    failed = true;
  } else {
    t.logger.Info("successfully updated the credentials for log agent");
  }
  // The task works on these locals, not on t. The shared pointers keep the poller, the token and
  // the wait group alive while it runs; the clock is captured by reference and must outlive the
  // task.
  base::Clock& clock = *t.clock;
  const base::Duration interval = t.cfg.CredsPollingInterval;
  std::shared_ptr<CredentialPoller> poller = t.credsPoller;
  std::shared_ptr<kestle::JWT> jwt = t.jwt;
  agent::fxlog::Logger logger = t.logger;
  std::shared_ptr<base::WaitGroup> tasks = t.pollerTasks;
  tasks->Go([=, &clock] {
    base::Ticker ticker(clock, failed ? kRetryAfterFailedStart : interval);
    bool firstTickEarly = failed;
    // The nominal waits grow as 60, 90 and 135 seconds, up to one hour. The factor 0.5 spreads
    // each by half either way, so the first falls between 30 and 90 seconds. The elapsed limit
    // ties the retrying of one tick to the polling interval.
    base::ExponentialBackOff::Settings s;
    s.initial_interval = std::chrono::seconds(60);
    s.multiplier = 1.5;
    s.randomization_factor = 0.5;
    s.max_interval = std::chrono::hours(1);
    s.max_elapsed_time = interval;
    base::ExponentialBackOff backoff(s, clock);
    // The handlers are lambdas and cannot break out of the loop, so the context's handler ends it
    // through this flag.
    bool done = false;
    while (!done) {
      base::Select()
          .Done(ctx,
                [&] {
                  logger.Info("context closed");
                  ticker.Stop();
                  done = true;
                })
          .Recv(ticker.C(),
                [&](auto) {
                  // Happens once, after a failed start, and before the poll. With an interval of
                  // one hour, the ticks come at 10 seconds and then an hour after that.
                  if (firstTickEarly) {
                    ticker.Reset(interval);
                    firstTickEarly = false;
                  }
                  logger.Info("polling for new credentials");
                  // The backoff object lives across ticks; without the reset, a tick would start
                  // with the waits and elapsed time left by the previous one.
                  backoff.Reset();
                  base::Error err = base::Retry(
                      ctx, backoff,
                      [&]() -> base::Error {
                        // The token is read anew on each try, so one stored in the shared holder
                        // between tries is picked up.
                        auto creds = poller->PollForCredentials(ctx, jwt->Get());
                        if (!creds) {
                          logger.Errorf("failed to poll aws creds document: {}", creds.error());
                          return creds.error();
                        }
                        if (base::Error e = agent::loomfield::UpdateCredentials(
                                ctx, logger, commonContentDir, creds->AccessKeyID, creds->SecretAccessKey, clock,
                                [&] { agent::loomfield::HandleLoomfieldConfigChange(ctx, logger, clock, tasks); })) {
                          logger.Errorf("failed to upate aws credentials for log agent: {}", e);
                          return e;
                        }
                        return {};
                      },
                      clock,
                      [&](const base::Error& e, base::Duration wait) {
                        logger.Errorf("backoff error: {} happened at time: {}", e, base::FormatDuration(wait));
                      });
                  // An error that comes with the end of the context is part of stopping and is not
                  // logged here; the next pass of the loop takes the context's branch.
                  if (err && !ctx.Done()) logger.Errorf("backoff error after retrying: {}", err);
                })
          .Wait();
    }
  });
  return {};
}

}  // namespace shell::kestle
