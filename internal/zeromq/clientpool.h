// Bus clients kept connected and reused for one request after another, and one task that waits
// for the replies of all of them. Each client carries one request at a time, so a reply always
// belongs to the request its client carries; a client whose wait expired is closed and never
// reused, so a late reply cannot reach the next request. The frames on the wire are those of a
// client made for the request alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/client.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/socket.h"

namespace agent::zeromq {

// ClientPool::Send's refusal when the bound on requests in flight is reached:
// "too many bus requests wait for their reply".
extern const base::Error errClientPoolFull;

// Reply frames as the acknowledgement hand-off carries them: a JSON array of strings.
base::Result<std::string> EncodeReplyFrames(const Frames& reply);

// What a pooled request ends with: the JSON array of the reply frames (as the acknowledgement
// hand-off carries it), errClientRecvTimedOut when no reply came within the client's wait, or
// another error of the client.
using PooledReply = std::function<void(base::Result<std::string>)>;

class ClientPool {
 public:
  struct Limits {
    size_t maxInFlight = 64;  // requests sent and not yet answered or expired
    size_t maxIdle = 16;      // connected clients kept for the next requests
  };

  // `cfg` gives the configuration of each new client (the broker's port as it stands then); `wait`
  // is how long a request waits for its reply (the client receive time-out).
  ClientPool(std::function<Config()> cfg, fxlog::Logger logger, std::shared_ptr<fileconfig::Watcher> fileCfg,
             base::Duration wait, Limits limits, SocketFactory* sockets = nullptr);
  // Ends the task and closes every client; requests still waiting get no call.
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Sends `frames` to `service` over an idle client (or a new one when none is idle) and returns;
  // `done` runs later on the pool's task. Fails at once, without sending and without calling
  // `done`, with errClientPoolFull past the bound, or with the client's error.
  base::Error Send(const std::string& service, const Frames& frames, PooledReply done);

  struct Stats {
    size_t inFlight = 0;
    size_t idle = 0;
    uint64_t connects = 0;  // clients made so far
    uint64_t expired = 0;   // requests whose wait ran out
  };
  Stats Snapshot();
  // Closes the idle clients, so that the next requests connect anew (the broker they reached
  // has stopped).
  void CloseIdle();

 private:
  struct Waiting {
    std::unique_ptr<Client> client;
    std::chrono::steady_clock::time_point deadline;
    PooledReply done;
  };

  void run();
  // Hands a client back after a reply: kept while there is room among the idle ones, else closed.
  void release(std::unique_ptr<Client> client);
  void closeClient(Client& client);
  // Counts the request as ended and tells its sender.
  void finish(Waiting& w, base::Result<std::string> outcome);

  std::function<Config()> cfg_;
  fxlog::Logger logger_;
  std::shared_ptr<fileconfig::Watcher> fileCfg_;
  base::Duration wait_;
  Limits limits_;
  SocketFactory& sockets_;

  std::mutex mu_;
  bool stopping_ = false;
  size_t inFlight_ = 0;
  uint64_t connects_ = 0;
  uint64_t expired_ = 0;
  std::vector<std::unique_ptr<Client>> idle_;
  std::vector<Waiting> added_;  // sent, not yet watched by the task
  bool wakePending_ = false;
  // The task sleeps in a poll of the clients' sockets; a message on this in-process pair wakes it.
  std::unique_ptr<Socket> wakeIn_;
  std::unique_ptr<Socket> wakeOut_;  // used under mu_
  std::thread task_;
};

}  // namespace agent::zeromq
