/*
 * Replays scripted runs of blocks, turns and fields against HeaderDecoding and checks the verdict
 * on each field. The scripts are short step lists joined with +, so a case reads in the order its
 * calls are made. Fields are sized so that sixteen fit a block or a turn and the seventeenth does
 * not.
 */
#include "http/header_decoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek::http {
namespace {

using Field = HeaderDecoding::Field;

// A step: a new block, a new turn, or one field of `value` bytes (named "x-bomb") and what it
// is to be told.
struct Step {
  enum { block, turn, field } what;
  std::size_t value = 0;
  // Read for field steps only; block and turn steps leave it at its default.
  Field expected = Field::kept;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

constexpr std::size_t kEntry = 4000;  // the largest entry a default HPACK table holds
constexpr std::size_t kCounted = 6 + kEntry + HeaderDecoding::kFieldOverhead;
// 65536 / 4038 rounds down to 16: sixteen fields count 64608, seventeen 68646.
constexpr std::size_t kPerBlock = HeaderDecoding::kBlockLimit / kCounted;  // 16

std::vector<Step> fields(std::size_t n, Field expected = Field::kept) {
  return std::vector<Step>(n, Step{Step::field, kEntry, expected});
}

// The left list is a copy, so appending to it leaves the shared kBlock and kTurn as they are.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<Step> kBlock = {{Step::block}};
const std::vector<Step> kTurn = {{Step::turn}};

TEST(HeaderDecoding, BoundsABlockAndATurnByTheDecodedFields) {
  // Where a seventeenth field passes both bounds at once, over is expected: the block is checked
  // before the turn.
  const Case cases[] = {
      {"a block at its bound is whole; its next field is over",
       kBlock + fields(kPerBlock - 1) + kTurn + fields(1) + fields(1, Field::over)},
      {"a bomb in one block is over at the first field past the bound",
       kBlock + fields(kPerBlock) + fields(1, Field::over)},
      {"an over block stays over", kBlock + kTurn + fields(kPerBlock) + kTurn +
                                       fields(1, Field::over) + fields(1, Field::over)},
      {"blocks within the bound fill the turn, whoever's they are",
       kBlock + fields(8) + kBlock + fields(8) + kBlock + fields(1, Field::last_this_turn) + kTurn +
           fields(3)},
      {"a turn begins the count anew", kBlock + fields(10) + kTurn + fields(6) + kBlock +
                                           fields(10) + fields(1, Field::last_this_turn)},
      {"the field that ends the turn may begin its block",
       kBlock + fields(kPerBlock) + kBlock + fields(1, Field::last_this_turn)},
      {"a large literal counts whole",
       kBlock + std::vector<Step>{{Step::field, HeaderDecoding::kBlockLimit, Field::over}}},
  };
  for (const Case& c : cases) {
    // A fresh counter for each case, so no count carries over.
    HeaderDecoding decoding;
    int at = 0;
    for (const Step& step : c.steps) {
      ++at;
      if (step.what == Step::block) {
        decoding.begin_block();
      } else if (step.what == Step::turn) {
        decoding.next_turn();
      } else {
        // The 6 is the length of "x-bomb" and must match the one in kCounted.
        EXPECT_EQ(decoding.field(6, step.value), step.expected) << c.name << ", step " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vek::http
