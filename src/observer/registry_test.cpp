/*
 * Drives the service state registry through its start-up and failure rules and compares the exact
 * sequence of publications, not just the states left behind. The registry tests work on a recorder
 * whose constructor already runs one pass, so they drain that pass with take() wherever its event
 * would get in the way. Start-up goes from Waiting to Allowed, Starting and Ready, and reaching
 * Ready is what lets dependents become Allowed. Failures spread to dependents, or to all services
 * when config or msp fails, and a failed service stays failed.
 */
#include "observer/registry.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vek::observer {
namespace {

using enum ServiceID;
using enum ServiceState;
using Events = std::vector<std::pair<ServiceID, ServiceState>>;

// A registry whose publications are recorded in order.
struct Recorded {
  ServiceStates registry;
  Events events;
  // Holds `this`, so a copied or moved recorder would go on recording into the original; the tests
  // keep each one in place as a local.
  ServiceStates::Publish publish = [this](ServiceID id, ServiceState s) {
    events.emplace_back(id, s);
  };

  // Runs after the member initialisers, so the callback is ready; this first pass leaves {Config,
  // Allowed} in `events`.
  Recorded() { registry.recalculate_states(publish); }

  // Takes a service through its permission and readiness, as its start-up does.
  void start(ServiceID id) {
    // A failed ASSERT returns from start() only: readiness is then not tried, but the calling test
    // goes on.
    ASSERT_TRUE(registry.mark_starting(id, publish)) << name(id);
    ASSERT_TRUE(registry.mark_ready(id, publish)) << name(id);
  }
  // Empties the record as it hands it over, so the next call shows only what was published since.
  Events take() { return std::exchange(events, {}); }
  std::vector<ServiceState> states() const {
    std::vector<ServiceState> out;
    // The expected lists rely on this order: config, msp, vision, nav, gateway.
    for (ServiceID id : kAllServices) out.push_back(registry.state(id));
    return out;
  }
};

TEST(ServiceNames, MatchByteForByte) {
  EXPECT_EQ(service_from_name("config"), Config);
  EXPECT_EQ(service_from_name("gateway"), Gateway);
  // Matching is exact: a capital, a space at either end, a trailing newline or an empty text gives
  // no service.
  for (const char* text : {"Config", "config ", " config", "", "navigation", "MSP", "gateway\n"}) {
    EXPECT_EQ(service_from_name(text), std::nullopt) << text;
  }
  for (ServiceID id : kAllServices) EXPECT_EQ(service_from_name(name(id)), id);
}

TEST(ServiceTable, DependentsFollowTheTable) {
  struct Case {
    ServiceID service;
    std::vector<ServiceID> dependents;
  };
  // Direct dependents only: the gateway is not listed under config, though it needs msp, which
  // needs config. Each list follows the order of kAllServices, because that is how `found` is
  // filled.
  const Case cases[] = {{Config, {Msp, Vision, Nav}}, {Msp, {Nav, Gateway}}, {Vision, {Gateway}},
                        {Nav, {Gateway}}, {Gateway, {}}};
  for (const auto& c : cases) {
    std::vector<ServiceID> found;
    for (ServiceID id : kAllServices) {
      if (depends_on(id, c.service)) found.push_back(id);
    }
    EXPECT_EQ(found, c.dependents) << name(c.service);
  }
}

TEST(StartRule, ConstructionAllowsConfigOnly) {
  Recorded r;
  EXPECT_EQ(r.take(), (Events{{Config, Allowed}}));
  EXPECT_EQ(r.states(), (std::vector{Allowed, Waiting, Waiting, Waiting, Waiting}));
  EXPECT_FALSE(r.registry.drone_selected());
}

TEST(StartRule, ConfigReadyWithoutDroneAllowsMspOnly) {
  Recorded r;
  r.take();
  r.start(Config);
  // Vision needs only the drone now; nav needs the drone and a ready msp. Both stay Waiting.
  EXPECT_EQ(r.take(), (Events{{Config, Starting}, {Config, Ready}, {Msp, Allowed}}));
  EXPECT_EQ(r.states(), (std::vector{Ready, Allowed, Waiting, Waiting, Waiting}));
}

TEST(StartRule, DroneBeforeConfigReadyAllowsMspAndVisionInOnePass) {
  Recorded r;
  r.take();
  r.registry.mark_drone_selected(r.publish);
  // The selection is remembered but frees nothing while config is not ready; the pass at config's
  // readiness then takes it into account.
  EXPECT_EQ(r.take(), Events{});
  r.start(Config);
  EXPECT_EQ(r.take(),
            (Events{{Config, Starting}, {Config, Ready}, {Msp, Allowed}, {Vision, Allowed}}));
  EXPECT_EQ(r.registry.state(Nav), Waiting);
  r.start(Msp);
  EXPECT_EQ(r.take(), (Events{{Msp, Starting}, {Msp, Ready}, {Nav, Allowed}}));
}

TEST(StartRule, DroneAfterMspReadyAllowsVisionAndNavInOnePass) {
  Recorded r;
  r.start(Config);
  r.start(Msp);
  EXPECT_EQ(r.registry.state(Nav), Waiting);
  r.take();
  r.registry.mark_drone_selected(r.publish);
  // The gateway is not freed in the same pass, since vision and nav are only Allowed, not Ready.
  EXPECT_EQ(r.take(), (Events{{Vision, Allowed}, {Nav, Allowed}}));
  // A second selection is just another pass.
  r.registry.mark_drone_selected(r.publish);
  EXPECT_EQ(r.take(), Events{});
  EXPECT_TRUE(r.registry.drone_selected());
}

TEST(StartRule, GatewayWaitsForMspVisionAndNav) {
  Recorded r;
  r.registry.mark_drone_selected(r.publish);
  r.start(Config);
  r.start(Msp);
  r.start(Vision);
  // Nav is Allowed by now, but a dependency counts only once it is Ready.
  EXPECT_EQ(r.registry.state(Gateway), Waiting);
  r.take();
  r.start(Nav);
  EXPECT_EQ(r.take(), (Events{{Nav, Starting}, {Nav, Ready}, {Gateway, Allowed}}));
}

TEST(StartRule, PermissionAndReadinessNeedTheRightState) {
  Recorded r;
  EXPECT_FALSE(r.registry.mark_starting(Msp, r.publish));  // Waiting
  EXPECT_FALSE(r.registry.mark_ready(Config, r.publish));  // Allowed, never granted
  ASSERT_TRUE(r.registry.mark_starting(Config, r.publish));
  EXPECT_FALSE(r.registry.mark_starting(Config, r.publish));  // Starting already
  ASSERT_TRUE(r.registry.mark_ready(Config, r.publish));
  EXPECT_FALSE(r.registry.mark_ready(Config, r.publish));  // Ready already
  EXPECT_FALSE(r.registry.mark_starting(Config, r.publish));
  EXPECT_EQ(r.registry.state(Config), Ready);
}

// The failing service is published first. After a critical failure the others follow in table
// order, without those that had already failed.
TEST(FailureRule, PublicationOrder) {
  struct Case {
    const char* what;
    std::vector<ServiceID> failed_before;
    ServiceID failing;
    Events published;
  };
  const Case cases[] = {
      {"vision fails", {}, Vision, {{Vision, Failed}, {Gateway, Failed}}},
      {"nav fails", {}, Nav, {{Nav, Failed}, {Gateway, Failed}}},
      {"gateway fails", {}, Gateway, {{Gateway, Failed}}},
      {"vision fails after gateway", {Gateway}, Vision, {{Vision, Failed}}},
      {"msp is critical",
       {},
       Msp,
       {{Msp, Failed}, {Config, Failed}, {Vision, Failed}, {Nav, Failed}, {Gateway, Failed}}},
      {"config is critical",
       {},
       Config,
       {{Config, Failed}, {Msp, Failed}, {Vision, Failed}, {Nav, Failed}, {Gateway, Failed}}},
      {"critical skips the failed, but not itself",
       {Nav},  // which took the gateway with it
       Msp,
       {{Msp, Failed}, {Config, Failed}, {Vision, Failed}}},
      {"failing twice publishes again", {Msp}, Msp, {{Msp, Failed}}},
  };
  for (const auto& c : cases) {
    Recorded r;
    for (ServiceID id : c.failed_before) r.registry.mark_failed(id, r.publish);
    // Drops the constructor's event and the preparatory failures, so only the failure under test
    // is compared.
    r.take();
    r.registry.mark_failed(c.failing, r.publish);
    EXPECT_EQ(r.take(), c.published) << c.what;
  }
}

TEST(FailureRule, CascadeIsDepthFirstAndSkipsWhatHasFailed) {
  Recorded r;
  r.take();
  // Goes from config to msp, nav and the gateway before coming back to vision, whose dependent has
  // failed by then and is not published twice. The service passed in is not marked itself, so
  // config stays Allowed.
  r.registry.cascade_failure(Config, r.publish);
  EXPECT_EQ(r.take(), (Events{{Msp, Failed}, {Nav, Failed}, {Gateway, Failed}, {Vision, Failed}}));
  EXPECT_EQ(r.registry.state(Config), Allowed);
}

TEST(FailureRule, FailedIsFinal) {
  Recorded r;
  r.registry.mark_drone_selected(r.publish);
  // Takes the gateway down as well. Nav does not depend on vision, so it can still be allowed
  // later.
  r.registry.mark_failed(Vision, r.publish);
  r.start(Config);
  r.take();
  r.start(Msp);
  // Nav is allowed; vision and the gateway stay failed through every later pass.
  EXPECT_EQ(r.take(), (Events{{Msp, Starting}, {Msp, Ready}, {Nav, Allowed}}));
  EXPECT_FALSE(r.registry.mark_starting(Vision, r.publish));
  EXPECT_FALSE(r.registry.mark_ready(Vision, r.publish));
  EXPECT_EQ(r.states(), (std::vector{Ready, Ready, Failed, Allowed, Failed}));
}

}  // namespace
}  // namespace vek::observer
