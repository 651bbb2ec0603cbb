#pragma once
// How a route answers: at once, or later from any thread (a gRPC completion).
//
//   void handler(http::Request request, http::Responder responder) {
//     auto call = std::make_shared<rpc::CallHandle>();
//     responder.on_cancel([call] { call->cancel(); });
//     *call = client.call_async<Reply>(path, message,
//         [responder](rpc::Answer<Reply> answer) { responder.answer(...); });
//   }
//
// answer() never blocks. It hands the response to the connection's strand, which writes it only
// if the request's stream and connection are still open: when the connection has nothing else
// to do, on the calling thread at once (what the socket takes without waiting; the rest goes
// from the connection's loop), otherwise queued behind what the strand does. A cancel hook runs
// once when the stream is reset or the connection closes before an answer was given; it runs on
// the connection's strand, never inside another request's answer() (so answer() may be called
// holding a lock that hooks take), or at once on the caller's thread when the request is
// already gone when the hook is set.

#include <functional>
#include <memory>

#include "http/message.hpp"

namespace vek::http {

class Exchange;

// Cheap to copy; copies answer the same request. When the last copy is dropped unanswered,
// the request is answered 500 with an empty body, so that it never hangs.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<Exchange> exchange);

  // The first answer wins; later ones, and answers to a request that has gone, are dropped.
  void answer(Response response) const;
  void on_cancel(std::function<void()> hook) const;
  // Whether the stream or connection has gone away.
  bool gone() const;

 private:
  class Ticket;
  std::shared_ptr<Ticket> ticket_;
};

using Handler = std::function<void(Request, Responder)>;

}  // namespace vek::http
