// Channels between tasks, with Go's semantics: a capacity of 0 hands a value over only to a
// receiver that is waiting at that moment; a larger capacity buffers that many values. Close
// wakes every receiver; values already buffered are still received after it. A Channel is a cheap
// handle: copies share one queue.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "libs/base/context.h"
#include "libs/base/waiter.h"

namespace base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->capacity = capacity; }

  // Places the value without waiting: into a waiting receiver's hands or into free buffer room.
  // False when neither is there, or the channel is closed.
  bool TrySend(T value) const { return SendImpl(value, nullptr); }
  // TrySend of each value in [first, last) in turn under one lock, up to the first that finds no
  // room (or a closed channel). The values placed are moved from; returns the first not placed.
  template <class It>
  It TrySendRange(It first, It last) const;
  // Waits until the value is placed; false when the channel is or gets closed.
  bool Send(T value) const {
    Context bg = Context::Background();
    return SendImpl(value, &bg);
  }
  // Waits until the value is placed or `ctx` ends; false when it was not placed.
  bool Send(const Context& ctx, T value) const { return SendImpl(value, &ctx); }

  // Waits for a value; nullopt once the channel is closed and empty.
  std::optional<T> Recv() const {
    Context bg = Context::Background();
    return RecvImpl(&bg);
  }
  // Waits for a value or the end of `ctx`; nullopt when closed and empty, or when ctx ended.
  std::optional<T> Recv(const Context& ctx) const { return RecvImpl(&ctx); }
  // A value when one can be had at once.
  std::optional<T> TryRecv() const { return RecvImpl(nullptr); }

  // Closes the channel; further sends fail. Closing twice does nothing.
  void Close() const;
  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->buffer.size();
  }
  size_t Cap() const { return s_->capacity; }

  // Select support. A receive registration is claimed by a sender (with the value deposited) or
  // by Close (with no value and `closed` set).
  struct RecvSlot {
    detail::Waiter* waiter;
    int index;
    std::optional<T>* value;
    bool* closed;
  };
  // Takes a value (or the closed state) at once when one is there; otherwise leaves a
  // registration behind. Returns true when the waiter was claimed here.
  bool PollOrRegister(const RecvSlot& slot) const;
  void Unregister(detail::Waiter* w) const;
  // Non-blocking receive for Select's first pass: true when it produced an outcome.
  bool Poll(std::optional<T>& value, bool& closed) const;

  bool operator==(const Channel& o) const { return s_ == o.s_; }

 private:
  struct SendSlot {
    detail::Waiter* waiter;
    int index;
    T* value;
    bool* delivered;
  };
  struct State {
    mutable std::mutex mu;
    size_t capacity = 0;
    bool closed = false;
    std::deque<T> buffer;
    std::list<RecvSlot> receivers;
    std::list<SendSlot> senders;
  };

  // Under the lock: hands `value` to a waiting receiver. Receivers whose select already fired
  // elsewhere are skipped.
  static bool HandToReceiver(State& s, T& value) {
    while (!s.receivers.empty()) {
      RecvSlot r = s.receivers.front();
      s.receivers.pop_front();
      if (r.waiter->Claim(r.index, [&] { *r.value = std::move(value); })) return true;
    }
    return false;
  }
  // Under the lock: takes a value from a waiting sender into `out`.
  static bool TakeFromSender(State& s, std::optional<T>& out) {
    while (!s.senders.empty()) {
      SendSlot snd = s.senders.front();
      s.senders.pop_front();
      if (snd.waiter->Claim(snd.index, [&] {
            out = std::move(*snd.value);
            *snd.delivered = true;
          }))
        return true;
    }
    return false;
  }
  // Under the lock: an outcome for a receiver, when there is one.
  static bool TakeNow(State& s, std::optional<T>& value, bool& closed) {
    if (!s.buffer.empty()) {
      value = std::move(s.buffer.front());
      s.buffer.pop_front();
      std::optional<T> refill;
      if (TakeFromSender(s, refill)) s.buffer.push_back(std::move(*refill));
      return true;
    }
    if (TakeFromSender(s, value)) return true;
    if (s.closed) {
      closed = true;
      return true;
    }
    return false;
  }

  bool SendImpl(T& value, const Context* ctx) const;
  std::optional<T> RecvImpl(const Context* ctx) const;

  std::shared_ptr<State> s_;
};

template <class T>
void Channel<T>::Close() const {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  for (RecvSlot& r : s_->receivers) r.waiter->Claim(r.index, [&] { *r.closed = true; });
  s_->receivers.clear();
  for (SendSlot& snd : s_->senders) snd.waiter->Claim(snd.index);
  s_->senders.clear();
}

template <class T>
template <class It>
It Channel<T>::TrySendRange(It first, It last) const {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return first;
  for (; first != last; ++first) {
    if (HandToReceiver(*s_, *first)) continue;
    if (s_->buffer.size() >= s_->capacity) break;
    s_->buffer.push_back(std::move(*first));
  }
  return first;
}

template <class T>
bool Channel<T>::SendImpl(T& value, const Context* ctx) const {
  // Made only for a sender that waits.
  std::shared_ptr<detail::Waiter> waiter;
  bool delivered = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    if (HandToReceiver(*s_, value)) return true;
    if (s_->buffer.size() < s_->capacity) {
      s_->buffer.push_back(std::move(value));
      return true;
    }
    if (!ctx) return false;
    waiter = std::make_shared<detail::Waiter>();
    s_->senders.push_back(SendSlot{waiter.get(), 0, &value, &delivered});
  }
  ctx->Register(waiter.get(), 1);
  waiter->Wait();
  ctx->Unregister(waiter.get());
  std::lock_guard lock(s_->mu);
  s_->senders.remove_if([&](const SendSlot& snd) { return snd.waiter == waiter.get(); });
  return delivered;
}

template <class T>
std::optional<T> Channel<T>::RecvImpl(const Context* ctx) const {
  std::optional<T> value;
  bool closed = false;
  // Made only for a receiver that waits.
  std::shared_ptr<detail::Waiter> waiter;
  {
    std::lock_guard lock(s_->mu);
    if (TakeNow(*s_, value, closed)) return value;
    if (!ctx) return std::nullopt;
    waiter = std::make_shared<detail::Waiter>();
    s_->receivers.push_back(RecvSlot{waiter.get(), 0, &value, &closed});
  }
  ctx->Register(waiter.get(), 1);
  waiter->Wait();
  ctx->Unregister(waiter.get());
  Unregister(waiter.get());
  return value;
}

template <class T>
bool Channel<T>::Poll(std::optional<T>& value, bool& closed) const {
  std::lock_guard lock(s_->mu);
  return TakeNow(*s_, value, closed);
}

template <class T>
bool Channel<T>::PollOrRegister(const RecvSlot& slot) const {
  std::lock_guard lock(s_->mu);
  // Taking and claiming happen together, so nothing leaves the channel for a select that has
  // already fired elsewhere.
  if (slot.waiter->ClaimIf(slot.index, [&] { return TakeNow(*s_, *slot.value, *slot.closed); })) return true;
  if (slot.waiter->Fired() < 0) s_->receivers.push_back(slot);
  return false;
}

template <class T>
void Channel<T>::Unregister(detail::Waiter* w) const {
  std::lock_guard lock(s_->mu);
  s_->receivers.remove_if([w](const RecvSlot& r) { return r.waiter == w; });
}

}  // namespace base
