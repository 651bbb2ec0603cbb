// The MSP service's added cost, measured in one run against one flight-controller simulator:
// - a raw MSP exchange (write the attitude request, read its reply) on a connection of its own;
// - GetAttitude through the service (gRPC client -> server core -> daemon -> link and back),
//   p50 and p99, for 1 and 64 concurrent callers;
// - an empty unary call on the same server core (an inline row answering at once);
// - SetHeadCmd through the service, 1 caller, p50 and p99 beside the empty call's and the
//   read's: a SET is answered once its frame is written, so it costs about a read's write half;
// - the bridge's added cost, (GetAttitude p50 - raw p50) / empty unary p50, with voluntary
//   context switches and CPU time per call of the empty call and of GetAttitude (the whole
//   process: client, servers and daemon), counts that a shared machine moves less than latencies;
// - 100 concurrent callers of one read: answers/s to callers beside exchanges/s on the link,
//   and beside the calls/s of 100 callers of the empty method (what the server core itself
//   carries at that load);
// - the same against a simulator paced as a 115200-baud serial line, where an exchange lasts
//   as long as with a real flight controller: answers per exchange for 100 callers beside the
//   figure at simulator speed and the ideal of 100, and for 10 callers, whom the server core
//   carries with ease, beside their own ideal.
// Nothing is asserted; the figures are printed. With `--single` only the single-caller phases
// run (long enough to profile them).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "echo.pb.h"
#include "msp.pb.h"
#include "msp/ops/service.hpp"
#include "msp/server_table.hpp"
#include "msp/testing/sim_process.hpp"
#include "msp_sim_link.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace {

using namespace vek::msp;
using namespace vek::msp::bench;
using Clock = std::chrono::steady_clock;

std::atomic<long> g_exchanges{0};

struct Percentiles {
  double p50 = 0, p99 = 0;
  std::size_t samples = 0;
};

Percentiles percentiles(std::vector<double> us) {
  Percentiles p;
  p.samples = us.size();
  if (us.empty()) return p;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  return p;
}

// Runs `callers` threads, each calling `once` until `duration` has passed; every call's latency.
template <class Once>
std::vector<double> run_callers(int callers, std::chrono::milliseconds duration, Once once,
                                std::atomic<long>* failures = nullptr) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  const auto end = Clock::now() + duration;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = per[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        auto started = Clock::now();
        bool ok = once();
        mine.push_back(seconds_since(started) * 1e6);
        if (!ok && failures) failures->fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// What the whole process spent over a phase: voluntary context switches and CPU time.
struct Usage {
  long switches = 0;
  double cpu_us = 0;

  static Usage now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {u.ru_nvcsw, us(u.ru_utime) + us(u.ru_stime)};
  }
};

// A phase's latencies with what the process spent per call.
struct Measured {
  Percentiles latency;
  double switches_per_call = 0;
  double cpu_us_per_call = 0;
};

template <class Once>
Measured measure(std::chrono::milliseconds duration, Once once, std::atomic<long>& failures) {
  const Usage before = Usage::now();
  auto latencies = run_callers(1, duration, once, &failures);
  const Usage after = Usage::now();
  const double calls = static_cast<double>(std::max<std::size_t>(latencies.size(), 1));
  return {percentiles(std::move(latencies)),
          static_cast<double>(after.switches - before.switches) / calls,
          (after.cpu_us - before.cpu_us) / calls};
}

void print_line(const char* label, const Percentiles& p) {
  std::printf("%-44s p50 %9.1f us   p99 %9.1f us   (%zu calls)\n", label, p.p50, p.p99, p.samples);
}

double per(double value, double base) { return base > 0 ? value / base : 0.0; }

// `callers` GetAttitude calls kept in flight in the callback form, each caller starting its next
// call as its last one ends, until the time is up: concurrent readers without a thread each,
// as h2load's clients are, so that the readers' own cost takes little from the service's.
class AsyncReaders : public std::enable_shared_from_this<AsyncReaders> {
 public:
  struct Count {
    long answers = 0;
    long failures = 0;
  };

  static Count run(const vek::rpc::Client& client, int callers, std::chrono::milliseconds duration) {
    auto readers = std::shared_ptr<AsyncReaders>(new AsyncReaders(client, callers, duration));
    std::unique_lock lock(readers->mutex_);
    for (std::size_t i = 0; i < readers->calls_.size(); ++i) readers->start(i);
    readers->ended_.wait(lock, [&] { return readers->running_ == 0; });
    return readers->count_;
  }

 private:
  AsyncReaders(const vek::rpc::Client& client, int callers, std::chrono::milliseconds duration)
      : client_(client), calls_(static_cast<std::size_t>(callers)), running_(callers),
        end_(Clock::now() + duration) {}

  // `done` never runs inside call_async; a call ending at once waits for its slot to be set.
  void start(std::size_t i) {
    std::lock_guard slot(slots_[i]);
    calls_[i] = client_.call_async<Attitude>(
        "/vek.msp.MspService/GetAttitude", request_,
        [self = shared_from_this(), i](vek::rpc::Answer<Attitude> answer) { self->ended(i, answer.ok()); });
  }

  void ended(std::size_t i, bool ok) {
    {
      std::lock_guard lock(mutex_);
      ++(ok ? count_.answers : count_.failures);
      if (Clock::now() >= end_) {
        if (--running_ == 0) ended_.notify_all();
        return;
      }
    }
    // Each caller's slot has a lock of its own, so callers do not start their calls in turn.
    start(i);
  }

  const vek::rpc::Client& client_;
  const GetDataRequest request_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<vek::rpc::CallHandle> calls_;  // dropping one would cancel its call
  std::unique_ptr<std::mutex[]> slots_ = std::make_unique<std::mutex[]>(calls_.size());
  int running_;
  Count count_;
  const Clock::time_point end_;
};

struct CoalescingRun {
  int callers = 0;
  double seconds = 0;
  double answers = 0;
  double exchanges = 0;  // that reached the link meanwhile
  Usage used;            // by this process (callers, server core, daemon) meanwhile
  long failures = 0;
};

struct SerialCoalescing {
  Percentiles raw;     // raw exchanges of the attitude at the line's pace
  double line_us = 0;  // what the bytes of one such exchange take on the line alone
  std::vector<CoalescingRun> runs;
};

// A daemon, service and server of their own against a simulator paced as a serial line at
// `baud`, and each count of concurrent callers of one read through them in turn.
std::optional<SerialCoalescing> serial_coalescing(int baud, const std::vector<int>& counts,
                                                  std::chrono::milliseconds duration) {
  using namespace std::chrono_literals;
  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet", "--baud", std::to_string(baud)});
  if (!sim) {
    std::fprintf(stderr, "cannot start the paced simulator: %s\n", sim.error().text.c_str());
    return std::nullopt;
  }
  SerialCoalescing out;
  const Bytes frame = request_frame(108);
  constexpr std::size_t kAttitudeReply = 5 + 6 + 1;  // "$M>", size, code; roll, pitch, yaw; checksum
  out.line_us = static_cast<double>(frame.size() + kAttitudeReply) * 10.0 / baud * 1e6;
  {
    int fd = raw_connection((*sim)->endpoint());
    if (fd < 0) return std::nullopt;
    Decoder decoder;
    out.raw = percentiles(run_callers(1, duration / 2, [&] { return raw_exchange(fd, frame, decoder); }));
    ::close(fd);
  }
  std::atomic<long> exchanges{0};
  auto daemon = MspDaemonHandle::start(counting_tcp_link((*sim)->endpoint(), exchanges));
  if (!daemon) return std::nullopt;
  auto service = std::make_shared<const MspServiceImpl>(daemon->get_command_sender());
  auto server = vek::rpc::Server::start({"[::1]:0", {msp_service_table(service)}});
  if (!server) return std::nullopt;
  auto client = vek::rpc::Client::connect("ipv6:[::1]:" + std::to_string((*server)->port()));
  if (!client) return std::nullopt;
  for (int callers : counts) {
    AsyncReaders::run(*client, callers, 300ms);  // warm-up
    CoalescingRun run;
    run.callers = callers;
    const long before = exchanges.load();
    const Usage used_before = Usage::now();
    const auto started = Clock::now();
    const auto count = AsyncReaders::run(*client, callers, duration);
    run.seconds = seconds_since(started);
    const Usage used_after = Usage::now();
    run.used = {used_after.switches - used_before.switches, used_after.cpu_us - used_before.cpu_us};
    run.exchanges = static_cast<double>(exchanges.load() - before);
    run.answers = static_cast<double>(count.answers);
    run.failures = count.failures;
    out.runs.push_back(run);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const bool single = argc > 1 && std::strcmp(argv[1], "--single") == 0;
  const auto kRun = single ? 10000ms : 2000ms;

  auto sim = testing::SimProcess::start({"--tcp", "0", "--quiet"});
  if (!sim) {
    std::fprintf(stderr, "cannot start the simulator: %s\n", sim.error().text.c_str());
    return 1;
  }
  std::printf("flight-controller simulator at %s\n", (*sim)->endpoint().c_str());

  // Raw MSP exchange, on a connection of its own.
  Percentiles raw;
  {
    int fd = raw_connection((*sim)->endpoint());
    if (fd < 0) {
      std::fprintf(stderr, "cannot connect to the simulator\n");
      return 1;
    }
    const Bytes frame = request_frame(108);
    Decoder decoder;
    raw = percentiles(run_callers(1, kRun, [&] { return raw_exchange(fd, frame, decoder); }));
    ::close(fd);
  }

  auto daemon = MspDaemonHandle::start(counting_tcp_link((*sim)->endpoint(), g_exchanges));
  if (!daemon) {
    std::fprintf(stderr, "cannot start the daemon: %s\n", daemon.error().text().c_str());
    return 1;
  }
  auto service = std::make_shared<const MspServiceImpl>(daemon->get_command_sender());

  // The MSP table and an empty method, each on its own server of the same core.
  auto msp_server = vek::rpc::Server::start({"[::1]:0", {msp_service_table(service)}});
  auto empty_server = vek::rpc::Server::start(
      {"[::1]:0",
       {{"vek.testing.Second",
         {vek::rpc::row("Ping", vek::rpc::Mode::Inline,
                        [](const vek::testing::Text&) -> vek::rpc::Answer<vek::testing::Text> {
                          return vek::testing::Text{};
                        })}}}});
  if (!msp_server || !empty_server) {
    std::fprintf(stderr, "cannot start the servers\n");
    return 1;
  }
  auto target = [](const std::unique_ptr<vek::rpc::Server>& s) {
    return "ipv6:[::1]:" + std::to_string(s->port());
  };
  auto msp_client = vek::rpc::Client::connect(target(*msp_server));
  auto empty_client = vek::rpc::Client::connect(target(*empty_server));
  if (!msp_client || !empty_client) {
    std::fprintf(stderr, "cannot connect to the servers\n");
    return 1;
  }

  std::atomic<long> failures{0};
  const GetDataRequest request;
  auto get_attitude = [&] {
    Attitude reply;
    return msp_client->call("/vek.msp.MspService/GetAttitude", request, reply).ok();
  };
  SetHead head;
  head.set_heading(90);
  auto set_head = [&] {
    SetDataStatus reply;
    return msp_client->call("/vek.msp.MspService/SetHeadCmd", head, reply).ok();
  };
  const vek::testing::Text text;
  auto empty_call = [&] {
    vek::testing::Text reply;
    return empty_client->call("/vek.testing.Second/Ping", text, reply).ok();
  };

  run_callers(1, 200ms, get_attitude);  // warm-up
  const Measured empty_measured = measure(kRun, empty_call, failures);
  const Measured one_measured = measure(kRun, get_attitude, failures);
  const Measured set_measured = measure(kRun, set_head, failures);
  const Percentiles& empty = empty_measured.latency;
  const Percentiles& one = one_measured.latency;
  const Percentiles& set = set_measured.latency;
  auto print_set = [&] {
    print_line("SetHeadCmd through the service, 1 caller", set);
    std::printf("SET p50 / empty unary p50: %.2f; SET p50 / GetAttitude p50: %.2f\n",
                per(set.p50, empty.p50), per(set.p50, one.p50));
  };
  auto print_added = [&] {
    const double added = empty.p50 > 0 ? (one.p50 - raw.p50) / empty.p50 : 0;
    std::printf("\nadded cost (GetAttitude p50 - raw p50) / empty unary p50: %.2f  (aim: 1.3 or less)\n",
                added);
    std::printf("per call, client and servers: GetAttitude %.2f voluntary context switches, %.1f us CPU; "
                "empty call %.2f, %.1f us (ratio %.2f, %.2f)\n",
                one_measured.switches_per_call, one_measured.cpu_us_per_call,
                empty_measured.switches_per_call, empty_measured.cpu_us_per_call,
                empty_measured.switches_per_call > 0
                    ? one_measured.switches_per_call / empty_measured.switches_per_call
                    : 0.0,
                empty_measured.cpu_us_per_call > 0
                    ? one_measured.cpu_us_per_call / empty_measured.cpu_us_per_call
                    : 0.0);
  };
  if (single) {
    std::printf("\n");
    print_line("raw MSP exchange (attitude)", raw);
    print_line("empty unary call, same server core", empty);
    print_line("GetAttitude through the service, 1 caller", one);
    print_set();
    print_added();
    return 0;
  }
  Percentiles many = percentiles(run_callers(64, kRun, get_attitude, &failures));

  const long exchanges_before = g_exchanges.load();
  const auto started = Clock::now();
  auto hundred = run_callers(100, kRun, get_attitude, &failures);
  const double seconds = seconds_since(started);
  const long exchanges = g_exchanges.load() - exchanges_before;
  const auto empty_started = Clock::now();
  const auto empty_hundred = run_callers(100, kRun, empty_call, &failures);
  const double empty_rate = static_cast<double>(empty_hundred.size()) / seconds_since(empty_started);

  std::printf("\n");
  print_line("raw MSP exchange (attitude)", raw);
  print_line("empty unary call, same server core", empty);
  print_line("GetAttitude through the service, 1 caller", one);
  print_line("GetAttitude through the service, 64 callers", many);
  print_set();
  print_added();
  std::printf("100 callers of one read: %.0f answers/s to callers, %.0f exchanges/s on the link "
              "(%.1f answers per exchange)\n",
              static_cast<double>(hundred.size()) / seconds, static_cast<double>(exchanges) / seconds,
              exchanges > 0 ? static_cast<double>(hundred.size()) / static_cast<double>(exchanges) : 0.0);
  const double answer_rate = static_cast<double>(hundred.size()) / seconds;
  std::printf("100 callers of the empty call: %.0f calls/s; answers/s of one read to it: %.2f\n",
              empty_rate, empty_rate > 0 ? answer_rate / empty_rate : 0.0);
  if (failures.load() > 0) std::printf("failed calls: %ld\n", failures.load());

  // At simulator speed an exchange is over before many callers have queued behind it; a
  // flight controller on a serial line is the peer coalescing is for.
  constexpr int kBaud = 115200;
  if (auto serial = serial_coalescing(kBaud, {100, 10}, kRun)) {
    const double fast = per(static_cast<double>(hundred.size()), static_cast<double>(exchanges));
    std::printf("\nsimulator paced as a %d-baud line:\n", kBaud);
    print_line("raw MSP exchange (attitude), paced", serial->raw);
    std::printf("  (its bytes alone take %.1f us on the line)\n", serial->line_us);
    std::printf("  (the callers an exchange answers are told while the next one runs, so each is in "
                "every other exchange at most: half the callers per exchange)\n");
    for (const auto& run : serial->runs) {
      const double paced = per(run.answers, run.exchanges);
      std::printf("%d callers of one read at serial pace: %.0f answers/s to callers, %.0f exchanges/s "
                  "on the link; per answer %.1f us CPU, %.2f voluntary context switches\n",
                  run.callers, run.answers / run.seconds, run.exchanges / run.seconds,
                  per(run.used.cpu_us, run.answers), per(static_cast<double>(run.used.switches), run.answers));
      std::printf("  answers per exchange at serial pace: %.1f  (ideal %d: %.2f of it", paced, run.callers,
                  paced / run.callers);
      if (run.callers == 100) {
        std::printf("; aim: 50 or more; at simulator speed %.1f: %.2f of it", fast, per(paced, fast));
      }
      std::printf(")\n");
      if (run.failures > 0) std::printf("  failed calls: %ld\n", run.failures);
    }
  }

  msp_server.value().reset();
  empty_server.value().reset();
  service.reset();
  return 0;
}
