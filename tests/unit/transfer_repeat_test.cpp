// A device that answers a message twice. Answers carry no block number, so
// a repeat taken for the next block's answer would hide what the device did
// with that block; the tool counts answers against the messages that asked
// for one instead of judging them by their timing, and charges no pause to
// any block for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol/status_lines.h"
#include "tests/unit/upgrade_rig.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Ports;
using testing::SamplePayload;
using testing::UpgradeRig;

// 200 bytes pack to 229: blocks 8 (first) down to 1. The loader receives
// #1 PROBE_1, #2 PROBE_2, #3 the start message, #4 block 8, #5 block 7,
// #6 block 6, #7 block 5, ... #10 block 2, #11 block 1.
constexpr std::size_t kPayload = 200;
constexpr std::uint32_t kMsgStart = 3;
constexpr std::uint32_t kMsgBlock6 = 6;
constexpr std::uint32_t kMsgBlock2 = 10;
constexpr std::uint32_t kBlock5 = 5;
constexpr std::uint32_t kBlock1 = 1;

struct RepeatCase {
  const char* name;
  SimLatency latency;
  std::function<void(SimDeviceOptions&)> faults;
  TransferOutcome outcome;
};

SimReplyFaultRule RepeatLate(std::uint32_t message, Clock::Duration after) {
  return {message, SimReplyFault::RepeatLate, after};
}

TEST(TransferRepeat, ARepeatedAnswerEndsTheRunAndNeverCompletes) {
  // On the USB-like link a block's round trip is 2 ms plus the device's
  // 1 ms: a repeat 2 ms behind its answer arrives after the next block was
  // armed and is taken for its answer.
  const SimLatency usb = SimLatency::Fixed(1ms);
  const SimLatency none = SimLatency::None();
  const std::vector<RepeatCase> cases = {
      {"repeat right behind the answer", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgBlock6, SimReplyFault::Duplicate}};
       },
       TransferOutcome::AnswerRepeated},
      {"repeat right behind the answer, instant link", none,
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgBlock6, SimReplyFault::Duplicate}};
       },
       TransferOutcome::AnswerRepeated},
      {"start answer repeated", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgStart, SimReplyFault::Duplicate}};
       },
       TransferOutcome::AnswerRepeated},
      {"repeat taken for the next block's answer", usb,
       [](SimDeviceOptions& o) { o.reply_faults = {RepeatLate(kMsgBlock6, 2ms)}; },
       TransferOutcome::AnswerRepeated},
      // The refusals of block 5 are then taken for block 4's answers, and
      // block 4, out of turn for the device, is refused too.
      {"repeat taken for the answer to a block refused four times", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {RepeatLate(kMsgBlock6, 2ms)};
         o.refuse_blocks = {{kBlock5, 4}};
       },
       TransferOutcome::BlockRefused},
      // The hardest one: the repeat is taken for the last block's answer,
      // and only the answer too many that follows shows it.
      {"repeat taken for the last block's answer, which was a refusal", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {RepeatLate(kMsgBlock2, 2ms)};
         o.refuse_blocks = {{kBlock1, 4}};
       },
       TransferOutcome::AnswerRepeated},
      {"repeat taken for the last block's answer", usb,
       [](SimDeviceOptions& o) { o.reply_faults = {RepeatLate(kMsgBlock2, 2ms)}; },
       TransferOutcome::AnswerRepeated},
      // Without a repeat the same rig completes: the cases above fail for
      // the repeat, not for the rig.
      {"no repeat", usb, [](SimDeviceOptions&) {}, TransferOutcome::Complete},
      {"no repeat, a block refused three times", usb,
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{kBlock5, 3}};
       },
       TransferOutcome::Complete},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimServicesOptions ports = Ports(1, 1);
    ports.latency = c.latency;
    UpgradeRig rig(ports);
    SimDeviceOptions device;
    device.start_in_loader = true;
    device.reply_delay = 1ms;
    c.faults(device);
    rig.Plug(device);
    rig.SetPayload(SamplePayload(kPayload));
    rig.setup().limits.blockReplyLimit = 200ms;
    const testing::RunRecord run = rig.Run();

    EXPECT_EQ(rig.worker().last_transfer(), c.outcome);
    const bool complete = c.outcome == TransferOutcome::Complete;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), complete ? status::kComplete : status::kError);
    const SimDeviceReport report = rig.device().Report();
    if (complete) {
      EXPECT_EQ(report.payload, rig.payload());
    }
    EXPECT_EQ(rig.worker().last_outcome() == RunOutcome::Complete, complete);
  }
}

// Between one block's answer and the next block's send the worker pauses for
// nothing: the only pauses of the block loop are the status lines' 10 ms.
TEST(TransferRepeat, NoPauseIsChargedToAnyBlock) {
  for (const SimLatency latency :
       {SimLatency::None(), SimLatency::Fixed(62us), SimLatency::Fixed(1ms)}) {
    SCOPED_TRACE(latency.one_way.count());
    SimServicesOptions ports = Ports(1, 1);
    ports.latency = latency;
    UpgradeRig rig(ports);
    SimDeviceOptions device;
    device.start_in_loader = true;
    device.reply_delay = 0ms;
    rig.Plug(device);
    rig.SetPayload(SamplePayload(kPayload));
    rig.Run();
    ASSERT_EQ(rig.worker().last_transfer(), TransferOutcome::Complete);

    // From the first block out to the last block out.
    const auto calls = rig.sim().CallLog();
    const auto is_block = [](const SimCall& c) {
      return c.kind == SimCallKind::OutLongMsg && c.bytes.size() > 9;
    };
    const auto first = std::find_if(calls.begin(), calls.end(), is_block);
    const auto last = std::find_if(calls.rbegin(), calls.rend(), is_block);
    ASSERT_NE(first, calls.end());
    const auto sleeps = rig.clock().Sleeps();
    const auto in_loop = std::count_if(sleeps.begin(), sleeps.end(), [&](const SimClock::Pause& p) {
      return p.at >= first->at && p.at < last->at && p.length != 10ms;
    });
    EXPECT_EQ(in_loop, 0) << "pauses between blocks";
  }
}

}  // namespace
}  // namespace torvane
