// Bus clients kept connected and reused for one request after another, and one task that waits
// for the replies of all of them. Each client carries one request at a time, so a reply always
// belongs to the request its client carries; a client whose wait expired is closed and never
// reused, so a late reply cannot reach the next request. The frames on the wire are those of a
// client made for the request alone.
//
// Flow control: each service has its own bound on requests in flight, so that a service without a
// worker (whose requests each hold their slot for the whole reply wait) holds back nobody else.
// A sender that asks to be held back waits for a slot of a service at its bound while that service
// keeps answering; a service that has answered nothing for a while is not waited for, and a
// request past its bound is refused (counted), never sent and left to expire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/fileconfig/fileconfig.h"
#include "internal/fxlog/logger.h"
#include "internal/zeromq/client.h"
#include "internal/zeromq/config.h"
#include "internal/zeromq/socket.h"
#include "libs/base/context.h"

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
// A callback that takes the same outcome on the pool's own task, where it must not wait: what may
// wait it returns, to run off the task (an empty function when nothing is left). It must not end
// the pool either (by dropping the last owner of what owns the pool).
using PooledReplyOnTask = std::function<std::function<void()>(base::Result<std::string>)>;

// How one pooled request is sent.
struct PooledSend {
  // How long the request waits for its reply; zero: the pool's wait.
  base::Duration wait{};
  // When set, a service at its bound holds the sender back, while that service keeps answering,
  // up to `holdLimit` or the end of *hold, instead of refusing at once.
  const base::Context* hold = nullptr;
  base::Duration holdLimit{};
  // When set, the outcome goes to this in place of `done` (which may then be empty): most replies
  // are then dealt with on the pool's task, without a hand-over to another thread.
  PooledReplyOnTask onTask{};
};

class ClientPool {
 public:
  struct Limits {
    size_t maxInFlightPerService = 64;  // requests to one service sent and not yet answered or expired
    size_t maxInFlight = 4096;          // all services together: each holds a connected client
    size_t maxIdle = 64;                // connected clients kept for the next requests
    // A service at its bound that has answered nothing for this long is not waited for: long
    // enough for a served module's first answers under load, short against the reply wait.
    base::Duration stall = std::chrono::seconds(2);
  };
  // Runs a reply's callback off the pool's own task; false when it could not take it (the
  // callback then runs on the pool's task).
  using Executor = std::function<bool(std::function<void()>)>;

  // `cfg` gives the configuration of each new client (the broker's port as it stands then); `wait`
  // is how long a request waits for its reply (the client receive time-out). Without `executor`
  // the callbacks run on the pool's task.
  ClientPool(std::function<Config()> cfg, fxlog::Logger logger, std::shared_ptr<fileconfig::Watcher> fileCfg,
             base::Duration wait, Limits limits, SocketFactory* sockets = nullptr, Executor executor = nullptr);
  // Ends the task and closes every client; requests still waiting get no call.
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Sends `frames` to `service` over an idle client (or a new one when none is idle) and returns;
  // `done` (or `how.onTask`) runs later, once. Fails without sending and without calling `done`: with
  // errClientPoolFull past the bound (after the hold, when one is asked for), or with the client's
  // error.
  base::Error Send(const std::string& service, Frames frames, PooledReply done, PooledSend how = {});

  struct Stats {
    size_t inFlight = 0;
    size_t idle = 0;
    uint64_t connects = 0;  // clients made so far
    uint64_t expired = 0;   // requests whose wait ran out
    uint64_t refused = 0;   // requests refused at a bound
    uint64_t held = 0;      // requests that waited for a slot
  };
  Stats Snapshot();
  // Requests to `service` in flight now.
  size_t InFlight(const std::string& service);
  // Closes the idle clients, so that the next requests connect anew (the broker they reached
  // has stopped).
  void CloseIdle();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Waiting {
    std::unique_ptr<Client> client;
    SteadyTime deadline;
    std::string service;
    PooledReply done;
    PooledReplyOnTask onTask;
  };
  // One service's requests in flight.
  struct Destination {
    size_t inFlight = 0;
    size_t holding = 0;    // senders waiting for a slot
    SteadyTime progress;   // the last reply, or when the first request of a run was taken
  };

  void run();
  // Takes a slot of `service` under the lock, waiting as `how` allows; false when refused.
  bool takeSlot(std::unique_lock<std::mutex>& lock, const std::string& service, const PooledSend& how);
  // Gives a slot back (under the lock); `answered` marks progress of the service.
  void freeSlot(const std::string& service, bool answered);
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
  Executor executor_;

  std::mutex mu_;
  std::condition_variable slotFreed_;
  bool stopping_ = false;
  size_t inFlight_ = 0;
  size_t holding_ = 0;
  uint64_t connects_ = 0;
  uint64_t expired_ = 0;
  uint64_t refused_ = 0;
  uint64_t held_ = 0;
  std::unordered_map<std::string, Destination> destinations_;
  std::vector<std::unique_ptr<Client>> idle_;
  std::vector<Waiting> added_;  // sent, not yet taken by the task
  bool wakePending_ = false;
  // The task sleeps in a poll of the clients' sockets; a message on this in-process pair wakes it.
  std::unique_ptr<Socket> wakeIn_;
  std::unique_ptr<Socket> wakeOut_;  // used under mu_
  // The sockets of the waiting clients and the wake-up pair's, watched by the task across its
  // waits. When the watch takes sockets while the task waits, a sender adds its client's socket
  // itself (under mu_) and wakes the task only for a wait that ends before the task looks again
  // on its own, at `lookBy_` at the latest.
  std::unique_ptr<Watch> watch_;
  bool sendersAdd_ = false;
  SteadyTime lookBy_{};
  std::thread task_;
};

}  // namespace agent::zeromq
