#include "libs/wirekit/fx/app.h"

#include <memory>
#include <optional>

#include "libs/base/channel.h"
#include "libs/base/select.h"
#include "libs/base/thread.h"

namespace wirekit::fx {

void App::Append(Hook hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void App::Fail(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = err;
}

base::Error App::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

size_t App::HookCount() const {
  std::lock_guard lock(mu_);
  return hooks_.size();
}

base::Error App::Start(const base::Context& ctx, base::Clock& clock, base::Duration rollback_timeout) {
  std::vector<Hook> hooks;
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    if (state_ != State::kNew) return base::Error::New("application already started");
    state_ = State::kStarting;
    hooks = hooks_;
  }
  for (size_t i = 0; i < hooks.size(); ++i) {
    base::Error err;
    if (ctx.Done()) {
      err = ctx.Err();
    } else if (hooks[i].on_start) {
      err = hooks[i].on_start(ctx);
    }
    if (err) {
      base::Error stop_err;
      {
        std::lock_guard lock(mu_);
        state_ = State::kStopping;
      }
      // Not under `ctx`: a start that ran out of time still gets its roll-back.
      base::Context rollback = base::Context::WithTimeout(base::Context::Background(), rollback_timeout, clock);
      stop_err = StopStarted(rollback);
      rollback.Cancel();
      if (!stop_err) return err;
      return base::Error::Wrap(err.Text() + "; " + stop_err.Text(), {err, stop_err});
    }
    std::lock_guard lock(mu_);
    started_ = i + 1;
  }
  std::lock_guard lock(mu_);
  if (state_ == State::kStarting) state_ = State::kStarted;
  return {};
}

base::Error App::Stop(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kStarting || state_ == State::kNew) return {};
    if (state_ != State::kStarted) return {};
    state_ = State::kStopping;
  }
  return StopStarted(ctx);
}

namespace {

// One run of stop hooks, shared between the task that runs them and the caller that waits for
// it. The task never touches the App: a hook that ignores its context may outlive it.
struct StopRun {
  std::mutex mu;
  std::string running;  // the hook in progress
  std::vector<base::Error> errs;
  bool finished = false;
  base::Channel<bool> done{1};  // closed once every hook has returned
};

base::Error JoinStopErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "; ") + e.Text();
  return base::Error::Wrap(text, errs);
}

}  // namespace

base::Error App::StopStarted(const base::Context& ctx) {
  std::vector<Hook> stopping;
  {
    std::lock_guard lock(mu_);
    for (size_t i = started_; i-- > 0;) {
      if (hooks_[i].on_stop) stopping.push_back(hooks_[i]);
    }
    started_ = 0;
  }
  std::vector<base::Error> errs;
  if (!stopping.empty()) {
    auto run = std::make_shared<StopRun>();
    run->running = stopping.front().name;
    // Detached: past the limit nobody waits for a hook that does not return, and the end of
    // the process ends it.
    base::StartDetached([run, ctx, stopping = std::move(stopping)] {
      for (const Hook& h : stopping) {
        {
          std::lock_guard lock(run->mu);
          run->running = h.name;
        }
        base::Error err = h.on_stop(ctx);
        std::lock_guard lock(run->mu);
        if (err) run->errs.push_back(err);
      }
      {
        std::lock_guard lock(run->mu);
        run->finished = true;
      }
      run->done.Close();
    });
    base::Select().Recv(run->done, [](std::optional<bool>) {}).Done(ctx, [] {}).Wait();
    std::lock_guard lock(run->mu);
    errs = run->errs;
    if (!run->finished) errs.push_back(base::Wrapf("stop hook {:?} did not finish: {}", run->running, ctx.Err()));
  }
  {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
  }
  return JoinStopErrors(errs);
}

}  // namespace wirekit::fx
