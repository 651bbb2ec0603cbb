// The observer client against the observer's own server.

#include "observer/client.hpp"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "observer/observer.hpp"
#include "rpc/server.hpp"
#include "util/testing/eventually.hpp"

namespace vek::observer {
namespace {

using namespace std::chrono_literals;

// Linux keeps one entry per thread of the process under /proc/self/task. The count takes in the
// library threads too, so a test has to compare two readings rather than expect a fixed number.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Members are destroyed in reverse order: the client goes first, then the server, then the
// fixture's own reference to the observer. The observer is shared with the served table, so tests
// can read its state directly beside what the client reports.
class ObserverClient : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds timeout = Observer::kWaitTimeout) {
    observer_ = std::make_shared<Observer>(timeout);
    // Port 0 lets the system choose a free port; server_->port() reads the choice back for the
    // client's address.
    auto server = rpc::Server::start({"[::1]:0", {observer_table(observer_)}});
    ASSERT_TRUE(server.ok()) << server.error().text;
    server_ = std::move(server.value());
    rpc::SocketAddr address{"::1", static_cast<std::uint16_t>(server_->port())};
    auto client = Client::connect(address);
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client.value()));
  }

  std::shared_ptr<Observer> observer_;
  std::unique_ptr<rpc::Server> server_;
  std::optional<Client> client_;
};

TEST_F(ObserverClient, HandshakeAndRefusals) {
  start();
  EXPECT_TRUE(client_->wait_for_service("config").ok());
  EXPECT_TRUE(client_->notify_ready("config").ok());
  EXPECT_EQ(observer_->state(ServiceID::Config), ServiceState::Ready);
  // Config is already Ready here, and mark_ready accepts only Starting, so the second notice is
  // refused.
  auto again = client_->notify_ready("config");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text,
            rpc::display(rpc::CallStatus{rpc::Code::FailedPrecondition,
                                         "не удалось перевести сервис в статус запущенного"}));
  EXPECT_TRUE(client_->notify_failed("gateway").ok());
  EXPECT_EQ(observer_->state(ServiceID::Gateway), ServiceState::Failed);

  std::promise<rpc::CallStatus> selected;
  auto call = client_->notify_drone_selected(
      "TZW9", [&selected](rpc::CallStatus status) { selected.set_value(status); });
  // The callback answers asynchronously, so get() blocks until it has set the promise; only then
  // is the observer's flag read.
  EXPECT_TRUE(selected.get_future().get().ok());
  EXPECT_TRUE(observer_->drone_selected());
}

TEST_F(ObserverClient, ManyWaitsForAServiceThatNeverStartsHoldNoThreads) {
  // As many as one connection holds open at once; the server would hold more only from more
  // connections.
  constexpr std::size_t kWaits = rpc::kStreamsPerConnection;
  // The time-out must be long enough for all kWaits requests to be listed at the same moment, yet
  // short enough for the test to sit through it.
  start(1500ms);
  // A completed call comes before the first reading, so threads created for that call are already
  // part of `before`.
  ASSERT_TRUE(client_->wait_for_service("config").ok());
  std::size_t before = thread_count();

  // Shared with the calls, which may answer after a failed test has returned.
  struct Answers {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<rpc::CallStatus> statuses;
  };
  auto in = std::make_shared<Answers>();
  std::vector<rpc::CallHandle> calls;
  ServiceRequest request;
  request.set_service_name("gateway");
  for (std::size_t i = 0; i < kWaits; ++i) {
    calls.push_back(client_->channel().call_async<ReadyResponse>(
        "/vek.observer.ObserverService/WaitForService", request,
        [in](rpc::Answer<ReadyResponse> answer) {
          std::lock_guard lock(in->mutex);
          auto* status = std::get_if<rpc::CallStatus>(&answer);
          // A reply instead of a status is stored as a default status, so the count still reaches
          // kWaits and the wait below can end.
          in->statuses.push_back(status ? *status : rpc::CallStatus{});
          in->answered.notify_all();
        }));
  }
  ASSERT_TRUE(vek::testing::eventually(
      [&] { return observer_->waiting(ServiceID::Gateway) >= kWaits; }))
      << observer_->waiting(ServiceID::Gateway) << " of " << kWaits << " waits reached the observer";
  std::size_t during = thread_count();
  // A thread per wait would add kWaits to the count; fewer than 16 extra are tolerated.
  EXPECT_LT(during, before + 16) << "before " << before << ", during " << during;

  std::unique_lock lock(in->mutex);
  // wait_for releases the mutex while it sleeps, which lets the callbacks append their statuses.
  ASSERT_TRUE(in->answered.wait_for(lock, vek::testing::kPatience,
                                    [&] { return in->statuses.size() == kWaits; }));
  for (const auto& status : in->statuses) {
    EXPECT_EQ(status.code, rpc::Code::DeadlineExceeded);
    EXPECT_EQ(status.message, "превышено время ожидания для запуска");
  }
  // The timer takes waiters out of the map before it answers them, so with all answers in none can
  // still be listed.
  EXPECT_EQ(observer_->waiting(ServiceID::Gateway), 0U);
  EXPECT_EQ(observer_->state(ServiceID::Gateway), ServiceState::Waiting);
}

TEST_F(ObserverClient, ShutdownAnswersPendingWaits) {
  start();
  vek::testing::StopAfter bound;  // ends the wait should the observer never see it
  auto pending = std::async(std::launch::async,
                            [&] { return client_->wait_for_service("msp", bound.token()); });
  ASSERT_TRUE(vek::testing::eventually([&] { return observer_->waiting(ServiceID::Msp) >= 1; }));
  // The fixture still holds the observer, so its destructor does not run here: the pending wait
  // has to end through the server's shutdown.
  server_.reset();
  EXPECT_FALSE(pending.get().ok());
  EXPECT_EQ(observer_->waiting(ServiceID::Msp), 0U);
  EXPECT_EQ(observer_->state(ServiceID::Msp), ServiceState::Waiting);
}

}  // namespace
}  // namespace vek::observer
