#pragma once
// The one gRPC server core behind every server of the system (observer, configuration, MSP
// and DXL). A server is a table of methods on one listener:
//
//   auto server = rpc::Server::start({"[::1]:50060", {
//       rpc::unary<ServiceRequest, ReadyResponse>("/vek.observer.ObserverService/WaitForService",
//           [&](const ServiceRequest& request, std::stop_token stop) { return ...; }),
//       ...}});
//   if (!server.ok()) return util::make_error("transport error");
//   wait until stop; the server shuts down when it goes out of scope.
//
// What every call gets, whatever its method:
// - The path is the request's path without its query, compared byte for byte with the rows;
//   a path that matches no row is finished Unimplemented with no message and no body read.
// - The request stream is read to its end before the operation runs. The first message is
//   the request; every later one is decoded and dropped, and a bad later message fails the
//   call just as a bad first one. No message at all: Internal "Missing request message.".
// - A message longer than 4,194,304 bytes: OutOfRange with the "decoded message length too
//   large" text. A message that does not decode: Internal with the decoder's text.
// - The operation runs on a worker thread, never on a gRPC thread, so it may block. Its
//   stop token is triggered when the client cancels the call (deadline included) and when the
//   server shuts down; a blocking operation must watch it.
// - Its reply is sent uncompressed as the only message; its status goes out as a
//   headers-only answer.
// Settings: SO_REUSEPORT off (a second server on a taken port fails to start), gzip and
// deflate refused, keep-alive pings without calls permitted, gRPC's own receive limit raised
// to 64 MiB so that ours answers first.
//
// gRPC headers stay out of this file; they are confined to server.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/status.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Message;
}

namespace vek::rpc {

// An operation's answer once its reply type is erased: the encoded reply, or the status.
using Outcome = std::variant<std::string, Status>;

// One row of a method table. `run` gets the decoded request, whose concrete type is that
// of `request`, and the call's stop token.
struct Method {
  std::string path;                           // "/vek.observer.ObserverService/NotifyReady"
  const google::protobuf::Message* request;   // prototype of the request type
  std::function<Outcome(const google::protobuf::Message& request, std::stop_token stop)> run;
};

// The wire encoding of a reply (the system's own encoder).
std::string encode_reply(const google::protobuf::Message& reply);

// A typed row: `op(const Request&, std::stop_token) -> Answer<Reply>`.
template <class Request, class Reply, class Op>
Method unary(std::string path, Op op) {
  return Method{
      std::move(path), &Request::default_instance(),
      [op = std::move(op)](const google::protobuf::Message& request,
                           std::stop_token stop) -> Outcome {
        Answer<Reply> answer = op(static_cast<const Request&>(request), std::move(stop));
        if (auto* status = std::get_if<Status>(&answer)) return std::move(*status);
        return encode_reply(std::get<Reply>(answer));
      }};
}

struct ServerOptions {
  std::string address;         // "[::1]:50060"; port 0 picks a free port (tests)
  std::vector<Method> methods;  // paths must differ; MSP and DXL share one table
  // How long calls under way get to end by themselves once shut-down has begun. Their stop
  // tokens are triggered first, so well-behaved operations end well within it.
  std::chrono::milliseconds shutdown_grace{500};
};

class Server {
 public:
  // Binds and starts serving. A listener that cannot be bound gives an error whose text is
  // the operating system's reason ("Address already in use (os error 98)") when it can be
  // found, else "transport error"; callers that need another text compose their own.
  static util::Result<std::unique_ptr<Server>> start(ServerOptions options);

  // Shuts down: stops every operation, ends every call within the grace period, joins the
  // workers.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int port() const;

  // The same as destruction, earlier; later calls do nothing.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Blocks until `stop` is requested: the serving part of a service's main routine.
void wait_for_stop(std::stop_token stop);

}  // namespace vek::rpc
