#include "msp/link/transmitters/serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace vek::msp {
namespace {

constexpr std::size_t kReplyCapacity = 2048;

struct StandardRate {
  std::uint32_t rate;
  speed_t constant;
};

constexpr std::array<StandardRate, 31> kStandardRates{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000}, {0, B0},
}};

IoError facility_error(int error_number) { return IoError::os_as(IoErrorKind::Other, error_number); }

IoError timed_out() { return IoError(IoErrorKind::TimedOut, "Operation timed out"); }

// 1 when ready, 0 on time-out, -1 with errno set on failure.
int wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? 1 : r;
  }
}

}  // namespace

IoResult<std::unique_ptr<SerialTransmitter>> SerialTransmitter::open(const std::string& path,
                                                                     std::uint32_t baudrate,
                                                                     SerialTiming timing) {
  // Non-blocking: every wait is a poll with the read time-out. O_NOCTTY: the line never
  // becomes this process's controlling terminal. Modem lines are left as they are.
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return facility_error(errno);

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return facility_error(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  auto standard = std::find_if(kStandardRates.begin(), kStandardRates.end(),
                               [&](const StandardRate& r) { return r.rate == baudrate; });
  if (standard != kStandardRates.end()) {
    ::cfsetispeed(&tio, standard->constant);
    ::cfsetospeed(&tio, standard->constant);
  }
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return facility_error(errno);
  if (standard == kStandardRates.end()) {
    if (int e = set_custom_baudrate(fd.get(), baudrate); e != 0) return facility_error(e);
  }
  return std::unique_ptr<SerialTransmitter>(new SerialTransmitter(std::move(fd), timing));
}

IoStatus SerialTransmitter::write_bytes(ByteView bytes, Clock::time_point deadline,
                                        std::size_t& done) {
  while (done < bytes.size()) {
    ssize_t n = ::write(port_.get(), bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return IoError::os(errno);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int r = wait_for(port_.get(), POLLOUT, left);
    if (r == 0) return timed_out();
    if (r < 0) return IoError::os(errno);
  }
  return {};
}

void SerialTransmitter::spoil_rest(ByteView frame, std::size_t written) {
  if (written == 0 || written >= frame.size()) return;
  spoilt_rest_.assign(frame.begin() + static_cast<std::ptrdiff_t>(written), frame.end());
  spoilt_rest_.back() ^= 0xFF;  // the checksum, or its place
  bump_epoch();  // the flight controller's input took part of a frame
}

IoStatus SerialTransmitter::write_all(ByteView frame, Clock::time_point deadline) {
  if (!spoilt_rest_.empty()) {
    std::size_t done = 0;
    auto owed = write_bytes(spoilt_rest_, deadline, done);
    spoilt_rest_.erase(spoilt_rest_.begin(), spoilt_rest_.begin() + static_cast<std::ptrdiff_t>(done));
    if (!owed) return owed;
  }
  std::size_t done = 0;
  auto written = write_bytes(frame, deadline, done);
  if (!written) spoil_rest(frame, done);
  return written;
}

IoStatus SerialTransmitter::write_request(ByteView frame) {
  // What arrived since the last exchange is not part of this reply; read past, it may still
  // tell which earlier requests were answered.
  read_waiting();
  return write_all(frame, Clock::now() + timing_.write_timeout);
}

void SerialTransmitter::read_waiting() {
  std::uint8_t chunk[256];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t n = ::read(port_.get(), chunk, sizeof chunk);
    if (n > 0) {
      absorb(ByteView(chunk, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

// A command is written whole within the write bound, or cut short and spoilt (see write_all),
// so it never acts; whether the flight controller read it, a marker tells (see confirm()).
IoStatus SerialTransmitter::write(ByteView frame) {
  return write_all(frame, Clock::now() + timing_.write_timeout);
}

IoResult<Bytes> SerialTransmitter::read_reply(ReplyEnd& reply_end, Reading how) {
  if (how == Reading::Discard) return read_marker_reply(reply_end);
  // Every wait is bounded by the silence rule and, as a whole, by the reply bound: a peer that
  // trickles bytes cannot hold the link.
  const auto deadline = Clock::now() + timing_.marker_timeout;
  auto wait = [&](std::chrono::milliseconds silence) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return wait_for(port_.get(), POLLIN, std::min(silence, left));
  };
  Bytes reply(kReplyCapacity);
  std::size_t filled = 0;
  // The first read fails the request when nothing arrives in time.
  while (true) {
    int r = wait(kReadTimeout);
    if (r == 0) return timed_out();
    if (r < 0) return IoError::os(errno);
    ssize_t n = ::read(port_.get(), reply.data(), reply.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return IoError::os(errno);
    filled = static_cast<std::size_t>(n);
    break;
  }
  // The reply ends with its answer frame; without one, at 200 ms of silence, at end of
  // input, when the buffer is full, or at the reply bound.
  bool answered = reply_end.feed(ByteView(reply.data(), filled));
  while (!answered && filled < reply.size()) {
    int r = wait(kReadTimeout);
    if (r == 0) break;
    if (r < 0) return IoError::os(errno);
    ssize_t n = ::read(port_.get(), reply.data() + filled, reply.size() - filled);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return IoError::os(errno);
    if (n == 0) break;
    answered = reply_end.feed(ByteView(reply.data() + filled, static_cast<std::size_t>(n)));
    filled += static_cast<std::size_t>(n);
  }
  if (filled == 0) return IoError(IoErrorKind::Other, "No response");
  reply.resize(filled);
  return reply;
}

// The marker's reply is read within its own bound, not up to a silence: a flight controller
// busy for a while says nothing until it answers the lost request and then the marker.
IoResult<Bytes> SerialTransmitter::read_marker_reply(ReplyEnd& reply_end) {
  const auto deadline = marker_deadline(Clock::now() + timing_.marker_timeout);
  std::uint8_t chunk[256];
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    int r = wait_for(port_.get(), POLLIN, left);
    if (r == 0) return timed_out();
    if (r < 0) return IoError::os(errno);
    ssize_t n = ::read(port_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return IoError::os(errno);
    if (n == 0) return IoError(IoErrorKind::Other, "No response");
    if (reply_end.feed(ByteView(chunk, static_cast<std::size_t>(n)))) return Bytes{};
  }
}

}  // namespace vek::msp
