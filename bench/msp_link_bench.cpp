// The MSP link against the flight-controller simulator, each figure beside a raw exchange
// with the same simulator measured in the same run:
// - over loopback TCP, the daemon's GET (callers each asking for the same read and waiting
//   for the answer) beside raw clients that write a frame and read its reply, for 1 and 8;
// - over a pseudo-terminal, the serial transmitter's request beside a raw write and read;
// - the TCP link's request after a reply time-out, which goes out once a marker has brought
//   the link back in step: its latency and the connections it took (none: the connection stays).
// After the runs a table prints the daemon's and transmitter's figures as ratios to the raw.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "msp/link/transmitters/serial.hpp"
#include "msp/testing/reply_slot.hpp"
#include "msp/testing/sim_process.hpp"
#include "msp_sim_link.hpp"

namespace {

using namespace vek::msp;
using namespace vek::msp::bench;

std::unique_ptr<testing::SimProcess> g_tcp_sim;
std::unique_ptr<testing::SimProcess> g_pty_sim;
std::unique_ptr<testing::SimProcess> g_silent_sim;  // never answers command 4

// answers/s and exchanges/s sum over threads; the latency is the mean of each thread's mean.
void set_rates(benchmark::State& state, long answers, long exchanges, double seconds) {
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(answers) / seconds);
  state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(exchanges) / seconds);
  state.counters["latency_us"] = benchmark::Counter(
      answers > 0 ? seconds * 1e6 / static_cast<double>(answers) : 0, benchmark::Counter::kAvgThreads);
}

// Raw exchanges of the attitude read over the descriptor, which it closes at the end.
void run_raw(benchmark::State& state, int fd) {
  const Bytes frame = request_frame(108);
  Decoder decoder;
  long count = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!raw_exchange(fd, frame, decoder)) {
      state.SkipWithError("the simulator did not answer");
      break;
    }
    ++count;
  }
  set_rates(state, count, count, seconds_since(started));
  ::close(fd);
}

// The simulator alone: one connection per thread, one frame at a time.
void BM_TcpRaw(benchmark::State& state) {
  int fd = raw_connection(g_tcp_sim->endpoint());
  if (fd < 0) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  run_raw(state, fd);
}

std::unique_ptr<MspDaemonHandle> g_daemon;
std::atomic<long> g_exchanges{0};

// Callers (one per benchmark thread) each asking for the same read and waiting for the
// answer; identical reads that meet in one pass share an exchange.
void BM_DaemonGet(benchmark::State& state) {
  auto sender = g_daemon->get_command_sender();
  const long exchanges_before = g_exchanges.load();
  long answers = 0;
  bool failed = false;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [slot, reply] = vek::util::make_oneshot<MspResponse>();
    sender.send(MspCommand{108, {}, false, vek::msp::testing::reply_into(std::move(slot))});
    auto got = reply.recv();
    failed = failed || !got.ok() || !got->success;
    ++answers;
  }
  const double seconds = seconds_since(started);
  // Exchanges on the wire during the run, counted once (by the first thread).
  long exchanges = state.thread_index() == 0 ? g_exchanges.load() - exchanges_before : 0;
  set_rates(state, answers, exchanges, seconds);
  if (failed) state.SkipWithError("a read failed");
}

// The pseudo-terminal alone: write a frame, read until its reply is complete.
void BM_SerialRaw(benchmark::State& state) {
  int fd = ::open(g_pty_sim->endpoint().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  run_raw(state, fd);
}

// The serial transmitter's request over the same pseudo-terminal.
void BM_SerialRequest(benchmark::State& state) {
  auto port = SerialTransmitter::open(g_pty_sim->endpoint(), 115200);
  if (!port) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  Encoder encoder;
  ReplyEnd reply;
  long count = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto frame = encoder.encode(108, {}).value();
    reply.expect(108);
    if (!(*port)->request(frame, reply) || !reply.answered()) {
      state.SkipWithError("the simulator did not answer");
      break;
    }
    ++count;
  }
  set_rates(state, count, count, seconds_since(started));
}

// Each round: a request the simulator never answers (its time-out puts the link out of step),
// then the attitude read, which a marker exchange goes before. Only the read is timed; the
// connections the simulator accepted during the run are counted per time-out.
void BM_TcpRequestAfterTimeOut(benchmark::State& state) {
  TcpTiming timing;
  timing.reply_timeout = std::chrono::milliseconds(20);
  auto link = TcpTransmitter::create(g_silent_sim->endpoint(), timing);
  if (!link) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  const Bytes silent = request_frame(4), attitude = request_frame(108);
  ReplyEnd reply;
  reply.expect(108);
  if (!(*link)->request(attitude, reply)) {  // the first exchange on a connection, untimed
    state.SkipWithError("the simulator did not answer");
    return;
  }
  const auto accepted_before = g_silent_sim->count_prefix("accept ");
  long count = 0;
  double timed = 0;
  for (auto _ : state) {
    reply.expect(4);
    (void)(*link)->request(silent, reply);
    reply.expect(108);
    auto started = std::chrono::steady_clock::now();
    if (!(*link)->request(attitude, reply) || !reply.answered()) {
      state.SkipWithError("the simulator did not answer");
      break;
    }
    timed += seconds_since(started);
    ++count;
  }
  set_rates(state, count, count, timed);
  // The simulator's event lines arrive a moment after the connections.
  for (int i = 0; i < 100 && g_silent_sim->count_prefix("accept ") - accepted_before <
                                 static_cast<std::size_t>(count);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  state.counters["connects/time-out"] = benchmark::Counter(
      count > 0 ? static_cast<double>(g_silent_sim->count_prefix("accept ") - accepted_before) /
                      static_cast<double>(count)
                : 0);
}

BENCHMARK(BM_TcpRaw)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_DaemonGet)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_SerialRaw)->UseRealTime();
BENCHMARK(BM_SerialRequest)->UseRealTime();
BENCHMARK(BM_TcpRequestAfterTimeOut)->UseRealTime()->Iterations(100);

// Keeps every run's counters for the ratio table, and shows the runs as usual.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      auto& figures = runs_[run.benchmark_name()];
      for (const auto& [name, counter] : run.counters) figures[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nRatios to the raw exchange with the same simulator, same run "
                "(latency: lower is better; rates: higher is better)\n");
    std::printf("%-28s %12s %12s %7s %14s %14s %7s\n", "", "latency_us", "raw", "ratio",
                "exchanges/s", "raw", "ratio");
    row("daemon GET, 1 caller", "BM_DaemonGet/real_time/threads:1", "BM_TcpRaw/real_time/threads:1");
    row("daemon GET, 8 callers", "BM_DaemonGet/real_time/threads:8", "BM_TcpRaw/real_time/threads:8");
    row("serial request (pty)", "BM_SerialRequest/real_time", "BM_SerialRaw/real_time");
    row("TCP request after time-out", "BM_TcpRequestAfterTimeOut/iterations:100/real_time",
        "BM_TcpRaw/real_time/threads:1");
    if (const auto* replaced = find("BM_TcpRequestAfterTimeOut/iterations:100/real_time")) {
      std::printf("%-28s connects per time-out: %.2f\n", "TCP request after time-out",
                  replaced->at("connects/time-out"));
    }
    const auto* daemon8 = find("BM_DaemonGet/real_time/threads:8");
    const auto* raw8 = find("BM_TcpRaw/real_time/threads:8");
    if (daemon8 && raw8 && raw8->at("answers/s") > 0) {
      std::printf("%-28s %12s %12s %7s %14.0f %14.0f %7.2f  (answers/s)\n", "daemon GET, 8 callers",
                  "", "", "", daemon8->at("answers/s"), raw8->at("answers/s"),
                  daemon8->at("answers/s") / raw8->at("answers/s"));
    }
  }

 private:
  using Figures = std::map<std::string, double>;

  const Figures* find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

  void row(const char* label, const std::string& measured, const std::string& baseline) const {
    const auto* m = find(measured);
    const auto* b = find(baseline);
    if (!m || !b) {
      std::printf("%-28s (not measured)\n", label);
      return;
    }
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("%-28s %12.1f %12.1f %7.2f %14.0f %14.0f %7.2f\n", label, m->at("latency_us"),
                b->at("latency_us"), ratio(m->at("latency_us"), b->at("latency_us")),
                m->at("exchanges/s"), b->at("exchanges/s"),
                ratio(m->at("exchanges/s"), b->at("exchanges/s")));
  }

  std::map<std::string, Figures> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  auto tcp_sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  auto pty_sim = testing::SimProcess::start({"--pty", "--quiet"});
  auto silent_sim = testing::SimProcess::start({"--tcp", "0", "--fault", "4:silent"});
  if (!tcp_sim || !pty_sim || !silent_sim) {
    std::fprintf(stderr, "cannot start the simulator: %s\n",
                 (!tcp_sim   ? tcp_sim.error()
                  : !pty_sim ? pty_sim.error()
                             : silent_sim.error())
                     .text.c_str());
    return 1;
  }
  g_tcp_sim = std::move(tcp_sim).value();
  g_pty_sim = std::move(pty_sim).value();
  g_silent_sim = std::move(silent_sim).value();
  std::printf("flight-controller simulator at %s and %s\n", g_tcp_sim->endpoint().c_str(),
              g_pty_sim->endpoint().c_str());

  auto daemon = MspDaemonHandle::start(counting_tcp_link(g_tcp_sim->endpoint(), g_exchanges));
  if (!daemon) {
    std::fprintf(stderr, "cannot start the daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  g_daemon = std::make_unique<MspDaemonHandle>(std::move(daemon).value());

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  g_daemon.reset();  // stops and joins the daemon
  g_tcp_sim.reset();
  g_pty_sim.reset();
  g_silent_sim.reset();
  return 0;
}
