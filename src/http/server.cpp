#include "http/server.hpp"

#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/connection.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace vek::http {
namespace {

// The client connection preface of HTTP/2.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads the first bytes of a connection until they either are the HTTP/2 preface or cannot be.
class PrefaceDetector : public std::enable_shared_from_this<PrefaceDetector> {
 public:
  PrefaceDetector(tcp::socket socket, ConnectionSlot slot)
      : stream_(std::move(socket)), slot_(std::move(slot)) {}

  void start() {
    slot_.on_evict(shared_from_this(), stream_.get_executor());
    // Until the protocol is known: the whole preface, or a first byte that cannot begin it.
    stream_.expires_at(slot_.handshake_deadline());
    read();
  }

  // Makes room for a newer connection.
  void evict() {
    log::debug(kLogTarget, "making room: closing the connection from {}",
               peer_text(stream_.socket()));
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void read() {
    stream_.async_read_some(buffer_.prepare(kPreface.size() - buffer_.size()),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == beast::error::timeout) {
        log::debug(kLogTarget, "{} opened no protocol in time: closing the connection",
                   peer_text(stream_.socket()));
      }
      return;
    }
    buffer_.commit(n);
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (!kPreface.starts_with(seen)) {
      // A site that serves HTTP/2 alone spends nothing on anything else.
      if (!slot_.context().site->serves_http1()) return;
      return serve_http1(std::move(stream_), std::move(buffer_), std::move(slot_));
    }
    if (seen.size() == kPreface.size()) {
      return serve_h2(std::move(stream_), std::move(buffer_), std::move(slot_));
    }
    read();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ConnectionSlot slot_;
};

// Asio's reactor keeps a record of each socket it has watched for reuse, and never frees one:
// made during a flood of connections, the records would sit for good among the flood's freed
// memory and keep the allocator from giving it back. Made here, at the start, they sit together.
void reserve_socket_records(asio::io_context& loop, int count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    beast::error_code ec;
    sockets.emplace_back(loop).open(tcp::v6(), ec);
    if (ec) break;
  }
}

bool is_transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

}  // namespace

std::string peer_text(const tcp::socket& socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return "a closed peer";
  if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
  return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

void run_handler(const Route& route, Request request, const std::shared_ptr<Exchange>& exchange) {
  try {
    route.handler(std::move(request), Responder(exchange));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "route {} failed: {}", route.path, e.what());
    exchange->answer(Response{500, {}, {}});
  } catch (...) {
    log::error(kLogTarget, "route {} failed", route.path);
    exchange->answer(Response{500, {}, {}});
  }
}

// One event loop per thread, each connection on one of them: a connection's handlers and the
// answers posted to it then run on one thread, with no hand-off between threads of a shared loop
// on the way (the single-request latency is mostly such wake-ups). Each connection still has its
// strand, so socket access stays serialised whatever runs the loop.
class Server::Impl {
 public:
  Impl(const ServerOptions& options, std::shared_ptr<const Site> site)
      : context_(std::make_shared<ServerContext>(options)) {
    context_->site = std::move(site);
    if (options.trim_when_idle) context_->idle_trim = std::make_unique<util::IdleTrim>();
    const int threads = std::max(1, options.threads);
    for (int i = 0; i < threads; ++i) {
      loops_.push_back(std::make_shared<Loop>());
      // However the connections are dealt, a loop holds no more than the server does.
      reserve_socket_records(*loops_.back(),
                             options.max_connections + ConnectionRegistry::kClosing + 1);
    }
    context_->guard = std::make_shared<LoopGuard>(loops_);
    acceptor_.emplace(*loops_.front());
    pause_.emplace(*loops_.front());
  }

  ~Impl() {
    // Answers handed over from now on are dropped; one being written on another thread ends
    // first.
    context_->guard->shut();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
    // Connections still open go with the loops' pending work; closing them cancels their
    // handlers' work, and answers that come afterwards are dropped by the guard. The acceptor
    // and the pause go before the loop they were made on.
    pause_.reset();
    acceptor_.reset();
    // Their work ends here, on this thread; the loop objects stay while answers still to come
    // hold their strands.
    for (auto& loop : loops_) loop->shutdown();
  }

  util::Status bind() {
    beast::error_code ec;
    asio::ip::address address = asio::ip::make_address(context_->options.address, ec);
    if (ec) return util::make_error(fmt::format("invalid address {}", context_->options.address));
    tcp::endpoint endpoint(address, context_->options.port);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return util::make_error(util::os_error_text(ec.value()));
    port_ = acceptor_->local_endpoint().port();
    return {};
  }

  void run() {
    accept();
    for (auto& loop : loops_) {
      threads_.emplace_back([loop = loop.get()] {
        // Connections come and go: the loop runs until the server stops it.
        auto work = asio::make_work_guard(*loop);
        loop->run();
      });
    }
  }

  std::uint16_t port() const { return port_; }

 private:
  // Connections are dealt to the loops in turn.
  asio::io_context& next_loop() {
    asio::io_context& loop = *loops_[next_ % loops_.size()];
    ++next_;
    return loop;
  }

  void accept() {
    acceptor_->async_accept(connection_strand(next_loop()), [this](beast::error_code ec,
                                                                   tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        if (is_transient_accept_error(ec)) return accept();
        log::error(kLogTarget, "accept error: {}", util::os_error_text(ec.value()));
        pause_->expires_after(std::chrono::seconds(1));
        return pause_->async_wait([this](beast::error_code) { accept(); });
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // At the bound, the connection that has done the least goes, never the newcomer; unless
      // every one has a call under way.
      if (!context_->connections.make_room(context_->options.max_connections)) {
        log::debug(kLogTarget, "{} refused: every connection has a call under way",
                   peer_text(socket));
        socket.close(ignored);
      } else {
        std::make_shared<PrefaceDetector>(std::move(socket), ConnectionSlot(context_))->start();
      }
      accept_when_room();
    });
  }

  // The next accept, once the connections held leave room for one more (may_accept).
  void accept_when_room() {
    auto resume = [guard = context_->guard, loop = loops_.front(), this] {
      // Not once the server ends: its loops no longer run.
      if (auto inside = guard->enter()) asio::post(*loop, [this] { accept(); });
    };
    if (context_->connections.may_accept(context_->options.max_connections, std::move(resume))) {
      accept();
    }
  }

  std::vector<std::shared_ptr<Loop>> loops_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> pause_;
  std::shared_ptr<ServerContext> context_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;  // touched only by the accepting handler, one at a time
  std::uint16_t port_ = 0;
};

util::Result<std::unique_ptr<Server>> Server::bind(const ServerOptions& options,
                                                   std::shared_ptr<const Site> site) {
  auto impl = std::make_unique<Impl>(options, std::move(site));
  if (auto bound = impl->bind(); !bound) return bound.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

util::Result<std::unique_ptr<Server>> Server::start(const ServerOptions& options,
                                                    std::shared_ptr<const Site> site) {
  auto server = bind(options, std::move(site));
  if (server.ok()) server.value()->serve();
  return server;
}

void Server::serve() { impl_->run(); }

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port(); }

}  // namespace vek::http
