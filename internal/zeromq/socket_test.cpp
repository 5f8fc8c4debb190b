#include "internal/zeromq/socket.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/zeromq/bus_testing.h"

namespace agent::zeromq {
namespace {

using testing::RawSocket;
using testing::RecvWithin;

TEST(ZmqSockets, AnEmptySocketGivesNoFramesAndAClosedOneLibzmqsNumber) {
  auto router = RawSocket(SocketType::kRouter);
  ASSERT_FALSE(router->Bind("tcp://127.0.0.1:0"));
  auto nothing = router->RecvMessage(kDontWait);
  ASSERT_TRUE(nothing.ok()) << nothing.error().Text();
  EXPECT_TRUE(nothing->empty());

  ASSERT_FALSE(router->Close());
  auto closed = router->RecvMessage(kDontWait);
  ASSERT_FALSE(closed.ok());
  ASSERT_NE(base::As<ZmqErrno>(closed.error()), nullptr);
  EXPECT_EQ(base::As<ZmqErrno>(closed.error())->number, ENOTSOCK);
  EXPECT_EQ(closed.error().Text(), zmq_strerror(ENOTSOCK));
}

TEST(ZmqSockets, MessagesAboveTheBoundNeverReachTheReceiver) {
  auto router = RawSocket(SocketType::kRouter);
  ASSERT_FALSE(router->Bind("tcp://127.0.0.1:0"));
  auto peer = RawSocket(SocketType::kDealer, "peer");
  ASSERT_FALSE(peer->Connect(*router->LastEndpoint()));
  ASSERT_FALSE(peer->SendMessage({"", "first"}));
  auto first = RecvWithin(*router);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Frames{"peer", "", "first"}));

  // One frame above the bound: libzmq drops the connection before reading the frame; the peer
  // reconnects and what it sends next arrives.
  ASSERT_FALSE(peer->SendMessage({"", std::string(kMaxMessageSize + 1, 'x')}));
  ASSERT_FALSE(peer->SendMessage({"", "after a frame too large"}));
  auto next = RecvWithin(*router);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (Frames{"peer", "", "after a frame too large"}));

  // Frames within the bound that exceed it together: the message is read to its end and refused,
  // and the one after it is whole.
  const std::string half(kMaxMessageSize / 2, 'h');
  ASSERT_FALSE(peer->SendMessage({"", half, half}));
  ASSERT_FALSE(peer->SendMessage({"", "after a message too large"}));
  auto poller = ZmqSockets().NewPoller();
  poller->Add(router.get(), kPollIn);
  ASSERT_TRUE(poller->Poll(std::chrono::seconds(5)).ok());
  auto refused = router->RecvMessage(kDontWait);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "dropped a message of " + std::to_string(kMaxMessageSize + 4) +
                                        " bytes: the bus carries at most " + std::to_string(kMaxMessageSize) +
                                        " bytes");
  auto last = RecvWithin(*router);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Frames{"peer", "", "after a message too large"}));
}

// A watch set looks again only at the sockets that had news, so what it must never do is miss one:
// input queued before a socket was added, input that comes during a wait, input the caller left
// in a socket it was given, the next input of a socket whose last one was taken (a reused client),
// and a socket added again after it was removed; a removed socket is never given.
TEST(ZmqSockets, AWatchSetGivesEverySocketWithInputAndNoOther) {
  for (const std::string address : {"tcp://127.0.0.1:0", "inproc://agent-bus-watch-test"}) {
    SCOPED_TRACE(address);
    auto router = RawSocket(SocketType::kRouter);
    ASSERT_FALSE(router->Bind(address));
    std::vector<std::unique_ptr<Socket>> peers;
    for (int i = 0; i < 3; ++i) {
      peers.push_back(RawSocket(SocketType::kDealer, "p" + std::to_string(i)));
      ASSERT_FALSE(peers.back()->Connect(*router->LastEndpoint()));
      ASSERT_FALSE(peers.back()->SendMessage({"hello"}));
      ASSERT_TRUE(RecvWithin(*router));  // the router knows the peer from now on
    }
    auto send = [&](int peer, const std::string& text) {
      ASSERT_FALSE(router->SendMessage({"p" + std::to_string(peer), text}));
    };
    auto watch = ZmqSockets().NewWatch();
    // The sockets given by the next wait that gives any, within `limit`.
    auto next = [&](base::Duration limit) {
      auto until = std::chrono::steady_clock::now() + limit;
      std::set<Socket*> got;
      do {
        auto ready = watch->Wait(std::chrono::duration_cast<base::Duration>(until - std::chrono::steady_clock::now()));
        EXPECT_TRUE(ready.ok());
        if (ready.ok()) got.insert(ready->begin(), ready->end());
      } while (got.empty() && std::chrono::steady_clock::now() < until);
      return got;
    };
    auto take = [&](int peer) {
      auto m = peers[peer]->RecvMessage(kDontWait);
      return m.ok() && m->size() == 1 ? (*m)[0] : std::string("<none>");
    };
    const auto soon = std::chrono::seconds(5);
    const auto quiet = std::chrono::milliseconds(100);

    send(0, "before");
    for (auto& p : peers) watch->Add(p.get());
    EXPECT_EQ(next(soon), std::set<Socket*>{peers[0].get()});
    EXPECT_EQ(next(quiet), std::set<Socket*>{peers[0].get()}) << "input left in a given socket";
    EXPECT_EQ(take(0), "before");
    EXPECT_EQ(next(quiet), std::set<Socket*>{});

    send(1, "during");
    EXPECT_EQ(next(soon), std::set<Socket*>{peers[1].get()});
    EXPECT_EQ(take(1), "during");
    send(1, "again");
    EXPECT_EQ(next(soon), std::set<Socket*>{peers[1].get()}) << "the next input of a reused socket";
    EXPECT_EQ(take(1), "again");

    watch->Remove(peers[2].get());
    send(2, "unwatched");
    EXPECT_EQ(next(quiet), std::set<Socket*>{});
    ASSERT_TRUE(RecvWithin(*peers[2]));
    watch->Add(peers[2].get());
    send(2, "watched again");
    EXPECT_EQ(next(soon), std::set<Socket*>{peers[2].get()});
    EXPECT_EQ(take(2), "watched again");
    EXPECT_EQ(next(quiet), std::set<Socket*>{});
  }
}

// A watch that takes sockets from another thread while it waits must give such a socket as soon as
// it has input, within that wait: input that comes after the add to a socket whose last input was
// taken whole (libzmq signals it only once the socket has found nothing to read), and input that
// was there before the add.
TEST(ZmqSockets, ASocketAddedDuringAWaitIsGivenByThatWait) {
  if (!ZmqSockets().NewWatch()->AddsWhileWaiting()) GTEST_SKIP() << "this watch takes sockets between waits only";
  for (const std::string address : {"tcp://127.0.0.1:0", "inproc://agent-bus-watch-adds-test"}) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(address + (before ? ", input before the add" : ", input after the add"));
      auto router = RawSocket(SocketType::kRouter);
      // An in-process address stays taken a while after its socket is closed: one per case.
      ASSERT_FALSE(router->Bind(address.starts_with("inproc") ? address + (before ? "-before" : "-after") : address));
      auto peer = RawSocket(SocketType::kDealer, "p");
      ASSERT_FALSE(peer->Connect(*router->LastEndpoint()));
      ASSERT_FALSE(peer->SendMessage({"hello"}));
      ASSERT_TRUE(RecvWithin(*router));
      // A reused client: its last reply was taken whole.
      ASSERT_FALSE(router->SendMessage({"p", "first"}));
      ASSERT_TRUE(RecvWithin(*peer));
      if (before) {
        ASSERT_FALSE(router->SendMessage({"p", "second"}));
        // Queued at the peer, and its signal taken, before it is added.
        auto poller = ZmqSockets().NewPoller();
        poller->Add(peer.get(), kPollIn);
        auto queued = poller->Poll(std::chrono::seconds(5));
        ASSERT_TRUE(queued.ok() && queued->size() == 1);
      }
      auto watch = ZmqSockets().NewWatch();
      const auto limit = std::chrono::seconds(20);
      std::promise<std::pair<std::vector<Socket*>, std::chrono::steady_clock::duration>> given;
      std::thread waiter([&] {
        const auto began = std::chrono::steady_clock::now();
        auto ready = watch->Wait(limit);
        given.set_value({ready.ok() ? *ready : std::vector<Socket*>{}, std::chrono::steady_clock::now() - began});
      });
      // The add comes once the wait has most likely begun; earlier, it shows the same.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      watch->Add(peer.get());
      if (!before) {
        ASSERT_FALSE(router->SendMessage({"p", "second"}));
      }
      auto got = given.get_future().get();
      waiter.join();
      EXPECT_EQ(got.first, std::vector<Socket*>{peer.get()});
      EXPECT_LT(got.second, limit / 2) << "given only when the wait ran out";
      auto m = peer->RecvMessage(kDontWait);
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(*m, Frames{"second"});
    }
  }
}

}  // namespace
}  // namespace agent::zeromq
