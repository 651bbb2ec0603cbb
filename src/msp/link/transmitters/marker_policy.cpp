/*
 * Turns one wait's record and the newest useful marker into a single step: write, listen or give
 * up. next() changes nothing, so the caller must report each marker through written(), whose
 * record of the current silence next_write() uses to space the next one. The first check that
 * matches decides.
 */
#include "msp/link/transmitters/marker_policy.hpp"

#include <algorithm>

namespace vek::msp {
namespace {

using Next = MarkerPolicy::Next;
using Step = MarkerPolicy::Step;

Next write() { return {Step::Write, std::nullopt, false}; }
Next listen(std::optional<MarkerPolicy::Clock::time_point> until) {
  return {Step::Listen, until, false};
}
Next give_up(bool stalled) { return {Step::GiveUp, std::nullopt, stalled}; }

}  // namespace

MarkerPolicy::Next MarkerPolicy::next(Clock::time_point now, const std::optional<Pending>& pending,
                                      const Wait& wait,
                                      std::optional<Clock::time_point> last_answer) const {
  if (wait.until && now >= *wait.until) return give_up(wait.unanswered);  // 1
  if (pending && pending->own) {
    if (!wait.unanswered) return listen(wait.until);         // 2
    if (!wait.goes_on || !wait.until) return give_up(true);  // 3
    const auto at = next_write(last_answer);
    if (now >= at) return write();
    return listen(std::min(at, *wait.until));
  }
  // Its own marker failed but is no longer the pending one: without this, a wait that may not go
  // on would write again.
  if (wait.unanswered && (!wait.goes_on || !wait.until)) return give_up(true);
  if (pending && pending->seq != wait.waited_out && now < pending->written + bound_) {  // 4
    const auto due = pending->written + bound_;
    return listen(wait.until ? std::min(due, *wait.until) : due);
  }
  if (pending && now < next_write(last_answer)) {  // 5
    // Compared by seq, so a newer marker than the one waited out still gets its listen.
    if (pending->seq == wait.waited_out) return give_up(true);
    return listen(wait.until);
  }
  return write();
}

void MarkerPolicy::written(Clock::time_point now, std::optional<Clock::time_point> last_answer) {
  // A changed last answer starts a new silence; the count covers the first marker, when both may
  // be empty.
  if (last_answer != since_ || written_ == 0) {
    since_ = last_answer;
    written_ = 0;
    first_ = now;
  }
  ++written_;
  last_ = now;
}

MarkerPolicy::Clock::time_point MarkerPolicy::next_write(
    std::optional<Clock::time_point> last_answer) const {
  if (last_answer != since_ || written_ == 0) return Clock::time_point::min();
  // The silence the last marker went into: since the last answer, or since the first marker
  // when nothing was ever answered.
  const Clock::duration silent = last_ - since_.value_or(first_);
  Clock::duration gap = bound_;
  // With a 1 s bound, 12 s of silence gives 2 s and 20 s gives 4 s.
  for (Clock::duration span = kSteadyFor; silent >= span && gap < kMaxGap; span += kSteadyFor) {
    gap *= 2;
  }
  return last_ + std::min(gap, kMaxGap);
}

}  // namespace vek::msp
