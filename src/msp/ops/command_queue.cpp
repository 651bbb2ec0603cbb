#include "msp/ops/command_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vek::msp {

rpc::CallStatus queue_closed_status() {
  return rpc::internal("sending on a disconnected channel");
}

rpc::CallStatus dropped_status() {
  return rpc::make_status(rpc::Code::DeadlineExceeded, "channel closed");
}

rpc::CallStatus failed_status(const MspResponse& response) {
  return rpc::internal(response.error.value_or("Unknown error"));
}

struct DaemonQueue::Entry {
  MspCommand command;  // carries where its report goes
  OnQueued on_queued;

  void queued() { on_queued(true); }
  // The command never got into the queue: its submitter hears of the refusal, and of nothing
  // else.
  void refuse() {
    command.reply.withdraw();
    on_queued(false);
  }
};

struct DaemonQueue::Line : std::enable_shared_from_this<Line> {
  explicit Line(CommandSender s) : sender(std::move(s)) {}

  CommandSender sender;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::deque<Entry> entries;
  // Entries not yet in the queue, the one being fed included; while non-zero, new commands
  // join the line instead of trying the queue.
  std::atomic<std::size_t> waiting{0};
  std::jthread feeder;  // started at the first overflow

  // Puts the entry at the end of the line.
  void join(Entry&& entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
    waiting.fetch_add(1, std::memory_order_release);
    if (!feeder.joinable()) {
      // The thread holds the line, so that one detached at the end still finds it.
      feeder = std::jthread([self = shared_from_this()](std::stop_token stop) { self->feed(stop); });
    }
    wake.notify_one();
  }

  void feed(std::stop_token stop) {
    for (;;) {
      Entry entry;
      {
        std::unique_lock lock(mutex);
        if (!wake.wait(lock, stop, [this] { return !entries.empty(); })) break;
        entry = std::move(entries.front());
        entries.pop_front();
      }
      auto sent = sender.send(std::move(entry.command), stop);
      if (sent.ok()) {
        entry.queued();
      } else {
        entry.command = std::move(*sent.refused);
        entry.refuse();
      }
      waiting.fetch_sub(1, std::memory_order_release);
    }
    // Closing: what is still in line is refused.
    std::deque<Entry> left;
    {
      std::lock_guard lock(mutex);
      left.swap(entries);
    }
    for (Entry& entry : left) entry.refuse();
  }
};

DaemonQueue::DaemonQueue(CommandSender sender) : line_(std::make_shared<Line>(std::move(sender))) {}

DaemonQueue::~DaemonQueue() {
  std::jthread feeder;
  {
    std::lock_guard lock(line_->mutex);
    feeder = std::move(line_->feeder);
  }
  if (!feeder.joinable()) return;
  feeder.request_stop();
  if (feeder.get_id() == std::this_thread::get_id()) {
    // Released by one of the feeder's own callbacks: the thread holds the line and finishes
    // by itself.
    feeder.detach();
  }
}

void DaemonQueue::offer(Entry entry) {
  if (line_->waiting.load(std::memory_order_acquire) == 0) {
    auto sent = line_->sender.try_send(std::move(entry.command));
    if (sent.ok()) {
      entry.queued();
      return;
    }
    entry.command = std::move(*sent.refused);
    if (sent.status != util::SendStatus::Full) {
      entry.refuse();
      return;
    }
  }
  line_->join(std::move(entry));
}

void DaemonQueue::submit_get(std::uint16_t code, Bytes payload, OnReply on_reply,
                             OnQueued on_queued, CommandTerms terms) {
  MspCommand command{code, std::move(payload), false, ReplyTo(std::move(on_reply)),
                     std::move(terms.caller_gone), terms.same_link};
  command.answer_by = terms.answer_by;
  offer({std::move(command), std::move(on_queued)});
}

void DaemonQueue::submit_set(std::uint16_t code, Bytes payload, OnReply on_written,
                             OnQueued on_queued, CommandTerms terms) {
  MspCommand command{code, std::move(payload), true, ReplyTo(std::move(on_written)),
                     std::move(terms.caller_gone)};
  command.answer_by = terms.answer_by;
  command.confirm = terms.confirm;
  offer({std::move(command), std::move(on_queued)});
}

}  // namespace vek::msp
