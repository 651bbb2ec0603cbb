// Cleartext HTTP/2 with prior knowledge through nghttp2's memory interface, driven from the
// connection's strand: bytes read go to mem_recv, mem_send's output is written back. Each
// request stream runs its handler on its own, so requests on one connection run concurrently.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include "http/body.hpp"
#include "http/connection.hpp"
#include "http/header_decoding.hpp"
#include "http/idle_resets.hpp"
#include "util/log.hpp"

namespace vek::http {
namespace {

constexpr std::uint32_t kMaxStreams = 100;
// What decoding header blocks may cost is bounded in decoded bytes (header_decoding.hpp): a
// block past the bound ends the connection. What is advertised is that bound.
constexpr std::uint32_t kHeaderListLimit = HeaderDecoding::kBlockLimit;
// CONTINUATION frames after one HEADERS frame: a block within the limit needs at most 3 at
// the default frame size.
constexpr std::size_t kMaxContinuations = 8;
constexpr std::size_t kMaxSettingsEntries = 16;
// How long a GOAWAY may take to reach a peer before the connection is closed anyway.
constexpr std::chrono::seconds kGoawayGrace{2};
// mem_send output gathered into one write at most.
constexpr std::size_t kWriteChunk = 64 * 1024;
// Flow control is ours, so that a body's bytes come in only once there is room to hold them.
// A stream's window starts shut. It opens first for the body's start (a whole command) from the
// connection's own room, and then, once those bytes have come and more are due, for the rest
// of the body when that has room in the connection's and the server's body budgets. The
// connection's window carries only the bytes of such bodies and of bodies being dropped, and
// is credited back as they arrive; so what one connection holds unaccounted is at most what
// came before the peer took our settings (one initial window).
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// A body's first window at most: several such starts fit in a connection's own room.
constexpr std::size_t kFirstWindow = 16 * 1024;
// A declared length is counted up to this: any larger value is simply over every body bound.
constexpr std::size_t kMaxDeclared = std::size_t{1} << 40;

struct Stream {
  Request request;
  CorsContext cors;
  const Route* route = nullptr;
  bool head = false;
  bool request_ended = false;  // the client has sent its last frame
  bool started = false;        // the handler has been given the request
  bool answered = false;       // a response has been submitted
  bool answer_sent = false;    // its last frame has gone out
  bool reset_after_answer = false;
  bool due = false;  // its handler starts once the bytes read so far are taken in
  // By when the body of a route that reads it must have ended; none for other routes.
  std::optional<std::chrono::steady_clock::time_point> body_deadline;
  // By when its site wants it answered (Plan::deadline), with what, if the body is not whole.
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  Response late;
  // Room for the body: for its start, of the connection's own; for the rest, the connection's
  // budget's first, then the server's. Held until the handler has the body, or the stream is
  // answered or gone.
  BodyBudget::Claim start_claim;
  BodyBudget::Claim connection_claim;
  BodyBudget::Claim server_claim;
  std::size_t body_room = 0;    // the declared length, or the body limit
  bool declared = false;        // body_room is a declared length
  std::size_t granted = 0;      // bytes its window has been opened for, as room held
  std::size_t received = 0;     // body bytes come, whether held or taken by its reader
  std::size_t reopened = 0;     // bytes its window has been opened for again, as its reader took
  std::size_t to_reopen = 0;    // bytes its reader took since then
  std::size_t rest = 0;         // bytes claimed beyond the start, once due
  std::size_t unconsumed = 0;   // body bytes that came before any window, not yet credited
  std::size_t dropped = 0;     // body bytes not read
  std::shared_ptr<Exchange> exchange;
  std::string out;  // the response body being sent
  std::vector<Header> trailers;  // sent after it
  std::size_t out_sent = 0;
  HeldAnswer held;  // the answer, until it has been written
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(beast::tcp_stream stream, ConnectionSlot slot)
      : socket_(std::move(stream).release_socket()),
        slot_(std::move(slot)),
        watchdog_(socket_.get_executor()),
        body_timer_(socket_.get_executor()),
        peer_(peer_text(socket_)),
        room_(slot_.context().options.connection_body_room),
        bodies_(slot_.context().options.connection_body_budget) {}

  ~H2Connection() {
    for (auto& [id, stream] : streams_) {
      if (stream.exchange) stream.exchange->cancel();
    }
    if (session_) nghttp2_session_del(session_);
  }

  ServerContext& context() const { return slot_.context(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  void start(const beast::flat_buffer& preface) {
    if (!make_session()) return close();
    // Bytes written on the thread that has an answer must never wait for the peer (flush).
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    can_write_now_ = !ec;
    slot_.on_evict(shared_from_this(), socket_.get_executor());
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListLimit},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    const auto* bytes = static_cast<const std::uint8_t*>(preface.data().data());
    if (!receive(bytes, preface.size())) return;
    start_due();
    if (settled_) {
      arm_watchdog();
    } else {
      arm_handshake();
    }
    carry_on();
    flush();
  }

  void on_answer(std::int32_t id, Exchange* exchange, Response response) {
    if (closed_) return;
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.exchange.get() != exchange) return;
    it->second.exchange.reset();
    respond(id, it->second, std::move(response));
    start_waiting();
    flush();
  }

  // Makes room for a newer connection: the peer is told which streams were not processed.
  void evict() {
    log::debug(kLogTarget, "making room: closing the connection from {}", peer_);
    go_away(NGHTTP2_NO_ERROR);
  }

 private:
  static H2Connection& self(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  static nghttp2_nv name_value(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  bool make_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &on_invalid_frame);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
    nghttp2_option_set_no_auto_window_update(option, 1);
    // Abandoned requests are bounded by the connection's share alone. nghttp2's own bound counts
    // every RST_STREAM alike and would send GOAWAY to the gateway's channel, which carries the
    // cancels of all the gateway's clients.
    nghttp2_option_set_stream_reset_rate_limit(option, UINT64_MAX, UINT64_MAX);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    return rv == 0;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void* user_data) {
    // Past its share the connection is going: the rest of what it sent is not worth parsing.
    if (self(user_data).over_share_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = self(user_data);
    connection.decoding_.begin_block();
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      connection.streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  // Every block's fields are counted, trailers too (header_decoding.hpp): past the block's
  // bound the connection goes; past the turn's, the rest of what was read waits for the next
  // turn (nghttp2 hands back what it has not taken).
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user_data) {
    auto& connection = self(user_data);
    const HeaderDecoding::Field counted = connection.decoding_.field(name_len, value_len);
    if (counted == HeaderDecoding::Field::over) {
      log::debug(kLogTarget, "header block over {} bytes from {}: GOAWAY", kHeaderListLimit,
                 connection.peer_);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    int done = 0;
    if (counted == HeaderDecoding::Field::last_this_turn) {
      connection.paused_ = true;
      done = NGHTTP2_ERR_PAUSE;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return done;
    }
    auto it = connection.streams_.find(frame->hd.stream_id);
    if (it == connection.streams_.end()) return done;
    std::string_view n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    Request& request = it->second.request;
    if (n == ":method") {
      request.method = parse_method(v);
    } else if (n == ":path") {
      request.target = std::move(v);
    } else if (n == ":authority") {
      request.authority = std::move(v);
    } else if (!n.starts_with(':')) {
      request.headers.push_back(Header{std::string(n), std::move(v)});
    }
    return done;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = self(user_data);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      connection.on_request_head(id, frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) connection.on_peer_reset(id);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      connection.settled_ = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      connection.on_request_end(id);
    } else if (frame->hd.type == NGHTTP2_DATA) {
      connection.on_body_dropped(id);
      connection.on_body_data(id);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& connection = self(user_data);
    auto it = connection.streams_.find(id);
    if (it == connection.streams_.end()) return 0;
    Stream& stream = it->second;
    // Bodies of answered requests, and of routes that do not read them, are dropped.
    if (stream.answered || stream.started || !stream.route || stream.route->body == BodyRule::None) {
      stream.dropped += len;
      connection.to_consume_ += len;
      return 0;
    }
    if (stream.request.body.size() + len > body_limit(stream)) {
      stream.reset_after_answer = true;
      connection.to_consume_ += len;
      connection.respond(id, stream, connection.context().site->too_large());
      return 0;
    }
    stream.request.body.append(reinterpret_cast<const char*>(data), len);
    stream.received += len;
    // Bytes within an opened window have their room: the connection's window gets them back at
    // once.
    (stream.granted > 0 ? connection.to_consume_ : stream.unconsumed) += len;

    if (BodyReader* reader = stream.request.reader.get()) {
      const std::size_t held = stream.request.body.size();
      if (auto early = reader->take(stream.request.body)) {
        connection.respond(id, stream, std::move(*early));
        return 0;
      }
      // The room of what it took is the body's again once the frame is in (on_body_data).
      stream.to_reopen += held - stream.request.body.size();
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& connection = self(user_data);
    auto it = connection.streams_.find(id);
    if (it == connection.streams_.end()) return 0;
    std::shared_ptr<Exchange> exchange = std::move(it->second.exchange);
    connection.to_consume_ += it->second.unconsumed;
    connection.streams_.erase(it);
    if (!exchange) return 0;
    connection.slot_.ended_unanswered();
    auto cancel = [exchange] { exchange->cancel(); };
    if (!hand_to_loop_if_answering(connection.executor(), cancel)) cancel();
    return 0;
  }

  // Frames nghttp2 answers by itself, with a stream's reset or the connection's GOAWAY.
  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error,
                              void* user_data) {
    log::debug(kLogTarget, "HTTP/2 frame of type {} on stream {} from {}: {}", frame->hd.type,
               frame->hd.stream_id, self(user_data).peer_, nghttp2_strerror(error));
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& connection = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      log::debug(kLogTarget, "GOAWAY to {}: {}", connection.peer_,
                 nghttp2_http2_strerror(frame->goaway.error_code));
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto it = connection.streams_.find(frame->hd.stream_id);
    if (it == connection.streams_.end()) return 0;
    it->second.answer_sent = true;
    ++connection.answered_;
    it->second.held.release();
    connection.slot_.progressed();
    connection.reset_if_due(frame->hd.stream_id, it->second);
    return 0;
  }

  // A stream reset by the client before its answer went out counts against its share; past it,
  // the connection is sent GOAWAY once the bytes read so far are taken in.
  void on_peer_reset(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second.answer_sent) return;
    ++abandoned_;
    if (!over_share_ && !slot_.abandoned()) {
      log::debug(kLogTarget, "{} resets too many streams before their answers: GOAWAY", peer_);
      over_share_ = true;
    }
  }

  // Handlers of the streams whose requests came in the bytes just taken in: a stream reset in
  // those same bytes starts no call. While the server is pressed by abandoned requests, a
  // connection without a record of taking its answers starts its handlers a few at a time
  // (may_start); the rest wait, in order, for those at work to end.
  void start_due() {
    for (std::int32_t id : std::exchange(due_, {})) waiting_.push_back(id);
    int working = -1;  // counted once needed
    std::optional<bool> pressed;
    while (!waiting_.empty()) {
      auto it = streams_.find(waiting_.front());
      if (it == streams_.end() || !it->second.due) {
        waiting_.pop_front();
        continue;
      }
      Stream& stream = it->second;
      if (over_share_ || closing_ || closed_ || stream.answered) {
        stream.due = false;
        waiting_.pop_front();
        continue;
      }
      if (working < 0) working = handlers_at_work();
      if (working >= kUnprovenAtWork) {
        if (!pressed) pressed = slot_.pressed();
        if (!may_start(*pressed, working, answered_, abandoned_)) return;
      }
      waiting_.pop_front();
      stream.due = false;
      ++working;
      start_handler(it->first, stream);
    }
  }

  // A handler ended: a stream waiting for its turn may start, on the loop.
  void start_waiting() {
    if (waiting_.empty()) return;
    auto again = [self = shared_from_this()] {
      if (self->closed_) return;
      self->start_due();
      self->flush();
    };
    if (!hand_to_loop_if_answering(executor(), again)) start_due();
  }

  // A peer that went away under its requests abandoned each of them.
  void on_peer_gone() {
    for (const auto& [id, stream] : streams_) {
      if ((stream.exchange || stream.due) && !slot_.abandoned()) break;
    }
  }

  // An answered stream whose client sends more than the body limit is told to stop; up to
  // the limit, its body is dropped, so that clients that cannot take an early reset still
  // read their answer.
  void on_body_dropped(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.dropped > body_limit(it->second)) it->second.reset_after_answer = true;
    reset_if_due(id, it->second);
  }

  void reset_if_due(std::int32_t id, Stream& stream) {
    if (stream.reset_after_answer && stream.answer_sent && !stream.request_ended) {
      stream.reset_after_answer = false;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
  }

  void on_request_head(std::int32_t id, bool ended) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    stream.request_ended = ended;
    stream.request.path = std::string(path_of(stream.request.target));
    stream.head = stream.request.method == Method::Head;
    stream.cors = cors_context(stream.request);
    Plan plan = context().site->plan(stream.request);
    if (!plan.route) return respond(id, stream, std::move(plan.early));
    stream.route = plan.route;
    if (stream.route->body == BodyRule::None) return make_due(id, stream);
    stream.request.reader = std::move(plan.reader);
    std::optional<std::size_t> length = declared_length(stream.request);
    // Through a reader a body may be of any length: the limit bounds what it holds at once.
    if (length && *length > body_limit(stream) && !stream.request.reader) {
      return respond(id, stream, context().site->too_large());
    }
    // Without a body, the end of the stream starts the handler.
    if (stream.request_ended) return;
    // The whole body within one bound, however it trickles in, a wait for room included.
    stream.body_deadline = std::chrono::steady_clock::now() + context().options.body_timeout;
    if (plan.deadline) {
      stream.answer_by = plan.deadline;
      stream.late = std::move(plan.late);
    }
    arm_body_timer_for(stream);
    stream.body_room = std::min(length.value_or(body_limit(stream)), body_limit(stream));
    stream.declared = length.has_value();
    // One byte more than the body, so that an over-long body shows itself.
    stream.start_claim = room_.claim(std::min(stream.body_room + 1, kFirstWindow), on_room(id));
    admit_if_room(id, stream);
  }

  void on_body_data(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    reopen_window(id, it->second);
    claim_rest_if_due(id, it->second);
  }

  // What the body's reader took leaves room for as much again: the window opens for it.
  void reopen_window(std::int32_t id, Stream& stream) {
    const std::size_t bytes = std::exchange(stream.to_reopen, 0);
    // Bytes sent before any window count against the first one it gets (grant_window).
    if (bytes == 0 || !awaits_body(stream) || stream.granted == 0) return;
    stream.reopened += bytes;
    grant_window(id, bytes);
  }

  // Once the body's start has come and more is due, the rest claims its room.
  void claim_rest_if_due(std::int32_t id, Stream& stream) {
    if (!awaits_body(stream) || stream.granted == 0 || stream.rest > 0 ||
        stream.received < stream.granted + stream.reopened) {
      return;
    }
    stream.rest = stream.body_room + 1 - stream.granted;
    stream.connection_claim = bodies_.claim(stream.rest, on_room(id));
    admit_if_room(id, stream);
  }

  // What a stream's body may hold: its route's own bound, else the gateway's.
  static std::size_t body_limit(const Stream& stream) {
    if (stream.route && stream.route->body == BodyRule::Raw && stream.route->body_limit > 0) {
      return stream.route->body_limit;
    }
    return kBodyLimit;
  }

  // The declared content-length; none when absent (nghttp2 has refused a malformed one).
  static std::optional<std::size_t> declared_length(const Request& request) {
    const std::string* text = request.header("content-length");
    if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    // Counted up to kMaxDeclared: any larger value is simply over every bound.
    std::size_t length = 0;
    for (char digit : *text) {
      length = std::min(length * 10 + static_cast<std::size_t>(digit - '0'), kMaxDeclared);
    }
    return length;
  }

  // News from a budget, handed to the strand.
  std::function<void()> on_room(std::int32_t id) {
    return [weak = weak_from_this(), executor = executor(), id] {
      asio::post(executor, [weak, id] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        self->admit_if_room(id, it->second);
        self->flush();
      });
    };
  }

  // Opens the stream's window for the body's start once it has the connection's own room, and
  // for the rest once that has room in the connection's budget and then in the server's.
  void admit_if_room(std::int32_t id, Stream& stream) {
    if (!awaits_body(stream)) return;
    if (stream.granted == 0) {
      if (!stream.start_claim.granted()) return;
      open_window(id, stream, std::min(stream.body_room + 1, kFirstWindow));
      // Bytes sent before the peer took our settings may have used it up already.
      return claim_rest_if_due(id, stream);
    }
    if (stream.rest == 0 || stream.granted > stream.body_room || !stream.connection_claim.granted())
      return;
    if (!stream.server_claim)
      stream.server_claim = context().bodies.claim(stream.rest, on_room(id));
    if (!stream.server_claim.granted()) return;
    // The rest must now come at the minimum rate.
    stream.body_deadline = rest_deadline(context().options, stream.rest, *stream.body_deadline);
    if (!body_timer_armed_ || *stream.body_deadline < body_timer_.expiry()) {
      arm_body_timer(*stream.body_deadline);
    }
    open_window(id, stream, stream.rest);
  }

  void open_window(std::int32_t id, Stream& stream, std::size_t bytes) {
    stream.granted += bytes;
    // Memory for the body only once it has room: a waiting stream holds none.
    if (stream.declared) stream.request.body.reserve(std::min(stream.granted, stream.body_room));
    to_consume_ += std::exchange(stream.unconsumed, 0);
    grant_window(id, bytes);
  }

  // Lets a stream send `bytes` in all. An increment rather than a window size: the peer may
  // have opened the stream before it took our settings, and whatever it sent under the
  // default window counts against the increment as it does in the peer's own reckoning.
  void grant_window(std::int32_t id, std::size_t bytes) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<std::int32_t>(bytes));
  }

  // A body that will not be read may still come, up to the limit, to be dropped.
  void open_for_dropping(std::int32_t id, const Stream& stream) {
    const std::size_t limit = body_limit(stream);
    if (stream.request_ended || stream.granted > limit) return;
    grant_window(id, limit + 1 - stream.granted);
  }

  static bool awaits_body(const Stream& stream) {
    return stream.body_deadline && !stream.started && !stream.answered && !stream.request_ended;
  }

  void arm_body_timer(std::chrono::steady_clock::time_point when) {
    body_timer_armed_ = true;
    body_timer_.expires_at(when);
    body_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // Cancelled: re-armed for an earlier time, or the connection closed.
      if (ec) return;
      self->body_timer_armed_ = false;
      if (self->closed_) return;
      self->on_body_timer();
    });
  }

  // When the timer is next due for a stream whose body is awaited.
  static std::chrono::steady_clock::time_point due_at(const Stream& stream) {
    return stream.answer_by ? std::min(*stream.answer_by, *stream.body_deadline)
                            : *stream.body_deadline;
  }

  void arm_body_timer_for(const Stream& stream) {
    const auto when = due_at(stream);
    if (!body_timer_armed_ || when < body_timer_.expiry()) arm_body_timer(when);
  }

  // Streams its site wants answered by now are answered, streams whose body is late are reset;
  // the timer goes on for the next one due.
  void on_body_timer() {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& [id, stream] : streams_) {
      if (!awaits_body(stream)) continue;
      if (stream.answer_by && *stream.answer_by <= now) {
        respond(id, stream, std::move(stream.late));
      } else if (*stream.body_deadline <= now) {
        log::debug(kLogTarget, "request body from {} stalled: resetting its stream", peer_);
        stream.body_deadline.reset();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      } else if (!next || due_at(stream) < *next) {
        next = due_at(stream);
      }
    }
    if (next) arm_body_timer(*next);
    flush();
  }

  void on_request_end(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    stream.request_ended = true;
    if (stream.route && !stream.started && !stream.answered) make_due(id, stream);
  }

  void make_due(std::int32_t id, Stream& stream) {
    if (stream.due || stream.started) return;
    stream.due = true;
    due_.push_back(id);
  }

  void start_handler(std::int32_t id, Stream& stream) {
    stream.started = true;
    open_for_dropping(id, stream);
    stream.exchange = make_exchange(shared_from_this(), id);
    auto exchange = stream.exchange;
    Request request = std::move(stream.request);
    request.client = slot_.number();
    to_consume_ += std::exchange(stream.unconsumed, 0);
    // Held until the handler has taken what it needs of the body.
    BodyBudget::Claim room[] = {std::move(stream.start_claim), std::move(stream.connection_claim),
                                std::move(stream.server_claim)};
    // The handler may answer at once; its answer arrives through the strand later.
    request.peer = peer_;
    run_handler(*stream.route, std::move(request), exchange);
  }

  void respond(std::int32_t id, Stream& stream, Response response) {
    if (stream.answered) return;
    stream.answered = true;
    // A body still to come is dropped, and what was kept of it goes.
    open_for_dropping(id, stream);
    to_consume_ += std::exchange(stream.unconsumed, 0);
    stream.start_claim = {};
    stream.connection_claim = {};
    stream.server_claim = {};
    if (!stream.started) {
      stream.request.body = std::string();
      stream.request.reader.reset();
    }
    context().site->finish(stream.cors, response);
    std::string status = std::to_string(response.status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 1);
    auto nv = &name_value;
    static const std::string kStatus = ":status";
    nva.push_back(nv(kStatus, status));
    for (const auto& header : response.headers) nva.push_back(nv(header.name, header.value));
    nghttp2_data_provider provider{};
    provider.read_callback = &read_body;
    bool with_body = !stream.head && !response.body.empty();
    if (with_body) {
      stream.out = std::move(response.body);
      stream.trailers = std::move(response.trailers);
    }
    hold(stream, nva);
    if (stream.head && !response.trailers.empty()) {
      // HTTP keeps a HEAD's body away, but not its trailers (gRPC's status is there).
      std::vector<nghttp2_nv> trailers;
      trailers.reserve(response.trailers.size());
      for (const auto& header : response.trailers) trailers.push_back(nv(header.name, header.value));
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(),
                             nullptr);
      nghttp2_submit_trailer(session_, id, trailers.data(), trailers.size());
      return;
    }
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &provider : nullptr);
  }

  // Counts the answer as held until it is written. Past the connection's bound, or a share of
  // the whole server's, the reader is not reading: the connection goes.
  void hold(Stream& stream, const std::vector<nghttp2_nv>& nva) {
    const HoldLimits& limits = context().options.hold;
    std::size_t bytes = stream.out.size() + limits.per_answer;
    for (const auto& nv : nva) bytes += nv.namelen + nv.valuelen;
    const std::size_t before = held_;
    stream.held = HeldAnswer(context().held, held_, bytes);
    if (!over_hold_ && !may_hold(limits, before, bytes, context().held.load())) {
      log::debug(kLogTarget, "{} reads no answers: {} bytes held, closing the connection", peer_,
                 held_);
      over_hold_ = true;
    }
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& connection = self(user_data);
    auto it = connection.streams_.find(id);
    if (it == connection.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = it->second;
    std::size_t n = std::min(length, stream.out.size() - stream.out_sent);
    std::memcpy(buf, stream.out.data() + stream.out_sent, n);
    stream.out_sent += n;
    if (stream.out_sent == stream.out.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!stream.trailers.empty()) {
        std::vector<nghttp2_nv> nva;
        for (const auto& header : stream.trailers) nva.push_back(name_value(header.name, header.value));
        if (nghttp2_submit_trailer(connection.session_, id, nva.data(), nva.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
    }
    return static_cast<ssize_t>(n);
  }

  bool receive(const std::uint8_t* data, std::size_t size) {
    return idle_resets_.feed(data, size, [this](const std::uint8_t* run, std::size_t n) {
      return take_in(run, n);
    });
  }

  // Bytes left over by a turn that ended (on_header) wait, in order, for the next one; so does
  // the end of the block being decoded, even when no bytes are left.
  bool take_in(const std::uint8_t* data, std::size_t size) {
    if (paused_) {
      backlog_.append(reinterpret_cast<const char*>(data), size);
      return true;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
      log::debug(kLogTarget, "HTTP/2 error from {}: {}", peer_, nghttp2_strerror(static_cast<int>(rv)));
      // The peer learns why before the connection is closed.
      go_away(rv == NGHTTP2_ERR_CALLBACK_FAILURE || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                  ? NGHTTP2_ENHANCE_YOUR_CALM
                  : NGHTTP2_PROTOCOL_ERROR);
      return false;
    }
    const auto taken = static_cast<std::size_t>(rv);
    if (taken < size) backlog_.assign(reinterpret_cast<const char*>(data) + taken, size - taken);
    return true;
  }

  // Sends GOAWAY (unless the session has queued one already) and closes once it is written,
  // or after a short grace when the peer does not read.
  void go_away(std::uint32_t code) {
    if (closed_ || closing_) return;
    nghttp2_session_terminate_session(session_, code);
    closing_ = true;
    watchdog_.cancel();
    watchdog_.expires_after(kGoawayGrace);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    flush();
  }

  void read() {
    socket_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->on_peer_gone();
                                return self->close();
                              }
                              self->read_activity_ = true;
                              self->decoding_.next_turn();
                              if (!self->receive(self->read_buffer_.data(), n)) return;
                              self->start_due();
                              self->flush();
                              self->carry_on();
                            });
  }

  // The end of a turn: what was read and not yet taken in is taken in at the connection's next
  // turn, once the loop has run what waited meanwhile (other connections' reads and answers);
  // when all of it is in, the next read.
  void carry_on() {
    if (closed_ || closing_) return;
    if (!paused_) return read();
    asio::post(executor(), [self = shared_from_this()] {
      if (self->closed_ || self->closing_) return;
      self->decoding_.next_turn();
      self->paused_ = false;
      const std::string rest = std::exchange(self->backlog_, {});
      if (!self->take_in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())) return;
      self->start_due();
      self->flush();
      self->carry_on();
    });
  }

  void flush() {
    if ((over_share_ || over_hold_) && !closing_ && !closed_) {
      return go_away(NGHTTP2_ENHANCE_YOUR_CALM);
    }
    while (!closed_ && !writing_) {
      slot_.at_work(handlers_at_work());
      pending_.clear();
      while (pending_.size() < kWriteChunk) {
        // Credit for body bytes taken in, returned by a WINDOW_UPDATE once enough has gathered.
        if (to_consume_ > 0) {
          nghttp2_session_consume_connection(session_, std::exchange(to_consume_, 0));
        }
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) return close();
        if (n == 0) break;
        pending_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (pending_.empty()) {
        // A connection past its share of abandoned requests is closed only when its grace ends,
        // unread meanwhile: a client that reconnects to abandon more waits that long each time.
        if (closing_ && over_share_) return;
        if (closing_ ||
            (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
          close();
        }
        return;
      }
      if (!RunHere::running() || !can_write_now_) return write_pending();
      // On a thread that answers (see make_exchange): the bytes go now, as far as the socket
      // takes them without waiting, and the rest, if any, is left to the loop's reactor. So the
      // loop's thread is not woken for an answer that fits the socket's buffer.
      beast::error_code ec;
      std::size_t sent = socket_.write_some(asio::buffer(pending_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec) return close();
      if (sent > 0) write_progress_ = true;
      if (sent < pending_.size()) {
        pending_.erase(0, sent);
        return write_pending();
      }
    }
  }

  void write_pending() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(pending_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->write_progress_ = true;
                        self->flush();
                      });
  }

  bool handlers_pending() const {
    for (const auto& [id, stream] : streams_) {
      if (stream.exchange) return true;
    }
    return false;
  }

  int handlers_at_work() const {
    int n = 0;
    for (const auto& [id, stream] : streams_) n += stream.exchange ? 1 : 0;
    return n;
  }

  // A peer that has sent the preface but not its SETTINGS by the handshake deadline holds a
  // place for nothing: it is closed. Once they came, the idle watch takes over.
  void arm_handshake() {
    watchdog_.expires_at(slot_.handshake_deadline());
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (!self->settled_) {
        log::debug(kLogTarget, "no HTTP/2 settings from {} in time: closing the connection",
                   self->peer_);
        return self->close();
      }
      self->arm_watchdog();
    });
  }

  // Closes a connection that has been silent with no handler at work, or whose peer stopped
  // reading, for a whole idle period.
  void arm_watchdog() {
    watchdog_.expires_after(context().options.idle_timeout);
    watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->writing_ && !self->write_progress_) {
        log::debug(kLogTarget, "{} reads no answers: closing the connection", self->peer_);
        return self->close();
      }
      if (!self->read_activity_ && !self->handlers_pending()) {
        log::debug(kLogTarget, "closing idle connection from {}", self->peer_);
        return self->go_away(NGHTTP2_NO_ERROR);
      }
      self->read_activity_ = false;
      self->write_progress_ = false;
      self->arm_watchdog();
    });
  }

  void close() {
    if (closed_) return;
    auto again = [self = shared_from_this()] { self->close(); };
    if (hand_to_loop_if_answering(executor(), again)) return;
    closed_ = true;
    watchdog_.cancel();
    body_timer_.cancel();
    std::vector<std::shared_ptr<Exchange>> exchanges;
    for (auto& [id, stream] : streams_) {
      if (stream.exchange) exchanges.push_back(std::move(stream.exchange));
      // Room held or waited for goes back now, not when the last handler lets go.
      stream.start_claim = {};
      stream.connection_claim = {};
      stream.server_claim = {};
    }
    for (auto& exchange : exchanges) exchange->cancel();
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  ConnectionSlot slot_;
  asio::steady_timer watchdog_;
  asio::steady_timer body_timer_;
  std::string peer_;
  BodyBudget room_;    // this connection's own room, for the start of each body
  BodyBudget bodies_;  // this connection's request bodies beyond their start
  nghttp2_session* session_ = nullptr;
  std::size_t held_ = 0;  // bytes of answers held for the peer; before the streams that count in it
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::int32_t> due_;  // streams whose handlers start after the bytes being taken in
  std::deque<std::int32_t> waiting_;  // due streams waiting for their turn to start
  long answered_ = 0;   // answers sent in full
  long abandoned_ = 0;  // streams the peer reset before their answer
  // Not zeroed: every connection has one, and under churn zeroing it was much of its cost.
  std::array<std::uint8_t, 16384> read_buffer_;
  std::string pending_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool read_activity_ = false;
  bool write_progress_ = false;
  bool body_timer_armed_ = false;
  bool settled_ = false;        // the peer's SETTINGS have come
  bool can_write_now_ = false;  // the socket never blocks a write
  IdleResets idle_resets_;
  HeaderDecoding decoding_;
  std::string backlog_;  // read, filtered, and not yet taken in by the session
  bool paused_ = false;  // the session stopped for the turn: the rest waits for the next one
  bool over_share_ = false;     // the client abandoned too many requests: GOAWAY
  bool over_hold_ = false;      // the client leaves too many answers unread: GOAWAY
  std::size_t to_consume_ = 0;  // body bytes received and done with, not yet credited
};

}  // namespace

void serve_h2(beast::tcp_stream stream, beast::flat_buffer buffer, ConnectionSlot slot) {
  stream.expires_never();
  auto connection = std::make_shared<H2Connection>(std::move(stream), std::move(slot));
  connection->start(buffer);
}

}  // namespace vek::http
