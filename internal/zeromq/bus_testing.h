// Test helpers of the bus package (included by its tests only).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/protocol.h"
#include "internal/zeromq/socket.h"

namespace agent::zeromq::testing {

// A logger that keeps every line, debug included.
struct CapturedLog {
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "test", {sink}, nullptr}};

  // Lines whose "msg" is exactly `msg`.
  std::vector<std::string> With(const std::string& msg) const {
    std::vector<std::string> out;
    std::string needle = "\"msg\":\"" + msg + "\"";
    for (const std::string& l : sink->Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(const std::string& msg) const { return !With(msg).empty(); }
};

// A socket that records what is sent and never receives.
class RecordingSocket final : public Socket {
 public:
  base::Error Bind(const std::string&) override { return {}; }
  base::Error Connect(const std::string&) override { return {}; }
  base::Error Close() override { return {}; }
  base::Result<Frames> RecvMessage(int) override { return Frames{}; }
  base::Error SendMessage(const Frames& parts) override {
    if (fail_sends) return base::Error::New("send failed");
    sent.push_back(parts);
    return {};
  }
  base::Error SetRcvhwm(int) override { return {}; }
  base::Error SetRoutingID(const std::string&) override { return {}; }
  base::Error SetLinger(int) override { return {}; }
  base::Error SetIPv6(bool) override { return {}; }
  base::Result<std::string> LastEndpoint() override { return std::string("tcp://127.0.0.1:1"); }

  std::vector<Frames> sent;
  bool fail_sends = false;
};

class IdlePoller final : public Poller {
 public:
  void Add(Socket*, short) override {}
  base::Result<std::vector<Socket*>> Poll(base::Duration) override { return std::vector<Socket*>{}; }
};

// A raw libzmq peer socket.
inline std::unique_ptr<Socket> RawSocket(SocketType type, const std::string& identity = {}) {
  auto s = ZmqSockets().NewSocket(type);
  EXPECT_TRUE(s.ok());
  if (!identity.empty()) {
    EXPECT_FALSE((*s)->SetRoutingID(identity));
  }
  EXPECT_FALSE((*s)->SetLinger(0));
  return std::move(*s);
}

// Receives one message within `timeout`; nullopt when none came.
inline std::optional<Frames> RecvWithin(Socket& s, base::Duration timeout = std::chrono::seconds(5)) {
  auto p = ZmqSockets().NewPoller();
  p->Add(&s, kPollIn);
  auto ready = p->Poll(timeout);
  if (!ready.ok() || ready->empty()) return std::nullopt;
  auto m = s.RecvMessage(kDontWait);
  if (!m.ok() || m->empty()) return std::nullopt;
  return *m;
}

}  // namespace agent::zeromq::testing
