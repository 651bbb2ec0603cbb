// HTTP/1.0 and HTTP/1.1 on one connection: requests one after another, keep-alive, 100-continue.

#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include <boost/beast/http.hpp>

#include "gateway/http/body.hpp"
#include "gateway/http/connection.hpp"
#include "util/log.hpp"

namespace vek::gateway::http {
namespace {

namespace bhttp = beast::http;

// Generous enough for a browser's cookies; a longer head is answered 431.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// A longer request target is answered 414.
constexpr std::size_t kTargetLimit = 16 * 1024;
// What a lingering close reads and drops at most before it gives up on the peer.
constexpr std::size_t kLingerLimit = 4 * kBodyLimit;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), slot_(std::move(slot)),
        hold_(stream_.get_executor()), peer_(peer_text(stream_.socket())) {}

  ~Http1Connection() {
    if (exchange_) exchange_->cancel();
  }

  ServerContext& context() const { return slot_.context(); }
  asio::any_io_executor executor() { return stream_.get_executor(); }

  void start() {
    slot_.on_evict(shared_from_this(), stream_.get_executor());
    read_head();
  }

  // Makes room for a newer connection.
  void evict() {
    log::debug(kLogTarget, "making room: closing the connection from {}", peer_);
    close();
  }

  void on_answer(int key, Exchange* exchange, Response response) {
    if (closed_ || key != request_number_ || exchange != exchange_.get()) return;
    exchange_.reset();
    slot_.busy(false);
    hold_.cancel();
    write_response(std::move(response), false);
  }

 private:
  const ServerOptions& options() const { return context().options; }

  // Between requests: the next one's first byte may take the idle time, its head then no
  // longer than the head time.
  void wait_next() {
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) {
                                if (ec == beast::error::timeout) {
                                  log::debug(kLogTarget, "closing idle connection from {}", self->peer_);
                                }
                                return self->close();
                              }
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // The body limit applies only once the route is known to read the body.
    parser_->body_limit(boost::none);
    stream_.expires_after(options().head_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_head(ec);
                             });
  }

  void on_head(beast::error_code ec) {
    if (ec) return on_head_error(ec);
    auto& message = parser_->get();
    Request request;
    request.method = parse_method(std::string_view(message.method_string()));
    request.target = std::string(message.target());
    request.path = std::string(path_of(request.target));
    for (const auto& field : message) {
      request.headers.push_back(Header{lower(field.name_string()), std::string(field.value())});
    }
    if (request.target.size() > kTargetLimit) return refuse_head(414);

    ++request_number_;
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    is_head_ = request.method == Method::Head;
    const std::string* expect = request.header("expect");
    expect_continue_ = expect && lower(*expect) == "100-continue";
    continue_sent_ = false;
    cors_ = cors_context(request);

    Router::Plan plan = context().router->plan(request);
    if (!plan.route) return write_response(std::move(plan.early), false);
    route_ = plan.route;
    if (route_->body == BodyRule::None || parser_->is_done()) return run(std::move(request));
    if (parser_->content_length() && *parser_->content_length() > kBodyLimit) {
      // Declared too long: refused before any of it is read.
      return write_response(payload_too_large(), true);
    }
    pending_request_ = std::move(request);
    parser_->body_limit(kBodyLimit);
    // The whole body within one bound, not a bound per byte that arrives.
    body_deadline_ = std::chrono::steady_clock::now() + options().body_timeout;
    if (expect_continue_) {
      continue_sent_ = true;
      stream_.expires_after(options().idle_timeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  void on_head_error(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return close();
    if (ec == beast::error::timeout) {
      log::debug(kLogTarget, "no request head from {} in time: closing the connection", peer_);
      return close();
    }
    if (ec == bhttp::error::header_limit) {
      // The parser takes the request line as soon as it is whole: a head over the limit
      // without one has a too long target.
      auto target = parser_->get().target();
      return refuse_head(target.empty() || target.size() > kTargetLimit ? 414 : 431);
    }
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category()) return refuse_head(400);
    close();
  }

  void refuse_head(int status) {
    keep_alive_ = false;
    version_ = 11;
    is_head_ = false;
    cors_ = {};
    // Not a routed answer: no cross-origin headers, just the status.
    write_raw(Response{status, {{"content-length", "0"}}, {}}, true);
  }

  void read_body() {
    stream_.expires_at(body_deadline_);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_body(ec);
                           });
  }

  void on_body(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return write_response(payload_too_large(), true);
    if (ec == beast::error::timeout) {
      log::debug(kLogTarget, "request body from {} stalled: closing the connection", peer_);
      return close();
    }
    if (ec && ec.category() == beast::error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::partial_message) {
      return write_response(unreadable_body(ec.message()), true);
    }
    if (ec) return close();
    if (!parser_->is_done()) return read_body();
    Request request = std::move(*pending_request_);
    pending_request_.reset();
    request.body = std::move(parser_->get().body());
    run(std::move(request));
  }

  void run(Request request) {
    exchange_ = make_exchange(shared_from_this(), request_number_);
    slot_.busy(true);
    watch_peer();
    run_handler(*route_, std::move(request), exchange_);
  }

  // While a handler works, a peer that closes cancels it.
  void watch_peer() {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), number = request_number_](beast::error_code ec) {
          if (ec || self->closed_ || !self->exchange_ || number != self->request_number_) return;
          char byte;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            log::debug(kLogTarget, "{} closed the connection before its answer", self->peer_);
            return self->close();
          }
          if (n < 0) return self->watch_peer();
          // Bytes of a next request, left for the parser. Nothing else is pending now, so the
          // hold keeps the connection alive until the handler answers.
          self->hold_.expires_at(asio::steady_timer::time_point::max());
          self->hold_.async_wait([self](beast::error_code) {});
        });
  }

  void write_response(Response response, bool close_after) {
    finish_response(cors_, response);
    write_raw(std::move(response), close_after);
  }

  void write_raw(Response response, bool close_after) {
    bool body_unread = parser_ && !parser_->is_done();
    if (close_after || !keep_alive_ || (body_unread && expect_continue_ && !continue_sent_)) {
      // A body the client will only send after a 100 we did not send cannot be drained.
      close_after = true;
    }
    close_after_ = close_after;
    slot_.progressed();
    response_.emplace();
    auto& out = *response_;
    out.version(version_ == 10 ? 10 : 11);
    out.result(static_cast<unsigned>(response.status));
    for (auto& header : response.headers) out.insert(header.name, header.value);
    if (!is_head_) out.body() = std::move(response.body);
    out.keep_alive(!close_after);
    stream_.expires_after(options().idle_timeout);
    bhttp::async_write(stream_, out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->after_write(ec);
    });
  }

  void after_write(beast::error_code ec) {
    response_.reset();
    if (ec) return close();
    bool body_unread = parser_ && !parser_->is_done();
    if (close_after_) return body_unread ? linger_close() : shutdown_close();
    if (body_unread) {
      body_deadline_ = std::chrono::steady_clock::now() + options().body_timeout;
      return drain();
    }
    wait_next();
  }

  // The body of an early answer is read and dropped, so it is never taken for a request.
  void drain() {
    if (parser_->content_length() && *parser_->content_length() > kBodyLimit) return linger_close();
    parser_->body_limit(kBodyLimit);
    stream_.expires_at(body_deadline_);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec == bhttp::error::body_limit) return self->linger_close();
                             if (ec) return self->close();
                             self->parser_->get().body().clear();
                             if (!self->parser_->is_done()) return self->drain();
                             self->wait_next();
                           });
  }

  void shutdown_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    close();
  }

  // Stops sending, then drops what the peer still sends for a short while, so that the peer
  // reads the answer before the connection is reset by unread data.
  void linger_close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    linger_deadline_ =
        std::chrono::steady_clock::now() +
        std::min<std::chrono::milliseconds>(options().idle_timeout, std::chrono::seconds(2));
    linger_read();
  }

  void linger_read() {
    stream_.expires_at(linger_deadline_);
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerLimit) return self->close();
                              self->linger_read();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    slot_.busy(false);
    hold_.cancel();
    if (exchange_) {
      auto exchange = std::move(exchange_);
      exchange->cancel();
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ConnectionSlot slot_;
  asio::steady_timer hold_;
  std::string peer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<Request> pending_request_;
  std::shared_ptr<Exchange> exchange_;
  const Route* route_ = nullptr;
  CorsContext cors_;
  int request_number_ = 0;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool is_head_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  std::size_t lingered_ = 0;
  std::chrono::steady_clock::time_point body_deadline_;
  std::chrono::steady_clock::time_point linger_deadline_;
};

}  // namespace

void serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot) {
  std::make_shared<Http1Connection>(std::move(stream), std::move(buffer), std::move(slot))->start();
}

}  // namespace vek::gateway::http
