#include "cli/console_view.h"

#include <chrono>

#include "image/text_encoding.h"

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

void ConsoleView::ShowRun() {
  bool started = false;
  for (;;) {
    // Every wait of the worker has a limit, so a run always ends; the loop
    // only wakes now and then to stay responsive.
    auto message = window_.Next(std::chrono::milliseconds(500));
    if (!message) continue;
    switch (message->message) {
      case WM_UPGRADE_STATUS:
        if (message->text) PrintLine(*message->text);
        break;
      case WM_UPGRADE_RANGE:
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
          return;
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace torvane
