// A thread's window on Windows: a real window handle, reached by
// PostMessageW only, so that the thread never waits for the dialog.
#pragma once

#include <memory>
#include <utility>

#include "apps/dialog/framework/dialog.h"
#include "apps/dialog/framework/message_window.h"
#include "apps/dialog/framework/win_thread.h"

namespace torvane {

class HwndMessageWindow final : public MessageWindow {
 public:
  explicit HwndMessageWindow(HWND hwnd) : m_hWnd(hwnd) {}

  // False when the window is gone (or never was): the caller keeps whatever
  // lParam points at.
  bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override {
    return m_hWnd != nullptr && ::PostMessageW(m_hWnd, message, static_cast<WPARAM>(wParam),
                                               static_cast<LPARAM>(lParam)) != FALSE;
  }

  HWND m_hWnd;
};

// Starts a thread whose main window is `main_window`'s handle at this moment,
// as the framework does for threads started from the user interface. The
// handle wrapper is made for the thread and lives as long as it; threads
// started this way are never deleted (they end with the process), and
// neither is the wrapper.
template <class Thread, class... Args>
Thread* AfxBeginThread(CWnd* main_window, Args&&... args) {
  auto window =
      std::make_unique<HwndMessageWindow>(main_window != nullptr ? main_window->m_hWnd : nullptr);
  Thread* thread = AfxBeginThread<Thread>(static_cast<MessageWindow*>(window.get()),
                                          std::forward<Args>(args)...);
  if (thread != nullptr) window.release();
  return thread;
}

}  // namespace torvane
