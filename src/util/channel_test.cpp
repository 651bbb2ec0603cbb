#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "util/testing/eventually.hpp"

namespace vek::util {
namespace {

using namespace std::chrono_literals;

// Whether thread `tid` of this process is asleep, as a thread blocked in a wait is.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // "TID (name) STATE ...": the name may hold anything, the state follows its last ')'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Runs `wait` on a thread of its own and returns once that thread has gone to sleep in it, so
// that what the test does next meets a waiter that is really blocked, not one still on its way.
template <class Wait>
auto blocked_in(Wait wait) {
  std::promise<pid_t> started;
  auto tid = started.get_future();
  auto outcome = std::async(std::launch::async, [&started, wait = std::move(wait)]() mutable {
    started.set_value(::gettid());
    return wait();
  });
  const pid_t id = tid.get();
  EXPECT_TRUE(vek::testing::eventually([&] { return asleep(id); })) << "the waiter never blocked";
  return outcome;
}

// A value whose destruction is visible: it closes a one-shot slot, as a queued command does.
struct Tracked {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
};

TEST(Channel, BoundedQueueKeepsOrderAndRefusesWhenFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1).status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2).status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3).status, SendStatus::Full);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4).status, SendStatus::Sent);
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 4);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
}

TEST(Channel, TrySendWakesAWaitingReceiverAndNeverBlocks) {
  auto [tx, rx] = make_channel<int>(1);
  auto got = blocked_in([&rx = rx] { return rx.recv_for(10s); });
  EXPECT_EQ(tx.try_send(1).status, SendStatus::Sent);
  auto first = got.get();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(tx.try_send(2).status, SendStatus::Sent);
  EXPECT_EQ(tx.try_send(3).status, SendStatus::Full);
  rx.close();
  EXPECT_EQ(tx.try_send(4).status, SendStatus::Disconnected);
}

// A value the channel does not take comes back whole to the sender, whatever the refusal.
TEST(Channel, RefusedValueIsHandedBack) {
  struct Case {
    const char* name;
    SendStatus status;
  } cases[] = {{"full", SendStatus::Full}, {"closed", SendStatus::Disconnected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)).ok());
    if (c.status == SendStatus::Disconnected) rx.close();
    auto value = std::make_unique<int>(2);
    int* const sent = value.get();
    auto refused = tx.try_send(std::move(value));
    EXPECT_EQ(refused.status, c.status);
    ASSERT_TRUE(refused.refused.has_value());
    EXPECT_EQ(refused.refused->get(), sent);  // the very value, not a copy
  }
  // The waiting sends hand it back too.
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());
  auto timed_out = tx.send_until(std::make_unique<int>(3), std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(timed_out.status, SendStatus::TimedOut);
  ASSERT_TRUE(timed_out.refused && *timed_out.refused);
  EXPECT_EQ(**timed_out.refused, 3);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.send(1).status, SendStatus::Sent);
  auto second = std::async(std::launch::async, [&tx = tx] { return tx.send(2).status; });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(second.get(), SendStatus::Sent);
  EXPECT_EQ(*rx.recv(), 2);
}

TEST(Channel, ClosedWhenTheLastSenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  {
    Sender<int> copy = tx;
    tx.reset();
    EXPECT_EQ(copy.send(7).status, SendStatus::Sent);
  }
  // The queued value is still delivered before the end is seen.
  EXPECT_EQ(*rx.recv(), 7);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, LastSenderLeavingWakesABlockedReceiver) {
  auto [tx, rx] = make_channel<int>(4);
  auto got = blocked_in([&rx = rx] { return rx.recv().status; });
  tx.reset();
  EXPECT_EQ(got.get(), RecvStatus::Closed);
}

TEST(Channel, DroppedReceiverFailsSendsAndDropsQueuedValues) {
  auto [tx, rx] = make_channel<Tracked>(4);
  Tracked value;
  std::weak_ptr<int> watch = value.alive;
  ASSERT_EQ(tx.send(std::move(value)).status, SendStatus::Sent);
  {
    auto gone = std::move(rx);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_disconnected());
  EXPECT_EQ(tx.send(Tracked{}).status, SendStatus::Disconnected);
}

TEST(Channel, ReceiverDropWakesBlockedSender) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.send(1).status, SendStatus::Sent);
  auto blocked = blocked_in([&tx = tx] { return tx.send(2).status; });
  { auto gone = std::move(rx); }
  EXPECT_EQ(blocked.get(), SendStatus::Disconnected);
}

TEST(Channel, StopTokenAndDeadlineEndWaits) {
  auto [tx, rx] = make_channel<int>(1);
  std::stop_source stop;
  auto waiting = blocked_in([&rx = rx, t = stop.get_token()] { return rx.recv(t).status; });
  stop.request_stop();
  EXPECT_EQ(waiting.get(), RecvStatus::Stopped);
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::TimedOut);

  ASSERT_EQ(tx.send(1).status, SendStatus::Sent);
  std::stop_source send_stop;
  auto sending = blocked_in([&tx = tx, t = send_stop.get_token()] { return tx.send(2, t).status; });
  send_stop.request_stop();
  EXPECT_EQ(sending.get(), SendStatus::Stopped);
  EXPECT_EQ(tx.send_until(3, std::chrono::steady_clock::now() + 10ms).status, SendStatus::TimedOut);
  // A value already waiting is delivered even when the stop has been requested.
  EXPECT_EQ(*rx.recv(stop.get_token()), 1);
}

TEST(Channel, CloseRefusesSendsButDrainsQueue) {
  auto [tx, rx] = make_channel<int>(4);
  ASSERT_EQ(tx.send(1).status, SendStatus::Sent);
  rx.close();
  EXPECT_EQ(tx.send(2).status, SendStatus::Disconnected);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_FALSE(rx.make_sender().has_value());
}

TEST(OneShot, DeliversOnce) {
  auto [tx, rx] = make_oneshot<std::string>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_TRUE(tx.send("answer"));
  auto got = rx.recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "answer");
  EXPECT_FALSE(tx.send("again"));
}

TEST(OneShot, DroppedSenderClosesTheSlot) {
  auto [tx, rx] = make_oneshot<int>();
  auto waiting = blocked_in([&rx = rx] { return rx.recv().status; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(waiting.get(), RecvStatus::Closed);
}

TEST(OneShot, SendToAGoneReceiverFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, TimedAndStoppableWaits) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_EQ(rx.recv_for(10ms).status, RecvStatus::TimedOut);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.recv(stop.get_token()).status, RecvStatus::Stopped);
  tx.send(5);
  EXPECT_EQ(*rx.recv_for(10ms), 5);
}

// Every waiting receive of both ends: a value already there wins over a stop already requested
// and over an elapsed time; with nothing there, each gives its own reason.
TEST(Receive, EveryWaitingVariantOfBothEnds) {
  std::stop_source stopped;
  stopped.request_stop();
  const auto t = stopped.get_token();
  for (int variant = 0; variant < 2; ++variant) {
    auto take = [&](auto& rx) {
      return variant == 0 ? rx.recv(t) : rx.recv_for(0ms, t);
    };
    auto [tx, rx] = make_channel<int>(2);
    auto [one_tx, one_rx] = make_oneshot<int>();
    EXPECT_EQ(take(rx).status, RecvStatus::Stopped);
    EXPECT_EQ(take(one_rx).status, RecvStatus::Stopped);
    EXPECT_EQ(rx.recv_for(0ms).status, RecvStatus::TimedOut);
    EXPECT_EQ(one_rx.recv_for(0ms).status, RecvStatus::TimedOut);
    ASSERT_EQ(tx.try_send(8).status, SendStatus::Sent);
    ASSERT_TRUE(one_tx.send(9));
    EXPECT_EQ(*take(rx), 8);
    EXPECT_EQ(*take(one_rx), 9);
    tx.reset();
    EXPECT_EQ(take(rx).status, RecvStatus::Closed);
    EXPECT_EQ(take(one_rx).status, RecvStatus::Closed);
  }
}

}  // namespace
}  // namespace vek::util
