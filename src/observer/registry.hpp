#pragma once
// The start-up registry of the five supervised services: their identities and states, the
// dependency table, and the start and failure rules. Pure code: no lock, no channel, no gRPC.
// Every state change is handed to a `Publish` sink at once, so the caller can make its
// channels follow the changes in exactly their order.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace vek::observer {

// The numeric order is the order in which every rule visits the services.
enum class ServiceID : std::uint8_t { Config = 0, Msp = 1, Vision = 2, Nav = 3, Gateway = 4 };

enum class ServiceState : std::uint8_t { Waiting = 0, Allowed = 1, Starting = 2, Ready = 3, Failed = 4 };

inline constexpr std::size_t kServiceCount = 5;
inline constexpr std::array<ServiceID, kServiceCount> kAllServices = {
    ServiceID::Config, ServiceID::Msp, ServiceID::Vision, ServiceID::Nav, ServiceID::Gateway};

// "config", "msp", "vision", "nav", "gateway".
std::string_view name(ServiceID id);
std::string_view name(ServiceState state);

// The identity whose name equals `text` byte for byte; none for anything else.
std::optional<ServiceID> service_from_name(std::string_view text);

struct ServiceRecord {
  ServiceID id;
  std::array<std::optional<ServiceID>, 3> dependencies;  // in order; all must be Ready first
  bool needs_drone;                                       // may start only once a drone is selected
  bool critical;                                          // its failure fails every service
};

// Entry i describes the service whose value is i.
extern const std::array<ServiceRecord, kServiceCount> SERVICE_TABLE;

// Whether `service` lists `dependency` among its dependencies.
bool depends_on(ServiceID service, ServiceID dependency);

class ServiceStates {
 public:
  using Publish = std::function<void(ServiceID, ServiceState)>;

  ServiceState state(ServiceID id) const { return states_[index(id)]; }
  bool drone_selected() const { return drone_selected_; }

  // Start rule: one pass in service order; a Waiting service whose dependencies are all
  // Ready (and, when it needs one, with a drone selected) becomes Allowed.
  void recalculate_states(const Publish& publish);

  // Failure rule: the service becomes Failed (published again even when it already was);
  // a critical one then fails every service not yet Failed, in service order, otherwise its
  // dependents fail by the cascade. The start rule is not applied.
  void mark_failed(ServiceID id, const Publish& publish);

  // Fails the dependents of `id` depth first, skipping (and not passing through) those
  // already Failed.
  void cascade_failure(ServiceID id, const Publish& publish);

  // Sets the drone flag (again, if already set) and applies the start rule.
  void mark_drone_selected(const Publish& publish);

  // A granted permission: Allowed becomes Starting; any other state is left alone.
  // Returns whether the state changed.
  bool mark_starting(ServiceID id, const Publish& publish);

  // Starting becomes Ready and the start rule follows; any other state is refused (false)
  // and nothing changes.
  bool mark_ready(ServiceID id, const Publish& publish);

 private:
  static std::size_t index(ServiceID id) { return static_cast<std::size_t>(id); }
  void set(ServiceID id, ServiceState state, const Publish& publish);

  bool drone_selected_ = false;
  std::array<ServiceState, kServiceCount> states_{};  // all Waiting
};

}  // namespace vek::observer
