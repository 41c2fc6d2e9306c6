/*
 * Runs a whole firmware upgrade when the start message reaches the worker thread: reset the MIDI
 * link, take a device from preset ports or repeated discovery passes, then transfer the image. The
 * object passes itself to discovery, image loading and transfer as their reporter, and turns their
 * reports into messages posted to the window. The transfer's result stays in transfer_, which
 * decides the run's final outcome.
 */
#include "worker/run_upgrade.h"

#include "base/self_path.h"
#include "protocol/discovery.h"
#include "protocol/status_lines.h"
#include "worker/firmware_loading.h"

namespace torvane {

CRunUpgrade::CRunUpgrade(const UpgradeSetup& setup)
    : UpgradeReporter(*setup.clock), setup_(setup), link_(*setup.services, *setup.clock) {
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
  outcome_ = RunOutcome::Running;
  // Reset here so that a run that ends before its transfer cannot inherit Complete from an earlier
  // one.
  transfer_ = TransferOutcome::NotStarted;
  FineTimerScope fine_timer;
  PostToWindow(WM_UPGRADE_ENABLE, 0, 0);
  if (!setup_.ports) {
    m_status = status::kFinding;
    PostStatus(m_status);
  }

  // Every run starts like the first: nothing open, nothing remembered from
  // an earlier run's device.
  link_.CloseMidiPorts();
  link_.ResetMidiState();

  if (setup_.ports) {
    // Found by a survey already: taken as discovery takes a device.
    MidiLinkState& s = link_.state();
    // Ports are stored one higher than given: a pair with in 0 and out 2 becomes 1 and 3.
    s.loaderIn.store(setup_.ports->in + 1, std::memory_order_seq_cst);
    s.loaderOut = setup_.ports->out + 1;
    s.probeFlags = PROBE_FLAG_DEVICE_TAKEN;
    m_status = status::kUpgrading;
    PostStatus(m_status);
    UpgradeDevice();
  } else {
    FindAndUpgrade();
  }

  // A run that found no device still holds NotStarted and so ends as Failed. The outcome is stored
  // before the post, so whoever handles that message already reads the final value.
  outcome_ = transfer_ == TransferOutcome::Complete ? RunOutcome::Complete : RunOutcome::Failed;
  PostToWindow(WM_UPGRADE_ENABLE, 1, 0);
}

void CRunUpgrade::FindAndUpgrade() {
  int attempts = 0;
  for (;;) {
    const int found = FindMidiDevice();
    if (found == FIND_DEVICE_TAKEN) {
      m_status = status::kUpgrading;
      PostStatus(m_status);
      UpgradeDevice();
      break;
    }
    if (found == FIND_CANNOT_WORK) break;
    // Counting comes before the test, so at most MAX_FIND_ATTEMPTS passes run; one that reports it
    // is still switching uses up an attempt too.
    if (++attempts >= MAX_FIND_ATTEMPTS) {
      m_status = status::kNotFound;
      PostStatus(m_status);
      break;
    }
  }
}

int CRunUpgrade::FindMidiDevice() { return RunDiscoveryPass(link_, *this); }

void CRunUpgrade::UpgradeDevice() {
  transfer_ = RunTransfer(
      link_, *this, [this] { return LoadFirmwareImage(); }, setup_.limits);
}

void CRunUpgrade::SendFirmwareBlocks(const std::uint8_t* packed) {
  transfer_ = SendBlocks(link_, *this, packed, setup_.limits);
}

void CRunUpgrade::SetProgressRange(std::uint32_t count) {
  // The qualifier is needed: the member of the same name would otherwise hide the free function.
  torvane::PostProgressRange(link_.state(), *this, count);
}

PackedFirmware CRunUpgrade::LoadFirmwareImage() {
  std::filesystem::path path = setup_.image_path;
  if (path.empty()) {
    path = SelfExecutablePath();
    if (path.empty()) {
      m_status = status::kNoExecutablePath;
      PostStatus(m_status);
      return {};
    }
  }
  return torvane::LoadFirmwareImage(path, *this);
}

void CRunUpgrade::ShowStatus(const std::wstring& text) {
  // The message carries a bare pointer, so the copy stays owned here until Post returns true; with
  // no window or a refused post, it is freed on return.
  auto copy = std::make_unique<StatusText>(text);
  UpgradeWindow* window = GetMainWnd();
  if (window != nullptr &&
      window->Post(WM_UPGRADE_STATUS, 0, reinterpret_cast<std::intptr_t>(copy.get()))) {
    copy.release();  // the window owns it now
  }
}

void CRunUpgrade::PostProgressRange(std::uint32_t low, std::uint32_t high) {
  PostToWindow(WM_UPGRADE_RANGE, low, static_cast<std::intptr_t>(high));
}

void CRunUpgrade::PostProgressPos(std::uint32_t position) {
  // Called by the transfer on this thread, after it has counted the block.
  PostToWindow(WM_UPGRADE_POS, position, static_cast<std::intptr_t>(link_.state().remaining));
}

void CRunUpgrade::PostToWindow(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
  if (UpgradeWindow* window = GetMainWnd()) window->Post(message, wParam, lParam);
}

}  // namespace torvane
