/*
 * Each tick in Run first compares the ping counter with the highest number HandlePong last stored,
 * and only then sends the next ping through the websocket. HandlePong is called from outside with
 * decoded records and never touches the socket. The two meet only in a pair of atomics, so they
 * can run on different threads without a lock.
 */
#include "cmd/shell/wshandler/heartbeat.h"

#include <algorithm>

#include "internal/websocket/wsproto/wsproto.h"
#include "libs/base/select.h"
#include "libs/base/timer.h"

namespace shell::wshandler {

namespace {

namespace wsproto = agent::websocket::wsproto;

class heartbeatImpl final : public Heartbeat {
 public:
  heartbeatImpl(agent::fxlog::Logger l, std::shared_ptr<WebSocket> ws, const HeartbeatConfig& cfg, base::Clock& clock)
      : logger(std::move(l)),
        frequency(cfg.Frequency),
        maxSequenceLag(cfg.MaxSequenceLag),
        webSocket(std::move(ws)),
        clock_(clock) {}

  base::Error Run(const base::Context& ctx) override {
    base::Ticker ticker(clock_, frequency);
    std::unique_ptr<wsproto::Encoder> encoder = wsproto::NewEncoder();
    // Numbering restarts at 1 in each run, so a pong number kept from an earlier run would hide a
    // silent peer: a leftover 40 would make the first lag 0 - 40 + 1 = -39.
    pongSeq.store(0);
    lastPingSeq.store(0);
    int64_t pingSeq = 0;
    logger.Info("starting heartbeat");
    while (true) {
      bool stop = false;
      base::Select().Recv(ticker.C(), [](auto) {}).Done(ctx, [&] { stop = true; }).Wait();
      if (stop) {
        logger.Info("stopping heartbeat normally");
        return {};
      }
      int64_t lastPong = pongSeq.load();
      // The + 1 counts the ping about to be sent. With a limit of 3 and no pongs, the ticks give
      // 1, 2, 3 and then 4, which ends the run after three pings.
      int64_t lag = pingSeq - lastPong + 1;
      if (lag > maxSequenceLag) {
        return base::Errorf("heartbeat ping sequence lag {} greater than max of {}, stopping heartbeat", lag,
                            maxSequenceLag);
      }
      ++pingSeq;
      // Before the ping leaves, so that its pong is never taken for one from the future.
      lastPingSeq.store(pingSeq);
      logger.Debugf("sending heartbeat, new ping seq={}, last pong seq={}", pingSeq, lastPong);
      agent::v2::RoutedAgentMsg ping;
      auto* p = ping.mutable_agent()->mutable_control()->mutable_ping();
      p->set_sequence(pingSeq);
      p->set_sequence_lag(lag);
      auto frame = encoder->EncodeRoutedAgentFrame(std::span<const agent::v2::RoutedAgentMsg>(&ping, 1));
      if (!frame) {
        logger.Errorf("failed to encode ping: {}", frame.error());
        continue;
      }
      // A failed write is only logged; its number stays used, so repeated failures raise the lag
      // until the check above ends the run.
      if (base::Error err = webSocket->Write(std::move(*frame))) logger.Warnf("Failed to write to websocket: {}", err);
    }
  }

  void HandlePong(const std::vector<agent::v2::RoutedAgentMsg>& records) override {
    logger.Debug("handling pong");
    const int64_t lastPing = lastPingSeq.load();
    // Stays -1 when no record holds a usable pong, which leaves the stored number alone; 0 still
    // counts.
    int64_t highest = -1;
    for (const auto& r : records) {
      if (!r.has_agent() || !r.agent().has_control() || !r.agent().control().has_pong()) continue;
      const auto seq = static_cast<int64_t>(r.agent().control().pong().sequence());
      if (seq > lastPing) continue;
      highest = std::max(highest, seq);
    }
    // Replaces even a larger number: after 2, a message holding only 1 stores 1.
    if (highest >= 0) pongSeq.store(highest);
  }

 private:
  agent::fxlog::Logger logger;
  base::Duration frequency;
  int64_t maxSequenceLag;
  std::atomic<int64_t> pongSeq{0};
  // The sequence of the last ping sent by the current run.
  std::atomic<int64_t> lastPingSeq{0};
  std::shared_ptr<WebSocket> webSocket;
  base::Clock& clock_;
};

}  // namespace

std::shared_ptr<Heartbeat> NewHeartbeat(const agent::fxlog::Logger& logger, std::shared_ptr<WebSocket> webSocket,
                                        const Config& cfg, base::Clock& clock) {
  return std::make_shared<heartbeatImpl>(logger, std::move(webSocket), cfg.Heartbeat, clock);
}

}  // namespace shell::wshandler
