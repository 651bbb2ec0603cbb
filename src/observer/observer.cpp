#include "observer/observer.hpp"

#include <fmt/format.h>

namespace vek::observer {
namespace {

constexpr const char* kService = "/vek.observer.ObserverService/";

rpc::Status invalid_argument(std::string message) {
  return rpc::Status{rpc::Code::InvalidArgument, std::move(message), std::nullopt};
}

}  // namespace

void StateWatch::publish(ServiceState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  changed_.notify_all();
}

ServiceState StateWatch::current() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::size_t StateWatch::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

StateWatch::Outcome StateWatch::wait_startable(std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  ++waiting_;
  bool matched = changed_.wait_until(lock, stop, deadline, [this] {
    return state_ == ServiceState::Allowed || state_ == ServiceState::Ready;
  });
  --waiting_;
  if (matched) return Outcome::Matched;
  return stop.stop_requested() ? Outcome::Stopped : Outcome::TimedOut;
}

Observer::Observer(std::chrono::milliseconds wait_timeout) : wait_timeout_(wait_timeout) {
  std::lock_guard lock(lock_);
  registry_.recalculate_states(publisher());
}

ServiceStates::Publish Observer::publisher() {
  return [this](ServiceID id, ServiceState state) {
    channels_[static_cast<std::size_t>(id)].publish(state);
  };
}

ServiceState Observer::state(ServiceID id) const {
  std::lock_guard lock(lock_);
  return registry_.state(id);
}

bool Observer::drone_selected() const {
  std::lock_guard lock(lock_);
  return registry_.drone_selected();
}

ServiceState Observer::published(ServiceID id) const {
  return channels_[static_cast<std::size_t>(id)].current();
}

std::size_t Observer::waiting(ServiceID id) const {
  return channels_[static_cast<std::size_t>(id)].waiting();
}

rpc::Answer<ReadyResponse> Observer::wait_for_service(const ServiceRequest& request,
                                                      std::stop_token stop) {
  auto id = service_from_name(request.service_name());
  if (!id) return invalid_argument(fmt::format("unknown service: {}", request.service_name()));

  auto deadline = std::chrono::steady_clock::now() + wait_timeout_;
  switch (channels_[static_cast<std::size_t>(*id)].wait_startable(deadline, stop)) {
    case StateWatch::Outcome::Matched: break;
    case StateWatch::Outcome::TimedOut:
      return rpc::Status{rpc::Code::DeadlineExceeded, "превышено время ожидания для запуска",
                         std::nullopt};
    case StateWatch::Outcome::Stopped:
      return rpc::Status{rpc::Code::Cancelled, "cancelled", std::nullopt};
  }
  {
    // The state is read again here: the value that ended the wait may be stale. A caller that
    // has gone away meanwhile must not leave its service Starting with nobody to start it.
    std::lock_guard lock(lock_);
    if (stop.stop_requested()) return rpc::Status{rpc::Code::Cancelled, "cancelled", std::nullopt};
    registry_.mark_starting(*id, publisher());
  }
  ReadyResponse reply;
  reply.set_ready(true);
  return reply;
}

rpc::Answer<Observer::Empty> Observer::notify_ready(const NotifyRequest& request) {
  auto id = service_from_name(request.service_name());
  if (!id) return invalid_argument(fmt::format("неизвестный сервис: {}", request.service_name()));
  std::lock_guard lock(lock_);
  if (!registry_.mark_ready(*id, publisher())) {
    return rpc::Status{rpc::Code::FailedPrecondition,
                       "не удалось перевести сервис в статус запущенного", std::nullopt};
  }
  return Empty{};
}

rpc::Answer<Observer::Empty> Observer::notify_failed(const FailedRequest& request) {
  auto id = service_from_name(request.service_name());
  if (!id) return invalid_argument(fmt::format("неизвестный сервис: {}", request.service_name()));
  std::lock_guard lock(lock_);
  registry_.mark_failed(*id, publisher());
  return Empty{};
}

rpc::Answer<Observer::Empty> Observer::notify_drone_selected(const SelectRequest&) {
  std::lock_guard lock(lock_);
  registry_.mark_drone_selected(publisher());
  return Empty{};
}

std::vector<rpc::Method> observer_methods(std::shared_ptr<Observer> observer) {
  using Empty = Observer::Empty;
  auto path = [](const char* method) { return std::string(kService) + method; };
  return {
      rpc::unary<ServiceRequest, ReadyResponse>(
          path("WaitForService"),
          [observer](const ServiceRequest& r, std::stop_token stop) {
            return observer->wait_for_service(r, std::move(stop));
          }),
      rpc::unary<NotifyRequest, Empty>(
          path("NotifyReady"),
          [observer](const NotifyRequest& r, std::stop_token) { return observer->notify_ready(r); }),
      rpc::unary<FailedRequest, Empty>(
          path("NotifyFailed"),
          [observer](const FailedRequest& r, std::stop_token) { return observer->notify_failed(r); }),
      rpc::unary<SelectRequest, Empty>(path("NotifyDroneSelected"),
                                       [observer](const SelectRequest& r, std::stop_token) {
                                         return observer->notify_drone_selected(r);
                                       }),
  };
}

}  // namespace vek::observer
