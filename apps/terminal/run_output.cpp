#include "apps/terminal/run_output.h"

#include "core/upgrade/status_lines.h"

namespace torvane {

namespace {
bool StartsWith(const std::wstring& line, const std::wstring& start) {
  return line.rfind(start, 0) == 0;
}
}  // namespace

const char* PhaseAfter(const std::wstring& line) {
  // A search goes on after a pass that found no port, too many, or a port
  // that would not open: only its last line says it failed.
  if (line == status::kReady || line == status::kFinding || line == status::kNoDevices ||
      line == status::kTooMany || StartsWith(line, L"Found ") || StartsWith(line, L"Open MIDI ")) {
    return "searching";
  }
  if (line == status::kUpgrading) return "found";
  if (StartsWith(line, L"Loading firmware data ")) return "loading";
  if (line == status::kSending) return "sending";
  if (line == status::kComplete) return "complete";
  if (StartsWith(line, L"ERROR") || StartsWith(line, status::CheckFile(L""))) return "failed";
  return nullptr;
}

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
