// The upgrade worker: a thread that serves start requests one at a time and
// runs a whole upgrade for each (discovery passes, then the transfer),
// reporting to its window through posted messages only.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/win_thread.h"
#include "protocol/clock.h"
#include "protocol/device_survey.h"
#include "protocol/midi_link.h"
#include "protocol/midi_services.h"
#include "protocol/transfer.h"
#include "protocol/upgrade_reporter.h"
#include "worker/upgrade_messages.h"

namespace torvane {

// What a worker needs from outside. The services and the clock must outlive it.
struct UpgradeSetup {
  MidiServices* services = nullptr;
  Clock* clock = nullptr;
  // The file that carries the image; empty: the running executable.
  std::filesystem::path image_path;
  TransferLimits limits;
  // Ports found beforehand (a survey of several devices): the run skips
  // discovery and upgrades the device on these. Unset: the run finds one.
  std::optional<MidiPortPair> ports;
};

// How the last run ended, for front ends that turn it into an exit status.
enum class RunOutcome { None, Running, Complete, Failed };

class CRunUpgrade : public CWinThread, public UpgradeReporter {
 public:
  explicit CRunUpgrade(const UpgradeSetup& setup);
  ~CRunUpgrade() override;

  // One complete upgrade; the handler of WM_START_UPGRADE.
  void OnStartUpgrade(std::uintptr_t wParam, std::intptr_t lParam);

  // One discovery pass: 0 taken, 1 nothing, 2 switching, -1 cannot work.
  int FindMidiDevice();
  // The transfer to the device discovery took.
  void UpgradeDevice();
  void SendFirmwareBlocks(const std::uint8_t* packed);
  void SetProgressRange(std::uint32_t count);
  // Reads and packs the image, reporting as it goes; nothing to send when
  // it cannot. The transfer stores the length as its `remaining`.
  PackedFirmware LoadFirmwareImage();

  // PostStatus (UpgradeReporter's) posts a copy of the text to the window,
  // then pauses 10 ms.
  void PostProgressRange(std::uint32_t low, std::uint32_t high) override;
  void PostProgressPos(std::uint32_t position) override;

  MidiLink& link() { return link_; }
  RunOutcome last_outcome() const { return outcome_.load(); }
  TransferOutcome last_transfer() const { return transfer_.load(); }

  std::wstring m_status;

 protected:
  void OnThreadMessage(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) override;
  void ShowStatus(const std::wstring& text) override;

 private:
  void PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam);
  void FindAndUpgrade();

  UpgradeSetup setup_;
  MidiLink link_;
  std::atomic<RunOutcome> outcome_{RunOutcome::None};
  std::atomic<TransferOutcome> transfer_{TransferOutcome::NotStarted};
};

}  // namespace torvane
