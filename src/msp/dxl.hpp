#pragma once
// DXL protocol 1.0 packets as the flight controller relays them: the instruction packets we
// write and the ordered checks a status packet must pass before its parameters are used.
//
//   auto packet = encode_instruction(3, kDxlWriteData, params);   // or BadPacket
//   auto params = check_status_packet(reply);   // EmptyResponse, BadPacket, ... or the bytes

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "msp/bytes.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace vek::msp {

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
// StatusError. The device id is not compared; bytes after the packet are ignored.
util::Result<Bytes, DxlError> check_status_packet(ByteView reply);

// One transaction on the bus at a time: held across the forward, the pause and the fetch, so
// no other instruction can take the status packet a transaction is waiting for. The wait
// for it gives up when the caller has gone.
class DxlBusLock {
 public:
  class Held {
   public:
    explicit Held(DxlBusLock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_ != nullptr) lock_->release();
    }
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    DxlBusLock* lock_;
  };

  // The bus, or an empty hold when a stop came first.
  Held acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!free_.wait(lock, stop, [this] { return !held_; })) return Held(nullptr);
    held_ = true;
    return Held(this);
  }

 private:
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable_any free_;
  bool held_ = false;
};

}  // namespace vek::msp
