// A configuration read (GetMSPConfig) through our server core, beside a minimal gRPC callback
// server that answers the same pre-encoded bytes, both driven by the same callback-form
// generic clients: throughput, median and 99th-percentile latency at 1, 8, 64 and 100 concurrent
// callers on one channel, and the process's thread count while serving, with each figure of ours given as a
// ratio to the minimal server's. It asserts nothing.
//
// A second server of ours answers every method with the same stored bytes, as the minimal server
// does: its figures are the core's alone, those of the first include the configuration
// service's own work (finding the section and encoding it).
//
// The machine may be shared, so each level alternates the two servers over three rounds and
// keeps each figure's median.
//
// Usage: vek_server_bench [seconds per server and level, default 3] [callers ...: the levels,
// default 1 8 64 100]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "config/presets.hpp"
#include "config/service.hpp"
#include "proto/wire.hpp"
#include "rpc/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPath = "/vek.config.ConfigService/GetMSPConfig";

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// The least a callback server can do: read the request, answer the stored bytes.
class MinimalService final : public grpc::CallbackGenericService {
 public:
  explicit MinimalService(std::string reply) : reply_(buffer_of(reply)) {}

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const grpc::ByteBuffer& reply) : reply_(reply) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(reply_);
  }

  grpc::ByteBuffer reply_;
};

// The configuration service's methods, each answering `reply` as it stands.
vek::rpc::ServiceTable stored_table(const std::string& reply) {
  vek::rpc::ServiceTable table{.service = "vek.config.ConfigService", .rows = {}};
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      std::string(table.service));
  for (int i = 0; i < service->method_count(); ++i) {
    table.rows.push_back(vek::rpc::row(
        service->method(i)->name(), vek::rpc::Mode::Inline,
        [reply](const google::protobuf::Message&) -> vek::rpc::EncodedAnswer { return reply; }));
  }
  return table;
}

struct Figures {
  double calls_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t threads = 0;
};

// `callers` loops, each with one call in flight at a time, on one channel, for `seconds`.
Figures drive(int port, int callers, double seconds) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("ipv6:[::1]:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::GenericStub stub(channel);
  const grpc::ByteBuffer request = buffer_of("");

  struct Caller {
    std::unique_ptr<grpc::ClientContext> context;
    grpc::ByteBuffer reply;
    Clock::time_point started;
    std::vector<std::int64_t> latencies_ns;
  };
  std::vector<Caller> state(static_cast<std::size_t>(callers));
  std::atomic<bool> measuring{false};
  std::atomic<bool> running{true};
  std::atomic<long> failures{0};
  std::mutex mutex;
  std::condition_variable idle;
  int in_flight = 0;

  std::function<void(Caller&)> start = [&](Caller& c) {
    c.context = std::make_unique<grpc::ClientContext>();
    c.started = Clock::now();
    stub.UnaryCall(c.context.get(), kPath, grpc::StubOptions(), &request, &c.reply,
                   [&](grpc::Status status) {
                     auto took = Clock::now() - c.started;
                     if (!status.ok()) ++failures;
                     if (measuring.load(std::memory_order_relaxed)) {
                       c.latencies_ns.push_back(
                           std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
                     }
                     if (running.load(std::memory_order_relaxed)) {
                       start(c);
                       return;
                     }
                     std::lock_guard lock(mutex);
                     if (--in_flight == 0) idle.notify_all();
                   });
  };
  in_flight = callers;
  for (auto& c : state) start(c);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
  measuring = true;
  auto begun = Clock::now();
  std::size_t threads = 0;
  auto until = begun + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    threads = std::max(threads, thread_count());
  }
  measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
  running = false;
  {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return in_flight == 0; });
  }
  std::vector<std::int64_t> all;
  for (auto& c : state) all.insert(all.end(), c.latencies_ns.begin(), c.latencies_ns.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (!all.empty()) {
    f.calls_per_second = static_cast<double>(all.size()) / elapsed;
    f.p50_us = static_cast<double>(all[all.size() / 2]) / 1000.0;
    f.p99_us = static_cast<double>(all[std::min(all.size() - 1, all.size() * 99 / 100)]) / 1000.0;
  }
  f.threads = threads;
  if (failures.load() != 0) std::printf("  (%ld calls failed)\n", failures.load());
  return f;
}

void print(const char* who, int callers, const Figures& f) {
  std::printf("%7d  %-8s %12.0f %10.1f %10.1f %8zu\n", callers, who, f.calls_per_second, f.p50_us,
              f.p99_us, f.threads);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  std::vector<int> levels;
  for (int i = 2; i < argc; ++i) {
    if (int callers = std::atoi(argv[i]); callers > 0) levels.push_back(callers);
  }
  if (levels.empty()) levels = {1, 8, 64, 100};

  using namespace vek;
  const config::Config& preset = config::preset(config::DroneModel::Default);
  const std::string reply = proto::encode(preset.msp());

  // Ours: the configuration service's own table, observer unreachable (never called here).
  auto service = std::make_shared<config::ConfigServiceImpl>(
      observer::Client(rpc::Client(rpc::Client::make_channel("ipv6:[::1]:1"))), preset);
  // Set up as the service processes run it, trimming memory when idle.
  auto ours = rpc::Server::start(
      {.address = "[::1]:0", .services = {config::config_table(service)}, .trim_when_idle = true});
  if (!ours.ok()) {
    std::fprintf(stderr, "cannot start our server: %s\n", ours.error().text.c_str());
    return 1;
  }

  auto stored = rpc::Server::start(
      {.address = "[::1]:0", .services = {stored_table(reply)}, .trim_when_idle = true});
  if (!stored.ok()) {
    std::fprintf(stderr, "cannot start our stored-reply server: %s\n", stored.error().text.c_str());
    return 1;
  }

  MinimalService minimal_service(reply);
  int minimal_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &minimal_port);
  builder.RegisterCallbackGenericService(&minimal_service);
  auto minimal = builder.BuildAndStart();
  if (!minimal) {
    std::fprintf(stderr, "cannot start the minimal server\n");
    return 1;
  }

  std::printf("GetMSPConfig, %.1f s per server and level (medians of 3 rounds); "
              "ratio = ours / minimal; stored: our core answering stored bytes\n", seconds);
  std::printf("%7s  %-8s %12s %10s %10s %8s\n", "callers", "server", "calls/s", "p50 us", "p99 us",
              "threads");
  constexpr int kRounds = 3;
  auto median = [](std::vector<Figures> runs) {
    auto pick = [&runs](auto field) {
      std::vector<double> values;
      for (const Figures& f : runs) values.push_back(static_cast<double>(f.*field));
      std::sort(values.begin(), values.end());
      return values[values.size() / 2];
    };
    Figures m;
    m.calls_per_second = pick(&Figures::calls_per_second);
    m.p50_us = pick(&Figures::p50_us);
    m.p99_us = pick(&Figures::p99_us);
    m.threads = static_cast<std::size_t>(pick(&Figures::threads));
    return m;
  };
  // 100 callers share the one channel (a connection of 100 open calls at most).
  for (int callers : levels) {
    std::vector<Figures> base_runs;
    std::vector<Figures> our_runs;
    std::vector<Figures> stored_runs;
    for (int round = 0; round < kRounds; ++round) {
      base_runs.push_back(drive(minimal_port, callers, seconds / kRounds));
      our_runs.push_back(drive(ours.value()->port(), callers, seconds / kRounds));
      stored_runs.push_back(drive(stored.value()->port(), callers, seconds / kRounds));
    }
    Figures base = median(base_runs);
    print("minimal", callers, base);
    for (auto [who, runs] : {std::pair{"ours", &our_runs}, std::pair{"stored", &stored_runs}}) {
      Figures our = median(*runs);
      print(who, callers, our);
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("%7d  %-8s %12.2f %10.2f %10.2f %8.2f\n", callers, "ratio",
                  ratio(our.calls_per_second, base.calls_per_second),
                  ratio(our.p50_us, base.p50_us), ratio(our.p99_us, base.p99_us),
                  ratio(static_cast<double>(our.threads), static_cast<double>(base.threads)));
    }
  }
  minimal->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  return 0;
}
