#pragma once
// DXL protocol 1.0 packets as the flight controller relays them: the instruction packets we
// write and the ordered checks a status packet must pass before its parameters are used.
//
//   auto packet = encode_instruction(3, kDxlWriteData, params);   // or BadPacket
//   auto params = check_status_packet(reply);   // EmptyResponse, BadPacket, ... or the bytes

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "msp/link/bytes.hpp"
#include "msp/ops/callback.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"
#include "util/turns.hpp"

namespace vek::dxl {

// The MSP side's names the DXL component works with.
using msp::Bytes;
using msp::ByteView;
using msp::Callback;

// MSP V2 commands of the relay: the instruction packet goes out with the first, and the
// device's status packet comes back as the reply to the second.
inline constexpr std::uint16_t kDxlForward = 0x3000;
inline constexpr std::uint16_t kDxlFetch = 0x3001;

inline constexpr std::uint8_t kDxlPing = 1;
inline constexpr std::uint8_t kDxlReadData = 2;
inline constexpr std::uint8_t kDxlWriteData = 3;

// The length byte counts the instruction and the checksum besides the parameters.
inline constexpr std::size_t kDxlMaxParams = 253;

// Ids 254 (broadcast) and 255 are never addressed.
inline constexpr std::uint32_t kDxlMaxId = 253;

struct DxlError {
  // In declaration order; Timeout is part of the set but nothing here produces it.
  enum class Kind : std::uint8_t { BadPacket, ChecksumError, Timeout, StatusError, EmptyResponse };
  Kind kind;
  std::uint8_t status = 0;  // StatusError: the device's error byte

  friend bool operator==(const DxlError&, const DxlError&) = default;
};

// "BadPacket", "StatusError(4)", ...
std::string dxl_debug_text(const DxlError& error);

// Internal "DXL: StatusError(4)": the form a DXL failure takes for a caller.
rpc::CallStatus dxl_status(const DxlError& error);

// FF FF id length instruction params... checksum; BadPacket for more than 253 parameters.
util::Result<Bytes, DxlError> encode_instruction(std::uint8_t id, std::uint8_t instruction,
                                                 ByteView params);

// The parameters of the status packet at the start of `reply`, after its checks in order
// (the first that fails decides): fewer than 6 bytes EmptyResponse; no FF FF head, a length
// below 2 or a packet cut short BadPacket; a wrong sum ChecksumError; a non-zero error byte
// StatusError. The device id is not compared here (see status_packet_id); bytes after the
// packet are ignored.
util::Result<Bytes, DxlError> check_status_packet(ByteView reply);

// The id of the device that sent a status packet; only for a reply whose packet is whole (it
// passed check_status_packet, or failed it with StatusError alone).
inline std::uint8_t status_packet_id(ByteView reply) { return reply[2]; }
// How many parameters a whole status packet carries (see status_packet_id). A write's status
// carries none, a read's the registers read.
inline std::size_t status_packet_params(ByteView reply) { return reply[3] - 2u; }

// Whose turns on the bus a transaction takes: the call's connection and whom the call is for
// (the gateway names its HTTP client).
using BusClient = util::ClientId;

// The DXL bus, taken by one transaction at a time: a transaction holds it across the forward,
// the pause and the fetch, so no other instruction can take the status packet it waits for.
// Clients take it in turn (util/turns.hpp), each client's waiters in the order they asked, and
// none holds a thread while it waits:
//
//   bus.ref().take(client, stop, [](DxlBus::Turn turn) {
//     if (!turn) return;                      // the stop came first, or a stall: nothing sent
//     ... forward; turn's holder goes on from callbacks; the bus passes on when the Turn goes
//   });
//   bus.ref().after(1ms, [] { ... });         // the pause between forward and fetch
//   bus.ref().stalled();                      // the link was seen stalled: every waiter fails
//   bus.ref().served();                       // the flight controller answered a step
//
// In a stall nobody waits through more than one step: the step that finds the link stalled
// turns away every waiter at once, and the next transaction to ask tries the link again, with
// at most the transactions that asked meanwhile waiting for that one try.
class DxlBus {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // The bus held; given up when released or destroyed. Empty for a waiter whose stop came
  // before its turn, or that the link's stall turned away (refused()).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept = default;
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        client_ = other.client_;
        refused_ = other.refused_;
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    explicit operator bool() const { return state_ != nullptr; }
    // Empty because the link was seen stalled while it waited (see Ref::stalled).
    bool refused() const { return refused_; }
    // The next waiter in line gets the bus, on this thread.
    void release();

   private:
    friend struct State;
    Turn(std::shared_ptr<State> state, BusClient client)
        : state_(std::move(state)), client_(client) {}
    static Turn refusal() {
      Turn turn;
      turn.refused_ = true;
      return turn;
    }
    std::shared_ptr<State> state_;
    BusClient client_;  // whose turn it is
    bool refused_ = false;
  };
  using OnTurn = Callback<void(Turn)>;
  using Step = Callback<void()>;

  // A reference for work that may outlive the bus's owner (callbacks still on their way).
  class Ref {
   public:
    // Joins the end of `client`'s line, whose turn comes after the clients waiting ahead of
    // it (see util::Turns); the client's waiters whose stop has come are passed over first,
    // here and now. `on_turn` runs once: with the bus, on the thread that freed it
    // (this one when it is free), or with an empty Turn when `stop` was requested before the
    // waiter's turn came; a waiter whose stop came first never holds the bus.
    void take(const BusClient& client, std::stop_token stop, OnTurn on_turn) const;
    // A step found the link stalled (or not taking commands within their bound): every waiter
    // in line now, of every client, would only wait for the next step to find the same, and is
    // handed a refused Turn now, on this thread, however recently it began to wait. Those that
    // ask later take the bus as usual: the first tries the link again.
    void stalled() const;
    // A step was answered by the flight controller: the link serves.
    void served() const;
    // Whether the last step that heard of the link found it stalled (see stalled, served).
    bool link_stalled() const;
    // Runs `step` once `delay` has passed, on the bus's timer thread; at once once the bus
    // has gone.
    void after(std::chrono::milliseconds delay, Step step) const;
    // Runs `step` at `when` on the timer thread unless cancelled first; never once the bus
    // has gone. The returned key cancels it.
    struct TimerKey {
      Clock::time_point due;
      std::uint64_t id = 0;
      auto operator<=>(const TimerKey&) const = default;
    };
    TimerKey at(Clock::time_point when, Step step) const;
    void cancel(const TimerKey& key) const;

   private:
    friend class DxlBus;
    explicit Ref(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  DxlBus();
  // Ends the timer thread; steps still waiting for it run at once.
  ~DxlBus();
  DxlBus(const DxlBus&) = delete;
  DxlBus& operator=(const DxlBus&) = delete;

  Ref ref() const { return Ref(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vek::dxl
