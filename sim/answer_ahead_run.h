// The blocks the simulated loader may acknowledge the moment they arrive, on
// a thread that must not lock, allocate or wait (a JACK process callback),
// before the device itself has heard them, and what it owes the blocks so
// acknowledged once they reach it.
//
// The device arms a run of block numbers, from the next one it expects down
// to the lowest before anything else is planned (a refusal, a fault, noise).
// The answering thread takes them one at a time, in order. The device hears
// each block later, through its port as usual: one taken ahead must not be
// answered a second time.
#pragma once

#include <atomic>
#include <cstdint>

namespace torvane {

class AnswerAheadRun {
 public:
  // Dispatcher: blocks `next` down to `lowest` may be taken from now on.
  void Arm(std::uint32_t next, std::uint32_t lowest);
  // Dispatcher: none may be taken any more.
  void Disarm();

  // Answering thread: takes block `number` when it is the next of the run;
  // true when it was taken, and must be acknowledged at once.
  bool Take(std::uint32_t number);

  // Dispatcher: block `number` (0: a block that is not well formed) has
  // reached the device. True when it is the next block taken ahead that the
  // device had not heard yet: its answer was given already, and is owed
  // until Settle.
  bool Heard(std::uint32_t number);
  // Dispatcher: true, once, when the block being handled was answered
  // ahead: the device sends no answer of its own for it.
  bool Settle();

 private:
  static constexpr std::uint64_t Pack(std::uint32_t next, std::uint32_t lowest) {
    return (std::uint64_t{next} << 32) | lowest;
  }

  // The next number in the high half, the lowest in the low half; 0 when
  // none. The only state shared with the answering thread.
  std::atomic<std::uint64_t> run_{0};
  // The next block that may have been taken and that the device has not
  // heard yet; 0 when none.
  std::uint32_t unheard_ = 0;
  // The block being handled was taken ahead and nothing has settled it yet.
  bool answered_ = false;
};

}  // namespace torvane
