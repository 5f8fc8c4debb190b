/*
 * Drives a ClientPool against brokers played over real loopback TCP sockets and checks which
 * client each request used and how it ended. In the scripted tests the test thread plays the
 * broker itself: Send, take the request from the router, Reply, then read the outcome from a
 * channel. The load tests use a broker with a thread of its own and count outcomes instead.
 * Callbacks run on the pool's task or on executor threads, so results come back through channels
 * or under a mutex, and waits for them have time limits, so that a lost reply fails a test instead
 * of hanging it.
 */
#include "internal/zeromq/clientpool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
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
  // A ROUTER socket sends to the peer named by the first frame, so request[0] brings the reply
  // back to the client that asked. The service name is echoed from request[3], which means
  // `request` must be a message as Next returns it, with its address frame still in front.
  void Reply(const Frames& request, const std::string& text) {
    EXPECT_FALSE(router->SendMessage({request[0], "", std::string(kMdpClient), request[3], text}));
  }
  std::unique_ptr<Socket> router = RawSocket(SocketType::kRouter);
  Config cfg;
};

struct Outcomes {
  // Tells what each request ended with, its value after `tag`.
  PooledReply Sink(std::string tag = "") {
    // The callback holds its own copy of the channel, and copies share one queue: what is sent
    // here comes out of Next. Only a successful value gets the tag; an error passes through
    // unchanged, so that tests can still match it with base::Is.
    return [ch = ch, tag](base::Result<std::string> r) {
      if (r.ok()) r = base::Result<std::string>(tag + *r);
      EXPECT_TRUE(ch.TrySend(std::move(r)));
    };
  }
  std::optional<base::Result<std::string>> Next(base::Duration wait = std::chrono::seconds(5)) {
    return ch.Recv(base::Context::WithTimeout(base::Context::Background(), wait, base::SystemClock()));
  }
  // Sink uses TrySend and expects it to succeed, so a test must not leave more than 16 outcomes
  // unread. The largest number outstanding here is 8.
  base::Channel<base::Result<std::string>> ch{16};
};

// Linux lists one directory entry per thread under /proc/self/task, so the count covers the whole
// process, the threads of the ZeroMQ library included.
size_t ThreadsOfTheProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::unique_ptr<ClientPool> Pool(const ScriptedBroker& broker, const CapturedLog& log, base::Duration wait,
                                 ClientPool::Limits limits, ClientPool::Executor executor = nullptr) {
  // The configuration is copied into the function given to the pool, so the pool keeps the same
  // broker address for its whole life. A test that moves the broker builds its pool itself.
  Config cfg = broker.cfg;
  return std::make_unique<ClientPool>([cfg] { return cfg; }, log.logger, nullptr, wait, limits, nullptr,
                                      std::move(executor));
}

TEST(ClientPool, RepliesReachTheirRequestOverOneReusedClientWithoutNewThreads) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 4, .maxIdle = 4});
  Outcomes out;
  std::string address;
  size_t threads = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(pool->Send("svc", {"body-" + std::to_string(i), std::string("\0x", 2)}, out.Sink()));
    auto req = broker.Next();
    ASSERT_TRUE(req);
    // The frames as any client sends them.
    ASSERT_EQ(req->size(), 6u);
    // The comparison leaves out the first frame, the client's address, which the ROUTER socket
    // adds. The body frame with a zero byte shows that frames are passed on by length and not cut
    // at the first zero.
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
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 2, .maxIdle = 2});
  Outcomes out;
  std::vector<Frames> held;
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pool->Send("svc", {"held"}, out.Sink()));
    auto req = broker.Next();
    ASSERT_TRUE(req);
    held.push_back(*req);
  }
  // Both slots of the service are taken, since neither held request has been answered, and no hold
  // is asked for, so the third Send has to fail at once.
  base::Error err = pool->Send("svc", {"third"}, out.Sink());
  EXPECT_TRUE(base::Is(err, errClientPoolFull)) << err.Text();
  EXPECT_EQ(err.Text(), "too many bus requests wait for their reply");
  EXPECT_FALSE(broker.Next(std::chrono::milliseconds(200))) << "the refused request was sent";
  EXPECT_FALSE(out.Next(std::chrono::milliseconds(50))) << "a refused request was answered";
  // An answer makes room again, and its client carries the next request.
  broker.Reply(held[0], "ok");
  // The outcome is awaited before the next Send because the test counts on the slot and the client
  // being given back by the time the callback runs. The second client is still waiting for its
  // reply, so the only idle one is that of held[0], and the addresses must match.
  ASSERT_TRUE(out.Next());
  ASSERT_FALSE(pool->Send("svc", {"fourth"}, out.Sink()));
  auto req = broker.Next();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)[0], held[0][0]);
  EXPECT_EQ(pool->Snapshot().connects, 2u);
}

// The broker's port moves (the shell restarted on another): idle clients connected to the old
// one are closed, not handed the next request.
TEST(ClientPool, IdleClientsOfABrokerThatMovedAreNotReused) {
  CapturedLog log;
  ScriptedBroker first, second;
  std::mutex mu;
  Config current = first.cfg;
  // The function reads `current` at each call instead of keeping a copy, so the change made under
  // `mu` further down is what the pool sees at the next Send.
  ClientPool pool(
      [&] {
        std::lock_guard lock(mu);
        return current;
      },
      log.logger, nullptr, std::chrono::seconds(5), {.maxIdle = 4});
  Outcomes out;
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(pool.Send("svc", {"to first"}, out.Sink()));
    auto req = first.Next();
    ASSERT_TRUE(req);
    first.Reply(*req, "ok");
    ASSERT_TRUE(out.Next());
  }
  ASSERT_EQ(pool.Snapshot().idle, 1u);
  {
    std::lock_guard lock(mu);
    current = second.cfg;
  }
  ASSERT_FALSE(pool.Send("svc", {"to second"}, out.Sink()));
  auto req = second.Next();
  ASSERT_TRUE(req) << "the request went to the broker that is gone";
  EXPECT_EQ(req->back(), "to second");
  EXPECT_FALSE(first.Next(std::chrono::milliseconds(100)));
  second.Reply(*req, "ok");
  ASSERT_TRUE(out.Next());
  // One client was made for each broker. The single idle one is the second broker's: had the first
  // broker's client been kept, the count would be 2.
  EXPECT_EQ(pool.Snapshot().connects, 2u);
  EXPECT_EQ(pool.Snapshot().idle, 1u);
}

TEST(ClientPool, AClientWhoseWaitRanOutIsClosedSoThatItsLateReplyReachesNobody) {
  CapturedLog log;
  ScriptedBroker broker;
  auto pool = Pool(broker, log, std::chrono::milliseconds(200), {.maxInFlightPerService = 4, .maxIdle = 4});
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
  // This request has the same 200 ms wait as the first, so the broker's part has to be done within
  // that time for "mine" to arrive.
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
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 8, .maxIdle = 8});
  Outcomes out;
  std::vector<Frames> reqs;
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(pool->Send("svc", {std::to_string(i)}, out.Sink(std::to_string(i) + ":")));
  }
  // Each request travels over its own connection, so they may reach the broker in another order
  // than they were sent. Request and reply are therefore matched by the body in frame 4 and
  // compared as sets: request "3" must end as 3:["re-3"], where the tag comes from its own
  // callback and the rest from the broker.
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

// A broker that answers every request of the services in `served` at once, from a thread of its
// own, and never answers the others; it counts what it answered.
struct AnsweringBroker : ScriptedBroker {
  explicit AnsweringBroker(std::set<std::string> served) : served(std::move(served)) {
    // The thread starts in the constructor's body, when the router and all members it uses exist.
    // From then on it alone uses the router, since a ZeroMQ socket must not be shared between
    // threads: a test with this broker must not call Next or Reply itself. Inside the lambda
    // `this->served` is needed because the plain name means the constructor's parameter.
    task = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short wait bounds how long the loop takes to notice a stop request: about 50 ms when
        // no request comes.
        auto req = Next(std::chrono::milliseconds(50));
        if (!req) continue;
        if (this->served.count((*req)[3])) {
          Reply(*req, "ok");
          ++answered;
        }
      }
    });
  }
  ~AnsweringBroker() { task.request_stop(); }
  std::set<std::string> served;
  std::atomic<int> answered{0};
  // Has to stay the last member: members are destroyed in reverse order, so the thread is joined
  // before `served`, `answered` and the base's router go away.
  std::jthread task;
};

// A pooled request's outcome counted by kind.
struct Tally {
  PooledReply Sink() {
    return [this](base::Result<std::string> r) {
      std::lock_guard lock(mu);
      if (r.ok()) {
        ++acked;
      } else if (base::Is(r.error(), errClientRecvTimedOut)) {
        ++expired;
      } else {
        ++failed;
      }
      cv.notify_all();
    };
  }
  // Counts every kind of outcome, so a request that failed ends the wait as well and the test's
  // check of `acked` then shows it. False means that fewer than `n` ended in time.
  bool WaitFor(int n, base::Duration within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return acked + expired + failed >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0, expired = 0, failed = 0;
};

TEST(ClientPool, ABurstBeyondTheBoundIsHeldBackAndAllOfItAcknowledged) {
  CapturedLog log;
  AnsweringBroker broker({"svc"});
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 8, .maxIdle = 8});
  Tally tally;
  // Never cancelled here, so a held sender goes on only through a freed slot, the hold limit or a
  // stalled service.
  base::Context lifetime = base::Context::WithCancel(base::Context::Background());
  PooledSend hold{.hold = &lifetime, .holdLimit = std::chrono::seconds(5)};
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) {
    base::Error err = pool->Send("svc", {std::to_string(i)}, tally.Sink(), hold);
    ASSERT_FALSE(err) << "request " << i << ": " << err.Text();
    ASSERT_LE(pool->InFlight("svc"), 8u);
  }
  ASSERT_TRUE(tally.WaitFor(kBurst));
  EXPECT_EQ(tally.acked, kBurst);
  auto stats = pool->Snapshot();
  EXPECT_EQ(stats.refused, 0u);
  EXPECT_GT(stats.held, 0u) << "the burst never met the bound";
}

TEST(ClientPool, AServiceThatAnswersNothingHoldsBackNoOtherService) {
  CapturedLog log;
  AnsweringBroker broker({"served"});
  auto pool = Pool(broker, log, std::chrono::seconds(3),
                   {.maxInFlightPerService = 4, .maxIdle = 4, .stall = std::chrono::milliseconds(200)});
  Tally dead, healthy;
  base::Context lifetime = base::Context::WithCancel(base::Context::Background());
  PooledSend hold{.hold = &lifetime, .holdLimit = std::chrono::seconds(3)};
  // The dead service fills its own bound; past it, once it has answered nothing for the stall
  // time, its requests are refused at once instead of holding the sender.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool->Send("absent", {"x"}, dead.Sink(), hold));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto before = std::chrono::steady_clock::now();
  // The four requests wait 3 s for a reply and so still hold all slots, and 250 ms without an
  // answer is past the 200 ms stall. Waiting out even one stall time per request would take 20 x
  // 200 ms = 4 s, far over the 500 ms allowed below.
  for (int i = 0; i < 20; ++i) {
    base::Error err = pool->Send("absent", {"x"}, dead.Sink(), hold);
    EXPECT_TRUE(base::Is(err, errClientPoolFull)) << err.Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500)) << "a stalled service held the sender";
  // Meanwhile every request to the served service goes through.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(pool->Send("served", {std::to_string(i)}, healthy.Sink(), hold));
  ASSERT_TRUE(healthy.WaitFor(50));
  EXPECT_EQ(healthy.acked, 50);
  EXPECT_EQ(pool->Snapshot().refused, 20u);
  // Refused requests never call their callback, so exactly the four that were sent end here, once
  // their 3 s are over.
  ASSERT_TRUE(dead.WaitFor(4));
  EXPECT_EQ(dead.expired, 4);
}

TEST(ClientPool, WithoutAHoldAServiceAtItsBoundIsRefusedAtOnce) {
  CapturedLog log;
  // Serves no service at all, so the first two requests keep their slots for the 2 s of their
  // wait.
  AnsweringBroker broker({});
  auto pool = Pool(broker, log, std::chrono::seconds(2), {.maxInFlightPerService = 2, .maxIdle = 2});
  Tally t;
  ASSERT_FALSE(pool->Send("svc", {"a"}, t.Sink()));
  ASSERT_FALSE(pool->Send("svc", {"b"}, t.Sink()));
  EXPECT_TRUE(base::Is(pool->Send("svc", {"c"}, t.Sink()), errClientPoolFull));
  // Another service has a bound of its own.
  EXPECT_FALSE(pool->Send("other", {"d"}, t.Sink()));
}

TEST(ClientPool, AReplyCallbackThatWaitsHoldsUpNoOtherReply) {
  CapturedLog log;
  AnsweringBroker broker({"svc"});
  std::vector<std::jthread> runners;
  std::mutex runnersMu;
  // One thread per callback stands in for the facade's thread pool.
  auto executor = [&](std::function<void()> fn) {
    std::lock_guard lock(runnersMu);
    runners.emplace_back(std::move(fn));
    return true;
  };
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 4, .maxIdle = 4}, executor);
  base::Channel<bool> release;  // closed to let the first callback go
  base::Channel<int> replies(16);
  ASSERT_FALSE(pool->Send("svc", {"slow"}, [&](base::Result<std::string>) {
    release.Recv();
    replies.TrySend(0);
  }));
  // With the slow request these make four, just the bound, so no Send is refused even if no slot
  // has been freed yet.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(pool->Send("svc", {"fast"}, [&, i](base::Result<std::string> r) {
      EXPECT_TRUE(r.ok());
      replies.TrySend(i);
    }));
  }
  std::set<int> got;
  for (int i = 0; i < 3; ++i) {
    auto r = replies.Recv(
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock()));
    ASSERT_TRUE(r) << "a reply waited behind a callback that waits";
    got.insert(*r);
  }
  EXPECT_EQ(got, (std::set<int>{1, 2, 3}));
  release.Close();
  EXPECT_TRUE(replies.Recv(
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock())));
  // Ends the pool while the channels its callbacks refer to still exist; being declared after it,
  // they would otherwise be destroyed first.
  pool.reset();
}

// A reply taken by an on-task callback is dealt with on the pool's task, with no hand-over to the
// executor; only what that callback leaves goes to the executor, and a wait there holds up no
// other reply. An expired wait reaches the on-task callback too.
TEST(ClientPool, OnTaskCallbacksHandTheExecutorOnlyWhatTheyLeave) {
  CapturedLog log;
  AnsweringBroker broker({"svc"});
  std::vector<std::jthread> runners;
  std::mutex runnersMu;
  std::atomic<int> posted{0};
  auto executor = [&](std::function<void()> fn) {
    ++posted;
    std::lock_guard lock(runnersMu);
    runners.emplace_back(std::move(fn));
    return true;
  };
  auto pool = Pool(broker, log, std::chrono::seconds(5), {.maxInFlightPerService = 4, .maxIdle = 4}, executor);
  const std::thread::id sender = std::this_thread::get_id();
  base::Channel<std::string> outcomes(16);
  auto within = [&] {
    return outcomes.Recv(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5), base::SystemClock()));
  };
  base::Channel<bool> release;  // closed to let the waiting rest go
  auto send = [&](const std::string& service, bool leaveAWait) {
    PooledSend how;
    // Shorter than the pool's 5 s, so that the expiry arrives well inside the 5 s that `within`
    // waits.
    if (service == "unserved") how.wait = std::chrono::milliseconds(300);
    how.onTask = [&, leaveAWait](base::Result<std::string> r) -> std::function<void()> {
      EXPECT_NE(std::this_thread::get_id(), sender);
      std::string what = r.ok() ? *r : base::Is(r.error(), errClientRecvTimedOut) ? "expired" : "failed";
      if (!leaveAWait) {
        EXPECT_TRUE(outcomes.TrySend(what));
        return {};
      }
      return [&, what] {
        release.Recv();
        EXPECT_TRUE(outcomes.TrySend("after the wait: " + what));
      };
    };
    // `done` may be empty because onTask takes the outcome. A failed ASSERT leaves only this
    // lambda, not the test; the next `within` then comes back empty and fails its comparison.
    ASSERT_FALSE(pool->Send(service, {"x"}, nullptr, std::move(how)));
  };
  for (int i = 0; i < 3; ++i) {
    send("svc", false);
    EXPECT_EQ(within(), R"(["ok"])");
  }
  EXPECT_EQ(posted.load(), 0) << "a reply dealt with on the task went to the executor";
  send("svc", true);
  send("svc", false);
  EXPECT_EQ(within(), R"(["ok"])") << "a reply waited behind the rest of another";
  send("unserved", false);
  EXPECT_EQ(within(), "expired");
  // Of the six requests only the one that left a wait reached the executor; the expired one was
  // dealt with on the task too.
  EXPECT_EQ(posted.load(), 1);
  release.Close();
  EXPECT_EQ(within(), R"(after the wait: ["ok"])");
  pool.reset();
}

}  // namespace
}  // namespace agent::zeromq
