// The dialog's progress on its taskbar button: what the button is told for
// each sequence of what the dialog sees, recorded by a stand-in button.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apps/dialog/framework/taskbar_progress.h"

namespace torvane {
namespace {

// Checks the exact order of button calls that a progress tracker makes for scripted dialog events.
// Each table case drives a fresh tracker through a lambda, while its button writes every state or
// value as text into a vector owned by the test. That vector is then compared whole, so a missing,
// extra or reordered call fails the case.
class RecordingButton final : public TaskbarButton {
 public:
  explicit RecordingButton(std::vector<std::string>& calls) : calls_(calls) {}
  void SetState(TaskbarState state) override {
    // Any state other than kNone and kNormal is recorded as "error".
    calls_.push_back(state == TaskbarState::kNone     ? "none"
                     : state == TaskbarState::kNormal ? "normal"
                                                      : "error");
  }
  void SetValue(std::uint64_t completed, std::uint64_t total) override {
    calls_.push_back(std::to_string(completed) + "/" + std::to_string(total));
  }

 private:
  // A reference, because the tracker takes ownership of the button and the test still has to read
  // the calls.
  std::vector<std::string>& calls_;
};

TEST(TaskbarProgress, FollowsTheBarShowsErrorsAndClearsAtStart) {
  struct Case {
    const char* name;
    std::function<void(TaskbarProgress&)> dialog;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a complete run stays full",
       [](TaskbarProgress& t) {
         t.Clear();
         t.Follow(0, 74, 0);
         t.Follow(0, 74, 32);
         t.Follow(0, 74, 74);
         // Success adds no call, so the list ends at "74/74".
         t.RunEnded(true);
       },
       {"none", "normal", "0/74", "32/74", "74/74"}},
      {"a transfer that fails turns red where it stopped",
       [](TaskbarProgress& t) {
         t.Clear();
         t.Follow(0, 74, 0);
         t.Follow(0, 74, 32);
         t.RunEnded(false);
       },
       {"none", "normal", "0/74", "32/74", "error"}},
      {"no device found: red across the button",
       [](TaskbarProgress& t) {
         t.Clear();
         // With no Follow since Clear there is no value to colour, so a full "1/1" comes after
         // "error"; after 32/74 only "error" is sent.
         t.RunEnded(false);
       },
       {"none", "error", "1/1"}},
      {"the next Start clears the error",
       [](TaskbarProgress& t) {
         t.Clear();
         t.RunEnded(false);
         t.Clear();
       },
       {"none", "error", "1/1", "none"}},
      {"a queued run after a failed one turns back from red",
       [](TaskbarProgress& t) {
         t.Clear();
         t.Follow(0, 74, 10);
         t.RunEnded(false);
         // "normal" is expected again before "0/74", though no Clear came between.
         t.Follow(0, 74, 0);
         t.Follow(0, 74, 74);
       },
       {"none", "normal", "10/74", "error", "normal", "0/74", "74/74"}},
      {"a range that does not start at 0",
       [](TaskbarProgress& t) { t.Follow(10, 20, 15); },
       {"normal", "5/10"}},
      {"an empty range shows nothing", [](TaskbarProgress& t) { t.Follow(0, 0, 0); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the tracker so that it outlives the button writing to it.
    std::vector<std::string> calls;
    TaskbarProgress taskbar(std::make_unique<RecordingButton>(calls));
    c.dialog(taskbar);
    EXPECT_EQ(calls, c.calls);
  }
}

// Where the system offers no taskbar button every call does nothing.
TEST(TaskbarProgress, WithoutAButtonNothingHappens) {
  // With no button to record calls, the test passes by getting through all three without a crash.
  TaskbarProgress taskbar(nullptr);
  taskbar.Clear();
  taskbar.Follow(0, 74, 32);
  taskbar.RunEnded(false);
  SUCCEED();
}

}  // namespace
}  // namespace torvane
