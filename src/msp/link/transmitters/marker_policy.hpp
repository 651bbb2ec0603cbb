#pragma once
// What a link out of step does next while it waits for the flight controller: write a marker,
// listen for the reply of one already written, or give up. No I/O and no clock of its own.
//
// A marker is a read without effect; its answer settles everything written before it, since
// the flight controller answers in order. The rules, in the order they are asked:
//
// 1. The wait's end (its callers') has come: give up; the flight controller counts as stalled
//    only if a marker this wait wrote went its whole reply bound unanswered.
// 2. A marker of this wait's own still within its bound: listen for it.
// 3. Its own marker went its whole bound unanswered: the flight controller is stalled. A wait
//    gives up now (its callers hear so within one bound), unless it may go on to an end of its
//    own: then it writes its next marker only when the schedule below lets one go, listening
//    meanwhile.
// 4. A marker another wait wrote, still within its bound, whose answer would do: listen for it
//    until its bound ends. A second marker would only queue behind it.
// 5. A marker outstanding whose answer would do, but past its bound: a fresh one only when the
//    schedule lets one go; until then listen for the outstanding ones until the wait's own
//    bound (the flight controller answers them first when it resumes), and give up as stalled
//    once a wait listened in vain. Nothing outstanding that would do (a new connection, a
//    command written after the last marker): a fresh marker at once.
//
// The schedule: the gap between fresh markers grows with the silence they go into. For the
// first kSteadyFor of silence it is the reply bound, so a flight controller that resumes (or
// restarted and lost its input) within it is heard within one bound; after that it doubles
// every kSteadyFor up to kMaxGap, so a long silence leaves the flight controller only a few
// markers to answer before anything else when it resumes (a board serving one request per
// 10 ms pass: two minutes of silence, at most about 40 markers). The price: after a longer
// silence, one that restarted and lost every marker is heard only when the next is due.
//
// Silence that no caller waits through costs nothing: markers go only while someone waits.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vek::msp {

class MarkerPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // The silence through which fresh markers go one reply bound apart, and the span after which
  // the gap doubles again.
  static constexpr Clock::duration kSteadyFor = std::chrono::seconds(10);
  // The longest gap between fresh markers written into one silence.
  static constexpr Clock::duration kMaxGap = std::chrono::seconds(4);

  // bound: how long a marker's reply may take before it counts as unanswered.
  explicit MarkerPolicy(Clock::duration bound) : bound_(bound) {}

  // The newest request owed whose answer would settle what the wait waits for.
  struct Pending {
    std::uint64_t seq = 0;
    Clock::time_point written{};
    bool own = false;        // written by this wait
    std::uint16_t code = 0;  // its id, which the link listens for
  };

  // One wait's record, kept by the link while it waits.
  struct Wait {
    std::optional<Clock::time_point> until;  // the end its callers give, if any
    bool goes_on = false;     // it may outlast its marker's bound, up to `until` (rule 3)
    bool unanswered = false;  // a marker it wrote went its whole bound unanswered
    std::optional<std::uint64_t> waited_out;  // another's marker it listened for in vain
  };

  enum class Step { Write, Listen, GiveUp };
  struct Next {
    Step step;
    // Listen: until then at most (nothing: the read's own bound); the read ends earlier on an
    // answer.
    std::optional<Clock::time_point> until;
    bool stalled = false;  // GiveUp: a marker went its whole bound unanswered

    bool operator==(const Next&) const = default;
  };

  // last_answer: when the flight controller last answered anything (the silence began then).
  Next next(Clock::time_point now, const std::optional<Pending>& pending, const Wait& wait,
            std::optional<Clock::time_point> last_answer) const;

  // A marker was written now, into the silence since last_answer.
  void written(Clock::time_point now, std::optional<Clock::time_point> last_answer);

  // When the schedule lets the next fresh marker go, in the silence since last_answer.
  Clock::time_point next_write(std::optional<Clock::time_point> last_answer) const;

 private:
  Clock::duration bound_;
  // The markers written into the silence that began at since_ (nothing: before any answer):
  // when the first and the last went.
  std::optional<Clock::time_point> since_;
  int written_ = 0;
  Clock::time_point first_{};
  Clock::time_point last_{};
};

}  // namespace vek::msp
