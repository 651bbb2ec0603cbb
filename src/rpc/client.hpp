#pragma once
// The one gRPC client core behind every call one process of the system makes to another.
//
//   auto client = rpc::Client::connect(addrs[rpc::kObserver], stop);   // "transport error"
//   if (!client.ok()) return util::make_error(client.error().text);
//   vek::observer::ServiceRequest request;
//   request.set_service_name("config");
//   auto answer = client->call<vek::observer::ReadyResponse>(
//       "/vek.observer.ObserverService/WaitForService", request, stop);
//   if (!answer.ok()) return util::make_error(display(answer.error()));
//
// The callback form returns at once and hands the outcome to `done`:
//
//   pending_ = client->call_async<vek::observer::ReadyResponse>(path, request,
//       [](rpc::Answer<vek::observer::ReadyResponse> answer) { ... });
//
// Every call, whatever its method and form:
// 1. waits until the channel can take a call; a channel in failure (nothing listens, the
//    connection broke) fails it at once with Unknown "Service was not ready: transport
//    error", and nothing is sent;
// 2. sends the request uncompressed as the only message, with no deadline and no metadata but
//    the entries its caller gives (the callback form);
// 3. reads the reply to its end, whoever answers: the first message is the reply and later
//    ones are read and dropped. A first message over 4,194,304 bytes gives OutOfRange with the
//    "decoded message length too large" text, one that does not decode Internal with the
//    decoder's text, no message at all Internal "Missing response message."; a non-OK status
//    from the server wins over a message that decodes.
// Calls never retry and never time out. The stop token of the blocking form cancels the call
// when stop is requested, and the call then answers Cancelled; the callback form's handle does
// the same when it is cancelled or dropped.
// gRPC stays initialised for the process once a channel has been made, so the last copy of a
// client may go on any thread.
//
// Settings of every channel: no proxy, no retries, identity compression only (a compressed
// reply is refused), its own connection (no connection shared with other clients), gRPC's
// own receive limit a little above ours, so that ours applies to replies just over it.
//
// A client is cheap to copy; copies share the channel, which carries concurrent calls. Only
// gRPC's public C interface is used: the channel is a core channel, and its calls complete on
// one completion queue that all channels of the process share, served by threads of its own.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/addrs.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Message;
}
struct grpc_channel;

namespace vek::rpc {

// A core channel with the settings above and the completion queue its calls complete on (one
// for all channels of the process, with threads of its own). Shared by the clients made on it
// and by their calls in flight; the last of them may go on any thread, the queue's own included.
class Channel {
 public:
  enum class State { Idle, Connecting, Ready, Failing, Shutdown };

  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The connection's state; `connect` asks an idle channel to connect.
  State state(bool connect = false) const;

  class Queue;

 private:
  friend class Client;
  Channel(grpc_channel* core, std::shared_ptr<Queue> queue);
  grpc_channel* core_;
  std::shared_ptr<Queue> queue_;  // shared by every channel of the process
};

// A callback-form call in flight, as its caller sees it: only a way to ask for its
// cancellation. The call owns itself from its start until its `done` has run; the handle never
// keeps it alive and never waits for it.
//
// cancel(), or dropping the handle, asks the call to end and returns at once, on any thread (a
// gRPC or an Asio one included). `done` still runs exactly once, later: with Cancelled, or with
// the real outcome when that won the race. So whatever `done` uses must outlive the call on its
// own (capture shared or weak ownership, not a reference to the handle's holder). An empty
// handle (default, moved from) does nothing.
class CallHandle {
 public:
  CallHandle() = default;
  CallHandle(CallHandle&&) noexcept = default;
  CallHandle& operator=(CallHandle&& other) noexcept;  // cancels the call held before
  ~CallHandle();

  void cancel();

  class Call;

 private:
  friend class Client;
  explicit CallHandle(std::weak_ptr<Call> call);
  std::weak_ptr<Call> call_;
};

class Client {
 public:
  // Connects at once to `address` (target "ipv6:[::1]:PORT") and returns only when the
  // HTTP/2 connection is up. No time-out and no retry: a refused connection fails at once
  // with "transport error", as does a stop request while connecting.
  static util::Result<Client> connect(const rpc::SocketAddr& address, std::stop_token stop = {});
  static util::Result<Client> connect(const std::string& target, std::stop_token stop = {});

  // A channel with the settings above, not yet connected, for callers that manage the
  // connection themselves (the gateway's upstream channels). `extra` adds integer channel
  // arguments, such as keep-alive pings ({"grpc.keepalive_time_ms", 7000}).
  using ChannelArgs = std::vector<std::pair<std::string, int>>;
  static std::shared_ptr<Channel> make_channel(const std::string& target,
                                                     const ChannelArgs& extra = {});
  // Waits until `channel` is connected or has failed to connect, asking an idle one to connect;
  // false when it has failed or stop was requested first.
  static bool wait_ready(Channel& channel, const std::stop_token& stop);
  explicit Client(std::shared_ptr<Channel> channel);

  // One unary call on `path`; `reply` receives the decoded reply when the status is OK.
  CallStatus call(std::string_view path, const google::protobuf::Message& request,
              google::protobuf::Message& reply, std::stop_token stop = {}) const;

  template <class Reply>
  Answer<Reply> call(std::string_view path, const google::protobuf::Message& request,
                     std::stop_token stop = {}) const {
    Reply reply;
    CallStatus status = call(path, request, reply, std::move(stop));
    if (!status.ok()) return status;
    return reply;
  }

  using Done = std::function<void(CallStatus, std::unique_ptr<google::protobuf::Message>)>;
  // Metadata entries sent with a call: lower-case keys, printable values.
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  // The callback form of `call`. `done` runs exactly once, on a gRPC thread and never inside
  // call_async, with the status and, when it is OK, `reply` holding the decoded reply (null
  // otherwise). It must not block for long; an exception it throws is logged and goes no
  // further.
  [[nodiscard]] CallHandle call_async(std::string_view path,
                                      const google::protobuf::Message& request,
                                      std::unique_ptr<google::protobuf::Message> reply, Done done,
                                      Metadata metadata = {}) const;

  template <class Reply>
  [[nodiscard]] CallHandle call_async(std::string_view path,
                                      const google::protobuf::Message& request,
                                      std::function<void(Answer<Reply>)> done) const {
    return call_async(path, request, std::make_unique<Reply>(),
                      [done = std::move(done)](CallStatus status,
                                               std::unique_ptr<google::protobuf::Message> reply) {
                        if (!status.ok()) return done(std::move(status));
                        done(std::move(static_cast<Reply&>(*reply)));
                      });
  }

  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace vek::rpc
