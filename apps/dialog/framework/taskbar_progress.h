// The progress of a run on the dialog's taskbar button, where a user who
// switched to another window still sees it (as file copies and downloads
// show theirs): it follows the dialog's progress bar, turns red when a run
// ends otherwise, and is cleared at the next Start.
#pragma once

#include <cstdint>
#include <memory>

namespace torvane {

enum class TaskbarState { kNone, kNormal, kError };

// The taskbar button itself: ITaskbarList3 on Windows, a recorder in the
// tests.
class TaskbarButton {
 public:
  virtual ~TaskbarButton() = default;
  virtual void SetState(TaskbarState state) = 0;
  virtual void SetValue(std::uint64_t completed, std::uint64_t total) = 0;
};

class TaskbarProgress {
 public:
  // Without a button (the system offers none) every call does nothing.
  explicit TaskbarProgress(std::unique_ptr<TaskbarButton> button = nullptr);

  // Start pressed: no progress shown.
  void Clear();
  // The dialog's bar after the worker moved it: its range and position. A
  // run that follows a failed one without a Start in between (both presses
  // queued) turns the button back from red.
  void Follow(std::uint32_t low, std::uint32_t high, std::uint32_t position);
  // A run ended; one that did not complete shows the error state.
  void RunEnded(bool complete);

 private:
  void SetState(TaskbarState state);

  std::unique_ptr<TaskbarButton> button_;
  TaskbarState state_ = TaskbarState::kNone;
  bool shown_ = false;  // a value was shown since the last Clear
};

// The system's button for the window `hwnd` (an HWND), or null where
// Windows offers none (no taskbar, as on Server Core) or elsewhere.
std::unique_ptr<TaskbarButton> SystemTaskbarButton(void* hwnd);

}  // namespace torvane
