// berthwick's inbound bus service: the worker of "agent-berthwick-document-consumer", which queues
// every request it receives (the shell's answers to berthwick's command requests) for the document
// poller; and a test sender, off by default, that sends a generated document to that service.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/berthwick/types/types.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/zeromq.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"
#include "libs/wirekit/fx/app.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace berthwick::consumer {

// The bus service this package serves.
inline constexpr std::string_view kServiceName = "agent-berthwick-document-consumer";

struct Config {
  bool UseTestVersionDocSender = false;
  base::Duration TestVersionDocSenderFrequency = base::minutes(5);
  base::Duration ZmqTestClientRecvTimeout = base::milliseconds(5000);
  int ChannelSize = 2048;
};

inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("UseTestVersionDocSender", c.UseTestVersionDocSender,
          {.desc = "Whether to start the test version doc sender", .split_words = true});
  f.Field("TestVersionDocSenderFrequency", c.TestVersionDocSenderFrequency,
          {.desc = "The frequency at which test version documents should be sent",
           .split_words = true});
  f.Field("ZmqTestClientRecvTimeout", c.ZmqTestClientRecvTimeout,
          {.desc = "How long the test version doc sender waits for the bus to acknowledge each document.",
           .split_words = true});
  f.Field("ChannelSize", c.ChannelSize,
          {.desc = "The channel size that the consumer handler uses to receive version documents from zmq broker.",
           .split_words = true});
}

// How a wait for the next queued message ended (Consumer::Receive).
enum class Received { kMessage, kStopped, kExpired, kClosed };

// The hand-over of the worker's messages to the document poller. The worker stays this package's:
// the poller's requests name kServiceName as their reply service, the test sender sends there too,
// and a second worker of that name would take half of the replies.
class Consumer {
 public:
  virtual ~Consumer() = default;
  // The next queued message into `out`: waits at most `limit` on `clock`, and no longer than `ctx`
  // lives. A message that is already queued is taken at once, even after the end of `ctx`.
  virtual Received Receive(const base::Context& ctx, base::Duration limit, base::Clock& clock,
                           agent::zeromq::Frames& out) = 0;
};

class ConsumerImpl final : public Consumer {
 public:
  explicit ConsumerImpl(types::ModuleVersionDocumentChan queue) : queue_(std::move(queue)) {}
  Received Receive(const base::Context& ctx, base::Duration limit, base::Clock& clock,
                   agent::zeromq::Frames& out) override;

 private:
  types::ModuleVersionDocumentChan queue_;
};

// The document queue, of ChannelSize messages; a negative size is refused.
base::Result<types::ModuleVersionDocumentChan> NewModuleVersionDocumentChan(const Config& cfg);
std::shared_ptr<Consumer> NewConsumer(types::ModuleVersionDocumentChan queue);

// What the group's constructors make; the poller's group needs them before this group's own
// invocations run.
struct Provided {
  types::ModuleVersionDocumentChan queue;
  std::shared_ptr<Consumer> consumer;
};
base::Result<Provided> Provide(const Config& cfg);

// The group's invocations: startConsumerHandler, then startTestVersionDocSender.
void Module(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger, const Config& cfg,
            const Provided& provided, std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock);

// Registers the worker's hooks: start runs the worker of kServiceName with retries under a context
// derived from `root`, delivering into `queue` without waiting; stop cancels that context.
void startConsumerHandler(const base::Context& root, wirekit::fx::Lifecycle& lc, const agent::fxlog::Logger& logger,
                          const Config& cfg, types::ModuleVersionDocumentChan queue,
                          std::shared_ptr<agent::zeromq::ZeroMq> zmq);

// Only when UseTestVersionDocSender is set: registers the test sender's hooks (its context derives
// from `root`). Every TestVersionDocSenderFrequency the sender sends a generated document as one
// frame to kServiceName.
void startTestVersionDocSender(const base::Context& root, wirekit::fx::Lifecycle& lc,
                               const agent::fxlog::Logger& logger, const Config& cfg,
                               std::shared_ptr<agent::zeromq::ZeroMq> zmq, base::Clock& clock);

// A test document of zero to two modules, "berthwick" and "shell", each left out or given one of
// the versions "bw.test.001", "bw.test.002" and "bw.test.invalid" at random.
types::ModuleVersionDocument generateModuleVersionDocument();

}  // namespace berthwick::consumer
