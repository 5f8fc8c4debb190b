/*
 * Starts threads that are detached before their task begins, names the calling thread, and keeps a
 * task's exceptions from ending the thread that runs it.
 */
#include "libs/base/thread.h"

#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

namespace base {

void StartDetached(std::function<void()> fn) {
  std::promise<void> detached;
  std::thread t([fn = std::move(fn), gate = detached.get_future()]() mutable {
    // Holds the task back until set_value below, which follows detach, so even an empty task
    // cannot end while its thread is still joinable.
    gate.wait();
    fn();
  });
  t.detach();
  detached.set_value();
}

void NameThisThread(const std::string& name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

void RunTask(const std::string& owner, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: a task threw: %s\n", owner.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: a task threw an exception of unknown type\n", owner.c_str());
  }
}

}  // namespace base
