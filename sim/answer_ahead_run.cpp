/*
 * Lets one thread claim armed block numbers in descending order without a lock: next and lowest
 * share one atomic word, so both change together. Each claim is later matched with the block's
 * arrival on the dispatcher.
 */
#include "sim/answer_ahead_run.h"

namespace torvane {

void AnswerAheadRun::Arm(std::uint32_t next, std::uint32_t lowest) {
  unheard_ = next;
  run_.store(Pack(next, lowest), std::memory_order_release);
}

void AnswerAheadRun::Disarm() {
  run_.store(0, std::memory_order_release);
  unheard_ = 0;
}

bool AnswerAheadRun::Take(std::uint32_t number) {
  std::uint64_t run = run_.load(std::memory_order_acquire);
  const auto next = static_cast<std::uint32_t>(run >> 32);
  const auto lowest = static_cast<std::uint32_t>(run);
  if (next == 0 || next < lowest || number != next) return false;
  // Fails when Arm or Disarm has replaced the run since the load, so a stale view cannot overwrite
  // the new run.
  return run_.compare_exchange_strong(run, Pack(next - 1, lowest), std::memory_order_acq_rel);
}

bool AnswerAheadRun::Heard(std::uint32_t number) {
  // Taken only once the answering thread has moved past it.
  const auto next = static_cast<std::uint32_t>(run_.load(std::memory_order_acquire) >> 32);
  answered_ = number != 0 && number == unheard_ && next < number;
  if (answered_) unheard_ = number - 1;
  return answered_;
}

bool AnswerAheadRun::Settle() {
  const bool answered = answered_;
  answered_ = false;
  return answered;
}

}  // namespace torvane
