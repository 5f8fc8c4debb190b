#include "cmd/berthwick/consumer/consumer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include "internal/zeromq/zeromq_fake.h"
#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace berthwick::consumer {
namespace {

using agent::zeromq::testing::ScriptedZeroMq;

struct Log {
  std::shared_ptr<agent::fxlog::MemorySink> sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger{agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr}};
  // Lines whose message is `msg` (or, with `prefix`, begins with it).
  size_t Count(const std::string& msg, bool prefix = false) const {
    size_t n = 0;
    const std::string needle = "\"msg\":\"" + msg + (prefix ? "" : "\"");
    for (const std::string& l : sink->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits (real time) until such a line was logged `n` times.
  bool WaitFor(const std::string& msg, size_t n = 1, bool prefix = false) const {
    for (int i = 0; i < 1000; ++i) {
      if (Count(msg, prefix) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// A real bus: the broker of a facade on a loopback port, and the consumer's group on the same
// facade.
struct Bus {
  Bus() {
    std::filesystem::create_directories(dir);
    agent::zeromq::Config cfg;
    cfg.Heartbeat.Interval = std::chrono::milliseconds(100);
    cfg.Client.RecvTimeout = std::chrono::milliseconds(1000);
    zmq = agent::zeromq::NewZeroMQ(cfg, log.logger, dir.string(), nullptr, base::SystemClock());
    EXPECT_FALSE(zmq->RunBrokerWithRetry(ctx, std::make_shared<base::ExponentialBackOff>(
                                                  agent::zeromq::BusBackOffSettings(), base::SystemClock())));
  }
  ~Bus() {
    (void)app.Stop(base::Context::Background());  // the hooks' own errors are checked by the tests
    ctx.Cancel();
    EXPECT_TRUE(zmq->WaitTasks(std::chrono::seconds(20)));
    std::filesystem::remove_all(dir);
  }
  // Sends one request and waits for its acknowledgement.
  bool Send(agent::zeromq::Frames frames) {
    agent::zeromq::AckChannel ack(1);
    if (zmq->CreateClientAndSendMessage(std::string(kServiceName), ack, std::move(frames))) return false;
    return ack
        .Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()))
        .has_value();
  }
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("berthwick-consumer-" + std::to_string(getpid()));
  Log log;
  base::Context ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60), base::SystemClock());
  std::shared_ptr<agent::zeromq::ZeroMqImpl> zmq;
  wirekit::fx::App app;
};

TEST(Consumer, RequestsAreQueuedInArrivalOrderAndOneThatFindsNoRoomIsNeitherAcknowledgedNorDelivered) {
  Bus bus;
  Config cfg;
  cfg.ChannelSize = 3;
  auto provided = Provide(cfg);
  ASSERT_TRUE(provided.ok());
  Module(bus.ctx, bus.app, bus.log.logger, cfg, *provided, bus.zmq, base::SystemClock());
  ASSERT_EQ(bus.app.HookCount(), 1u);
  ASSERT_FALSE(bus.app.Start(base::Context::Background(), base::SystemClock()));

  // The worker needs a moment to announce itself to the broker.
  bool first = false;
  for (int i = 0; i < 50 && !first; ++i) first = bus.Send({"reply", "id-0"});
  ASSERT_TRUE(first);
  agent::zeromq::Frames got;
  ASSERT_EQ(provided->consumer->Receive(base::Context::Background(), std::chrono::seconds(10), base::SystemClock(), got),
            Received::kMessage);
  EXPECT_EQ(got, (agent::zeromq::Frames{"reply", "id-0"}));

  // The poller is not reading: three requests fill the queue; the fourth finds no room within the
  // worker's hand-over limit and is neither acknowledged nor ever delivered, so that its sender
  // knows and may send it again. The worker goes on serving once there is room.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(bus.Send({"body-" + std::to_string(i)})) << i;
  EXPECT_FALSE(bus.Send({"body-4"}));
  EXPECT_TRUE(bus.log.WaitFor("failed to write to the message channel"));
  types::ModuleVersionDocumentChan queue = provided->queue;
  for (int i = 1; i <= 3; ++i) {
    auto m = queue.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(*m, agent::zeromq::Frames{"body-" + std::to_string(i)});
  }
  bool next = false;
  for (int i = 0; i < 50 && !next; ++i) next = bus.Send({"body-5"});
  ASSERT_TRUE(next);
  auto m = queue.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, agent::zeromq::Frames{"body-5"}) << "the unacknowledged request was delivered after all";
  EXPECT_FALSE(queue.TryRecv());
}

// A worker that takes a moment to return once its context has ended, and a test document whose
// acknowledgement is still awaited: each hook's stop returns once its tasks have ended.
TEST(Consumer, StopsReturnOnceTheWorkerAndTheTestSendersTasksHaveEnded) {
  Log log;
  auto zmq = std::make_shared<ScriptedZeroMq>();
  zmq->workerLinger = std::chrono::milliseconds(300);
  zmq->SetAck(ScriptedZeroMq::Ack::kNone);
  wirekit::fx::App app;
  Config cfg;
  cfg.UseTestVersionDocSender = true;
  cfg.TestVersionDocSenderFrequency = std::chrono::minutes(1);
  auto provided = Provide(cfg);
  ASSERT_TRUE(provided.ok());
  base::FakeClock clock;
  Module(base::Context::Background(), app, log.logger, cfg, *provided, zmq, clock);
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  ASSERT_TRUE(zmq->Worker(std::string(kServiceName)));
  ASSERT_TRUE(clock.BlockUntilPending(1));  // the sender's ticker
  clock.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(clock.BlockUntilPending(2));  // and the acknowledgement's wait
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_EQ(zmq->WorkersRunning(), 0) << "the stop returned while the worker still ran";
  EXPECT_EQ(log.Count("Context cancelled!"), 1u);
}

// The hand-over to the poller ends with a message, the end of the poller's context, its limit or
// a closed queue; it never waits beyond the first of them.
TEST(Consumer, HandOverEndsWithTheFirstOfMessageStopLimitAndClosing) {
  struct Case {
    const char* what;
    bool queued;     // a message waits in the queue
    bool stopped;    // the poller's context has ended
    bool closed;     // the queue is closed
    bool advance;    // the fake time moves past the limit while the poller waits
    Received want;
  };
  for (const Case& c : {
           Case{"a queued message", true, false, false, false, Received::kMessage},
           Case{"a queued message after the stop", true, true, false, false, Received::kMessage},
           Case{"the stop", false, true, false, false, Received::kStopped},
           Case{"the limit", false, false, false, true, Received::kExpired},
           Case{"a closed queue", false, false, true, false, Received::kClosed},
       }) {
    types::ModuleVersionDocumentChan queue(4);
    auto consumer = NewConsumer(queue);
    if (c.queued) ASSERT_TRUE(queue.TrySend({"reply", "id"}));
    if (c.closed) queue.Close();
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    if (c.stopped) ctx.Cancel();
    base::FakeClock clock;
    std::thread mover;
    if (c.advance) {
      mover = std::thread([&] {
        if (clock.BlockUntilPending(1)) clock.Advance(std::chrono::seconds(60));
      });
    }
    agent::zeromq::Frames out;
    EXPECT_EQ(consumer->Receive(ctx, std::chrono::seconds(60), clock, out), c.want) << c.what;
    if (mover.joinable()) mover.join();
    const agent::zeromq::Frames want =
        c.want == Received::kMessage ? agent::zeromq::Frames{"reply", "id"} : agent::zeromq::Frames{};
    EXPECT_EQ(out, want) << c.what;
    EXPECT_EQ(clock.Pending(), 0u) << c.what << ": the limit's timer outlived the wait";
  }
}

TEST(Consumer, ANegativeQueueSizeIsRefused) {
  Config cfg;
  cfg.ChannelSize = -1;
  EXPECT_FALSE(Provide(cfg).ok());
}

TEST(TestSender, OffByDefault) {
  Log log;
  auto zmq = std::make_shared<ScriptedZeroMq>();
  wirekit::fx::App app;
  Config cfg;
  auto provided = Provide(cfg);
  ASSERT_TRUE(provided.ok());
  base::FakeClock clock;
  Module(base::Context::Background(), app, log.logger, cfg, *provided, zmq, clock);
  EXPECT_EQ(app.HookCount(), 1u);  // the worker's
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  clock.Advance(std::chrono::hours(1));
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_EQ(log.Count("Starting the test version doc sender"), 0u);
  EXPECT_TRUE(zmq->SentNow().empty());
}

TEST(TestSender, SendsOneSingleFrameTestDocumentPerPeriodOverTheBus) {
  Bus bus;
  Config cfg;
  cfg.UseTestVersionDocSender = true;
  cfg.TestVersionDocSenderFrequency = std::chrono::seconds(1);
  auto provided = Provide(cfg);
  ASSERT_TRUE(provided.ok());
  base::FakeClock clock;
  Module(bus.ctx, bus.app, bus.log.logger, cfg, *provided, bus.zmq, clock);
  ASSERT_EQ(bus.app.HookCount(), 2u);
  EXPECT_EQ(bus.log.Count("Starting the test version doc sender"), 1u);
  ASSERT_FALSE(bus.app.Start(base::Context::Background(), base::SystemClock()));
  // Let the worker announce itself before the first document goes out.
  ASSERT_TRUE(bus.Send({"warm-up"}));
  ASSERT_TRUE(provided->queue.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));

  const std::set<std::string> versions{"bw.test.001", "bw.test.002", "bw.test.invalid"};
  for (int tick = 1; tick <= 8; ++tick) {
    ASSERT_TRUE(clock.BlockUntilPending(1));  // the ticker
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(bus.log.WaitFor("testVersionDocSender client received the reply/ACK message - [91 34 119 111 114 107 101 "
                                "114 32 114 101 99 101 105 118 101 100 32 116 104 101 32 109 101 115 115 97 103 101 34 "
                                "93] from ack channel",
                                tick));
    auto m = provided->queue.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
    ASSERT_TRUE(m) << tick;
    ASSERT_EQ(m->size(), 1u);
    auto doc = types::DecodeDocument(m->front());
    ASSERT_TRUE(doc.ok()) << m->front();
    EXPECT_LE(doc->Modules.size(), 2u);
    for (const auto& module : doc->Modules) {
      EXPECT_TRUE(module.Name == "berthwick" || module.Name == "shell") << module.Name;
      EXPECT_EQ(module.MacWatchdogConfig.Name, module.Name);
      EXPECT_TRUE(versions.count(module.Version)) << module.Version;
      EXPECT_EQ(module.OciRepository, "agent");
      EXPECT_EQ(module.CompressedArchive, "HelloWorld.tgz");
    }
  }
  ASSERT_FALSE(bus.app.Stop(base::Context::Background()));
  EXPECT_EQ(bus.log.Count("closing test doc sender normally"), 1u);
}

TEST(TestSender, AcknowledgementOutcomes) {
  struct Case {
    ScriptedZeroMq::Ack answer;
    const char* sendError;  // the error every send fails with; none when null
    bool advance;           // move the fake time past the acknowledgement wait
    const char* want;
  };
  for (const Case& c : {
           Case{ScriptedZeroMq::Ack::kNone, nullptr, true,
                "testVersionDocSender client didn't receive any message on the ack channel, and zmq client recv timer "
                "expired"},
           Case{ScriptedZeroMq::Ack::kClose, nullptr, false,
                "testVersionDocSender client didn't receive any message on the ack channel, as it closed by zeromq"},
           Case{ScriptedZeroMq::Ack::kNone, nullptr, false, "Context cancelled!"},
           Case{ScriptedZeroMq::Ack::kReply, "failed to send the request", false,
                "ZMQ client has failed: failed to send the request"},
       }) {
    Log log;
    auto zmq = std::make_shared<ScriptedZeroMq>();
    zmq->SetAck(c.answer);
    if (c.sendError) zmq->FailSends(base::Error::New(c.sendError));
    wirekit::fx::App app;
    Config cfg;
    cfg.UseTestVersionDocSender = true;
    cfg.TestVersionDocSenderFrequency = std::chrono::minutes(5);
    base::FakeClock clock;
    startTestVersionDocSender(base::Context::Background(), app, log.logger, cfg, zmq, clock);
    ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(std::chrono::minutes(5));
    ASSERT_TRUE(log.WaitFor("Sending the document {", 1, true));
    const bool silent = !c.sendError && c.answer == ScriptedZeroMq::Ack::kNone;
    if (!c.sendError) {
      ASSERT_EQ(zmq->WaitSent(1).size(), 1u);
    }
    if (silent) {
      ASSERT_TRUE(clock.BlockUntilPending(2));  // the ticker and the acknowledgement wait
    }
    if (c.advance) clock.Advance(cfg.ZmqTestClientRecvTimeout);
    if (!silent || c.advance) {
      ASSERT_TRUE(log.WaitFor(c.want)) << c.want;
    }
    ASSERT_FALSE(app.Stop(base::Context::Background()));
    EXPECT_EQ(log.Count(c.want), 1u) << c.want;
    for (const auto& sent : zmq->SentNow()) {
      EXPECT_EQ(sent.service, "agent-berthwick-document-consumer");
      EXPECT_EQ(sent.frames.size(), 1u);
    }
  }
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(ConsumerConfig, DefaultsAreTheInitialisers) {
  wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>();
}

}  // namespace
}  // namespace berthwick::consumer
