// The dialog's upgrade worker: a thread that serves start requests one at a
// time and runs a whole upgrade for each (UpgradeRunner), turning the run's
// events into the messages the dialog expects, posted to its window.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "apps/dialog/framework/win_thread.h"
#include "apps/dialog/worker/upgrade_messages.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/transfer.h"
#include "core/upgrade/upgrade_runner.h"
#include "platform/windows/keep_awake.h"
#include "platform/windows/self_signature.h"

namespace torvane {

// What a run asks of the system around the upgrade itself: the system's
// own by default, a test's doubles in the tests.
struct RunSafeguards {
  ExecutionState* awake = &SystemExecutionState();
  SignatureVerifier* signature = &SystemSignatureVerifier();
};

class CRunUpgrade : public CWinThread, private RunEvents {
 public:
  explicit CRunUpgrade(const UpgradeSetup& setup, const RunSafeguards& safeguards = {});
  ~CRunUpgrade() override;

  // One complete upgrade, the system kept awake throughout; the handler of
  // WM_START_UPGRADE. A signed tool whose firmware no longer matches its
  // signature ends the run before discovery.
  void OnStartUpgrade(std::uintptr_t wParam, std::intptr_t lParam);

  // One discovery pass: 0 taken, 1 nothing, 2 switching, -1 cannot work.
  int FindMidiDevice();
  // The transfer to the device discovery took.
  void UpgradeDevice();
  // The blocks alone, to the device taken, its ports open and the link's
  // transfer counters set.
  void SendFirmwareBlocks(const std::uint8_t* packed);
  // Posts the progress range for `count` packed bytes, scaled into 16 bits.
  void SetProgressRange(std::uint32_t count);
  // Reads and packs the image, reporting as it goes; nothing to send when
  // it cannot. The transfer stores the length as its `remaining`.
  PackedFirmware LoadFirmwareImage();

  // Posts a copy of the text to the window, then pauses 10 ms.
  void PostStatus(const std::wstring& text);

  MidiLink& link() { return link_; }
  RunOutcome last_outcome() const { return outcome_.load(); }
  TransferOutcome last_transfer() const { return transfer_.load(); }

  std::wstring m_status;

 protected:
  void OnThreadMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;

 private:
  // The run's events, as the dialog's messages.
  void OnStatus(const std::wstring& line) override;
  void OnProgress(const RunProgress& progress) override;
  void OnEnd(const RunResult& result) override;

  void PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);

  // Ends a run that a changed signed tool stops: one line, Start enabled.
  void EndOnSignatureMismatch();

  MidiLink link_;
  UpgradeRunner runner_;
  RunSafeguards safeguards_;
  std::atomic<RunOutcome> outcome_{RunOutcome::kNone};
  std::atomic<TransferOutcome> transfer_{TransferOutcome::kNotStarted};
};

}  // namespace torvane
