// The MSP daemon against the flight-controller simulator over loopback TCP, beside the
// simulator's own rate as seen by a raw client that writes a frame and reads its reply.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include <benchmark/benchmark.h>

#include "msp/codec/decoder.hpp"
#include "msp/codec/encoder.hpp"
#include "msp/daemon.hpp"
#include "msp/testing/sim_process.hpp"
#include "msp/transmitters/socket_address.hpp"

namespace {

using namespace vek::msp;

std::unique_ptr<testing::SimProcess> g_sim;

// Counts the exchanges that reach the link, to tell coalesced answers from wire traffic.
class CountingTransmitter final : public Transmitter {
 public:
  CountingTransmitter(std::unique_ptr<Transmitter> inner, std::atomic<long>& count)
      : inner_(std::move(inner)), count_(count) {}
  IoResult<Bytes> request(ByteView frame, ReplyEnd& reply) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    return inner_->request(frame, reply);
  }
  IoStatus send(ByteView frame) override { return inner_->send(frame); }

 private:
  std::unique_ptr<Transmitter> inner_;
  std::atomic<long>& count_;
};

// answers/s sums over threads; the latency is the mean of each thread's mean.
void set_rates(benchmark::State& state, long answers, double seconds) {
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(answers) / seconds);
  state.counters["mean_latency_us"] = benchmark::Counter(
      answers > 0 ? seconds * 1e6 / static_cast<double>(answers) : 0, benchmark::Counter::kAvgThreads);
}

// The simulator alone: one connection, one frame at a time.
void BM_SimulatorRawClient(benchmark::State& state) {
  auto address = parse_socket_address(g_sim->endpoint());
  int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, address->sockaddr_ptr(), address->length) != 0) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Encoder encoder;
  const ByteView frame = encoder.encode(108, {}).value();
  Decoder decoder;
  std::uint8_t buffer[2048];
  long count = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    decoder.reset();
    bool complete = false;
    while (!complete) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        state.SkipWithError("the simulator closed the connection");
        break;
      }
      complete = !decoder.decode_bytes(ByteView(buffer, static_cast<std::size_t>(n))).empty();
    }
    ++count;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  set_rates(state, count, seconds);
  state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(count) / seconds);
  ::close(fd);
}

std::unique_ptr<MspDaemonHandle> g_daemon;
std::atomic<long> g_exchanges{0};

// Callers (one per benchmark thread) each asking for the same read and waiting for the
// answer; identical reads that meet in one batch share an exchange.
void BM_DaemonGet(benchmark::State& state) {
  auto sender = g_daemon->get_command_sender();
  const long exchanges_before = g_exchanges.load();
  long answers = 0;
  bool failed = false;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [slot, reply] = vek::util::make_oneshot<MspResponse>();
    sender.send(MspCommand{108, {}, false, std::move(slot)});
    auto got = reply.recv();
    failed = failed || !got.ok() || !got->success;
    ++answers;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  set_rates(state, answers, seconds);
  // Exchanges on the wire during the run, counted once (by the first thread).
  double exchanges = state.thread_index() == 0
                         ? static_cast<double>(g_exchanges.load() - exchanges_before) / seconds
                         : 0;
  state.counters["exchanges/s"] = benchmark::Counter(exchanges);
  if (failed) state.SkipWithError("a read failed");
}

BENCHMARK(BM_SimulatorRawClient)->UseRealTime();
BENCHMARK(BM_DaemonGet)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  if (!sim) {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.error().text.c_str());
    return 1;
  }
  g_sim = std::move(sim).value();
  std::printf("flight-controller simulator at %s\n", g_sim->endpoint().c_str());

  DaemonOptions options;
  options.make_transmitter = [](const TransportConfig& config, std::stop_token stop)
      -> IoResult<std::unique_ptr<Transmitter>> {
    auto link = TcpTransmitter::create(std::get<TransportConfig::Tcp>(config.transport).address, {},
                                       std::move(stop));
    if (!link) return link.error();
    return std::make_unique<CountingTransmitter>(std::move(link).value(), g_exchanges);
  };
  auto daemon = MspDaemonHandle::start(TransportConfig::Tcp{g_sim->endpoint()}, options);
  if (!daemon) {
    std::fprintf(stderr, "cannot start the daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  g_daemon = std::make_unique<MspDaemonHandle>(std::move(daemon).value());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_daemon->stop();
  (void)g_daemon->join();
  g_daemon.reset();
  g_sim.reset();
  return 0;
}
