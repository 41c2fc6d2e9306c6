#include "apps/dialog/process_timers.h"

#include "apps/dialog/framework/win32.h"

namespace torvane {

namespace {

// Spelled out here: older SDKs (and mingw-w64 releases) lack them, and the
// function itself is looked up at run time since Windows 7 has none.
constexpr int kProcessPowerThrottling = 4;  // PROCESS_INFORMATION_CLASS
constexpr ULONG kThrottlingCurrentVersion = 1;
constexpr ULONG kThrottlingIgnoreTimerResolution = 0x4;

struct PowerThrottlingState {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
};

using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);

}  // namespace

void OptOutOfTimerResolutionThrottling() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set_information = reinterpret_cast<SetProcessInformationFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetProcessInformation")));
  if (set_information == nullptr) return;
  // The bit in ControlMask says "we decide this one"; clear in StateMask says
  // "do not throttle": timer requests are always honoured.
  PowerThrottlingState state{kThrottlingCurrentVersion, kThrottlingIgnoreTimerResolution, 0};
  set_information(::GetCurrentProcess(), kProcessPowerThrottling, &state, sizeof state);
}

}  // namespace torvane
