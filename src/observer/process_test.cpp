/*
 * Runs the observer's main routine against real ports, once where the bind must fail and once
 * through a full start, call and stop. The first case runs it on the test's own thread, because it
 * has to return by itself. The second needs a separate thread, since serving lasts until a stop is
 * requested.
 */
#include "observer/process.hpp"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "observer.pb.h"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "util/log.hpp"

namespace vek::observer {
namespace {

rpc::Addrs with_observer_port(int port) {
  rpc::Addrs addrs = rpc::ADDRS;
  addrs[rpc::kObserver].port = static_cast<std::uint16_t>(port);
  return addrs;
}

// A port that was free a moment ago.
int free_port() {
  // The probe server is destroyed on return, which frees the port again; 0 reports that no server
  // could be started.
  auto probe = rpc::Server::start({"[::1]:0", {}});
  return probe.ok() ? probe.value()->port() : 0;
}

TEST(ObserverProcess, TakenPortEndsTheRunWithTransportErrorAfterTheListeningLine) {
  log::install("debug");
  // Kept alive to the end of the test so that the port stays occupied while run() tries to bind
  // it.
  auto taken = rpc::Server::start({"[::1]:0", {}});
  ASSERT_TRUE(taken.ok());
  int port = taken.value()->port();
  testing::internal::CaptureStderr();
  std::stop_source never;
  auto status = run(with_observer_port(port), never.get_token());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "transport error");
  EXPECT_NE(err.find("Observer gRPC server listening on [::1]:" + std::to_string(port)),
            std::string::npos)
      << err;
  // Nothing louder: the taken port must not surface as an error record of gRPC's own.
  std::istringstream lines(err);
  // Every captured line has to be at debug level, so one louder record fails the test and is
  // printed.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find(" DEBUG "), std::string::npos) << line;
  }
}

TEST(ObserverProcess, ServesUntilStopped) {
  int port = free_port();
  ASSERT_NE(port, 0);
  std::optional<util::Status> result;
  std::jthread service([&](std::stop_token stop) { result = run(with_observer_port(port), stop); });
  std::optional<rpc::Client> client;
  // The server may not be listening yet, so connecting is retried up to 1000 times, 10 ms apart:
  // about ten seconds of pauses.
  for (int attempt = 0; attempt < 1000 && !client; ++attempt) {
    auto connected = rpc::Client::connect("ipv6:[::1]:" + std::to_string(port));
    if (connected.ok()) {
      client.emplace(std::move(connected.value()));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(client.has_value());
  ServiceRequest request;
  request.set_service_name("config");
  auto answer = client->call<ReadyResponse>("/vek.observer.ObserverService/WaitForService", request);
  ASSERT_TRUE(std::holds_alternative<ReadyResponse>(answer));
  EXPECT_TRUE(std::get<ReadyResponse>(answer).ready());
  service.request_stop();
  // The result is written by the service thread, so it may be read only after the join.
  service.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
}

}  // namespace
}  // namespace vek::observer
