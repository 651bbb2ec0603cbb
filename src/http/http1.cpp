// HTTP/1.0 and HTTP/1.1 on one connection: requests one after another, keep-alive, 100-continue.

#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/beast/http.hpp>

#include "http/body.hpp"
#include "http/connection.hpp"
#include "http/text.hpp"
#include "util/log.hpp"

namespace vek::http {
namespace {

namespace bhttp = beast::http;

// Generous enough for a browser's cookies; a longer head is answered 431.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// A longer request target is answered 414.
constexpr std::size_t kTargetLimit = 16 * 1024;
// What a lingering close reads and drops at most before it gives up on the peer.
constexpr std::size_t kLingerLimit = 4 * kBodyLimit;
// One read of a request head.
constexpr std::size_t kHeadReadSize = 16 * 1024;
// One read of a request body at most.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// What a body's room holds beyond its length: the chunked coding's framing, and the start of a
// next request read with its end.
constexpr std::size_t kBodySlack = 16 * 1024;

// A string body that takes memory as its bytes arrive. Beast's own reserves the whole declared
// length at the first byte, which a body that then stalls would hold unused, and which the
// allocator keeps resident once bodies of that size have been freed.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto buffer : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        n += buffer.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<ArrivingBody>;
using RequestHead = RequestParser::value_type;

// Whether the body's framing is one this server reads: none, a length, or exactly the chunked
// coding. Anything else would leave the body's end unknown, and its bytes must never be taken
// for the next request: 0 when the framing is sound, else the status of the refusal (501 for
// a coding we do not implement, 400 for a framing that is malformed or contradicts itself).
int framing_refusal(const RequestHead& head) {
  std::vector<std::string> codings;
  bool any = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    any = true;
    std::string_view list = field.value();
    while (!list.empty()) {
      std::size_t comma = list.find(',');
      std::string_view element = trim_blanks(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (element.empty()) continue;  // empty list elements are allowed and mean nothing
      std::string_view name = trim_blanks(element.substr(0, element.find(';')));
      if (!is_token(name)) return 400;
      // A coding with parameters is not the plain chunked coding.
      codings.push_back(element.find(';') == std::string_view::npos ? ascii_lower(name) : "");
    }
  }
  if (!any) return 0;
  // HTTP/1.0 has no transfer codings: such a head is faulty framing whatever it says.
  if (head.version() < 11 || codings.empty()) return 400;
  if (head.find(bhttp::field::content_length) != head.end()) return 400;
  if (std::any_of(codings.begin(), codings.end(),
                  [](const std::string& c) { return c != "chunked"; }))
    return 501;
  // Only "chunked, chunked" and the like are left: chunked applied twice.
  return codings.size() == 1 ? 0 : 400;
}

// An absolute-form target ("http://[::1]:50061/vek-api/...?x") is routed by its path and
// query, and its authority is checked as a Host header is.
struct Target {
  std::string origin_form;
  std::optional<std::string> authority;
};

std::optional<Target> split_target(std::string_view target) {
  if (target.starts_with('/') || target == "*") return Target{std::string(target), std::nullopt};
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !equals_ignoring_case(target.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = target.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?");
  Target out{"/", std::string(rest.substr(0, end))};
  if (end != std::string_view::npos) {
    // An empty path is "/": "http://localhost?x" asks for "/?x".
    if (rest[end] == '/') out.origin_form.clear();
    out.origin_form += rest.substr(end);
  }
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
    // An answer written on the thread that has it must never wait for the peer (write_now).
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    can_write_now_ = !ec;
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
    scan_ = {};
    // The first head's time runs from the accept: the wait for its first byte counts too.
    if (request_number_ == 0) {
      stream_.expires_at(slot_.first_head_deadline());
    } else {
      stream_.expires_after(options().head_timeout);
    }
    parse_head();
  }

  // Reads until the head is whole, looking at each read before the parser takes it: the
  // parser would wait for ever on a head whose lines end in bare line feeds.
  void parse_head() {
    if (buffer_.size() > 0) {
      if (has_bare_line_feed()) return refuse_head(400);
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      // The parser may take the request line before the rest of the head is in.
      buffer_.consume(used);
      scan_.offset -= used;
      if (ec != bhttp::error::need_more) return ec ? on_head_error(ec) : on_head();
    }
    stream_.async_read_some(buffer_.prepare(kHeadReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec == asio::error::eof && self->buffer_.size() > 0) {
                                // The peer ended in the middle of a head.
                                return self->refuse_head(400);
                              }
                              if (ec) return self->on_head_error(ec);
                              self->buffer_.commit(n);
                              self->parse_head();
                            });
  }

  // A line feed without its carriage return before the end of the head. Each byte is looked
  // at once, however the head trickles in; what follows the head's empty line is not.
  bool has_bare_line_feed() {
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    for (; !scan_.head_ended && scan_.offset < bytes.size(); ++scan_.offset) {
      char c = bytes[scan_.offset];
      if (c == '\n') {
        if (scan_.last != '\r') return true;
        scan_.head_ended = scan_.line_bytes == 1;
        scan_.line_bytes = 0;
      } else {
        ++scan_.line_bytes;
      }
      scan_.last = c;
    }
    return false;
  }

  // Whether the request line alone is over its limit: its target is longer than the target
  // limit, or it has no end within the head limit.
  bool request_line_too_long() const {
    if (auto target = parser_->get().target(); !target.empty()) return target.size() > kTargetLimit;
    std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) return true;
    std::string_view line = bytes.substr(0, end);
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    return first != last && last - first - 1 > kTargetLimit;
  }

  void on_head() {
    auto& message = parser_->get();
    if (message.target().size() > kTargetLimit) return refuse_head(414);
    if (int status = framing_refusal(message)) return refuse_head(status);
    std::optional<Target> target = split_target(std::string_view(message.target()));
    if (!target) return refuse_head(400);
    Request request;
    request.method = parse_method(std::string_view(message.method_string()));
    request.target = std::move(target->origin_form);
    request.path = std::string(path_of(request.target));
    request.authority = std::move(target->authority);
    for (const auto& field : message) {
      request.headers.push_back(Header{ascii_lower(field.name_string()), std::string(field.value())});
    }
    // HTTP/1.1 names its host, once; HTTP/1.0 may name none.
    auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                               [](const Header& h) { return h.name == "host"; });
    if (hosts > 1 || (hosts == 0 && !request.authority && message.version() >= 11))
      return refuse_head(400);

    ++request_number_;
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    is_head_ = request.method == Method::Head;
    const std::string* expect = request.header("expect");
    expect_continue_ = expect && equals_ignoring_case(*expect, "100-continue");
    continue_sent_ = false;
    cors_ = cors_context(request);

    Router::Plan plan = context().site->plan(request);
    if (!plan.route) return write_response(std::move(plan.early), false);
    route_ = plan.route;
    if (route_->body == BodyRule::None || parser_->is_done()) return run(std::move(request));
    if (parser_->content_length() && *parser_->content_length() > kBodyLimit) {
      // Declared too long: refused before any of it is read.
      return write_response(payload_too_large(), true);
    }
    pending_request_ = std::move(request);
    // The whole body within one bound, not a bound per byte that arrives; a wait for room in
    // the body budget counts too.
    body_deadline_ = std::chrono::steady_clock::now() + options().body_timeout;
    // A body holds nothing of the server's budget until its bytes go past the connection's own
    // room: a body that is declared but not sent, or trickles in, takes no room others need.
    body_room_ = options().connection_body_room;
    start_body();
  }

  void start_body() {
    parser_->body_limit(kBodyLimit);
    parser_->eager(true);
    if (expect_continue_) {
      continue_sent_ = true;
      stream_.expires_after(options().idle_timeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->feed_body();
                               });
    }
    feed_body();
  }

  void on_head_error(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return close();
    if (ec == beast::error::timeout) {
      log::debug(kLogTarget, "no request head from {} in time: closing the connection", peer_);
      return close();
    }
    if (ec == bhttp::error::header_limit) return refuse_head(request_line_too_long() ? 414 : 431);
    if (ec.category() == beast::error_code(bhttp::error::bad_method).category()) return refuse_head(400);
    close();
  }

  void refuse_head(int status) {
    keep_alive_ = false;
    version_ = 11;
    is_head_ = false;
    cors_ = {};
    // What the peer sent after the head is unknown: it is read and dropped before the close.
    linger_ = true;
    // Not a routed answer: no cross-origin headers, just the status.
    Response response = refusal(status);
    response.add_header("content-length", "0");
    write_raw(std::move(response), true);
  }

  // Hands what is buffered of the body to the parser, then reads on.
  void feed_body() {
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (ec) return on_body(ec);
    if (parser_->is_done()) return on_body({});
    read_body();
  }

  // Reads while the bytes in hand (the body so far and what is buffered) are within the body's
  // room; at its end the connection is not read until the server's budget has room for the rest.
  void read_body() {
    const std::size_t in_hand = parser_->get().body().size() + buffer_.size();
    if (in_hand >= body_room_) return claim_room();
    stream_.expires_at(body_deadline_);
    stream_.async_read_some(buffer_.prepare(std::min(body_room_ - in_hand, kBodyReadSize)),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->on_body(ec);
                              self->buffer_.commit(n);
                              self->feed_body();
                            });
  }

  // Claims room for the rest of the body: its declared length, or the body limit. The socket is
  // left unread meanwhile: the peer's sending stalls on its own window.
  void claim_room() {
    const std::size_t whole =
        static_cast<std::size_t>(parser_->content_length().value_or(kBodyLimit)) + kBodySlack;
    // Room claimed and used up: only framing far beyond the body's own bytes does that.
    if (body_claim_ || whole <= body_room_) return write_response(payload_too_large(), true);
    body_claim_ = context().bodies.claim(
        whole - body_room_,
        [weak = weak_from_this(), executor = executor(), number = request_number_] {
          asio::post(executor, [weak, number] {
            if (auto self = weak.lock()) self->on_budget(number);
          });
        });
    body_room_ = whole;
    if (body_claim_.granted()) return read_rest();
    // Waiting, it holds no more than it has read.
    parser_->get().body().shrink_to_fit();
    buffer_.shrink_to_fit();
    log::trace(kLogTarget, "request body from {} waits for room", peer_);
    waiting_for_budget_ = true;
    hold_.expires_at(body_deadline_);
    hold_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || !self->waiting_for_budget_) return;
      log::debug(kLogTarget, "request body from {} stalled: closing the connection", self->peer_);
      self->close();
    });
  }

  // The body budget has room for the body that waits.
  void on_budget(int number) {
    if (closed_ || !waiting_for_budget_ || number != request_number_) return;
    waiting_for_budget_ = false;
    hold_.cancel();
    read_rest();
  }

  // The body has its room: its rest must now come at the minimum rate.
  void read_rest() {
    const std::size_t in_hand = parser_->get().body().size() + buffer_.size();
    const std::size_t rest = body_room_ - std::min(in_hand, body_room_);
    body_deadline_ = rest_deadline(options(), rest, body_deadline_);
    if (auto length = parser_->content_length()) parser_->get().body().reserve(*length);
    read_body();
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
    Request request = std::move(*pending_request_);
    pending_request_.reset();
    request.body = std::move(parser_->get().body());
    run(std::move(request));
  }

  void run(Request request) {
    request.client = slot_.number();
    exchange_ = make_exchange(shared_from_this(), request_number_);
    slot_.busy(true);
    watch_peer();
    request.peer = peer_;
    run_handler(*route_, std::move(request), exchange_);
    // The handler has taken what it needs of the body.
    body_claim_ = {};
  }

  // While a handler works, a peer that closes cancels it.
  void watch_peer() {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), number = request_number_](beast::error_code ec) {
          if (ec || self->closed_ || !self->exchange_ || number != self->request_number_) return;
          char byte;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            log::debug(kLogTarget, "{} reset the connection before its answer", self->peer_);
            self->slot_.abandoned();
            return self->close();
          }
          if (n < 0) return self->watch_peer();
          // The peer has sent all it will send: the request is whole, so it is answered, and
          // then the connection closed; unless the peer has gone altogether.
          if (n == 0) self->on_peer_end();
          // Or bytes of a next request, left for the parser. Nothing else is pending now, so the
          // hold keeps the connection alive until the handler answers.
          self->hold_.expires_at(asio::steady_timer::time_point::max());
          self->hold_.async_wait([self](beast::error_code) {});
        });
  }

  // A half-close cannot be told from a close by what arrives. An interim answer tells them
  // apart: a peer that has closed answers it with a reset, which ends the request, while one
  // that only stopped sending takes it (an HTTP/1.1 client reads 1xx answers before the final
  // one) and waits for its answers: to this request and to every whole one it sent before the
  // end, which are already buffered. HTTP/1.0 has no interim answers: its request just runs on.
  void on_peer_end() {
    peer_ended_ = true;
    if (version_ < 11 || probed_) return;
    probed_ = true;
    static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
    // Nothing else is being written now, and so few bytes go at once or not at all.
    ssize_t n = ::send(stream_.socket().native_handle(), kProbe.data(), kProbe.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return gone();
    if (n != static_cast<ssize_t>(kProbe.size())) return;
    stream_.socket().async_wait(tcp::socket::wait_error,
                                [self = shared_from_this(), number = request_number_](beast::error_code ec) {
                                  if (ec || self->closed_ || !self->exchange_ ||
                                      number != self->request_number_) {
                                    return;
                                  }
                                  self->gone();
                                });
  }

  void gone() {
    log::debug(kLogTarget, "{} closed the connection before its answer", peer_);
    slot_.abandoned();
    close();
  }

  void write_response(Response response, bool close_after) {
    context().site->finish(cors_, response);
    write_raw(std::move(response), close_after);
  }

  void write_raw(Response response, bool close_after) {
    // Whatever was read of a body is no longer waited on.
    body_claim_ = {};
    waiting_for_budget_ = false;
    bool body_unread = parser_ && !parser_->is_done();
    if (close_after || !keep_alive_ || (body_unread && expect_continue_ && !continue_sent_)) {
      // A body the client will only send after a 100 we did not send cannot be drained.
      close_after = true;
    }
    // A peer that has ended its sending is answered up to its last buffered request.
    if (peer_ended_ && !body_unread && buffer_.size() == 0) close_after = true;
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
    if (RunHere::running() && can_write_now_) return write_now();
    bhttp::async_write(stream_, out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->after_write(ec);
    });
  }

  // On a thread that answers (see make_exchange): the answer goes now, as far as the socket
  // takes it without waiting, and the rest, if any, is left to the loop's reactor. When it all
  // went and the connection only waits for the next request, that wait is armed here too, so
  // the loop's thread is not woken until the request comes; anything else goes to the loop.
  void write_now() {
    serializer_.emplace(*response_);
    beast::error_code ec;
    while (!ec && !serializer_->is_done()) bhttp::write_some(stream_.socket(), *serializer_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      return bhttp::async_write(stream_, *serializer_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  self->after_write(ec);
                                });
    }
    const bool body_unread = parser_ && !parser_->is_done();
    if (!ec && !close_after_ && !body_unread && buffer_.size() == 0) return after_write({});
    asio::post(executor(), [self = shared_from_this(), ec] { self->after_write(ec); });
  }

  void after_write(beast::error_code ec) {
    serializer_.reset();
    response_.reset();
    if (ec) return close();
    bool body_unread = parser_ && !parser_->is_done();
    if (close_after_) return body_unread || linger_ ? linger_close() : shutdown_close();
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
    auto again = [self = shared_from_this()] { self->close(); };
    if (hand_to_loop_if_answering(executor(), again)) return;
    closed_ = true;
    slot_.busy(false);
    hold_.cancel();
    body_claim_ = {};
    if (exchange_) {
      auto exchange = std::move(exchange_);
      exchange->cancel();
      slot_.ended_unanswered();
    }
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ConnectionSlot slot_;
  asio::steady_timer hold_;
  std::string peer_;
  std::optional<RequestParser> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;  // of response_
  bool can_write_now_ = false;  // the socket never blocks a write
  std::optional<Request> pending_request_;
  BodyBudget::Claim body_claim_;  // the body's room beyond the connection's own
  std::size_t body_room_ = 0;     // bytes the body may have in hand
  bool waiting_for_budget_ = false;
  bool probed_ = false;  // an interim answer went to tell a half-close from a close
  bool peer_ended_ = false;  // the peer sends no more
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
  bool linger_ = false;
  std::size_t lingered_ = 0;
  std::chrono::steady_clock::time_point body_deadline_;
  std::chrono::steady_clock::time_point linger_deadline_;
  // Where the look for bare line feeds stands in the buffered head.
  struct HeadScan {
    std::size_t offset = 0;  // buffered bytes looked at
    std::size_t line_bytes = 0;
    char last = 0;
    bool head_ended = false;
  } scan_;
};

}  // namespace

void serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot) {
  std::make_shared<Http1Connection>(std::move(stream), std::move(buffer), std::move(slot))->start();
}

}  // namespace vek::http
