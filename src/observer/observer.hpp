#pragma once
// The observer: the registry behind its one lock, a watch channel per service that follows
// every published state, and the four methods of vek.observer.ObserverService.

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "observer.pb.h"
#include "observer/registry.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace vek::observer {

// Holds only the latest state: a waiter that was not looking in between sees just that.
class StateWatch {
 public:
  enum class Outcome { Matched, TimedOut, Stopped };

  void publish(ServiceState state);
  ServiceState current() const;
  // How many permission requests wait on this channel now.
  std::size_t waiting() const;

  // Waits until the current state is Allowed or Ready, looking at the current state first.
  Outcome wait_startable(std::chrono::steady_clock::time_point deadline, std::stop_token stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  ServiceState state_ = ServiceState::Waiting;
  mutable std::size_t waiting_ = 0;
};

class Observer {
 public:
  static constexpr std::chrono::milliseconds kWaitTimeout{20'000};

  // Starts with config Allowed, published, and the four others Waiting.
  explicit Observer(std::chrono::milliseconds wait_timeout = kWaitTimeout);

  using Empty = google::protobuf::Empty;

  // Waits (without the lock) until the service may start, then, under the lock, moves it
  // from Allowed to Starting. A call stopped before that point changes nothing.
  rpc::Answer<ReadyResponse> wait_for_service(const ServiceRequest& request, std::stop_token stop);
  rpc::Answer<Empty> notify_ready(const NotifyRequest& request);
  rpc::Answer<Empty> notify_failed(const FailedRequest& request);
  rpc::Answer<Empty> notify_drone_selected(const SelectRequest& request);

  ServiceState state(ServiceID id) const;
  bool drone_selected() const;
  // What the service's channel holds; always equal to its state.
  ServiceState published(ServiceID id) const;
  std::size_t waiting(ServiceID id) const;

 private:
  // Stores and sends at once; called with the lock held, so channels follow the change order.
  ServiceStates::Publish publisher();

  const std::chrono::milliseconds wait_timeout_;
  mutable std::mutex lock_;  // over registry_; every change takes it
  ServiceStates registry_;
  std::array<StateWatch, kServiceCount> channels_;
};

// The method table of vek.observer.ObserverService over a shared observer.
std::vector<rpc::Method> observer_methods(std::shared_ptr<Observer> observer);

}  // namespace vek::observer
