// The DXL operations: the bus transaction and its three primitives,
// and the rows of the DXL table run over them. Every step goes on from the callback of the
// step before (the bus's turn, the forward's write report, the pause, the fetch's answer), so
// no thread waits for the bus or for the flight controller.

#include <google/protobuf/message.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "dxl/service.hpp"
#include "util/channel.hpp"

namespace vek::dxl {
namespace {


using msp::kAnswerMargin;  // a write with a deadline is answered this long before it

// Every transaction waits this long between the forward and the fetch, giving the flight
// controller time to hear the device.
constexpr std::chrono::milliseconds kBusPause{1};
// A write's forward is written only while this much more is left, for the fetch to follow.
constexpr std::chrono::milliseconds kFetchTime{100};

rpc::CallStatus read_failed() { return rpc::internal("DXL read failed"); }

// Whether a step that failed found the link stalled: the daemon saw it so (a marker went
// unanswered, the link is down), or the step went its whole write bound without the link
// taking it. Whoever waits for the bus would only wait as long again.
bool stall_seen(const MspResponse& failed, DxlService::Clock::time_point since) {
  return failed.stalled || DxlService::Clock::now() - since >= msp::kWriteWithin;
}

// A forward that may have reached the device and whose status could not be read: a write may
// have acted, and its caller is told so; a read, ping or scan changed nothing, and its fetch
// simply failed.
rpc::CallStatus status_unread(bool acts, rpc::CallStatus otherwise) {
  if (acts) return rpc::internal(std::string(msp::kUnconfirmedText));
  return otherwise;
}

template <class Reply>
DxlAnswer boxed(rpc::Answer<Reply> answer) {
  if (!answer.ok()) return std::move(answer).error();
  return std::make_unique<Reply>(std::move(*answer));
}

// A transaction's raw reply put through the status-packet checks, then held to the device
// addressed: a whole packet of another device is another transaction's status (a reply that
// came late, or twice), so it answers as a failed fetch would, even with its error byte set.
// A write's own status carries no parameters: one with parameters is a read's that the flight
// controller still held (the write's forward lost on its way, or the device's answer), so the
// write's status is unread.
rpc::Answer<Bytes> checked(std::uint8_t id, bool acts, rpc::Answer<Bytes> reply) {
  if (!reply.ok()) return std::move(reply).error();
  auto params = check_status_packet(*reply);
  const bool whole = params.ok() || params.error().kind == DxlError::Kind::StatusError;
  if (whole && (status_packet_id(*reply) != id || (acts && status_packet_params(*reply) > 0))) {
    return status_unread(acts, read_failed());
  }
  if (!params.ok()) return dxl_status(params.error());
  return std::move(*params);
}

// One transaction from its turn on the bus to its answer. The first end wins: the fetch's
// answer, a failed forward or fetch submission, the caller's stop, or its deadline; later ones
// find it finished. Once finished it sends nothing more, so the bus it handed on stays the
// next holder's. `acts`: the packet changes the device (a write), so once its forward may have
// gone out, a status that cannot be read says the write may have acted.
class Transaction : public std::enable_shared_from_this<Transaction> {
 public:
  using Clock = DxlService::Clock;

  Transaction(std::shared_ptr<CommandQueue> queue, DxlBus::Ref bus, BusClient client,
              Bytes packet, bool acts, std::chrono::milliseconds delay, std::stop_token stop,
              std::optional<Clock::time_point> answer_by, DxlService::BytesDone done)
      : queue_(std::move(queue)),
        bus_(std::move(bus)),
        client_(std::move(client)),
        packet_(std::move(packet)),
        acts_(acts),
        delay_(delay),
        stop_(std::move(stop)),
        answer_by_(answer_by),
        done_(std::move(done)) {}

  void start() {
    caller_gone_.emplace(stop_, Forward{&gone_});
    if (answer_by_) {
      auto key = bus_.at(*answer_by_ - kAnswerMargin, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->out_of_time();
      });
      std::lock_guard lock(mutex_);
      timer_ = key;
    }
    bus_.take(client_, gone_.get_token(),
              [self = shared_from_this()](DxlBus::Turn turn) { self->begin(std::move(turn)); });
  }

 private:
  // Passes the caller's stop on to what the transaction has sent or waits for.
  struct Forward {
    std::stop_source* gone;
    void operator()() const { gone->request_stop(); }
  };

  // A caller that goes while the fetch is queued frees the bus at once (the daemon then drops
  // the fetch unsent); before that, the next step sees the stop and sends nothing.
  struct OnStop {
    std::weak_ptr<Transaction> transaction;
    void operator()() const {
      auto held = transaction.lock();
      if (!held) return;
      bool fetching = false;
      {
        std::lock_guard lock(held->mutex_);
        fetching = held->fetching_;
      }
      if (fetching) held->finish(rpc::cancelled());
    }
  };

  void begin(DxlBus::Turn turn) {
    if (!turn) {
      // Turned away by a stall the link was seen in: nothing was sent.
      finish(turn.refused() && !stop_.stop_requested() ? read_failed() : rpc::cancelled());
      return;
    }
    if (gone_.stop_requested()) {
      finish(rpc::cancelled());
      return;
    }
    // Too late for the forward to go out with its fetch to follow: the daemon would refuse it.
    if (answer_by_ && Clock::now() >= *answer_by_ - kFetchTime - kAnswerMargin) {
      finish(read_failed());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (expired_) return;  // answered that nothing was sent: the turn passes on unused
      turn_ = std::move(turn);
      sent_ = true;
    }
    on_stop_.emplace(gone_.get_token(), OnStop{weak_from_this()});
    // The fetch's reply shows the forward read: the forward asks for no confirmation of its
    // own, and goes out only while the fetch has time to follow before the caller's deadline.
    msp::CommandTerms terms(gone_.get_token());
    terms.confirm = false;
    if (answer_by_) terms.answer_by = *answer_by_ - kFetchTime;
    step_since_ = Clock::now();
    queue_->submit_set(
        kDxlForward, std::move(packet_),
        [self = shared_from_this()](std::optional<MspResponse> written) {
          self->forwarded(std::move(written));
        },
        [self = shared_from_this()](bool queued) {
          if (!queued) self->finish(msp::queue_closed_status());
        },
        std::move(terms));
  }

  // The forward's write report: only a frame that went out is followed by a fetch. One written
  // but never confirmed by the flight controller may still reach the device. One dropped
  // unwritten while its caller waits was refused for its deadline: never written.
  void forwarded(std::optional<MspResponse> written) {
    if (!written) {
      finish(answer_by_ && !stop_.stop_requested() ? read_failed() : msp::dropped_status());
    } else if (!written->success) {
      if (stall_seen(*written, step_since_)) bus_.stalled();
      finish(written->maybe_applied ? status_unread(acts_, read_failed()) : read_failed());
    } else {
      // Written: the flight controller has answered within the last second.
      bus_.served();
      if (gone_.stop_requested()) {
        finish(rpc::cancelled());
        return;
      }
      forward_link_ = written->link;
      bus_.after(delay_, [self = shared_from_this()] { self->fetch(); });
    }
  }

  void fetch() {
    if (finished_.load(std::memory_order_acquire)) return;
    if (gone_.stop_requested()) {
      finish(rpc::cancelled());
      return;
    }
    // Once the caller has gone the fetch is not sent: the bus passes to the next transaction,
    // whose forward may reach the daemon ahead of this fetch.
    step_since_ = Clock::now();
    queue_->submit_get(
        kDxlFetch, {},
        [self = shared_from_this()](std::optional<MspResponse> response) {
          self->fetched(std::move(response));
        },
        [self = shared_from_this()](bool queued) {
          if (!queued) {
            self->finish(status_unread(self->acts_, msp::queue_closed_status()));
            return;
          }
          {
            std::lock_guard lock(self->mutex_);
            self->fetching_ = true;
          }
          if (self->gone_.stop_requested()) self->finish(rpc::cancelled());
        },
        fetch_terms());
  }

  msp::CommandTerms fetch_terms() const {
    msp::CommandTerms terms(gone_.get_token());
    terms.same_link = forward_link_;
    return terms;
  }

  // The forward went out: a fetch that fails leaves its status unread.
  void fetched(std::optional<MspResponse> response) {
    if (!response) {
      finish(status_unread(acts_, msp::dropped_status()));
    } else if (!response->success) {
      if (stall_seen(*response, step_since_)) bus_.stalled();
      finish(status_unread(acts_, read_failed()));
    } else {
      bus_.served();
      if (response->data.empty()) {
        finish(rpc::make_status(rpc::Code::NotFound, "DXL: empty response"));
      } else {
        finish(std::move(response->data));
      }
    }
  }

  // The caller's deadline is near: a write whose forward may have gone out may have acted;
  // otherwise nothing was sent, and now never is.
  void out_of_time() {
    bool sent = false;
    {
      std::lock_guard lock(mutex_);
      sent = sent_;
      expired_ = true;
    }
    finish(sent ? status_unread(acts_, read_failed()) : read_failed());
    gone_.request_stop();
  }

  // Answers the caller, then hands the bus on.
  void finish(rpc::Answer<Bytes> answer) {
    if (finished_.exchange(true, std::memory_order_acq_rel)) return;
    DxlBus::Turn turn;
    std::optional<DxlBus::Ref::TimerKey> timer;
    {
      std::lock_guard lock(mutex_);
      turn = std::move(turn_);
      timer = timer_;
    }
    if (timer) bus_.cancel(*timer);
    done_(std::move(answer));
    turn.release();
  }

  std::shared_ptr<CommandQueue> queue_;
  DxlBus::Ref bus_;
  BusClient client_;
  Bytes packet_;
  bool acts_;
  std::chrono::milliseconds delay_;
  std::stop_token stop_;  // the caller's
  std::optional<Clock::time_point> answer_by_;
  // Requested once the caller has gone or its deadline is near: what is not sent yet never is.
  std::stop_source gone_;
  // The link the forward went out on: the fetch answers it only there.
  std::uint64_t forward_link_ = 0;
  // When the step under way (the forward, then the fetch) was submitted.
  Clock::time_point step_since_{};
  DxlService::BytesDone done_;
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  DxlBus::Turn turn_;
  bool fetching_ = false;
  bool sent_ = false;     // the forward is submitted: it may go out
  bool expired_ = false;  // answered for its deadline
  std::optional<DxlBus::Ref::TimerKey> timer_;
  std::optional<std::stop_callback<Forward>> caller_gone_;
  std::optional<std::stop_callback<OnStop>> on_stop_;  // last: it may run until it is gone
};

// The relay's transactions and the three primitives over them; held by value by work that
// goes on from callbacks, so none of it depends on the service object still being there.
struct Relay {
  std::shared_ptr<CommandQueue> queue;
  DxlBus::Ref bus;
  BusClient client;  // whose turns on the bus its transactions take
  // The caller's deadline, which its writes keep (reads, pings and scans change nothing: the
  // call's own deadline answers them).
  std::optional<DxlService::Clock::time_point> answer_by = std::nullopt;

  void transaction(Bytes packet, bool acts, std::chrono::milliseconds delay, std::stop_token stop,
                   DxlService::BytesDone done) const {
    std::make_shared<Transaction>(queue, bus, client, std::move(packet), acts, delay,
                                  std::move(stop), acts ? answer_by : std::nullopt,
                                  std::move(done))
        ->start();
  }

  // A transaction of an encoded instruction, its reply put through the status-packet checks.
  void instruction(std::uint8_t id, std::uint8_t instruction, ByteView params, std::stop_token stop,
                   DxlService::BytesDone done) const {
    auto packet = encode_instruction(id, instruction, params);
    if (!packet.ok()) {
      done(dxl_status(packet.error()));
      return;
    }
    const bool acts = instruction == kDxlWriteData;
    transaction(std::move(*packet), acts, kBusPause, std::move(stop),
                [id, acts, done = std::move(done)](rpc::Answer<Bytes> reply) mutable {
                  done(checked(id, acts, std::move(reply)));
                });
  }

  void ping(std::uint8_t id, std::stop_token stop, DxlService::FoundDone done) const {
    instruction(id, kDxlPing, {}, std::move(stop),
                [done = std::move(done)](rpc::Answer<Bytes> reply) mutable {
                  done(reply.ok());
                });
  }

  void read(std::uint8_t id, std::uint8_t start, std::uint8_t count, std::stop_token stop,
            DxlService::BytesDone done) const {
    const std::uint8_t params[] = {start, count};
    instruction(id, kDxlReadData, params, std::move(stop), std::move(done));
  }

  void write(std::uint8_t id, std::uint8_t start, ByteView data, std::stop_token stop,
             DxlService::WrittenDone done) const {
    Bytes params;
    params.reserve(data.size() + 1);
    params.push_back(start);
    params.insert(params.end(), data.begin(), data.end());
    instruction(id, kDxlWriteData, params, std::move(stop),
                [done = std::move(done)](rpc::Answer<Bytes> reply) mutable {
                  if (!reply.ok()) {
                    done(std::move(reply).error());
                  } else {
                    done({});
                  }
                });
  }
};

// The ids of a scan, each pinged from the answer of the one before.
struct Scan : std::enable_shared_from_this<Scan> {
  explicit Scan(Relay r) : relay(std::move(r)) {}
  Relay relay;
  std::uint32_t next = 0;
  std::uint32_t end = 0;
  std::stop_token stop;
  DxlService::ScanDone done;
  DxlScanResponse reply;

  void go_on() {
    if (next >= end) {
      done(std::move(reply));
      return;
    }
    // Nobody is waiting for the rest of the range.
    if (stop.stop_requested()) {
      done(rpc::cancelled());
      return;
    }
    const std::uint32_t id = next++;
    relay.ping(static_cast<std::uint8_t>(id), stop, [self = shared_from_this(), id](bool found) {
      if (found) {
        self->reply.add_found_ids(id);
      } else if (self->relay.bus.link_stalled()) {
        // Every further ping would find the link stalled as well, each after a wait of its
        // own, and answer "not found": the scan answers so now.
        self->next = self->end;
      }
      self->go_on();
    });
  }
};

// The register groups of a write, one transaction each, in order; the first failure ends it.
struct GroupWrites : std::enable_shared_from_this<GroupWrites> {
  explicit GroupWrites(Relay r) : relay(std::move(r)) {}
  Relay relay;
  std::uint8_t id = 0;
  std::vector<DxlWrite> writes;
  std::size_t next = 0;
  std::stop_token stop;
  DxlService::DxlDone done;

  void go_on() {
    if (next == writes.size()) {
      auto reply = std::make_unique<DxlWriteResponse>();
      reply->set_success(true);
      done(std::move(reply));
      return;
    }
    const DxlWrite& write = writes[next++];
    relay.write(id, write.reg, write.data, stop,
                [self = shared_from_this()](util::Result<void, rpc::CallStatus> written) {
                  if (!written.ok()) {
                    self->done(std::move(written.error()));
                  } else {
                    self->go_on();
                  }
                });
  }
};

}  // namespace

void DxlService::dxl_ping(std::uint8_t id, const BusClient& client, std::stop_token stop,
                          FoundDone done) const {
  Relay{queue_, dxl_bus_.ref(), client}.ping(id, std::move(stop), std::move(done));
}

void DxlService::dxl_read(std::uint8_t id, std::uint8_t start, std::uint8_t count,
                          const BusClient& client, std::stop_token stop, BytesDone done) const {
  Relay{queue_, dxl_bus_.ref(), client}.read(id, start, count, std::move(stop), std::move(done));
}

void DxlService::ping(const DxlPingRequest& request, const BusClient& client,
                      std::stop_token stop, PingDone done) const {
  if (auto bad = check_dxl_id(request.id())) {
    done(std::move(*bad));
    return;
  }
  dxl_ping(static_cast<std::uint8_t>(request.id()), client, std::move(stop),
           [done = std::move(done)](bool found) mutable {
             DxlPingResponse reply;
             reply.set_found(found);
             done(std::move(reply));
           });
}

void DxlService::scan(const DxlScanRequest& request, const BusClient& client,
                      std::stop_token stop, ScanDone done) const {
  if (auto bad = check_dxl_id(request.start_id())) {
    done(std::move(*bad));
    return;
  }
  if (auto bad = check_dxl_id(request.end_id())) {
    done(std::move(*bad));
    return;
  }
  auto scan = std::make_shared<Scan>(Relay{queue_, dxl_bus_.ref(), client});
  scan->next = request.start_id();
  scan->end = request.end_id();
  scan->stop = std::move(stop);
  scan->done = std::move(done);
  scan->go_on();
}

void DxlService::dxl(const DxlRow& row, const google::protobuf::Message& request,
                     const BusClient& client, std::stop_token stop, DxlDone done,
                     std::optional<Clock::time_point> answer_by) const {
  if (request.GetDescriptor() != row.request()) {
    done(rpc::internal(std::string(row.method) + ": request of another type"));
    return;
  }
  switch (row.kind) {
    case DxlKind::Ping: {
      DxlPingRequest typed;
      typed.set_id(request_field(request, "id"));
      ping(typed, client, std::move(stop),
           [done = std::move(done)](rpc::Answer<DxlPingResponse> answer) mutable {
             done(boxed(std::move(answer)));
           });
      return;
    }
    case DxlKind::Scan: {
      DxlScanRequest typed;
      typed.set_start_id(request_field(request, "start_id"));
      typed.set_end_id(request_field(request, "end_id"));
      scan(typed, client, std::move(stop),
           [done = std::move(done)](rpc::Answer<DxlScanResponse> answer) mutable {
             done(boxed(std::move(answer)));
           });
      return;
    }
    case DxlKind::Read: {
      std::uint32_t id = request_field(request, "id");
      if (auto bad = check_dxl_id(id)) {
        done(std::move(*bad));
        return;
      }
      dxl_read(static_cast<std::uint8_t>(id), row.read.start, row.read.count, client,
               std::move(stop),
               [&row, done = std::move(done)](rpc::Answer<Bytes> registers) mutable {
                 if (!registers.ok()) {
                   done(std::move(registers).error());
                 } else {
                   done(dxl_read_reply(row, *registers));
                 }
               });
      return;
    }
    case DxlKind::Write: {
      std::uint32_t id = request_field(request, "id");
      if (auto bad = check_dxl_id(id)) {
        done(std::move(*bad));
        return;
      }
      auto plan = dxl_write_plan(row, request);
      if (!plan.ok()) {
        done(std::move(plan).error());
        return;
      }
      auto writes =
          std::make_shared<GroupWrites>(Relay{queue_, dxl_bus_.ref(), client, answer_by});
      writes->id = static_cast<std::uint8_t>(id);
      writes->writes = std::move(*plan);
      writes->stop = std::move(stop);
      writes->done = std::move(done);
      writes->go_on();
      return;
    }
  }
  done(rpc::internal(std::string(row.method) + ": unknown operation"));
}

DxlAnswer DxlService::dxl(const DxlRow& row, const google::protobuf::Message& request,
                          const BusClient& client, std::stop_token stop,
                          std::optional<Clock::time_point> answer_by) const {
  auto [slot, receiver] = util::make_oneshot<DxlAnswer>();
  dxl(
      row, request, client, stop,
      [slot = std::move(slot)](DxlAnswer answer) mutable { slot.send(std::move(answer)); },
      answer_by);
  auto received = receiver.recv(std::move(stop));
  if (received.status == util::RecvStatus::Stopped) return rpc::cancelled();
  if (!received.ok()) return msp::dropped_status();
  return std::move(*received);
}

}  // namespace vek::dxl
