// Bytes from the flight controller: the frame decoder and the reply-end check the transmitters
// read with, then every read's reply layout over each frame's payload. Layout: two bytes of the
// awaited command id, one byte of read size, the stream.
//
// Whatever the bytes, the frames must not depend on how the stream was cut into reads, the
// reply-end check must pick the first frame that answers and pass over exactly the ones before,
// and a payload must be read into a reply or refused, never read past its end.

#include <google/protobuf/message.h>

#include <algorithm>

#include "fuzz_target.hpp"
#include "msp/link/codec/decoder.hpp"
#include "msp/link/codec/reply_end.hpp"
#include "msp/ops/reads.hpp"

using namespace vek::msp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto awaited = static_cast<std::uint16_t>(data[0] | data[1] << 8);
  const std::size_t chunk = std::max<std::size_t>(1, data[2]);
  ByteView stream(data + 3, size - 3);

  Decoder whole;
  std::vector<MSPMessage> frames = whole.decode_bytes(stream);
  fuzz_check(whole.frames_decoded() == frames.size());

  Decoder pieces(16);
  std::vector<MSPMessage> pieced;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    auto more = pieces.decode_bytes(stream.subspan(at, std::min(chunk, stream.size() - at)));
    pieced.insert(pieced.end(), more.begin(), more.end());
  }
  fuzz_check(pieced == frames);
  fuzz_check(pieces.state() == whole.state());

  std::vector<std::uint16_t> passed_over;
  const MSPMessage* expected = nullptr;
  for (const auto& frame : frames) {
    fuzz_check(frame.payload.size() <= 0xFFFF);
    if (frame.code == awaited || frame.checksum_error) {
      expected = &frame;
      break;
    }
    passed_over.push_back(frame.code);
  }

  ReplyEnd end;
  end.expect(awaited);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    if (end.feed(stream.subspan(at, std::min(chunk, stream.size() - at)))) break;
  }
  fuzz_check(end.answered() == (expected != nullptr));
  if (expected) fuzz_check(*end.answer() == *expected);
  fuzz_check(end.skipped() == passed_over);

  // The stream read as a request frame: its id, if it has one, is what a reply must carry.
  ReplyEnd as_request;
  as_request.expect_reply_to(stream);
  as_request.feed(stream);
  if (auto code = request_code(stream); code && as_request.answered()) {
    fuzz_check(as_request.answer()->code == *code || as_request.answer()->checksum_error);
  }
  for (const auto& frame : frames) {
    MspResponse response{frame.payload, frame.code, true, std::nullopt};
    // Exactly as long as the payload, so that a read past it is caught.
    response.data.shrink_to_fit();
    for (const ReadRow& row : read_rows()) (void)read_reply(row, response);
  }
  return 0;
}
