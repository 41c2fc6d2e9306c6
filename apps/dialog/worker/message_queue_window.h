// The worker's "dialog window" where there is no real window: the worker's
// tests. A thread-safe queue of the posted messages; it owns
// the status text of every message it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/dialog/worker/upgrade_messages.h"
#include "base/blocking_queue.h"

namespace torvane {

// One message as the receiver sees it; the status text is owned here.
struct WindowMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::unique_ptr<StatusText> text;  // WM_UPGRADE_STATUS only
};

class MessageQueueWindow final : public UpgradeWindow {
 public:
  MessageQueueWindow() = default;
  ~MessageQueueWindow() override;

  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

  // The next message, waiting at most `limit`; nothing when none came.
  std::optional<WindowMessage> Next(std::chrono::milliseconds limit);

  // After Close every Post fails, as posting to a destroyed window does;
  // messages still queued are released.
  void Close();

 private:
  BlockingQueue<WindowMessage> queue_;
};

}  // namespace torvane
