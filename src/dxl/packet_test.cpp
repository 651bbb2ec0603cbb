#include "dxl/packet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/hex.hpp"

namespace vek::dxl {
namespace {

using Kind = DxlError::Kind;

Bytes hex(std::string_view text) { return util::from_hex<Bytes>(text); }

TEST(DxlInstruction, PacketsAreExactToTheByte) {
  EXPECT_EQ(*encode_instruction(1, kDxlPing, {}), hex("FF FF 01 02 01 FB"));
  EXPECT_EQ(*encode_instruction(3, kDxlWriteData, hex("1A 05")), hex("FF FF 03 04 03 1A 05 D6"));
  EXPECT_EQ(*encode_instruction(253, kDxlReadData, hex("1B 01")), hex("FF FF FD 04 02 1B 01 E0"));
  // The sum wraps in eight bits before it is inverted.
  EXPECT_EQ(*encode_instruction(3, kDxlWriteData, hex("1C FF FF FF FF")),
            hex("FF FF 03 07 03 1C FF FF FF FF DA"));
}

TEST(DxlInstruction, TakesAtMost253Parameters) {
  auto longest = encode_instruction(9, kDxlWriteData, Bytes(253, 0xAA));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), 259u);
  EXPECT_EQ((*longest)[3], 255);
  auto refused = encode_instruction(9, kDxlWriteData, Bytes(254, 0xAA));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), DxlError{Kind::BadPacket});
}

// The checks run in order and the first that fails decides.
TEST(DxlStatusPacket, ChecksInOrder) {
  struct Case {
    std::string_view reply;
    std::optional<DxlError> error;  // none: passes
    std::string_view params = "";
  } cases[] = {
      {"", DxlError{Kind::EmptyResponse}},
      {"FF", DxlError{Kind::EmptyResponse}},
      {"FF FF 03 02 00", DxlError{Kind::EmptyResponse}},
      // Too short beats a bad head.
      {"00 00 03 02 00", DxlError{Kind::EmptyResponse}},
      {"FF FE 03 02 00 FA", DxlError{Kind::BadPacket}},
      {"FE FF 03 02 00 FA", DxlError{Kind::BadPacket}},
      {"FF FF 03 01 00 FB", DxlError{Kind::BadPacket}},  // length below 2
      {"FF FF 03 00 00 FC", DxlError{Kind::BadPacket}},
      // Announces ten, carries eight after the length byte.
      {"FF FF 03 0A 00 01 02 03 04 05 06 07", DxlError{Kind::BadPacket}},
      {"FF FF 03 02 00 FB", DxlError{Kind::ChecksumError}},
      // A bad sum is found before the error byte is looked at.
      {"FF FF 03 02 20 00", DxlError{Kind::ChecksumError}},
      {"FF FF 03 02 20 DA", DxlError{Kind::StatusError, 0x20}},
      {"FF FF 03 02 04 F6", DxlError{Kind::StatusError, 4}},
      {"FF FF 03 02 00 FA", std::nullopt},
      // Another device's answer (the transaction compares the device), and bytes after the
      // packet, are taken as they are.
      {"FF FF 09 02 00 F4 77 88", std::nullopt},
      {"FF FF 07 04 00 0A 14 D6", std::nullopt, "0A 14"},
  };
  for (const Case& c : cases) {
    auto checked = check_status_packet(hex(c.reply));
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.reply;
      EXPECT_EQ(checked.error(), *c.error) << c.reply << ": " << dxl_debug_text(checked.error());
    } else {
      ASSERT_TRUE(checked.ok()) << c.reply << ": " << dxl_debug_text(checked.error());
      EXPECT_EQ(*checked, hex(c.params)) << c.reply;
    }
  }
}

TEST(DxlStatusPacket, ErrorsReachCallersAsInternalWithTheirDebugText) {
  struct Case {
    DxlError error;
    std::string_view text;
  } cases[] = {
      {{Kind::BadPacket}, "DXL: BadPacket"},
      {{Kind::ChecksumError}, "DXL: ChecksumError"},
      {{Kind::Timeout}, "DXL: Timeout"},
      {{Kind::StatusError, 4}, "DXL: StatusError(4)"},
      {{Kind::StatusError, 255}, "DXL: StatusError(255)"},
      {{Kind::EmptyResponse}, "DXL: EmptyResponse"},
  };
  for (const Case& c : cases) {
    rpc::CallStatus status = dxl_status(c.error);
    EXPECT_EQ(status.code, rpc::Code::Internal);
    EXPECT_EQ(status.message, c.text);
  }
}

const BusClient kOne{1, 0};

// One client's waiters take the bus in the order they asked, one at a time; a waiter whose stop
// came before its turn is passed over and never holds the bus.
TEST(DxlBus, TurnsGoInArrivalOrderAndAStoppedWaiterIsPassedOver) {
  DxlBus bus;
  std::vector<std::string> log;
  std::vector<DxlBus::Turn> held;
  auto waiter = [&](std::string name) {
    return [&, name](DxlBus::Turn turn) {
      log.push_back(name + (turn ? "" : " passed over"));
      if (turn) held.push_back(std::move(turn));
    };
  };
  std::stop_source never;
  std::stop_source gone;
  bus.ref().take(kOne, never.get_token(), waiter("first"));
  for (std::string name : {"second", "third", "fourth"}) {
    bus.ref().take(kOne, name == "third" ? gone.get_token() : never.get_token(), waiter(name));
  }
  gone.request_stop();
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  // Each release hands the bus to the next waiter in line, on the releasing thread.
  held.front().release();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  held.back().release();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third passed over", "fourth"}));
  // A holder that asks again while it holds the bus waits behind those who asked before it:
  // the bus is no race won by whoever asks first after a release.
  bus.ref().take(kOne, never.get_token(), waiter("fifth"));
  bus.ref().take(kOne, never.get_token(), waiter("fourth again"));
  { DxlBus::Turn fourth = std::move(held.back()); }
  EXPECT_EQ(log.back(), "fifth");
  { DxlBus::Turn fifth = std::move(held.back()); }
  EXPECT_EQ(log.back(), "fourth again");
}

// Another client's waiter that comes while a flood's transaction holds the bus goes next.
TEST(DxlBus, AnotherClientsWaiterGoesBeforeTheRestOfAFlood) {
  DxlBus bus;
  std::vector<std::string> log;
  DxlBus::Turn held;
  auto waiter = [&](std::string name) {
    return [&, name](DxlBus::Turn turn) {
      log.push_back(name);
      held = std::move(turn);
    };
  };
  for (int i = 0; i < 50; ++i) bus.ref().take(kOne, {}, waiter("flood " + std::to_string(i)));
  bus.ref().take({2, 0}, {}, waiter("other"));
  held.release();
  held.release();
  held.release();
  EXPECT_EQ(log, (std::vector<std::string>{"flood 0", "other", "flood 1", "flood 2"}));
}

// A client that keeps asking and giving up while the bus is held: each waiter it gave up on is
// passed over as it asks again, not at its turn, so the line holds only what is wanted.
TEST(DxlBus, WaitersGivenUpLeaveAsTheirClientAsksAgain) {
  DxlBus bus;
  DxlBus::Turn held;
  bus.ref().take({3, 0}, {}, [&](DxlBus::Turn turn) { held = std::move(turn); });
  int passed_over = 0;
  for (int i = 0; i < 1000; ++i) {
    std::stop_source gives_up;
    bus.ref().take(kOne, gives_up.get_token(), [&](DxlBus::Turn turn) {
      EXPECT_FALSE(turn);
      ++passed_over;
    });
    gives_up.request_stop();
  }
  EXPECT_EQ(passed_over, 999);  // all but the last, which waits for its turn
  held.release();
  EXPECT_EQ(passed_over, 1000);
}

// A chain of transactions that each end at once is handed on in a loop, not nested.
TEST(DxlBus, TurnsThatEndAtOnceDoNotNest) {
  DxlBus bus;
  std::vector<int> order;
  std::function<void(int)> ask = [&](int n) {
    bus.ref().take(kOne, {}, [&, n](DxlBus::Turn turn) {
      order.push_back(n);
      if (n < 100000) ask(n + 1);  // asks again while still holding the bus
      turn.release();
    });
  };
  ask(0);
  ASSERT_EQ(order.size(), 100001u);
  EXPECT_EQ(order.back(), 100000);
}

TEST(DxlBus, PausesRunOnTheTimerAndAtOnceOnceTheBusHasGone) {
  auto bus = std::make_unique<DxlBus>();
  auto ref = bus->ref();
  std::promise<std::thread::id> ran;
  ref.after(std::chrono::milliseconds(1), [&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
  // A step still waiting when the bus goes runs then; later ones run at once.
  int steps = 0;
  ref.after(std::chrono::hours(1), [&] { ++steps; });
  bus.reset();
  EXPECT_EQ(steps, 1);
  ref.after(std::chrono::hours(1), [&] { ++steps; });
  EXPECT_EQ(steps, 2);
}

// A stall seen by a step turns away, at once, every waiter of every client, also one that began
// waiting while that step was under way; a waiter passed over already is not answered twice,
// and one that asks afterwards takes the bus as usual. The bus keeps what the link was last
// found to be.
TEST(DxlBus, AStallTurnsAwayEveryWaiter) {
  DxlBus bus;
  std::vector<std::string> log;
  std::vector<DxlBus::Turn> held;
  auto waiter = [&](std::string name) {
    return [&, name](DxlBus::Turn turn) {
      log.push_back(name + (turn ? "" : turn.refused() ? " refused" : " passed over"));
      if (turn) held.push_back(std::move(turn));
    };
  };
  bus.ref().take(kOne, {}, waiter("holder"));
  std::stop_source gone;
  bus.ref().take(kOne, gone.get_token(), waiter("given up"));
  bus.ref().take({2, 0}, {}, waiter("other client"));
  bus.ref().take(kOne, {}, waiter("same client"));
  gone.request_stop();
  bus.ref().take(kOne, {}, waiter("later"));
  EXPECT_FALSE(bus.ref().link_stalled());
  bus.ref().stalled();
  EXPECT_TRUE(bus.ref().link_stalled());
  EXPECT_EQ(log, (std::vector<std::string>{"holder", "given up passed over", "other client refused",
                                           "same client refused", "later refused"}));
  bus.ref().take({2, 0}, {}, waiter("after"));
  EXPECT_EQ(log.size(), 5u);
  held.front().release();
  EXPECT_EQ(log.back(), "after");
  EXPECT_EQ(log.size(), 6u);
  bus.ref().served();
  EXPECT_FALSE(bus.ref().link_stalled());
}

// Timed steps: a cancelled one never runs, and one still waiting when the bus goes is dropped
// unrun (a caller's deadline, unlike a pause, has nothing left to do then).
TEST(DxlBus, TimedStepsRunAtTheirTimeUnlessCancelled) {
  auto bus = std::make_unique<DxlBus>();
  auto ref = bus->ref();
  std::atomic<int> cancelled_ran{0};
  auto key = ref.at(DxlBus::Clock::now() + std::chrono::milliseconds(50), [&] { ++cancelled_ran; });
  ref.cancel(key);
  std::promise<void> ran;
  ref.at(DxlBus::Clock::now() + std::chrono::milliseconds(100), [&] { ran.set_value(); });
  ran.get_future().get();  // later than the cancelled one's time
  EXPECT_EQ(cancelled_ran, 0);
  int left = 0;
  ref.at(DxlBus::Clock::now() + std::chrono::hours(1), [&] { ++left; });
  bus.reset();
  ref.at(DxlBus::Clock::now(), [&] { ++left; });
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace vek::dxl
