#include "libs/wirekit/fx/app.h"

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

base::Error App::Start(const base::Context& ctx) {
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
      stop_err = StopStarted(base::Context::Background());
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

base::Error App::StopStarted(const base::Context& ctx) {
  std::vector<Hook> hooks;
  size_t started;
  {
    std::lock_guard lock(mu_);
    hooks = hooks_;
    started = started_;
    started_ = 0;
  }
  std::vector<base::Error> errs;
  for (size_t i = started; i-- > 0;) {
    if (hooks[i].on_stop) {
      if (base::Error err = hooks[i].on_stop(ctx)) errs.push_back(err);
    }
  }
  {
    std::lock_guard lock(mu_);
    state_ = State::kStopped;
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "; ") + e.Text();
  return base::Error::Wrap(text, errs);
}

}  // namespace wirekit::fx
