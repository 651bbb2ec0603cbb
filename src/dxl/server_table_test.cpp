#include "dxl/server_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dxl.pb.h"
#include "http/testing/h2_peer.hpp"
#include "msp/testing/service_over_sim.hpp"
#include "rpc/client.hpp"

namespace vek::dxl {
namespace {

using namespace std::chrono_literals;

// The DXL table served over the real daemon and the simulator's devices.
class DxlServedOverSim : public msp::testing::ServiceOverSim<DxlService> {
 protected:
  void serve() {
    auto service = std::make_shared<const DxlService>(
        std::make_shared<msp::DaemonQueue>(daemon_->get_command_sender()));
    auto server = rpc::Server::start({"[::1]:0", {dxl_service_table(service)}});
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(*server);
    auto client = rpc::Client::connect("ipv6:[::1]:" + std::to_string(server_->port()));
    ASSERT_TRUE(client.ok()) << client.error().text;
    client_.emplace(std::move(*client));
  }

  void TearDown() override {
    client_.reset();
    server_.reset();
    ServiceOverSim::TearDown();
  }

  std::unique_ptr<rpc::Server> server_;
  std::optional<rpc::Client> client_;
};

// DXL calls wait for the bus, not for a thread: beside as many long scans as the server has
// pool threads, one more call is answered while every scan still runs.
TEST_F(DxlServedOverSim, OneMoreCallBesideLongScansIsAnsweredBeforeAnyScanEnds) {
  start({"--dxl-ids", "1"});
  serve();
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
  };
  auto ended = std::make_shared<Ended>();
  const std::size_t scans = rpc::ServerOptions{}.pool_threads;
  DxlScanRequest range;
  range.set_start_id(0);
  range.set_end_id(253);
  std::vector<rpc::CallHandle> calls;
  for (std::size_t i = 0; i < scans; ++i) {
    calls.push_back(client_->call_async<DxlScanResponse>(
        "/vek.dxl.DxlService/Scan", range, [ended](rpc::Answer<DxlScanResponse>) {
          std::lock_guard lock(ended->mutex);
          ++ended->count;
          ended->changed.notify_all();
        }));
  }
  // Every scan has pinged its first id.
  std::size_t first_pings = 0;
  ASSERT_TRUE(sim_->wait_line(
      [&](const std::string& l) { return l == "dxl 0 1 -" && ++first_pings == scans; }));

  DxlDeviceRequest button;
  button.set_id(1);
  auto answer = client_->call<ButtonData>("/vek.dxl.DxlService/ReadButton", button);
  ASSERT_TRUE(std::holds_alternative<ButtonData>(answer))
      << std::get<rpc::CallStatus>(answer).message;
  EXPECT_EQ(std::get<ButtonData>(answer).data(), 189u);  // register 27 holds 27 * 7
  {
    std::lock_guard lock(ended->mutex);
    EXPECT_EQ(ended->count, 0u);
  }
  // The scans' callers go: each scan stops at its next id.
  calls.clear();
  std::unique_lock lock(ended->mutex);
  EXPECT_TRUE(ended->changed.wait_for(lock, 30s, [&] { return ended->count == scans; }));
}

// A call past its deadline is answered Cancelled "Timeout expired", as every service's is, also
// when the DXL operation ends at once on the cancellation (a scan whose ping waits for its
// fetch, a read waiting for its own).
TEST_F(DxlServedOverSim, ACallPastItsDeadlineIsAnsweredTimeoutExpired) {
  start({"--dxl-ids", "1,7", "--dxl-fault", "7:hold=2*2"});
  serve();
  http::testing::H2Peer peer(static_cast<std::uint16_t>(server_->port()));
  peer.authority = "[::1]:50051";
  auto grpc_message = [](const google::protobuf::Message& request) {
    std::string bytes = request.SerializeAsString();
    std::string framed(1, '\0');
    for (int shift = 24; shift >= 0; shift -= 8) {
      framed += static_cast<char>((bytes.size() >> shift) & 0xFF);
    }
    return framed + bytes;
  };
  DxlScanRequest range;
  range.set_start_id(5);
  range.set_end_id(9);
  DxlDeviceRequest device;
  device.set_id(7);
  for (auto [path, body] : {std::pair{"/vek.dxl.DxlService/Scan", grpc_message(range)},
                            std::pair{"/vek.dxl.DxlService/ReadButton", grpc_message(device)}}) {
    auto id = peer.request("POST", path,
                           {{"content-type", "application/grpc"},
                            {"te", "trailers"},
                            {"grpc-timeout", "300m"}},
                           &body, true);
    ASSERT_TRUE(peer.closes_within(id, 10s)) << path;
    EXPECT_EQ(peer.result(id).trailer("grpc-status"), "1") << path;
    EXPECT_EQ(peer.result(id).trailer("grpc-message"), "Timeout%20expired") << path;
    // The flight controller answers again before the next call, whose fetch it holds too.
    DxlPingRequest ping;
    ping.set_id(1);
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
      auto answer = client_->call<DxlPingResponse>("/vek.dxl.DxlService/Ping", ping);
      found = std::holds_alternative<DxlPingResponse>(answer) &&
              std::get<DxlPingResponse>(answer).found();
    }
    ASSERT_TRUE(found) << path;
  }
}

}  // namespace
}  // namespace vek::dxl
