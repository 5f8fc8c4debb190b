#include "internal/zeromq/clientpool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/zeromq/bus_testing.h"
#include "libs/base/channel.h"
#include "libs/base/context.h"

namespace agent::zeromq {
namespace {

using testing::CapturedLog;
using testing::RawSocket;
using testing::RecvWithin;

// A broker played by a ROUTER socket: the test sees each request with its client's address and
// answers it (or not) as it likes.
struct ScriptedBroker {
  ScriptedBroker() {
    EXPECT_FALSE(router->Bind("tcp://127.0.0.1:0"));
    auto endpoint = router->LastEndpoint();
    EXPECT_TRUE(endpoint.ok());
    cfg.Broker.Host = "127.0.0.1";
    cfg.Broker.Port = endpoint.ok() ? endpoint->substr(endpoint->rfind(':') + 1) : "";
  }
  // The next request: [client address, "", "MDPC01", service, frames...].
  std::optional<Frames> Next(base::Duration wait = std::chrono::seconds(5)) { return RecvWithin(*router, wait); }
  void Reply(const Frames& request, const std::string& text) {
    EXPECT_FALSE(router->SendMessage({request[0], "", std::string(kMdpClient), request[3], text}));
  }
  std::unique_ptr<Socket> router = RawSocket(SocketType::kRouter);
  Config cfg;
};

struct Outcomes {
  // Tells what each request ended with, its value after `tag`.
  PooledReply Sink(std::string tag = "") {
    return [ch = ch, tag](base::Result<std::string> r) {
      if (r.ok()) r = base::Result<std::string>(tag + *r);
      EXPECT_TRUE(ch.TrySend(std::move(r)));
    };
  }
  std::optional<base::Result<std::string>> Next(base::Duration wait = std::chrono::seconds(5)) {
    return ch.Recv(base::Context::WithTimeout(base::Context::Background(), wait));
  }
  base::Channel<base::Result<std::string>> ch{16};
};

size_t ThreadsOfTheProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::unique_ptr<ClientPool> Pool(const ScriptedBroker& broker, const CapturedLog& log, base::Duration wait,
                                 ClientPool::Limits limits) {
  Config cfg = broker.cfg;
  return std::make_unique<ClientPool>([cfg] { return cfg; }, log.logger, nullptr, wait, limits);
}

TEST(ClientPool, RepliesReachTheirRequestOverOneReusedClientWithoutNewThreads) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::seconds(5), {4, 4});
  Outcomes out;
  std::string address;
  size_t threads = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(pool->Send("svc", {"body-" + std::to_string(i), std::string("\0x", 2)}, out.Sink()));
    auto req = broker.Next();
    ASSERT_TRUE(req);
    // The frames as any client sends them.
    ASSERT_EQ(req->size(), 6u);
    EXPECT_EQ((Frames(req->begin() + 1, req->end())),
              (Frames{"", "MDPC01", "svc", "body-" + std::to_string(i), std::string("\0x", 2)}));
    if (i == 0) address = (*req)[0];
    EXPECT_EQ((*req)[0], address) << "a new client for request " << i;
    broker.Reply(*req, "ack-" + std::to_string(i));
    auto got = out.Next();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->ok()) << got->error().Text();
    EXPECT_EQ(**got, "[\"ack-" + std::to_string(i) + "\"]");
    // The pool's one task is running from the first request on; no request adds a thread.
    if (i == 0) threads = ThreadsOfTheProcess();
    EXPECT_LE(ThreadsOfTheProcess(), threads) << "request " << i;
  }
  auto stats = pool->Snapshot();
  EXPECT_EQ(stats.connects, 1u);
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.inFlight, 0u);
}

TEST(ClientPool, PastTheBoundARequestIsRefusedWithoutBeingSent) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::seconds(5), {2, 2});
  Outcomes out;
  std::vector<Frames> held;
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pool->Send("svc", {"held"}, out.Sink()));
    auto req = broker.Next();
    ASSERT_TRUE(req);
    held.push_back(*req);
  }
  base::Error err = pool->Send("svc", {"third"}, out.Sink());
  EXPECT_TRUE(base::Is(err, errClientPoolFull)) << err.Text();
  EXPECT_EQ(err.Text(), "too many bus requests wait for their reply");
  EXPECT_FALSE(broker.Next(std::chrono::milliseconds(200))) << "the refused request was sent";
  EXPECT_FALSE(out.Next(std::chrono::milliseconds(50))) << "a refused request was answered";
  // An answer makes room again, and its client carries the next request.
  broker.Reply(held[0], "ok");
  ASSERT_TRUE(out.Next());
  ASSERT_FALSE(pool->Send("svc", {"fourth"}, out.Sink()));
  auto req = broker.Next();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)[0], held[0][0]);
  EXPECT_EQ(pool->Snapshot().connects, 2u);
}

TEST(ClientPool, AClientWhoseWaitRanOutIsClosedSoThatItsLateReplyReachesNobody) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::milliseconds(200), {4, 4});
  Outcomes out;
  ASSERT_FALSE(pool->Send("svc", {"first"}, out.Sink()));
  auto first = broker.Next();
  ASSERT_TRUE(first);
  auto expired = out.Next();
  ASSERT_TRUE(expired);
  ASSERT_FALSE(expired->ok());
  EXPECT_TRUE(base::Is(expired->error(), errClientRecvTimedOut));
  EXPECT_TRUE(log.Has("client didn't receive a reply within the expiry time"));
  // The late reply to the first request goes to a client that no longer exists.
  broker.Reply(*first, "late");
  ASSERT_FALSE(pool->Send("svc", {"second"}, out.Sink()));
  auto second = broker.Next();
  ASSERT_TRUE(second);
  EXPECT_NE((*second)[0], (*first)[0]) << "the expired client was reused";
  broker.Reply(*second, "mine");
  auto got = out.Next();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, "[\"mine\"]");
  auto stats = pool->Snapshot();
  EXPECT_EQ(stats.expired, 1u);
  EXPECT_EQ(stats.connects, 2u);
}

TEST(ClientPool, ManyRequestsWaitTogetherAndEachGetsItsOwnReply) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::seconds(5), {8, 8});
  Outcomes out;
  std::vector<Frames> reqs;
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(pool->Send("svc", {std::to_string(i)}, out.Sink(std::to_string(i) + ":")));
  }
  for (int i = 0; i < 8; ++i) {
    auto req = broker.Next();
    ASSERT_TRUE(req);
    reqs.push_back(*req);
  }
  // Answered in reverse order, each with its own body.
  std::set<std::string> want, got;
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    broker.Reply(*it, "re-" + (*it)[4]);
    want.insert((*it)[4] + ":[\"re-" + (*it)[4] + "\"]");
  }
  for (int i = 0; i < 8; ++i) {
    auto r = out.Next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->ok());
    got.insert(**r);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pool->Snapshot().idle, 8u);
}

}  // namespace
}  // namespace agent::zeromq
