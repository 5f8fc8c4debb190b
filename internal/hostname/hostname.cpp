/*
 * Keeps one process-wide query under a mutex; Get copies it and calls the copy unlocked, so a slow
 * query does not hold up SetQuery.
 */
#include "internal/hostname/hostname.h"

#include <mutex>

namespace agent::hostname {

namespace {
std::mutex mu;
Query& current() {
  static Query q;
  return q;
}
}  // namespace

Query SetQuery(Query q) {
  std::lock_guard lock(mu);
  std::swap(current(), q);
  return q;
}

base::Result<std::string> Get() {
  Query q;
  {
    std::lock_guard lock(mu);
    q = current();
  }
  if (!q) return base::Error::New("unsupported platform");
  return q();
}

}  // namespace agent::hostname
