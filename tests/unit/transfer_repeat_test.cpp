// A device that answers a message twice. Answers carry no block number, so
// a repeat taken for the next block's answer would hide what the device did
// with that block; the tool counts answers against the messages that asked
// for one instead of judging them by their timing, and charges no pause to
// any block for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/upgrade/status_lines.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::Ports;
using testing::SamplePayload;
using testing::UpgradeRig;

// 200 bytes pack to 229: blocks 8 (first) down to 1. The loader receives
// #1 PROBE_1, #2 PROBE_2, #3 PROBE_2 on the pair opened for the transfer,
// #4 the start message, #5 block 8, #6 block 7, #7 block 6, #8 block 5, ...
// #11 block 2, #12 block 1.
constexpr std::size_t kPayload = 200;
constexpr std::uint32_t kMsgStart = 4;
constexpr std::uint32_t kMsgBlock8 = 5;
constexpr std::uint32_t kMsgBlock6 = 7;
constexpr std::uint32_t kMsgBlock2 = 11;
constexpr std::uint32_t kMsgBlock1 = 12;
constexpr std::uint32_t kBlock5 = 5;
constexpr std::uint32_t kBlock1 = 1;

struct RepeatCase {
  const char* name;
  SimLatency latency;
  std::function<void(SimDeviceOptions&)> faults;
  TransferOutcome outcome;
};

SimReplyFaultRule RepeatLate(std::uint32_t message, Clock::Duration after) {
  return {message, SimReplyFault::kRepeatLate, after};
}
SimReplyFaultRule Late(std::uint32_t message, Clock::Duration by) {
  return {message, SimReplyFault::kLate, by};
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
         o.reply_faults = {{kMsgBlock6, SimReplyFault::kDuplicate}};
       },
       TransferOutcome::kAnswerRepeated},
      {"repeat right behind the answer, instant link", none,
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgBlock6, SimReplyFault::kDuplicate}};
       },
       TransferOutcome::kAnswerRepeated},
      {"start answer repeated", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgStart, SimReplyFault::kDuplicate}};
       },
       TransferOutcome::kAnswerRepeated},
      {"repeat taken for the next block's answer", usb,
       [](SimDeviceOptions& o) { o.reply_faults = {RepeatLate(kMsgBlock6, 2ms)}; },
       TransferOutcome::kAnswerRepeated},
      // The refusals of block 5 are then taken for block 4's answers, and
      // block 4, out of turn for the device, is refused too.
      {"repeat taken for the answer to a block refused four times", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {RepeatLate(kMsgBlock6, 2ms)};
         o.refuse_blocks = {{kBlock5, 4}};
       },
       TransferOutcome::kBlockRefused},
      // The hardest one: the repeat is taken for the last block's answer,
      // and only the answer too many that follows shows it.
      {"repeat taken for the last block's answer, which was a refusal", usb,
       [](SimDeviceOptions& o) {
         o.reply_faults = {RepeatLate(kMsgBlock2, 2ms)};
         o.refuse_blocks = {{kBlock1, 4}};
       },
       TransferOutcome::kAnswerRepeated},
      {"repeat taken for the last block's answer", usb,
       [](SimDeviceOptions& o) { o.reply_faults = {RepeatLate(kMsgBlock2, 2ms)}; },
       TransferOutcome::kAnswerRepeated},
      // Without a repeat the same rig completes: the cases above fail for
      // the repeat, not for the rig.
      {"no repeat", usb, [](SimDeviceOptions&) {}, TransferOutcome::kComplete},
      {"no repeat, a block refused three times", usb,
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{kBlock5, 3}};
       },
       TransferOutcome::kComplete},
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
    rig.setup().limits.block_reply_limit = 200ms;
    const testing::RunRecord run = rig.Run();

    EXPECT_EQ(rig.result().transfer, c.outcome);
    const bool complete = c.outcome == TransferOutcome::kComplete;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(), complete ? status::kComplete : status::kError);
    const SimDeviceReport report = rig.device().Report();
    if (complete) {
      EXPECT_EQ(report.payload, rig.payload());
    }
    EXPECT_EQ(rig.result().outcome == RunOutcome::kComplete, complete);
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
    ASSERT_EQ(rig.result().transfer, TransferOutcome::kComplete);

    // From the first block out to the last block out.
    const auto calls = rig.sim().CallLog();
    const auto is_block = [](const SimCall& c) {
      return c.kind == SimCallKind::kOutLongMsg && c.bytes.size() > 9;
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

// The transfer's last line against what the device holds: a healthy device
// always gets "Complete!!!", whatever the timing of its answers within the
// limits; a device that repeats an answer never gets it, when the repeat and
// the answers come within the closing quiet period.

struct Outcome {
  TransferOutcome transfer;
  std::wstring last_line;
  bool holds_payload;
  Clock::Duration took;
};

// `before` may plant a peer beside the device; it lives as long as the run.
Outcome Upgrade(const SimLatency& latency, const SimDeviceOptions& device,
                const std::function<std::unique_ptr<testing::Trigger>(UpgradeRig&)>& before = {}) {
  SimServicesOptions ports = Ports(1, 1);
  ports.latency = latency;
  UpgradeRig rig(ports);
  rig.Plug(device);
  rig.SetPayload(SamplePayload(kPayload));
  const std::unique_ptr<testing::Trigger> planted = before ? before(rig) : nullptr;
  const Clock::Duration began = rig.sim().Now();
  const testing::RunRecord run = rig.Run();
  Outcome outcome{rig.result().transfer, run.lines.empty() ? L"" : run.lines.back(),
                  rig.device().Report().payload == rig.payload(), rig.sim().Now() - began};
  // Whatever the timing, "Complete!!!" only for a device that holds it.
  EXPECT_TRUE(outcome.last_line != status::kComplete || outcome.holds_payload)
      << "\"Complete!!!\" for a device without the firmware";
  return outcome;
}

SimDeviceOptions Loader() {
  SimDeviceOptions device;
  device.start_in_loader = true;
  device.reply_delay = 1ms;
  return device;
}

const std::vector<std::pair<const char*, SimLatency>>& Links() {
  static const std::vector<std::pair<const char*, SimLatency>> links = {
      {"instant", SimLatency::None()},
      {"usb", SimLatency::Fixed(1ms)},
      {"din", SimLatency::Din()},
  };
  return links;
}

// Slow answers, then quick ones: a loader that erases as blocks arrive and
// then no longer needs to. Timing alone never fails a run.
TEST(TransferVerdict, AHealthyLoaderCompletesWhateverItsAnswerTimes) {
  struct Case {
    const char* name;
    std::vector<SimReplyFaultRule> delays;
  };
  std::vector<SimReplyFaultRule> slow_but_last;
  for (std::uint32_t m = kMsgBlock8; m <= kMsgBlock2; ++m) slow_but_last.push_back(Late(m, 20ms));
  std::vector<SimReplyFaultRule> alternating;
  for (std::uint32_t m = kMsgBlock8; m <= kMsgBlock1; ++m)
    alternating.push_back(Late(m, m % 2 == 0 ? 40ms : 0ms));
  const std::vector<Case> cases = {
      {"20 ms over blocks 8 to 2, the last at once", slow_but_last},
      {"slow and quick in turn", alternating},
      {"the start message erases for 60 s", {Late(kMsgStart, 60s)}},
      {"the first block erases for 15 s", {Late(kMsgBlock8, 15s)}},
      {"the first block erases for 60 s, a sector on block 2",
       {Late(kMsgBlock8, 60s), Late(kMsgBlock2, 3s)}},
      {"a sector erase on the last block", {Late(kMsgBlock1, 4s)}},
  };
  for (const auto& [link, latency] : Links()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(link) + ": " + c.name);
      SimDeviceOptions device = Loader();
      device.reply_faults = c.delays;
      const Outcome outcome = Upgrade(latency, device);
      EXPECT_EQ(outcome.transfer, TransferOutcome::kComplete);
      EXPECT_EQ(outcome.last_line, status::kComplete);
      EXPECT_TRUE(outcome.holds_payload);
    }
  }
}

TEST(TransferVerdict, TheFirstBlockIsGivenTheStartMessagesLimit) {
  SimDeviceOptions device = Loader();
  device.reply_faults = {Late(kMsgBlock8, 120s + 10ms)};
  const Outcome outcome = Upgrade(SimLatency::Fixed(1ms), device);
  EXPECT_EQ(outcome.transfer, TransferOutcome::kNoAnswer);
  EXPECT_EQ(outcome.last_line, status::kNoAnswer);
}

// A repeat of any block's answer, at any delay within the closing quiet
// period, with the device's own answers to the blocks after it bad news: the
// last block refused (its refusal late), or no answer to the last block at
// all. The repeat stands in for an answer the tool would otherwise miss.
TEST(TransferVerdict, ARepeatedAnswerNeverEndsInComplete) {
  struct Then {
    const char* name;
    std::function<void(SimDeviceOptions&)> apply;
  };
  const std::vector<Then> thens = {
      {"the last block refused, its refusal 60 ms late",
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{1, 4}};
         o.reply_faults.push_back(Late(kMsgBlock1, 60ms));
       }},
      {"the last block refused",
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{1, 4}};
       }},
      {"silent on the last block", [](SimDeviceOptions& o) { o.silent_after_block = 7; }},
      {"all accepted", [](SimDeviceOptions&) {}},
  };
  const std::uint32_t repeated[] = {kMsgStart, kMsgBlock8 + 3, kMsgBlock2};
  const Clock::Duration after[] = {0ms, 1ms, 4ms, 30ms, 120ms};
  for (const auto& [link, latency] : Links()) {
    for (const Then& then : thens) {
      for (const std::uint32_t message : repeated) {
        for (const Clock::Duration delay : after) {
          SCOPED_TRACE(std::string(link) + ": message " + std::to_string(message) +
                       " repeated after " + std::to_string(delay.count()) + " us, then " +
                       then.name);
          SimDeviceOptions device = Loader();
          device.reply_faults = {RepeatLate(message, delay)};
          then.apply(device);
          const Outcome outcome = Upgrade(latency, device);
          EXPECT_NE(outcome.last_line, status::kComplete);
          EXPECT_NE(outcome.transfer, TransferOutcome::kComplete);
        }
      }
    }
  }
}

// An output that holds every message past the send limit before it is
// reset, while the message has in fact left: the device's answer to it is
// its genuine answer, not one too many.
TEST(TransferVerdict, AMessageHeldPastTheSendLimitIsStillAnswered) {
  const Outcome outcome = Upgrade(SimLatency::Fixed(1ms), Loader(), [](UpgradeRig& rig) {
    // From the start message on; discovery's probes go out as usual.
    return std::make_unique<testing::Trigger>(rig.sim(), 0, 0, kMsgStart - 1,
                                              [](SimMidiServices& sim) { sim.StallOutput(0); });
  });
  EXPECT_EQ(outcome.transfer, TransferOutcome::kComplete);
  EXPECT_EQ(outcome.last_line, status::kComplete);
  EXPECT_TRUE(outcome.holds_payload);
}

}  // namespace
}  // namespace torvane
