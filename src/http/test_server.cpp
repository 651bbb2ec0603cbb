// A gateway-core server with handlers of its own, for the curl and h2load checks.
//
//   vek_http_test_server [--head-timeout-ms N] [--idle-timeout-ms N]
//                                [--max-connections N] [--gather N]
//
// Listens on an ephemeral port of [::1], prints "port N" and serves until stdin closes.

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/server.hpp"

namespace http = vek::http;

namespace {

// Requests of /t/gather wait until `size` of them are in, then another thread answers them
// all: only a server that runs them concurrently can complete them.
class Gather {
 public:
  // The worker thread starts inside this initializer list and waits on the members declared above
  // it.
  explicit Gather(std::size_t size) : size_(size), thread_([this](std::stop_token stop) { run(stop); }) {}

  void add(http::Responder responder) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(responder));
    // Taken before the worker can empty the list, so it records the largest number ever waiting
    // together: with a size of 50 and only 49 requests in, it reads 49 and none of them is
    // answered.
    most_ = std::max(most_, waiting_.size());
    ready_.notify_all();
  }

  std::size_t most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps and returns the predicate's value. After a stop
    // request with too few waiting it is false and the loop ends, leaving those responders
    // unanswered here.
    while (ready_.wait(lock, stop, [&] { return waiting_.size() >= size_; })) {
      // Takes everyone waiting, which can be more than size_ if further requests came in before
      // this thread woke.
      std::vector<http::Responder> batch = std::move(waiting_);
      waiting_.clear();
      // Answers go out without the mutex, so add() and most() are not held up meanwhile; requests
      // arriving now count towards the next batch.
      lock.unlock();
      for (auto& responder : batch) {
        http::Response response{200, {{"content-type", "text/plain"}}, "gathered"};
        responder.answer(std::move(response));
      }
      // Destroys the answered responders while the mutex is still free.
      batch.clear();
      lock.lock();
    }
  }

  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<http::Responder> waiting_;
  std::size_t most_ = 0;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins while
  // the mutex, condition and list still exist.
  std::jthread thread_;
};

struct State {
  explicit State(std::size_t gather_size) : gather(gather_size) {}
  Gather gather;
  std::mutex mutex;
  std::vector<http::Responder> never;  // held so that they are not answered 500
  int cancelled = 0;
};

// Handlers capture state by reference, so it must outlive every route returned here.
std::vector<http::Route> routes(State& state) {
  return http::nest("/t", {
      {http::Method::Get, "/read", http::BodyRule::None,
       [](http::Request, http::Responder responder) {
         responder.answer({200, {{"content-type", "application/json"}, {"vary", "x-route"}}, R"({"ok":true})"});
       }},
      {http::Method::Post, "/echo", http::BodyRule::Json,
       [](http::Request request, http::Responder responder) {
         responder.answer({200, {{"content-type", "text/plain"}}, fmt::format("{} bytes", request.body.size())});
       }},
      {http::Method::Get, "/later", http::BodyRule::None,
       [](http::Request, http::Responder responder) {
         // The closure holds its own copy of the responder, so the answer can come from another
         // thread after the handler has returned.
         std::thread([responder] { responder.answer({200, {}, "later"}); }).detach();
       }},
      {http::Method::Get, "/gather", http::BodyRule::None,
       [&state](http::Request, http::Responder responder) { state.gather.add(std::move(responder)); }},
      {http::Method::Get, "/never", http::BodyRule::None,
       [&state](http::Request, http::Responder responder) {
         // Registered before the responder is moved away, and before the lock below, because the
         // callback takes the same non-recursive mutex.
         responder.on_cancel([&state] {
           std::lock_guard lock(state.mutex);
           ++state.cancelled;
         });
         std::lock_guard lock(state.mutex);
         state.never.push_back(std::move(responder));
       }},
      {http::Method::Get, "/stats", http::BodyRule::None,
       [&state](http::Request, http::Responder responder) {
         int cancelled;
         {
           // Held just for the copy; most() below takes Gather's own mutex, so the two are never
           // held together.
           std::lock_guard lock(state.mutex);
           cancelled = state.cancelled;
         }
         responder.answer({200, {{"content-type", "application/json"}},
                           fmt::format(R"({{"cancelled":{},"most_gathered":{}}})", cancelled, state.gather.most())});
       }},
  });
}

}  // namespace

int main(int argc, char** argv) {
  http::ServerOptions options;
  // Port 0 lets the system pick a free port, which is why the chosen one is printed below.
  options.port = 0;
  options.threads = 2;
  std::size_t gather_size = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::stol(argv[i + 1]);
    if (flag == "--head-timeout-ms") options.head_timeout = std::chrono::milliseconds(value);
    else if (flag == "--idle-timeout-ms") options.idle_timeout = std::chrono::milliseconds(value);
    else if (flag == "--max-connections") options.max_connections = static_cast<int>(value);
    else if (flag == "--gather") gather_size = static_cast<std::size_t>(value);
    else return fmt::print(stderr, "unknown flag {}\n", flag), 2;
  }
  State state(gather_size);
  auto server = http::Server::start(options, std::make_shared<const http::Router>(routes(state)));
  if (!server.ok()) return fmt::print(stderr, "{}\n", server.error().text), 1;
  fmt::print("port {}\n", (*server)->port());
  // Output to a pipe is buffered, so without the flush a script waiting for the port line could
  // wait forever.
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Releases the server while state, which its handlers refer to, is still alive.
  server->reset();
  return 0;
}
