/*
 * Applies the start and failure rules to the table of services. Changes pass through set(), which
 * stores the state and then publishes it, and the start rule runs again after a service becomes
 * Ready or a drone is selected. Failure spreads to everything or along the dependencies, depending
 * on the critical flag. No rule here leads out of Failed.
 */
#include "observer/registry.hpp"

#include <algorithm>

namespace vek::observer {
namespace {

// Indexed by the numeric value of ServiceID, so the order must match the enum.
constexpr std::array<std::string_view, kServiceCount> kNames = {"config", "msp", "vision", "nav",
                                                                 "gateway"};
// Indexed by the numeric value of ServiceState, in the same way.
constexpr std::array<std::string_view, 5> kStateNames = {"Waiting", "Allowed", "Starting", "Ready",
                                                         "Failed"};

}  // namespace

using enum ServiceID;

// Rows are looked up by the service's value and must stay in enum order. Unused dependency slots
// are empty. Gateway does not ask for a drone itself, but cannot start without one, because nav
// and vision need it.
const std::array<ServiceRecord, kServiceCount> SERVICE_TABLE = {{
    {Config, {}, false, true},
    {Msp, {Config}, false, true},
    {Vision, {Config}, true, false},
    {Nav, {Config, Msp}, true, false},
    {Gateway, {Msp, Nav, Vision}, false, false},
}};

std::string_view name(ServiceID id) { return kNames[static_cast<std::size_t>(id)]; }
std::string_view name(ServiceState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<ServiceID> service_from_name(std::string_view text) {
  for (ServiceID id : kAllServices) {
    if (name(id) == text) return id;
  }
  return std::nullopt;
}

bool depends_on(ServiceID service, ServiceID dependency) {
  const auto& deps = SERVICE_TABLE[static_cast<std::size_t>(service)].dependencies;
  // Empty slots never match, since an empty optional is unequal to any identity.
  return std::find(deps.begin(), deps.end(), dependency) != deps.end();
}

void ServiceStates::set(ServiceID id, ServiceState state, const Publish& publish) {
  states_[index(id)] = state;
  publish(id, state);
}

void ServiceStates::recalculate_states(const Publish& publish) {
  // Every condition asks for Ready, so a change to Allowed made earlier in the pass never
  // satisfies a later one: one pass is enough.
  for (const ServiceRecord& entry : SERVICE_TABLE) {
    // Only Waiting services are promoted, so a rerun neither revives a Failed one nor sets back
    // one that is already Starting or Ready.
    if (state(entry.id) != ServiceState::Waiting) continue;
    if (entry.needs_drone && !drone_selected_) continue;
    bool deps_ready = std::all_of(entry.dependencies.begin(), entry.dependencies.end(),
                                  [this](const std::optional<ServiceID>& dep) {
                                    // An empty slot counts as satisfied, which is why config, with
                                    // no dependencies, passes at once.
                                    return !dep || state(*dep) == ServiceState::Ready;
                                  });
    if (deps_ready) set(entry.id, ServiceState::Allowed, publish);
  }
}

void ServiceStates::mark_failed(ServiceID id, const Publish& publish) {
  set(id, ServiceState::Failed, publish);
  if (SERVICE_TABLE[index(id)].critical) {
    for (ServiceID other : kAllServices) {
      // Skipping those already Failed avoids a second publication, including for the critical
      // service itself.
      if (state(other) != ServiceState::Failed) set(other, ServiceState::Failed, publish);
    }
  } else {
    cascade_failure(id, publish);
  }
}

void ServiceStates::cascade_failure(ServiceID id, const Publish& publish) {
  for (ServiceID dependent : kAllServices) {
    // The Failed check also keeps a dependent reached by two routes from being published twice.
    // When nav fails, for example, gateway is the only dependent and the recursion ends there.
    if (!depends_on(dependent, id) || state(dependent) == ServiceState::Failed) continue;
    set(dependent, ServiceState::Failed, publish);
    cascade_failure(dependent, publish);
  }
}

void ServiceStates::mark_drone_selected(const Publish& publish) {
  drone_selected_ = true;
  recalculate_states(publish);
}

bool ServiceStates::mark_starting(ServiceID id, const Publish& publish) {
  if (state(id) != ServiceState::Allowed) return false;
  set(id, ServiceState::Starting, publish);
  return true;
}

bool ServiceStates::mark_ready(ServiceID id, const Publish& publish) {
  if (state(id) != ServiceState::Starting) return false;
  set(id, ServiceState::Ready, publish);
  // Runs after Ready is stored, because the dependents' conditions read that state.
  recalculate_states(publish);
  return true;
}

}  // namespace vek::observer
