#include "cmd/shell/wshandler/wshandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

#include "cmd/shell/wshandler/testing_test.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/channel.h"
#include "libs/base/select.h"
#include "libs/core/base64.h"
#include "libs/wirekit/fx/hooks_testing.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace shell::wshandler {
namespace {

using ::testing::HasSubstr;
using testing::CapturedLog;
using testing::FakeTarnway;

TEST(WebSocketFace, OffersFramesWithoutWaiting) {
  auto rx = newRxChan();
  auto tx = newTxChan();
  auto ws = NewWebSocket(rx, tx);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(ws->Write("frame " + std::to_string(i))) << i;
  base::Error err = ws->Write("ninth");
  EXPECT_TRUE(base::Is(err, errWriteToChannel));
  EXPECT_EQ(err.Text(), "failed to write to channel");
  EXPECT_EQ(*tx.TryRecv(), "frame 0");
  EXPECT_FALSE(ws->Write("ninth"));
  // The receiving queue holds a burst of frames for the router.
  auto frame = std::make_shared<ReceivedFrame>(std::vector<agent::v2::RoutedAgentMsg>{}, 0);
  for (size_t i = 0; i < rxBufferSize; ++i) ASSERT_TRUE(rx.TrySend(frame)) << i;
  EXPECT_FALSE(rx.TrySend(frame));
  EXPECT_TRUE(ws->Read() == rx);
}

TEST(EarlyStop, DelaysAreWholeSecondsBelowTheBound) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    base::Duration d = EarlyStopDelay(std::chrono::seconds(3));
    ASSERT_EQ(d % std::chrono::seconds(1), base::Duration::zero());
    seen.insert(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }
  // [0, 3 s) rounded to the nearest second: 0, 1, 2 and (from 2.5 s up) 3.
  EXPECT_EQ(seen, (std::set<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(EarlyStopDelay(std::chrono::milliseconds(400)), base::Duration::zero());
}

TEST(IngressURL, HostFromTheSettingOrTheBuild) {
  Config cfg;
  cfg.Scheme = "wss";
  cfg.ControlPath = "/tarnway/v2/controlsocket";
  FakeTarnway ap;
  shell::build::Variables vars{"", "tarnway.prod.corvel.localhost:18444", ""};
  EXPECT_EQ(IngressURL(cfg, vars, ap), "wss://tarnway.prod.corvel.localhost:18444/tarnway/v2/controlsocket/tenant-1/agent-1");
  cfg.IngressURL = "ingress.example:9";
  cfg.Scheme = "ws";
  EXPECT_EQ(IngressURL(cfg, vars, ap), "ws://ingress.example:9/tarnway/v2/controlsocket/tenant-1/agent-1");
}

std::string Token(const std::string& claims) {
  auto url = [](std::string s) {
    s = core::EncodeStdBase64(s);
    for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  return url(R"({"alg":"HS256","typ":"JWT"})") + "." + url(claims) + ".c2ln";
}

TEST(EarlyRefresh, ATokenCloseToItsExpiryIsRefreshed) {
  base::FakeClock clock(base::TimePoint(std::chrono::seconds(1'800'000'000)));
  struct Case {
    std::string token;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {Token(R"({"exp":1800000300})"), true},  // 5 minutes left
      {Token(R"({"exp":1800001800})"), false},  // 30 minutes left
      {Token(R"({"sub":"a"})"), true},           // no expiry
  };
  for (const auto& c : cases) {
    CapturedLog log;
    FakeTarnway ap;
    ap.jwt->Set(c.token);
    EXPECT_FALSE(checkAndPerformEarlyJWTRefresh(base::Context::Background(), log.logger, ap, clock));
    EXPECT_EQ(ap.authentications, c.refreshed ? 1 : 0) << c.token;
    if (c.refreshed) {
      EXPECT_TRUE(ap.lastWithRetry);
      EXPECT_THAT(log.All(), HasSubstr("successfully refreshed the JWT"));
      EXPECT_THAT(log.All(), HasSubstr("jwt expiry is just 10 minutes away, hence refreshing the jwt now!. jwtExpiry: "));
    }
  }
  CapturedLog log;
  FakeTarnway ap;
  ap.jwt->Set(Token(R"({"exp":1800000300})"));
  EXPECT_FALSE(checkAndPerformEarlyJWTRefresh(base::Context::Background(), log.logger, ap, clock));
  EXPECT_THAT(log.All(), HasSubstr("earlyExp is 2027-01-15 08:10:00 +0000 UTC and jwt expiry is 2027-01-15 08:05:00 +0000 UTC"));

  // No token yet, and a refused refresh.
  FakeTarnway none;
  base::Error err = checkAndPerformEarlyJWTRefresh(base::Context::Background(), log.logger, none, clock);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to parse JWT. error - "));
  FakeTarnway refusing;
  refusing.jwt->Set(Token(R"({"exp":1})"));
  refusing.onAuthenticate = [](FakeTarnway&) { return base::Error::New("no"); };
  EXPECT_EQ(checkAndPerformEarlyJWTRefresh(base::Context::Background(), log.logger, refusing, clock).Text(),
            "failed to re-authenticate: no");
}

TEST(Config, RefusesPeriodsThatCannotRun) {
  Config cfg;
  cfg.Enabled = true;
  cfg.Heartbeat.Frequency = std::chrono::seconds(20);
  cfg.EarlyStopMaxDelay = std::chrono::seconds(60);
  EXPECT_FALSE(CheckConfig(cfg));
  cfg.Heartbeat.Frequency = base::Duration::zero();
  EXPECT_THAT(CheckConfig(cfg).Text(), HasSubstr("WSHANDLER_HEARTBEAT_FREQUENCY is 0s"));
  cfg.Heartbeat.Frequency = std::chrono::seconds(20);
  cfg.EarlyStopMaxDelay = -std::chrono::seconds(1);
  EXPECT_THAT(CheckConfig(cfg).Text(), HasSubstr("WSHANDLER_EARLY_STOP_MAX_DELAY is -1s"));
  cfg.Enabled = false;
  EXPECT_FALSE(CheckConfig(cfg));
}

// Fails every call at once, or after moving the fake clock as far as a long connection would. Every
// call after the first waits at a gate until the test lets it through (or the loop is stopped), so
// that the test sees each cycle begin whatever delay the loop drew.
class ScriptedHelper final : public ConnectionHelper {
 public:
  explicit ScriptedHelper(base::FakeClock& clock) : clock_(clock) {}
  CreateResult CreateConnection(const base::Context& ctx, const std::string& url, kestle::Tarnway&) override {
    {
      std::lock_guard lock(mu_);
      urls_.push_back(url);
    }
    int n = ++calls;
    if (n > 1) base::Select().Recv(gate_, [](auto) {}).Done(ctx, [] {}).Wait();
    if (n == longCall) clock_.Advance(std::chrono::seconds(61));
    CreateResult r;
    r.err = base::Error::New("refused");
    r.resp = std::make_unique<HandshakeResponse>();
    r.resp->StatusCode = 503;
    r.resp->Reason = "Service Unavailable";
    return r;
  }
  // Lets `n` more calls through the gate.
  void Let(int n) {
    for (int i = 0; i < n; ++i) gate_.TrySend(true);
  }
  std::string Url(size_t i) {
    std::lock_guard lock(mu_);
    return i < urls_.size() ? urls_[i] : "";
  }
  std::atomic<int> calls{0};
  int longCall = -1;

 private:
  base::FakeClock& clock_;
  base::Channel<bool> gate_{16};
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// Stops the app when the test ends, however it ends: a failed assertion returns early, and a loop
// left running would keep the teardown waiting on it.
struct StopAtExit {
  wirekit::fx::App& app;
  ~StopAtExit() { (void)app.Stop(base::Context::Background()); }
};

class NoHeartbeat final : public Heartbeat {
 public:
  base::Error Run(const base::Context& ctx) override { return {}; }
  void HandlePong(const std::vector<agent::v2::RoutedAgentMsg>&) override {}
};

// An enabled link to ingress.corvel.localhost with the given scheme, and an identity whose token
// lives long.
Config EnabledConfig(const char* scheme) {
  Config cfg;
  cfg.Enabled = true;
  cfg.Scheme = scheme;
  cfg.ControlPath = "/c";
  cfg.IngressURL = "ingress.corvel.localhost";
  cfg.ReadTimeout = std::chrono::seconds(100);
  cfg.EarlyStopThreshold = std::chrono::seconds(60);
  cfg.EarlyStopMaxDelay = std::chrono::seconds(60);
  return cfg;
}

std::shared_ptr<FakeTarnway> LongLivedIdentity() {
  auto ap = std::make_shared<FakeTarnway>();
  ap->jwt->Set(Token(R"({"exp":99999999999})"));
  return ap;
}

TEST(ConnectionLoop, EarlyStopsWaitTheirDelayAndLongCyclesReconnectAtOnce) {
  base::FakeClock clock;
  CapturedLog log;
  Config cfg = EnabledConfig("wss");
  auto ap = LongLivedIdentity();
  auto helper = std::make_shared<ScriptedHelper>(clock);
  helper->longCall = 2;
  wirekit::fx::App app;
  StopAtExit stopper{app};
  StartWSHandler(base::Context::Background(), app, {}, log.logger, cfg, ap, Queues{newRxChan(), newTxChan()}, helper,
                 std::make_shared<NoHeartbeat>(), clock);
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  auto waitCalls = [&](int n) {
    for (int i = 0; i < 500 && helper->calls < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return helper->calls.load();
  };
  // (With a delay of 0 s cycle 2 may have begun already.)
  ASSERT_GE(waitCalls(1), 1);
  // Cycle 1 failed at once: a whole-second delay, then cycle 2.
  std::smatch m;
  std::string all;
  for (int i = 0; i < 500; ++i) {
    all = log.All();
    if (std::regex_search(all, m, std::regex("connection 1 failed early; adding ([0-9]+s|1m0s) delay"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(m.empty()) << all;
  EXPECT_THAT(all, HasSubstr("refused"));
  EXPECT_THAT(all, HasSubstr("got bad response: 503 Service Unavailable"));
  if (m[1] != "0s") {
    // Nothing happens until the delay has passed.
    ASSERT_TRUE(clock.BlockUntilPending(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(helper->calls, 1);
    clock.Advance(std::chrono::seconds(60));
  }
  ASSERT_EQ(waitCalls(2), 2);
  // Cycle 2 takes 61 s: cycle 3 follows without any delay (on a clock that no longer moves).
  helper->Let(1);
  ASSERT_EQ(waitCalls(3), 3);
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("connection 2 failed early")));
  EXPECT_EQ(helper->Url(0), "wss://ingress.corvel.localhost/c/tenant-1/agent-1");
  EXPECT_EQ(ap->authentications, 0);
  ASSERT_FALSE(app.Stop(base::Context::Background()));
  EXPECT_THAT(log.All(), HasSubstr("stopping handling connection"));
}

// Hands the reader its messages without a wait for the network, then, as the case says: waits for
// the network (saying so first) until it is closed, stalls without saying so, or fails. Its writes
// go to onWrite when it is set.
class ScriptedConnection final : public Connection {
 public:
  enum class Then { kWait, kStall, kFail };
  ScriptedConnection(int messages, Then then, bool undecodableFirst = false)
      : left_(messages), then_(then), undecodable_(undecodableFirst) {}
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  ClientConn* GetRaw() override { return nullptr; }
  base::Error ReadMessage(int& messageType, std::string& data) override {
    return ReadMessageIdle(messageType, data, [] {});
  }
  base::Error ReadMessageIdle(int& messageType, std::string& data, const std::function<void()>& onIdle) override {
    std::unique_lock lock(mu_);
    if (undecodable_) {
      undecodable_ = false;
      data = "not a frame";
      messageType = BinaryMessage;
      return {};
    }
    if (left_ > 0) {
      agent::v2::RoutedAgentMsg m;
      m.mutable_routing()->set_request_id(std::to_string(next_++));
      m.mutable_agent()->mutable_json()->mutable_request()->set_body("{}");
      data = *encoder_->EncodeRoutedAgentFrame(std::span<const agent::v2::RoutedAgentMsg>(&m, 1));
      messageType = BinaryMessage;
      --left_;
      return {};
    }
    if (then_ == Then::kFail) return base::Error::New("websocket: close 1000 ");
    if (then_ == Then::kWait) {
      lock.unlock();
      onIdle();
      lock.lock();
    }
    cv_.wait(lock, [&] { return closed_; });
    return base::Error::New("use of closed network connection");
  }
  base::Error SetReadDeadline(base::TimePoint t) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(t);
    return {};
  }
  base::Error WriteMessage(int, const std::string& data) override { return onWrite ? onWrite(data) : base::Error(); }
  // With holdWrites set, queued frames stay queued, as on a network that takes nothing, until the
  // holdWrites-th, whose queueing fails as a failed write does.
  base::Error QueueMessage(const base::Context& ctx, std::string data) override {
    if (holdWrites == 0) return Connection::QueueMessage(ctx, std::move(data));
    held_.push_back(std::move(data));
    if (held_.size() < static_cast<size_t>(holdWrites)) return {};
    return base::Error::New("write tcp 127.0.0.1:1: broken pipe");
  }
  Unwritten TakeUnwritten() override {
    if (holdWrites == 0) return Connection::TakeUnwritten();
    (void)Close();
    const bool failed = held_.size() >= static_cast<size_t>(holdWrites);
    return {std::exchange(held_, {}), 0, failed ? base::Error::New("write tcp 127.0.0.1:1: broken pipe") : base::Error()};
  }
  std::vector<base::TimePoint> Deadlines() {
    std::lock_guard lock(mu_);
    return deadlines_;
  }

  std::function<base::Error(const std::string&)> onWrite;
  int holdWrites = 0;

 private:
  std::vector<std::string> held_;
  std::unique_ptr<agent::websocket::wsproto::Encoder> encoder_ = agent::websocket::wsproto::NewEncoder();
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  int next_ = 0;
  Then then_;
  bool undecodable_;
  bool closed_ = false;
  std::vector<base::TimePoint> deadlines_;
};

// The first call gives the connection; later ones wait for the end of the link.
class OneConnection final : public ConnectionHelper {
 public:
  explicit OneConnection(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  CreateResult CreateConnection(const base::Context& ctx, const std::string&, kestle::Tarnway&) override {
    CreateResult r;
    if (conn_) {
      r.conn = std::move(conn_);
      return r;
    }
    (void)ctx.WaitFor(std::chrono::hours(1));
    r.err = ctx.Err();
    return r;
  }

 private:
  std::unique_ptr<Connection> conn_;
};

class QuietHeartbeat final : public Heartbeat {
 public:
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  void HandlePong(const std::vector<agent::v2::RoutedAgentMsg>&) override {}
};

// Starts the link of `app` over the one connection `conn`, with a heartbeat that stays quiet.
void StartOver(wirekit::fx::App& app, CapturedLog& log, const Queues& queues, std::unique_ptr<Connection> conn) {
  StartWSHandler(base::Context::Background(), app, {}, log.logger, EnabledConfig("ws"), LongLivedIdentity(), queues,
                 std::make_shared<OneConnection>(std::move(conn)), std::make_shared<QuietHeartbeat>(),
                 base::SystemClock());
}

// The reader keeps frames read back to back and hands them on together; none of them waits for a
// later frame: they go on before the read waits for the network, when the batch is full while the
// messages keep coming, and when the read fails.
TEST(Reader, FramesReadBackToBackAreHandedOnInOrderWithoutWaitingForLaterOnes) {
  struct Case {
    const char* name;
    int messages;
    ScriptedConnection::Then then;
    int atLeast;  // frames that must reach rxChan
  };
  const Case cases[] = {
      {"handed on before the read waits", 3, ScriptedConnection::Then::kWait, 3},
      {"a full batch while the messages keep coming", static_cast<int>(rxBatchFrames) + 3,
       ScriptedConnection::Then::kStall, 1},
      {"handed on when the read fails", 3, ScriptedConnection::Then::kFail, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Queues queues{newRxChan(), newTxChan()};
    wirekit::fx::App app;
    StopAtExit stopper{app};
    StartOver(app, log, queues, std::make_unique<ScriptedConnection>(c.messages, c.then));
    ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
    int taken = 0;
    for (; taken < c.messages; ++taken) {
      auto frame = queues.rxChan.Recv(base::Context::WithTimeout(
          base::Context::Background(), taken < c.atLeast ? std::chrono::seconds(10) : std::chrono::milliseconds(200),
          base::SystemClock()));
      if (!frame) break;
      ASSERT_EQ((*frame)->Records().size(), 1u);
      EXPECT_EQ((*frame)->Records()[0].routing().request_id(), std::to_string(taken));
    }
    EXPECT_GE(taken, c.atLeast) << log.All();
    EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("msgs not sent to channel")));
  }
}

// Each read's deadline is the read timeout from now on the link's clock (here one far from the
// machine's time).
TEST(Reader, EachReadsDeadlineIsTheReadTimeoutFromNowOnTheLinksClock) {
  base::FakeClock clock(base::TimePoint(std::chrono::hours(24 * 365 * 10)));
  CapturedLog log;
  Queues queues{newRxChan(), newTxChan()};
  auto conn = std::make_unique<ScriptedConnection>(1, ScriptedConnection::Then::kWait);
  ScriptedConnection* scripted = conn.get();
  wirekit::fx::App app;
  StopAtExit stopper{app};
  StartWSHandler(base::Context::Background(), app, {}, log.logger, EnabledConfig("ws"), LongLivedIdentity(), queues,
                 std::make_shared<OneConnection>(std::move(conn)), std::make_shared<QuietHeartbeat>(), clock);
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  // The frame is handed on as the second read waits: both reads have their deadlines by then.
  ASSERT_TRUE(queues.rxChan.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  std::vector<base::TimePoint> deadlines = scripted->Deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  for (base::TimePoint d : deadlines) EXPECT_EQ(d, clock.Now() + std::chrono::seconds(100));
}

// While the router takes nothing (its frame tasks all held back by the modules' pace), the reader
// goes on reading small frames into the queue, so that it keeps answering the cloud's keepalive:
// a burst of a thousand frames is queued whole, none dropped.
TEST(Reader, ABurstOfSmallFramesIsQueuedWholeWhileTheRouterTakesNothing) {
  constexpr int kFrames = 1000;
  CapturedLog log;
  Queues queues{newRxChan(), newTxChan()};
  wirekit::fx::App app;
  StopAtExit stopper{app};
  StartOver(app, log, queues, std::make_unique<ScriptedConnection>(kFrames, ScriptedConnection::Then::kWait));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  for (size_t last = 0, stale = 0; queues.rxChan.Len() < kFrames && stale < 50; ++stale) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (queues.rxChan.Len() != last) stale = 0;
    last = queues.rxChan.Len();
  }
  EXPECT_EQ(queues.rxChan.Len(), static_cast<size_t>(kFrames));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("msgs not sent to channel")));
}

// A message that does not decode is logged with the heartbeat's line and the router's, dropped,
// and the reader goes on.
TEST(Reader, AnUndecodableMessageIsLoggedForBothOfItsReaders) {
  CapturedLog log;
  Queues queues{newRxChan(), newTxChan()};
  wirekit::fx::App app;
  StopAtExit stopper{app};
  StartOver(app, log, queues, std::make_unique<ScriptedConnection>(1, ScriptedConnection::Then::kWait, true));
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  auto frame = queues.rxChan.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock()));
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)->Records()[0].routing().request_id(), "0");
  EXPECT_THAT(log.All(), HasSubstr("\"msg\":\"failed to decode msgs: "));
  EXPECT_THAT(log.All(), HasSubstr("\"msg\":\"failed to decode: "));
}

// What the connections of a test wrote, in order.
struct WriteRecord {
  std::mutex mu;
  std::vector<std::string> written;
  base::Error Write(const std::string& frame) {
    std::lock_guard lock(mu);
    written.push_back(frame);
    return {};
  }
  std::vector<std::string> Written() {
    std::lock_guard lock(mu);
    return written;
  }
};

// Gives the connections in order, then waits for the end of the link.
class ConnectionsInTurn final : public ConnectionHelper {
 public:
  explicit ConnectionsInTurn(std::vector<std::unique_ptr<Connection>> conns) : conns_(std::move(conns)) {}
  CreateResult CreateConnection(const base::Context& ctx, const std::string&, kestle::Tarnway&) override {
    CreateResult r;
    if (next_ < conns_.size()) {
      r.conn = std::move(conns_[next_++]);
      return r;
    }
    (void)ctx.WaitFor(std::chrono::hours(1));
    r.err = ctx.Err();
    return r;
  }

 private:
  std::vector<std::unique_ptr<Connection>> conns_;
  size_t next_ = 0;
};

// A failed write ends its connection (the stream is unusable after it) and its frame is written
// first on the next connection, before the frames queued after it (those the connection had taken
// and not written, in their order, then the rest); a frame that fails there too is lost and
// counted, and the frames behind it still go.
TEST(Writer, AFrameWhoseWriteFailedGoesFirstOnTheNextConnection) {
  // How each connection in turn writes: every frame; failing on "a"; or taking the first two frames
  // without writing them and failing on the second.
  enum Conn { kWrites, kFailsOnA, kHoldsTwoAndFails };
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    std::vector<std::string> written;
    bool lost;
  };
  const Case cases[] = {
      {"written again on the next connection", {kFailsOnA, kWrites}, {"a", "b", "c"}, false},
      {"lost and counted after a second failure", {kFailsOnA, kFailsOnA, kWrites}, {"b", "c"}, true},
      {"frames taken and not written go first in their order", {kHoldsTwoAndFails, kWrites}, {"a", "b", "c"}, false},
      {"the first of them lost after its second failure", {kHoldsTwoAndFails, kFailsOnA, kWrites}, {"b", "c"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto record = std::make_shared<WriteRecord>();
    std::vector<std::unique_ptr<Connection>> conns;
    for (Conn kind : c.conns) {
      auto conn = std::make_unique<ScriptedConnection>(0, ScriptedConnection::Then::kWait);
      const bool failing = kind == kFailsOnA;
      conn->onWrite = [record, failing](const std::string& f) {
        if (failing && f == "a") return base::Error::New("write tcp 127.0.0.1:1: Operation canceled");
        return record->Write(f);
      };
      if (kind == kHoldsTwoAndFails) conn->holdWrites = 2;
      conns.push_back(std::move(conn));
    }
    Queues queues{newRxChan(), newTxChan()};
    for (std::string f : {"a", "b", "c"}) ASSERT_TRUE(queues.txChan.TrySend(f));
    Config cfg = EnabledConfig("ws");
    cfg.EarlyStopMaxDelay = base::Duration::zero();
    wirekit::fx::App app;
    StopAtExit stopper{app};
    StartWSHandler(base::Context::Background(), app, {}, log.logger, cfg, LongLivedIdentity(), queues,
                   std::make_shared<ConnectionsInTurn>(std::move(conns)), std::make_shared<QuietHeartbeat>(),
                   base::SystemClock());
    ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
    for (int i = 0; i < 1000 && record->Written().size() < c.written.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(record->Written(), c.written);
    ASSERT_FALSE(app.Stop(base::Context::Background()));
    EXPECT_THAT(log.All(), HasSubstr("failed to write msg: write tcp 127.0.0.1:1: "));
    EXPECT_EQ(log.All().find("msgs lost after failed writes") != std::string::npos, c.lost) << log.All();
  }
}

// A dial that cannot be interrupted: it ends when the test lets it, whatever its context says.
class UninterruptibleDial final : public ConnectionHelper {
 public:
  CreateResult CreateConnection(const base::Context&, const std::string&, kestle::Tarnway&) override {
    ++calls;
    released.Wait();
    CreateResult r;
    r.err = base::Error::New("refused");
    return r;
  }
  std::atomic<int> calls{0};
  base::Context released = base::Context::WithCancel(base::Context::Background());
};

// The stop hook waits for the connection loop within its own time, and says so when the loop
// outlived it.
TEST(ConnectionLoop, StopReportsALoopThatDidNotEndInItsTime) {
  CapturedLog log;
  auto dial = std::make_shared<UninterruptibleDial>();
  wirekit::fx::testing::HookRecorder lc;
  StartWSHandler(base::Context::Background(), lc, {}, log.logger, EnabledConfig("ws"), LongLivedIdentity(),
                 Queues{newRxChan(), newTxChan()}, dial, std::make_shared<NoHeartbeat>(), base::SystemClock());
  const wirekit::fx::Hook& hook = lc.Named("wshandler");
  ASSERT_FALSE(hook.on_start(base::Context::Background()));
  for (int i = 0; i < 1000 && dial->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(dial->calls, 1);
  base::Error err = hook.on_stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200), base::SystemClock()));
  EXPECT_EQ(err.Text(), "the cloud link's connection loop did not end in time");
  dial->released.Cancel();
  EXPECT_FALSE(hook.on_stop(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  EXPECT_THAT(log.All(), HasSubstr("stopping handling connection"));
}

TEST(ConnectionLoop, DisabledRegistersNothing) {
  CapturedLog log;
  Config cfg;
  cfg.Enabled = false;
  wirekit::fx::App app;
  auto ws = Module(base::Context::Background(), app, {}, log.logger, cfg, std::make_shared<FakeTarnway>(),
                   base::SystemClock());
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(app.HookCount(), 0u);
  EXPECT_THAT(log.All(), HasSubstr("the web socket handler is not enabled"));
  // Frames still queue, up to the queue's room.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE((*ws)->Write("f"));
  EXPECT_TRUE((*ws)->Write("f"));
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(WsHandlerConfig, DefaultsAreTheInitialisers) {
  wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>();
}

}  // namespace
}  // namespace shell::wshandler
