#include "libs/base/thread.h"

#include <future>
#include <thread>

namespace base {

void StartDetached(std::function<void()> fn) {
  std::promise<void> detached;
  std::thread t([fn = std::move(fn), gate = detached.get_future()]() mutable {
    gate.wait();
    fn();
  });
  t.detach();
  detached.set_value();
}

}  // namespace base
