// Throughput of module writes through the collection relay, from the module's bus request to the
// frame offered to the cloud link, beside the bus alone in the same run:
//
//   relay:  persistent module clients send [collection id, document] to agent-shell-collections
//           through our broker; the relay's worker acknowledges, its dispatcher builds the
//           collection request, encodes the frame and offers it to the cloud link's outgoing
//           queue, which a reader drains as the link's writer would
//   bus:    the same clients and frames to a worker of our facade whose queue a reader drains
//           (the relay's first hop alone)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/shell/collectionhandler/collectionhandler.h"
#include "cmd/shell/requesthandler/requesthandler.h"
#include "cmd/shell/wshandler/websocket.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/socket.h"
#include "internal/zeromq/zeromq.h"

namespace {

using namespace agent::zeromq;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr auto kRun = std::chrono::seconds(1);
constexpr int kRounds = 3;
const std::string kDocument(256, 'd');

void Must(const base::Error& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "relay_bench: %s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

// Nobody re-authenticates here: the bench's cloud never answers.
struct NoIdentity final : shell::kestle::Tarnway {
  base::Error Authenticate(const base::Context&, bool) override { return {}; }
  shell::kestle::EndUser EndUser() const override { return {}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {}; }
  std::string GetCorvelHostWithCluster(const std::string& h) const override { return h; }
  std::string GetCorvelURLWithCluster(const std::string& u) const override { return u; }
  std::shared_ptr<shell::kestle::JWT> JWT() const override { return nullptr; }
  shell::kestle::Tenant Tenant() const override { return {}; }
};

struct Result {
  double per_second = 0;  // requests that reached the far end, per second
  size_t sent = 0;
  size_t arrived = 0;
  size_t refused = 0;  // relay: writes it could not hand on (the cloud link's queue was full)
};

// A bus with our broker on a port of its own.
struct Bus {
  Bus() {
    if (!mkdtemp(dir)) std::exit(1);
    Config cfg;
    zmq = NewZeroMQ(cfg, quiet, dir, nullptr, base::SystemClock());
    Must(zmq->RunBrokerWithRetry(
             ctx, std::make_shared<base::ExponentialBackOff>(BusBackOffSettings(), base::SystemClock())),
         "run the broker");
    address = zmq->CfgCopy().Broker.BrokerURI();
  }
  ~Bus() {
    ctx.Cancel();
    zmq->WaitTasks(std::chrono::seconds(10));
    std::filesystem::remove_all(dir);
  }
  char dir[32] = "/tmp/relay-bench-XXXXXX";
  agent::fxlog::Logger quiet;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<ZeroMqImpl> zmq;
  std::string address;
};

// kClients closed loops of one write and its acknowledgement for kRun; then waits until
// `arrived` stops moving.
Result Drive(const std::string& address, const std::string& service, const std::atomic<size_t>& arrived) {
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::vector<std::thread> threads;
  size_t start = arrived.load();
  auto t0 = Clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&] {
      auto s = std::move(*ZmqSockets().NewSocket(SocketType::kDealer));
      Must(s->SetLinger(0), "set linger");
      Must(s->Connect(address), "connect");
      auto p = ZmqSockets().NewPoller();
      p->Add(s.get(), kPollIn);
      while (!stop.load(std::memory_order_relaxed)) {
        if (s->SendMessage({"", "MDPC01", service, "bench.collection", kDocument})) continue;
        ++sent;
        auto ready = p->Poll(std::chrono::seconds(1));
        if (ready.ok() && !ready->empty()) (void)s->RecvMessage(kDontWait);  // the acknowledgement
      }
    });
  }
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (auto& t : threads) t.join();
  // What is still on its way arrives within a moment.
  for (size_t last = ~size_t{0}; last != arrived.load();) {
    last = arrived.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count() - 0.1;
  Result r;
  r.sent = sent;
  r.arrived = arrived.load() - start;
  r.per_second = r.arrived / secs;
  return r;
}

Result BusAlone() {
  Bus bus;
  RequestQueue queue(100);
  std::atomic<size_t> arrived{0};
  std::thread worker([&] { (void)bus.zmq->RunWorkerWithRetry(bus.ctx, queue, "bench"); });  // ends with ctx
  std::thread drain([&] {
    while (queue.Recv(bus.ctx)) ++arrived;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result r = Drive(bus.address, "bench", arrived);
  bus.ctx.Cancel();
  worker.join();
  drain.join();
  return r;
}

Result ThroughTheRelay() {
  Bus bus;
  auto rx = shell::wshandler::newRxChan();
  auto tx = shell::wshandler::newTxChan();
  auto ws = shell::wshandler::NewWebSocket(rx, tx);
  auto router = shell::requesthandler::newRequestHandlerImpl(base::Context::Background(), bus.quiet, ws, bus.zmq,
                                                             base::SystemClock());
  wirekit::fx::App app;
  shell::collectionhandler::Config cfg;
  cfg.WriteWorker.ChannelSize = cfg.ReadWorker.ChannelSize = cfg.CommandWorker.ChannelSize = 100;
  cfg.SondrelWorker = {"sondrel-shell-messages", 100};
  // The relay's error lines are its refusals.
  auto errors = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger counted(agent::fxlog::Options{agent::fxlog::Level::kError, false, "bench", {errors}, nullptr});
  auto relay = shell::collectionhandler::startCollectionHandler(base::Context::Background(), app, counted, bus.zmq,
                                                                std::make_shared<NoIdentity>(), ws, cfg, *router,
                                                                base::SystemClock());
  Must(relay.error(), "assemble the relay");
  Must(app.Start(base::Context::Background(), base::SystemClock()), "start the relay");
  std::atomic<size_t> arrived{0};
  base::Context drainCtx = base::Context::WithCancel(base::Context::Background());
  std::thread drain([&] {
    while (tx.Recv(drainCtx)) ++arrived;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result r = Drive(bus.address, shell::collectionhandler::kWriteService, arrived);
  Must(app.Stop(base::Context::Background()), "stop the relay");
  drainCtx.Cancel();
  drain.join();
  r.refused = errors->Lines().size();
  return r;
}

void Print(const char* name, const Result& r) {
  std::printf("%-6s %10.0f writes/s arrived   (%zu sent, %zu arrived, %zu refused by a full queue)\n", name,
              r.per_second, r.sent, r.arrived, r.refused);
}

Result Best(const Result& a, const Result& b) { return a.per_second >= b.per_second ? a : b; }

}  // namespace

int main() {
  std::printf("%d persistent module clients, %zu-byte documents, best of %d rounds of %lld s\n", kClients,
              kDocument.size(), kRounds, static_cast<long long>(kRun.count()));
  Result bus, relay;
  for (int i = 0; i < kRounds; ++i) {
    bus = Best(bus, BusAlone());
    relay = Best(relay, ThroughTheRelay());
  }
  Print("bus", bus);
  Print("relay", relay);
  std::printf("relay / bus throughput: %.2f\n", relay.per_second / bus.per_second);
  return 0;
}
