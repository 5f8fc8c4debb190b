#include "libs/base/threadpool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "libs/base/thread.h"
#include "libs/base/waiter.h"


namespace base {

struct ThreadPool::State {
  std::string name;
  size_t bound = 1;
  mutable std::mutex mu;
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  // Producers in Post(ctx, fn) waiting for room, oldest first. Each is claimed (case 0) when a task
  // leaves the queue or at Stop, or by its context's end (case 1).
  std::deque<detail::Waiter*> producers;
  bool stopped = false;
  uint64_t refused = 0;

  std::mutex join_mu;
  std::vector<std::thread> threads;
};

namespace {

// The pool whose thread this is, if any.
thread_local const ThreadPool::State* t_currentPool = nullptr;

// "<name>-<index>", the index kept whole within Linux's 15 characters.
void NamePoolThread(const std::string& name, size_t index) {
  std::string suffix = "-" + std::to_string(index);
  NameThisThread(name.substr(0, 15 - std::min<size_t>(suffix.size(), 15)) + suffix);
}

// Under the lock: tells the oldest waiting producer that there is room. Producers whose context
// ended meanwhile are passed over, so the room is not lost on them.
void WakeOneProducer(ThreadPool::State& s) {
  while (!s.producers.empty()) {
    detail::Waiter* w = s.producers.front();
    s.producers.pop_front();
    if (w->Claim(0)) return;
  }
}

void RunPoolWorker(ThreadPool::State& s, size_t index) {
  t_currentPool = &s;
  NamePoolThread(s.name, index);
  std::unique_lock lock(s.mu);
  for (;;) {
    s.work.wait(lock, [&] { return !s.tasks.empty() || s.stopped; });
    if (s.tasks.empty()) return;  // stopped, and the queue is drained
    {
      std::function<void()> fn = std::move(s.tasks.front());
      s.tasks.pop_front();
      WakeOneProducer(s);
      lock.unlock();
      RunTask("thread pool " + s.name, fn);
    }  // fn's captures are destroyed outside the lock
    lock.lock();
  }
}

}  // namespace

ThreadPool::ThreadPool(std::string name, size_t threads, size_t queueBound) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->bound = std::max<size_t>(queueBound, 1);
  threads = std::max<size_t>(threads, 1);
  s_->threads.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) {
      // Each thread keeps the state alive: a pool ended by one of its own tasks (its owner's last
      // reference went with the task) lets that thread finish after the pool object is gone.
      s_->threads.emplace_back([s = s_, i] { RunPoolWorker(*s, i); });
    }
  } catch (...) {
    Stop();
    Join();
    throw;
  }
}

bool ThreadPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return false;
    if (s_->tasks.size() >= s_->bound) {
      ++s_->refused;
      return false;
    }
    s_->tasks.push_back(std::move(fn));
  }
  s_->work.notify_one();
  return true;
}

bool ThreadPool::Post(const Context& ctx, std::function<void()> fn) {
  for (;;) {
    if (ctx.Done()) return false;
    detail::Waiter w;
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopped) return false;
      if (s_->tasks.size() < s_->bound) {
        s_->tasks.push_back(std::move(fn));
        s_->work.notify_one();
        return true;
      }
      s_->producers.push_back(&w);
    }
    ctx.Register(&w, 1);
    const int fired = w.Wait();
    ctx.Unregister(&w);
    {
      std::lock_guard lock(s_->mu);
      auto& ps = s_->producers;
      ps.erase(std::remove(ps.begin(), ps.end(), &w), ps.end());
    }
    if (fired == 1) return false;
    // Room was made (or the pool stopped): look again, as another producer may have taken it.
  }
}

void ThreadPool::Stop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return;
    s_->stopped = true;
    for (detail::Waiter* w : s_->producers) w->Claim(0);
    s_->producers.clear();
  }
  s_->work.notify_all();
}

void ThreadPool::Join() {
  if (t_currentPool == s_.get()) return;
  std::lock_guard lock(s_->join_mu);
  for (std::thread& t : s_->threads) {
    if (t.joinable()) t.join();
  }
}

ThreadPool::~ThreadPool() {
  Stop();
  if (t_currentPool != s_.get()) {
    Join();
    return;
  }
  // Ended from one of its own tasks: the other threads are joined, this one lets go of itself
  // and ends once the task returns (the queue is drained by then).
  std::lock_guard lock(s_->join_mu);
  for (std::thread& t : s_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

uint64_t ThreadPool::Refused() const {
  std::lock_guard lock(s_->mu);
  return s_->refused;
}

size_t ThreadPool::Queued() const {
  std::lock_guard lock(s_->mu);
  return s_->tasks.size();
}

size_t ThreadPool::Threads() const { return s_->threads.size(); }

}  // namespace base
