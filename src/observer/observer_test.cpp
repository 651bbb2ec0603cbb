#include "observer/observer.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vek::observer {
namespace {

using enum ServiceID;
using enum ServiceState;
using namespace std::chrono_literals;

template <class T>
T request(std::string name) {
  T r;
  r.set_service_name(std::move(name));
  return r;
}

template <class Reply>
rpc::Status status_of(const rpc::Answer<Reply>& answer) {
  if (auto* s = std::get_if<rpc::Status>(&answer)) return *s;
  return {};
}

bool granted(const rpc::Answer<ReadyResponse>& answer) {
  auto* reply = std::get_if<ReadyResponse>(&answer);
  return reply != nullptr && reply->ready();
}

// Waits on a thread until the observer has published `state` for `id` (the waiter's own
// channel is what ends its wait, so this is how a test knows a waiter may have seen it).
void await_state(const Observer& o, ServiceID id, ServiceState state) {
  while (o.published(id) != state) std::this_thread::sleep_for(1ms);
}

TEST(Observer, StartsWithConfigAllowedAndPublished) {
  Observer o;
  EXPECT_EQ(o.published(Config), Allowed);
  for (ServiceID id : {Msp, Vision, Nav, Gateway}) EXPECT_EQ(o.published(id), Waiting);
}

TEST(Observer, UnknownNamesAreRefusedWithTheirTexts) {
  Observer o;
  auto wait = status_of(o.wait_for_service(request<ServiceRequest>("navigation"), {}));
  EXPECT_EQ(wait.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(wait.message, "unknown service: navigation");
  auto ready = status_of(o.notify_ready(request<NotifyRequest>("MSP")));
  EXPECT_EQ(ready.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(ready.message, "неизвестный сервис: MSP");
  auto failed = status_of(o.notify_failed(request<FailedRequest>("")));
  EXPECT_EQ(failed.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(failed.message, "неизвестный сервис: ");
  for (ServiceID id : kAllServices) EXPECT_NE(o.state(id), Failed);
}

TEST(Observer, PermissionThenReadiness) {
  Observer o;
  EXPECT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));
  EXPECT_EQ(o.state(Config), Starting);
  EXPECT_EQ(o.published(Config), Starting);
  EXPECT_TRUE(std::holds_alternative<google::protobuf::Empty>(
      o.notify_ready(request<NotifyRequest>("config"))));
  EXPECT_EQ(o.state(Config), Ready);
  EXPECT_EQ(o.published(Msp), Allowed);

  // A Ready service is granted again at once and stays Ready; a second readiness is refused.
  EXPECT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));
  EXPECT_EQ(o.state(Config), Ready);
  auto again = status_of(o.notify_ready(request<NotifyRequest>("config")));
  EXPECT_EQ(again.code, rpc::Code::FailedPrecondition);
  EXPECT_EQ(again.message, "не удалось перевести сервис в статус запущенного");
  // Readiness without permission is refused too, and changes nothing.
  EXPECT_EQ(status_of(o.notify_ready(request<NotifyRequest>("msp"))).code,
            rpc::Code::FailedPrecondition);
  EXPECT_EQ(o.state(Msp), Allowed);
}

TEST(Observer, WaitTimesOutAndChangesNothing) {
  Observer o(50ms);
  for (const char* name : {"msp", "gateway"}) {
    auto answer = status_of(o.wait_for_service(request<ServiceRequest>(name), {}));
    EXPECT_EQ(answer.code, rpc::Code::DeadlineExceeded);
    EXPECT_EQ(answer.message, "превышено время ожидания для запуска");
  }
  EXPECT_EQ(o.state(Msp), Waiting);
  // A Starting service does not end a wait; neither does a Failed one.
  ASSERT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));
  EXPECT_EQ(status_of(o.wait_for_service(request<ServiceRequest>("config"), {})).code,
            rpc::Code::DeadlineExceeded);
  o.notify_failed(request<FailedRequest>("vision"));
  EXPECT_EQ(status_of(o.wait_for_service(request<ServiceRequest>("vision"), {})).code,
            rpc::Code::DeadlineExceeded);
}

TEST(Observer, WaiterIsGrantedWhenItsDependencyBecomesReady) {
  Observer o;
  ASSERT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));
  auto msp = std::async(std::launch::async,
                        [&] { return o.wait_for_service(request<ServiceRequest>("msp"), {}); });
  while (o.waiting(Msp) < 1) std::this_thread::sleep_for(1ms);
  o.notify_ready(request<NotifyRequest>("config"));
  EXPECT_TRUE(granted(msp.get()));
  EXPECT_EQ(o.state(Msp), Starting);
}

TEST(Observer, WaitersOnAStartingServiceEndWhenItIsReady) {
  Observer o;
  ASSERT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));
  auto wait = [&] { return o.wait_for_service(request<ServiceRequest>("config"), {}); };
  auto first = std::async(std::launch::async, wait);
  auto second = std::async(std::launch::async, wait);
  while (o.waiting(Config) < 2) std::this_thread::sleep_for(1ms);
  o.notify_ready(request<NotifyRequest>("config"));
  EXPECT_TRUE(granted(first.get()));
  EXPECT_TRUE(granted(second.get()));
  EXPECT_EQ(o.state(Config), Ready);
}

TEST(Observer, CancelledWaitNeverMovesItsServiceToStarting) {
  Observer o;
  ASSERT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("config"), {})));

  // Cancelled while waiting.
  std::stop_source cancel;
  auto waiter = std::async(std::launch::async, [&] {
    return o.wait_for_service(request<ServiceRequest>("msp"), cancel.get_token());
  });
  while (o.waiting(Msp) < 1) std::this_thread::sleep_for(1ms);
  cancel.request_stop();
  EXPECT_EQ(status_of(waiter.get()).code, rpc::Code::Cancelled);
  o.notify_ready(request<NotifyRequest>("config"));
  await_state(o, Msp, Allowed);
  EXPECT_EQ(o.state(Msp), Allowed);

  // Cancelled after its wait has matched but before it takes the lock.
  std::stop_source late;
  late.request_stop();
  EXPECT_EQ(status_of(o.wait_for_service(request<ServiceRequest>("msp"), late.get_token())).code,
            rpc::Code::Cancelled);
  EXPECT_EQ(o.state(Msp), Allowed);
  EXPECT_TRUE(granted(o.wait_for_service(request<ServiceRequest>("msp"), {})));
  EXPECT_EQ(o.state(Msp), Starting);
}

TEST(Observer, FailuresAndDroneSelectionGoThroughTheRules) {
  Observer o;
  o.notify_drone_selected(SelectRequest{});
  EXPECT_TRUE(o.drone_selected());
  EXPECT_TRUE(std::holds_alternative<google::protobuf::Empty>(
      o.notify_failed(request<FailedRequest>("msp"))));
  for (ServiceID id : kAllServices) {
    EXPECT_EQ(o.state(id), Failed) << name(id);
    EXPECT_EQ(o.published(id), Failed) << name(id);
  }
}

}  // namespace
}  // namespace vek::observer
