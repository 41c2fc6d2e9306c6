// The dialog's worker: a run's events as the dialog's messages, the worker as
// a thread (start messages, the order of what it posts), and the ownership
// of status texts on their way to the window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apps/dialog/worker/message_queue_window.h"
#include "apps/dialog/worker/run_upgrade.h"
#include "core/upgrade/status_lines.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Ports;
using testing::SamplePayload;
using testing::UpgradeRig;
using namespace std::chrono_literals;

// The dialog's worker over a rig's machine and image, posting to a queue.
struct RigWorker {
  explicit RigWorker(UpgradeRig& rig) : worker(Setup(rig)) { worker.SetMainWnd(&window); }
  static UpgradeSetup Setup(UpgradeRig& rig) {
    UpgradeSetup setup = rig.setup();
    setup.services = &rig.sim();
    setup.clock = &rig.sim().clock();
    return setup;
  }
  MessageQueueWindow window;
  CRunUpgrade worker;
};

// One device, in its loader, and a payload of `bytes` for it.
void PlugLoader(UpgradeRig& rig, std::size_t bytes) {
  SimDeviceOptions options;
  options.start_in_loader = true;
  rig.Plug(options);
  rig.SetPayload(SamplePayload(bytes));
}

// What the worker posted, in order.
struct Posted {
  std::vector<std::uint32_t> order;  // message numbers
  std::vector<std::wstring> lines;
  std::vector<std::uintptr_t> enables;
};

// Waits for the worker's messages until `runs` runs have ended.
Posted Collect(MessageQueueWindow& window, int runs) {
  Posted all;
  while (runs > 0) {
    auto message = window.Next(10s);
    if (!message) {
      ADD_FAILURE() << "the worker went quiet";
      break;
    }
    all.order.push_back(message->message);
    if (message->message == WM_UPGRADE_STATUS) all.lines.push_back(*message->text);
    if (message->message == WM_UPGRADE_ENABLE) {
      all.enables.push_back(message->wParam);
      if (message->wParam == 1) --runs;
    }
  }
  return all;
}

// A complete run of a 64-byte payload (74 packed bytes: blocks of 32, 32
// and 10) as the dialog sees it: Start disabled first and enabled last, the
// range once the image is loaded, then the position at 0 and after each block.
TEST(WorkerMessages, ACompleteRunAsTheDialogSeesIt) {
  UpgradeRig rig(Ports(1, 1));
  PlugLoader(rig, 64);
  RigWorker w(rig);

  w.worker.OnStartUpgrade(0, 0);

  struct Message {
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;  // for a status line: 1, with the text in `line`
    std::wstring line;
  };
  std::vector<Message> posted;
  while (auto message = w.window.Next(0ms)) {
    if (message->message == WM_UPGRADE_STATUS) {
      posted.push_back({message->message, message->wParam, 1, *message->text});
    } else {
      posted.push_back({message->message, message->wParam, message->lParam, L""});
    }
  }
  const auto status = [](const std::wstring& line) {
    return Message{WM_UPGRADE_STATUS, 0, 1, line};
  };
  const std::vector<Message> expected = {
      {WM_UPGRADE_ENABLE, 0, 0, L""},
      status(L"Finding MIDI device..."),
      status(L"Device Firmware Upgrade..."),
      status(L"firmware.bin"),
      status(L"Loading firmware data 64 Bytes"),
      {WM_UPGRADE_RANGE, 0, 74, L""},
      {WM_UPGRADE_POS, 0, 0, L""},
      status(L"Sending data..."),
      {WM_UPGRADE_POS, 32, 0, L""},
      {WM_UPGRADE_POS, 64, 0, L""},
      {WM_UPGRADE_POS, 74, 0, L""},
      status(L"Complete!!!"),
      {WM_UPGRADE_ENABLE, 1, 0, L""},
  };
  ASSERT_EQ(posted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted[i].message, expected[i].message);
    EXPECT_EQ(posted[i].wParam, expected[i].wParam);
    EXPECT_EQ(posted[i].lParam, expected[i].lParam);
    EXPECT_EQ(posted[i].line, expected[i].line);
  }
  EXPECT_EQ(w.worker.last_outcome(), RunOutcome::kComplete);
  EXPECT_EQ(w.worker.last_transfer(), TransferOutcome::kComplete);
}

TEST(WorkerThread, TwoQuickStartsGiveTwoCompleteRunsInOrder) {
  UpgradeRig rig(Ports(1, 1));
  PlugLoader(rig, 64);
  RigWorker w(rig);
  CRunUpgrade& worker = w.worker;
  ASSERT_TRUE(worker.CreateThread());

  EXPECT_TRUE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));
  EXPECT_TRUE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));
  const Posted record = Collect(w.window, 2);

  const std::vector<std::wstring> one_run = {status::kFinding, status::kUpgrading,
                                             L"firmware.bin",  status::LoadingBytes(64),
                                             status::kSending, status::kComplete};
  std::vector<std::wstring> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(record.lines, two_runs);
  EXPECT_EQ(record.enables, (std::vector<std::uintptr_t>{0, 1, 0, 1}));
  EXPECT_EQ(worker.last_outcome(), RunOutcome::kComplete);
}

TEST(WorkerThread, APostAfterQuitFails) {
  UpgradeRig rig(Ports(1, 1));
  RigWorker w(rig);
  CRunUpgrade& worker = w.worker;
  EXPECT_FALSE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));  // not started yet
  ASSERT_TRUE(worker.CreateThread());
  worker.QuitAndJoin();
  EXPECT_FALSE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));
}

// A worker over a machine of its own, without a thread: the test calls it.
struct LoneWorker {
  explicit LoneWorker(SimServicesOptions ports) : sim(std::move(ports)), worker(Setup(sim)) {}
  static UpgradeSetup Setup(SimMidiServices& services) {
    UpgradeSetup setup;
    setup.services = &services;
    setup.clock = &services.clock();
    return setup;
  }
  SimMidiServices sim;
  CRunUpgrade worker;
};

// Lines of different lengths, each telling its place.
std::wstring Line(int i) {
  return L"line " + std::to_wstring(i) + std::wstring(static_cast<std::size_t>(i % 37), L'x');
}

TEST(StatusText, LinesPostedInQuickSuccessionArriveWholeAndInOrder) {
  MessageQueueWindow window;
  LoneWorker lone(Ports(0, 0));
  CRunUpgrade& worker = lone.worker;
  worker.SetMainWnd(&window);

  std::thread poster([&] {
    std::wstring text;
    for (int i = 0; i < 200; ++i) {
      text = Line(i);
      worker.PostStatus(text);
      text.assign(300, L'#');  // the poster reuses its string at once
    }
  });
  poster.join();

  for (int i = 0; i < 200; ++i) {
    auto message = window.Next(1s);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->message, WM_UPGRADE_STATUS);
    EXPECT_EQ(*message->text, Line(i));
  }
  EXPECT_FALSE(window.Next(0ms));
}

TEST(StatusText, ALinePostedAfterTheWindowWentIsDroppedAndStillPauses) {
  MessageQueueWindow window;
  LoneWorker lone(Ports(0, 0));
  CRunUpgrade& worker = lone.worker;
  worker.SetMainWnd(&window);

  worker.PostStatus(L"queued, never read");  // released when the window closes
  window.Close();
  worker.PostStatus(L"too late");  // released at once by the poster (LeakSanitizer checks both)

  EXPECT_FALSE(window.Next(0ms));
  const auto pauses = lone.sim.virtual_clock()->Sleeps();
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[1].length, 10ms);
}

TEST(StatusText, AWorkerWithoutAWindowStillRunsAndPauses) {
  LoneWorker lone(Ports(0, 1));
  lone.worker.OnStartUpgrade(0, 0);
  EXPECT_EQ(lone.worker.last_outcome(), RunOutcome::kFailed);
  EXPECT_EQ(lone.sim.virtual_clock()->Sleeps().size(), 2u);  // "Finding..." and the no-device line
}

// The worker's own steps, called one at a time: a pass that takes the
// loader, then the transfer to it, which leaves the device holding the
// payload.
TEST(WorkerSteps, APassTakesTheLoaderAndTheTransferCompletes) {
  UpgradeRig rig(Ports(2, 2));
  PlugLoader(rig, 300);
  RigWorker w(rig);

  ASSERT_EQ(w.worker.FindMidiDevice(), kFindDeviceTaken);
  w.worker.UpgradeDevice();

  EXPECT_EQ(w.worker.last_transfer(), TransferOutcome::kComplete);
  const auto report = rig.device().Report();
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(report.payload, rig.payload());
}

// Without a device taken there is nothing to send the blocks to: nothing is
// sent, and the transfer has not started.
TEST(WorkerSteps, NoBlocksWithoutATakenDevice) {
  UpgradeRig rig(Ports(1, 1));
  rig.SetPayload(SamplePayload(64));
  RigWorker w(rig);
  const std::uint8_t packed[32] = {};

  w.worker.SendFirmwareBlocks(packed);

  EXPECT_EQ(w.worker.last_transfer(), TransferOutcome::kNotStarted);
  EXPECT_FALSE(w.window.Next(0ms));
}

// The bar's range for a byte count: the count halved until it fits 16 bits.
TEST(WorkerSteps, TheProgressRangeFitsSixteenBits) {
  const struct {
    std::uint32_t count;
    std::intptr_t high;
  } cases[] = {
      {0, 0},
      {4682, 4682},
      {65535, 65535},
      {65536, 32768},       // one halving
      {74565, 37282},       // 0x12345 >> 1
      {300000, 37500},      // >> 3
      {0xFFFFFFFF, 65535},  // >> 16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    LoneWorker lone(Ports(0, 0));
    MessageQueueWindow window;
    lone.worker.SetMainWnd(&window);

    lone.worker.SetProgressRange(c.count);

    const auto message = window.Next(0ms);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->message, static_cast<std::uint32_t>(WM_UPGRADE_RANGE));
    EXPECT_EQ(message->wParam, 0u);
    EXPECT_EQ(message->lParam, c.high);
    EXPECT_FALSE(window.Next(0ms));
  }
}

}  // namespace
}  // namespace torvane
