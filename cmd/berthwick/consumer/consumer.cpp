/*
 * Connects a ZeroMQ worker to a queue of version documents that a consumer reads with a time
 * limit, and can also run a test sender that posts random documents to the same service name.
 * Provide makes the queue once and gives it both to the consumer and, through Module, to the
 * worker. Worker and sender are started by lifecycle hooks. Their stop hooks cancel a context
 * derived from the root and then wait for the tasks, for as long as the stop's own context allows.
 */
#include "cmd/berthwick/consumer/consumer.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "libs/base/random.h"
#include "libs/base/select.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"
#include "libs/base/waitgroup.h"

namespace berthwick::consumer {

// The sign is checked before the cast because a negative value would turn into a huge capacity: -1
// becomes the largest size_t. Zero is accepted.
base::Result<types::ModuleVersionDocumentChan> NewModuleVersionDocumentChan(const Config& cfg) {
  if (cfg.ChannelSize < 0) return base::Errorf("invalid consumer channel size: {}", cfg.ChannelSize);
  return types::ModuleVersionDocumentChan(static_cast<size_t>(cfg.ChannelSize));
}

// A message already in the queue is taken before the context is looked at, so it is delivered even
// after a stop, and no timer is made for it. Otherwise the first of a message, a closed queue, the
// time limit or the end of the context decides the result. The output is written only when
// kMessage is returned.
Received ConsumerImpl::Receive(const base::Context& ctx, base::Duration limit, base::Clock& clock,
                               agent::zeromq::Frames& out) {
  if (auto m = queue_.TryRecv()) {
    out = std::move(*m);
    return Received::kMessage;
  }
  if (ctx.Done()) return Received::kStopped;
  // The timer's branch below does nothing, so this starting value is what an expired limit
  // returns.
  Received outcome = Received::kExpired;
  base::Timer timer(clock, limit);
  base::Select()
      .Recv(queue_,
            [&](std::optional<agent::zeromq::Frames> m) {
              // An empty optional means that the queue was closed, not that an empty message came.
              outcome = m ? Received::kMessage : Received::kClosed;
              if (m) out = std::move(*m);
            })
      .Recv(timer.C(), [](auto) {})
      .Done(ctx, [&] { outcome = Received::kStopped; })
      .Wait();
  timer.Stop();
  return outcome;
}

std::shared_ptr<Consumer> NewConsumer(types::ModuleVersionDocumentChan queue) {
  return std::make_shared<ConsumerImpl>(std::move(queue));
}

base::Result<Provided> Provide(const Config& cfg) {
  auto queue = NewModuleVersionDocumentChan(cfg);
  if (!queue) return queue.error();
  // Both copies stand for the same queue, so what is put in through one can be received through
  // the other.
  return Provided{*queue, NewConsumer(*queue)};
}

void Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger, const Config& cfg,
            const Provided& provided, std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock) {
  startConsumerHandler(root, lc, logger, cfg, provided.queue, zmq);
  startTestVersionDocSender(root, lc, logger, cfg, zmq, clock);
}

// ---------------------------------------------------------------------------------------------
// The worker.

namespace {

// Shared by the start hook, the stop hook and the worker task, so it lives until the last of them
// lets go of it.
struct ConsumerHandler {
  base::Context ctx;
  agent::fxlog::Logger logger;
  Config cfg;
  types::ModuleVersionDocumentChan moduleVersionChannel;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  // The worker task: the stop waits for it.
  std::shared_ptr<base::WaitGroup> running = std::make_shared<base::WaitGroup>();
};

// Runs inside the worker task, after the start hook may already have reported success. An error is
// therefore logged and does not fail the application's start.
void runVersionDocumentWorker(const ConsumerHandler& h) {
  if (base::Error err = h.zmq->RunWorkerWithRetry(h.ctx, h.moduleVersionChannel, std::string(kServiceName))) {
    h.logger.Error("Failed to start the version document worker", {agent::fxlog::Field("error", err)});
  }
}

}  // namespace

void startConsumerHandler(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                          const Config& cfg, types::ModuleVersionDocumentChan queue,
                          std::shared_ptr<agent::zeromq::ZeroMq> zmq) {
  auto h = std::make_shared<ConsumerHandler>(
      ConsumerHandler{base::Context::WithCancel(root), logger, cfg, std::move(queue), std::move(zmq)});
  lc.Append(wirekit::fx::Hook{
      "consumer",
      [h](const base::Context&) {
        // The task uses the handler's own context and ignores the one given to the hook, so the
        // worker is not tied to the time allowed for starting.
        h->running->Go([h] { runVersionDocumentWorker(*h); });
        return base::Error();
      },
      [h](const base::Context& stop) {
        // The cancel has to come before the wait: the worker runs under this context, and without
        // the cancel the wait could last until the stop's context ends and report a failure.
        h->ctx.Cancel();
        if (!h->running->Wait(stop)) return base::Error::New("the version document worker did not end in time");
        return base::Error();
      },
  });
}

// ---------------------------------------------------------------------------------------------
// The test sender.

types::ModuleVersionDocument generateModuleVersionDocument() {
  types::ModuleVersionDocumentModule defaultModule;
  // Taking the front requires the list of allowed registries to hold at least one entry.
  defaultModule.OciRegistry = types::allowedRegistries().front();
  defaultModule.OciRepository = "agent";
  defaultModule.CompressedArchive = "HelloWorld.tgz";
  defaultModule.MacModuleInfo = {"install.sh", "upgrade.sh", "uninstall.sh", ""};

  types::ModuleVersionDocument doc;
  for (const char* name : {"berthwick", "shell"}) {
    types::ModuleVersionDocumentModule m = defaultModule;
    m.Name = name;
    m.MacWatchdogConfig.Name = name;
    // Drawn separately for each module. The continue belongs to the for loop, so a 0 leaves the
    // module out. A 0 for berthwick and a 2 for shell give a document with shell alone at
    // bw.test.002, and two zeros give one without modules.
    switch (base::RandomUint(4)) {
      case 0: continue;
      case 1: m.Version = "bw.test.001"; break;
      case 2: m.Version = "bw.test.002"; break;
      default: m.Version = "bw.test.invalid"; break;
    }
    doc.AddModule(m);
  }
  return doc;
}

namespace {

// The clock is held by reference and must outlive the sender's tasks, while the ZeroMQ object is
// kept alive by the shared pointer.
struct TestSender {
  TestSender(const base::Context& root, agent::fxlog::Logger l, Config c, std::shared_ptr<agent::zeromq::ZeroMq> z,
             base::Clock& k)
      : ctx(base::Context::WithCancel(root)),
        logger(std::move(l)),
        cfg(c),
        zmq(std::move(z)),
        clock(k) {}
  base::Context ctx;
  agent::fxlog::Logger logger;
  Config cfg;
  std::shared_ptr<agent::zeromq::ZeroMq> zmq;
  base::Clock& clock;
  // The sender task and its acknowledgement tasks.
  base::WaitGroup tasks;
};

// The bytes as a bracketed list of decimal values: "[91 34 ...]".
std::string ByteList(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the cast, a byte above 127 would print as a negative number where char is signed:
    // 0xFF would give -1 instead of 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Waits for one outcome only: the end of the context, the receive limit, or a reply or close on
// the channel. Each is logged and nothing is sent again.
void handleAckMessageFromAgent(TestSender& s, agent::zeromq::AckChannel ack) {
  base::Timer limit(s.clock, s.cfg.ZmqTestClientRecvTimeout);
  base::Select()
      .Done(s.ctx, [&] { s.logger.Info("Context cancelled!"); })
      .Recv(limit.C(),
            [&](auto) {
              s.logger.Error(
                  "testVersionDocSender client didn't receive any message on the ack channel, and zmq client recv "
                  "timer expired");
            })
      .Recv(ack,
            [&](std::optional<std::string> reply) {
              if (!reply) {
                s.logger.Error(
                    "testVersionDocSender client didn't receive any message on the ack channel, as it closed by "
                    "zeromq");
                return;
              }
              s.logger.Debugf("testVersionDocSender client received the reply/ACK message - {} from ack channel",
                              ByteList(*reply));
            })
      .Wait();
  limit.Stop();
}

void runTestSender(const std::shared_ptr<TestSender>& s) {
  // The loop waits for a tick before it sends, so the first document goes out one full period
  // after the start.
  base::Ticker ticker(s->clock, s->cfg.TestVersionDocSenderFrequency);
  for (;;) {
    bool done = false;
    base::Select().Done(s->ctx, [&] { done = true; }).Recv(ticker.C(), [](auto) {}).Wait();
    if (done) {
      s->logger.Info("closing test doc sender normally");
      ticker.Stop();
      return;
    }
    std::string json = types::Encode(generateModuleVersionDocument());
    s->logger.Infof("Sending the document {}", json);
    // Each document gets its own channel, so a late reply cannot be taken for the answer to a
    // later document.
    agent::zeromq::AckChannel ack(1);
    if (base::Error err = s->zmq->CreateClientAndSendMessage(std::string(kServiceName), ack, {json})) {
      s->logger.Errorf("ZMQ client has failed: {}", err);
      // No acknowledgement task is started for a failed send; the next tick tries again with a
      // newly generated document.
      continue;
    }
    // Counted before the task starts and while the loop still holds its own count, so a waiting
    // stop cannot see zero in between.
    s->tasks.Add();
    base::StartDetached([s, ack] {
      handleAckMessageFromAgent(*s, ack);
      s->tasks.Done();
    });
  }
}

}  // namespace

void startTestVersionDocSender(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const agent::fxlog::Logger& logger, const Config& cfg,
                               std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock) {
  // With the option off no hook is registered, so there is nothing to stop later either.
  if (!cfg.UseTestVersionDocSender) return;
  logger.Info("Starting the test version doc sender");
  auto s = std::make_shared<TestSender>(root, logger, cfg, std::move(zmq), clock);
  lc.Append(wirekit::fx::Hook{
      "test version doc sender",
      [s](const base::Context&) {
        // Counting inside the new task instead would let an early stop find zero and return before
        // the sender had begun.
        s->tasks.Add();
        base::StartDetached([s] {
          runTestSender(s);
          s->tasks.Done();
        });
        return base::Error();
      },
      [s](const base::Context& stop) {
        s->ctx.Cancel();
        // Every task of the sender watches its context, so they all end at once.
        if (!s->tasks.Wait(stop)) return base::Error::New("the test version doc sender's tasks did not end in time");
        return base::Error();
      },
  });
}

}  // namespace berthwick::consumer
