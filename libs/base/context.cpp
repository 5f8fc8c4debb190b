/*
 * Spreads the end of a context to its waiters and descendants. Each state holds its parent
 * strongly and its children weakly, so ancestors outlive descendants and no ownership cycle forms.
 * Whatever starts an end, be it Cancel, a timer or the parent, goes through CancelWith, where the
 * first call fixes err and later ones return. Registration checks err under the same lock, so a
 * waiter or child is either told at once or found in the lists later.
 */
#include "libs/base/context.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libs/base/waiter.h"

namespace base {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  bool cancellable = true;
  std::optional<TimePoint> deadline;
  std::optional<MonoTime> mono_deadline;

  mutable std::mutex mu;
  Error err;
  Error cause;
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
  std::vector<std::pair<Waiter*, int>> waiters;
  std::shared_ptr<TimerHandle> timer;

  ~ContextState() {
    if (timer) timer->Stop();
    if (parent) {
      std::lock_guard lock(parent->mu);
      // The raw pointer is the key, so the entry must go before another child can reuse this
      // address.
      parent->children.erase(this);
    }
  }

  void CancelWith(const Error& e, const Error& why) {
    std::vector<std::shared_ptr<ContextState>> kids;
    std::vector<std::pair<Waiter*, int>> ws;
    std::shared_ptr<TimerHandle> t;
    {
      std::lock_guard lock(mu);
      if (err || !cancellable) return;
      err = e;
      cause = why ? why : e;
      for (auto& [_, weak] : children) {
        if (auto k = weak.lock()) kids.push_back(std::move(k));
      }
      children.clear();
      ws.swap(waiters);
      t = std::move(timer);
      // Claimed under mu: Unregister takes the same lock, so once it has returned no claim from
      // here can reach its waiter.
      for (auto& [w, i] : ws) w->Claim(i);
    }
    if (t) t->Stop();
    // Outside mu, because each child locks its parent, this state, to remove itself.
    for (auto& k : kids) k->CancelWith(e, why);
    if (parent) {
      std::lock_guard lock(parent->mu);
      parent->children.erase(this);
    }
  }
};

}  // namespace detail

using detail::ContextState;

Context Context::Background() {
  static const auto background = [] {
    auto s = std::make_shared<ContextState>();
    s->cancellable = false;
    return s;
  }();
  return Context(background);
}

Context::Context() : s_(Background().s_) {}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  s->mono_deadline = parent.s_->mono_deadline;
  bool parent_done = false;
  Error perr, pcause;
  {
    std::lock_guard lock(parent.s_->mu);
    if (parent.s_->err) {
      parent_done = true;
      perr = parent.s_->err;
      pcause = parent.s_->cause;
    } else if (parent.s_->cancellable) {
      // Background skips this, so its map does not collect every top-level context.
      parent.s_->children.emplace(s.get(), s);
    }
  }
  // After the unlock, since CancelWith takes the parent's lock again.
  if (parent_done) s->CancelWith(perr, pcause);
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, TimePoint deadline, Clock& clock) {
  return WithSpan(parent, SaturatingSub(deadline, clock.Now()), clock);
}

Context Context::WithSpan(const Context& parent, Duration left, Clock& clock) {
  Context c = WithCancel(parent);
  const MonoTime mono = SaturatingAdd(clock.Monotonic(), left);
  // An earlier inherited deadline needs no timer here, as the parent's end arrives through
  // CancelWith: 10 s on the parent and 60 s asked for leaves 10 s.
  if (c.s_->mono_deadline && *c.s_->mono_deadline <= mono) return c;
  c.s_->mono_deadline = mono;
  c.s_->deadline = SaturatingAdd(clock.Now(), left);
  if (left <= Duration::zero()) {
    c.s_->CancelWith(kErrDeadlineExceeded, Error());
    return c;
  }
  // Weak, so that a pending timer does not keep an abandoned context alive.
  std::weak_ptr<ContextState> weak = c.s_;
  auto handle = clock.AfterFunc(left, [weak] {
    if (auto s = weak.lock()) s->CancelWith(kErrDeadlineExceeded, Error());
  });
  std::lock_guard lock(c.s_->mu);
  // The timer or the parent may have ended the context since AfterFunc; CancelWith found no timer
  // to stop then, so it is stopped here.
  if (c.s_->err) {
    handle->Stop();
  } else {
    c.s_->timer = std::move(handle);
  }
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithSpan(parent, timeout, clock);
}

void Context::Cancel() const { s_->CancelWith(kErrCanceled, Error()); }

void Context::CancelWithCause(const Error& cause) const { s_->CancelWith(kErrCanceled, cause); }

bool Context::Done() const {
  std::lock_guard lock(s_->mu);
  return static_cast<bool>(s_->err);
}

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

// Read without the lock: deadlines are set before the context is returned and not changed after.
std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

std::optional<MonoTime> Context::MonoDeadline() const { return s_->mono_deadline; }

void Context::Register(detail::Waiter* w, int index) const {
  std::lock_guard lock(s_->mu);
  if (s_->err) {
    w->Claim(index);
    return;
  }
  if (s_->cancellable) s_->waiters.emplace_back(w, index);
}

void Context::Unregister(detail::Waiter* w) const {
  std::lock_guard lock(s_->mu);
  auto& ws = s_->waiters;
  ws.erase(std::remove_if(ws.begin(), ws.end(), [w](const auto& p) { return p.first == w; }), ws.end());
}

void Context::Wait() const {
  detail::Waiter w;
  Register(&w, 0);
  w.Wait();
  Unregister(&w);
}

bool Context::WaitFor(Duration timeout) const {
  // Shared with the timer's function, which may already be under way when Stop is called and could
  // then outlast this call.
  auto handle = std::make_shared<detail::Waiter>();
  Register(handle.get(), 0);
  auto timer = SystemClock().AfterFunc(timeout, [handle] { handle->Claim(1); });
  int fired = handle->Wait();
  timer->Stop();
  Unregister(handle.get());
  return fired == 0;
}

OnDone::OnDone(Context ctx, std::function<void()> fn)
    : ctx_(std::move(ctx)), waiter_(std::make_unique<detail::Waiter>()) {
  // Set before Register, which claims the waiter at once when the context has already ended.
  waiter_->onFired = std::move(fn);
  ctx_.Register(waiter_.get(), 0);
}

// Once unregistered (under the context's lock) the waiter can no longer be claimed.
OnDone::~OnDone() { ctx_.Unregister(waiter_.get()); }

}  // namespace base
