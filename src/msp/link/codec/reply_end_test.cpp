#include "msp/link/codec/reply_end.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/hex.hpp"

namespace vek::msp {
namespace {

Bytes hex(const std::string& text) { return util::from_hex<Bytes>(text); }

TEST(RequestCode, ReadFromTheRequestHead) {
  EXPECT_EQ(request_code(hex("24 4D 3C 00 6C 6C")), 108);
  EXPECT_EQ(request_code(hex("24 58 3C 00 01 30 00 00 6E")), 0x3001);
  EXPECT_EQ(request_code(hex("24 4D 3E 00 6C 6C")), std::nullopt);  // a reply, not a request
  EXPECT_EQ(request_code(hex("24 58 3C 00 01")), std::nullopt);
  EXPECT_EQ(request_code(hex("")), std::nullopt);
}

TEST(ReplyEnd, AnswerIsTheFirstFrameOfTheRequestedId) {
  // 109 and 101 frames (late replies) before the 108 answer; bytes after it are not read.
  const Bytes late_109 = hex("24 4D 3E 00 6D 6D");
  const Bytes late_101 = hex("24 58 3E 00 65 00 00 00 CA");
  const Bytes answer = hex("24 4D 3E 06 6C 01 00 02 00 03 00 6A");
  const Bytes after = hex("24 4D 3E 00 6C 6C");
  struct Case {
    const char* name;
    std::size_t piece;  // bytes fed per call
  } cases[] = {{"whole", 1000}, {"byte by byte", 1}, {"in threes", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes all = late_109;
    all.insert(all.end(), late_101.begin(), late_101.end());
    all.insert(all.end(), answer.begin(), answer.end());
    const std::size_t answer_end = all.size();
    all.insert(all.end(), after.begin(), after.end());

    ReplyEnd end;
    end.expect(108);
    std::size_t fed = 0;
    bool done = false;
    while (!done && fed < all.size()) {
      std::size_t n = std::min(c.piece, all.size() - fed);
      done = end.feed(ByteView(all).subspan(fed, n));
      fed += n;
    }
    ASSERT_TRUE(done);
    EXPECT_GE(fed, answer_end);
    EXPECT_LT(fed - answer_end, c.piece);  // it ended with the piece that completed the answer
    ASSERT_TRUE(end.answered());
    EXPECT_EQ(end.answer()->code, 108);
    EXPECT_EQ(end.answer()->payload, hex("01 00 02 00 03 00"));
    EXPECT_EQ(end.skipped(), (std::vector<std::uint16_t>{109, 101}));
  }
}

TEST(ReplyEnd, WhatAnswersAndWhatIsPassedOver) {
  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
    std::size_t skipped;
  } cases[] = {
      {"error reply of the id", "24 4D 21 00 6C 6C", true, 0},
      {"bad checksum, any id", "24 4D 3E 00 6D 00", true, 0},
      {"error reply of another id", "24 4D 21 00 6D 6D", false, 1},
      {"incomplete frame", "24 4D 3E 06 6C 01 00", false, 0},
      {"garbage only", "00 13 37", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyEnd end;
    end.expect(108);
    EXPECT_EQ(end.feed(hex(c.bytes)), c.answered);
    EXPECT_EQ(end.skipped().size(), c.skipped);
  }
}

// What the same bytes held after the answer is decoded for the link: whole frames (a damaged
// one flagged), and the start of one they did not end; a watch begun anew forgets them.
TEST(ReplyEnd, FramesAfterTheAnswerAreKept) {
  struct Case {
    const char* name;
    std::string after;
    std::vector<ReplyEnd::Behind> frames;
    std::string unfinished;
  } cases[] = {
      {"nothing", "", {}, ""},
      {"a whole frame", "24 4D 3E 00 6D 6D", {{109, false}}, ""},
      {"two, one damaged", "24 4D 3E 00 6D 6D 24 4D 3E 00 65 00", {{109, false}, {101, true}}, ""},
      {"a whole one and the start of another",
       "24 4D 3E 00 6D 6D 00 24 4D 3E 06 6C 01",
       {{109, false}},
       "24 4D 3E 06 6C 01"},
      {"noise that begins no frame", "13 24 13 37", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyEnd end;
    end.expect(108);
    EXPECT_TRUE(end.feed(hex("24 4D 3E 00 6D 6D 24 4D 3E 00 6C 6C " + c.after)));
    EXPECT_EQ(end.answer()->code, 108);
    EXPECT_EQ(end.skipped(), (std::vector<std::uint16_t>{109}));
    EXPECT_EQ(end.after_answer(), c.frames);
    EXPECT_EQ(end.unfinished(), hex(c.unfinished));
    end.expect(108);
    EXPECT_TRUE(end.after_answer().empty());
    EXPECT_TRUE(end.unfinished().empty());
  }
  // A read that ends in the middle of a frame, without an answer, leaves its start too.
  ReplyEnd end;
  end.expect(108);
  EXPECT_FALSE(end.feed(hex("24 4D 3E 00 6D 6D 24 4D 3E 06 6C 01")));
  EXPECT_EQ(end.unfinished(), hex("24 4D 3E 06 6C 01"));
}

TEST(ReplyEnd, EachWatchStartsAfresh) {
  ReplyEnd end;
  end.expect(108);
  EXPECT_FALSE(end.feed(hex("24 4D 3E 00 6D 6D 24 4D 3E 06 6C 01")));  // a partial 108 pending
  end.expect_reply_to(hex("24 4D 3C 00 65 65"));                     // now 101
  EXPECT_TRUE(end.skipped().empty());
  EXPECT_FALSE(end.feed(hex("00 02 00 03 00 6A")));  // the old partial frame is gone
  EXPECT_FALSE(end.answered());
  EXPECT_TRUE(end.feed(hex("24 4D 3E 00 65 65")));
  EXPECT_EQ(end.answer()->code, 101);

  // A request whose id cannot be read: any complete frame answers.
  end.expect_reply_to(hex("01 02"));
  EXPECT_TRUE(end.feed(hex("24 4D 3E 00 6D 6D")));
  EXPECT_EQ(end.answer()->code, 109);
}

}  // namespace
}  // namespace vek::msp
