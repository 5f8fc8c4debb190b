#include "internal/zeromq/socket.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <cerrno>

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

}  // namespace
}  // namespace agent::zeromq
