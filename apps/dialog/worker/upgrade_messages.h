// The five private messages between the dialog and its worker, and the
// "dialog window" that the worker posts to. Nothing but the dialog, its
// framework and the worker knows them: the run itself reports typed events
// (core/upgrade/run_events.h), which the worker turns into these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/dialog/framework/message_window.h"

namespace torvane {

inline constexpr std::uint32_t kWmUserBase = 0x0400;                    // WM_USER
inline constexpr std::uint32_t WM_START_UPGRADE = kWmUserBase + 1000;   // dialog -> worker thread
inline constexpr std::uint32_t WM_UPGRADE_STATUS = kWmUserBase + 1001;  // lParam: owned StatusText*
inline constexpr std::uint32_t WM_UPGRADE_RANGE = kWmUserBase + 1002;   // wParam low, lParam high
inline constexpr std::uint32_t WM_UPGRADE_POS = kWmUserBase + 1003;     // wParam position, lParam 0
inline constexpr std::uint32_t WM_UPGRADE_ENABLE =
    kWmUserBase + 1004;  // wParam 1 enable, 0 disable

// A status line: wide characters, as the dialog's list box shows them.
using StatusText = std::wstring;

// Where the worker's messages go: a window handle on Windows, a thread-safe
// queue in the worker's tests.
using UpgradeWindow = MessageWindow;

// The receiver's side of WM_UPGRADE_STATUS: takes ownership of the copy that
// travelled in lParam.
inline std::unique_ptr<StatusText> TakeStatusText(std::intptr_t lParam) {
  return std::unique_ptr<StatusText>(reinterpret_cast<StatusText*>(lParam));
}

}  // namespace torvane
