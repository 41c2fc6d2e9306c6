#include "apps/terminal/run_output.h"

namespace torvane {

const char* OutcomeName(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::kNotStarted:
      return "not_started";
    case TransferOutcome::kSendFailed:
      return "send_failed";
    case TransferOutcome::kStartRefused:
      return "start_refused";
    case TransferOutcome::kNoAnswer:
      return "no_answer";
    case TransferOutcome::kBlockRefused:
      return "block_refused";
    case TransferOutcome::kOutputRefused:
      return "output_refused";
    case TransferOutcome::kAnswerRepeated:
      return "answer_repeated";
    case TransferOutcome::kComplete:
      return "complete";
  }
  return "unknown";
}

}  // namespace torvane
