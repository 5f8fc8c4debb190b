#include "internal/zeromq/socket.h"

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>
#endif

namespace agent::zeromq {
namespace {

base::Error ZmqError(int number) { return base::Error::WithDetail(zmq_strerror(number), ZmqErrno{number}); }
base::Error ZmqError(const zmq::error_t& e) { return ZmqError(e.num()); }
base::Error NotASocket() { return ZmqError(ENOTSOCK); }

// SendMessageTaking hands parts of at least this size to the library without a copy.
constexpr size_t kTakenPartSize = size_t{64} << 10;

// The process's libzmq context. It is never terminated: terminating it would wait for every
// socket of every task, which a process on its way out must not do.
zmq::context_t& Context() {
  static auto* ctx = new zmq::context_t();
  return *ctx;
}

class ZmqSocket final : public Socket {
 public:
  explicit ZmqSocket(zmq::socket_t s) : s_(std::move(s)) {}

  zmq::socket_t& socket() { return s_; }

  base::Error Bind(const std::string& address) override {
    return Guard([&] { s_.bind(address); });
  }
  base::Error Connect(const std::string& address) override {
    return Guard([&] { s_.connect(address); });
  }
  base::Error Close() override {
    // zmq_close fails only for a handle that is not a socket; a closed one is skipped here.
    if (s_) s_.close();
    return {};
  }
  base::Result<Frames> RecvMessage(int flags) override {
    if (!s_) return NotASocket();
    Frames frames;
    size_t total = 0;
    try {
      zmq::recv_flags rf = (flags & kDontWait) ? zmq::recv_flags::dontwait : zmq::recv_flags::none;
      for (;;) {
        zmq::message_t part;
        // Only a receive that does not wait finds nothing; the rest of a message never does.
        if (!s_.recv(part, rf)) return Frames{};
        total += part.size();
        if (total > kMaxMessageSize) {
          // Too large: the rest of it is read, so that the next receive starts at a message of
          // its own, and nothing of it is kept.
          Frames().swap(frames);
        } else {
          frames.emplace_back(part.data<char>(), part.size());
        }
        if (!part.more()) break;
        // The rest of a message is there as soon as its first part is.
        rf = zmq::recv_flags::none;
      }
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
    if (total > kMaxMessageSize) {
      return base::Errorf("dropped a message of {} bytes: the bus carries at most {} bytes", total, kMaxMessageSize);
    }
    return frames;
  }
  base::Error SendMessage(const Frames& parts) override {
    if (!s_) return NotASocket();
    if (parts.empty()) return ZmqError(EINVAL);
    return Guard([&] {
      for (size_t i = 0; i < parts.size(); ++i) {
        zmq::send_flags f = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!s_.send(zmq::const_buffer(parts[i].data(), parts[i].size()), f)) {
          throw zmq::error_t();
        }
      }
    });
  }
  base::Error SendMessageTaking(Frames& parts) override {
    if (!s_) return NotASocket();
    if (parts.empty()) return ZmqError(EINVAL);
    return Guard([&] {
      for (size_t i = 0; i < parts.size(); ++i) {
        zmq::send_flags f = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (parts[i].size() < kTakenPartSize) {
          if (!s_.send(zmq::const_buffer(parts[i].data(), parts[i].size()), f)) throw zmq::error_t();
          continue;
        }
        // The library frees the part (from its own thread) once it is written out.
        auto* owned = new std::string(std::move(parts[i]));
        zmq::message_t msg(owned->data(), owned->size(), [](void*, void* hint) { delete static_cast<std::string*>(hint); },
                           owned);
        bool sent = false;
        try {
          sent = s_.send(msg, f).has_value();
        } catch (...) {
          parts[i] = std::move(*owned);  // msg still owns the emptied string, and frees it
          throw;
        }
        if (!sent) {
          parts[i] = std::move(*owned);
          throw zmq::error_t();
        }
      }
    });
  }
  base::Error SetRcvhwm(int count) override {
    return Guard([&] { s_.set(zmq::sockopt::rcvhwm, count); });
  }
  base::Error SetRoutingID(const std::string& id) override {
    return Guard([&] { s_.set(zmq::sockopt::routing_id, zmq::const_buffer(id.data(), id.size())); });
  }
  base::Error SetLinger(int millis) override {
    return Guard([&] { s_.set(zmq::sockopt::linger, millis); });
  }
  base::Error SetIPv6(bool enabled) override {
    return Guard([&] { s_.set(zmq::sockopt::ipv6, enabled); });
  }
  base::Error SetImmediate(bool enabled) override {
    return Guard([&] { s_.set(zmq::sockopt::immediate, enabled); });
  }
  base::Error SetSendTimeout(base::Duration d) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return Guard([&] { s_.set(zmq::sockopt::sndtimeo, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX))); });
  }
  base::Result<std::string> LastEndpoint() override {
    if (!s_) return NotASocket();
    try {
      // Read as text of at most 1024 bytes; libzmq counts the terminating zero.
      std::string out = s_.get(zmq::sockopt::last_endpoint, 1024);
      while (!out.empty() && out.back() == '\0') out.pop_back();
      return out;
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
  }

  // Input already queued, found without a system call.
  bool Readable() {
    if (!s_) return false;
    try {
      return (s_.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0;
    } catch (const zmq::error_t&) {
      return false;
    }
  }

 private:
  template <class F>
  base::Error Guard(F&& f) {
    if (!s_) return NotASocket();
    try {
      f();
      return {};
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
  }
  zmq::socket_t s_;
};

class ZmqPoller final : public Poller {
 public:
  void Add(Socket* socket, short events) override { items_.push_back({static_cast<ZmqSocket*>(socket), events}); }

  base::Result<std::vector<Socket*>> Poll(base::Duration timeout) override {
    std::vector<Socket*> ready;
    // A socket with a message already queued is ready without waiting.
    for (const Item& it : items_) {
      if ((it.events & kPollIn) && it.socket->Readable()) ready.push_back(it.socket);
    }
    if (!ready.empty()) return ready;
    std::vector<zmq::pollitem_t> items;
    items.reserve(items_.size());
    for (const Item& it : items_) {
      short ev = (it.events & kPollIn) ? ZMQ_POLLIN : 0;
      items.push_back(zmq::pollitem_t{it.socket->socket().handle(), 0, ev, 0});
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    if (ms.count() < 0) ms = std::chrono::milliseconds(0);
    try {
      zmq::poll(items, ms);
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].revents & ZMQ_POLLIN) ready.push_back(items_[i].socket);
    }
    return ready;
  }

 private:
  struct Item {
    ZmqSocket* socket;
    short events;
  };
  std::vector<Item> items_;
};

// A socket's notification handle (ZMQ_FD); none for a handle that is not a socket any more.
std::optional<zmq::fd_t> NotificationHandle(ZmqSocket& s) {
  try {
    return s.socket().get(zmq::sockopt::fd);
  } catch (const zmq::error_t&) {
    return std::nullopt;
  }
}

// A watch set over each socket's notification handle (ZMQ_FD): one poll of the handles per wait,
// and a look at the queued input (ZMQ_EVENTS, a system call of its own) only for the sockets whose
// handle fired, the ones just added and the ones last returned. The handle tells of news only once
// (libzmq's commands to the socket, read by that look), so a socket returned ready, whose input the
// caller may not have taken whole, is looked at again at the next wait.
class ZmqWatch final : public Watch {
 public:
  void Add(Socket* socket) override {
    auto* s = static_cast<ZmqSocket*>(socket);
    if (auto fd = NotificationHandle(*s)) items_.push_back(Item{s, *fd, true});
  }
  void Remove(Socket* socket) override {
    std::erase_if(items_, [&](const Item& it) { return it.socket == socket; });
  }
  base::Result<std::vector<Socket*>> Wait(base::Duration timeout) override {
    std::vector<Socket*> ready = Look();
    if (!ready.empty()) return ready;
    polled_.clear();
    for (const Item& it : items_) polled_.push_back(zmq::pollitem_t{nullptr, it.fd, ZMQ_POLLIN, 0});
    auto ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(0));
    try {
      zmq::poll(polled_, ms);
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
    for (size_t i = 0; i < items_.size(); ++i) items_[i].look = (polled_[i].revents & ZMQ_POLLIN) != 0;
    return Look();
  }

 private:
  struct Item {
    ZmqSocket* socket;
    zmq::fd_t fd;
    bool look;  // its queued input is to be looked at in the next wait
  };
  // The sockets to look at that have input queued; each returned one is looked at again next time.
  std::vector<Socket*> Look() {
    std::vector<Socket*> ready;
    for (Item& it : items_) {
      if (!it.look) continue;
      it.look = it.socket->Readable();
      if (it.look) ready.push_back(it.socket);
    }
    return ready;
  }
  std::vector<Item> items_;
  std::vector<zmq::pollitem_t> polled_;
};

#ifdef __linux__
// The same watch over an epoll set, which takes a socket's handle while another thread waits on
// it: a sender adds its client's socket itself, and the task that waits for the replies is not
// woken for it. libzmq signals the handle only for news that comes after the socket last found
// nothing to read, so the add looks at the socket first: that arms the signal, and input already
// there wakes the wait through an event handle of the set's own.
class EpollWatch final : public Watch {
 public:
  EpollWatch() : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ >= 0 && wake_ >= 0) (void)epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  }
  ~EpollWatch() override {
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
  }
  EpollWatch(const EpollWatch&) = delete;
  EpollWatch& operator=(const EpollWatch&) = delete;

  void Add(Socket* socket) override {
    auto* s = static_cast<ZmqSocket*>(socket);
    std::optional<zmq::fd_t> fd = NotificationHandle(*s);
    if (!fd) return;
    std::lock_guard lock(mu_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = s;
    // A handle the set could not take is looked at in every wait, and the waits are cut short.
    const bool inSet = epoll_ >= 0 && wake_ >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, *fd, &ev) == 0;
    items_[s] = Item{*fd, true, inSet};
    if (!inSet) ++outside_;
    if (inSet && s->Readable()) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);  // a full counter means a wake-up is pending anyway
    }
  }
  void Remove(Socket* socket) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(static_cast<ZmqSocket*>(socket));
    if (it == items_.end()) return;
    if (it->second.inSet) {
      (void)epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);  // a closed handle has left the set already
    } else {
      --outside_;
    }
    items_.erase(it);
  }
  base::Result<std::vector<Socket*>> Wait(base::Duration timeout) override {
    std::vector<Socket*> ready = Look();
    if (!ready.empty()) return ready;
    auto ms = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(timeout), std::chrono::milliseconds(0));
    {
      std::lock_guard lock(mu_);
      if (outside_ > 0) ms = std::min(ms, kOutsideSlice);
    }
    const int n = epoll_ >= 0 ? epoll_wait(epoll_, events_, kEvents, static_cast<int>(std::min<int64_t>(ms.count(), INT32_MAX))) : 0;
    if (epoll_ < 0) std::this_thread::sleep_for(ms);
    if (n < 0 && errno != EINTR) return ZmqError(errno);
    {
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (!events_[i].data.ptr) {
          uint64_t count = 0;
          (void)!::read(wake_, &count, sizeof count);
          continue;
        }
        auto it = items_.find(static_cast<ZmqSocket*>(events_[i].data.ptr));
        if (it != items_.end()) it->second.look = true;
      }
    }
    return Look();
  }
  bool AddsWhileWaiting() const override { return true; }

 private:
  static constexpr int kEvents = 64;
  static constexpr std::chrono::milliseconds kOutsideSlice{10};
  struct Item {
    zmq::fd_t fd;
    bool look;   // its queued input is to be looked at in the next wait
    bool inSet;  // its handle is in the epoll set
  };
  // As ZmqWatch's. The sockets are looked at under the lock: one that a sender adds is its own no
  // more, and the lock hands it over.
  std::vector<Socket*> Look() {
    std::vector<Socket*> ready;
    std::lock_guard lock(mu_);
    for (auto& [socket, it] : items_) {
      if (!it.look) continue;
      const bool input = socket->Readable();
      if (it.inSet) it.look = input;
      if (input) ready.push_back(socket);
    }
    return ready;
  }
  const int epoll_;
  const int wake_;
  std::mutex mu_;
  std::unordered_map<ZmqSocket*, Item> items_;
  size_t outside_ = 0;  // items whose handle the set did not take
  epoll_event events_[kEvents];
};
#endif

class ZmqFactory final : public SocketFactory {
 public:
  base::Result<std::unique_ptr<Socket>> NewSocket(SocketType type) override {
    try {
      zmq::socket_t s(Context(), type == SocketType::kRouter ? zmq::socket_type::router : zmq::socket_type::dealer);
      s.set(zmq::sockopt::maxmsgsize, static_cast<int64_t>(kMaxMessageSize));
      return std::unique_ptr<Socket>(std::make_unique<ZmqSocket>(std::move(s)));
    } catch (const zmq::error_t& e) {
      return ZmqError(e);
    }
  }
  std::unique_ptr<Poller> NewPoller() override { return std::make_unique<ZmqPoller>(); }
  std::unique_ptr<Watch> NewWatch() override {
#ifdef __linux__
    return std::make_unique<EpollWatch>();
#else
    return std::make_unique<ZmqWatch>();
#endif
  }
};

// Any factory's watch set: a poller of its own built for every wait.
class PollerWatch final : public Watch {
 public:
  explicit PollerWatch(SocketFactory& sockets) : sockets_(sockets) {}
  void Add(Socket* socket) override { items_.push_back(socket); }
  void Remove(Socket* socket) override { std::erase(items_, socket); }
  base::Result<std::vector<Socket*>> Wait(base::Duration timeout) override {
    auto poller = sockets_.NewPoller();
    for (Socket* s : items_) poller->Add(s, kPollIn);
    return poller->Poll(timeout);
  }

 private:
  SocketFactory& sockets_;
  std::vector<Socket*> items_;
};

}  // namespace

std::unique_ptr<Watch> SocketFactory::NewWatch() { return std::make_unique<PollerWatch>(*this); }

std::optional<WakePair> NewWakePair(SocketFactory& sockets, std::string_view prefix) {
  static std::atomic<uint64_t> next{0};
  const std::string address = "inproc://" + std::string(prefix) + std::to_string(++next);
  auto in = sockets.NewSocket(SocketType::kDealer);
  auto out = sockets.NewSocket(SocketType::kDealer);
  if (!in.ok() || !out.ok() || (*in)->SetLinger(0) || (*out)->SetLinger(0) || (*in)->Bind(address) ||
      (*out)->Connect(address)) {
    return std::nullopt;
  }
  return WakePair{std::move(*in), std::move(*out)};
}

void DrainWakeUps(Socket& in) {
  for (;;) {
    auto m = in.RecvMessage(kDontWait);
    if (!m.ok() || m->empty()) return;
  }
}

SocketFactory& ZmqSockets() {
  static ZmqFactory f;
  return f;
}

}  // namespace agent::zeromq
