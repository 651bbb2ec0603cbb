#pragma once
// Internal to the server: what both protocol handlers share. Includes Asio and Beast, so only
// the server's own sources include it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "gateway/http/exchange.hpp"
#include "gateway/http/router.hpp"
#include "gateway/http/server.hpp"

namespace vek::gateway::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

inline constexpr std::string_view kLogTarget = "vek_api_gateway::http";

// Whether the event loop still runs: answers from other threads are posted only while it does.
struct LoopGuard {
  std::mutex mutex;
  bool open = true;
};

struct ServerContext {
  std::shared_ptr<const Router> router;
  ServerOptions options;
  std::shared_ptr<LoopGuard> guard = std::make_shared<LoopGuard>();
  std::atomic<int> connections{0};
};

// One open connection counted against max_connections for as long as it lives.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<ServerContext> context) : context_(std::move(context)) {
    ++context_->connections;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (context_) --context_->connections;
  }
  ServerContext& context() const { return *context_; }

 private:
  std::shared_ptr<ServerContext> context_;
};

// An exchange whose answers reach `on_answer(key, exchange, response)` on the connection's
// strand, only while the connection object still exists and the loop runs.
template <class Connection, class Key>
std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<Connection>& connection, Key key) {
  auto holder = std::make_shared<std::weak_ptr<Exchange>>();
  auto exchange = std::make_shared<Exchange>(
      [guard = connection->context().guard, executor = connection->executor(),
       weak = std::weak_ptr<Connection>(connection), key, holder](Response response) {
        std::lock_guard lock(guard->mutex);
        if (!guard->open) return;
        asio::post(executor, [weak, key, holder, response = std::move(response)]() mutable {
          auto self = weak.lock();
          auto exchange = holder->lock();
          if (self && exchange) self->on_answer(key, exchange.get(), std::move(response));
        });
      });
  *holder = exchange;
  return exchange;
}

// Runs a route's handler; a handler that throws is answered 500 rather than unwinding the loop.
void run_handler(const Route& route, Request request, const std::shared_ptr<Exchange>& exchange);

void serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot);
void serve_h2(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot);

// "[::1]:41234", for log lines about one connection.
std::string peer_text(const tcp::socket& socket);

}  // namespace vek::gateway::http
