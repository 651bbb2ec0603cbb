#pragma once
// How many request body bytes may be held at once, shared by whoever draws on it: the whole
// server's bodies, one connection's, or the room a connection keeps of its own for the start of
// its bodies. A body claims bytes before they are read; a claim that does not fit waits its turn,
// first come first served, and its owner is told when it is granted. Releasing a claim, or
// dropping one that waits, lets the next ones in, so a waiting body is served as soon as the
// bodies ahead of it are done with their bytes.
//
//   BodyBudget budget(32 << 20);
//   BodyBudget::Claim claim = budget.claim(rest, [weak] { post(strand, [weak] { ... }); });
//   if (claim.granted()) read_body(); else wait();   // the callback comes once granted
//   ...
//   claim = {};                                       // body handed on: the bytes go back

#include <cstddef>
#include <functional>
#include <memory>

namespace vek::http {

class BodyBudget {
  struct State;
  struct Entry;

 public:
  explicit BodyBudget(std::size_t capacity);

  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept = default;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();
    // Whether the bytes are held; false for an empty claim or one that waits.
    bool granted() const;
    explicit operator bool() const { return entry_ != nullptr; }

   private:
    friend class BodyBudget;
    Claim(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    void release();
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  // A claim on `bytes` (at most the whole capacity, so that any body fits once alone). Granted
  // at once when the bytes are free and nobody waits; otherwise `on_granted` runs once when it
  // is, on the thread that freed the bytes, outside any lock of the budget: it must only hand
  // the news on (post to the owner's strand), and what it posts checks that the claim is still
  // the owner's (it may have been dropped meanwhile).
  Claim claim(std::size_t bytes, std::function<void()> on_granted);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vek::http
