#include "msp/link/transmitters/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/log.hpp"
#include "util/sleep.hpp"

namespace vek::msp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReplyCapacity = 2048;
constexpr std::size_t kDrainChunk = 256;
// The most read before a write from a peer that keeps sending.
constexpr std::size_t kDrainLimit = 64 * 1024;
// Long waits are cut into slices so that a stop request is seen promptly.
constexpr milliseconds kStopSlice{50};

IoError interrupted() { return IoError(IoErrorKind::Interrupted, "interrupted"); }

// A command is not written while one written before it may still arrive.
IoError commands_pending() {
  return IoError(IoErrorKind::WouldBlock,
                 "Прежнее соединение ещё может доставить команды: команда не отправлена");
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// Waits for one poll event until the deadline, in slices that look at the stop token.
// Returns 1 when ready, 0 once the deadline has passed (ready or not), -1 with errno set on failure.
int poll_until(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  while (true) {
    if (stop.stop_requested()) {
      errno = EINTR;
      return -1;
    }
    if (Clock::now() >= deadline) return 0;  // also for a peer that keeps the socket ready
    int left = remaining_ms(deadline);
    int slice = std::min<int>(left, static_cast<int>(kStopSlice.count()));
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, slice);
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

IoStatus set_nodelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return IoError::os(errno);
  return {};
}

IoStatus set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return IoError::os(errno);
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return IoError::os(errno);
  return {};
}

IoResult<Fd> connect_with_timeout(const SocketAddress& address, milliseconds timeout,
                                  const std::stop_token& stop) {
  if (stop.stop_requested()) return interrupted();
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return IoError::os(errno);
  if (::connect(fd.get(), address.sockaddr_ptr(), address.length) != 0) {
    if (errno != EINPROGRESS) return IoError::os(errno);
    int r = poll_until(fd.get(), POLLOUT, Clock::now() + timeout, stop);
    if (r == 0) return IoError(IoErrorKind::TimedOut, "connection timed out");
    if (r < 0) return stop.stop_requested() ? interrupted() : IoError::os(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return IoError::os(errno);
    if (err != 0) return IoError::os(err);
  }
  if (auto s = set_blocking(fd.get(), true); !s) return s.error();
  return fd;
}

// Writes the whole frame within the time, in slices that look at the stop token.
IoStatus write_all(int fd, ByteView bytes, milliseconds timeout, const std::stop_token& stop) {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a closed peer is an error value, never a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoError::os(errno);
    int ready = poll_until(fd, POLLOUT, deadline, stop);
    if (ready < 0 && stop.stop_requested()) return interrupted();
    if (ready < 0) return IoError::os(errno);
    if (ready == 0) {
      return IoError(IoErrorKind::TimedOut,
                     fmt::format("Запись не завершена за {} мс", timeout.count()));
    }
  }
  return {};
}

}  // namespace

IoResult<Fd> reconnect(const SocketAddress& address, const TcpTiming& timing,
                       std::stop_token stop) {
  for (std::size_t i = 0; i < timing.reconnect.size(); ++i) {
    const auto& step = timing.reconnect[i];
    const auto attempt = i + 1;
    auto stream = connect_with_timeout(address, step.connect_timeout, stop);
    if (stream) {
      if (auto s = set_nodelay(stream->get()); !s) return s.error();
      log::info(kTcpLogTarget, "\nПодключение установлено за {} попытки", attempt);
      return std::move(stream).value();
    }
    if (stop.stop_requested()) return interrupted();
    log::debug(kTcpLogTarget, "Reconnect attempt {} failed", attempt);
    if (timing.pause) {
      timing.pause(step.pause_after_failure, stop);
    } else {
      (void)util::sleep_unless_stopped(step.pause_after_failure, stop);
    }
    if (stop.stop_requested()) return interrupted();
  }
  return IoError(IoErrorKind::NotConnected,
                 fmt::format("Не удалось установить подключение по адресу ({}) за {} попытки",
                             address.text(), timing.reconnect.size()));
}

IoResult<std::unique_ptr<TcpTransmitter>> TcpTransmitter::create(std::string_view text,
                                                                 TcpTiming timing,
                                                                 std::stop_token stop) {
  auto address = parse_socket_address(text);
  if (!address) return address.error();
  auto stream = connect_with_timeout(*address, timing.connect_timeout, stop);
  if (!stream) {
    if (stop.stop_requested()) return interrupted();
    log::warn(kTcpLogTarget, "Не удалось подключиться по адресу {}. Попытка переподключеня",
              address->text());
    stream = reconnect(*address, timing, stop);
    if (!stream) return stream.error();
  }
  if (auto s = set_nodelay(stream->get()); !s) return s.error();
  return std::unique_ptr<TcpTransmitter>(new TcpTransmitter(
      std::move(address).value(), std::move(stream).value(), std::move(timing), std::move(stop)));
}

TcpTransmitter::TcpTransmitter(SocketAddress address, Fd stream, TcpTiming timing,
                               std::stop_token stop)
    : Transmitter(Resync::Marker),
      address_(std::move(address)),
      stream_(std::move(stream)),
      timing_(std::move(timing)),
      stop_(std::move(stop)),
      retirer_(timing_.retire_linger, timing_.retire_capacity, stop_) {}

// A connection that is gone (closed by the peer, given up on, or a write that failed) is
// replaced once through the reconnect schedule. Only getting ready comes here: a command is
// never the first frame of a connection.
IoStatus TcpTransmitter::connected() {
  if (stream_.valid() && drain()) return {};
  give_up(GiveUp::PeerGone);
  auto fresh = reconnect(address_, timing_, stop_);
  if (!fresh) {
    reconnect_failed_ = fresh.error().kind() != IoErrorKind::Interrupted;
    return fresh.error();
  }
  reconnect_failed_ = false;
  stream_ = std::move(fresh).value();
  bump_epoch();
  fresh_ = !std::exchange(replacing_silent_, false);
  return {};
}

// Writes on the current connection. A write that times out fails at once: the peer is there
// but not reading, and another attempt would only wait as long again. A connection a write
// gave up on is not used again; what it still holds unacknowledged is dropped with it (the
// retirer resets it).
IoStatus TcpTransmitter::write_frame(ByteView frame) {
  auto written = write_all(stream_.get(), frame, timing_.write_timeout, stop_);
  if (!written) {
    give_up(written.error().kind() == IoErrorKind::TimedOut ? GiveUp::PeerSilent
                                                            : GiveUp::PeerGone);
  }
  return written;
}

IoStatus TcpTransmitter::write_request(ByteView frame) {
  note_answers();
  if (auto usable = connected(); !usable) return usable;
  return write_frame(frame);
}

IoStatus TcpTransmitter::ready_for_command() {
  note_answers();
  return connected();
}

IoStatus TcpTransmitter::write(ByteView frame) {
  if (commands_held()) return commands_pending();
  // Found gone now, the connection is not replaced here: on a new one the command would go
  // before any marker had shown the flight controller answering there.
  if (!stream_.valid() || !drain()) {
    give_up(GiveUp::PeerGone);
    return IoError(IoErrorKind::ConnectionReset, "Соединение закрыто");
  }
  return write_frame(frame);
}

bool TcpTransmitter::commands_held() {
  note_answers();
  if (held_ && (Clock::now() >= held_->until || retirer_.done(held_->connection))) held_.reset();
  return held_.has_value();
}

void TcpTransmitter::note_answers() {
  if (!stream_.valid() || !answered_on(connection_)) return;
  silent_replacements_ = 0;
  retirer_.answered_on(connection_);
}

void TcpTransmitter::give_up(GiveUp why) {
  if (!stream_.valid()) return;
  note_answers();
  // Whether the peer closed the connection or went silent, it may have taken commands in that
  // it has not acted on yet: later ones wait until the connection is done.
  const bool unconfirmed = commands_unconfirmed();
  if (unconfirmed) held_ = Held{connection_, Clock::now() + timing_.commands_held_at_most};
  leave(connection_);
  retirer_.retire(std::move(stream_), connection_, why == GiveUp::PeerGone, unconfirmed);
  // What is written from now on goes on the next connection, made when it is first needed.
  ++connection_;
  if (why == GiveUp::PeerSilent) replacing_silent_ = true;
}

// Reads what earlier exchanges left on the socket (late replies, unsolicited frames, the rest
// of a reply), each frame resolving what it answers, and tells whether the connection is
// still open: false once the peer has closed its side or the connection broke, where a write
// would seem to succeed and be lost. A link in step has nothing waiting, so this is one read
// that finds nothing. A peer that keeps sending is read for a bounded while, then written to.
bool TcpTransmitter::drain() {
  std::uint8_t chunk[kDrainChunk];
  for (std::size_t read = 0; read < kDrainLimit;) {
    ssize_t n = ::recv(stream_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      absorb(ByteView(chunk, static_cast<std::size_t>(n)));
      read += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

void TcpTransmitter::unanswered(Clock::duration silent_for) {
  if (!stream_.valid()) return;
  note_answers();
  // The first replacement after the silence bound; each further one, while the flight
  // controller stays silent, after twice the wait of the one before: a long stall leaves it
  // few connections to answer on.
  const auto wait = timing_.silence_before_replacing * (1 << std::min(silent_replacements_, 3));
  const auto now = Clock::now();
  const auto silent_here =
      silent_replacements_ == 0 ? silent_for : std::min(silent_for, now - replaced_at_);
  if (silent_here < wait) return;
  if (retirer_.holding() >= timing_.retire_capacity) return;
  log::warn(kTcpLogTarget, "Нет ответа {} мс: соединение заменяется",
            std::chrono::duration_cast<milliseconds>(silent_for).count());
  give_up(GiveUp::PeerSilent);
  ++silent_replacements_;
  replaced_at_ = now;
}

// Reads until the reply check holds the answer, the buffer is full, or the reply time is up:
// a reply split over several segments is collected whole, a late reply to an earlier request
// is read past, and a silent peer cannot hold the daemon. No answer in time is a time-out.
IoResult<Bytes> TcpTransmitter::read_reply(ReplyEnd& reply_end, Reading how) {
  if (!stream_.valid()) return IoError(IoErrorKind::ConnectionReset, "Соединение закрыто");
  const auto bound = std::exchange(fresh_, false) ? timing_.first_reply_timeout : timing_.reply_timeout;
  const auto own = Clock::now() + bound;
  const auto deadline = how == Reading::Discard ? marker_deadline(own) : own;
  Bytes reply(kReplyCapacity);
  std::size_t filled = 0;
  while (filled < reply.size()) {
    int ready = poll_until(stream_.get(), POLLIN, deadline, stop_);
    if (ready < 0 && stop_.stop_requested()) return interrupted();
    if (ready == 0) {
      return IoError(IoErrorKind::TimedOut, fmt::format("Нет ответа в течение {} мс", bound.count()));
    }
    if (ready < 0) return IoError::os(errno);
    ssize_t n = ::recv(stream_.get(), reply.data() + filled, reply.size() - filled, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return IoError::os(errno);
    }
    if (n == 0) {
      if (filled > 0) break;
      return IoError(IoErrorKind::ConnectionReset, "Соединение закрыто");
    }
    bool answered = reply_end.feed(ByteView(reply.data() + filled, static_cast<std::size_t>(n)));
    if (how == Reading::Keep) filled += static_cast<std::size_t>(n);
    if (answered) break;
  }
  reply.resize(filled);
  return reply;
}

}  // namespace vek::msp
