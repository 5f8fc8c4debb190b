// Handing received frames from one task to the next over a bounded queue: a full queue slows the
// producer for a while (back-pressure, so that a burst loses nothing while the consumer keeps up);
// past that the frame is dropped and counted, and the drops are reported in one line per interval.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/channel.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"

namespace shell::wshandler {

// How long a full queue holds the producer before the frame is dropped.
inline constexpr base::Duration kHandOverLimit = std::chrono::seconds(1);
// At most one report line per this interval.
inline constexpr base::Duration kDropReportInterval = std::chrono::seconds(10);

// Counts what a queue refused. The first drop is logged (error) at once, later ones in one line
// per interval with the number dropped since the last line (field "dropped").
class DropReport {
 public:
  DropReport(agent::fxlog::Logger logger, std::string msg, base::Clock& clock,
             base::Duration interval = kDropReportInterval)
      : logger_(std::move(logger)), msg_(std::move(msg)), clock_(clock), interval_(interval) {}
  ~DropReport() { Report(true); }
  DropReport(const DropReport&) = delete;
  DropReport& operator=(const DropReport&) = delete;

  void Drop() {
    std::lock_guard lock(mu_);
    ++pending_;
    ++total_;
    ReportLocked(false);
  }
  // Reports the drops not reported yet once the interval has passed; cheap, so called often (with
  // nothing to report it takes no lock).
  void Flush() {
    if (pending_.load(std::memory_order_relaxed) == 0) return;
    Report(false);
  }
  uint64_t Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  void Report(bool now) {
    std::lock_guard lock(mu_);
    ReportLocked(now);
  }
  void ReportLocked(bool now) {
    if (pending_ == 0) return;
    base::TimePoint t = clock_.Now();
    if (!now && reported_ && t - last_ < interval_) return;
    logger_.Error(msg_, {{"dropped", static_cast<unsigned long long>(pending_.load())}});
    pending_ = 0;
    last_ = t;
    reported_ = true;
  }

  agent::fxlog::Logger logger_;
  std::string msg_;
  base::Clock& clock_;
  base::Duration interval_;
  mutable std::mutex mu_;
  std::atomic<uint64_t> pending_{0};  // changed under mu_
  uint64_t total_ = 0;
  bool reported_ = false;
  base::TimePoint last_{};
};

// Offers items to a queue for one producer. A full queue is waited on up to `limit` (ending early
// with ctx); an item still refused then is dropped, and so is every later item at once, without a
// wait, until the queue takes one again: a stuck consumer costs the producer one wait, not one per
// item.
template <class T>
class HandOver {
 public:
  HandOver(base::Channel<T> ch, DropReport& report, base::Duration limit, base::Clock& clock)
      : ch_(std::move(ch)), report_(report), limit_(limit), clock_(clock) {}

  // True when the queue took the item.
  bool Offer(const base::Context& ctx, T item) {
    if (ch_.TrySend(item)) {
      stuck_ = false;
      return true;
    }
    if (!stuck_ && limit_ > base::Duration::zero() && !ctx.Done()) {
      base::Context wait = base::Context::WithTimeout(ctx, limit_, clock_);
      bool taken = ch_.Send(wait, std::move(item));
      wait.Cancel();
      if (taken) return true;
    }
    stuck_ = !ctx.Done();
    report_.Drop();
    return false;
  }

  // Offer of each item in turn, those the queue has room for at once placed under one lock of
  // the queue; the items are moved from. How many the queue took.
  std::size_t OfferAll(const base::Context& ctx, std::vector<T>& items) {
    auto rest = ch_.TrySendRange(items.begin(), items.end());
    if (rest != items.begin()) stuck_ = false;
    auto taken = static_cast<std::size_t>(rest - items.begin());
    for (; rest != items.end(); ++rest) taken += Offer(ctx, std::move(*rest)) ? 1 : 0;
    return taken;
  }

 private:
  base::Channel<T> ch_;
  DropReport& report_;
  base::Duration limit_;
  base::Clock& clock_;
  bool stuck_ = false;
};

}  // namespace shell::wshandler
