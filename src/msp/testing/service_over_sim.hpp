#pragma once
// A test fixture: the simulator on a loopback port, the real daemon linked to it, and a
// service object (the MSP or the DXL one) queueing on that daemon.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msp/link/daemon.hpp"
#include "msp/link/transmitters/transport.hpp"
#include "msp/ops/service.hpp"
#include "msp/testing/sim_process.hpp"

namespace vek::msp::testing {

template <class Service = MspServiceImpl>
class ServiceOverSim : public ::testing::Test {
 protected:
  // Starts the simulator with these extra arguments, then the daemon over TCP with this timing,
  // and the service.
  void start(std::vector<std::string> sim_args, TcpTiming tcp = {}) {
    sim_args.insert(sim_args.begin(), {"--tcp", "0"});
    auto sim = SimProcess::start(sim_args);
    ASSERT_TRUE(sim.ok()) << sim.error().text;
    sim_ = std::move(*sim);
    auto handle = MspDaemonHandle::start(
        transmitter_factory(TransportConfig::Tcp{sim_->endpoint()}, std::move(tcp)));
    ASSERT_TRUE(handle.ok()) << handle.error().text();
    daemon_.emplace(std::move(*handle));
    service_ = std::make_unique<Service>(std::make_shared<DaemonQueue>(daemon_->get_command_sender()));
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->stop();
      (void)daemon_->join();
    }
  }

  std::unique_ptr<SimProcess> sim_;
  std::optional<MspDaemonHandle> daemon_;
  std::unique_ptr<Service> service_;
};

}  // namespace vek::msp::testing
