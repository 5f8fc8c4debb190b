#include "internal/zeromq/broker.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/zeromq/bus_testing.h"
#include "libs/base/random.h"

namespace agent::zeromq {
namespace {

using testing::CapturedLog;
using testing::RawSocket;
using testing::RecordingSocket;
using testing::RecvWithin;

const std::string kClient = std::string("\0\x6b\x8b\x45\x67", 5);  // as libzmq generates them

// A broker over a recording socket and a fake clock: messages go in through HandleMessage and
// what the broker sends is read back from the socket.
class BrokerFixture : public ::testing::Test {
 protected:
  BrokerFixture() {
    auto s = std::make_unique<RecordingSocket>();
    socket = s.get();
    broker = std::make_unique<Broker>(Config{}, log.logger, std::move(s), std::make_unique<testing::IdlePoller>(), clock);
  }

  void FromClient(const std::string& sender, Frames payload) {
    Frames msg = {sender, "", std::string(kMdpClient)};
    msg.insert(msg.end(), payload.begin(), payload.end());
    broker->HandleMessage(msg);
  }
  void FromWorker(const std::string& sender, Frames payload) {
    Frames msg = {sender, "", std::string(kMdpWorker)};
    msg.insert(msg.end(), payload.begin(), payload.end());
    broker->HandleMessage(msg);
  }
  std::vector<Frames> TakeSent() { return std::exchange(socket->sent, {}); }

  CapturedLog log;
  base::FakeClock clock;
  RecordingSocket* socket;
  std::unique_ptr<Broker> broker;
};

TEST_F(BrokerFixture, RequestWaitsForFirstReadyWorkerAndRepliesReachTheClient) {
  FromClient(kClient, {"svc", "b1", std::string("\0\xff", 2)});
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(broker->Stats().queuedRequests, 1u);

  FromWorker("svc_1", {"1", "svc"});
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Frames{"svc_1", "", "MDPW01", "2", kClient, "", "b1", std::string("\0\xff", 2)}));
  EXPECT_EQ(broker->Stats().queuedRequests, 0u);
  EXPECT_TRUE(broker->WaitingIdentities().empty());

  FromWorker("svc_1", {"3", kClient, "", "worker received the message"});
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Frames{kClient, "", "MDPC01", "svc", "worker received the message"}));
  EXPECT_EQ(broker->WaitingIdentities(), (std::vector<std::string>{"svc_1"}));
}

TEST_F(BrokerFixture, ReplyFramesAfterTheAddressPassUnchanged) {
  struct Case {
    const char* name;
    Frames reply;  // after the command
    Frames want;   // what the client gets
  };
  std::vector<Case> cases = {
      {"address and empty frame only", {kClient, ""}, {kClient, "", "MDPC01", "svc"}},
      {"second frame not empty", {kClient, "x", "y"}, {kClient, "", "MDPC01", "svc", "x", "y"}},
      {"empty frame dropped once", {kClient, "", "", "z"}, {kClient, "", "MDPC01", "svc", "", "z"}},
  };
  FromWorker("w", {"1", "svc"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frames msg = {"3"};
    msg.insert(msg.end(), c.reply.begin(), c.reply.end());
    FromWorker("w", msg);
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.want);
  }
}

TEST_F(BrokerFixture, WaitingWorkersServeRequestsInTheOrderTheyBecameWaiting) {
  FromWorker("w_b", {"1", "svc"});
  FromWorker("w_a", {"1", "svc"});
  FromWorker("w_c", {"1", "other"});
  for (const char* body : {"first", "second", "third"}) FromClient(kClient, {"svc", body});
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], "w_b");
  EXPECT_EQ(sent[0].back(), "first");
  EXPECT_EQ(sent[1][0], "w_a");
  EXPECT_EQ(sent[1].back(), "second");
  EXPECT_EQ(broker->Stats().queuedRequests, 1u);
  // The first to reply takes the third request.
  FromWorker("w_a", {"3", kClient, "", "ok"});
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][0], "w_a");
  EXPECT_EQ(sent[1].back(), "third");
  EXPECT_EQ(broker->WaitingIdentities(), (std::vector<std::string>{"w_c"}));
}

TEST_F(BrokerFixture, MalformedMessagesAreLoggedAndChangeOnlyWhatTheyShould) {
  const Frames disconnect_to_x = {"x", "", "MDPW01", "5"};
  struct Case {
    const char* name;
    Frames msg;  // the whole message as received
    const char* log;
    std::vector<Frames> sent;
    size_t workers;  // records left for "x"
  };
  std::vector<Case> cases = {
      {"client with empty sender", {"", "", "MDPC01", "svc", "body"}, "Broker: Message sender is empty", {}, 0},
      {"client without body", {"x", "", "MDPC01", "svc"}, "Broker: Message is too short", {}, 0},
      {"client without service", {"x", "", "MDPC01"}, "Broker: Message is too short", {}, 0},
      {"wrong header", {"x", "", "MDPC02", "svc", "body"}, "Broker: Invalid message", {}, 0},
      {"sender only", {"x"}, "Broker: Invalid message", {}, 0},
      {"nothing at all", {}, "Broker: Invalid message", {}, 0},
      {"worker with empty sender", {"", "", "MDPW01", "1", "svc"}, "Broker: Message sender is empty", {}, 0},
      {"unknown command", {"x", "", "MDPW01", "7"}, "Broker: Received invalid input message", {}, 0},
      {"REQUEST from a worker", {"x", "", "MDPW01", "2", "a"}, "Broker: Received invalid input message", {}, 0},
      {"command of two characters", {"x", "", "MDPW01", "11", "svc"}, "Broker: Received invalid input message", {}, 0},
      {"empty command", {"x", "", "MDPW01", ""}, "Broker: Received invalid input message", {}, 0},
      {"missing command", {"x", "", "MDPW01"}, "Broker: Received invalid input message", {}, 0},
      {"REPLY before READY", {"x", "", "MDPW01", "3", kClient, "", "r"},
       "Broker: Got REPLY from worker but worker is not found", {disconnect_to_x}, 0},
      {"HEARTBEAT before READY", {"x", "", "MDPW01", "4"}, "Broker: Got HEARTBEAT from worker but worker is not found",
       {disconnect_to_x}, 0},
      {"DISCONNECT from a stranger", {"x", "", "MDPW01", "5"}, "Broker: Received DISCONNECT message from WORKER", {}, 0},
      {"READY without service", {"x", "", "MDPW01", "1"}, "Broker: Message is too short", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->Clear();
    broker->HandleMessage(c.msg);
    EXPECT_TRUE(log.Has(c.log)) << c.log;
    EXPECT_EQ(TakeSent(), c.sent);
    EXPECT_EQ(broker->Stats().workers, c.workers);
    EXPECT_EQ(broker->Stats().queuedRequests, 0u);
    EXPECT_TRUE(broker->WaitingIdentities().empty());
  }
  // The record left by the READY without a service answers a REPLY or READY with DISCONNECT.
  FromWorker("x", {"3", kClient, "", "r"});
  EXPECT_EQ(TakeSent(), (std::vector<Frames>{disconnect_to_x}));
  FromWorker("x", {"1"});
  FromWorker("x", {"1", "svc"});
  EXPECT_EQ(TakeSent(), (std::vector<Frames>{disconnect_to_x}));
  EXPECT_EQ(broker->Stats().workers, 0u);
}

TEST_F(BrokerFixture, ErrorsCarryTheFixedTextsAndStayIdentifiable) {
  base::Error e = broker->ClientMsg("", {"svc", "b"});
  EXPECT_EQ(e.Text(), "msg: [svc b]: message sender is nil");
  EXPECT_TRUE(base::Is(e, errBrokerMsgSenderNil));
  e = broker->ClientMsg("c", {"svc"});
  EXPECT_EQ(e.Text(), "msg: [svc], sender: c: message is too short");
  EXPECT_TRUE(base::Is(e, errBrokerMsgTooShort));
  e = broker->WorkerMsg("w", {"1"});
  EXPECT_EQ(e.Text(), "msg: [1], sender: w: message is too short");
}

TEST_F(BrokerFixture, SecondReadyDisconnectsAndRemovesTheWorker) {
  FromWorker("w", {"1", "svc"});
  FromWorker("w", {"1", "svc"});
  EXPECT_EQ(TakeSent(), (std::vector<Frames>{{"w", "", "MDPW01", "5"}}));
  EXPECT_EQ(broker->Stats().workers, 0u);
  EXPECT_TRUE(broker->WaitingIdentities().empty());
  // A request now waits: the service stays, its worker is gone.
  FromClient(kClient, {"svc", "b"});
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(BrokerFixture, HeartbeatPassExpiresSilentIdleWorkersAndBeatsTheRest) {
  const Config cfg;
  FromWorker("old_1", {"1", "svc"});
  FromWorker("old_2", {"1", "svc"});
  clock.Advance(cfg.ExpirySpan() / 2);
  FromWorker("fresh", {"1", "svc"});
  FromWorker("busy", {"1", "busy-svc"});
  FromClient(kClient, {"busy-svc", "b"});  // "busy" is now busy
  TakeSent();

  // Just short of the span nobody expires.
  clock.Advance(cfg.ExpirySpan() / 2);
  broker->HeartbeatPass();
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  for (const Frames& m : sent) EXPECT_EQ(Frames(m.begin() + 1, m.end()), (Frames{"", "MDPW01", "4"}));

  // old_1 heartbeats and lives on; old_2 stays silent and goes, without DISCONNECT.
  FromWorker("old_1", {"4"});
  clock.Advance(std::chrono::milliseconds(1));
  broker->HeartbeatPass();
  sent = TakeSent();
  std::vector<std::string> beaten;
  for (const Frames& m : sent) beaten.push_back(m[0]);
  EXPECT_EQ(beaten, (std::vector<std::string>{"old_1", "fresh"}));
  EXPECT_EQ(broker->WaitingIdentities(), (std::vector<std::string>{"old_1", "fresh"}));
  EXPECT_TRUE(log.Has("Broker: Deleting expired worker"));
  EXPECT_EQ(broker->Stats().workers, 3u);  // old_1, fresh, busy (never expired while busy)

  clock.Advance(cfg.ExpirySpan() * 10);
  broker->HeartbeatPass();
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(broker->Stats().workers, 1u);
}

TEST_F(BrokerFixture, AWorkerListedTwiceIsVisitedOncePerPass) {
  FromWorker("w", {"1", "svc"});
  FromWorker("w", {"3", kClient, "", "stray reply"});  // waiting twice now
  TakeSent();
  broker->HeartbeatPass();
  EXPECT_EQ(TakeSent().size(), 1u);
  clock.Advance(Config{}.ExpirySpan() * 2);
  broker->HeartbeatPass();
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_TRUE(broker->WaitingIdentities().empty());
}

TEST_F(BrokerFixture, LogLinesAndErrorsShowAFewHundredBytesOfAnyFrame) {
  const std::string big(1 << 20, '\x01');
  const std::string shown = "(" + std::to_string(big.size()) + " bytes)";
  struct Case {
    const char* name;
    Frames msg;
    const char* log;
  };
  const std::string name(1 << 20, 'n');
  std::vector<Case> cases = {
      {"body under a wrong header", {"x", "", "MDPC02", "svc", big}, "Broker: Invalid message"},
      {"a header of its own", {"x", "", big, "svc"}, "Broker: Invalid message"},
      {"client request without body", {"x", "", "MDPC01", big}, "Broker: Message is too short"},
      {"worker command", {"x", "", "MDPW01", big, big}, "Broker: Received invalid input message"},
      {"service name of a worker", {"x", "", "MDPW01", "1", big}, "Broker: Attaching the worker"},
      {"service name of a request", {"y", "", "MDPC01", name, big}, "Broker: Added a new service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->Clear();
    broker->HandleMessage(c.msg);
    ASSERT_TRUE(log.Has(c.log));
    for (const std::string& line : log.sink->Lines()) {
      EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
    }
    EXPECT_NE(log.With(c.log)[0].find(shown), std::string::npos);
    TakeSent();
  }
  base::Error err = broker->ClientMsg("c", {big});
  EXPECT_EQ(err.Text(), "msg: [" + FrameText(big) + "], sender: c: message is too short");
  EXPECT_LT(err.Text().size(), 512u);
}

TEST_F(BrokerFixture, EachServiceKeepsTheNewestWaitingRequestsWithinItsBounds) {
  struct Case {
    const char* name;
    size_t requests;
    size_t body;  // bytes of each request's body
    size_t kept;
  };
  std::vector<Case> cases = {
      {"by number", kMaxQueuedRequests + 2, 1, kMaxQueuedRequests},
      {"by size", 3, 30 << 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->Clear();
    for (size_t i = 0; i < c.requests; ++i) {
      std::string body(c.body, 'b');
      body.replace(0, 1, std::to_string(i % 10));
      ASSERT_FALSE(broker->ClientMsg(kClient, {"full", std::move(body)}));
    }
    EXPECT_EQ(broker->Stats().queuedRequests, c.kept);
    EXPECT_LE(broker->Stats().queuedBytes, Config{}.MaxServiceBytes());
    ASSERT_FALSE(broker->ClientMsg(kClient, {"other", "untouched"}));
    EXPECT_EQ(log.With("Broker: Dropping the oldest waiting request of a full service").size(), c.requests - c.kept);

    // The oldest kept request goes first; the other service lost nothing.
    FromWorker("w_full", {"1", "full"});
    FromWorker("w_other", {"1", "other"});
    auto sent = TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].back().substr(0, 1), std::to_string((c.requests - c.kept) % 10));
    EXPECT_EQ(sent[1].back(), "untouched");
    FromWorker("w_full", {"5"});
    FromWorker("w_other", {"5"});
    while (broker->Stats().queuedRequests > 0) {
      FromWorker("w_drain", {"1", "full"});
      FromWorker("w_drain", {"5"});
    }
    TakeSent();
  }
}

// Requests to many services together stay within the broker's own bounds: the oldest of all go
// first, and a service left with nothing is forgotten.
TEST_F(BrokerFixture, AllServicesTogetherKeepTheNewestWaitingRequestsWithinTheBrokersBounds) {
  constexpr size_t kDefaultBytes = size_t{64} << 20;
  struct Case {
    const char* name;
    size_t services;
    size_t perService;
    size_t body;
    size_t maxBytes;  // the setting of the broker's bound on bytes
  };
  std::vector<Case> cases = {
      {"by number", 6, kMaxBrokerQueuedRequests / 6 + 100, 1, kDefaultBytes},
      {"by size, the default", (kDefaultBytes >> 20) + 20, 1, size_t{1} << 20, kDefaultBytes},
      {"by size, a smaller setting", 30, 1, size_t{1} << 20, size_t{16} << 20},
      // Each service keeps no more than all of them together.
      {"by size, one service", 1, 30, size_t{1} << 20, size_t{16} << 20},
  };
  EXPECT_EQ(Config{}.Broker.MaxQueuedBytes, kDefaultBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Broker.MaxQueuedBytes = c.maxBytes;
    broker = std::make_unique<Broker>(cfg, log.logger, std::make_unique<testing::RecordingSocket>(),
                                      std::make_unique<testing::IdlePoller>(), clock);
    log.sink->Clear();
    const size_t total = c.services * c.perService;
    // Round robin over the services, so that the oldest requests are spread over all of them.
    for (size_t i = 0; i < total; ++i) {
      ASSERT_FALSE(broker->ClientMsg(kClient, {"svc" + std::to_string(i % c.services), std::string(c.body, 'b')}));
    }
    BrokerStats st = broker->Stats();
    EXPECT_LE(st.queuedRequests, kMaxBrokerQueuedRequests);
    EXPECT_LE(st.queuedBytes, c.maxBytes);
    // Only as many as the bounds need go.
    if (c.body == 1) {
      EXPECT_EQ(st.queuedRequests, kMaxBrokerQueuedRequests);
    } else {
      EXPECT_GT(st.queuedBytes + c.body + 64, c.maxBytes);
    }
    if (c.services == 1) {
      EXPECT_EQ(log.With("Broker: Dropping the oldest waiting request of a full service").size(),
                total - st.queuedRequests);
      continue;
    }
    EXPECT_EQ(st.droppedRequests, total - st.queuedRequests);
    EXPECT_EQ(log.With("Broker: Dropping the oldest waiting requests of the broker").size(), total - st.queuedRequests);
    EXPECT_FALSE(log.Has("Broker: Dropping the oldest waiting request of a full service"));
    if (c.perService == 1) {
      // Each service held one request; those that lost it are gone.
      EXPECT_EQ(st.services, st.queuedRequests);
      auto lines = log.With("Broker: Dropping the oldest waiting requests of the broker");
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find("\"service\":\"svc0\""), std::string::npos) << lines[0];
    }
  }
}

// A request that no worker took within the age limit (the broker's own, at most half the client's
// reply wait) is dropped at the next heartbeat pass, counted and logged; a step of the wall clock
// ages nothing. One that aged past it between passes is not handed to a worker that turns up: its
// sender has stopped waiting for the acknowledgement.
TEST_F(BrokerFixture, WaitingRequestsOlderThanTheAgeLimitAreDropped) {
  const Config cfg;
  const base::Duration limit = cfg.MaxRequestWait();
  ASSERT_EQ(limit, cfg.Client.RecvTimeout / 2);
  ASSERT_FALSE(broker->ClientMsg(kClient, {"unserved", "old"}));
  clock.Advance(limit - base::seconds(1));
  ASSERT_FALSE(broker->ClientMsg(kClient, {"unserved", "new"}));
  ASSERT_FALSE(broker->ClientMsg(kClient, {"other", "new too"}));
  clock.StepWall(base::hours(2));
  broker->HeartbeatPass();
  EXPECT_EQ(broker->Stats().queuedRequests, 3u);

  clock.Advance(base::milliseconds(1100));
  broker->HeartbeatPass();
  EXPECT_EQ(broker->Stats().queuedRequests, 2u);
  EXPECT_EQ(broker->Stats().expiredRequests, 1u);
  auto lines = log.With("Broker: Dropping requests that waited too long for a worker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"count\":1"), std::string::npos) << lines[0];

  FromWorker("w", {"1", "unserved"});
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].back(), "new");

  // The rest expire together, in one line; the service without a worker is forgotten.
  clock.Advance(limit);
  broker->HeartbeatPass();
  EXPECT_EQ(broker->Stats().queuedRequests, 0u);
  EXPECT_EQ(broker->Stats().expiredRequests, 2u);
  EXPECT_EQ(broker->Stats().services, 1u);

  // Aged past the limit with no pass since: the worker that turns up gets nothing.
  ASSERT_FALSE(broker->ClientMsg(kClient, {"late", "stale"}));
  clock.Advance(limit + base::milliseconds(1));
  FromWorker("w2", {"1", "late"});
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(broker->Stats().expiredRequests, 3u);
  EXPECT_EQ(broker->Stats().queuedRequests, 0u);
}

// Setting the machine's clock, forward or back, deletes no healthy worker: expiries are measured
// on the monotonic clock. Silence still expires a worker.
TEST_F(BrokerFixture, AWallClockStepExpiresNoWorker) {
  const Config cfg;
  FromWorker("w", {"1", "svc"});
  TakeSent();
  for (base::Duration step : {base::Duration(base::seconds(10)), base::Duration(-base::hours(2)),
                              base::Duration(base::hours(24))}) {
    clock.StepWall(step);
    clock.Advance(cfg.Heartbeat.Interval);
    broker->HeartbeatPass();
    FromWorker("w", {"4"});
  }
  EXPECT_FALSE(log.Has("Broker: Deleting expired worker"));
  EXPECT_EQ(broker->WaitingIdentities(), (std::vector<std::string>{"w"}));
  clock.Advance(cfg.ExpirySpan() + base::milliseconds(1));
  broker->HeartbeatPass();
  EXPECT_TRUE(log.Has("Broker: Deleting expired worker"));
}

TEST_F(BrokerFixture, AServiceWithNeitherWorkersNorRequestsIsForgotten) {
  const Config cfg;
  struct Case {
    const char* name;
    std::function<void()> leave;  // how the service's one worker "w" goes
  };
  std::vector<Case> cases = {
      {"DISCONNECT", [&] { FromWorker("w", {"5"}); }},
      {"second READY", [&] { FromWorker("w", {"1", "svc"}); }},
      {"invalid command", [&] { FromWorker("w", {"9"}); }},
      {"expiry", [&] { clock.Advance(cfg.ExpirySpan() * 2); broker->HeartbeatPass(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FromClient(kClient, {"svc", "queued"});
    FromWorker("w", {"1", "svc"});
    FromWorker("w", {"3", kClient, "", "done"});
    EXPECT_EQ(broker->Stats().services, 1u);
    c.leave();
    EXPECT_EQ(broker->Stats().services, 0u);
    EXPECT_EQ(broker->Stats().workers, 0u);
    TakeSent();
  }
  // A busy worker keeps its service; its leaving ends it.
  FromWorker("w", {"1", "svc"});
  FromClient(kClient, {"svc", "b"});
  EXPECT_TRUE(broker->WaitingIdentities().empty());
  EXPECT_EQ(broker->Stats().services, 1u);
  FromWorker("w", {"5"});
  EXPECT_EQ(broker->Stats().services, 0u);
  // A request that waits keeps its service after its worker is gone.
  FromWorker("w", {"1", "svc"});
  FromWorker("w", {"5"});
  FromClient(kClient, {"svc", "waits"});
  EXPECT_EQ(broker->Stats().services, 1u);

  // Registrations under many names leave nothing behind.
  for (int i = 0; i < 20000; ++i) {
    FromWorker("many", {"1", "name-" + std::to_string(i)});
    FromWorker("many", {"5"});
  }
  EXPECT_EQ(broker->Stats().services, 1u);
  EXPECT_EQ(broker->Stats().workers, 0u);
}

TEST_F(BrokerFixture, AFailedDispatchLogsTheRequest) {
  FromWorker("w", {"1", "svc"});
  socket->fail_sends = true;
  FromClient(kClient, {"svc", "body"});
  auto failed = log.With("Broker: Dispatch failed");
  ASSERT_EQ(failed.size(), 1u);
  // The field follows the line's own "msg" key, under the same name: the request sent.
  EXPECT_NE(failed[0].find("\"msg\":" + FramesJSON(Frames{kClient, "", "body"}) + ",\"error\":\"send failed\""),
            std::string::npos)
      << failed[0];
}

TEST(BrokerHost, OnlyLoopbackAddressesThatCanBeBoundAreAccepted) {
  for (const char* ok : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  // libzmq resolves no names when it binds: "localhost" would never bind.
  for (const char* bad : {"localhost", "0.0.0.0", "*", "10.0.0.1", "128.0.0.1", "127.0.0", "127.0.0.256", "", "eth0",
                          "::", "[::1"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
  Config cfg;
  cfg.Broker.Host = "localhost";
  cfg.Broker.Port = "0";
  CapturedLog log;
  auto b = NewBroker(cfg, log.logger, ZmqSockets(), base::SystemClock());
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().Text().find("is not a loopback address"), std::string::npos);

  // ::1 is bound with IPv6 enabled on the socket, however it is written.
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    cfg.Broker.Host = host;
    auto v6 = NewBroker(cfg, log.logger, ZmqSockets(), base::SystemClock());
    ASSERT_TRUE(v6.ok()) << v6.error().Text();
    ASSERT_FALSE((*v6)->Bind());
    auto port = (*v6)->GetPort();
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(static_cast<BrokerWrapperImpl&>(**v6).broker().endpoint(), "tcp://[::1]:" + *port);
  }
}

TEST(BrokerBind, GetPortGivesThePortTheSystemChose) {
  Config cfg;
  cfg.Broker.Port = "0";
  CapturedLog log;
  auto b = NewBroker(cfg, log.logger, ZmqSockets(), base::SystemClock());
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE((*b)->Bind());
  auto port = (*b)->GetPort();
  ASSERT_TRUE(port.ok());
  EXPECT_NE(*port, "0");
  EXPECT_GT(std::stoi(*port), 0);
  EXPECT_TRUE(log.Has("Broker: is active at"));

  // The same port again is in use.
  Config again = cfg;
  again.Broker.Port = *port;
  auto b2 = NewBroker(again, log.logger, ZmqSockets(), base::SystemClock());
  ASSERT_TRUE(b2.ok());
  base::Error err = (*b2)->Bind();
  // libzmq's number, and its text for it (the C library's: "Address already in use" on Linux).
  ASSERT_NE(base::As<ZmqErrno>(err), nullptr) << err.Text();
  EXPECT_EQ(base::As<ZmqErrno>(err)->number, EADDRINUSE);
  EXPECT_EQ(err.Text(), "broker failed to bind to 'tcp://127.0.0.1:" + *port + "': " + zmq_strerror(EADDRINUSE));
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE((*b)->Close());
}

// A broker running its loop on real sockets.
class RunningBroker {
 public:
  explicit RunningBroker(base::Clock& clock, const fxlog::Logger& logger, Config cfg = {}) {
    cfg.Broker.Port = "0";
    auto b = NewBroker(cfg, logger, ZmqSockets(), clock);
    EXPECT_TRUE(b.ok());
    wrapper = std::move(*b);
    EXPECT_FALSE(wrapper->Bind());
    broker = &static_cast<BrokerWrapperImpl*>(wrapper.get())->broker();
    address = broker->endpoint();
    thread = std::thread([this] {
#ifdef __linux__
      tid = static_cast<int>(::gettid());
#endif
      wrapper->Run(ctx);
    });
  }
  ~RunningBroker() {
    ctx.Cancel();
    thread.join();
    EXPECT_FALSE(wrapper->Close());
  }
  std::unique_ptr<BrokerWrapper> wrapper;
  Broker* broker = nullptr;
  std::string address;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<int> tid{0};  // the loop's thread (Linux)
  std::thread thread;
};

#ifdef __linux__
// How often a thread of this process has given up its processor to wait.
long VoluntarySwitches(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}
#endif

// An idle broker sleeps until its heartbeat pass is due or its context ends, both of which end
// its wait at once.
TEST(BrokerRun, AnIdleLoopWakesForItsPassAndItsEndOnly) {
#ifndef __linux__
  GTEST_SKIP() << "reads the thread's switches from /proc";
#else
  base::FakeClock clock;
  CapturedLog log;
  Config cfg;
  cfg.Heartbeat.Interval = std::chrono::seconds(30);  // on the fake clock: only when the test moves it
  auto rb = std::make_unique<RunningBroker>(clock, log.logger, cfg);
  ASSERT_TRUE(clock.BlockUntilPending(1));  // the pass's timer: the loop waits
  for (int i = 0; i < 500 && rb->tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const long before = VoluntarySwitches(rb->tid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Waiting in slices of 100 ms made about ten.
  EXPECT_LE(VoluntarySwitches(rb->tid) - before, 3);

  // The pass that falls due runs at once: its heartbeat reaches a waiting worker.
  auto worker = RawSocket(SocketType::kDealer, "svc_idle");
  ASSERT_FALSE(worker->Connect(rb->address));
  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "1", "svc"}));
  for (int i = 0; i < 1000 && rb->broker->PublishedStats().waitingWorkers == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  clock.Advance(cfg.Heartbeat.Interval);
  auto beat = RecvWithin(*worker);
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, (Frames{"", "MDPW01", "4"}));

  // The end of the context ends the wait at once, far within the interval's 30 s.
  auto began = std::chrono::steady_clock::now();
  rb.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
#endif
}

TEST(BrokerRun, RawPeersExchangeThroughTheLoopWithGeneratedIdentities) {
  base::FakeClock clock;
  CapturedLog log;
  Config cfg;
  cfg.Heartbeat.Interval = std::chrono::milliseconds(50);
  RunningBroker rb(clock, log.logger, cfg);

  auto worker = RawSocket(SocketType::kDealer, "svc_raw");
  ASSERT_FALSE(worker->Connect(rb.address));
  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "1", "svc"}));
  auto client = RawSocket(SocketType::kDealer);  // libzmq makes up its identity
  ASSERT_FALSE(client->Connect(rb.address));
  ASSERT_FALSE(client->SendMessage({"", "MDPC01", "svc", "hello", std::string("\0bin", 4)}));

  auto req = RecvWithin(*worker);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->size(), 7u);
  EXPECT_EQ(Frames(req->begin(), req->begin() + 3), (Frames{"", "MDPW01", "2"}));
  const std::string address = (*req)[3];
  ASSERT_EQ(address.size(), 5u);
  EXPECT_EQ(address[0], '\0');
  EXPECT_EQ(Frames(req->begin() + 4, req->end()), (Frames{"", "hello", std::string("\0bin", 4)}));

  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "3", address, "", "world"}));
  auto rep = RecvWithin(*client);
  ASSERT_TRUE(rep);
  EXPECT_EQ(*rep, (Frames{"", "MDPC01", "svc", "world"}));

  // The fake clock drives the heartbeat pass of the running loop.
  clock.Advance(cfg.Heartbeat.Interval);
  auto hb = RecvWithin(*worker);
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, (Frames{"", "MDPW01", "4"}));
}

// A socket fed by the test: RecvMessage hands out what was pushed, in order; a message pushed as
// slow keeps the receiving loop busy until the test releases it.
class ScriptedSocket final : public Socket {
 public:
  void Push(Frames m, bool slow = false) {
    std::lock_guard lock(mu_);
    queue_.push_back({std::move(m), slow});
  }
  void WaitBusy() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return busy_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool Readable() {
    std::lock_guard lock(mu_);
    return !queue_.empty();
  }
  std::vector<Frames> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  base::Result<Frames> RecvMessage(int) override {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return Frames{};
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (item.slow) {
      busy_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    return item.frames;
  }
  base::Error SendMessage(const Frames& parts) override {
    std::lock_guard lock(mu_);
    sent_.push_back(parts);
    return {};
  }
  base::Error Bind(const std::string&) override { return {}; }
  base::Error Connect(const std::string&) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetRcvhwm(int) override { return {}; }
  base::Error SetRoutingID(const std::string&) override { return {}; }
  base::Error SetLinger(int) override { return {}; }
  base::Error SetIPv6(bool) override { return {}; }
  base::Result<std::string> LastEndpoint() override { return std::string("tcp://127.0.0.1:1"); }

 private:
  struct Item {
    Frames frames;
    bool slow;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<Frames> sent_;
  bool busy_ = false;
  bool released_ = false;
};

class ScriptedPoller final : public Poller {
 public:
  explicit ScriptedPoller(ScriptedSocket* s) : s_(s) {}
  void Add(Socket*, short) override {}
  base::Result<std::vector<Socket*>> Poll(base::Duration timeout) override {
    if (s_->Readable()) return std::vector<Socket*>{s_};
    std::this_thread::sleep_for(std::min<base::Duration>(timeout, std::chrono::milliseconds(1)));
    return std::vector<Socket*>{};
  }

 private:
  ScriptedSocket* s_;
};

TEST(BrokerRun, HeartbeatsQueuedWhileTheLoopWasBusyCountBeforeAnyoneExpires) {
  base::FakeClock clock;
  CapturedLog log;
  const Config cfg;
  auto owned = std::make_unique<ScriptedSocket>();
  ScriptedSocket* socket = owned.get();
  Broker broker(cfg, log.logger, std::move(owned), std::make_unique<ScriptedPoller>(socket), clock);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&] { broker.Run(ctx); });
  ASSERT_TRUE(clock.BlockUntilPending(1));  // the loop's ticker

  socket->Push({"w", "", "MDPW01", "1", "svc"});
  for (int i = 0; i < 1000 && broker.PublishedStats().waitingWorkers == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(broker.PublishedStats().waitingWorkers, 1u);

  // A long message keeps the loop busy past the worker's expiry, while the worker's heartbeat
  // waits in the socket behind it.
  socket->Push({"peer", "", "BOGUS!", "long"}, /*slow=*/true);
  socket->WaitBusy();
  socket->Push({"w", "", "MDPW01", "4"});
  clock.Advance(cfg.ExpirySpan() + std::chrono::milliseconds(1));
  socket->Release();

  const Frames heartbeat = {"w", "", "MDPW01", "4"};
  auto beaten = [&] {
    for (const Frames& m : socket->Sent()) {
      if (m == heartbeat) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !beaten() && !log.Has("Broker: Deleting expired worker"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ctx.Cancel();
  loop.join();
  EXPECT_FALSE(log.Has("Broker: Deleting expired worker"));
  EXPECT_TRUE(beaten());
  EXPECT_EQ(broker.Stats().waitingWorkers, 1u);
}

// The real loop with a wall clock that steps: a worker that keeps beating stays registered and
// served, and is sent its heartbeats, through steps either way.
TEST(BrokerRun, AWallClockStepKeepsHealthyWorkers) {
  base::FakeClock clock;
  CapturedLog log;
  Config cfg;
  RunningBroker rb(clock, log.logger, cfg);
  auto worker = RawSocket(SocketType::kDealer, "steady_worker");
  auto client = RawSocket(SocketType::kDealer);
  ASSERT_FALSE(worker->Connect(rb.address));
  ASSERT_FALSE(client->Connect(rb.address));
  ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "1", "steady"}));
  auto roundTrip = [&] {
    if (client->SendMessage({"", "MDPC01", "steady", "ping"})) return false;
    std::optional<Frames> req;
    do {
      req = RecvWithin(*worker);
    } while (req && req->size() == 3);
    if (!req || req->size() < 6) return false;
    if (worker->SendMessage({"", "MDPW01", "3", (*req)[3], "", "pong"})) return false;
    auto rep = RecvWithin(*client);
    return rep && *rep == Frames{"", "MDPC01", "steady", "pong"};
  };
  ASSERT_TRUE(roundTrip());
  for (base::Duration step : {base::Duration(base::seconds(10)), base::Duration(-base::hours(2)),
                              base::Duration(base::hours(1))}) {
    SCOPED_TRACE(step.count());
    clock.StepWall(step);
    ASSERT_TRUE(clock.BlockUntilPending(1));
    clock.Advance(cfg.Heartbeat.Interval);
    // The pass after the step beats the worker instead of deleting it.
    auto beat = RecvWithin(*worker);
    ASSERT_TRUE(beat);
    EXPECT_EQ(*beat, (Frames{"", "MDPW01", "4"}));
    ASSERT_FALSE(worker->SendMessage({"", "MDPW01", "4"}));
    ASSERT_TRUE(roundTrip());
  }
  EXPECT_FALSE(log.Has("Broker: Deleting expired worker"));
}

// Requests of 1 MiB, each to a name nobody serves, twice the broker's bound in all, hold no more
// than the bound. Run in a child process of its own: the half gigabyte it moves leaves the
// allocator (and the sanitizers' quarantine) of this process alone, so that later tests are not
// slowed by it.
void UnservedRequestsBody() {
  base::FakeClock clock;
  fxlog::Logger quiet;
  BrokerStats st;
  const size_t body_size = size_t{1} << 20;
  const size_t bound = Config{}.Broker.MaxQueuedBytes;
  const size_t n = 2 * bound / body_size;
  {
    RunningBroker rb(clock, quiet);
    auto client = RawSocket(SocketType::kDealer);
    if (client->Connect(rb.address)) std::exit(2);
    const std::string body(body_size, 'p');
    for (size_t i = 0; i < n; ++i) {
      if (client->SendMessage({"", "MDPC01", "unserved-" + std::to_string(i), body})) std::exit(2);
      if (i % 64 == 63 || i + 1 == n) {
        // Keep libzmq's own queues short: wait until the broker has taken what was sent.
        for (int k = 0; k < 2000; ++k) {
          BrokerStats now = rb.broker->PublishedStats();
          if (now.queuedRequests + now.droppedRequests == i + 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }
    st = rb.broker->PublishedStats();
  }
  std::fprintf(stderr, "queued %zu requests, %zu bytes; dropped %zu; services %zu\n", st.queuedRequests,
               st.queuedBytes, st.droppedRequests, st.services);
  bool ok = st.queuedRequests + st.droppedRequests == n && st.queuedBytes <= bound &&
            st.droppedRequests >= n - bound / body_size && st.services == st.queuedRequests;
  std::exit(ok ? 0 : 1);
}

TEST(BrokerRun, UnservedRequestsToManyNamesHoldNoMoreThanTheBrokersBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UnservedRequestsBody(), ::testing::ExitedWithCode(0), "queued");
}

size_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// A correct worker and client that stay connected through the test.
struct GoodPeers {
  explicit GoodPeers(const std::string& address) {
    EXPECT_FALSE(worker->Connect(address));
    EXPECT_FALSE(client->Connect(address));
    EXPECT_FALSE(worker->SendMessage({"", "MDPW01", "1", "good"}));
  }
  // Round trips; false when one went unsent or unanswered.
  bool Serve(int n) {
    for (int i = 0; i < n; ++i) {
      if (client->SendMessage({"", "MDPC01", "good", "ping " + std::to_string(i)})) return false;
      std::optional<Frames> req;
      // Heartbeats may come first.
      do {
        req = RecvWithin(*worker);
      } while (req && req->size() == 3 && (*req)[2] == "4");
      if (!req || req->size() < 6) return false;
      if (worker->SendMessage({"", "MDPW01", "3", (*req)[3], "", "pong"})) return false;
      auto rep = RecvWithin(*client);
      if (!rep || *rep != Frames{"", "MDPC01", "good", "pong"}) return false;
    }
    return true;
  }
  // Moves the broker's clock past the expiry span in two steps, keeping this worker alive.
  bool Expire(base::FakeClock& clock, const Config& cfg) {
    for (int i = 0; i < 2; ++i) {
      if (worker->SendMessage({"", "MDPW01", "4"})) return false;
      if (!Serve(1)) return false;
      clock.Advance(cfg.ExpirySpan() * 3 / 4);
      if (!Serve(1)) return false;
    }
    return true;
  }
  std::unique_ptr<Socket> worker = RawSocket(SocketType::kDealer, "good_worker");
  std::unique_ptr<Socket> client = RawSocket(SocketType::kDealer);
};

TEST(BrokerRun, SurvivesABurstOfRandomMessagesAndItsMemorySettles) {
  base::FakeClock clock;
  fxlog::Logger quiet;  // the burst would fill any log
  Config cfg;
  cfg.Heartbeat.Interval = std::chrono::milliseconds(100);
  RunningBroker rb(clock, quiet, cfg);
  GoodPeers good(rb.address);
  ASSERT_TRUE(good.Serve(1));

  auto random_bytes = [](size_t max) {
    std::string s(base::RandomUint(max + 1), '\0');
    for (char& c : s) c = static_cast<char>(base::RandomUint(256));
    return s;
  };
  std::vector<std::unique_ptr<Socket>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(RawSocket(SocketType::kDealer));
    ASSERT_FALSE(peers.back()->Connect(rb.address));
  }
  const std::vector<std::string> headers = {"MDPC01", "MDPW01", "MDPW01", "garbage"};
  const std::vector<std::string> commands = {"1", "2", "3", "4", "5", "", "11", "x"};
  for (int i = 0; i < 20000; ++i) {
    Frames m;
    size_t n = base::RandomUint(7);
    if (base::RandomUint(4) != 0) {
      m.push_back(base::RandomUint(3) ? "" : random_bytes(3));
      if (n > 1) m.push_back(headers[base::RandomUint(headers.size())]);
      if (n > 2) m.push_back(commands[base::RandomUint(commands.size())]);
    }
    while (m.size() < n) m.push_back(random_bytes(40));
    if (m.empty()) m.push_back(random_bytes(10));
    ASSERT_FALSE(peers[base::RandomUint(peers.size())]->SendMessage(m));
  }
  // Each peer's messages are handled in order: the burst is drained once a last request of every
  // peer has reached a worker.
  auto drain = RawSocket(SocketType::kDealer, "drain_worker");
  ASSERT_FALSE(drain->Connect(rb.address));
  ASSERT_FALSE(drain->SendMessage({"", "MDPW01", "1", "drain"}));
  for (auto& p : peers) ASSERT_FALSE(p->SendMessage({"", "MDPC01", "drain", "last"}));
  for (size_t i = 0; i < peers.size(); ++i) {
    std::optional<Frames> req;
    do {
      req = RecvWithin(*drain, std::chrono::seconds(20));
    } while (req && req->size() == 3);
    ASSERT_TRUE(req) << "burst not drained";
    ASSERT_FALSE(drain->SendMessage({"", "MDPW01", "3", (*req)[3], "", "ok"}));
  }
  ASSERT_FALSE(drain->SendMessage({"", "MDPW01", "5"}));
  peers.clear();

  // The idle workers the burst registered expire at the next passes. The published figures are
  // those of the broker's last pass: expiry spans go by until two in a row agree.
  auto settle = [&] {
    BrokerStats last = rb.broker->PublishedStats();
    for (int i = 0; i < 6; ++i) {
      if (!good.Expire(clock, cfg)) break;
      BrokerStats now = rb.broker->PublishedStats();
      bool same = now.services == last.services && now.workers == last.workers &&
                  now.queuedRequests == last.queuedRequests;
      last = now;
      if (same && i > 0) break;
    }
    return last;
  };
  ASSERT_TRUE(good.Serve(200));
  BrokerStats settled = settle();
  size_t rss_after_burst = ResidentKiB();

  // From now on correct traffic leaves the broker's state and the process's memory where they were.
  ASSERT_TRUE(good.Serve(3000));
  BrokerStats later = settle();
  EXPECT_EQ(later.services, settled.services);
  EXPECT_EQ(later.queuedRequests, settled.queuedRequests);
  EXPECT_EQ(later.workers, settled.workers);
#if !defined(__SANITIZE_ADDRESS__)
  // (AddressSanitizer's quarantine keeps freed memory resident, so the figure means nothing there.)
  EXPECT_LT(ResidentKiB(), rss_after_burst + 8 * 1024);
#else
  (void)rss_after_burst;
#endif
}

}  // namespace
}  // namespace agent::zeromq
