#pragma once
// A raw HTTP/2 client for tests, through an nghttp2 client session over a Peer: it opens
// streams with whatever header fields and body bytes it is given (bodies may be left open and
// sent on later), resets streams, says GOAWAY, and keeps every answer's header fields and
// trailers in the order they came.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/testing/peer.hpp"

namespace vek::http::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

class H2Peer {
 public:
  // Over a connection of its own.
  explicit H2Peer(std::uint16_t port) : owned_(std::make_unique<Peer>(port)), peer_(*owned_) {
    open();
  }
  // Over the test's connection, which the test may still read or close.
  explicit H2Peer(Peer& peer) : peer_(peer) { open(); }
  ~H2Peer() { nghttp2_session_del(session_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  struct Stream {
    Fields headers;   // the first header block, :status included
    Fields trailers;  // a second block, if any
    std::string body;
    int blocks = 0;
    bool reset = false;
    bool ended = false;  // the server has ended its side
    bool closed = false;

    // The :status; empty when no answer came.
    std::string status() const { return find(headers, ":status"); }
    // A field of the trailers, or of the headers of an answer that has only those; empty when
    // absent.
    std::string trailer(std::string_view name) const {
      return find(trailers.empty() ? headers : trailers, name);
    }

   private:
    static std::string find(const Fields& fields, std::string_view name) {
      for (const auto& [n, v] : fields) {
        if (n == name) return v;
      }
      return {};
    }
  };

  // Opens a stream with `headers` after the pseudo-header fields. No body when `body` is null
  // (the request ends with its headers); otherwise the stream is left open when `end_stream`
  // is false, for send_more.
  int32_t request(const std::string& method, const std::string& path, Fields headers,
                  const std::string* body, bool end_stream = true) {
    Fields fields = {{":method", method}, {":path", path}, {":scheme", "http"}};
    if (authority) fields.emplace_back(":authority", *authority);
    for (auto& f : headers) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    auto out = std::make_unique<Outgoing>(Outgoing{body ? *body : std::string(), 0, end_stream});
    nghttp2_data_provider provider{};
    provider.source.ptr = out.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& out = *static_cast<Outgoing*>(source->ptr);
      size_t n = std::min(length, out.data.size() - out.sent);
      if (n == 0 && !out.end) return NGHTTP2_ERR_DEFERRED;
      std::memcpy(buf, out.data.data() + out.sent, n);
      out.sent += n;
      if (out.sent == out.data.size() && out.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                        body ? &provider : nullptr, nullptr);
    if (body) outgoing_[id] = std::move(out);
    flush();
    return id;
  }

  // More of a body whose stream was left open.
  void send_more(int32_t id, std::string more, bool end_stream) {
    Outgoing& out = *outgoing_.at(id);
    out.data += more;
    out.end = end_stream;
    nghttp2_session_resume_data(session_, id);
    flush();
  }

  void reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Tells the server that no more streams come; those open go on.
  void go_away() {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  // Reads until the stream has closed; false when the connection ends first.
  bool wait_closed(int32_t id) {
    while (!streams_[id].closed) {
      if (!receive()) return false;
    }
    return true;
  }

  // Reads until all of the stream's body given so far has been sent; false when the connection
  // ends first.
  bool wait_sent(int32_t id) {
    const Outgoing& out = *outgoing_.at(id);
    while (out.sent < out.data.size()) {
      if (!receive()) return false;
    }
    return true;
  }

  // Reads for at most `bound` or until the server has ended the stream (answered or reset);
  // whether it has.
  bool closes_within(int32_t id, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!streams_[id].closed && !streams_[id].ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd wait{peer_.fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!receive()) return false;
    }
    return true;
  }

  // Takes what the server sent next and sends what may go in answer; false when the connection
  // ends.
  bool receive() {
    char chunk[16384];
    ssize_t n = ::recv(peer_.fd(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(chunk),
                                 static_cast<size_t>(n)) < 0) {
      return false;
    }
    flush();
    return true;
  }

  Stream& result(int32_t id) { return streams_[id]; }

  // The :authority of the next requests; none when unset.
  std::optional<std::string> authority = "localhost";
  bool goaway = false;  // the server has sent GOAWAY

 private:
  void open() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          auto& stream = static_cast<H2Peer*>(user)->streams_[frame->hd.stream_id];
          auto& into = stream.blocks == 0 ? stream.headers : stream.trailers;
          into.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                            std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
          static_cast<H2Peer*>(user)->streams_[id].body.append(reinterpret_cast<const char*>(data),
                                                               len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& self = *static_cast<H2Peer*>(user);
          if (frame->hd.type == NGHTTP2_HEADERS) ++self.streams_[frame->hd.stream_id].blocks;
          if (frame->hd.type == NGHTTP2_RST_STREAM) self.streams_[frame->hd.stream_id].reset = true;
          if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM &&
              (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
            self.streams_[frame->hd.stream_id].ended = true;
          }
          if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway = true;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
          static_cast<H2Peer*>(user)->streams_[id].closed = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }

  void flush() {
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      // A server that stops reading is fine here: the body may be cut short.
      if (!peer_.send(
              std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n))))
        return;
    }
  }

  struct Outgoing {
    std::string data;
    std::size_t sent = 0;
    bool end = true;
  };
  std::unique_ptr<Peer> owned_;  // before peer_, which may refer to it
  Peer& peer_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  std::map<int32_t, std::unique_ptr<Outgoing>> outgoing_;
};

}  // namespace vek::http::testing
