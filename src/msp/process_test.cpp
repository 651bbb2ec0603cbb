/*
 * Checks the start-up helpers without running the whole process. The transport choice and the
 * board's debug text are compared as plain values built from protobuf messages. The service tables
 * are built over a one-slot command channel whose receiving end stays in the test, first to look
 * at their order, then behind a real loopback server. Holding the receiver lets the test see
 * whether a call queued a command.
 */
#include "msp/process.hpp"

#include <gtest/gtest.h>

#include "config.pb.h"
#include "dxl.pb.h"
#include "msp.pb.h"
#include "msp/ops/service.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace vek::msp {
namespace {

// Fills the serial and the TCP fields alike, so the transport word alone decides which of them
// transport_of reads.
config::MspConfig section(std::string transport, std::string ip = "127.0.0.1", int port = 5760) {
  config::MspConfig s;
  s.set_transport(std::move(transport));
  s.set_ip(std::move(ip));
  s.set_port(port);
  s.set_serial_port("/dev/ttyACM0");
  s.set_baudrate(921600);
  return s;
}

TEST(TransportChoice, SerialOnlyForTheExactWord) {
  auto serial = transport_of(section("serial"));
  ASSERT_TRUE(std::holds_alternative<TransportConfig::Serial>(serial.transport));
  EXPECT_EQ(std::get<TransportConfig::Serial>(serial.transport).port, "/dev/ttyACM0");
  EXPECT_EQ(std::get<TransportConfig::Serial>(serial.transport).baudrate, 921600u);

  struct Case {
    std::string transport, ip;
    int port;
    std::string address;
  };
  // A different case or a stray space is enough to miss "serial" and fall through to TCP. The
  // address is formatted without checks: an empty ip with port 0 gives ":0", and port -1 is
  // printed as it stands.
  for (const Case& c : std::vector<Case>{{"Serial", "127.0.0.1", 5760, "127.0.0.1:5760"},
                                         {" serial", "127.0.0.1", 5760, "127.0.0.1:5760"},
                                         {"serial ", "10.0.0.2", 1, "10.0.0.2:1"},
                                         {"", "127.0.0.1", 5760, "127.0.0.1:5760"},
                                         {"tcp", "127.0.0.1", -1, "127.0.0.1:-1"},
                                         {"udp", "", 0, ":0"}}) {
    auto chosen = transport_of(section(c.transport, c.ip, c.port));
    ASSERT_TRUE(std::holds_alternative<TransportConfig::Tcp>(chosen.transport)) << c.transport;
    EXPECT_EQ(std::get<TransportConfig::Tcp>(chosen.transport).address, c.address) << c.transport;
  }
}

TEST(BoardDebugForm, OneFieldPerLineWithQuotedTexts) {
  BoardInfo board;
  board.set_board_identifier("TZW9");
  board.set_osd_support(2);
  board.set_target_name_length(7);
  // These are six bytes while the length field says 7: the form prints the field as set and does
  // not measure the name. The quote, backslash, newline and control byte each need an escape.
  board.set_target_name("F7\"\\\n\x01");
  EXPECT_EQ(board_info_debug(board),
            "BoardInfo {\n"
            "    board_identifier: \"TZW9\",\n"
            "    hardware_revision: 0,\n"
            "    osd_support: 2,\n"
            "    comm_capabilities: 0,\n"
            "    target_name_length: 7,\n"
            "    target_name: \"F7\\\"\\\\\\n\\u{1}\",\n"
            "}");
}

TEST(ServedTables, MspServiceFirstOverTheOneQueue) {
  auto [sender, receiver] = util::make_channel<MspCommand>(1);
  auto tables = served_tables(std::make_shared<DaemonQueue>(sender));
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].service, "vek.msp.MspService");
  EXPECT_EQ(tables[1].service, "vek.dxl.DxlService");
}

// Both services on one listener: the core checks each table against its service, and a DXL
// operation answers with its own checks.
TEST(ServedTables, DxlAnswersOnTheMspListener) {
  auto [sender, receiver] = util::make_channel<MspCommand>(1);
  // Port 0 lets the system pick a free port, which the client then learns from port().
  auto server = rpc::Server::start(
      {"[::1]:0", served_tables(std::make_shared<DaemonQueue>(sender))});
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto client = rpc::Client::connect("ipv6:[::1]:" + std::to_string((*server)->port()));
  ASSERT_TRUE(client.ok()) << client.error().text;
  vek::dxl::DxlPingRequest request;
  // The first value past the accepted range of 0..253.
  request.set_id(254);
  auto answer = client->call<vek::dxl::DxlPingResponse>("/vek.dxl.DxlService/Ping", request);
  ASSERT_TRUE(std::holds_alternative<rpc::CallStatus>(answer));
  EXPECT_EQ(std::get<rpc::CallStatus>(answer).code, rpc::Code::InvalidArgument);
  EXPECT_EQ(std::get<rpc::CallStatus>(answer).message, "DXL ID must be 0..253");
  EXPECT_EQ(receiver.try_recv().status, util::RecvStatus::Empty);  // nothing reached the bus
}

}  // namespace
}  // namespace vek::msp
