#include "msp/ops/command_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vek::msp {
namespace {

using namespace std::chrono_literals;

// What a queue reported, in order, across threads.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<int, bool>> queued;        // (tag, taken)
  std::vector<std::pair<int, bool>> replies;       // (tag, answered rather than dropped)

  CommandQueue::OnQueued on_queued(int tag) {
    return [this, tag](bool taken) {
      std::lock_guard lock(mutex);
      queued.emplace_back(tag, taken);
    };
  }
  CommandQueue::OnReply on_reply(int tag) {
    return [this, tag](std::optional<MspResponse> response) {
      std::lock_guard lock(mutex);
      replies.emplace_back(tag, response.has_value());
    };
  }
  std::size_t queued_count() {
    std::lock_guard lock(mutex);
    return queued.size();
  }
  // Waits (boundedly) for a number of queueing reports; the fixture's feeder is on another
  // thread.
  bool wait_queued(std::size_t n) {
    for (int i = 0; i < 2000 && queued_count() < n; ++i) std::this_thread::sleep_for(5ms);
    return queued_count() >= n;
  }
};

// For a SET whose write nobody follows here.
CommandQueue::OnReply unheard() {
  return [](std::optional<MspResponse>) {};
}

struct Channel {
  explicit Channel(std::size_t capacity) {
    auto [s, r] = util::make_channel<MspCommand>(capacity);
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
  }
  std::optional<CommandSender> sender;
  std::optional<CommandReceiver> receiver;
};

// A full queue never holds the caller: the commands that do not fit wait in line and go in,
// in their order, as the daemon makes room; each caller hears once that its command is in.
TEST(DaemonQueue, FullQueueKeepsCallersFreeAndOrder) {
  Channel channel(2);
  DaemonQueue queue(*channel.sender);
  Reports reports;
  for (int i = 1; i <= 6; ++i) queue.submit_set(static_cast<std::uint16_t>(i), {std::uint8_t(i)}, unheard(), reports.on_queued(i), {});
  // Two fitted; the rest are waiting, and submitting returned all the same.
  EXPECT_EQ(reports.queued_count(), 2u);
  // A GET arriving meanwhile queues up behind them rather than overtaking.
  queue.submit_get(7, {}, reports.on_reply(7), reports.on_queued(7), {});

  std::vector<std::uint16_t> order;
  for (int i = 0; i < 7; ++i) {
    auto command = channel.receiver->recv_for(5s);
    ASSERT_TRUE(command.ok()) << i;
    order.push_back(command->code);
    if (command->code == 7) command->reply.deliver(MspResponse{{1}, 7, true, std::nullopt});
  }
  EXPECT_EQ(order, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(reports.wait_queued(7));
  std::lock_guard lock(reports.mutex);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(reports.queued[i], std::make_pair(i + 1, true));
  EXPECT_EQ(reports.replies, (std::vector<std::pair<int, bool>>{{7, true}}));
}

// A GET that had to wait in line and then never got into the queue is refused, and its
// answer is never reported: the refusal is the one outcome its caller hears of.
TEST(DaemonQueue, WaitingCommandsAreRefusedWhenTheDaemonEnds) {
  Channel channel(1);
  DaemonQueue queue(*channel.sender);
  Reports reports;
  queue.submit_set(1, {}, unheard(), reports.on_queued(1), {});
  queue.submit_get(2, {}, reports.on_reply(2), reports.on_queued(2), {});
  queue.submit_set(3, {}, unheard(), reports.on_queued(3), {});
  channel.receiver.reset();  // the daemon has ended: the queued command is dropped unanswered
  ASSERT_TRUE(reports.wait_queued(3));
  // A later command is refused at once.
  queue.submit_get(4, {}, reports.on_reply(4), reports.on_queued(4), {});
  ASSERT_TRUE(reports.wait_queued(4));
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.queued, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}, {3, false}, {4, false}}));
  EXPECT_TRUE(reports.replies.empty());
}

// A queued GET that the daemon drops is reported dropped, once, after its queueing.
TEST(DaemonQueue, QueuedGetDroppedByTheDaemonIsReported) {
  Channel channel(4);
  DaemonQueue queue(*channel.sender);
  Reports reports;
  queue.submit_get(5, {}, reports.on_reply(5), reports.on_queued(5), {});
  channel.receiver.reset();
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.queued, (std::vector<std::pair<int, bool>>{{5, true}}));
  EXPECT_EQ(reports.replies, (std::vector<std::pair<int, bool>>{{5, false}}));
}

// The queue going away refuses what is still in line and leaves no thread behind.
TEST(DaemonQueue, ClosingRefusesTheLine) {
  Channel channel(1);
  Reports reports;
  {
    DaemonQueue queue(*channel.sender);
    for (int i = 1; i <= 4; ++i) queue.submit_set(static_cast<std::uint16_t>(i), {}, unheard(), reports.on_queued(i), {});
  }
  std::lock_guard lock(reports.mutex);
  ASSERT_EQ(reports.queued.size(), 4u);
  EXPECT_EQ(reports.queued[0], std::make_pair(1, true));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(reports.queued[i], std::make_pair(i + 1, false));
}

// What one submission heard of its outcome: "answered", "dropped" or "refused".
struct Outcomes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> heard;

  void add(std::string outcome) {
    {
      std::lock_guard lock(mutex);
      heard.push_back(std::move(outcome));
    }
    changed.notify_all();
  }
  std::vector<std::string> first() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return !heard.empty(); });
    return heard;
  }
};

// Each GET and each SET hears exactly one outcome, however its command fares: the
// answer, the daemon's drop, or the queue's refusal (at once, from the overflow line, or as the
// queue goes).
TEST(DaemonQueue, EverySubmissionHearsExactlyOneOutcome) {
  enum class Then { Answer, DaemonEnds, NoDaemon, DaemonEndsWhileInLine, QueueGoesWhileInLine };
  struct Case {
    const char* name;
    Then then;
    const char* outcome;
  } cases[] = {
      {"answered", Then::Answer, "answered"},
      {"dropped by the daemon", Then::DaemonEnds, "dropped"},
      {"refused at once", Then::NoDaemon, "refused"},
      {"refused from the line", Then::DaemonEndsWhileInLine, "refused"},
      {"refused as the queue goes", Then::QueueGoesWhileInLine, "refused"},
  };
  for (bool is_set : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(is_set ? "SET, " : "GET, ") + c.name);
      Outcomes outcomes;
      Channel channel(1);
      auto queue = std::make_unique<DaemonQueue>(*channel.sender);
      bool in_line = c.then == Then::DaemonEndsWhileInLine || c.then == Then::QueueGoesWhileInLine;
      if (in_line) queue->submit_set(1, {}, unheard(), [](bool) {}, {});  // fills the queue
      if (c.then == Then::NoDaemon) channel.receiver.reset();
      CommandQueue::OnReply on_reply = [&outcomes](std::optional<MspResponse> response) {
        outcomes.add(response ? "answered" : "dropped");
      };
      CommandQueue::OnQueued on_queued = [&outcomes](bool queued) {
        if (!queued) outcomes.add("refused");
      };
      if (is_set) {
        queue->submit_set(7, {}, std::move(on_reply), std::move(on_queued), {});
      } else {
        queue->submit_get(7, {}, std::move(on_reply), std::move(on_queued), {});
      }
      switch (c.then) {
        case Then::Answer: {
          auto command = channel.receiver->recv_for(10s);
          ASSERT_TRUE(command.ok());
          command->reply.deliver(MspResponse{{}, 7, true, std::nullopt});
          break;
        }
        case Then::DaemonEnds:
        case Then::DaemonEndsWhileInLine: channel.receiver.reset(); break;
        case Then::QueueGoesWhileInLine: queue.reset(); break;
        case Then::NoDaemon: break;
      }
      EXPECT_EQ(outcomes.first(), std::vector<std::string>{c.outcome});
      // Nothing further comes once the queue, its line and the daemon's end are gone.
      queue.reset();
      channel.receiver.reset();
      std::lock_guard lock(outcomes.mutex);
      EXPECT_EQ(outcomes.heard, std::vector<std::string>{c.outcome});
    }
  }
}

}  // namespace
}  // namespace vek::msp
