// The request reader on 2 MiB bodies of the kinds that could make a reader slow (long
// strings full of escapes, long numbers, deep values under an unknown key), each beside a
// baseline measured on the same body in the same run: one plain pass over its bytes. The
// ratio "x_plain_pass" stays flat across kinds when reading is linear.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "dxl.pb.h"
#include "gateway/json/request_reader.hpp"
#include "msp.pb.h"

namespace {

constexpr std::size_t kBody = 2 * 1024 * 1024 - 64;

std::string repeat_within(std::string head, std::string_view unit, std::string_view tail) {
  while (head.size() + unit.size() + tail.size() <= kBody) head += unit;
  return head + std::string(tail);
}

// Seconds per plain pass over the body's bytes.
double plain_pass_seconds(const std::string& body) {
  constexpr int kRounds = 20;
  std::size_t sink = 0;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    sink += static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
    for (char c : body) sink += static_cast<unsigned char>(c) < 0x20;
    benchmark::DoNotOptimize(sink);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / kRounds;
}

void run(benchmark::State& state, const std::string& body, const google::protobuf::Descriptor& record) {
  double baseline = plain_pass_seconds(body);
  long rounds = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto read = vek::gateway::json::read_request(body, record);
    benchmark::DoNotOptimize(read);
    ++rounds;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(body.size()) * rounds);
  state.counters["x_plain_pass"] = seconds / static_cast<double>(rounds) / baseline;
}

const auto& name = *vek::msp::SetName::descriptor();
const auto& ping = *vek::dxl::DxlPingRequest::descriptor();

void BM_PlainString(benchmark::State& state) {
  static const std::string body = repeat_within(R"({"craft_name":")", "abcdefgh", R"("})");
  run(state, body, name);
}

void BM_EscapedString(benchmark::State& state) {
  static const std::string body = repeat_within(R"({"craft_name":")", R"(\n\"\u00e9)", R"("})");
  run(state, body, name);
}

void BM_SurrogatePairs(benchmark::State& state) {
  static const std::string body = repeat_within(R"({"craft_name":")", R"(\ud83d\ude00)", R"("})");
  run(state, body, name);
}

void BM_LongNumber(benchmark::State& state) {
  static const std::string body = repeat_within(R"({"id":0.)", "12345678", "}");
  run(state, body, ping);
}

void BM_SkippedDeepArrays(benchmark::State& state) {
  static const std::string body =
      R"({"a":)" + std::string(kBody / 2, '[') + std::string(kBody / 2, ']') + R"(,"id":1})";
  run(state, body, ping);
}

void BM_SkippedEscapedString(benchmark::State& state) {
  static const std::string body = repeat_within(R"({"a":")", R"(\n\"\u00e9)", R"(","id":1})");
  run(state, body, ping);
}

void BM_OpenObjectsOnly(benchmark::State& state) {
  static const std::string body = repeat_within("", R"({"a":)", "");
  run(state, body, ping);
}

BENCHMARK(BM_PlainString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SurrogatePairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongNumber)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkippedDeepArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkippedEscapedString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenObjectsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
