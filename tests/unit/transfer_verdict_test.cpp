// The transfer's last line against what the device holds: a healthy device
// always gets "Complete!!!", whatever the timing of its answers within the
// limits; a device that repeats an answer never gets it, when the repeat and
// the answers come within the closing quiet period.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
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
// #1 PROBE_1, #2 PROBE_2, #3 the start message, #4 block 8, ... #10 block 2,
// #11 block 1.
constexpr std::size_t kPayload = 200;
constexpr std::uint32_t kMsgStart = 3;
constexpr std::uint32_t kMsgBlock8 = 4;
constexpr std::uint32_t kMsgBlock2 = 10;
constexpr std::uint32_t kMsgBlock1 = 11;

SimReplyFaultRule Late(std::uint32_t message, Clock::Duration by) {
  return {message, SimReplyFault::Late, by};
}
SimReplyFaultRule RepeatLate(std::uint32_t message, Clock::Duration after) {
  return {message, SimReplyFault::RepeatLate, after};
}

struct Outcome {
  TransferOutcome transfer;
  std::wstring last_line;
  bool holds_payload;
  Clock::Duration took;
};

// `before` may plant a peer beside the device; it lives as long as the run.
Outcome Upgrade(
    const SimLatency& latency, const SimDeviceOptions& device,
    const std::function<std::unique_ptr<testing::Trigger>(UpgradeRig&)>& before = {}) {
  SimServicesOptions ports = Ports(1, 1);
  ports.latency = latency;
  UpgradeRig rig(ports);
  rig.Plug(device);
  rig.SetPayload(SamplePayload(kPayload));
  const std::unique_ptr<testing::Trigger> planted = before ? before(rig) : nullptr;
  const Clock::Duration began = rig.sim().Now();
  const testing::RunRecord run = rig.Run();
  Outcome outcome{rig.worker().last_transfer(), run.lines.empty() ? L"" : run.lines.back(),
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
      EXPECT_EQ(outcome.transfer, TransferOutcome::Complete);
      EXPECT_EQ(outcome.last_line, status::kComplete);
      EXPECT_TRUE(outcome.holds_payload);
    }
  }
}

TEST(TransferVerdict, TheFirstBlockIsGivenTheStartMessagesLimit) {
  SimDeviceOptions device = Loader();
  device.reply_faults = {Late(kMsgBlock8, 120s + 10ms)};
  const Outcome outcome = Upgrade(SimLatency::Fixed(1ms), device);
  EXPECT_EQ(outcome.transfer, TransferOutcome::NoAnswer);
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
      {"the last block refused", [](SimDeviceOptions& o) { o.refuse_blocks = {{1, 4}}; }},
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
          EXPECT_NE(outcome.transfer, TransferOutcome::Complete);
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
  EXPECT_EQ(outcome.transfer, TransferOutcome::Complete);
  EXPECT_EQ(outcome.last_line, status::kComplete);
  EXPECT_TRUE(outcome.holds_payload);
}

}  // namespace
}  // namespace torvane
