#include "gateway/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vek::gateway {
namespace {

// A script of calls: "a+1" client a's call 1 enters, "a!1" enters with its request already gone,
// "a-1" call 1 ends upstream, "a~1" call 1's request goes. The answer is what started, in order
// ("(1)" for a call passed over as gone), then the clients with a call upstream and the calls
// waiting.
std::string play(std::string_view script) {
  auto lanes = std::make_shared<ClientLanes>();
  std::map<std::string, std::uint64_t> tickets;
  std::map<std::string, ClientLanes::Exit> exits;
  std::string started;
  auto add = [&](const std::string& text) { started += (started.empty() ? "" : " ") + text; };
  std::istringstream words{std::string(script)};
  std::string word;
  while (words >> word) {
    std::string client = word.substr(0, 1), name = word.substr(2);
    switch (word[1]) {
      case '+':
      case '!': {
        const bool gone = word[1] == '!';
        tickets[name] = lanes->ticket();
        lanes->enter(client, tickets[name], [&, name, gone](ClientLanes::Exit exit) {
          if (gone) {
            add("(" + name + ")");
            return false;
          }
          add(name);
          exits[name] = std::move(exit);
          return true;
        });
        break;
      }
      case '-':
        exits.at(name)();
        break;
      case '~':
        lanes->withdraw(client, tickets.at(name));
        break;
    }
  }
  return started + " | " + std::to_string(lanes->clients()) + " " +
         std::to_string(lanes->waiting());
}

TEST(ClientLanes, EachClientsCallsGoOneAfterAnother) {
  struct Case {
    std::string_view what;
    std::string_view script;
    std::string_view outcome;
  } cases[] = {
      {"a first call goes at once", "a+1", "1 | 1 0"},
      {"a client's second call waits, another client's does not", "a+1 a+2 b+3", "1 3 | 2 1"},
      {"the next call goes when the one upstream ends", "a+1 a+2 a+3 a-1", "1 2 | 1 1"},
      {"in the order they came", "a+1 a+3 a+2 a-1 a-3 a-2", "1 3 2 | 0 0"},
      {"a lane with nothing left closes", "a+1 a-1 a+2", "1 2 | 1 0"},
      {"a waiting call whose request went never starts", "a+1 a+2 a+3 a~2 a-1", "1 3 | 1 0"},
      {"going after the start changes nothing", "a+1 a~1 a+2 a-1", "1 2 | 1 0"},
      {"calls found gone are passed over", "a+1 a!2 a!3 a+4 a-1", "1 (2) (3) 4 | 1 0"},
      {"a gone first call leaves no lane behind", "a!1 a+2", "(1) 2 | 1 0"},
      {"withdrawing for an unknown client changes nothing", "a+1 a+2 b~2 a-1", "1 2 | 1 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(play(c.script), c.outcome) << c.what;
}

// Clients entering, going and ending calls from several threads at once: each client has at
// most one call upstream at any time, its calls start in the order they entered, each at most
// once, and every call not withdrawn starts in the end.
TEST(ClientLanes, ManyThreadsKeepOneCallUpstreamPerClient) {
  constexpr int kClients = 4, kCallsEach = 300;
  auto lanes = std::make_shared<ClientLanes>();
  std::mutex mutex;
  std::vector<ClientLanes::Exit> upstream;  // calls started, not yet ended
  std::map<std::string, int> in_flight, last_started;
  std::map<std::string, std::set<int>> withdrawn;
  int started = 0;
  bool fault = false;
  std::atomic<bool> entering{true};
  // Ends calls upstream, in no particular order, until every client has entered all its calls
  // and nothing is left upstream.
  std::thread ender([&] {
    for (unsigned turn = 0;; ++turn) {
      ClientLanes::Exit exit;
      {
        std::lock_guard lock(mutex);
        if (upstream.empty()) {
          if (!entering) return;
        } else {
          std::size_t at = turn % upstream.size();
          exit = std::move(upstream[at]);
          upstream.erase(upstream.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      if (exit) exit();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string client = "c" + std::to_string(c);
      for (int n = 0; n < kCallsEach; ++n) {
        const std::uint64_t ticket = lanes->ticket();
        lanes->enter(client, ticket, [&, client, n](ClientLanes::Exit exit) {
          std::lock_guard lock(mutex);
          const bool dropped = withdrawn[client].count(n) > 0;
          auto last = last_started.find(client);
          const bool out_of_order = last != last_started.end() && n <= last->second;
          if (++in_flight[client] > 1 || out_of_order || dropped) fault = true;
          last_started[client] = n;
          ++started;
          upstream.push_back([&, client, exit = std::move(exit)] {
            {
              std::lock_guard lock(mutex);
              --in_flight[client];
            }
            exit();
          });
          return true;
        });
        if (n % 7 == 3 && lanes->withdraw(client, ticket)) {
          std::lock_guard lock(mutex);
          withdrawn[client].insert(n);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  entering = false;
  ender.join();
  EXPECT_FALSE(fault);
  std::size_t gone = 0;
  for (const auto& [client, calls] : withdrawn) gone += calls.size();
  EXPECT_EQ(static_cast<std::size_t>(started) + gone, std::size_t{kClients * kCallsEach});
  EXPECT_EQ(lanes->clients(), 0u);
  EXPECT_EQ(lanes->waiting(), 0u);
}

// An exit that runs after the lanes have gone does nothing.
TEST(ClientLanes, AnExitAfterTheLanesHaveGone) {
  ClientLanes::Exit exit;
  {
    auto lanes = std::make_shared<ClientLanes>();
    lanes->enter("a", lanes->ticket(), [&](ClientLanes::Exit e) {
      exit = std::move(e);
      return true;
    });
  }
  exit();
}

}  // namespace
}  // namespace vek::gateway
