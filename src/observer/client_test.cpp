// The observer client against the observer's own server.

#include "observer/client.hpp"

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "observer/observer.hpp"
#include "rpc/server.hpp"

namespace vek::observer {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

class ObserverClient : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds timeout = Observer::kWaitTimeout) {
    observer_ = std::make_shared<Observer>(timeout);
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
  EXPECT_TRUE(selected.get_future().get().ok());
  EXPECT_TRUE(observer_->drone_selected());
}

TEST_F(ObserverClient, ManyWaitsForAServiceThatNeverStartsHoldNoThreads) {
  constexpr std::size_t kWaits = 200;
  start(1500ms);
  ASSERT_TRUE(client_->wait_for_service("config").ok());
  std::size_t before = thread_count();

  std::mutex mutex;
  std::condition_variable answered;
  std::vector<rpc::CallStatus> statuses;
  std::vector<rpc::CallHandle> calls;
  ServiceRequest request;
  request.set_service_name("gateway");
  for (std::size_t i = 0; i < kWaits; ++i) {
    calls.push_back(client_->channel().call_async<ReadyResponse>(
        "/vek.observer.ObserverService/WaitForService", request,
        [&](rpc::Answer<ReadyResponse> answer) {
          std::lock_guard lock(mutex);
          auto* status = std::get_if<rpc::CallStatus>(&answer);
          statuses.push_back(status ? *status : rpc::CallStatus{});
          answered.notify_all();
        }));
  }
  while (observer_->waiting(ServiceID::Gateway) < kWaits) std::this_thread::sleep_for(1ms);
  std::size_t during = thread_count();
  EXPECT_LT(during, before + 16) << "before " << before << ", during " << during;

  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return statuses.size() == kWaits; });
  for (const auto& status : statuses) {
    EXPECT_EQ(status.code, rpc::Code::DeadlineExceeded);
    EXPECT_EQ(status.message, "превышено время ожидания для запуска");
  }
  EXPECT_EQ(observer_->waiting(ServiceID::Gateway), 0U);
  EXPECT_EQ(observer_->state(ServiceID::Gateway), ServiceState::Waiting);
}

TEST_F(ObserverClient, ShutdownAnswersPendingWaits) {
  start();
  auto pending = std::async(std::launch::async, [&] { return client_->wait_for_service("msp"); });
  while (observer_->waiting(ServiceID::Msp) < 1) std::this_thread::sleep_for(1ms);
  server_.reset();
  EXPECT_FALSE(pending.get().ok());
  EXPECT_EQ(observer_->waiting(ServiceID::Msp), 0U);
  EXPECT_EQ(observer_->state(ServiceID::Msp), ServiceState::Waiting);
}

}  // namespace
}  // namespace vek::observer
