#include "platform/windows/keep_awake.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace torvane {

namespace {

class SystemState final : public ExecutionState {
 public:
  void Set([[maybe_unused]] std::uint32_t flags) override {
#if defined(_WIN32)
    // Fails only for flags Windows does not know; a run goes on regardless.
    ::SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags));
#endif
  }
};

}  // namespace

ExecutionState& SystemExecutionState() {
  static SystemState state;
  return state;
}

}  // namespace torvane
