#pragma once
// The observer: the registry behind its one lock, the state it has published for each
// service, the permission requests waiting on those states, and the four methods of
// vek.observer.ObserverService.
//
// A permission request holds no thread while it waits: it is a completion kept beside the
// registry, answered by the change that allows its service, by the one timer thread of the
// observer when its time is up, or dropped when its caller goes away.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "observer.pb.h"
#include "observer/registry.hpp"
#include "rpc/completion.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace vek::observer {

class Observer {
 public:
  static constexpr std::chrono::milliseconds kWaitTimeout{20'000};

  // Starts with config Allowed, published, and the four others Waiting.
  explicit Observer(std::chrono::milliseconds wait_timeout = kWaitTimeout);
  // Answers the requests still waiting with Cancelled and ends the timer thread.
  ~Observer();

  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  using Empty = google::protobuf::Empty;

  // Answers once the service may start (its published state is Allowed or Ready), having
  // moved it, under the lock, from Allowed to Starting; DeadlineExceeded when that does not
  // happen within the wait time-out. A request cancelled before that point changes nothing.
  void wait_for_service(const ServiceRequest& request, rpc::Completion<ReadyResponse> done);
  rpc::Answer<Empty> notify_ready(const NotifyRequest& request);
  rpc::Answer<Empty> notify_failed(const FailedRequest& request);
  rpc::Answer<Empty> notify_drone_selected(const SelectRequest& request);

  ServiceState state(ServiceID id) const;
  bool drone_selected() const;
  // What has been published for the service; always equal to its state.
  ServiceState published(ServiceID id) const;
  // How many permission requests wait for this service now.
  std::size_t waiting(ServiceID id) const;

 private:
  struct Waiter {
    ServiceID id;
    std::chrono::steady_clock::time_point deadline;
    rpc::Completion<ReadyResponse> done;
  };

  // Records every publication and wakes the waiters of a service that may start; called with
  // the lock held, so publications follow the change order.
  ServiceStates::Publish publisher();
  // Runs `change` on the registry under the lock, grants what it woke, then answers outside
  // the lock.
  template <class Change>
  auto apply(Change change);
  void forget(std::uint64_t key);
  void expire(std::stop_token stop);

  const std::chrono::milliseconds wait_timeout_;
  mutable std::mutex lock_;  // over everything below; every change takes it
  ServiceStates registry_;
  std::array<ServiceState, kServiceCount> published_{};
  // Keyed in arrival order; with one time-out for all, that is also deadline order.
  std::map<std::uint64_t, Waiter> waiters_;
  std::vector<Waiter> woken_;  // filled by publications, emptied by apply()
  std::uint64_t next_key_ = 0;
  std::condition_variable_any timer_wake_;
  std::jthread timer_;  // last: it starts once everything else exists
};

// The method table of vek.observer.ObserverService over a shared observer.
rpc::ServiceTable observer_table(std::shared_ptr<Observer> observer);

}  // namespace vek::observer
