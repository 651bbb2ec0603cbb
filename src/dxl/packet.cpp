#include "dxl/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vek::dxl {
namespace {

std::uint8_t checksum(ByteView bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(~sum);
}

}  // namespace

std::string dxl_debug_text(const DxlError& error) {
  switch (error.kind) {
    case DxlError::Kind::BadPacket:
      return "BadPacket";
    case DxlError::Kind::ChecksumError:
      return "ChecksumError";
    case DxlError::Kind::Timeout:
      return "Timeout";
    case DxlError::Kind::StatusError:
      return fmt::format("StatusError({})", error.status);
    case DxlError::Kind::EmptyResponse:
      return "EmptyResponse";
  }
  return "BadPacket";
}

rpc::CallStatus dxl_status(const DxlError& error) {
  return rpc::internal("DXL: " + dxl_debug_text(error));
}

util::Result<Bytes, DxlError> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                 ByteView params) {
  if (params.size() > kDxlMaxParams) return DxlError{DxlError::Kind::BadPacket};
  Bytes packet;
  packet.reserve(params.size() + 6);
  packet.insert(packet.end(),
                {0xFF, 0xFF, id, static_cast<std::uint8_t>(params.size() + 2), instruction});
  packet.insert(packet.end(), params.begin(), params.end());
  packet.push_back(checksum(ByteView(packet).subspan(2)));
  return packet;
}

util::Result<Bytes, DxlError> check_status_packet(ByteView reply) {
  if (reply.size() < 6) return DxlError{DxlError::Kind::EmptyResponse};
  if (reply[0] != 0xFF || reply[1] != 0xFF) return DxlError{DxlError::Kind::BadPacket};
  std::size_t length = reply[3];
  if (length < 2 || reply.size() < length + 4) return DxlError{DxlError::Kind::BadPacket};
  if (checksum(reply.subspan(2, length + 1)) != reply[length + 3]) {
    return DxlError{DxlError::Kind::ChecksumError};
  }
  if (reply[4] != 0) return DxlError{DxlError::Kind::StatusError, reply[4]};
  ByteView params = reply.subspan(5, length - 2);
  return Bytes(params.begin(), params.end());
}

// ---- the bus ----

struct DxlBus::State : std::enable_shared_from_this<State> {
  // One waiter for the bus. `answered`: handed its turn, or turned away (its stop, a stall);
  // an answered waiter still in the line is passed over.
  struct Ask {
    std::stop_token stop;
    OnTurn on_turn;
    bool answered = false;
  };
  struct Waiter {
    std::shared_ptr<Ask> ask;
  };
  struct Timed {
    Step step;
    bool run_if_closed;  // a pause goes on at once when the bus goes; a deadline does not
  };

  // The line, by client, one transaction under way. `pumping`: a thread is handing out turns;
  // a turn freed meanwhile is handed on by that thread, so a chain of transactions that end at
  // once never nests on the stack.
  std::mutex mutex;
  util::Turns<Waiter> waiting{{.under_way = 1}};
  // The same waiters in the order they began waiting, for a stall to turn away; answered ones
  // leave from the front.
  std::deque<std::shared_ptr<Ask>> by_join;
  bool pumping = false;
  bool link_stalled = false;  // what the last step that heard of the link found

  // The pauses and deadlines, earliest first.
  std::mutex timer_mutex;
  std::condition_variable_any timer_wake;
  std::map<Ref::TimerKey, Timed> timed;
  std::uint64_t timed_added = 0;
  bool timer_closed = false;
  std::jthread timer;  // started at the first timed step; it holds the state while it runs

  // Called with `mutex` held.
  void prune() {
    while (!by_join.empty() && by_join.front()->answered) by_join.pop_front();
  }

  // The client's waiters whose stop has come leave the line as it asks again, so a client
  // that keeps asking and giving up never fills the line with calls nobody waits for.
  void take(const BusClient& client, std::stop_token stop, OnTurn on_turn) {
    std::vector<OnTurn> gone;
    {
      std::lock_guard lock(mutex);
      auto dropped = waiting.drop(client, [](const Waiter& w) {
        return w.ask->answered || w.ask->stop.stop_requested();
      });
      for (Waiter& w : dropped) {
        if (std::exchange(w.ask->answered, true)) continue;
        gone.push_back(std::move(w.ask->on_turn));
      }
      auto ask = std::make_shared<Ask>(Ask{std::move(stop), std::move(on_turn)});
      by_join.push_back(ask);
      waiting.push(client, Waiter{std::move(ask)});
      prune();
    }
    for (OnTurn& on_turn : gone) on_turn(Turn());
    pump();
  }

  void stalled() {
    std::vector<OnTurn> refused;
    {
      std::lock_guard lock(mutex);
      link_stalled = true;
      for (const auto& ask : by_join) {
        if (std::exchange(ask->answered, true)) continue;
        refused.push_back(std::move(ask->on_turn));
      }
      prune();
    }
    for (OnTurn& on_turn : refused) on_turn(Turn::refusal());
  }

  void served() {
    std::lock_guard lock(mutex);
    link_stalled = false;
  }

  bool stalled_now() {
    std::lock_guard lock(mutex);
    return link_stalled;
  }

  void release(BusClient client) {  // a copy: the Turn it came from may be taken over meanwhile
    {
      std::lock_guard lock(mutex);
      waiting.ended(client);
    }
    pump();
  }

  void pump() {
    std::unique_lock lock(mutex);
    if (pumping) return;
    pumping = true;
    while (hand_on(lock)) lock.lock();
    pumping = false;
  }

  // Hands the bus to the next waiter in turn, if it is free and one waits: true, with the
  // lock let go for the waiter's callback and its captures. False, still locked, otherwise.
  bool hand_on(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      auto next = waiting.pop();
      if (!next) return false;
      std::shared_ptr<Ask> ask = std::move(next->item.ask);
      const BusClient client = next->client;
      // One answered already (turned away by a stall) never holds the bus.
      if (std::exchange(ask->answered, true)) {
        waiting.ended(client);
        continue;
      }
      prune();
      // A waiter whose stop came first is passed over and never holds the bus.
      const bool gone = ask->stop.stop_requested();
      if (gone) waiting.ended(client);
      OnTurn on_turn = std::move(ask->on_turn);
      lock.unlock();
      on_turn(gone ? Turn() : Turn(shared_from_this(), client));
      return true;
    }
  }

  // Adds a timed step; false once the timer has closed.
  bool add_timed(const Ref::TimerKey& key, Step& step, bool run_if_closed) {
    std::lock_guard lock(timer_mutex);
    if (timer_closed) return false;
    timed.emplace(key, Timed{std::move(step), run_if_closed});
    ++timed_added;
    if (!timer.joinable()) {
      timer = std::jthread(
          [self = shared_from_this()](std::stop_token stop) { self->run_timer(stop); });
    }
    timer_wake.notify_one();
    return true;
  }

  std::atomic<std::uint64_t> next_timer{1};

  void after(std::chrono::milliseconds delay, Step step) {
    if (!add_timed({Clock::now() + delay, next_timer++}, step, true)) step();
  }

  Ref::TimerKey at(Clock::time_point when, Step step) {
    Ref::TimerKey key{when, next_timer++};
    if (!add_timed(key, step, false)) return {};
    return key;
  }

  void cancel(const Ref::TimerKey& key) {
    std::optional<Timed> cancelled;  // let go outside the lock: it may hold the last reference
    std::lock_guard lock(timer_mutex);
    auto found = timed.find(key);
    if (found == timed.end()) return;
    cancelled.emplace(std::move(found->second));
    timed.erase(found);
  }

  void run_timer(std::stop_token stop) {
    std::unique_lock lock(timer_mutex);
    while (!stop.stop_requested()) {
      if (timed.empty()) {
        timer_wake.wait(lock, stop, [this] { return !timed.empty(); });
        continue;
      }
      auto first = timed.begin();
      // A copy: the step may be cancelled, and its entry gone, while this waits.
      const Clock::time_point due = first->first.due;
      if (due > Clock::now()) {
        // Until the earliest is due, or an earlier one may have come.
        const std::uint64_t seen = timed_added;
        timer_wake.wait_until(lock, stop, due, [&] { return timed_added != seen; });
        continue;
      }
      Step step = std::move(first->second.step);
      timed.erase(first);
      lock.unlock();
      step();
      step = {};
      lock.lock();
    }
  }

  void close_timer() {
    std::jthread thread;
    std::map<Ref::TimerKey, Timed> left;
    {
      std::lock_guard lock(timer_mutex);
      timer_closed = true;
      thread = std::move(timer);
      left.swap(timed);
    }
    if (thread.joinable()) {
      thread.request_stop();
      // Let go from one of its own steps: the thread holds the state and ends by itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    for (auto& [key, t] : left) {
      if (t.run_if_closed) t.step();
    }
  }
};

void DxlBus::Turn::release() {
  if (auto state = std::move(state_)) state->release(client_);
}

void DxlBus::Ref::take(const BusClient& client, std::stop_token stop, OnTurn on_turn) const {
  state_->take(client, std::move(stop), std::move(on_turn));
}

void DxlBus::Ref::stalled() const { state_->stalled(); }

void DxlBus::Ref::served() const { state_->served(); }

bool DxlBus::Ref::link_stalled() const { return state_->stalled_now(); }

void DxlBus::Ref::after(std::chrono::milliseconds delay, Step step) const {
  state_->after(delay, std::move(step));
}

DxlBus::Ref::TimerKey DxlBus::Ref::at(Clock::time_point when, Step step) const {
  return state_->at(when, std::move(step));
}

void DxlBus::Ref::cancel(const TimerKey& key) const { state_->cancel(key); }

DxlBus::DxlBus() : state_(std::make_shared<State>()) {}

DxlBus::~DxlBus() { state_->close_timer(); }

}  // namespace vek::dxl
