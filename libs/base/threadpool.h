// A small fixed set of threads that run short tasks from one bounded queue: the place for short
// work that needs no thread of its own and no ordering. The queue's bound is its high-water mark:
// past it Post(fn) refuses the task and counts the refusal, and Post(ctx, fn) makes the producer
// wait for room instead, so the pressure reaches the source.
//
//   base::ThreadPool pool("work", 4, 256);
//   if (!pool.Post([=] { Handle(request); })) ...  // full: tell the sender
//   pool.Post(ctx, [=] { Handle(request); });       // or wait for room until ctx ends
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "libs/base/context.h"

namespace base {

class ThreadPool {
 public:
  // Starts `threads` threads (at least one) that take tasks from a queue of at most `queueBound`
  // waiting tasks (at least one). `name` names the threads (in logs, and as the OS thread names on
  // Linux: "<name>-<index>").
  ThreadPool(std::string name, size_t threads, size_t queueBound);
  // Stop() then Join(). On one of the pool's own threads (a task dropped the pool's last owner) the
  // other threads are joined and that one ends on its own once its task returns.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues fn. False when `queueBound` tasks already wait (counted in Refused()) or after Stop (not
  // counted). An exception that escapes fn is written to stderr and its thread goes on.
  bool Post(std::function<void()> fn);
  // Waits for room (until ctx ends) instead of refusing; false when ctx ended first or after Stop.
  // Neither is counted in Refused().
  bool Post(const Context& ctx, std::function<void()> fn);

  // Takes no new tasks; the queued and running ones still run. Wakes the producers that wait for
  // room. Idempotent.
  void Stop();
  // Waits until every thread has ended, which they do once Stop was called and the queue is
  // empty. On one of the pool's threads it returns at once. Idempotent.
  void Join();

  // Tasks refused because the queue was full.
  uint64_t Refused() const;
  // Tasks waiting in the queue (not those running).
  size_t Queued() const;
  size_t Threads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace base
