#include "apps/dialog/framework/taskbar_progress.h"

namespace torvane {

TaskbarProgress::TaskbarProgress(std::unique_ptr<TaskbarButton> button)
    : button_(std::move(button)) {}

void TaskbarProgress::Clear() {
  shown_ = false;
  SetState(TaskbarState::kNone);
}

void TaskbarProgress::SetState(TaskbarState state) {
  state_ = state;
  if (button_) button_->SetState(state);
}

void TaskbarProgress::Follow(std::uint32_t low, std::uint32_t high, std::uint32_t position) {
  if (!button_ || high <= low) return;  // an empty range has nothing to show
  if (state_ != TaskbarState::kNormal) SetState(TaskbarState::kNormal);
  shown_ = true;
  button_->SetValue(position - low, high - low);
}

void TaskbarProgress::RunEnded(bool complete) {
  if (!button_ || complete) return;
  SetState(TaskbarState::kError);
  // A run that never showed progress (no device found) shows the error
  // across the whole button, so that it can be seen.
  if (!shown_) button_->SetValue(1, 1);
}

#if !defined(_WIN32)
std::unique_ptr<TaskbarButton> SystemTaskbarButton(void*) { return nullptr; }
#endif

}  // namespace torvane
