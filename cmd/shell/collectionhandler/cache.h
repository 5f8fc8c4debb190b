// The relay's request cache: every request sent to the cloud, kept under its request id until the
// relay removes it or its lifetime has passed, so that the cloud's answer finds it again.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "cmd/shell/collectionhandler/types/types.h"
#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace shell::collectionhandler {

// "cache context was closed": Set after the cache has stopped.
extern const base::Error errCacheClosed;

// The relay's entry lifetime.
inline constexpr base::Duration requestCacheTTL = std::chrono::minutes(15);

class RequestCache {
 public:
  virtual ~RequestCache() = default;
  // The stored request, whether or not its lifetime has passed.
  virtual std::pair<types::WorkerRequest, bool> Get(const std::string& requestID) = 0;
  virtual void Remove(const std::string& requestID) = 0;
  // Stores (or replaces) the request under its RequestID for the lifetime from now.
  virtual base::Error Set(const types::WorkerRequest& req) = 0;
};

struct requestCacheEntry {
  types::WorkerRequest val;
  base::MonoTime exp;  // on the monotonic clock: setting the machine's time expires nothing
};

class requestCache final : public RequestCache {
 public:
  requestCache(base::Context ctx, agent::fxlog::Logger logger, base::Duration ttl, base::Clock& clock);

  std::pair<types::WorkerRequest, bool> Get(const std::string& requestID) override;
  void Remove(const std::string& requestID) override;
  base::Error Set(const types::WorkerRequest& req) override;

  // The sweeper: every ttl/2 deletes the entries whose lifetime has passed; at the end of the
  // context empties the cache and stops it.
  void run();
  // Deletes the entries that expired before `now`.
  void sweep(base::MonoTime now);

  // Sweeps made so far (tests wait on it).
  std::atomic<int> sweeps{0};

 private:
  base::Context ctx;
  agent::fxlog::Logger logger;
  base::Duration ttl;
  base::Clock& clock;
  std::shared_mutex mu;
  std::unordered_map<std::string, requestCacheEntry> cache;
  bool running = true;
};

// Makes the cache and starts its sweeper.
std::shared_ptr<requestCache> newRequestCache(const base::Context& ctx, const agent::fxlog::Logger& logger,
                                              base::Duration ttl, base::Clock& clock);

}  // namespace shell::collectionhandler
