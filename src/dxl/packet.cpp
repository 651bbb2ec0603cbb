#include "dxl/packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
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
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    std::stop_token stop;
    OnTurn on_turn;
  };
  struct Timed {
    Clock::time_point due;
    Step step;
  };

  // The line, by client, one transaction under way. `pumping`: a thread is handing out turns;
  // a turn freed meanwhile is handed on by that thread, so a chain of transactions that end at
  // once never nests on the stack.
  std::mutex mutex;
  util::Turns<Waiter> waiting{{.under_way = 1}};
  bool pumping = false;

  // The pauses.
  std::mutex timer_mutex;
  std::condition_variable_any timer_wake;
  std::vector<Timed> timed;
  std::uint64_t timed_added = 0;
  bool timer_closed = false;
  std::jthread timer;  // started at the first pause; it holds the state while it runs

  // The client's waiters whose stop has come leave the line as it asks again, so a client
  // that keeps asking and giving up never fills the line with calls nobody waits for.
  void take(const BusClient& client, std::stop_token stop, OnTurn on_turn) {
    std::vector<Waiter> gone;
    {
      std::lock_guard lock(mutex);
      gone = waiting.drop(client, [](const Waiter& w) { return w.stop.stop_requested(); });
      waiting.push(client, Waiter{std::move(stop), std::move(on_turn)});
    }
    for (Waiter& w : gone) w.on_turn(Turn());
    pump();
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
    auto next = waiting.pop();
    if (!next) return false;
    // A waiter whose stop came first is passed over and never holds the bus.
    const bool gone = next->item.stop.stop_requested();
    if (gone) waiting.ended(next->client);
    Waiter waiter = std::move(next->item);
    const BusClient client = next->client;
    lock.unlock();
    waiter.on_turn(gone ? Turn() : Turn(shared_from_this(), client));
    return true;
  }

  void after(std::chrono::milliseconds delay, Step step) {
    {
      std::lock_guard lock(timer_mutex);
      if (!timer_closed) {
        timed.push_back(Timed{Clock::now() + delay, std::move(step)});
        ++timed_added;
        if (!timer.joinable()) {
          timer = std::jthread(
              [self = shared_from_this()](std::stop_token stop) { self->run_timer(stop); });
        }
        timer_wake.notify_one();
        return;
      }
    }
    step();
  }

  void run_timer(std::stop_token stop) {
    std::unique_lock lock(timer_mutex);
    while (!stop.stop_requested()) {
      if (timed.empty()) {
        timer_wake.wait(lock, stop, [this] { return !timed.empty(); });
        continue;
      }
      auto first = std::min_element(timed.begin(), timed.end(),
                                    [](const Timed& a, const Timed& b) { return a.due < b.due; });
      if (first->due > Clock::now()) {
        // Until the earliest is due, or an earlier one may have come.
        const std::uint64_t seen = timed_added;
        timer_wake.wait_until(lock, stop, first->due, [&] { return timed_added != seen; });
        continue;
      }
      Step step = std::move(first->step);
      timed.erase(first);
      lock.unlock();
      step();
      lock.lock();
    }
  }

  void close_timer() {
    std::jthread thread;
    std::vector<Timed> left;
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
    for (Timed& t : left) t.step();
  }
};

void DxlBus::Turn::release() {
  if (auto state = std::move(state_)) state->release(client_);
}

void DxlBus::Ref::take(const BusClient& client, std::stop_token stop, OnTurn on_turn) const {
  state_->take(client, std::move(stop), std::move(on_turn));
}

void DxlBus::Ref::after(std::chrono::milliseconds delay, Step step) const {
  state_->after(delay, std::move(step));
}

DxlBus::DxlBus() : state_(std::make_shared<State>()) {}

DxlBus::~DxlBus() { state_->close_timer(); }

}  // namespace vek::dxl
