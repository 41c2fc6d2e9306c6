// Shows one upgrade run in a terminal: every status line on stdout, one per
// line, exactly as the dialog lists them, and a progress bar on stderr when
// stderr is a terminal. It is the worker's window: it drains the messages the
// worker posts until the run has ended.
#pragma once

#include <chrono>
#include <cstdio>

#include "cli/progress_bar.h"
#include "worker/message_queue_window.h"

namespace torvane {

class ConsoleView {
 public:
  ConsoleView(std::FILE* lines, std::FILE* bar);

  UpgradeWindow& window() { return window_; }

  void PrintLine(const std::wstring& text);
  // Shows messages until the worker enables Start again after having
  // disabled it, that is until the run is over: true then. False when the
  // worker has posted nothing for `silence_limit`, which its own time
  // limits never allow: the run is stuck.
  bool ShowRun(std::chrono::milliseconds silence_limit);

 private:
  std::FILE* lines_;
  ProgressBar bar_;
  MessageQueueWindow window_;
};

}  // namespace torvane
