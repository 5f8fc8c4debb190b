// A dispatcher: one thread that runs posted tasks and timers one after another, in the order they
// were posted. A long-lived loop that owns a resource (a stream, a set of sockets) runs on one, so
// the resource is touched from that thread alone. A task that waits (for an acknowledgement, a
// retry, a tick) is a timer on the dispatcher, never a sleeping thread.
//
//   base::Dispatcher loop("link", clock);
//   loop.Post([&] { stream.Write(frame); });
//   auto ack = loop.AddTimer(base::seconds(30), [&] { Resend(frame); });
//   ...
//   ack->Cancel();  // the acknowledgement came
//
// Timers are scheduled on the clock given (Clock::AfterFunc); when one falls due it is queued
// behind the tasks posted before that moment. With a FakeClock a timer falls due on the thread that
// advances the time, and runs on the dispatcher thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libs/base/clock.h"

namespace base {

class Dispatcher {
 public:
  // Starts the thread. `name` names it (in logs, and as the OS thread name on Linux). Timers run
  // on `clock`, which must outlive the dispatcher.
  Dispatcher(std::string name, Clock& clock);
  // Exit() then Join(). Must not run on the dispatcher thread itself.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs fn on the dispatcher thread, after the tasks posted before it. False once Exit was called
  // (fn is then dropped, not run). An exception that escapes fn is written to stderr and the
  // dispatcher goes on with the next task.
  bool Post(std::function<void()> fn);

  // A scheduled function. Cancel returns true when it prevented the run; it is safe from any
  // thread, also from a task of the same dispatcher. Once Cancel returned (true or false) on the
  // dispatcher thread, the function does not run afterwards: a timer that fell due but still waits
  // in the queue is dropped.
  class Timer {
   public:
    virtual ~Timer() = default;
    virtual bool Cancel() = 0;
  };
  // Runs fn on the dispatcher thread `delay` from now on the clock's monotonic time. A timer that
  // has not run when Exit is called never runs (nor does one added after Exit).
  std::shared_ptr<Timer> AddTimer(Duration delay, std::function<void()> fn);

  // Stops taking posts and cancels the timers that have not run; the tasks already posted still
  // run, then the thread ends. Idempotent, from any thread.
  void Exit();
  // Waits for the thread to end. On the dispatcher thread itself it returns at once. Idempotent.
  void Join();

  bool IsDispatcherThread() const;
  Clock& clock();

  struct State;

 private:
  Clock& clock_;
  std::shared_ptr<State> s_;
  std::mutex join_mu_;
  std::thread thread_;
};

}  // namespace base
