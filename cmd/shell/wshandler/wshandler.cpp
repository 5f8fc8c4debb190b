#include "cmd/shell/wshandler/wshandler.h"

#include <cmath>
#include <ctime>
#include <deque>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/shell/wshandler/handover.h"
#include "internal/util/util.h"
#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/random.h"
#include "libs/base/select.h"
#include "libs/base/text.h"
#include "libs/base/timer.h"
#include "libs/base/waitgroup.h"
#include "cmd/shell/wshandler/url.h"

namespace shell::wshandler {

namespace {

// A time as the loop's log lines print it: "2026-05-01 12:34:56.789 +0000 UTC".
std::string FormatTime(base::TimePoint t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    s += "." + frac;
  }
  return s + " +0000 UTC";
}

// Received bytes that may be held at once between the reader and the end of the router's work on
// them (the real bound of the queue of received frames); past it further frames are dropped. One
// frame of the largest size always passes, and a large read answer passes beside the small frames
// of a burst.
constexpr std::size_t kMaxHeldBytes = std::size_t{128} << 20;
// About the most bytes the reader keeps before handing frames on together (the most frames:
// rxBatchFrames).
constexpr std::size_t kRxBatchBytes = std::size_t{1} << 20;

class wsHandler : public std::enable_shared_from_this<wsHandler> {
 public:
  agent::fxlog::Logger logger;
  base::Duration readTimeout{0};
  std::string url;
  std::string secret;
  base::Channel<Received> rxChan;
  base::Channel<Frame> txChan;
  LinkUp up;
  std::shared_ptr<ConnectionHelper> connHelper;
  std::unique_ptr<Connection> conn;
  std::shared_ptr<Heartbeat> heartbeat;
  base::Duration earlyStopThreshold{0};
  base::Duration earlyStopMaxDelay{0};
  std::shared_ptr<kestle::Tarnway> ap;
  base::Clock* clock = nullptr;
  // The bytes of received frames handed on and not yet released by the router.
  std::shared_ptr<std::atomic<std::size_t>> held = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<DropReport> rxDrops;
  // The frames a connection left unwritten, in their order: the next connection writes them first.
  // The first may be the frame whose write failed (a stream is unusable after a failed write: the
  // connection is done with); when its write fails on the next connection too, it is lost, counted.
  std::deque<Frame> unsent;
  bool unsentFirstFailed = false;
  std::unique_ptr<DropReport> txLosses;

  void runConnectionLoop(const base::Context& ctx) {
    base::Timer timer(*clock, base::Duration::zero());
    for (int cycle = 1;; ++cycle) {
      base::MonoTime t0 = clock->Monotonic();
      bool stop = false;
      base::Select().Recv(timer.C(), [](auto) {}).Done(ctx, [&] { stop = true; }).Wait();
      if (stop) {
        logger.Info("stopping handling connection");
        return;
      }
      (void)handleConnection(ctx);
      if (base::Error err = checkAndPerformEarlyJWTRefresh(ctx, logger, *ap, *clock)) {
        logger.Errorf("failed to perform early refresh of the jwt. error : {}", err);
      }
      if (clock->Monotonic() - t0 < earlyStopThreshold) {
        base::Duration delay = EarlyStopDelay(earlyStopMaxDelay);
        logger.Warnf("connection {} failed early; adding {} delay before attempting to reconnect", cycle,
                     base::FormatDuration(delay));
        timer.Reset(delay);
      } else {
        timer.Reset(base::Duration::zero());
      }
    }
  }

 private:
  base::Error handleConnection(const base::Context& ctx) {
    if (auto u = ParseURL(url)) {
      u->Host = ap->GetCorvelHostWithCluster(u->HostPort());
      u->Port.clear();
      url = u->String();
    }
    CreateResult r = connHelper->CreateConnection(ctx, std::string(url), *ap);
    conn = std::move(r.conn);
    if (r.err) {
      logger.Error(r.err.Text());
      if (r.resp) logger.Warnf("got bad response: {}", r.resp->Status());
      return r.err;
    }
    logger.Info("connection successful");
    if (up) up->store(true);
    base::Context connCtx = base::Context::WithCancel(ctx);
    base::WaitGroup wg;
    bool closed = false;
    std::vector<std::jthread> tasks;
    auto self = shared_from_this();
    goRunInterdependentProcess(tasks, wg, connCtx, [self](const base::Context& c) { return self->heartbeat->Run(c); });
    goRunInterdependentProcess(tasks, wg, connCtx, [self](const base::Context& c) { return self->readMsgs(c); });
    goRunInterdependentProcess(tasks, wg, connCtx, [self](const base::Context& c) { return self->writeMsgs(c); });
    connCtx.Wait();
    if (up) up->store(false);
    closeConnection(closed);
    wg.Wait();
    for (auto& t : tasks) t.join();
    closeConnection(closed);
    keepUnwritten(conn->TakeUnwritten());
    conn.reset();
    return {};
  }

  // What the connection did not write goes first on the next one, before the frames its writer had
  // not taken yet.
  void keepUnwritten(Unwritten left) {
    if (left.err) logger.Errorf("failed to write msg: {}", left.err);
    unsent.insert(unsent.begin(), std::make_move_iterator(left.messages.begin()),
                  std::make_move_iterator(left.messages.end()));
    if (!left.err) {
      if (left.written > 0) unsentFirstFailed = false;
      return;
    }
    // The first write of the connection failed: the frame that had failed before, failing again.
    if (unsentFirstFailed && left.written == 0) {
      unsent.pop_front();
      txLosses->Drop();
      unsentFirstFailed = false;
      return;
    }
    unsentFirstFailed = true;
  }

  template <class F>
  void goRunInterdependentProcess(std::vector<std::jthread>& tasks, base::WaitGroup& wg, const base::Context& connCtx,
                                  F fn) {
    wg.Add(1);
    tasks.emplace_back([this, &wg, connCtx, fn = std::move(fn)] {
      if (base::Error err = fn(connCtx)) logger.Error(err.Text());
      wg.Done();
      connCtx.Cancel();
    });
  }

  void closeConnection(bool& closed) {
    if (!closed && conn) {
      if (base::Error err = conn->Close()) logger.Error(err.Text());
    }
    closed = true;
  }

  base::Error readMsgs(const base::Context& ctx) {
    logger.Info("starting message reader");
    // Nothing of a received record goes out again but its routing (copied into answers), so the
    // undeclared fields elsewhere are not kept.
    agent::websocket::wsproto::Decoder decoder(agent::websocket::wsproto::UndeclaredFields::kKeepInRouting);
    HandOver<Received> handOver(rxChan, *rxDrops, kHandOverLimit, *clock);
    // Frames read back to back, without a wait for the network between them, are handed on
    // together when the next read would wait (or once the batch is full): the receiver need not be
    // woken for each of them, and a frame never waits for a later one.
    std::vector<Received> batch;
    batch.reserve(rxBatchFrames);
    std::size_t batchBytes = 0;
    const std::function<void()> handOn = [&] {
      for (std::size_t taken = handOver.OfferAll(ctx, batch); taken > 0; --taken) logger.Debug("msgs sent to channel");
      batch.clear();
      batchBytes = 0;
    };
    // Reused from message to message.
    std::string msg;
    int messageType = 0;
    while (true) {
      if (base::Error err = conn->SetReadDeadline(clock->Now() + readTimeout)) {
        handOn();
        return base::Errorf("failed setting read deadline, stopping message reader: {}", err);
      }
      if (base::Error err = conn->ReadMessageIdle(messageType, msg, handOn)) {
        handOn();
        return base::Errorf("failed reading a message, stopping message reader: {}", err);
      }
      logger.Debug("got an rx msg");
      if (ctx.Done()) {
        handOn();
        logger.Info("stopping message reader normally");
        return {};
      }
      rxDrops->Flush();
      // Decoded once, here: the heartbeat takes its pongs and the router the records. What the
      // records hold, not what they inflated from, counts (undeclared fields are not kept): the
      // decoder's bound of it.
      std::size_t size = 0;
      auto records = decoder.Decode(msg, nullptr, &size);
      if (!records) {
        // Both readers of the message fail on it, the heartbeat and the router, each with its own line.
        logger.Errorf("failed to decode msgs: {}", records.error());
        logger.Errorf("failed to decode: {}", records.error());
        continue;
      }
      if (msg.capacity() > (std::size_t{1} << 20)) std::string().swap(msg);
      heartbeat->HandlePong(*records);
      if (held->load() > 0 && held->load() + size > kMaxHeldBytes) {
        rxDrops->Drop();
        continue;
      }
      batch.push_back(std::make_shared<ReceivedFrame>(std::move(*records), size, held));
      batchBytes += size;
      if (batch.size() >= rxBatchFrames || batchBytes >= kRxBatchBytes) handOn();
    }
  }

  // Hands the frames to the connection's queue of writes, which the connection's own thread
  // writes; this task waits only while that queue is full.
  base::Error writeMsgs(const base::Context& ctx) {
    logger.Info("starting message writer");
    while (true) {
      std::optional<Frame> frame;
      if (!unsent.empty()) {
        frame = std::move(unsent.front());
        unsent.pop_front();
      } else {
        bool stop = false;
        base::Select().Recv(txChan, [&](std::optional<Frame> f) { frame = std::move(f); }).Done(ctx, [&] { stop = true; }).Wait();
        if (stop || !frame) {
          logger.Info("stopping message writer normally");
          return {};
        }
        logger.Debug("got a tx msg");
      }
      // A failed write ends the connection (the stream is unusable after it), and the loop dials
      // again; the frames not written are kept for the next connection.
      if (conn->QueueMessage(ctx, std::move(*frame))) return {};
      logger.Debug("wrote tx message over WS");
    }
  }

 public:
  // At the link's end the frames still kept for the next connection are lost.
  void dropUnsent() {
    for (; !unsent.empty(); unsent.pop_front()) txLosses->Drop();
  }
};

// What the hooks share: the link's context and its loop task.
struct linkState {
  base::Context ctx;
  base::Context loopEnded = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<wsHandler> handler;
  std::jthread loop;
};

}  // namespace

std::string IngressURL(const Config& cfg, const shell::build::Variables& variables, const kestle::Tarnway& ap) {
  std::string host = cfg.IngressURL.empty() ? variables.WsHandlerIngressURL : cfg.IngressURL;
  return fmt::format("{}://{}{}", cfg.Scheme, host,
                     fmt::format("{}/{}/{}", cfg.ControlPath, agent::util::EscapePathSegment(ap.Tenant().ID),
                                 agent::util::EscapePathSegment(ap.EndUser().ID)));
}

base::Duration EarlyStopDelay(base::Duration maxDelay) {
  if (maxDelay <= base::Duration::zero()) return base::Duration::zero();
  auto drawn = static_cast<double>(base::RandomUint(static_cast<uint64_t>(maxDelay.count())));
  return std::chrono::seconds(static_cast<int64_t>(std::round(drawn / 1e9)));
}

base::Error checkAndPerformEarlyJWTRefresh(const base::Context& ctx, const agent::fxlog::Logger& logger,
                                           kestle::Tarnway& ap, base::Clock& clock) {
  auto token = agent::util::ParseJWT(ap.JWT()->Get());
  if (!token) return base::Wrapf("failed to parse JWT. error - {}", token.error());
  // Beyond the clock's range (past the year 2262) the token never comes close to its expiry.
  const base::TimePoint expiry = agent::util::ExpiryOf(*token).value_or(base::TimePoint{});
  base::TimePoint now = clock.Now();
  base::TimePoint earlyExp = now + jwtEarlyExpiryDelta;
  logger.Infof("earlyExp is {} and jwt expiry is {}", FormatTime(earlyExp), FormatTime(expiry));
  if (earlyExp > expiry) {
    logger.Infof("jwt expiry is just {} minutes away, hence refreshing the jwt now!. jwtExpiry: {}, current time: {}",
                 10, FormatTime(expiry), FormatTime(now));
    if (base::Error err = ap.Authenticate(ctx, true)) return base::Wrapf("failed to re-authenticate: {}", err);
    logger.Info("successfully refreshed the JWT");
  }
  return {};
}

void StartWSHandler(const base::Context& root, wirekit::fx::Lifecycle& lc, const shell::build::Variables& variables,
                    const agent::fxlog::Logger& logger, const Config& cfg, std::shared_ptr<kestle::Tarnway> ap,
                    const Queues& queues, std::shared_ptr<ConnectionHelper> connHelper,
                    std::shared_ptr<Heartbeat> heartbeat, base::Clock& clock) {
  if (!cfg.Enabled) {
    logger.Info("the web socket handler is not enabled");
    return;
  }
  auto state = std::make_shared<linkState>();
  state->ctx = base::Context::WithCancel(root);
  lc.Append(wirekit::fx::Hook{
      "wshandler",
      [=, &clock](const base::Context&) -> base::Error {
        auto [secret, err] = ap->EndUserSecret();
        if (err) return base::Wrapf("failed to get agent secret: {}", err);
        auto h = std::make_shared<wsHandler>();
        h->logger = logger;
        h->readTimeout = cfg.ReadTimeout;
        h->url = IngressURL(cfg, variables, *ap);
        h->secret = secret;
        h->rxChan = queues.rxChan;
        h->txChan = queues.txChan;
        h->up = queues.up;
        h->connHelper = connHelper;
        h->heartbeat = heartbeat;
        h->earlyStopThreshold = cfg.EarlyStopThreshold;
        h->earlyStopMaxDelay = cfg.EarlyStopMaxDelay;
        h->ap = ap;
        h->clock = &clock;
        h->rxDrops = std::make_unique<DropReport>(logger, "msgs not sent to channel", clock);
        h->txLosses = std::make_unique<DropReport>(logger, "msgs lost after failed writes", clock);
        state->handler = h;
        state->loop = std::jthread([h, ctx = state->ctx, ended = state->loopEnded] {
          h->runConnectionLoop(ctx);
          h->dropUnsent();
          ended.Cancel();
        });
        return {};
      },
      [state](const base::Context& hookCtx) -> base::Error {
        state->ctx.Cancel();
        // The loop ends within moments (its connection is closed, not waited on); waiting for it
        // lets its last lines reach the log before the program ends. The stop limit bounds it.
        if (!state->handler) return {};
        base::Select().Done(state->loopEnded, [] {}).Done(hookCtx, [] {}).Wait();
        if (!state->loopEnded.Done()) return base::Error::New("the cloud link's connection loop did not end in time");
        return {};
      }});
}

base::Result<std::shared_ptr<WebSocket>> Module(const base::Context& root, wirekit::fx::Lifecycle& lc,
                                                const shell::build::Variables& variables,
                                                const agent::fxlog::Logger& logger, const Config& cfg,
                                                std::shared_ptr<kestle::Tarnway> ap, base::Clock& clock) {
  if (base::Error err = CheckConfig(cfg)) return err;
  Queues queues{newRxChan(), newTxChan()};
  std::shared_ptr<WebSocket> webSocket = NewWebSocket(queues.rxChan, queues.txChan, queues.up);
  std::shared_ptr<Heartbeat> heartbeat = NewHeartbeat(logger, webSocket, cfg, clock);
  std::shared_ptr<ConnectionHelper> helper =
      NewConnectionHelper(logger, NewWebSocketDialer(), NewConnectionBackOff(clock), cfg.Connection, clock);
  StartWSHandler(root, lc, variables, logger, cfg, std::move(ap), queues, std::move(helper), std::move(heartbeat),
                 clock);
  return webSocket;
}

}  // namespace shell::wshandler
