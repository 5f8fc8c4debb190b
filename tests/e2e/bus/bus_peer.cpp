// Our bus endpoints as a program, for end-to-end runs against other peers:
//
//   bus_peer worker SERVICE          runs a worker (RunWorkerWithRetry); prints each delivered body
//                                    as a JSON array on its own line; ends when standard input closes
//   bus_peer client SERVICE FRAME... sends one request (CreateClientAndSendMessage); prints the
//                                    acknowledgement, or "closed" when none came
//
// The bus settings come from the ZEROMQ_* variables. With BUS_PEER_CONFIG_DIR set, the shared
// configuration file of that directory is watched and its BROKER_PORT wins.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/zeromq.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace {

struct Settings {
  agent::zeromq::Config ZeroMQ;
};
void Declare(wirekit::fxenv::Fields& f, Settings& s) { f.Record("ZeroMQ", s.ZeroMQ); }

int Usage() {
  std::cerr << "usage: bus_peer worker SERVICE | bus_peer client SERVICE FRAME...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string mode = argv[1], service = argv[2];
  Settings s;
  if (base::Error err = wirekit::fxenv::Load(s)) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  if (base::Error err = agent::zeromq::CheckConfig(s.ZeroMQ)) {
    std::cerr << err.Text() << "\n";
    return 2;
  }
  // Standard output holds only results: the endpoints log nothing here.
  agent::fxlog::Logger logger;

  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<agent::fileconfig::Watcher> watcher;
  std::string dir = std::getenv("BUS_PEER_CONFIG_DIR") ? std::getenv("BUS_PEER_CONFIG_DIR") : "";
  if (!dir.empty()) {
    auto w = agent::fileconfig::NewWatcher(agent::fileconfig::NewConfigPath(dir), agent::fileconfig::NewConfig(logger),
                                           logger, base::SystemClock());
    if (!w.ok()) return 1;
    watcher = *w;
    if (base::Error err = watcher->Watch(ctx)) {
      std::cerr << "watch: " << err.Text() << "\n";
      return 1;
    }
  }
  auto zmq = agent::zeromq::NewZeroMQ(s.ZeroMQ, logger, dir, watcher, base::SystemClock());

  if (mode == "worker") {
    agent::zeromq::RequestQueue queue(16);
    std::thread stdin_watch([&] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      ctx.Cancel();
    });
    std::thread printer([&] {
      while (auto body = queue.Recv(ctx)) {
        std::cout << nlohmann::json(*body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
      }
    });
    base::Error err = zmq->RunWorkerWithRetry(ctx, queue, service);
    ctx.Cancel();
    printer.join();
    stdin_watch.detach();
    if (watcher) (void)watcher->Close();  // logs its own failure; the peer ends either way
    std::exit(err && !ctx.Done() ? 1 : 0);
  }
  if (mode == "client") {
    agent::zeromq::Frames frames(argv + 3, argv + argc);
    agent::zeromq::AckChannel ack(1);
    if (base::Error err = zmq->CreateClientAndSendMessage(service, ack, frames)) {
      std::cerr << "send: " << err.Text() << "\n";
      return 1;
    }
    auto wait = base::Context::WithTimeout(
        base::Context::Background(), zmq->GetClient()->GetRecvTimeout() + std::chrono::seconds(1), base::SystemClock());
    auto value = ack.Recv(wait);
    std::cout << (value ? *value : std::string("closed")) << std::endl;
    ctx.Cancel();
    zmq->WaitTasks(std::chrono::seconds(5));
    if (watcher) (void)watcher->Close();  // logs its own failure; the peer ends either way
    return 0;
  }
  return Usage();
}
