// A DXL status packet as the flight controller relays it back, then the register bytes read
// out of it by every read row of the DXL service.
//
// Accepted parameters must be exactly the packet's own and lie inside the reply; reading any
// row's layout out of them must answer or refuse, never read past their end.

#include <google/protobuf/message.h>

#include <algorithm>

#include "dxl/ops.hpp"
#include "dxl/packet.hpp"
#include "fuzz_target.hpp"

using namespace vek::dxl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView reply(data, size);
  auto checked = check_status_packet(reply);
  if (!checked) {
    (void)dxl_debug_text(checked.error());
    (void)dxl_status(checked.error());
    return 0;
  }
  const Bytes& params = *checked;
  fuzz_check(size >= 6);
  fuzz_check(params.size() + 2 == reply[3]);
  fuzz_check(params.size() + 6 <= size);
  fuzz_check(std::equal(params.begin(), params.end(), reply.begin() + 5));

  // The same bytes, exactly as long, so that a read past them is caught.
  auto* registers = new std::uint8_t[params.size()];
  std::copy(params.begin(), params.end(), registers);
  for (const DxlRow& row : dxl_rows()) {
    if (row.kind == DxlKind::Read) (void)dxl_read_reply(row, ByteView(registers, params.size()));
  }
  delete[] registers;
  return 0;
}
