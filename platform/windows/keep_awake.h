// Keeping the system awake while a run writes: a laptop that sleeps
// mid-transfer cuts the device's power or connection and leaves it in its
// loader. The display may still turn off.
#pragma once

#include <cstdint>

namespace torvane {

// SetThreadExecutionState's flags, spelled out so that every platform and
// the tests' doubles agree on them.
inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsContinuous = 0x80000000;

// Where the execution state goes: the system (Windows; nothing elsewhere),
// or a test's recorder. The state belongs to the calling thread.
class ExecutionState {
 public:
  virtual ~ExecutionState() = default;
  virtual void Set(std::uint32_t flags) = 0;
};

// The system's: SetThreadExecutionState on Windows, nothing elsewhere.
ExecutionState& SystemExecutionState();

// From construction to destruction the system stays awake: set once, then
// cleared however the scope ends (an exception included). Construct and
// destroy it on one thread: Windows keeps the state per thread.
class KeepSystemAwake {
 public:
  explicit KeepSystemAwake(ExecutionState& state) : state_(state) {
    state_.Set(kEsContinuous | kEsSystemRequired);
  }
  ~KeepSystemAwake() { state_.Set(kEsContinuous); }
  KeepSystemAwake(const KeepSystemAwake&) = delete;
  KeepSystemAwake& operator=(const KeepSystemAwake&) = delete;

 private:
  ExecutionState& state_;
};

}  // namespace torvane
