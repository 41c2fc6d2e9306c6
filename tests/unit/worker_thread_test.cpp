// The worker as a thread: start messages, the order of what it posts, and the
// ownership of status texts on their way to the window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/status_lines.h"
#include "tests/unit/upgrade_rig.h"
#include "worker/message_queue_window.h"
#include "worker/run_upgrade.h"

namespace torvane {
namespace {

using testing::Ports;
using testing::RunRecord;
using testing::SamplePayload;
using testing::UpgradeRig;
using namespace std::chrono_literals;

// Waits for the worker's messages until `runs` runs have ended.
RunRecord Collect(MessageQueueWindow& window, int runs) {
  RunRecord all;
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

TEST(WorkerThread, TwoQuickStartsGiveTwoCompleteRunsInOrder) {
  UpgradeRig rig(Ports(1, 1));
  SimDeviceOptions options;
  options.start_in_loader = true;
  rig.Plug(options);
  rig.SetPayload(SamplePayload(64));
  CRunUpgrade& worker = rig.worker();
  ASSERT_TRUE(worker.CreateThread());

  EXPECT_TRUE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));
  EXPECT_TRUE(worker.PostThreadMessage(WM_START_UPGRADE, 0, 0));
  const RunRecord record = Collect(rig.window(), 2);

  const std::vector<std::wstring> one_run = {status::kFinding, status::kUpgrading,
                                             L"firmware.bin",  status::LoadingBytes(64),
                                             status::kSending, status::kComplete};
  std::vector<std::wstring> two_runs = one_run;
  two_runs.insert(two_runs.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(record.lines, two_runs);
  EXPECT_EQ(record.enables, (std::vector<std::uintptr_t>{0, 1, 0, 1}));
  EXPECT_EQ(worker.last_outcome(), RunOutcome::Complete);
}

TEST(WorkerThread, APostAfterQuitFails) {
  UpgradeRig rig(Ports(1, 1));
  CRunUpgrade& worker = rig.worker();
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
  EXPECT_EQ(lone.worker.last_outcome(), RunOutcome::Failed);
  EXPECT_EQ(lone.sim.virtual_clock()->Sleeps().size(), 2u);  // "Finding..." and the no-device line
}

}  // namespace
}  // namespace torvane
