#include "cmd/shell/requesthandler/requesthandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <condition_variable>

#include <google/protobuf/unknown_field_set.h>

#include "cmd/shell/wshandler/handover.h"
#include "cmd/shell/wshandler/testing_test.h"
#include "cmd/shell/wshandler/wshandler.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "internal/zeromq/bus_testing.h"
#include "internal/zeromq/zeromq_fake.h"
#include "libs/wirekit/fx/app.h"

namespace shell::requesthandler {
namespace {

using agent::v2::RoutedAgentMsg;
using agent::zeromq::testing::CapturedLog;
using agent::zeromq::testing::ScriptedZeroMq;

RoutedAgentMsg Routed(const std::string& conn, const std::string& req) {
  RoutedAgentMsg m;
  m.mutable_routing()->set_conn_id(conn);
  m.mutable_routing()->set_request_id(req);
  return m;
}

RoutedAgentMsg Request(const std::string& body, const std::string& conn = "c1", const std::string& req = "r1",
                       bool routed = true) {
  RoutedAgentMsg m = routed ? Routed(conn, req) : RoutedAgentMsg();
  m.mutable_agent()->mutable_json()->mutable_request()->set_body(body);
  return m;
}

RoutedAgentMsg Ping(int64_t seq, const std::string& conn, const std::string& req, bool routed = true) {
  RoutedAgentMsg m = routed ? Routed(conn, req) : RoutedAgentMsg();
  m.mutable_agent()->mutable_json()->mutable_canary_ping()->set_sequence(seq);
  return m;
}

std::string Frame(const std::vector<RoutedAgentMsg>& records) {
  auto f = agent::websocket::wsproto::NewEncoder()->EncodeRoutedAgentFrame(records);
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : "";
}

wshandler::Received Received(std::vector<RoutedAgentMsg> records) {
  return std::make_shared<wshandler::ReceivedFrame>(std::move(records), 0);
}

class RouterTest : public ::testing::Test {
 protected:
  std::optional<std::vector<RoutedAgentMsg>> Answer(base::Duration wait = std::chrono::seconds(3)) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), wait, base::SystemClock());
    auto frame = tx.Recv(ctx);
    if (!frame) return std::nullopt;
    auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
    EXPECT_TRUE(records.ok());
    return records.ok() ? std::optional(*records) : std::nullopt;
  }
  void ExpectNoAnswer() { EXPECT_FALSE(Answer(std::chrono::milliseconds(400))) << "an answer was sent"; }
  handlerImpl& impl() { return *std::static_pointer_cast<handlerImpl>(handler); }

  CapturedLog log;
  base::Channel<wshandler::Received> rx = wshandler::newRxChan();
  base::Channel<wshandler::Frame> tx = wshandler::newTxChan();
  std::shared_ptr<ScriptedZeroMq> bus = std::make_shared<ScriptedZeroMq>(std::chrono::milliseconds(100));
  std::shared_ptr<RequestHandler> handler = newRequestHandlerImpl(
      base::Context::Background(), log.logger, wshandler::NewWebSocket(rx, tx), bus, base::SystemClock());
};

TEST_F(RouterTest, AnswersEachCanaryPingOfAFrameWithAFrameOfItsOwn) {
  // The third ping has no routing, and so has its answer.
  impl().handleMessages(Frame({Ping(7, "c7", "r7"), Ping(8, "c8", "r8"), Ping(9, "", "", false)}));
  for (int seq : {7, 8, 9}) {
    auto answer = Answer();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->size(), 1u);
    const RoutedAgentMsg& a = (*answer)[0];
    EXPECT_EQ(a.agent().json().canary_pong().sequence(), seq);
    EXPECT_EQ(a.has_routing(), seq != 9);
    if (seq == 9) continue;
    EXPECT_EQ(a.routing().conn_id(), "c" + std::to_string(seq));
    EXPECT_EQ(a.routing().request_id(), "r" + std::to_string(seq));
  }
  ExpectNoAnswer();
}

TEST_F(RouterTest, ForwardsThePayloadReEncodedAndAnswersTheAcknowledgement) {
  struct Case {
    std::string messageType;  // the member's JSON text; empty: absent
    bool answered;
    bool routed = true;  // the request has routing, and so has its answer
  } cases[] = {{"", true}, {"5", true}, {"\"request\"", true}, {"\"response\"", false}, {"", true, false}};
  for (const Case& c : cases) {
    std::string body = R"({"serviceName":"mod-svc","payload":{"b":1,"a":"x<y","n":9007199254740993})";
    if (!c.messageType.empty()) body += ",\"messageType\":" + c.messageType;
    body += "}";
    size_t before = bus->SentNow().size();
    impl().handleMessages(Frame({Request(body, "conn", "req", c.routed)}));
    auto sent = bus->WaitSent(before + 1);
    ASSERT_EQ(sent.size(), before + 1) << c.messageType;
    EXPECT_EQ(sent.back().service, "mod-svc");
    EXPECT_EQ(sent.back().frames, (agent::zeromq::Frames{R"({"a":"x\u003cy","b":1,"n":9007199254740993})"}));
    if (!c.answered) {
      ExpectNoAnswer();
      continue;
    }
    auto answer = Answer();
    ASSERT_TRUE(answer) << c.messageType;
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0].has_routing(), c.routed);
    EXPECT_EQ((*answer)[0].agent().json().response().body(), R"(["worker received the message"])");
    if (!c.routed) continue;
    EXPECT_EQ((*answer)[0].routing().conn_id(), "conn");
    EXPECT_EQ((*answer)[0].routing().request_id(), "req");
  }
}

TEST_F(RouterTest, DeliversToAnInternalQueueWithoutPayloadOrAnswer) {
  ServiceChannel q(1);
  ASSERT_FALSE(handler->RegisterInternalServiceChannel("agent-shell-read-collections-responder", q));
  impl().handleMessages(
      Frame({Request(R"({"serviceName":"agent-shell-read-collections-responder","requestID":"x","a":[1, 2.50]})")}));
  auto got = q.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"a":[1,2.5],"requestID":"x","serviceName":"agent-shell-read-collections-responder"})");
  // A full queue refuses the next one.
  ASSERT_TRUE(q.TrySend("busy"));
  impl().handleMessages(Frame({Request(R"({"serviceName":"agent-shell-read-collections-responder"})")}));
  EXPECT_TRUE(log.Has("failed to send message to service channel for agent-shell-read-collections-responder"));
  EXPECT_TRUE(bus->SentNow().empty());
  ExpectNoAnswer();
}

TEST_F(RouterTest, RegisteringANameTwiceKeepsTheFirstQueue) {
  ServiceChannel first(1), second(1);
  ASSERT_FALSE(handler->RegisterInternalServiceChannel("svc", first));
  base::Error err = handler->RegisterInternalServiceChannel("svc", second);
  EXPECT_EQ(err.Text(), "a channel is already registered for the svc service");
  impl().handleMessages(Frame({Request(R"({"serviceName":"svc"})")}));
  EXPECT_TRUE(first.TryRecv());
  EXPECT_FALSE(second.TryRecv());
}

TEST_F(RouterTest, RefusesBadRequestsAndGoesOnWithTheNextRecord) {
  struct Case {
    std::string body, logged;
  } cases[] = {
      {"[1,2]", "cannot unmarshal array into a JSON object"},
      {"not json", ""},
      {R"({"payload":1})", "serviceName not found in the json message"},
      {R"({"serviceName":5,"payload":1})", "serviceName in the json message is a JSON number, not a string"},
      {R"({"serviceName":{"a":1},"payload":1})", "serviceName in the json message is a JSON object, not a string"},
      {R"({"serviceName":"svc"})", "payload not found in the json message for the svc service"},
  };
  for (const Case& c : cases) {
    log.sink->Clear();
    // The bad record first, then a ping: the ping is still answered.
    impl().handleMessages(Frame({Request(c.body), Ping(1, "c", "r")}));
    auto answer = Answer();
    ASSERT_TRUE(answer) << c.body;
    EXPECT_TRUE((*answer)[0].agent().json().has_canary_pong());
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has(c.logged)) << c.body;
    }
    bool errorLogged = false;
    for (const std::string& l : log.sink->Lines()) errorLogged |= l.find("\"level\":\"error\"") != std::string::npos;
    EXPECT_TRUE(errorLogged) << c.body;
  }
  EXPECT_TRUE(bus->SentNow().empty());
  ExpectNoAnswer();
}

TEST_F(RouterTest, NoAcknowledgementMeansNoAnswer) {
  struct Case {
    ScriptedZeroMq::Ack ack;
    std::string logged;
  } cases[] = {
      {ScriptedZeroMq::Ack::kNone, "Didn't receive any message on the ack channel, and zmq client recv timer expired"},
      {ScriptedZeroMq::Ack::kClose, "Didn't receive any message on the ack channel, as it closed by zeromq"},
  };
  for (const Case& c : cases) {
    bus->SetAck(c.ack);
    impl().handleMessages(Frame({Request(R"({"serviceName":"nobody","payload":null})")}));
    ExpectNoAnswer();
    EXPECT_TRUE(log.Has(c.logged));
  }
  bus->FailSends(base::Error::New("send failed"));
  impl().handleMessages(Frame({Request(R"({"serviceName":"nobody","payload":null})")}));
  EXPECT_TRUE(log.Has("ZMQ client has failed: send failed"));
}

TEST_F(RouterTest, RequestsPastTheBoundInFlightAreRefusedCountedAndLoggedOnceASecond) {
  // The second between the lines runs on the router's clock.
  base::FakeClock clock;
  handler = newRequestHandlerImpl(base::Context::Background(), log.logger, wshandler::NewWebSocket(rx, tx), bus, clock);
  bus->FailSends(agent::zeromq::errClientPoolFull);
  for (int i = 0; i < 5; ++i) impl().handleMessages(Frame({Request(R"({"serviceName":"busy","payload":1})")}));
  EXPECT_EQ(impl().RefusedRequests(), 5u);
  std::vector<std::string> lines;
  for (const std::string& l : log.sink->Lines()) {
    if (l.find("refused to forward a request to the busy service") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 1u) << "one line for a burst within a second";
  EXPECT_NE(lines[0].find("too many bus requests wait for their reply; 1 refused in all"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
  // The rest of the burst is reported with its count once a second has passed, when the next
  // acknowledgement comes.
  bus->FailSends(base::Error());
  const std::string acknowledged = Frame({Request(R"({"serviceName":"svc","payload":1,"messageType":"response"})")});
  auto reported = [&] {
    return log.Has(
        "refused to forward 4 more requests to module services: too many bus requests wait for their reply; 5 refused "
        "in all");
  };
  clock.Advance(std::chrono::milliseconds(999));
  impl().handleMessages(acknowledged);
  EXPECT_FALSE(reported()) << "reported within the second";
  clock.Advance(std::chrono::milliseconds(1));
  impl().handleMessages(acknowledged);
  EXPECT_TRUE(reported());
  // Refused, not failed: no client error is reported, and nothing is answered.
  EXPECT_FALSE(log.Has("ZMQ client has failed: too many bus requests wait for their reply"));
  ExpectNoAnswer();
}

TEST_F(RouterTest, OtherRecordsAreLoggedAndNotAnswered) {
  RoutedAgentMsg http = Routed("c", "r");
  http.mutable_agent()->mutable_http()->mutable_canary_ping()->set_sequence(3);
  RoutedAgentMsg control = Routed("c", "r");
  control.mutable_agent()->mutable_control();
  RoutedAgentMsg empty = Routed("c", "r");
  impl().handleMessages(Frame({http, control, empty}));
  ExpectNoAnswer();
  EXPECT_EQ(log.With("Unexpected message type msg: <nil>").size(), 1u);
  bool httpLogged = false;
  for (const std::string& l : log.sink->Lines()) httpLogged |= l.find("Unexpected message type msg: canary_ping") != std::string::npos;
  EXPECT_TRUE(httpLogged);
  impl().handleMessages("not a frame");
  bool decodeLogged = false;
  for (const std::string& l : log.sink->Lines()) decodeLogged |= l.find("failed to decode: ") != std::string::npos;
  EXPECT_TRUE(decodeLogged);
}

// The text of a record the router does not serve shows the fields the schema declares; fields it
// does not declare, flat or nested, are left out (the printer would copy and escape them at every
// level of nesting).
TEST_F(RouterTest, UnexpectedRecordsAreLoggedWithoutFieldsTheSchemaDoesNotDeclare) {
  // Field 1000 holding field 1000 ... `depth` times, around a run of bytes that parses as fields.
  auto nested = [](int depth) {
    std::string out(4096, 'h');
    for (int i = 0; i < depth; ++i) {
      google::protobuf::UnknownFieldSet set;
      set.AddLengthDelimited(1000, out);
      out.clear();
      set.SerializeToString(&out);
    }
    return out;
  };
  auto withUnknown = [](google::protobuf::Message& m, const std::string& bytes) {
    m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(1000, bytes);
  };
  struct Case {
    const char* name;
    RoutedAgentMsg record;
    std::string logged;  // as the line's JSON writes it
  };
  std::vector<Case> cases;
  for (int depth : {0, 11}) {
    RoutedAgentMsg http = Routed("c", "r");
    http.mutable_agent()->mutable_http()->mutable_request()->set_url("u");
    withUnknown(*http.mutable_agent()->mutable_http()->mutable_request(), nested(depth));
    cases.push_back({"HTTP request", http, R"(Unexpected message type msg: request { url: \"u\" })"});
    RoutedAgentMsg json = Routed("c", "r");
    json.mutable_agent()->mutable_json()->mutable_response()->set_body("b");
    withUnknown(*json.mutable_agent()->mutable_json()->mutable_response(), nested(depth));
    cases.push_back({"JSON response", json, R"(Unexpected message type msg: body: \"b\")"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.sink->Clear();
    impl().handleMessages(std::vector<RoutedAgentMsg>{c.record});
    EXPECT_EQ(log.With(c.logged).size(), 1u) << (log.sink->Lines().empty() ? "" : log.sink->Lines().back());
  }
  ExpectNoAnswer();
}

TEST_F(RouterTest, ReceiveLoopRunsFromStartToStop) {
  wirekit::fx::App app;
  ASSERT_FALSE(startRequestHandler(app, log.logger, wshandler::NewWebSocket(rx, tx), handler));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  // The frame counts against the link's budget of held bytes until the router lets go of it,
  // which it does before it waits for the next one.
  auto held = std::make_shared<std::atomic<std::size_t>>(0);
  ASSERT_TRUE(rx.TrySend(std::make_shared<wshandler::ReceivedFrame>(std::vector<RoutedAgentMsg>{Ping(1, "c", "r")},
                                                                   40u << 20, held)));
  EXPECT_TRUE(Answer());
  for (int i = 0; i < 500 && held->load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(held->load(), 0u) << "an idle frame task holds its last frame";
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  // Nobody reads any more: a frame queued now is never answered.
  ASSERT_TRUE(rx.TrySend(Received({Ping(2, "c", "r")})));
  ExpectNoAnswer();
}

// Ends the router's waits for room when it goes out of scope.
struct EndWaitsOnExit {
  handlerImpl& h;
  ~EndWaitsOnExit() { h.Lifetime().Cancel(); }
};

// A router whose answers go to a link that is up, on a fake clock.
struct AnswerRig {
  CapturedLog log;
  base::FakeClock clock;
  base::Channel<wshandler::Frame> tx = wshandler::newTxChan();
  std::shared_ptr<std::atomic<bool>> up = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<handlerImpl> handler = std::make_shared<handlerImpl>(
      base::Context::Background(), log.logger, wshandler::NewWebSocket(wshandler::newRxChan(), tx, up),
      std::make_shared<ScriptedZeroMq>(std::chrono::milliseconds(100)), clock);
  // Fills the link's outgoing queue.
  void Fill() {
    while (tx.TrySend("queued")) {
    }
  }
};

// An answer that finds the link's outgoing queue full waits for room while a connection is open,
// so that a burst of acknowledgements loses none; a queue that stays full past the limit costs
// one wait, and the answers after it are offered without one until the queue takes one again.
TEST(RouterAnswerTest, AnswersWaitForRoomInTheOutgoingQueueWhileTheLinkIsUp) {
  AnswerRig rig;
  CapturedLog& log = rig.log;
  base::FakeClock& clock = rig.clock;
  base::Channel<wshandler::Frame>& tx = rig.tx;
  auto& handler = rig.handler;
  auto fill = [&] { rig.Fill(); };
  base::Channel<std::string> answered(8);  // the request ids whose answer call has returned
  std::vector<std::jthread> tasks;
  auto answer = [&](const std::string& id) {
    tasks.emplace_back([&, id] {
      handler->handleAckMessageFromAgent(std::string(R"(["ack"])"), Routed("c", id).routing(), true);
      (void)answered.TrySend(id);
    });
  };
  auto returned = [&] {
    return answered.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock()));
  };
  // The answers in the queue, in order, the filler left out.
  auto drain = [&] {
    std::vector<std::string> ids;
    while (auto frame = tx.TryRecv()) {
      if (*frame == "queued") continue;
      auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
      ids.push_back(records.ok() && records->size() == 1 ? (*records)[0].routing().request_id() : "?");
    }
    return ids;
  };
  // Declared after the tasks, so ended before they are joined: no wait outlives the test.
  EndWaitsOnExit release{*handler};

  fill();
  answer("r1");
  ASSERT_TRUE(clock.BlockUntilPending(1, std::chrono::seconds(5))) << "the answer did not wait for room";
  ASSERT_TRUE(tx.TryRecv());  // the writer takes one frame
  ASSERT_EQ(returned(), "r1");
  EXPECT_EQ(drain(), (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(log.Has("failed to write to channel"));

  // The writer takes nothing for the whole limit: the answer is dropped and logged.
  fill();
  answer("r2");
  ASSERT_TRUE(clock.BlockUntilPending(1, std::chrono::seconds(5)));
  clock.Advance(kAnswerWriteLimit);
  ASSERT_EQ(returned(), "r2");
  EXPECT_TRUE(log.Has("failed to write to channel"));
  // Still full: the next answer is refused at once.
  answer("r3");
  EXPECT_EQ(returned(), "r3") << "a stuck queue held the next answer";
  // Room again: the next answer is queued, and a later one waits again for room.
  EXPECT_EQ(drain(), std::vector<std::string>{});
  answer("r4");
  EXPECT_EQ(returned(), "r4");
  EXPECT_EQ(drain(), (std::vector<std::string>{"r4"}));
  fill();
  answer("r5");
  EXPECT_TRUE(clock.BlockUntilPending(1, std::chrono::seconds(5)));
  (void)tx.TryRecv();
  EXPECT_EQ(returned(), "r5");
  EXPECT_EQ(drain(), (std::vector<std::string>{"r5"}));
}

// A canary answer that finds the link's outgoing queue full waits for room for as long as a
// connection is open and the router runs, holding its frame's task (and so, with every frame task
// held, the link's reader) back; one the link does not take is counted, the first loss logged at
// once and later ones in one line per interval with their number.
TEST(RouterAnswerTest, CanaryAnswersWaitForRoomAndTheLostAreCounted) {
  AnswerRig rig;
  CapturedLog& log = rig.log;
  base::FakeClock& clock = rig.clock;
  base::Channel<wshandler::Frame>& tx = rig.tx;
  auto& up = rig.up;
  auto& handler = rig.handler;
  auto fill = [&] { rig.Fill(); };
  base::Channel<int64_t> handled(8);  // the pings whose frame has been handled
  std::vector<std::jthread> tasks;
  auto ping = [&](int64_t seq) {
    tasks.emplace_back([&, seq] {
      handler->handleMessages(std::vector<RoutedAgentMsg>{Ping(seq, "c", "r")});
      (void)handled.TrySend(seq);
    });
  };
  auto returned = [&](base::Duration within) {
    return handled.Recv(base::Context::WithTimeout(base::Context::Background(), within, base::SystemClock()));
  };
  auto dropped = [&] {
    std::vector<std::string> counts;
    for (const std::string& l : log.With("failed to write to channel")) {
      size_t at = l.find("\"dropped\":");
      counts.push_back(at == std::string::npos ? "?" : l.substr(at + 10, l.find_first_of(",}", at) - at - 10));
    }
    return counts;
  };
  EndWaitsOnExit release{*handler};

  // Held far past the wait of an acknowledgement, and answered once the writer takes a frame.
  fill();
  ping(1);
  ASSERT_TRUE(clock.BlockUntilPending(1, std::chrono::seconds(5))) << "the pong did not wait for room";
  clock.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(returned(std::chrono::milliseconds(300))) << "the pong was given up while the link was up";
  ASSERT_TRUE(tx.TryRecv());
  ASSERT_EQ(returned(std::chrono::seconds(5)), 1);
  std::vector<int64_t> pongs;
  while (auto frame = tx.TryRecv()) {
    if (*frame == "queued") continue;
    auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
    ASSERT_TRUE(records.ok() && records->size() == 1u);
    pongs.push_back((*records)[0].agent().json().canary_pong().sequence());
  }
  EXPECT_EQ(pongs, (std::vector<int64_t>{1}));
  EXPECT_EQ(handler->LostAnswers(), 0u);
  EXPECT_EQ(dropped(), std::vector<std::string>{});

  // No connection: nothing would send them, so they are not waited for; each is counted.
  up->store(false);
  fill();
  for (int64_t seq : {2, 3, 4}) {
    ping(seq);
    ASSERT_EQ(returned(std::chrono::seconds(5)), seq);
  }
  EXPECT_EQ(handler->LostAnswers(), 3u);
  EXPECT_EQ(dropped(), (std::vector<std::string>{"1"}));
  clock.Advance(wshandler::kDropReportInterval);
  handler->handleMessages(std::vector<RoutedAgentMsg>{});
  EXPECT_EQ(dropped(), (std::vector<std::string>{"1", "2"}));

  // A pong still waiting when the router stops ends with it, counted.
  up->store(true);
  ping(5);
  ASSERT_TRUE(clock.BlockUntilPending(1, std::chrono::seconds(5)));
  handler->Lifetime().Cancel();
  ASSERT_EQ(returned(std::chrono::seconds(5)), 5);
  EXPECT_EQ(handler->LostAnswers(), 4u);
}

// A connection that delivers a burst of messages back to back, then waits until it is closed.
class BurstConnection final : public wshandler::Connection {
 public:
  BurstConnection(std::string message, int count) : message_(std::move(message)), left_(count) {}
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  wshandler::ClientConn* GetRaw() override { return nullptr; }
  base::Error ReadMessage(int& messageType, std::string& data) override {
    std::unique_lock lock(mu_);
    if (left_ > 0 && !closed_) {
      --left_;
      messageType = wshandler::BinaryMessage;
      data = message_;
      return {};
    }
    cv_.wait(lock, [&] { return closed_; });
    return base::Error::New("use of closed network connection");
  }
  base::Error SetReadDeadline(base::TimePoint) override { return {}; }
  base::Error WriteMessage(int, const std::string&) override { return {}; }

 private:
  std::string message_;
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  bool closed_ = false;
};

class BurstHelper final : public wshandler::ConnectionHelper {
 public:
  BurstHelper(std::string message, int count) : message_(std::move(message)), count_(count) {}
  wshandler::CreateResult CreateConnection(const base::Context& ctx, const std::string&, kestle::Tarnway&) override {
    wshandler::CreateResult r;
    if (first_.exchange(false)) {
      r.conn = std::make_unique<BurstConnection>(message_, count_);
    } else {
      (void)ctx.WaitFor(std::chrono::hours(1));
      r.err = ctx.Err();
    }
    return r;
  }

 private:
  std::string message_;
  int count_;
  std::atomic<bool> first_{true};
};

class NoPings final : public wshandler::Heartbeat {
 public:
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  void HandlePong(const std::vector<RoutedAgentMsg>&) override {}
};

// Frames that arrive back to back, faster than they are handled, all reach the router: the link's
// reader and the router's receive loop wait for room instead of dropping while the frame tasks
// keep up.
TEST(RouterBurstTest, FramesSentBackToBackAllReachTheRouter) {
  constexpr int kFrames = 20000;
  agent::zeromq::testing::CapturedLog log;
  auto bus = std::make_shared<ScriptedZeroMq>(std::chrono::milliseconds(100));
  base::Channel<wshandler::Received> rx = wshandler::newRxChan();
  base::Channel<wshandler::Frame> tx = wshandler::newTxChan();
  auto ws = wshandler::NewWebSocket(rx, tx);
  auto handler = newRequestHandlerImpl(base::Context::Background(), log.logger, ws, bus, base::SystemClock());
  ServiceChannel delivered(kFrames);
  ASSERT_FALSE(handler->RegisterInternalServiceChannel("counter", delivered));

  wshandler::Config cfg;
  cfg.Enabled = true;
  cfg.Scheme = "ws";
  cfg.IngressURL = "tarnway.prod.corvel.localhost";
  cfg.ControlPath = "/c";
  cfg.ReadTimeout = std::chrono::seconds(100);
  cfg.EarlyStopThreshold = std::chrono::seconds(60);
  cfg.EarlyStopMaxDelay = std::chrono::seconds(60);
  wirekit::fx::App app;
  wshandler::StartWSHandler(base::Context::Background(), app, {}, log.logger, cfg,
                            std::make_shared<wshandler::testing::FakeTarnway>(), wshandler::Queues{rx, tx},
                            std::make_shared<BurstHelper>(Frame({Request(R"({"serviceName":"counter"})")}), kFrames),
                            std::make_shared<NoPings>(), base::SystemClock());
  ASSERT_FALSE(startRequestHandler(app, log.logger, ws, handler));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  // Every frame ends in the queue, or the burst has stopped short: no frame for two seconds.
  for (size_t last = 0, stale = 0; delivered.Len() < kFrames && stale < 20; ++stale) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (delivered.Len() != last) stale = 0;
    last = delivered.Len();
  }
  EXPECT_EQ(delivered.Len(), static_cast<size_t>(kFrames));
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_TRUE(log.With("msgs not sent to channel").empty());
}

// The road of cloud requests over the real bus: a facade with its broker, a module worker that
// takes every request at once, and the router between the link's queues.
struct RealRoad {
  RealRoad() {
    dir = std::filesystem::temp_directory_path() /
          ("router-road-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    agent::zeromq::Config cfg;
    cfg.Broker.Host = "127.0.0.1";
    // A reply wait far beyond what any request here needs: on a slow machine (a loaded one, Wine)
    // a request still waits its turn instead of expiring, and a frame held for reply waits shows.
    cfg.Client.RecvTimeout = kReplyWait;
    zmq = agent::zeromq::NewZeroMQ(cfg, log.logger, dir.string(), nullptr, base::SystemClock());
    EXPECT_FALSE(zmq->RunBrokerWithRetry(ctx, std::make_shared<base::ExponentialBackOff>(
                                                  agent::zeromq::BusBackOffSettings(), base::SystemClock())));
    up->store(true);
    handler = std::static_pointer_cast<handlerImpl>(newRequestHandlerImpl(
        base::Context::Background(), log.logger, wshandler::NewWebSocket(rx, tx, up), zmq, base::SystemClock()));
  }
  ~RealRoad() {
    ctx.Cancel();
    for (auto& t : tasks) t.join();
    EXPECT_TRUE(zmq->WaitTasks(std::chrono::seconds(20)));
    std::filesystem::remove_all(dir);
  }
  // A worker for `service` whose queue a task of its own empties at once, counting.
  void ServeModule(const std::string& service) {
    agent::zeromq::RequestQueue queue(64);
    tasks.emplace_back([this, service, queue] { (void)zmq->RunWorkerWithRetry(ctx, queue, service); });
    tasks.emplace_back([this, queue] {
      while (queue.Recv(ctx)) ++delivered;
    });
  }
  // Counts the acknowledgements the router writes to the link.
  void CountAnswers() {
    tasks.emplace_back([this] {
      while (auto frame = tx.Recv(ctx)) {
        auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(*frame);
        if (records.ok()) answers += static_cast<int>(records->size());
      }
    });
  }
  // Waits for n answers while they keep coming: false once none has come for `stale`.
  bool WaitAnswers(int n, base::Duration stale = std::chrono::seconds(20)) {
    for (int last = answers; answers < n;) {
      auto until = std::chrono::steady_clock::now() + stale;
      while (answers == last && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (answers == last) return false;
      last = answers;
    }
    return true;
  }
  // The worker for `service` has registered: a request to it is answered.
  void WaitServed(const std::string& service) {
    std::vector<RoutedAgentMsg> probe{Request(R"({"serviceName":")" + service + R"(","payload":0})", "c", "probe")};
    handler->handleMessages(probe);
    EXPECT_TRUE(WaitAnswers(1)) << "no answer from " << service;
    delivered = 0;
    answers = 0;
  }

  static constexpr base::Duration kReplyWait = std::chrono::seconds(60);

  CapturedLog log;
  std::filesystem::path dir;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<agent::zeromq::ZeroMqImpl> zmq;
  base::Channel<wshandler::Received> rx = wshandler::newRxChan();
  base::Channel<wshandler::Frame> tx = wshandler::newTxChan();
  wshandler::LinkUp up = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<handlerImpl> handler;
  std::atomic<int> delivered{0}, answers{0};
  std::vector<std::thread> tasks;
};

// One frame of thousands of requests to a module that takes them at once: the frame's task is held
// back at the module's bound and every request reaches the module and is acknowledged; none is
// refused.
TEST(RouterFlowTest, ABurstInOneFrameIsAllAcknowledged) {
  RealRoad road;
  road.ServeModule("module");
  road.CountAnswers();
  // Many times the module's bound on requests in flight (64); under Wine, whose bus is many times
  // slower, fewer, so that the test ends within its time limit.
#ifdef _WIN32
  constexpr int kBurst = 1000;
#else
  constexpr int kBurst = 5000;
#endif
  std::vector<RoutedAgentMsg> records;
  for (int i = 0; i < kBurst; ++i) records.push_back(Request(R"({"serviceName":"module","payload":)" + std::to_string(i) + "}", "c", std::to_string(i)));
  // The worker registers before the burst, as a module that serves does.
  road.WaitServed("module");
  road.handler->handleMessages(records);
  EXPECT_TRUE(road.WaitAnswers(kBurst)) << road.answers << " of " << kBurst << " answered";
  EXPECT_EQ(road.delivered.load(), kBurst);
  EXPECT_EQ(road.handler->RefusedRequests(), 0u);
}

// Requests for names nobody serves hold back neither the frame's task nor the requests to a module
// that is served.
TEST(RouterFlowTest, UnservedNamesHoldBackNoServedModule) {
  RealRoad road;
  road.ServeModule("module");
  road.CountAnswers();
  road.WaitServed("module");
  std::vector<RoutedAgentMsg> absent;
  for (int i = 0; i < 200; ++i) absent.push_back(Request(R"({"serviceName":"absent","payload":1})", "c", "a" + std::to_string(i)));
  auto began = std::chrono::steady_clock::now();
  road.handler->handleMessages(absent);
  // Past the unserved name's bound the frame is held only until the name counts as stalled (2 s
  // without an answer), not for the reply wait of its requests: none of them has expired yet.
  EXPECT_LT(std::chrono::steady_clock::now() - began, RealRoad::kReplyWait / 2);
  EXPECT_GT(road.handler->RefusedRequests(), 0u);
  std::vector<RoutedAgentMsg> served;
  for (int i = 0; i < 100; ++i) served.push_back(Request(R"({"serviceName":"module","payload":1})", "c", "m" + std::to_string(i)));
  road.handler->handleMessages(served);
  EXPECT_TRUE(road.WaitAnswers(100)) << road.answers << " of 100 answered";
  EXPECT_EQ(road.delivered.load(), 100);
}

// Acknowledgements are answered from the bus's reply task when the link's outgoing queue has room;
// those that find it full wait for room off that task, and none is lost once the link takes frames
// again within the wait.
TEST(RouterFlowTest, AcknowledgementsThatFindTheLinkFullWaitForRoomAndAllArrive) {
  RealRoad road;
  road.ServeModule("module");
  // The worker has registered once a probe is answered.
  std::vector<RoutedAgentMsg> probe{Request(R"({"serviceName":"module","payload":0})", "c", "probe")};
  road.handler->handleMessages(probe);
  ASSERT_TRUE(road.tx.Recv(base::Context::WithTimeout(road.ctx, std::chrono::seconds(20), base::SystemClock())));
  road.delivered = 0;
  while (road.tx.TrySend("queued")) {
  }
  // More than the bus's reply threads, so that some of the waits queue for one.
  constexpr int kRequests = 10;
  std::vector<RoutedAgentMsg> records;
  for (int i = 0; i < kRequests; ++i) {
    records.push_back(Request(R"({"serviceName":"module","payload":)" + std::to_string(i) + "}", "c", std::to_string(i)));
  }
  road.handler->handleMessages(records);
  for (int i = 0; i < 2000 && road.delivered.load() < kRequests; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(road.delivered.load(), kRequests);
  road.CountAnswers();  // the link takes frames again; the fillers are not answers
  EXPECT_TRUE(road.WaitAnswers(kRequests)) << road.answers << " of " << kRequests << " answered";
  EXPECT_EQ(road.handler->LostAnswers(), 0u);
}

TEST(RouterStartTest, RefusesAnotherImplementation) {
  struct Other final : RequestHandler {
    base::Error RegisterInternalServiceChannel(const std::string&, ServiceChannel) override { return {}; }
  };
  wirekit::fx::App app;
  base::Error err = startRequestHandler(app, agent::fxlog::Logger(), nullptr, std::make_shared<Other>());
  EXPECT_EQ(err.Text(), "failed to cast handler to RequestHandlerImpl");
  EXPECT_EQ(app.HookCount(), 0u);
}

}  // namespace
}  // namespace shell::requesthandler
