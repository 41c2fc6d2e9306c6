// A repeated answer on a link with a round trip of its own (USB-like, 1 ms
// each way): the tool tells it from the next block's answer by its timing
// instead of pausing before every block. Whatever the device does with the
// block after the repeat must show in the outcome, and the settle pause is
// paid only until the round trip is known.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/upgrade_rig.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::CountPauses;
using testing::Ports;
using testing::SamplePayload;
using testing::UpgradeRig;

// 200 bytes pack to 229: blocks 8 (first) down to 1. The loader receives
// #1 PROBE_1, #2 PROBE_2, #3 the start message, #4 block 8, #5 block 7,
// #6 block 6, #7 block 5, ...
constexpr std::size_t kPayload = 200;
constexpr std::uint32_t kMsgBlock6 = 6;
constexpr std::uint32_t kBlock5 = 5;

struct RepeatCase {
  const char* name;
  std::function<void(SimDeviceOptions&)> faults;
  TransferOutcome outcome;
  bool payload_arrives;
};

TEST(TransferRepeat, RepeatedAnswerIsNotTakenForTheNextBlocksOnATimedLink) {
  const std::vector<RepeatCase> cases = {
      {"repeat alone", [](SimDeviceOptions&) {}, TransferOutcome::Complete, true},
      {"repeat, then the next block refused once", [](SimDeviceOptions& o) { o.refuse_blocks = {{kBlock5, 1}}; },
       TransferOutcome::Complete, true},
      {"repeat, then the next block refused four times",
       [](SimDeviceOptions& o) { o.refuse_blocks = {{kBlock5, 4}}; }, TransferOutcome::BlockRefused, false},
      {"repeat, then the device falls silent", [](SimDeviceOptions& o) { o.silent_after_block = 3; },
       TransferOutcome::NoAnswer, false},
      {"repeat, then the next answer dropped",
       [](SimDeviceOptions& o) { o.reply_faults.push_back({kMsgBlock6 + 1, SimReplyFault::Drop}); },
       TransferOutcome::NoAnswer, false},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimServicesOptions ports = Ports(1, 1);
    ports.latency = SimLatency::Fixed(1ms);
    UpgradeRig rig(ports);
    SimDeviceOptions device;
    device.start_in_loader = true;
    device.reply_faults = {{kMsgBlock6, SimReplyFault::Duplicate}};
    c.faults(device);
    rig.Plug(device);
    rig.SetPayload(SamplePayload(kPayload));
    rig.setup().limits.blockReplyLimit = 200ms;
    rig.Run();

    EXPECT_EQ(rig.worker().last_transfer(), c.outcome);
    const SimDeviceReport report = rig.device().Report();
    EXPECT_EQ(report.completed && report.payload == rig.payload(), c.payload_arrives);
    // The settle before arming comes only before the first two blocks; after
    // that the round trip is known and a repeat is told by its timing.
    EXPECT_LE(CountPauses(rig.clock(), rig.setup().limits.answerSettle), 2u);
  }
}

}  // namespace
}  // namespace torvane
