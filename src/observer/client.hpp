#pragma once
// The observer as its peers call it: the start-up handshake of every other service
// (connect, WaitForService, serve, NotifyReady; NotifyFailed when the start fails) and the
// configuration service's NotifyDroneSelected.
//
//   auto observer = observer::Client::connect(addrs[rpc::kObserver], stop);  // "transport error"
//   if (!observer.ok()) return util::make_error(observer.error().text);
//   if (auto s = observer->wait_for_service("config", stop); !s.ok()) return s;
//   ... start serving ...
//   if (auto s = observer->notify_ready("config", stop); !s.ok()) return s;
//
// A refused call gives an error whose text is the status display ("code: 'Deadline exceeded',
// message: \"...\""); the reply itself is never looked at (the permission is the call's
// success). Copies share one channel.

#include <functional>
#include <stop_token>
#include <string_view>

#include "rpc/addrs.hpp"
#include "rpc/client.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace vek::observer {

class Client {
 public:
  // Connects at once, without retry: "transport error" when nothing answers.
  static util::Result<Client> connect(const rpc::SocketAddr& address, std::stop_token stop = {});
  explicit Client(rpc::Client channel) : channel_(std::move(channel)) {}

  util::Status wait_for_service(std::string_view service, std::stop_token stop = {}) const;
  util::Status notify_ready(std::string_view service, std::stop_token stop = {}) const;
  util::Status notify_failed(std::string_view service, std::stop_token stop = {}) const;

  // The callback form, for a caller that must not hold a thread while the observer answers;
  // `done` gets the call's status (see rpc::Client::call_async for where and when it runs).
  [[nodiscard]] rpc::CallHandle notify_drone_selected(
      std::string_view board, std::function<void(rpc::CallStatus)> done) const;

  const rpc::Client& channel() const { return channel_; }

 private:
  rpc::Client channel_;
};

}  // namespace vek::observer
