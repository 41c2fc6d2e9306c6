#include "apps/dialog/worker/message_queue_window.h"

namespace torvane {

MessageQueueWindow::~MessageQueueWindow() { Close(); }

bool MessageQueueWindow::Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  WindowMessage entry{message, wParam, lParam, nullptr};
  if (message == WM_UPGRADE_STATUS) entry.text = TakeStatusText(lParam);
  if (queue_.Push(std::move(entry))) return true;
  // A failed post leaves the text with the poster, who still holds lParam.
  (void)entry.text.release();
  return false;
}

std::optional<WindowMessage> MessageQueueWindow::Next(std::chrono::milliseconds limit) {
  return queue_.PopFor(limit);
}

void MessageQueueWindow::Close() {
  queue_.Close();
  queue_.TakeAll();  // released here, texts included
}

}  // namespace torvane
