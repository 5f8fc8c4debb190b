// Waits on several channels and contexts at once and runs the handler of the one that is ready,
// picking at random among those ready together, as Go's select does.
//
//   base::Select()
//       .Recv(jobs, [&](std::optional<Job> job) { ... })   // nullopt: the channel was closed
//       .Recv(ticker.C(), [&](auto) { ... })
//       .Done(ctx, [&] { ... })
//       .Wait();
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "libs/base/channel.h"
#include "libs/base/context.h"
#include "libs/base/random.h"
#include "libs/base/waiter.h"

namespace base {

class Select {
 public:
  template <class T, class F>
  Select& Recv(const Channel<T>& ch, F&& handler) {
    cases_.push_back(std::make_unique<RecvCase<T>>(ch, std::function<void(std::optional<T>)>(std::forward<F>(handler))));
    return *this;
  }
  Select& Done(const Context& ctx, std::function<void()> handler) {
    cases_.push_back(std::make_unique<DoneCase>(ctx, std::move(handler)));
    return *this;
  }
  // Runs when no other case is ready at once; Wait then never blocks.
  Select& Default(std::function<void()> handler) {
    default_ = std::move(handler);
    return *this;
  }

  // Blocks until a case is ready, runs its handler and returns its position (in the order the
  // cases were added); -1 when the default ran.
  int Wait() {
    std::vector<size_t> order(cases_.size());
    std::iota(order.begin(), order.end(), 0);
    Shuffle(order);
    for (size_t i : order) {
      if (cases_[i]->Poll()) {
        cases_[i]->Run();
        return static_cast<int>(i);
      }
    }
    if (default_) {
      default_();
      return -1;
    }
    detail::Waiter w;
    size_t registered = 0;
    for (size_t i : order) {
      ++registered;
      if (cases_[i]->Register(&w, static_cast<int>(i))) break;
    }
    int fired = w.Wait();
    for (size_t k = 0; k < registered; ++k) cases_[order[k]]->Unregister(&w);
    cases_[fired]->Run();
    return fired;
  }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool Poll() = 0;
    virtual bool Register(detail::Waiter* w, int index) = 0;
    virtual void Unregister(detail::Waiter* w) = 0;
    virtual void Run() = 0;
  };
  template <class T>
  struct RecvCase final : Case {
    RecvCase(Channel<T> c, std::function<void(std::optional<T>)> h) : ch(std::move(c)), handler(std::move(h)) {}
    bool Poll() override { return ch.Poll(value, closed); }
    bool Register(detail::Waiter* w, int index) override {
      return ch.PollOrRegister(typename Channel<T>::RecvSlot{w, index, &value, &closed});
    }
    void Unregister(detail::Waiter* w) override { ch.Unregister(w); }
    void Run() override { handler(std::move(value)); }
    Channel<T> ch;
    std::function<void(std::optional<T>)> handler;
    std::optional<T> value;
    bool closed = false;
  };
  struct DoneCase final : Case {
    DoneCase(Context c, std::function<void()> h) : ctx(std::move(c)), handler(std::move(h)) {}
    bool Poll() override { return ctx.Done(); }
    bool Register(detail::Waiter* w, int index) override {
      ctx.Register(w, index);
      return w->Fired() == index;
    }
    void Unregister(detail::Waiter* w) override { ctx.Unregister(w); }
    void Run() override {
      if (handler) handler();
    }
    Context ctx;
    std::function<void()> handler;
  };

  std::vector<std::unique_ptr<Case>> cases_;
  std::function<void()> default_;
};

}  // namespace base
