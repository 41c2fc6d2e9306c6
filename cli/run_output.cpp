/*
 * Gives each transfer outcome listed here a fixed lower-case name as a string literal, which the
 * caller must not free.
 */
#include "cli/run_output.h"

namespace torvane {

const char* OutcomeName(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::NotStarted:
      return "not_started";
    case TransferOutcome::SendFailed:
      return "send_failed";
    case TransferOutcome::StartRefused:
      return "start_refused";
    case TransferOutcome::NoAnswer:
      return "no_answer";
    case TransferOutcome::BlockRefused:
      return "block_refused";
    case TransferOutcome::OutputRefused:
      return "output_refused";
    case TransferOutcome::AnswerRepeated:
      return "answer_repeated";
    case TransferOutcome::Complete:
      return "complete";
  }
  // Without a default case, compilers can warn about an enumerator left out above; a value
  // matching no case ends here.
  return "unknown";
}

}  // namespace torvane
