/*
 * Drives the observer directly, with local calls standing where a peer's calls would be. Most
 * tests first obtain config's permission, then report it ready, since that is what opens the way
 * for msp. Wait keeps a request pending so that a test can change states or cancel before
 * collecting the answer, while wait_for() blocks until the answer is there. A blocking wait on a
 * service that cannot start therefore lasts the observer's full time-out, which is why the
 * time-out test passes a short one.
 */
#include "observer/observer.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vek::observer {
namespace {

using enum ServiceID;
using enum ServiceState;
using namespace std::chrono_literals;

// The request messages share only the setter name, not a base with it, so the type is a template
// argument chosen by the caller.
template <class T>
T request(std::string name) {
  T r;
  r.set_service_name(std::move(name));
  return r;
}

// A reply yields a default status, so a test that expects a particular error fails on its
// comparison instead of on a bad variant access.
template <class Reply>
rpc::CallStatus status_of(const rpc::Answer<Reply>& answer) {
  if (auto* s = std::get_if<rpc::CallStatus>(&answer)) return *s;
  return {};
}

bool granted(const rpc::Answer<ReadyResponse>& answer) {
  auto* reply = std::get_if<ReadyResponse>(&answer);
  return reply != nullptr && reply->ready();
}

// A permission request as a peer makes it: a call the test may cancel, answered later.
struct Wait {
  // Held on the heap so that moving a Wait, for instance into a vector, leaves the call itself at
  // the same address.
  std::unique_ptr<rpc::LocalCall> call = std::make_unique<rpc::LocalCall>();

  rpc::Answer<ReadyResponse> get() const {
    rpc::EncodedAnswer answer = call->wait();
    // A local call ends with either a status or the encoded reply, so the reply is parsed back as
    // a remote peer would do.
    if (auto* status = std::get_if<rpc::CallStatus>(&answer)) return *status;
    ReadyResponse reply;
    EXPECT_TRUE(reply.ParseFromString(std::get<std::string>(answer)));
    return reply;
  }
};

Wait start_wait(Observer& o, std::string name) {
  Wait wait;
  o.wait_for_service(request<ServiceRequest>(std::move(name)),
                     wait.call->completion<ReadyResponse>());
  return wait;
}

rpc::Answer<ReadyResponse> wait_for(Observer& o, std::string name) {
  return start_wait(o, std::move(name)).get();
}

TEST(Observer, StartsWithConfigAllowedAndPublished) {
  Observer o;
  EXPECT_EQ(o.published(Config), Allowed);
  for (ServiceID id : {Msp, Vision, Nav, Gateway}) EXPECT_EQ(o.published(id), Waiting);
}

TEST(Observer, UnknownNamesAreRefusedWithTheirTexts) {
  Observer o;
  // Names match whole and byte for byte: "navigation" is not "nav", "MSP" is not "msp", and the
  // empty name matches nothing.
  auto wait = status_of(wait_for(o, "navigation"));
  EXPECT_EQ(wait.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(wait.message, "unknown service: navigation");
  auto ready = status_of(o.notify_ready(request<NotifyRequest>("MSP")));
  EXPECT_EQ(ready.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(ready.message, "неизвестный сервис: MSP");
  auto failed = status_of(o.notify_failed(request<FailedRequest>("")));
  EXPECT_EQ(failed.code, rpc::Code::InvalidArgument);
  EXPECT_EQ(failed.message, "неизвестный сервис: ");
  // The refused failure notice must not have reached the registry under some other service.
  for (ServiceID id : kAllServices) EXPECT_NE(o.state(id), Failed);
}

TEST(Observer, PermissionThenReadiness) {
  Observer o;
  EXPECT_TRUE(granted(wait_for(o, "config")));
  EXPECT_EQ(o.state(Config), Starting);
  EXPECT_EQ(o.published(Config), Starting);
  EXPECT_TRUE(std::holds_alternative<google::protobuf::Empty>(
      o.notify_ready(request<NotifyRequest>("config"))));
  EXPECT_EQ(o.state(Config), Ready);
  // Readiness of config reruns the start rule, and msp depends on config alone, so it is Allowed
  // without a request of its own.
  EXPECT_EQ(o.published(Msp), Allowed);

  // A Ready service is granted again at once and stays Ready; a second readiness is refused.
  EXPECT_TRUE(granted(wait_for(o, "config")));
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
  // None of these waits can be granted, so each one lasts the whole time-out.
  Observer o(50ms);
  for (const char* name : {"msp", "gateway"}) {
    auto answer = status_of(wait_for(o, name));
    EXPECT_EQ(answer.code, rpc::Code::DeadlineExceeded);
    EXPECT_EQ(answer.message, "превышено время ожидания для запуска");
  }
  EXPECT_EQ(o.state(Msp), Waiting);
  // A Starting service does not end a wait; neither does a Failed one.
  ASSERT_TRUE(granted(wait_for(o, "config")));
  // The grant above moved config to Starting, and nothing reports it ready, so the second request
  // runs out of time.
  EXPECT_EQ(status_of(wait_for(o, "config")).code,
            rpc::Code::DeadlineExceeded);
  // Vision is not critical, so its failure spreads only to gateway and leaves config as it was.
  o.notify_failed(request<FailedRequest>("vision"));
  EXPECT_EQ(status_of(wait_for(o, "vision")).code,
            rpc::Code::DeadlineExceeded);
}

TEST(Observer, WaiterIsGrantedWhenItsDependencyBecomesReady) {
  Observer o;
  ASSERT_TRUE(granted(wait_for(o, "config")));
  Wait msp = start_wait(o, "msp");
  EXPECT_EQ(o.waiting(Msp), 1U);
  // Still unanswered: config is Starting, and msp needs it Ready.
  EXPECT_FALSE(msp.call->answer());
  o.notify_ready(request<NotifyRequest>("config"));
  EXPECT_TRUE(granted(msp.get()));
  EXPECT_EQ(o.state(Msp), Starting);
  EXPECT_EQ(o.waiting(Msp), 0U);
}

TEST(Observer, WaitersOnAStartingServiceEndWhenItIsReady) {
  Observer o;
  ASSERT_TRUE(granted(wait_for(o, "config")));
  Wait first = start_wait(o, "config");
  Wait second = start_wait(o, "config");
  EXPECT_EQ(o.waiting(Config), 2U);
  // Publishing Ready wakes both waiters. Neither moves the state, because mark_starting acts only
  // on Allowed.
  o.notify_ready(request<NotifyRequest>("config"));
  EXPECT_TRUE(granted(first.get()));
  EXPECT_TRUE(granted(second.get()));
  EXPECT_EQ(o.state(Config), Ready);
}

TEST(Observer, SeveralWaitersForOneAllowedServiceAllGetItsPermission) {
  Observer o;
  ASSERT_TRUE(granted(wait_for(o, "config")));
  std::vector<Wait> waits;
  for (int i = 0; i < 3; ++i) waits.push_back(start_wait(o, "msp"));
  // One publication of Allowed wakes all three. The first turns msp to Starting, and the other two
  // are granted without a change.
  o.notify_ready(request<NotifyRequest>("config"));
  for (const Wait& w : waits) EXPECT_TRUE(granted(w.get()));
  EXPECT_EQ(o.state(Msp), Starting);  // moved once, by the first
}

TEST(Observer, CancelledWaitNeverMovesItsServiceToStarting) {
  Observer o;
  ASSERT_TRUE(granted(wait_for(o, "config")));

  // Cancelled while waiting: the request is forgotten at once.
  Wait waiter = start_wait(o, "msp");
  EXPECT_EQ(o.waiting(Msp), 1U);
  waiter.call->cancel();
  EXPECT_EQ(status_of(waiter.get()).code, rpc::Code::Cancelled);
  EXPECT_EQ(o.waiting(Msp), 0U);
  // Msp becomes Allowed with nobody waiting, so the permission stays available instead of being
  // spent on the cancelled call.
  o.notify_ready(request<NotifyRequest>("config"));
  EXPECT_EQ(o.state(Msp), Allowed);

  // Cancelled before the observer looks at it, with the service already allowed.
  Wait late;
  // Cancelled before the request is made, so it meets the immediate path in wait_for_service, not
  // the waiter map.
  late.call->cancel();
  o.wait_for_service(request<ServiceRequest>("msp"), late.call->completion<ReadyResponse>());
  EXPECT_EQ(status_of(late.get()).code, rpc::Code::Cancelled);
  EXPECT_EQ(o.state(Msp), Allowed);
  // A live request can still take the permission that the cancelled ones left untouched.
  EXPECT_TRUE(granted(wait_for(o, "msp")));
  EXPECT_EQ(o.state(Msp), Starting);
}

TEST(Observer, DestructionAnswersTheWaitsLeft) {
  // Declared outside the block so that the call outlives the observer and can be read after its
  // destructor has answered it.
  Wait left;
  {
    Observer o;
    left = start_wait(o, "gateway");
  }
  EXPECT_EQ(status_of(left.get()).code, rpc::Code::Cancelled);
}

TEST(Observer, EchoedNamesAreCutToASaneLength) {
  Observer o;
  struct Case {
    std::string name;
    std::string echoed;
  };
  const std::string sixty_four(64, 'n');
  // The letter takes two bytes in UTF-8, so 70 of them make 140 bytes, and the 64 that are kept
  // end at byte 128.
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "ж";
    return text;
  }();
  const Case cases[] = {
      {sixty_four, sixty_four},
      {sixty_four + "x", sixty_four + "…"},
      {std::string(9000, 'n'), sixty_four + "…"},
      // Cut at a character boundary, never inside one.
      {cyrillic, cyrillic.substr(0, 128) + "…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_of(wait_for(o, c.name)).message, "unknown service: " + c.echoed);
    EXPECT_EQ(status_of(o.notify_ready(request<NotifyRequest>(c.name))).message,
              "неизвестный сервис: " + c.echoed);
    EXPECT_EQ(status_of(o.notify_failed(request<FailedRequest>(c.name))).message,
              "неизвестный сервис: " + c.echoed);
  }
}

TEST(Observer, FailuresAndDroneSelectionGoThroughTheRules) {
  Observer o;
  // Config is not Ready yet, so the selection sets the flag but allows neither vision nor nav.
  o.notify_drone_selected(SelectRequest{});
  EXPECT_TRUE(o.drone_selected());
  EXPECT_TRUE(std::holds_alternative<google::protobuf::Empty>(
      o.notify_failed(request<FailedRequest>("msp"))));
  // Msp is critical, so its failure reaches even config, which does not depend on it.
  for (ServiceID id : kAllServices) {
    EXPECT_EQ(o.state(id), Failed) << name(id);
    EXPECT_EQ(o.published(id), Failed) << name(id);
  }
}

}  // namespace
}  // namespace vek::observer
