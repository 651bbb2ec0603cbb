#pragma once
// What the transmitter tests share: the simulator in the mode a test asks for, GET frames, and
// one request over a link.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msp/link/codec/encoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/link/transmitters/transmitter.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp::testing {

// The simulator started with the mode arguments, then `extra`; null, the test marked failed,
// when it cannot start.
inline std::unique_ptr<SimProcess> started_sim(std::vector<std::string> args,
                                               const std::vector<std::string>& extra) {
  args.insert(args.end(), extra.begin(), extra.end());
  auto sim = SimProcess::start(args);
  EXPECT_TRUE(sim.ok()) << (sim.ok() ? "" : sim.error().text);
  return sim.ok() ? std::move(sim).value() : nullptr;
}

// A GET frame with no payload.
inline Bytes get_frame(std::uint16_t code) {
  Encoder encoder;
  auto frame = encoder.encode(code, {}).value();
  return Bytes(frame.begin(), frame.end());
}

// One exchange, read until the frame that answers the request.
inline IoResult<Bytes> request(Transmitter& link, const Bytes& frame) {
  ReplyEnd reply;
  reply.expect_reply_to(frame);
  return link.request(frame, reply);
}

}  // namespace vek::msp::testing
