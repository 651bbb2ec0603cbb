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
namespace {

// Where a GET's answer (or a reported SET's write report) goes, shared by every attempt to
// queue it. A command refused by the queue is destroyed inside the send, which reports it
// dropped; that report must not reach the caller, who learns of the refusal (or of the retry)
// otherwise. A drop reported before the send has returned is therefore held back, and passed
// on only once that attempt is known to have put the command in the queue.
struct GetTarget {
  std::mutex mutex;
  bool queued = false;
  bool dropped_early = false;
  CommandQueue::OnReply on_reply;

  static ReplyTo reply_to(const std::shared_ptr<GetTarget>& target) {
    return ReplyTo([target](std::optional<MspResponse> response) {
      {
        std::lock_guard lock(target->mutex);
        if (!target->queued && !response) {
          target->dropped_early = true;
          return;
        }
      }
      target->on_reply(std::move(response));
    });
  }

  // After one attempt to queue the command.
  void settle(bool sent) {
    bool report_drop = false;
    {
      std::lock_guard lock(mutex);
      if (sent) {
        queued = true;
        report_drop = dropped_early;
      }
      dropped_early = false;  // a refused attempt's command is no answer owed
    }
    if (report_drop) on_reply(std::nullopt);
  }
};

}  // namespace

rpc::CallStatus queue_closed_status() {
  return rpc::internal("sending on a disconnected channel");
}

rpc::CallStatus dropped_status() {
  return rpc::make_status(rpc::Code::DeadlineExceeded, "channel closed");
}

void CommandQueue::submit_reported_set(std::uint16_t code, Bytes payload, OnReply on_written,
                                       OnQueued on_queued) {
  submit_set(code, std::move(payload),
             [code, on_written = std::move(on_written),
              on_queued = std::move(on_queued)](bool queued) mutable {
               on_queued(queued);
               if (queued) on_written(MspResponse{{}, code, true, std::nullopt});
             });
}

struct DaemonQueue::Entry {
  std::uint16_t code = 0;
  Bytes payload;
  std::shared_ptr<GetTarget> get;  // where the answer (or the write's report) goes; may be null
  OnQueued on_queued;
  bool is_set = false;

  // The command for one attempt. A refused attempt destroys what it was given, so an entry
  // that may have to try again gives a copy of its payload.
  MspCommand command(bool keep_payload) {
    Bytes bytes = keep_payload ? payload : std::move(payload);
    if (!get) return MspCommand{code, std::move(bytes), is_set, std::nullopt};
    return MspCommand{code, std::move(bytes), is_set, GetTarget::reply_to(get)};
  }

  void settle(bool sent) {
    if (get) get->settle(sent);
    on_queued(sent);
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
      bool sent = sender.send(entry.command(false), stop) == util::SendStatus::Sent;
      entry.settle(sent);
      waiting.fetch_sub(1, std::memory_order_release);
    }
    // Closing: what is still in line is refused.
    std::deque<Entry> left;
    {
      std::lock_guard lock(mutex);
      left.swap(entries);
    }
    for (Entry& entry : left) entry.settle(false);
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
    switch (line_->sender.try_send(entry.command(true))) {
      case util::SendStatus::Sent:
        entry.settle(true);
        return;
      case util::SendStatus::Full:
        if (entry.get) entry.get->settle(false);
        break;
      default:
        entry.settle(false);
        return;
    }
  }
  line_->join(std::move(entry));
}

void DaemonQueue::submit_get(std::uint16_t code, Bytes payload, OnReply on_reply,
                             OnQueued on_queued) {
  auto target = std::make_shared<GetTarget>();
  target->on_reply = std::move(on_reply);
  offer(Entry{code, std::move(payload), std::move(target), std::move(on_queued)});
}

void DaemonQueue::submit_set(std::uint16_t code, Bytes payload, OnQueued on_queued) {
  offer(Entry{code, std::move(payload), nullptr, std::move(on_queued), true});
}

void DaemonQueue::submit_reported_set(std::uint16_t code, Bytes payload, OnReply on_written,
                                      OnQueued on_queued) {
  auto target = std::make_shared<GetTarget>();
  target->on_reply = std::move(on_written);
  offer(Entry{code, std::move(payload), std::move(target), std::move(on_queued), true});
}

}  // namespace vek::msp
