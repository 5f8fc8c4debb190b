// Request throughput and latency through our broker, beside two baselines measured in the same run:
//
//   broker:  clients and workers (persistent DEALER sockets speaking the bus protocol) exchanging
//            one request and one reply at a time through our broker
//   relay:   the same frames forwarded by a plain libzmq ROUTER relay (an idle-worker queue, no
//            protocol: no headers, no commands, no heartbeats)
//   echo:    each client talking straight to a ROUTER that echoes (no hop in between)
//
// Also the cost of one CreateClientAndSendMessage up to its acknowledgement (a new connection per
// request), against our worker through our broker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/broker.h"
#include "internal/zeromq/socket.h"
#include "internal/zeromq/zeromq.h"

namespace {

using namespace agent::zeromq;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr int kWorkers = 4;
constexpr auto kRun = std::chrono::seconds(1);
constexpr int kRounds = 3;
const std::string kBody(64, 'b');

// A set-up step that fails leaves nothing worth measuring: say which and stop.
void Must(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "bus_bench: %s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

std::unique_ptr<Socket> Dealer(const std::string& address, const std::string& id = {}) {
  auto s = std::move(*ZmqSockets().NewSocket(SocketType::kDealer));
  if (!id.empty()) Must(s->SetRoutingID(id), "set the routing id");
  Must(s->SetLinger(0), "set linger");
  Must(s->Connect(address), "connect");
  return s;
}

std::optional<Frames> Recv(Socket& s, Poller& p, int ms = 1000) {
  auto ready = p.Poll(std::chrono::milliseconds(ms));
  if (!ready.ok() || ready->empty()) return std::nullopt;
  auto m = s.RecvMessage(kDontWait);
  if (!m.ok() || m->empty()) return std::nullopt;
  return *m;
}

struct Result {
  double per_second = 0;
  double median_us = 0;
  double p99_us = 0;
  size_t lost = 0;
};

// Runs kClients client loops for kRun; `request` sends one request and waits for its reply.
template <class MakeClient>
Result Drive(MakeClient make) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> lat(kClients);
  std::vector<size_t> lost(kClients);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto one = make(c);
      while (!stop.load(std::memory_order_relaxed)) {
        auto s = Clock::now();
        if (!one()) {
          ++lost[c];
          continue;
        }
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  Result r;
  for (int c = 0; c < kClients; ++c) {
    all.insert(all.end(), lat[c].begin(), lat[c].end());
    r.lost += lost[c];
  }
  std::sort(all.begin(), all.end());
  r.per_second = all.size() / secs;
  if (!all.empty()) {
    r.median_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// Workers that answer every request at once: `reply` turns a received message into the answer.
template <class Hello, class Reply>
std::vector<std::thread> StartWorkers(const std::string& address, std::atomic<bool>& stop, Hello hello, Reply reply) {
  std::vector<std::thread> ws;
  for (int w = 0; w < kWorkers; ++w) {
    ws.emplace_back([&, w, address] {
      auto s = Dealer(address, "w_" + std::to_string(w));
      auto p = ZmqSockets().NewPoller();
      p->Add(s.get(), kPollIn);
      Must(s->SendMessage(hello()), "send the worker's hello");
      while (!stop.load(std::memory_order_relaxed)) {
        auto m = Recv(*s, *p, 100);
        if (!m) continue;
        // A reply that cannot be sent shows as a lost request on the client's side.
        if (auto out = reply(*m)) (void)s->SendMessage(*out);
      }
    });
  }
  return ws;
}

Result ThroughOurBroker() {
  Config cfg;
  cfg.Broker.Port = "0";
  agent::fxlog::Logger quiet;
  auto broker = std::move(*NewBroker(cfg, quiet, ZmqSockets(), base::SystemClock()));
  Must(broker->Bind(), "bind the broker");
  std::string address = static_cast<BrokerWrapperImpl*>(broker.get())->broker().endpoint();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&] { broker->Run(ctx); });
  std::atomic<bool> stop{false};
  auto workers = StartWorkers(
      address, stop, [] { return Frames{"", "MDPW01", "1", "bench"}; },
      [](const Frames& m) -> std::optional<Frames> {
        if (m.size() < 5 || m[2] != "2") return std::nullopt;
        return Frames{"", "MDPW01", "3", m[3], "", "ok"};
      });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Result r = Drive([&](int) {
    auto s = std::shared_ptr<Socket>(Dealer(address));
    auto p = std::shared_ptr<Poller>(ZmqSockets().NewPoller());
    p->Add(s.get(), kPollIn);
    return [s, p] {
      if (s->SendMessage({"", "MDPC01", "bench", kBody})) return false;
      auto m = Recv(*s, *p);
      return m && m->size() == 4;
    };
  });
  stop = true;
  for (auto& t : workers) t.join();
  ctx.Cancel();
  loop.join();
  return r;
}

// The plain relay: a ROUTER with an idle-worker queue, forwarding client frames to a worker and
// the worker's frames back, without any protocol.
Result ThroughPlainRelay() {
  auto router = std::move(*ZmqSockets().NewSocket(SocketType::kRouter));
  Must(router->SetLinger(0), "set linger");
  Must(router->Bind("tcp://127.0.0.1:0"), "bind the router");
  std::string address = *router->LastEndpoint();
  std::atomic<bool> stop_relay{false};
  std::thread relay([&] {
    auto p = ZmqSockets().NewPoller();
    p->Add(router.get(), kPollIn);
    std::deque<std::string> idle;
    std::deque<Frames> pending;
    while (!stop_relay.load(std::memory_order_relaxed)) {
      auto m = Recv(*router, *p, 100);
      if (!m || m->size() < 2) continue;
      const std::string& from = (*m)[0];
      if (from.rfind("w_", 0) == 0) {
        // [worker, client, "", reply...] or a worker's hello [worker, "hello"]; a forward that
        // cannot be sent shows as a lost request on the client's side.
        if (m->size() >= 3) (void)router->SendMessage(Frames(m->begin() + 1, m->end()));
        idle.push_back(from);
      } else {
        // [client, "", body...]
        Frames fwd = {std::string()};
        fwd.insert(fwd.end(), m->begin(), m->end());
        pending.push_back(std::move(fwd));
      }
      while (!idle.empty() && !pending.empty()) {
        pending.front()[0] = idle.front();
        (void)router->SendMessage(pending.front());  // a failure shows as a lost request
        idle.pop_front();
        pending.pop_front();
      }
    }
  });
  std::atomic<bool> stop{false};
  auto workers = StartWorkers(
      address, stop, [] { return Frames{"hello"}; },
      [](const Frames& m) -> std::optional<Frames> { return Frames{m[0], "", "ok"}; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Result r = Drive([&](int) {
    auto s = std::shared_ptr<Socket>(Dealer(address));
    auto p = std::shared_ptr<Poller>(ZmqSockets().NewPoller());
    p->Add(s.get(), kPollIn);
    return [s, p] {
      if (s->SendMessage({"", kBody})) return false;
      auto m = Recv(*s, *p);
      return m && m->size() == 2;
    };
  });
  stop = true;
  for (auto& t : workers) t.join();
  stop_relay = true;
  relay.join();
  return r;
}

Result DirectEcho() {
  auto router = std::move(*ZmqSockets().NewSocket(SocketType::kRouter));
  Must(router->SetLinger(0), "set linger");
  Must(router->Bind("tcp://127.0.0.1:0"), "bind the router");
  std::string address = *router->LastEndpoint();
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    auto p = ZmqSockets().NewPoller();
    p->Add(router.get(), kPollIn);
    while (!stop.load(std::memory_order_relaxed)) {
      auto m = Recv(*router, *p, 100);
      if (m) (void)router->SendMessage(*m);  // a failure shows as a lost request
    }
  });
  Result r = Drive([&](int) {
    auto s = std::shared_ptr<Socket>(Dealer(address));
    auto p = std::shared_ptr<Poller>(ZmqSockets().NewPoller());
    p->Add(s.get(), kPollIn);
    return [s, p] {
      if (s->SendMessage({"", kBody})) return false;
      auto m = Recv(*s, *p);
      return m && m->size() == 2;
    };
  });
  stop = true;
  echo.join();
  return r;
}

// CreateClientAndSendMessage up to its acknowledgement, against our worker through our broker.
void OneShotClients() {
  char dir[] = "/tmp/bus-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  agent::fxlog::Logger quiet;
  Config cfg;
  auto zmq = NewZeroMQ(cfg, quiet, dir, nullptr, base::SystemClock());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  if (zmq->RunBrokerWithRetry(ctx,
                              std::make_shared<base::ExponentialBackOff>(BusBackOffSettings(), base::SystemClock()))) {
    return;
  }
  RequestQueue queue(1024);
  // The worker runs until the cancellation below, which is all its error can say.
  std::thread worker([&] { (void)zmq->RunWorkerWithRetry(ctx, queue, "bench"); });
  std::thread drain([&] {
    while (queue.Recv(ctx)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> us;
  size_t lost = 0;
  for (int i = 0; i < 300; ++i) {
    AckChannel ack(1);
    auto s = Clock::now();
    bool sent = !zmq->CreateClientAndSendMessage("bench", ack, {kBody});
    if (!sent || !ack.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10),
                                                      base::SystemClock())))
      ++lost;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("CreateClientAndSendMessage to acknowledgement: median %.0f us, p99 %.0f us (%zu of %zu lost)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], lost, us.size());
  ctx.Cancel();
  worker.join();
  drain.join();
  zmq->WaitTasks(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

void Print(const char* name, const Result& r) {
  std::printf("%-8s %10.0f req/s   median %7.1f us   p99 %7.1f us   lost %zu\n", name, r.per_second, r.median_us,
              r.p99_us, r.lost);
}

// The better of two results (rounds alternate between the kinds, so that a busy machine weighs
// on all of them alike).
Result Best(const Result& a, const Result& b) { return a.per_second >= b.per_second ? a : b; }

}  // namespace

int main() {
  std::printf("%d persistent clients, %d workers, %zu-byte bodies, best of %d rounds of %lld s\n", kClients, kWorkers,
              kBody.size(), kRounds, static_cast<long long>(kRun.count()));
  Result broker, relay, echo;
  for (int i = 0; i < kRounds; ++i) {
    broker = Best(broker, ThroughOurBroker());
    relay = Best(relay, ThroughPlainRelay());
    echo = Best(echo, DirectEcho());
  }
  Print("broker", broker);
  Print("relay", relay);
  Print("echo", echo);
  std::printf("broker / relay throughput: %.2f (aim: at least 0.70)\n", broker.per_second / relay.per_second);
  std::printf("broker / echo throughput:  %.2f\n", broker.per_second / echo.per_second);
  OneShotClients();
  return 0;
}
