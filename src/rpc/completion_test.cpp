/*
 * Drives one call at a time through LocalCall, without gRPC, and checks which answer the call ends
 * with and what becomes of its hooks. Inner braces decide when a handle, a thread or the call
 * itself goes, and several cases turn on exactly that moment.
 */
#include "rpc/completion.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vek::rpc {
namespace {

// A missing answer becomes Unknown, so a call that was never answered cannot pass for one that got
// a reply.
CallStatus status_of(const std::optional<EncodedAnswer>& answer) {
  if (!answer) return CallStatus{Code::Unknown, "no answer"};
  if (const auto* status = std::get_if<CallStatus>(&*answer)) return *status;
  return CallStatus{};
}

TEST(Completion, TheFirstAnswerFromAnyThreadWins) {
  LocalCall call;
  std::atomic<int> won{0};
  {
    Responder done = call.responder();
    // Declared after `done`, so the threads are joined before that handle goes and `won` is final
    // when it is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([done, i, &won] {
        if (done.complete(std::string(1, static_cast<char>('a' + i)))) ++won;
      });
    }
  }
  EXPECT_EQ(won.load(), 1);
  ASSERT_TRUE(call.answer());
  EXPECT_EQ(std::get<std::string>(*call.answer()).size(), 1U);
}

TEST(Completion, CancellationRunsTheHooksOnceAndEndsTheCall) {
  LocalCall call;
  Responder done = call.responder();
  int early = 0;
  done.on_cancel([&] { ++early; });
  call.cancel();
  call.cancel();
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(done.cancelled());
  EXPECT_EQ(status_of(call.answer()).code, Code::Cancelled);
  // Too late: the answer is dropped, and a hook added now runs at once.
  EXPECT_FALSE(done.complete(std::string("late")));
  int late = 0;
  done.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Completion, AnsweredCallsDropTheirHooksUnrun) {
  LocalCall call;
  Responder done = call.responder();
  // The hook's copy makes the count 2; answer() clears the hook before it delivers, so the count
  // is back to 1 when complete() returns.
  auto captured = std::make_shared<int>(0);
  done.on_cancel([captured] { ++*captured; });
  EXPECT_TRUE(done.complete(std::string("reply")));
  EXPECT_EQ(captured.use_count(), 1);  // the hook and its captures are gone
  call.cancel();
  EXPECT_EQ(*captured, 0);
  EXPECT_EQ(std::get<std::string>(*call.answer()), "reply");
}

TEST(Completion, TheLastHandleGoneWithoutAnAnswerFailsTheCall) {
  LocalCall call;
  {
    // Two handles count as two completions; only the second release brings the count to 0 and
    // answers Internal.
    Responder first = call.responder();
    Responder second = first;
  }
  EXPECT_EQ(status_of(call.answer()).code, Code::Internal);
  EXPECT_EQ(status_of(call.answer()).message, "operation ended without an answer");

  // Unless the call was cancelled: the cancellation is its answer.
  LocalCall cancelled;
  {
    Responder done = cancelled.responder();
    cancelled.cancel();
  }
  EXPECT_EQ(status_of(cancelled.answer()).code, Code::Cancelled);
}

TEST(Completion, OutlivesItsCall) {
  Responder kept;
  {
    // The call drops its own reference at the brace, but `kept` holds another, so the state is
    // still there to refuse the second answer.
    LocalCall call;
    kept = call.responder();
    EXPECT_TRUE(kept.complete(CallStatus{Code::NotFound, "x"}));
  }
  EXPECT_FALSE(kept.complete(std::string("again")));
  EXPECT_FALSE(Responder().complete(std::string("nobody")));
}

}  // namespace
}  // namespace vek::rpc
