// A load source for the relay, off by default: the shell plays a module that writes a throughput
// document and one that reads the Sondrel module's configuration, each once a period, and a
// placeholder Sondrel worker that takes the answers of the reads.
#include <chrono>
#include <ctime>
#include <functional>

#include "cmd/shell/collectionhandler/collectionhandler.h"
#include "libs/base/random.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"
#include "libs/base/waitgroup.h"

namespace shell::collectionhandler {

using agent::jsontext::Value;

namespace {

constexpr const char* kThroughputCollection = "corvel.endpoint.parvex.ThroughputScans";
constexpr size_t kSondrelQueueSize = 100;

// The local time in RFC 3339 with whole seconds and the zone offset (Z in UTC).
std::string LocalRFC3339(base::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset: the local wall time read as if it were UTC, less the instant.
  auto day = std::chrono::sys_days(std::chrono::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
  long long wall = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() +
                   tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  long long offset = wall - static_cast<long long>(t);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) return s + "Z";
  long long a = offset < 0 ? -offset : offset;
  return s + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::string throughputScansDocument(base::TimePoint now) {
  Value data = Value::Object({{"timestamp", Value::String(LocalRFC3339(now))},
                              {"siteId", Value::String("CORVEL_TENANT_ID")},
                              {"endpointId", Value::String("CORVEL_TARNWAY_ID")},
                              {"download", Value::Int(static_cast<int64_t>(base::RandomUint(200)))},
                              {"upload", Value::Int(static_cast<int64_t>(base::RandomUint(50)))}});
  return agent::jsontext::Encode(Value::Object({{"data", std::move(data)}}));
}

std::string sondrelConfigRequestPayload() {
  return agent::jsontext::Encode(
      Value::Object({{"primaryKey", Value::String("SENTINEL_ID")}, {"filters", Value::Null()}}));
}

struct testDocSender {
  base::Context ctx;
  agent::fxlog::Logger logger;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  Config cfg;
  base::Clock& clock;
  // The writer, the reader, the worker and the acknowledgement waits: the stop waits for them.
  std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();

  void handleAckMessageFromAgent(agent::zeromq::AckChannel ack) {
    base::Timer timer(clock, zmq->GetClient()->GetRecvTimeout());
    base::Select()
        .Done(ctx, [&] { logger.Info("Context cancelled!"); })
        .Recv(timer.C(),
              [&](auto) {
                logger.Error(
                    "testDocSender client didn't receive any message on the ack channel, and zmq client recv timer "
                    "expired");
              })
        .Recv(ack,
              [&](std::optional<std::string> reply) {
                if (!reply) {
                  logger.Error(
                      "testDocSender client didn't receive any message on the ack channel, as it closed by zeromq");
                  return;
                }
                logger.Debugf("testDocSender client received the reply/ACK message - {} from ack channel", *reply);
              })
        .Wait();
  }

  // Sends one request and waits for its acknowledgement on a task of its own; false when the
  // send failed.
  base::Error send(const std::shared_ptr<testDocSender>& self, const std::string& service, agent::zeromq::Frames frames) {
    agent::zeromq::AckChannel ack(1);
    if (base::Error err = zmq->CreateClientAndSendMessage(service, ack, std::move(frames))) return err;
    tasks->Go([self, ack] { self->handleAckMessageFromAgent(ack); });
    return {};
  }

  // Runs `tick` once a period until the context ends.
  void every(const std::function<void()>& tick) {
    base::Ticker ticker(clock, cfg.TestDocSenderFrequency);
    for (bool done = false; !done;) {
      base::Select()
          .Recv(ticker.C(), [&](auto) { tick(); })
          .Done(ctx,
                [&] {
                  logger.Info("closing test doc sender normally");
                  done = true;
                })
          .Wait();
    }
  }

  void runThroughputWriter(const std::shared_ptr<testDocSender>& self) {
    every([&] {
      std::string doc = throughputScansDocument(clock.Now());
      logger.Infof("Using zeromq to forward the collection \"{}\" to collection handler", kThroughputCollection);
      if (base::Error err = send(self, kWriteService, {kThroughputCollection, doc})) {
        logger.Errorf("ZMQ client has failed: {}", err);
      }
    });
  }

  void runConfigReader(const std::shared_ptr<testDocSender>& self) {
    every([&] {
      logger.Infof("Using zeromq to forward the collection \"{}\" to collection handler via worker \"{}\"",
                   kSondrelConfigCollection, kReadService);
      if (base::Error err = send(self, kReadService, {kSondrelConfigCollection, sondrelConfigRequestPayload()})) {
        logger.Error("ZMQ client has failed", {{"error", err}});
      }
    });
  }

  void runSondrelWorker() {
    // Nothing reads this queue: the answers are acknowledged and held until it is full.
    agent::zeromq::RequestQueue queue(kSondrelQueueSize);
    if (base::Error err = zmq->RunWorkerWithRetry(ctx, queue, cfg.SondrelWorker.Name)) {
      logger.Error("Failed to create zeromq worker", {{"Worker name", cfg.SondrelWorker.Name}, {"error", err}});
    }
  }
};

}  // namespace

base::Error startTestDocSender(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const agent::fxlog::Logger& logger, std::shared_ptr<agent::zeromq::ZeroMq> zmq,
                               const Config& cfg, base::Clock& clock) {
  if (!cfg.UseTestDocSender) return {};
  // A ticker needs a period.
  if (cfg.TestDocSenderFrequency <= base::Duration::zero()) {
    return base::Errorf("COLLECTIONHANDLER_TEST_DOC_SENDER_FREQUENCY must be positive, not {}",
                        base::FormatDuration(cfg.TestDocSenderFrequency));
  }
  logger.Info("Starting the test doc sender");
  auto s = std::make_shared<testDocSender>(
      testDocSender{base::Context::WithCancel(root), logger, std::move(zmq), cfg, clock});
  lc.Append(wirekit::fx::Hook{
      "testdocsender",
      [s](const base::Context&) -> base::Error {
        s->tasks->Go([s] { s->runThroughputWriter(s); });
        s->tasks->Go([s] { s->runSondrelWorker(); });
        s->tasks->Go([s] { s->runConfigReader(s); });
        return {};
      },
      // Returns once the sender's tasks have ended (or its own time is up).
      [s](const base::Context& stop) -> base::Error {
        s->ctx.Cancel();
        if (!s->tasks->Wait(stop)) return base::Error::New("the test doc sender's tasks did not end in time");
        return {};
      },
  });
  return {};
}

}  // namespace shell::collectionhandler
