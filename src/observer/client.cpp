/*
 * Each operation here is one call on the channel: a request is filled in, sent to a fixed method
 * path, and judged by its status alone. The three start-up calls block and flatten a failed status
 * into error text, whereas the selection notice returns a handle at once and passes the status on
 * unconverted.
 */
#include "observer/client.hpp"

#include <memory>
#include <string>
#include <variant>

#include <google/protobuf/empty.pb.h>

#include "observer.pb.h"

namespace vek::observer {
namespace {

constexpr std::string_view kWaitForService = "/vek.observer.ObserverService/WaitForService";
constexpr std::string_view kNotifyReady = "/vek.observer.ObserverService/NotifyReady";
constexpr std::string_view kNotifyFailed = "/vek.observer.ObserverService/NotifyFailed";
constexpr std::string_view kNotifyDroneSelected =
    "/vek.observer.ObserverService/NotifyDroneSelected";

// Works for any message type with a service_name field; the caller must name the type, as it
// cannot be deduced from the argument.
template <class Request>
Request named(std::string_view service) {
  Request request;
  request.set_service_name(std::string(service));
  return request;
}

util::Status as_status(const rpc::CallStatus& status) {
  if (!status.ok()) return util::make_error(rpc::display(status));
  return {};
}

}  // namespace

// Only a connected channel is wrapped; a connection error is handed back as it came.
util::Result<Client> Client::connect(const rpc::SocketAddr& address, std::stop_token stop) {
  auto channel = rpc::Client::connect(address, std::move(stop));
  if (!channel.ok()) return channel.error();
  return Client(std::move(channel.value()));
}

util::Status Client::wait_for_service(std::string_view service, std::stop_token stop) const {
  ReadyResponse reply;
  return as_status(channel_.call(kWaitForService, named<ServiceRequest>(service), reply, stop));
}

util::Status Client::notify_ready(std::string_view service, std::stop_token stop) const {
  google::protobuf::Empty reply;
  return as_status(channel_.call(kNotifyReady, named<NotifyRequest>(service), reply, stop));
}

util::Status Client::notify_failed(std::string_view service, std::stop_token stop) const {
  google::protobuf::Empty reply;
  return as_status(channel_.call(kNotifyFailed, named<FailedRequest>(service), reply, stop));
}

// The empty message gives the call somewhere to put the reply, which the callback then discards.
// `done` is moved into that callback, so it lives as long as the callback does.
rpc::CallHandle Client::notify_drone_selected(std::string_view board,
                                              std::function<void(rpc::CallStatus)> done) const {
  SelectRequest request;
  request.set_board(std::string(board));
  return channel_.call_async(
      kNotifyDroneSelected, request, std::make_unique<google::protobuf::Empty>(),
      [done = std::move(done)](rpc::CallStatus status, std::unique_ptr<google::protobuf::Message>) {
        done(std::move(status));
      });
}

}  // namespace vek::observer
