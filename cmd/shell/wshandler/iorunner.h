// The event loop of one cloud link connection: its io_context, and how the callers drive it.
//
// During the dial the io_context runs on a thread of its own; the dialing thread starts each step
// there and waits for it, or for its context to end. Once the connection is open the io_context
// has no thread: the reader, the writer and Close run its handlers themselves, one thread at a
// time. The writer's messages are written by whichever thread runs the handlers at the time (the
// reader, as it waits for the network): the writer does not wait for each write. Every wait blocks
// until something happens; nothing wakes a thread to look.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "libs/base/context.h"
#include "libs/base/waiter.h"

namespace shell::wshandler {

// The io_context of one connection and the thread that runs it. Every operation on the
// connection's streams runs on that thread, so the reader, the writer and Close never touch the
// streams at the same time.
class IoRunner {
 public:
  using error_code = boost::system::error_code;

  IoRunner();
  ~IoRunner() { Stop(); }
  IoRunner(const IoRunner&) = delete;
  IoRunner& operator=(const IoRunner&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }

  // Driven mode: an executor for the completion handler of an operation that a caller drives
  // (AwaitHere). Its handlers wait in a queue of the runner that the driving thread empties before
  // it turns to the io_context, so that a read whose message is already buffered completes
  // without a turn of the reactor (a system call) and the io_context's locks. Only the thread
  // that runs the connection's handlers at the time uses it.
  class Completions {
   public:
    explicit Completions(IoRunner* io) : io_(io) {}
    boost::asio::execution_context& context() const noexcept { return io_->ioc_; }
    void on_work_started() const noexcept {}
    void on_work_finished() const noexcept {}
    template <class F, class A>
    void dispatch(F&& f, const A& a) const {
      if (io_->runningLocal_) {
        std::decay_t<F>(std::forward<F>(f))();
        return;
      }
      post(std::forward<F>(f), a);
    }
    template <class F, class A>
    void post(F&& f, const A&) const {
      io_->local_.push_back(std::make_unique<Local<std::decay_t<F>>>(std::forward<F>(f)));
    }
    template <class F, class A>
    void defer(F&& f, const A& a) const {
      post(std::forward<F>(f), a);
    }
    bool operator==(const Completions& o) const noexcept { return io_ == o.io_; }
    bool operator!=(const Completions& o) const noexcept { return io_ != o.io_; }

   private:
    IoRunner* io_;
  };
  Completions completions() { return Completions(this); }

  void Stop();

  // From now on the io_context has no thread of its own: its handlers run on the threads that wait
  // for them (Run, and Await without a context), one thread at a time, so that a reader whose data
  // has come runs its own completion instead of waiting for another thread to wake it.
  void DriveFromCallers();

  // Runs fn on the io thread and waits for it.
  template <class F>
  void Run(F&& fn) {
    if (driven_) {
      std::atomic<bool> ran{false};
      Drive(
          [&] {
            fn();
            ran.store(true, std::memory_order_release);
          },
          [&] { return ran.load(std::memory_order_acquire); }, [] {});
      return;
    }
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts an asynchronous operation on the io thread (start gets the completion handler) and
  // waits for it to complete or for `until` to end, whichever comes first. When `until` ends first,
  // `*ended` is set and cancel runs on the io thread, which makes the operation complete early.
  template <class Start, class Cancel>
  error_code Await(Start&& start, const base::Context& until, Cancel&& cancel, bool* ended) {
    enum : int { kCompleted, kEnded };
    auto waiter = std::make_shared<base::detail::Waiter>();
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> f = done->get_future();
    boost::asio::post(ioc_, [&start, waiter, done] {
      start([waiter, done](error_code ec, auto&&...) {
        done->set_value(ec);
        waiter->Claim(kCompleted);
      });
    });
    until.Register(waiter.get(), kEnded);
    *ended = waiter->Wait() == kEnded;
    until.Unregister(waiter.get());
    // cancel refers to the caller's frame: it has run once Run returns.
    if (*ended) Run([&cancel] { cancel(); });
    return f.get();
  }

  template <class Start>
  error_code Await(Start&& start) {
    if (driven_) return AwaitHere(start, [] {});
    auto done = std::make_shared<std::promise<error_code>>();
    std::future<error_code> f = done->get_future();
    boost::asio::post(ioc_, [&start, done] { start([done](error_code ec, auto&&...) { done->set_value(ec); }); });
    return f.get();
  }

  // Driven mode: runs fn as a handler of the connection without waiting for it when another thread
  // runs the handlers (it is posted there, and that thread does not leave off before it has run
  // it); when none does, runs it here and the connection's handlers after it until done() holds.
  template <class F, class Done>
  void Soon(F&& fn, Done done) {
    bool post = false;
    {
      std::lock_guard lock(driveMu_);
      // Counted before the driver can look: it drives on until the handler has run.
      post = driving_;
      if (post) posted_.fetch_add(1, std::memory_order_relaxed);
    }
    if (post) {
      // Posted once the lock is let go, which the driver takes after every handler it runs.
      boost::asio::post(ioc_, [this, fn = std::forward<F>(fn)]() mutable {
        fn();
        posted_.fetch_sub(1, std::memory_order_relaxed);
      });
      return;
    }
    Drive(fn, std::move(done), [] {});
  }

  // Driven mode: runs the connection's handlers, here or while another thread does, until done()
  // holds.
  template <class Done>
  void WaitUntil(Done done) {
    Drive([] {}, std::move(done), [] {});
  }

  // Driven mode: starts an asynchronous operation (start gets the completion handler) and runs the
  // connection's handlers on this thread until it completes. `beforeWait` runs once, the handlers
  // left to other threads meanwhile, when no handler is ready and the operation waits for the
  // network.
  template <class Start, class BeforeWait>
  error_code AwaitHere(Start&& start, BeforeWait&& beforeWait) {
    std::atomic<bool> completed{false};
    error_code result;
    auto begin = [&] {
      start([&](error_code ec, auto&&...) {
        result = ec;
        completed.store(true, std::memory_order_release);
      });
    };
    Drive(begin, [&] { return completed.load(std::memory_order_acquire); }, beforeWait);
    return result;
  }

 private:
  // Runs `first` as a handler of the connection (here when no other thread runs handlers, else
  // posted to the one that does), then runs handlers on this thread until done() holds, or waits
  // while another thread does. Ready handlers run first; `beforeWait` runs once before this thread
  // would wait for the network, with the driver's role given up while it runs.
  //
  // The driver blocks in the io_context until a handler runs: data, a timer, or a handler that
  // another thread posted. A thread that waits while another drives sleeps on driveCv_ until the
  // driver gives its role up, which it does after every handler it runs (any of them may be the
  // one that completes the waiter's operation) and before it runs beforeWait. A driver leaves off
  // only once the handlers that Soon posted to it have run.
  template <class First, class Done, class BeforeWait>
  void Drive(First&& first, Done done, BeforeWait&& beforeWait) {
    bool started = false;
    bool warned = false;
    bool drove = false;
    std::unique_lock lock(driveMu_);
    while (!started || !done() || (drove && posted_.load(std::memory_order_relaxed) > 0)) {
      drove = false;
      if (driving_) {
        if (!started) {
          started = true;
          boost::asio::post(ioc_, [&first] { first(); });
        }
        driveCv_.wait(lock);
        continue;
      }
      driving_ = true;
      lock.unlock();
      bool idle = false;
      if (!started) {
        started = true;
        first();
      } else if (RunLocal() == 0 && ioc_.poll_one() == 0) {
        // Nothing ready: wait for the network, or for a handler posted by Soon that is on its way.
        const bool posted = posted_.load(std::memory_order_relaxed) > 0;
        if (warned || posted) {
          if (posted || !done()) ioc_.run_one();
        } else if (!done()) {
          idle = true;
        }
      }
      lock.lock();
      drove = true;
      driving_ = false;
      driveCv_.notify_all();
      if (idle) {
        warned = true;
        lock.unlock();
        beforeWait();
        lock.lock();
      }
    }
  }

  struct LocalHandler {
    virtual ~LocalHandler() = default;
    virtual void Run() = 0;
  };
  template <class F>
  struct Local final : LocalHandler {
    explicit Local(F&& f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    F fn;
  };

  // Runs the first completion queued by Completions, if any; how many ran. Every 16th time the
  // io_context gets a turn as well, so that handlers waiting there (a write another thread
  // started, a timer) are not held back while one buffered message after another completes here.
  std::size_t RunLocal() {
    if (local_.empty()) return 0;
    std::unique_ptr<LocalHandler> h = std::move(local_.front());
    local_.pop_front();
    runningLocal_ = true;
    h->Run();
    runningLocal_ = false;
    if (++localRuns_ % 16 == 0) ioc_.poll_one();
    return 1;
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::once_flag stopped_;
  std::thread thread_;
  bool driven_ = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> driven_work_;
  std::mutex driveMu_;
  std::condition_variable driveCv_;
  bool driving_ = false;
  // Handlers Soon posted to the driving thread that have not run yet.
  std::atomic<int> posted_{0};
  // The completions Completions queued, and whether one runs: state of the thread that runs the
  // connection's handlers at the time.
  std::deque<std::unique_ptr<LocalHandler>> local_;
  bool runningLocal_ = false;
  uint64_t localRuns_ = 0;
};

}  // namespace shell::wshandler
