/*
 * Keeps one generator per thread, so concurrent draws need no lock.
 */
#include "libs/base/random.h"

#include <algorithm>
#include <chrono>

namespace base {

std::mt19937_64& RandomEngine() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(),
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return std::mt19937_64(seq);
  }());
  return engine;
}

double RandomDouble() { return std::uniform_real_distribution<double>(0.0, 1.0)(RandomEngine()); }

uint64_t RandomUint(uint64_t n) {
  if (n == 0) return 0;
  // The bounds are inclusive, hence n - 1; with n = 0 that would wrap to the largest uint64_t.
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(RandomEngine());
}

}  // namespace base
