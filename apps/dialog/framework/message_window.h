// A window as a thread sees it: something to post messages to. On Windows a
// real window handle (apps/dialog/framework/hwnd_window.h); elsewhere whatever the
// program puts in its place. What the messages mean is up to the program.
#pragma once

#include <cstdint>

namespace torvane {

// Post never blocks for long and never waits for the receiver; it returns
// false when there is no window to take the message (it has gone), and then
// the caller still owns whatever lParam points at.
class MessageWindow {
 public:
  virtual ~MessageWindow() = default;
  virtual bool Post(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

}  // namespace torvane
