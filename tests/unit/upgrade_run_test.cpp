// Whole runs of the worker against the simulated device: discovery, the
// transfer, progress and every status line.
#include <gtest/gtest.h>

#include "core/upgrade/discovery.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/transfer.h"
#include "core/wire/message_formats.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::CountCalls;
using testing::CountPauses;
using testing::Ports;
using testing::RecordingReporter;
using testing::RunEvent;
using testing::RunRecord;
using testing::SamplePayload;
using testing::SentMessages;
using testing::UpgradeRig;
using namespace std::chrono_literals;

// Wraps a braced list so it can stand inside EXPECT_EQ: the macro would split a bare list at its
// commas, but the parentheses of this call keep it whole.
std::vector<std::wstring> Lines(std::initializer_list<std::wstring> lines) { return lines; }

// The status lines of a run that succeeds, in the order they must appear. The count is in payload
// bytes, before packing: a 200-byte payload is announced as 200 although 229 packed bytes travel.
std::vector<std::wstring> CompleteRun(std::size_t payload_bytes) {
  return {status::kFinding, status::kUpgrading,
          L"firmware.bin",  status::LoadingBytes(static_cast<std::uint32_t>(payload_bytes)),
          status::kSending, status::kComplete};
}

// Options for a device that is already in its loader, so the run needs no switch. The output comes
// first here, the reverse of MidiPortPair: Loader(1, 0) is the pair {0, 1}.
SimDeviceOptions Loader(std::uint32_t output = 0, std::uint32_t input = 0) {
  SimDeviceOptions options;
  options.start_in_loader = true;
  options.output = output;
  options.input = input;
  return options;
}

// The device sits on the second input and second output, so the run passes only if discovery looks
// beyond the first pair.
TEST(UpgradeRun, ADeviceInItsLoaderReceivesTheWholeFirmware) {
  UpgradeRig rig(Ports(2, 2));
  rig.Plug(Loader(1, 1));
  rig.SetPayload(SamplePayload(1000));

  const RunRecord run = rig.Run();

  EXPECT_EQ(run.lines, CompleteRun(1000));
  EXPECT_EQ(run.ends.size(), 1u);
  EXPECT_EQ(run.order.front(), RunEvent::kStatus);
  // The end event must come once and last, after every status line, so a listener can take it as
  // the close of the run.
  EXPECT_EQ(run.order.back(), RunEvent::kEnd);
  const auto report = rig.device().Report();
  EXPECT_TRUE(report.completed);
  EXPECT_EQ(report.payload, rig.payload());
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(rig.result().outcome, RunOutcome::kComplete);
  // Both counters run down to zero: the last block is numbered 1, and its acceptance takes the
  // number to 0 and leaves no packed bytes.
  EXPECT_EQ(rig.link().state().remaining, 0u);
  EXPECT_EQ(rig.link().state().blockNumber, 0u);
  // The transfer leaves its input open and its output closed.
  EXPECT_EQ(rig.sim().PortsOpen(), 1u);
}

// The device starts outside its loader, on unequal port numbers (output 2, input 0), so a mix-up
// of the two directions would show.
TEST(UpgradeRun, ADeviceInItsApplicationIsSwitchedThenUpgraded) {
  UpgradeRig rig(Ports(3, 3));
  SimDeviceOptions options;
  options.output = 2;
  options.input = 0;
  rig.Plug(options);
  rig.SetPayload(SamplePayload(300));

  const RunRecord run = rig.Run();

  EXPECT_EQ(run.lines, CompleteRun(300));
  // The switch to the loader costs one pause of a second. ASecondRunBehavesLikeTheFirst counts the
  // same pause to prove that no switch took place.
  EXPECT_EQ(CountPauses(rig.clock(), 1000ms), 1u);
  EXPECT_EQ(rig.device().Report().payload, rig.payload());
  EXPECT_EQ(rig.link().state().probeFlags, 3u);
}

// After the switch the device comes back on other ports, and the three cases differ in what
// becomes of the old ones. Only ports that are still listed but cannot be opened add lines; the
// run succeeds in each case.
TEST(UpgradeRun, ADeviceThatReappearsAtOtherPortsIsFound) {
  struct Case {
    SimOldPorts old_ports;
    std::vector<std::wstring> extra_lines;  // of the pass after the switch
  };
  const Case cases[] = {
      {SimOldPorts::kUnlist, {}},
      {SimOldPorts::kStayQuiet, {}},
      // Ports that stay listed but are gone cannot be opened.
      {SimOldPorts::kVanish, {L"Open MIDI In 1 error", L"Open MIDI Out 1 error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.old_ports));
    UpgradeRig rig(Ports(2, 2));
    SimDeviceOptions options;
    options.output = 1;
    options.input = 1;
    options.reenumerate = true;
    options.old_ports = c.old_ports;
    rig.Plug(options);
    rig.SetPayload(SamplePayload(200));

    const RunRecord run = rig.Run();

    std::vector<std::wstring> expected = CompleteRun(200);
    // The errors belong to the pass after the switch, so they go behind the "finding" line and
    // before the "upgrading" line. With kVanish that makes eight lines instead of six.
    expected.insert(expected.begin() + 1, c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(run.lines, expected);
    EXPECT_EQ(rig.device().Report().payload, rig.payload());
  }
}

// Packing adds one byte for each group of up to seven: 65391 bytes make 9342 groups, so 65391 +
// 9342 = 74733. That is 2335 full blocks of 32 and a last one of 13, 2336 in all. The count
// exceeds 16 bits, so range and positions are halved: 74733 >> 1 = 37366.
TEST(UpgradeRun, ProgressRangeAndPositionsFor74733PackedBytes) {
  UpgradeRig rig(Ports(1, 1));
  rig.Plug(Loader());
  rig.SetPayload(SamplePayload(65391));  // packs to 74,733 bytes

  const RunRecord run = rig.Run();

  ASSERT_EQ(run.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 37366}}));
  // One position at zero before the first block, then one after each block.
  ASSERT_EQ(run.positions.size(), 2336u + 1);
  EXPECT_EQ(run.positions[0], 0u);
  // A full block moves the halved position by 32 / 2 = 16. ASSERT stops at the first mismatch
  // instead of reporting thousands. The last position is left out because its block is short: it
  // is 37366, where 16 * 2336 would give 37376.
  for (std::size_t i = 1; i < 2336; ++i) ASSERT_EQ(run.positions[i], 16u * i) << i;
  EXPECT_EQ(run.positions.back(), 37366u);

  const auto sent = SentMessages(rig.sim());
  // The start message is recognised by its length alone. No block can be mistaken for it, since
  // even one with two packed bytes is 12 bytes long.
  const auto start = std::find_if(sent.begin(), sent.end(), [](const auto& m) {
    return m.second.size() == kStartMessageLength;
  });
  ASSERT_NE(start, sent.end());
  // The bytes 0, 18, 32 are the block count in groups of seven bits, highest first: 18 * 128 + 32
  // = 2336. Data bytes inside a SysEx message must keep their top bit clear, so a plain binary
  // count would not do.
  EXPECT_EQ(start->second, (Bytes{0xF0, 0x51, 0x54, 0x18, 0, 18, 32, 0x29, 0xF7}));
  const Bytes& last = sent.back().second;
  // 13 packed bytes are left for the last block, and each block carries 10 bytes around its data.
  EXPECT_EQ(last.size(), 13u + 10u);
  // Bytes 6 to 8 hold the block number, which counts down, so the last block is number 1.
  EXPECT_EQ(Bytes(last.begin() + 6, last.begin() + 9), (Bytes{0, 0, 1}));
  EXPECT_EQ(rig.device().Report().payload, rig.payload());
}

// Sizes around the edge of one block. The wire length is the packed length plus 10: 28 bytes pack
// to 28 + 4 = 32 and fill one block of 42, while 29 pack to 29 + 5 = 34 and spill two bytes into a
// second block of 12.
TEST(UpgradeRun, SmallPayloadsMakeTheRightBlocks) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> block_lengths;  // on the wire
  };
  const Case cases[] = {
      {1, {12}},       // packs to 2 bytes: one block numbered 1
      {28, {42}},      // packs to 32
      {29, {42, 12}},  // packs to 34: 32 bytes numbered 2, then 2 numbered 1
      {30, {42, 13}},  // packs to 35
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    UpgradeRig rig(Ports(1, 1));
    rig.Plug(Loader());
    rig.SetPayload(SamplePayload(c.payload));
    const RunRecord run = rig.Run();
    EXPECT_EQ(run.lines, CompleteRun(c.payload));
    std::vector<std::size_t> blocks;
    for (const auto& [port, bytes] : SentMessages(rig.sim())) {
      // Keeps the blocks and drops the start message and anything shorter, such as the probes.
      if (bytes.size() > kStartMessageLength) blocks.push_back(bytes.size());
    }
    EXPECT_EQ(blocks, c.block_lengths);
    EXPECT_EQ(rig.device().Report().payload, rig.payload());
  }
}

TEST(UpgradeRun, RefusedBlocksAreSentAgainByteForByte) {
  UpgradeRig rig(Ports(1, 1));
  SimDeviceOptions options = Loader();
  options.refuse_blocks = {{3, 2}};  // NAK, NAK, then ACK
  rig.Plug(options);
  rig.SetPayload(SamplePayload(200));  // 229 packed bytes: blocks 8 down to 1

  const RunRecord run = rig.Run();

  EXPECT_EQ(run.lines, CompleteRun(200));
  std::vector<Bytes> block3;
  for (const auto& [port, bytes] : SentMessages(rig.sim())) {
    // Byte 8 is the lowest seven bits of the block number, which is enough to pick out block 3
    // when there are only eight blocks.
    if (bytes.size() > kStartMessageLength && bytes[8] == 3) block3.push_back(bytes);
  }
  // Two refused sends and the accepted one. They must be identical, so a resend may not advance
  // the block number or the read position.
  ASSERT_EQ(block3.size(), 3u);
  EXPECT_EQ(block3[0], block3[1]);
  EXPECT_EQ(block3[1], block3[2]);
  EXPECT_EQ(rig.device().Report().refusals_sent, 2u);
  EXPECT_EQ(rig.device().Report().payload, rig.payload());
}

// Two refusals of a block are survived in the test above; here the fourth one ends the run, and
// the link's state still points at the block that failed.
TEST(UpgradeRun, FourRefusalsEndTheRunAtTheRefusedBlock) {
  UpgradeRig rig(Ports(1, 1));
  SimDeviceOptions options = Loader();
  options.refuse_blocks = {{6, 4}};
  rig.Plug(options);
  rig.SetPayload(SamplePayload(200));  // 229 packed bytes, 8 blocks

  const RunRecord run = rig.Run();

  EXPECT_EQ(run.lines, Lines({status::kFinding, status::kUpgrading, L"firmware.bin",
                              status::LoadingBytes(200), status::kSending, status::kError}));
  const MidiLinkState& s = rig.link().state();
  EXPECT_EQ(s.blockNumber, 6u);
  // Only accepted blocks are subtracted: 8 and 7 went through, so 229 - 64 = 165 packed bytes
  // remain, block 6 included.
  EXPECT_EQ(s.remaining, 229u - 2 * 32);
  EXPECT_EQ(rig.result().outcome, RunOutcome::kFailed);
  EXPECT_FALSE(rig.device().Report().completed);
  EXPECT_EQ(run.order.back(), RunEvent::kEnd);
  EXPECT_EQ(rig.sim().PortsOpen(), 1u);  // the input, as after any transfer
}

// Both runs load the firmware but stop at the start message, so the "sending" line never appears.
// A refused start ends without a closing status line, while an unanswered one adds the no-answer
// line; the outcome is kFailed for both.
TEST(UpgradeRun, RunsThatEndWithoutSending) {
  struct Case {
    const char* what;
    SimDeviceOptions device;
    std::vector<std::wstring> lines;
  };
  SimDeviceOptions refuse_start = Loader();
  refuse_start.refuse_start = true;
  SimDeviceOptions silent = Loader();
  // probe 1, probe 2, probe 2 on the opened pair, start
  silent.reply_faults = {{4, SimReplyFault::kDrop}};
  const Case cases[] = {
      {"start refused",
       refuse_start,
       {status::kFinding, status::kUpgrading, L"firmware.bin", status::LoadingBytes(100)}},
      {"start unanswered",
       silent,
       {status::kFinding, status::kUpgrading, L"firmware.bin", status::LoadingBytes(100),
        status::kNoAnswer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpgradeRig rig(Ports(1, 1));
    rig.Plug(c.device);
    rig.SetPayload(SamplePayload(100));
    const RunRecord run = rig.Run();
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(run.ends.size(), 1u);
    EXPECT_EQ(rig.device().Report().blocks_accepted, 0u);
    EXPECT_EQ(rig.result().outcome, RunOutcome::kFailed);
  }
}

// 500 bytes pack to 572, or 18 blocks, so the device falls silent with most of the transfer still
// ahead.
TEST(UpgradeRun, ASilentDeviceEndsTheRunOnTheBlockTimeLimit) {
  UpgradeRig rig(Ports(1, 1));
  SimDeviceOptions options = Loader();
  options.silent_after_block = 2;
  rig.Plug(options);
  rig.SetPayload(SamplePayload(500));
  rig.setup().limits.block_reply_limit = 2s;

  const auto before = rig.sim().Now();
  const RunRecord run = rig.Run();
  const auto took = rig.sim().Now() - before;

  EXPECT_EQ(run.lines.back(), status::kNoAnswer);
  EXPECT_EQ(rig.device().Report().blocks_accepted, 2u);
  EXPECT_GE(took, 2s);
  // The upper bound shows that the limit is waited out once: sending the silent block again and
  // waiting a second time would take at least 4 s.
  EXPECT_LT(took, 3s);
  EXPECT_EQ(run.order.back(), RunEvent::kEnd);
}

TEST(UpgradeRun, TenPassesWithoutADevice) {
  UpgradeRig rig(Ports(2, 1));
  rig.SetPayload(SamplePayload(10));
  const RunRecord run = rig.Run();
  EXPECT_EQ(run.lines, Lines({status::kFinding, status::kNotFound}));
  // Each pass asks for the number of inputs once, so this call count is the number of passes. The
  // "finding" line is still shown only once.
  EXPECT_EQ(CountCalls(rig.sim(), SimCallKind::kInGetNumDevs), std::size_t{MAX_FIND_ATTEMPTS});
  EXPECT_EQ(rig.sim().PortsOpen(), 0u);
}

// With no input at all, further passes are not tried, and the line differs from the one for ports
// that hold no device.
TEST(UpgradeRun, NoInputEndsAfterOnePass) {
  UpgradeRig rig(Ports(0, 2));
  rig.SetPayload(SamplePayload(10));
  const RunRecord run = rig.Run();
  EXPECT_EQ(run.lines, Lines({status::kFinding, status::kNoDevices}));
  EXPECT_EQ(CountCalls(rig.sim(), SimCallKind::kInGetNumDevs), 1u);
  EXPECT_EQ(run.ends.size(), 1u);
}

// Discovery and transfer are called separately so that the port can fail between them; a failure
// planted earlier would keep discovery from taking the device.
TEST(UpgradeRun, TheLoaderInputFailingToOpenEndsTheTransferUnsent) {
  UpgradeRig rig(Ports(2, 1));
  rig.Plug(Loader(0, 1));
  rig.SetPayload(SamplePayload(10));
  // Discovery finds the device; then its input becomes unavailable.
  RecordingReporter reporter(rig.clock());
  std::optional<FoundDevice> taken;
  ASSERT_EQ(RunDiscoveryPass(rig.link(), reporter, &taken), kFindDeviceTaken);
  ASSERT_TRUE(taken);
  rig.sim().FailInputOpen(1, MMSYSERR_ALLOCATED);
  // The transfer opens its input before its output and loads the firmware only afterwards, so a
  // failed input means that neither of the later steps happens.
  const TransferOutcome outcome = RunTransfer(
      rig.link(), reporter, taken->ports,
      []() -> PackedFirmware {
        ADD_FAILURE() << "nothing may be loaded";
        return {};
      },
      TransferLimits{});
  EXPECT_EQ(outcome, TransferOutcome::kNotStarted);
  EXPECT_EQ(reporter.lines.back(), L"Open MIDI In 1 error");
  EXPECT_EQ(CountCalls(rig.sim(), SimCallKind::kOutOpen), 1u);  // discovery's only
}

// The counterpart for the output: the input is already open when the output fails, and it stays
// open as after other transfers. The loading callback must not run, which the flag records.
TEST(UpgradeRun, TheLoaderOutputFailingToOpenLoadsNothing) {
  UpgradeRig rig(Ports(1, 2));
  rig.Plug(Loader(1, 0));
  rig.SetPayload(SamplePayload(10));
  RecordingReporter reporter(rig.clock());
  std::optional<FoundDevice> taken;
  ASSERT_EQ(RunDiscoveryPass(rig.link(), reporter, &taken), kFindDeviceTaken);
  ASSERT_TRUE(taken);
  rig.sim().FailOutputOpen(1, MMSYSERR_ALLOCATED);
  bool loaded = false;
  const TransferOutcome outcome = RunTransfer(
      rig.link(), reporter, taken->ports,
      [&]() -> PackedFirmware {
        loaded = true;
        return {};
      },
      TransferLimits{});
  EXPECT_EQ(outcome, TransferOutcome::kNotStarted);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(reporter.lines.back(), L"Open MIDI Out 1 error");
  EXPECT_EQ(rig.sim().PortsOpen(), 1u);  // the input stays open
}

// A refused prepare means the block never left, so it has to be offered again rather than skipped.
// The payload comparison shows that nothing was lost or sent out of place.
TEST(UpgradeRun, AnOutputRefusingABlockHeaderIsOfferedTheBlockAgain) {
  UpgradeRig rig(Ports(1, 1));
  rig.Plug(Loader());
  rig.SetPayload(SamplePayload(100));
  // Probe 1, probe 2, start message, first block, then two refusals.
  rig.sim().RefuseOutputPrepares(0, 4, 2);
  const RunRecord run = rig.Run();
  EXPECT_EQ(run.lines, CompleteRun(100));
  EXPECT_EQ(rig.device().Report().payload, rig.payload());
}

// The status line is the same as when the device refuses a block four times; only the transfer
// outcome tells that the output was at fault.
TEST(UpgradeRun, AnOutputThatKeepsRefusingEndsTheRun) {
  UpgradeRig rig(Ports(1, 1));
  rig.Plug(Loader());
  rig.SetPayload(SamplePayload(100));
  rig.sim().RefuseOutputPrepares(0, 4, kSimNoDevice);
  const RunRecord run = rig.Run();
  EXPECT_EQ(run.lines.back(), status::kError);
  EXPECT_EQ(rig.result().transfer, TransferOutcome::kOutputRefused);
}

TEST(UpgradeRun, ASecondRunBehavesLikeTheFirst) {
  UpgradeRig rig(Ports(2, 2));
  SimDeviceOptions options;
  options.output = 1;
  options.input = 1;
  rig.Plug(options);
  rig.SetPayload(SamplePayload(150));

  const RunRecord first = rig.Run();
  // The clock's log covers both runs, so the count is taken between them and must not grow during
  // the second.
  const std::size_t pauses = CountPauses(rig.clock(), 1000ms);
  const RunRecord second = rig.Run();

  EXPECT_EQ(first.lines, CompleteRun(150));
  EXPECT_EQ(second.lines, CompleteRun(150));
  // Equal positions show that the second run starts its counters afresh: it begins at zero again
  // and does not carry on from the first.
  EXPECT_EQ(second.positions, first.positions);
  // The device is in its loader now: the second run takes it without a switch.
  EXPECT_EQ(CountPauses(rig.clock(), 1000ms), pauses);
  EXPECT_EQ(rig.link().state().probeFlags, kProbeFlagDeviceTaken);
  EXPECT_EQ(rig.device().Report().payload, rig.payload());
}

// 64 payload bytes pack into 74 (64 + 10 high-bits bytes): blocks of 32, 32
// and 10 packed bytes carrying 28, 28 and 8 payload bytes. Each progress
// event counts them exactly, and names the ports the transfer has open.
TEST(UpgradeRun, ProgressCountsBlocksAndPayloadBytes) {
  UpgradeRig rig(Ports(2, 2));
  rig.Plug(Loader(1, 0));
  rig.SetPayload(SamplePayload(64));
  const RunRecord run = rig.Run();
  struct Step {
    std::uint32_t position, blocks_done;
    std::uint64_t bytes_done;
  };
  // A block of 32 packed bytes is four groups of eight, each with seven payload bytes, hence 28.
  // The last 10 are one full group and a group of two, 7 + 1 = 8. The total of 74 fits 16 bits, so
  // positions are plain packed byte counts.
  const Step steps[] = {{0, 0, 0}, {32, 1, 28}, {64, 2, 56}, {74, 3, 64}};
  ASSERT_EQ(run.progress.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const RunProgress& p = run.progress[i];
    EXPECT_EQ(p.position, steps[i].position);
    EXPECT_EQ(p.blocks_done, steps[i].blocks_done);
    EXPECT_EQ(p.bytes_done, steps[i].bytes_done);
    EXPECT_EQ(p.range, 74u);
    EXPECT_EQ(p.blocks_total, 3u);
    EXPECT_EQ(p.bytes_total, 64u);
    EXPECT_EQ(p.ports, (MidiPortPair{0, 1}));
  }
  ASSERT_EQ(run.ends.size(), 1u);
  EXPECT_EQ(run.ends[0].ports, (MidiPortPair{0, 1}));
  EXPECT_EQ(run.ends[0].transfer, TransferOutcome::kComplete);
}

// The shift is the smallest that brings the count to 65535 or less. The cases sit on both sides of
// each step: 131071 >> 1 is 65535 and just fits, but 131072 >> 1 is 65536, so it needs a second
// halving and gives 32768.
TEST(ProgressRange, ScalesCountsIntoSixteenBits) {
  struct Case {
    std::uint32_t count, shift, high;
  };
  const Case cases[] = {
      {0, 0, 0},          {2, 0, 2},          {65535, 0, 65535}, {65536, 1, 32768},
      {131071, 1, 65535}, {131072, 2, 32768}, {74733, 1, 37366}, {0xFFFFFFFF, 16, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    const std::uint32_t shift = ProgressShift(c.count);
    EXPECT_EQ(shift, c.shift);
    EXPECT_EQ(c.count >> shift, c.high);
  }
}

}  // namespace
}  // namespace torvane
