#pragma once
// The one gRPC server core behind every server of the system (observer, configuration, MSP
// and DXL). A server is one listener with one or more method tables, one per service; a table
// names its service and has one row per method of it. Paths and message types come from the
// service's descriptor, so a row names only the method, how it runs and its operation:
//
//   auto server = rpc::Server::start({"[::1]:50060", {{"vek.observer.ObserverService", {
//       rpc::row("WaitForService", rpc::Mode::Inline,
//                [o](const ServiceRequest& r, rpc::Completion<ReadyResponse> done) { ... }),
//       rpc::row("NotifyReady", rpc::Mode::Inline,
//                [o](const NotifyRequest& r) -> rpc::Answer<google::protobuf::Empty> { ... }),
//       ...}}}});
//   if (!server.ok()) return util::make_error(server.error().text);
//
// Start-up refuses a table that does not match its service: an unknown service, a row for a
// method the service does not have, two rows for one method, a method without a row, or an
// operation whose request or reply type is not the method's.
//
// An operation takes one of these forms (the row's types are read from it):
//   Answer<Reply>(const Request&)                          answers at once
//   Answer<Reply>(const Request&, std::stop_token)         may block; the token follows the call
//   void(const Request&, Completion<Reply>)                answers later through the handle
//   EncodedAnswer(const Request&)                          answers an already encoded reply
// `Request` may be google::protobuf::Message to take any request. The request is valid only
// while the operation's function runs; a Completion is valid anywhere, on any thread.
//
// Where it runs is the row's mode:
//   Mode::Inline  on the event loop that read the request: for operations that never block
//                 (a section read, the observer's bookkeeping, handing a command to a queue).
//   Mode::Pool    on the server's fixed pool of threads, in arrival order: for work that takes
//                 a thread for a while (reading a file). Its stop token is triggered when the
//                 call is cancelled.
// No thread is created per call, and no event loop waits.
//
// The server speaks gRPC's unary protocol on the system's one HTTP core (http/server.hpp):
// cleartext HTTP/2 with prior knowledge, with the core's flood defences (header and
// CONTINUATION bounds, unread answers, body budgets and body time, half-close) but not its share
// of abandoned requests, which is set out of reach: the gateway's one channel carries the
// cancels of all its clients, and a call its client resets costs no more than the call, which
// admission bounds. HTTP/1 connections are closed unanswered. What every call gets, whatever its
// method (HEAD included: HTTP keeps the reply's body away, not its trailers):
// - The path is the request's path without its query, compared byte for byte with the
//   methods' paths; a path that matches none is answered Unimplemented with no message and no
//   body read.
// - "grpc-encoding" other than "identity": Unimplemented "Content is compressed with `{}`
//   which isn't supported" with "grpc-accept-encoding: identity", no body read.
// - The request's messages are judged as they arrive: a compressed flag, then an announced
//   length over 4,194,304 bytes, is answered at once. The request stream is read to its end
//   before the operation runs, however long: the first message is the request, every later one
//   is decoded and dropped as it comes, and a bad later message fails the call just as a bad
//   first one. A body that ends within a message: Internal "Unexpected EOF decoding stream.";
//   no message at all: Internal "Missing request message.". A request not whole within
//   kRequestTime is reset.
// - "grpc-timeout" is the call's deadline, counted from the request's head: past it the call is
//   answered Cancelled "Timeout expired", whether or not its body has ended, and an operation
//   under way is cancelled (its hooks run).
// - A call whose client resets it, or that is still open when the server shuts down, runs its
//   operation's cancel hooks; the client gets nothing more.
// - An operation that throws is logged and answered Internal "internal fault".
// - The reply goes uncompressed as the only message, then trailers with grpc-status 0; a
//   status goes out as a trailers-only answer, its text percent-encoded.
// Bounds: at most kStreamsPerConnection calls open at once on one connection; request bodies
// within the core's body budgets (a body waits unread until it has room).
// Settings: SO_REUSEPORT off (a second server on a taken port fails to start), keep-alive pings
// answered whenever they come.
//
// HTTP core and protobuf runtime headers stay out of this file.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rpc/completion.hpp"
#include "rpc/status.hpp"
#include "util/result.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace vek::rpc {

enum class Mode { Inline, Pool };

inline constexpr int kStreamsPerConnection = 100;
// How long a request may take to arrive whole.
inline constexpr std::chrono::seconds kRequestTime{10};

// One row of a method table, as the server core sees it. Made by row() below.
struct Row {
  std::string_view method;                      // "WaitForService"
  Mode mode = Mode::Inline;
  const google::protobuf::Descriptor* request;  // the type the operation reads; null: any
  const google::protobuf::Descriptor* reply;    // the type it answers; null: encoded by it
  std::function<void(const google::protobuf::Message& request, Responder done)> run;
};

// The rows of one service, named by its full name ("vek.msp.MspService").
struct ServiceTable {
  std::string_view service;
  std::vector<Row> rows;
};

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

template <class T>
struct CompletionReply {};
template <class R>
struct CompletionReply<Completion<R>> {
  using type = R;
};

template <class T>
struct AnswerReply {};
template <class R>
struct AnswerReply<Answer<R>> {
  using type = R;
};

// Whether an operation's parameters end with a completion handle.
template <class Args>
constexpr bool takes_completion() {
  if constexpr (std::tuple_size_v<Args> == 2) {
    return !std::is_same_v<std::tuple_element_t<1, Args>, std::stop_token>;
  } else {
    return false;
  }
}

template <class M>
const google::protobuf::Descriptor* descriptor_of() {
  if constexpr (std::is_same_v<M, google::protobuf::Message>) {
    return nullptr;
  } else {
    return M::descriptor();
  }
}

template <class M>
const M& as_request(const google::protobuf::Message& request) {
  return static_cast<const M&>(request);
}

}  // namespace detail

// A row for `method`, running `op` (one of the forms above) in `mode`.
template <class Op>
Row row(std::string_view method, Mode mode, Op op) {
  using Sig = detail::Signature<Op>;
  using Args = typename Sig::Args;
  using Result = typename Sig::Result;
  using Request = std::tuple_element_t<0, Args>;
  static_assert(std::is_base_of_v<google::protobuf::Message, Request> ||
                    std::is_same_v<Request, google::protobuf::Message>,
                "an operation's first parameter is its request message");
  const google::protobuf::Descriptor* request = detail::descriptor_of<Request>();

  if constexpr (detail::takes_completion<Args>()) {
    using Reply = typename detail::CompletionReply<std::tuple_element_t<1, Args>>::type;
    return Row{method, mode, request, detail::descriptor_of<Reply>(),
               [op = std::move(op)](const google::protobuf::Message& r, Responder done) {
                 op(detail::as_request<Request>(r), Completion<Reply>(std::move(done)));
               }};
  } else if constexpr (std::is_same_v<Result, EncodedAnswer>) {
    static_assert(std::tuple_size_v<Args> == 1);
    return Row{method, mode, request, nullptr,
               [op = std::move(op)](const google::protobuf::Message& r, Responder done) {
                 done.complete(op(detail::as_request<Request>(r)));
               }};
  } else if constexpr (std::tuple_size_v<Args> == 2) {
    using Reply = typename detail::AnswerReply<Result>::type;
    return Row{method, mode, request, detail::descriptor_of<Reply>(),
               [op = std::move(op)](const google::protobuf::Message& r, Responder done) {
                 std::stop_source stop;
                 done.on_cancel([stop]() mutable { stop.request_stop(); });
                 Completion<Reply>(done).complete(
                     op(detail::as_request<Request>(r), stop.get_token()));
               }};
  } else {
    using Reply = typename detail::AnswerReply<Result>::type;
    return Row{method, mode, request, detail::descriptor_of<Reply>(),
               [op = std::move(op)](const google::protobuf::Message& r, Responder done) {
                 Completion<Reply>(std::move(done)).complete(op(detail::as_request<Request>(r)));
               }};
  }
}

struct ServerOptions {
  std::string address;                // "[::1]:50060"; port 0 picks a free port (tests)
  std::vector<ServiceTable> services;  // MSP and DXL share one server
  // The pool behind Mode::Pool rows; started only when a row needs it.
  std::size_t pool_threads = 4;
  // Whether the memory freed by a burst of calls goes back to the system once calls stop
  // (util::IdleTrim): for a server that is its process's main work.
  bool trim_when_idle = false;
};

class Server {
 public:
  // Checks the tables, binds and starts serving. A table that does not match its service
  // gives an error naming the service and the method. A listener that cannot be bound gives
  // an error whose text is the operating system's reason ("Address already in use (os error
  // 98)") when it can be found, else "transport error"; callers that need another text compose
  // their own.
  static util::Result<std::unique_ptr<Server>> start(ServerOptions options);

  // Shuts down: cancels every open call, closes every connection, joins the pool.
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

}  // namespace vek::rpc
