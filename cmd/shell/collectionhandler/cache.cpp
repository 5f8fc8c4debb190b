/*
 * Keeps sent requests in a locked map that callers read and change while one detached sweeper task
 * deletes the expired ones. newRequestCache starts the sweeper, and the task holds its own
 * pointer, so the cache lives at least until the context ends. At that end run empties the map and
 * clears the running flag under one lock, after which Set refuses new entries.
 */
#include "cmd/shell/collectionhandler/cache.h"

#include <mutex>

#include "libs/base/select.h"
#include "libs/base/thread.h"
#include "libs/base/timer.h"

namespace shell::collectionhandler {

const base::Error errCacheClosed = base::Error::New("cache context was closed");

requestCache::requestCache(base::Context ctx, agent::fxlog::Logger logger, base::Duration ttl, base::Clock& clock)
    : ctx(std::move(ctx)), logger(std::move(logger)), ttl(ttl), clock(clock) {}

std::pair<types::WorkerRequest, bool> requestCache::Get(const std::string& requestID) {
  std::shared_lock lock(mu);
  auto it = cache.find(requestID);
  if (it == cache.end()) return {types::WorkerRequest{}, false};
  // A copy, so the caller may go on using it after the sweeper has erased the entry.
  return {it->second.val, true};
}

void requestCache::Remove(const std::string& requestID) {
  std::unique_lock lock(mu);
  cache.erase(requestID);
}

base::Error requestCache::Set(const types::WorkerRequest& req) {
  std::unique_lock lock(mu);
  if (!running) return errCacheClosed;
  cache[req.RequestID] = requestCacheEntry{req, clock.Monotonic() + ttl};
  return {};
}

void requestCache::sweep(base::MonoTime now) {
  size_t seen = 0, deleted = 0;
  {
    std::unique_lock lock(mu);
    for (auto it = cache.begin(); it != cache.end();) {
      ++seen;
      if (it->second.exp < now) {
        it = cache.erase(it);
        ++deleted;
      } else {
        ++it;
      }
    }
  }
  if (deleted > 0) {
    // Logged after the lock is released, so a slow log holds up no caller.
    logger.Infof("removed {} of {} entries from the request cache; {} remaining", deleted, seen, seen - deleted);
  }
  ++sweeps;
}

void requestCache::run() {
  // With a lifetime of 15 minutes a sweep comes every 7.5, so an expired entry goes 15 to 22.5
  // minutes after Set.
  base::Ticker ticker(clock, ttl / 2);
  for (bool done = false; !done;) {
    base::Select()
        .Recv(ticker.C(), [&](std::optional<base::TimePoint>) { sweep(clock.Monotonic()); })
        .Done(ctx, [&] { done = true; })
        .Wait();
  }
  ticker.Stop();
  logger.Info("message cache context closed");
  std::unique_lock lock(mu);
  cache.clear();
  running = false;
}

std::shared_ptr<requestCache> newRequestCache(const base::Context& ctx, const agent::fxlog::Logger& logger,
                                              base::Duration ttl, base::Clock& clock) {
  auto c = std::make_shared<requestCache>(ctx, logger, ttl, clock);
  base::StartDetached([c] { c->run(); });
  return c;
}

}  // namespace shell::collectionhandler
