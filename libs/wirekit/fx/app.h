// The application assembly: components register start and stop hooks on one Lifecycle while the
// program wires them; the App then runs the start hooks in registration order (stopping the
// started ones in reverse order when one fails) and the stop hooks in reverse order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace wirekit::fx {

struct Hook {
  std::string name;
  std::function<base::Error(const base::Context&)> on_start;  // may be empty
  std::function<base::Error(const base::Context&)> on_stop;   // may be empty
};

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual void Append(Hook hook) = 0;
};

class App final : public Lifecycle {
 public:
  // The roll-back limit of a start whose caller names none.
  static constexpr base::Duration DefaultTimeout = std::chrono::seconds(15);

  void Append(Hook hook) override;

  // Holds the first assembly error; Start returns it without running any hook.
  void Fail(const base::Error& err);
  base::Error Err() const;

  // Runs the start hooks in order. When one fails, the hooks already started are stopped in
  // reverse order within `rollback_timeout` on `clock`, counted from the failure, and the start
  // error is returned (joined with any stop errors).
  base::Error Start(const base::Context& ctx, base::Clock& clock, base::Duration rollback_timeout = DefaultTimeout);
  // Runs the stop hooks of the started hooks in reverse order, all of them even when some fail.
  // While a start is still running it runs nothing and succeeds. When `ctx` ends before the
  // hooks have, it stops waiting and fails naming the hook still running; that hook and the
  // ones after it go on, on a task of their own.
  base::Error Stop(const base::Context& ctx);

  size_t HookCount() const;

 private:
  enum class State { kNew, kStarting, kStarted, kStopping, kStopped };
  base::Error StopStarted(const base::Context& ctx);

  mutable std::mutex mu_;
  std::vector<Hook> hooks_;
  size_t started_ = 0;  // hooks [0, started_) have started
  State state_ = State::kNew;
  base::Error err_;
};

}  // namespace wirekit::fx
