#include "cli/console_view.h"

#include <chrono>

#include "base/text_encoding.h"

namespace torvane {

ConsoleView::ConsoleView(std::FILE* lines, std::FILE* bar) : lines_(lines), bar_(bar) {}

void ConsoleView::PrintLine(const std::wstring& text) {
  bar_.Clear();
  const std::string utf8 = WideToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), lines_);
  std::fputc('\n', lines_);
  std::fflush(lines_);
  bar_.Redraw();
}

bool ConsoleView::ShowRun(std::chrono::milliseconds silence_limit) {
  using SteadyClock = std::chrono::steady_clock;
  // After this long without a word from the worker, say beside the bar that
  // the device is being waited for (a loader may erase its flash for long).
  constexpr auto kWaitingNoteAfter = std::chrono::seconds(2);
  bool started = false;
  bool transferring = false;  // the bar has its range: blocks are on their way
  auto last_message = SteadyClock::now();
  for (;;) {
    auto message = window_.Next(std::chrono::milliseconds(500));
    if (!message) {
      const auto quiet = SteadyClock::now() - last_message;
      if (quiet >= silence_limit) {
        bar_.Clear();
        return false;
      }
      if (transferring && quiet >= kWaitingNoteAfter) {
        bar_.SetWaiting(
            static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count()));
      }
      continue;
    }
    last_message = SteadyClock::now();
    bar_.SetWaiting(0);
    switch (message->message) {
      case WM_UPGRADE_STATUS:
        if (message->text) PrintLine(*message->text);
        break;
      case WM_UPGRADE_RANGE:
        transferring = true;
        bar_.SetRange(static_cast<std::uint32_t>(message->wParam),
                      static_cast<std::uint32_t>(message->lParam));
        break;
      case WM_UPGRADE_POS:
        bar_.SetPos(static_cast<std::uint32_t>(message->wParam));
        break;
      case WM_UPGRADE_ENABLE:
        if (message->wParam == 0) {
          started = true;
        } else if (started) {
          bar_.Clear();
          return true;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace torvane
