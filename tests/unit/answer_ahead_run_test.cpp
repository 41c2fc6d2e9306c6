// The run of blocks the simulated loader may acknowledge before it hears
// them, step by step: what the answering thread may take, and which blocks
// the device must then leave unanswered.
#include "sim/answer_ahead_run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace torvane {
namespace {

// Runs tables of scripted steps against an AnswerAheadRun and checks what each answering call
// returns. Small builder functions turn a call and its expected result into a Step, so a case
// reads as a sequence of calls. The test replays each sequence in order on one run object, because
// a result depends on the steps before it.
enum class Op { kArm, kDisarm, kTake, kHeard, kSettle };

struct Step {
  Op op;
  std::uint32_t number = 0;  // the block (kArm: the next one)
  std::uint32_t lowest = 0;  // kArm only
  bool expected = false;     // what Take, Heard or Settle returns
};

Step Arm(std::uint32_t next, std::uint32_t lowest) { return {Op::kArm, next, lowest}; }
Step Disarm() { return {Op::kDisarm}; }
// The fields are filled by position, so the 0 for lowest must stay: without it the bool would
// convert silently into lowest and expected would remain false.
Step Take(std::uint32_t number, bool taken) { return {Op::kTake, number, 0, taken}; }
Step Heard(std::uint32_t number, bool answered) { return {Op::kHeard, number, 0, answered}; }
Step Settle(bool owed) { return {Op::kSettle, 0, 0, owed}; }

TEST(AnswerAheadRun, TakesTheRunInOrderAndOwesEachBlockTakenOnce) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Block numbers count down and both ends belong to the run: Arm(5, 3) allows 5, 4, 3. A refused
  // Take changes nothing, so 5 can still be taken after 4 was refused. Likewise Heard(4) ahead of
  // the older 5 returns false, yet 4 is still owed once 5 is settled.
  const Case cases[] = {
      {"nothing armed", {Take(5, false), Heard(5, false), Settle(false)}},
      {"the run in order, down to its lowest",
       {Arm(5, 3), Take(4, false), Take(5, true), Take(5, false), Take(4, true), Take(3, true),
        Take(2, false)}},
      {"a block heard after it was taken is owed once",
       {Arm(5, 3), Take(5, true), Heard(5, true), Settle(true), Settle(false)}},
      {"a block heard before it was taken is the device's to answer",
       {Arm(5, 3), Heard(5, false), Settle(false)}},
      {"blocks heard in the order they were taken",
       {Arm(5, 3), Take(5, true), Take(4, true), Heard(4, false), Heard(5, true), Settle(true),
        Heard(4, true), Settle(true), Heard(3, false)}},
      {"a repeat of a block already heard is not owed again",
       {Arm(5, 3), Take(5, true), Heard(5, true), Settle(true), Heard(5, false)}},
      {"disarmed: nothing more taken, nothing owed",
       {Arm(5, 3), Take(5, true), Disarm(), Take(4, false), Heard(5, false)}},
      {"armed again from a later block",
       {Arm(5, 5), Take(5, true), Take(4, false), Heard(5, true), Settle(true), Arm(4, 2),
        Take(4, true), Heard(4, true)}},
      {"the last block taken: the run is over, block 0 included",
       {Arm(1, 1), Take(1, true), Take(0, false), Heard(1, true), Heard(0, false)}},
      {"a block that is not well formed", {Arm(5, 3), Take(0, false), Heard(0, false)}},
      {"a run whose next lies below its lowest", {Arm(2, 3), Take(2, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new run for each case keeps blocks armed or owed in one case out of the next.
    AnswerAheadRun run;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& step = c.steps[i];
      // A new Op needs its own case here, or its steps would do nothing and still pass.
      switch (step.op) {
        case Op::kArm:
          run.Arm(step.number, step.lowest);
          break;
        case Op::kDisarm:
          run.Disarm();
          break;
        case Op::kTake:
          // EXPECT lets the case go on after a mismatch, so later failures may only follow from
          // the first.
          EXPECT_EQ(run.Take(step.number), step.expected);
          break;
        case Op::kHeard:
          EXPECT_EQ(run.Heard(step.number), step.expected);
          break;
        case Op::kSettle:
          EXPECT_EQ(run.Settle(), step.expected);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace torvane
