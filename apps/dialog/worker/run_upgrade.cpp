#include "apps/dialog/worker/run_upgrade.h"

#include <optional>

namespace torvane {

CRunUpgrade::CRunUpgrade(const UpgradeSetup& setup, const RunSafeguards& safeguards)
    : link_(*setup.services, *setup.clock), runner_(link_, *this, setup), safeguards_(safeguards) {
  link_.ResetMidiState();
}

CRunUpgrade::~CRunUpgrade() {
  // The loop calls back into this object; it must end before we do.
  QuitAndJoin();
}

void CRunUpgrade::OnThreadMessage(std::uint32_t message, std::uintptr_t wParam,
                                  std::intptr_t lParam) {
  if (message == WM_START_UPGRADE) OnStartUpgrade(wParam, lParam);
}

void CRunUpgrade::OnStartUpgrade(std::uintptr_t, std::intptr_t) {
  // Held on this thread, where the run is: Windows keeps the state per thread.
  const KeepSystemAwake awake(*safeguards_.awake);
  outcome_ = RunOutcome::kRunning;
  transfer_ = TransferOutcome::kNotStarted;
  PostToWindow(WM_UPGRADE_ENABLE, 0, 0);
  if (safeguards_.signature->Verify(runner_.setup().image_path) ==
      SignatureVerdict::kDigestMismatch) {
    EndOnSignatureMismatch();
    return;
  }
  runner_.Run();  // ends with OnEnd, which enables Start again
}

void CRunUpgrade::EndOnSignatureMismatch() {
  PostStatus(kSignatureMismatchLine);
  RunResult result;
  result.outcome = RunOutcome::kFailed;
  OnEnd(result);
}

int CRunUpgrade::FindMidiDevice() { return runner_.FindMidiDevice(); }

void CRunUpgrade::UpgradeDevice() { transfer_ = runner_.UpgradeDevice(); }

void CRunUpgrade::SendFirmwareBlocks(const std::uint8_t* packed) {
  const std::optional<FoundDevice>& found = runner_.found();
  if (!found) {
    transfer_ = TransferOutcome::kNotStarted;
    return;
  }
  transfer_ = SendBlocks(link_, runner_.reporter(), found->ports, packed, runner_.setup().limits);
}

void CRunUpgrade::SetProgressRange(std::uint32_t count) {
  const std::uint32_t shift = ProgressShift(count);
  link_.SetProgressShift(shift);
  PostToWindow(WM_UPGRADE_RANGE, 0, static_cast<std::intptr_t>(count >> shift));
}

PackedFirmware CRunUpgrade::LoadFirmwareImage() { return runner_.LoadFirmwareImage(); }

void CRunUpgrade::PostStatus(const std::wstring& text) { runner_.reporter().PostStatus(text); }

void CRunUpgrade::OnStatus(const std::wstring& line) {
  auto copy = std::make_unique<StatusText>(line);
  UpgradeWindow* window = GetMainWnd();
  if (window != nullptr &&
      window->Post(WM_UPGRADE_STATUS, 0, reinterpret_cast<std::intptr_t>(copy.get()))) {
    copy.release();  // the window owns it now
  }
}

void CRunUpgrade::OnProgress(const RunProgress& progress) {
  // A transfer's first progress sets the bar's range, then its position 0.
  if (progress.begins()) {
    PostToWindow(WM_UPGRADE_RANGE, 0, static_cast<std::intptr_t>(progress.range));
  }
  PostToWindow(WM_UPGRADE_POS, progress.position, 0);
}

void CRunUpgrade::OnEnd(const RunResult& result) {
  // Set before Start is enabled, so that whoever sees it can read them.
  transfer_ = result.transfer;
  outcome_ = result.outcome;
  PostToWindow(WM_UPGRADE_ENABLE, 1, 0);
}

void CRunUpgrade::PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (UpgradeWindow* window = GetMainWnd()) window->Post(message, wParam, lParam);
}

}  // namespace torvane
