// The simulated device: its own reading of the messages, its loader's
// verdicts, the switch from its application, and the faults it can inject,
// seen through the link as the tool would see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/link/midi_link.h"
#include "core/wire/message_formats.h"
#include "sim/loader_codec.h"
#include "sim/sim_device.h"
#include "sim/sim_midi_services.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Duration = Clock::Duration;

// The 7-bit packing, written here from its description so that the device's
// inverse is checked against something other than itself.
Bytes Pack7(const Bytes& payload) {
  // Each group of up to seven payload bytes becomes one byte holding their top bits, then the
  // bytes cut to 7 bits. The first byte's top bit lands in bit 6 and the seventh's in bit 0: 81 02
  // FF 7F 80 00 C3 gives 0x40 + 0x10 + 0x04 + 0x01 = 0x55 in front. The size grows by one byte per
  // group begun, so 80 bytes pack to 92.
  Bytes packed;
  for (std::size_t i = 0; i < payload.size(); i += 7) {
    // The last group may be short. It still gets its high-bits byte, with the bits of the absent
    // bytes left at zero, which the unpacker insists on.
    const std::size_t count = std::min<std::size_t>(7, payload.size() - i);
    std::uint8_t high = 0;
    for (std::size_t k = 0; k < count; ++k)
      high |= static_cast<std::uint8_t>(((payload[i + k] >> 7) & 1) << (6 - k));
    packed.push_back(high);
    for (std::size_t k = 0; k < count; ++k) packed.push_back(payload[i + k] & 0x7F);
  }
  return packed;
}

Bytes Payload(std::size_t size) {
  Bytes payload(size);
  // 37 is odd, so the values run through all 256 bytes before repeating. The first is 0x81, so
  // even a one-byte payload has a top bit for the packing to carry.
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 37 + 0x81);
  return payload;
}

Bytes Block(std::uint32_t number, const Bytes& data) {
  // The buffer is sized here because BuildDataBlock gets a bare pointer and has no room to check
  // against. The number and checksum it writes are valid, so tests that need a faulty block damage
  // the result afterwards.
  Bytes message(data.size() + kDataBlockOverhead);
  BuildDataBlock(number, data, message.data());
  return message;
}

bool AnyErrorContains(const SimDeviceReport& report, const std::string& text) {
  // A substring is enough, so the tests fix the reason for a refusal without fixing its full
  // wording. A report with no errors gives false.
  return std::any_of(report.errors.begin(), report.errors.end(), [&](const std::string& error) {
    return error.find(text) != std::string::npos;
  });
}

SimServicesOptions Ports(std::uint32_t count, SimLatency latency = SimLatency::None()) {
  SimServicesOptions options;
  // Inputs and outputs are made in equal numbers, so pair i is "In i" with "Out i". The plugging
  // test relies on these names to see which port has moved to which number.
  for (std::uint32_t i = 0; i < count; ++i) {
    options.inputs.push_back("In " + std::to_string(i));
    options.outputs.push_back("Out " + std::to_string(i));
  }
  options.latency = latency;
  return options;
}

SimDeviceOptions Loader() {
  // Starting in the loader spares a test the first probe and the restart that a device in its
  // application goes through before it takes a transfer.
  SimDeviceOptions options;
  options.start_in_loader = true;
  return options;
}

// The device on one port pair with the link opened on it, and the tool's
// side of the exchange reduced to what the device needs to be driven.
struct Bench {
  // The order of these members matters: device and link are both constructed from services, so it
  // must be built before them and destroyed after them.
  SimMidiServices services;
  SimDevice device;
  MidiLink link;

  explicit Bench(SimDeviceOptions options, SimServicesOptions ports = Ports(1))
      : services(std::move(ports)), device(services, options), link(services, services.clock()) {
    // The link is opened on the device's own pair, so answers come back to the input being
    // listened on. EXPECT is used because googletest's ASSERT cannot return from a constructor, so
    // after a failed open the test body still runs.
    link.ResetMidiState();
    EXPECT_EQ(link.OpenMidiInput(options.input), MMSYSERR_NOERROR);
    EXPECT_EQ(link.OpenMidiOutput(options.output), MMSYSERR_NOERROR);
  }

  // Sends a message that awaits an answer: the reply code, or none in time.
  std::optional<std::int32_t> Ask(const Bytes& message, Duration limit = 100ms) {
    // Arming comes before the send because a device without delay on a link without latency can
    // answer before the wait below begins. Armed afterwards, the state would go back to pending
    // and that answer would count as a timeout.
    link.ArmReply();
    EXPECT_EQ(link.SendSysEx(message.data(), static_cast<std::uint32_t>(message.size())), 0);
    // The wait looks at the reply every 1 ms of the simulated clock and gives up at the limit.
    // Giving up returns no value, which keeps silence apart from a NAK, a reply code like the ACK.
    if (!services.clock().WaitWhileEquals(link.state().reply, kReplyPending, 1ms, limit)) {
      return std::nullopt;
    }
    return link.state().reply.load();
  }

  struct Outcome {
    // Stays false when the start is refused or goes unanswered. Neither case is counted below,
    // because refusals and timeouts are about blocks.
    bool started = false;
    bool finished = false;  // every block acknowledged
    int refusals = 0;
    int timeouts = 0;
  };
  // Start, then every block with up to four tries; a missing answer uses up
  // a try as a refusal does.
  Outcome Transfer(const Bytes& packed) {
    Outcome outcome;
    const auto start = BuildStartMessage(BlockCount(packed.size()));
    const auto answer = Ask(Bytes(start.begin(), start.end()));
    if (!answer || *answer != kReplyAck) return outcome;
    outcome.started = true;
    // Blocks are numbered downwards, so the first chunk carries the highest number and the last
    // one is block 1. With 70 packed bytes the chunks at offsets 0, 32 and 64 are blocks 3, 2 and
    // 1. The loop has to step the offset and the number together.
    std::uint32_t number = BlockCount(packed.size());
    for (std::size_t offset = 0; offset < packed.size(); offset += BLOCK_SIZE, --number) {
      // Full blocks except perhaps the last: 70 packed bytes leave 70 - 64 = 6 for block 1.
      const std::size_t length = std::min<std::size_t>(BLOCK_SIZE, packed.size() - offset);
      const Bytes block =
          Block(number, Bytes(packed.begin() + offset, packed.begin() + offset + length));
      int tries = 0;
      // An acknowledgement breaks out with tries below 4, so tries == 4 after the loop means that
      // each of the four offers failed.
      for (; tries < 4; ++tries) {
        const auto reply = Ask(block);
        if (reply && *reply == kReplyAck) break;
        // A reply other than the ACK counts as a refusal and no reply as a timeout. Both use up
        // one try, so the two counters of a block that fails add up to four.
        ++(reply ? outcome.refusals : outcome.timeouts);
      }
      // Gives up with finished still false but keeps the counts so far, which the tests compare
      // with the faults they planned.
      if (tries == 4) return outcome;
    }
    outcome.finished = true;
    return outcome;
  }
};

// ------------------------------------------------------------ the loader's own reading

TEST(LoaderCodec, UnpackingUndoesThePacking) {
  struct Case {
    const char* name;
    Bytes packed;
    Bytes payload;
  };
  // In the worked example 0x55 has bits 6, 4, 2 and 0 set, so the first, third, fifth and seventh
  // bytes get their top bit back: 01 becomes 81, 7F becomes FF, 00 becomes 80 and 43 becomes C3.
  // The second group is a lone 5A with a zero in front.
  const Case cases[] = {
      {"worked example",
       {0x55, 0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A},
       {0x81, 0x02, 0xFF, 0x7F, 0x80, 0x00, 0xC3, 0x5A}},
      {"nothing", {}, {}},
      {"one high byte", {0x40, 0x7F}, {0xFF}},
      {"seventh byte uses bit 0", {0x01, 0, 0, 0, 0, 0, 0, 0x05}, {0, 0, 0, 0, 0, 0, 0x85}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unpacked unpacked = LoaderUnpack7Bit(c.packed);
    EXPECT_TRUE(unpacked.ok) << unpacked.error;
    EXPECT_EQ(unpacked.bytes, c.payload);
  }
  // Sizes 0 to 50 cover an empty payload, up to seven full groups and each possible length of a
  // short last group.
  for (std::size_t size = 0; size <= 50; ++size) {
    EXPECT_EQ(LoaderUnpack7Bit(Pack7(Payload(size))).bytes, Payload(size)) << size;
  }
}

TEST(LoaderCodec, UnpackingNamesMalformedGroups) {
  struct Case {
    const char* name;
    Bytes packed;
    const char* error;
  };
  // The first case is a full group of eight bytes and then a high-bits byte with nothing behind
  // it. In the second, bit 0 belongs to a seventh byte, but the group has only one.
  const Case cases[] = {
      {"high-bits byte with no data after it", {0x00, 1, 2, 3, 4, 5, 6, 7, 0x00}, "without data"},
      {"bit for a byte that is not there", {0x01, 0x05}, "unused high bits"},
      {"data byte above 7 bits", {0x00, 0x80}, "above 7 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Unpacked unpacked = LoaderUnpack7Bit(c.packed);
    EXPECT_FALSE(unpacked.ok);
    EXPECT_NE(unpacked.error.find(c.error), std::string::npos) << unpacked.error;
  }
}

TEST(LoaderCodec, BlockParserChecksEveryByte) {
  // F0, two checksum bytes, three identifier bytes, three bytes for the number, the data from
  // index 9, then F7. The checksum is the sum of everything from index 3 up to the F7, low seven
  // bits first: 189 for the identifier, 1 for the number and 499 for the data make 689 = 5 * 128 +
  // 49, sent as 31 05.
  const Bytes example = {0xF0, 0x31, 0x05, 0x51, 0x54, 0x18, 0x00, 0x00, 0x01, 0x55,
                         0x01, 0x02, 0x7F, 0x7F, 0x00, 0x00, 0x43, 0x00, 0x5A, 0xF7};
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* error;  // null: accepted
  };
  // Some changes disturb the sum as well: identifier 0x19 adds 1 and 0xD5 adds 128. The error must
  // still name the identifier or the 8-bit byte, not just the checksum. The 23 zeros added to the
  // 10 data bytes leave the sum alone, so there the length of 33 is the one thing wrong.
  const Case cases[] = {
      {"worked example", [](Bytes&) {}, nullptr},
      {"checksum off by one", [](Bytes& m) { m[1] ^= 1; }, "checksum"},
      {"checksum high field wrong", [](Bytes& m) { m[2] = 0x06; }, "checksum"},
      {"no terminator", [](Bytes& m) { m.back() = 0x00; }, "F7"},
      {"no start byte", [](Bytes& m) { m.front() = 0xF1; }, "F0"},
      {"8-bit data byte", [](Bytes& m) { m[9] = 0xD5; }, "not 7-bit"},
      {"wrong identifier", [](Bytes& m) { m[5] = 0x19; }, "identifier"},
      {"no data at all", [](Bytes& m) { m.erase(m.begin() + 9, m.end() - 1); }, "length"},
      {"33 data bytes", [](Bytes& m) { m.insert(m.begin() + 9, 23, 0x00); }, "length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so changes do not add up from one case to the next.
    Bytes message = example;
    c.change(message);
    const ParsedBlock block = ParseDataBlock(message);
    if (c.error == nullptr) {
      EXPECT_TRUE(block.ok) << block.error;
      EXPECT_EQ(block.number, 1u);
      EXPECT_EQ(block.data, Bytes(example.begin() + 9, example.end() - 1));
    } else {
      EXPECT_FALSE(block.ok);
      EXPECT_NE(block.error.find(c.error), std::string::npos) << block.error;
    }
  }
  // Block 300 with four 7F bytes, the other worked example.
  const ParsedBlock block300 = ParseDataBlock(Block(300, {0x7F, 0x7F, 0x7F, 0x7F}));
  // 300 is above 127, so its number does not fit in a single 7-bit byte and the parser has to put
  // it together from more than one.
  EXPECT_TRUE(block300.ok);
  EXPECT_EQ(block300.number, 300u);
}

TEST(LoaderCodec, StartParserReadsTheCountAndRefusesNone) {
  // 20000 is above 16383, the most that two 7-bit bytes can hold, so a count cut down to 14 bits
  // would fail here.
  const auto example = BuildStartMessage(20000);
  const ParsedStart start = ParseStartMessage(Bytes(example.begin(), example.end()));
  EXPECT_TRUE(start.ok);
  EXPECT_EQ(start.block_count, 20000u);
  // The builder will make a start that announces zero blocks, so refusing an empty transfer is
  // left to the parser.
  const auto zero = BuildStartMessage(0);
  EXPECT_FALSE(ParseStartMessage(Bytes(zero.begin(), zero.end())).ok);
  Bytes wrong_tail(example.begin(), example.end());
  // Byte 7 is the sole difference from the message accepted above, so the refusal comes down to
  // that byte.
  wrong_tail[7] = 0x28;
  EXPECT_FALSE(ParseStartMessage(wrong_tail).ok);
}

// ------------------------------------------------------------ the loader

TEST(SimDevice, AcceptsACorrectTransferAndRebuildsThePayload) {
  struct Case {
    const char* name;
    std::size_t payload;
    SimLatency latency;
  };
  // One byte packs to 2 and makes a single block that is both first and last. 224 bytes pack to
  // 256, eight blocks with no remainder. 1000 bytes pack to 1143, which is 35 full blocks and a
  // last one of 23 bytes.
  const Case cases[] = {
      {"one byte", 1, SimLatency::None()},
      {"exactly eight full blocks", 224, SimLatency::Din()},
      {"a short last block", 1000, SimLatency::Fixed(1ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(Loader(), Ports(1, c.latency));
    const Bytes packed = Pack7(Payload(c.payload));
    const Bench::Outcome outcome = bench.Transfer(packed);
    EXPECT_TRUE(outcome.finished);
    const SimDeviceReport report = bench.device.Report();
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.announced_blocks, BlockCount(packed.size()));
    EXPECT_EQ(report.blocks_accepted, BlockCount(packed.size()));
    EXPECT_EQ(report.refusals_sent, 0u);
    // Reading front() of an empty list is avoided because googletest evaluates the streamed part
    // only when the check fails, and then there is at least one error.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(report.payload, Payload(c.payload));
    // One start and one message per block: anything more would mean that a block had to be sent
    // again.
    EXPECT_EQ(report.received.size(), 1 + BlockCount(packed.size()));
  }
}

TEST(SimDevice, RefusesAFaultyBlockSaysWhyAndStillWaitsForTheRightOne) {
  // 70 packed bytes: blocks 3 and 2 of 32 bytes, block 1 of 6.
  const Bytes packed = Pack7(Payload(61));
  ASSERT_EQ(packed.size(), 70u);
  const Bytes first(packed.begin(), packed.begin() + 32);
  struct Case {
    const char* name;
    Bytes block;
    const char* error;
  };
  Bytes bad_checksum = Block(3, first);
  // Flipping one bit of the low checksum byte leaves the number and data correct, so the checksum
  // is the only reason left to refuse the block.
  bad_checksum[1] ^= 0x01;
  const Case cases[] = {
      {"wrong checksum", bad_checksum, "checksum"},
      {"wrong number", Block(2, first), "block number 2, expected 3"},
      {"short block that is not the last", Block(3, Bytes(first.begin(), first.begin() + 10)),
       "fewer than 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(Loader());
    const auto start = BuildStartMessage(3);
    // Announcing three blocks makes the loader expect number 3 first, which is what the
    // wrong-number and short-block cases go against.
    ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
    EXPECT_EQ(bench.Ask(c.block), kReplyNak);
    SimDeviceReport report = bench.device.Report();
    EXPECT_EQ(report.refusals_sent, 1u);
    EXPECT_EQ(report.blocks_accepted, 0u);
    EXPECT_TRUE(AnyErrorContains(report, c.error))
        << (report.errors.empty() ? "" : report.errors[0]);

    // A refusal must not move the device on to the next number. The correct block 3 is still the
    // one it expects, and it is the first to be counted as accepted.
    EXPECT_EQ(bench.Ask(Block(3, first)), kReplyAck);
    EXPECT_EQ(bench.device.Report().blocks_accepted, 1u);
  }
}

TEST(SimDevice, RefusesABlockBeforeAnyStart) {
  Bench bench(Loader());
  // The block itself is well formed, with a valid number and checksum, so the missing start is the
  // only ground for the NAK.
  EXPECT_EQ(bench.Ask(Block(1, {0x00})), kReplyNak);
  EXPECT_TRUE(AnyErrorContains(bench.device.Report(), "before any start"));
}

TEST(SimDevice, InjectedFaultsReachTheToolAsTheyWould) {
  // 92 packed bytes: three blocks; the start is message 1, block 3 message 2.
  const Bytes payload = Payload(80);
  // The last field counts blocks the device had already accepted and was offered again. It
  // acknowledges these without taking their data a second time, which the payload check confirms.
  struct Case {
    const char* name;
    std::function<void(SimDeviceOptions&)> set;
    bool started;
    bool finished;
    int refusals;
    int timeouts;
    std::uint32_t repeats;
  };
  // Transfer makes four offers per block, so two refusals leave room for success and four do not.
  // A lost or late answer costs one timeout, and the second offer is acknowledged as a repeat. A
  // refused start shows zero refusals because Transfer counts those of blocks alone.
  const Case cases[] = {
      {"block 2 refused twice",
       [](auto& o) {
         o.refuse_blocks = {{2, 2}};
       },
       true, true, 2, 0, 0},
      {"block 2 refused four times",
       [](auto& o) {
         o.refuse_blocks = {{2, 4}};
       },
       true, false, 4, 0, 0},
      {"start refused", [](auto& o) { o.refuse_start = true; }, false, false, 0, 0, 0},
      {"answer to the first block lost",
       [](auto& o) {
         o.reply_faults = {{2, SimReplyFault::kDrop}};
       },
       true, true, 0, 1, 1},
      {"answer to the first block too late",
       [](auto& o) {
         // 150 ms is beyond the 100 ms that Ask waits, so for the tool this begins like a lost
         // answer and the block is offered again.
         o.reply_faults = {{2, SimReplyFault::kLate, 150ms}};
       },
       true, true, 0, 1, 1},
      {"answers duplicated",
       [](auto& o) {
         // Messages 1 and 3 are the start and block 2. The second copy of an answer can end the
         // wait for the block after it, so the transfer still finishes without a timeout.
         o.reply_faults = {{1, SimReplyFault::kDuplicate}, {3, SimReplyFault::kDuplicate}};
       },
       true, true, 0, 0, 0},
      {"silent after the first block", [](auto& o) { o.silent_after_block = 1; }, true, false, 0, 4,
       0},
      {"vanishes after the first block", [](auto& o) { o.vanish_after_block = 1; }, true, false, 0,
       4, 0},
      {"answers on channel 2", [](auto& o) { o.ack_note = 0x00545191; }, false, false, 0, 0, 0},
      {"acknowledges with another velocity", [](auto& o) { o.ack_note = 0x00405190; }, false, false,
       0, 0, 0},
      {"unrelated traffic all along",
       [](auto& o) {
         o.clock_interval = 2ms;
         o.active_sensing_interval = 10ms;
         // Short MIDI messages are packed with the status in the low byte, then the note, then the
         // velocity: this is note 3C with velocity 40 on channel 1. It has the status of a real
         // answer but another note, and must not end a wait.
         o.stray_note = 0x00403C90;
         o.long_sysex_length = 300;
         o.unterminated_sysex = true;
       },
       true, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options and bench are made anew for each case, because planned refusals and message numbers
    // count from the start of the device's life.
    SimDeviceOptions options = Loader();
    c.set(options);
    Bench bench(options);
    const Bench::Outcome outcome = bench.Transfer(Pack7(payload));
    EXPECT_EQ(outcome.started, c.started);
    EXPECT_EQ(outcome.finished, c.finished);
    EXPECT_EQ(outcome.refusals, c.refusals);
    EXPECT_EQ(outcome.timeouts, c.timeouts);
    // With duplicated answers the tool runs ahead of the device: its last
    // block is still on the way when a stale answer ends the tool's wait.
    bench.services.clock().Sleep(10ms);
    const SimDeviceReport report = bench.device.Report();
    EXPECT_EQ(report.repeats_acknowledged, c.repeats);
    // The two sides must agree: the device rebuilds a complete payload exactly in the cases where
    // the tool saw each block acknowledged.
    EXPECT_EQ(report.completed, c.finished);
    if (c.finished) {
      EXPECT_EQ(report.payload, payload);
    }
    // Refusals the device chose for itself carry no error.
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  }
}

// A bridge that can answer on the MIDI system's own thread asks the device
// first (AnswerAhead), then passes the block on as usual. Each letter is one
// block sent: 'A' acknowledged ahead, and then nothing more from the device
// over the cable; 'k' and 'n' not taken ahead, the device's ACK or NAK
// arrives over the cable; '-' not taken ahead and no answer at all.
TEST(SimDevice, AnswersAheadOnlyWhatItWouldAcknowledgeAtOnce) {
  // 160 packed bytes: blocks 5 to 1, all of 32 bytes. The start is
  // message 1, block 5 message 2, block 4 message 3 and so on.
  const Bytes payload = Payload(140);
  const Bytes packed = Pack7(payload);
  ASSERT_EQ(packed.size(), 160u);
  // Blocks count down from 5, so block 5 starts at offset 0 and block 1 at (5 - 1) * 32 = 128.
  // With 160 bytes each slice is full, and no end check is needed.
  const auto block = [&packed](std::uint32_t number) {
    const auto at = packed.begin() + (5 - number) * 32;
    return Block(number, Bytes(at, at + 32));
  };
  Bytes damaged = block(5);
  damaged[1] ^= 0x01;

  struct Case {
    const char* name;
    std::function<void(SimDeviceOptions&)> set;
    std::vector<Bytes> sent;
    const char* expected;
    bool completed;
  };
  const std::vector<Bytes> all = {block(5), block(4), block(3), block(2), block(1)};
  // With block 3 refused twice, its first two offers come back as n over the cable, and the third
  // is answered ahead because no refusal is left. Silence after three blocks gives k for the
  // third: its ACK still comes, but by cable, and the two blocks after it get nothing.
  const Case cases[] = {
      {"answering at once, nothing planned", [](auto&) {}, all, "AAAAA", true},
      {"an answer delay", [](auto& o) { o.reply_delay = 1ms; }, all, "kkkkk", true},
      {"block 3 refused twice",
       [](auto& o) {
         o.refuse_blocks = {{3, 2}};
       },
       {block(5), block(4), block(3), block(3), block(3), block(2), block(1)},
       "AAnnAAA",
       true},
      {"the answer to block 3 late",
       [](auto& o) {
         // The start is message 1, so message 4 is block 3. Its 5 ms delay is within the 20 ms
         // wait below, so the answer is seen as k and not as silence.
         o.reply_faults = {{4, SimReplyFault::kLate, 5ms}};
       },
       all, "AAkAA", true},
      {"silent after block 3", [](auto& o) { o.silent_after_block = 3; }, all, "AAk--", false},
      {"noise ahead of every answer", [](auto& o) { o.stray_note = 0x00403C90; }, all, "kkkkk",
       true},
      {"a damaged block, then the right one", [](auto&) {}, {damaged, block(5)}, "nA", false},
      {"a block out of turn", [](auto&) {}, {block(4)}, "n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDeviceOptions options = Loader();
    // An answer delay rules out answering ahead, as the second case shows, so it is zero by
    // default here. It has to be set before c.set, which may put a delay back.
    options.reply_delay = Duration{0};
    c.set(options);
    Bench bench(options);
    std::uint32_t note = 0;
    // Asking must leave no trace in the device: the same block 5 is offered again after the start
    // and still has to be answered ahead in the first case.
    EXPECT_FALSE(bench.device.AnswerAhead(block(5), note)) << "before any start";
    const auto start = BuildStartMessage(5);
    ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
    std::string got;
    for (const Bytes& message : c.sent) {
      const bool ahead = bench.device.AnswerAhead(message, note);
      if (ahead) {
        EXPECT_EQ(note, options.ack_note);
      }
      // The block is passed on even when it was answered ahead, since that is how the device
      // receives its data. The 20 ms then serve to show that no second answer follows.
      const auto answer = bench.Ask(message, 20ms);
      // A question mark stands for a cable answer after one given ahead, or for an unknown reply
      // code. No expected string contains one, so either makes the comparison fail.
      got += ahead ? (answer ? '?' : 'A')
                   : (!answer                ? '-'
                      : *answer == kReplyAck ? 'k'
                      : *answer == kReplyNak ? 'n'
                                             : '?');
    }
    EXPECT_EQ(got, c.expected);
    const SimDeviceReport report = bench.device.Report();
    EXPECT_EQ(report.answered_ahead,
              static_cast<std::uint32_t>(std::count(got.begin(), got.end(), 'A')));
    EXPECT_EQ(report.completed, c.completed);
    if (c.completed) {
      EXPECT_EQ(report.payload, payload);
    }
    // A block answered ahead is still counted as acknowledged, once.
    EXPECT_EQ(report.acks_sent,
              1 + static_cast<std::uint32_t>(std::count(got.begin(), got.end(), 'A') +
                                             std::count(got.begin(), got.end(), 'k')));
    // Errors are allowed here, since the damaged and out-of-turn blocks are rightly refused. What
    // is ruled out is an error that mentions answering ahead.
    for (const std::string& error : report.errors) {
      EXPECT_EQ(error.find("ahead"), std::string::npos) << error;
    }
  }
}

TEST(SimDevice, VanishingTakesItsPortsAwayOnceTheLastAnswerIsIn) {
  SimDeviceOptions options = Loader();
  // This counts accepted blocks and is not a block number: of the two blocks announced, the device
  // takes block 2, acknowledges it and is gone before block 1.
  options.vanish_after_block = 1;
  Bench bench(options);
  const auto start = BuildStartMessage(2);
  ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
  EXPECT_EQ(bench.Ask(Block(2, Bytes(32, 0x11))), kReplyAck);
  EXPECT_EQ(bench.Ask(Block(1, {0x11})), std::nullopt);
  EXPECT_EQ(bench.device.Report().mode, SimDeviceMode::kGone);
  // The start and block 2. Block 1 was sent without an error but did not reach the device, which
  // is how a lost device looks to the tool: silence, not a failed send.
  EXPECT_EQ(bench.device.Report().received.size(), 2u);

  // The ports are closed first so that the opens below are new attempts. They fail with "no
  // driver" and not with a bad number.
  bench.link.CloseMidiPorts();
  EXPECT_EQ(bench.link.OpenMidiOutput(0), MMSYSERR_NODRIVER);
  EXPECT_EQ(bench.link.OpenMidiInput(0), MMSYSERR_NODRIVER);
}

// ------------------------------------------------------------ probes and the switch

TEST(SimDevice, LoaderMeetsTheProbesAsConfigured) {
  struct Case {
    const char* name;
    SimProbeAnswer answer;
    bool split;
    std::uint32_t loader_in;
    std::uint32_t note_in;
    int buffers_returned;
  };
  // loaderIn and noteIn hold the input's number plus one, so 1 means input 0 and 0 means nothing
  // was heard. Over both probes the loader sends a single SysEx reply, hence one buffer returned,
  // or two when that reply is split. Notes do not use up a buffer.
  const Case cases[] = {
      {"reply", SimProbeAnswer::kReply, false, 1, 0, 1},
      {"reply split over two buffers", SimProbeAnswer::kReply, true, 1, 0, 2},
      {"acknowledging notes", SimProbeAnswer::kAckNote, false, 0, 1, 0},
      {"refusing notes", SimProbeAnswer::kNakNote, false, 0, 1, 0},
      {"silence", SimProbeAnswer::kSilent, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDeviceOptions options = Loader();
    options.loader_probe_answer = c.answer;
    options.split_probe_reply = c.split;
    Bench bench(options);
    // Opening the input hands buffers to the system too, so the log is cleared to leave only those
    // put back after the probes.
    bench.services.ClearCallLog();
    ASSERT_EQ(bench.link.SendProbe(PROBE_1.data()), 0);
    EXPECT_EQ(bench.link.TakeNoteIn(), c.note_in);
    ASSERT_EQ(bench.link.SendProbe(PROBE_2.data()), 0);
    EXPECT_EQ(bench.link.state().noteIn.load(), c.note_in);
    EXPECT_EQ(bench.link.state().loaderIn.load(), c.loader_in);
    // The link puts back every buffer that came back with data.
    int requeued = 0;
    for (const SimCall& call : bench.services.CallLog())
      requeued += call.kind == SimCallKind::kInAddBuffer;
    EXPECT_EQ(requeued, c.buffers_returned);
  }
}

// A fault addressed to a block strikes its first offer, whatever the device
// heard before it; one addressed to a message number moves with what came
// before. Times are from the block's send to its answer, in virtual time.
TEST(SimDevice, FaultsByBlockNumberStrikeTheBlocksFirstOffer) {
  // 80 bytes pack to 92: blocks 3, 2, 1.
  const Bytes packed = Pack7(Payload(80));
  const auto block = [&packed](std::uint32_t number) {
    // Block 3 starts at 0, block 2 at 32 and block 1 at 64. Block 1 has only 92 - 64 = 28 bytes,
    // so its end is held to the packed size.
    const std::size_t at = (3 - number) * 32;
    const std::size_t end = std::min<std::size_t>(at + 32, packed.size());
    return Block(number, Bytes(packed.begin() + static_cast<std::ptrdiff_t>(at),
                               packed.begin() + static_cast<std::ptrdiff_t>(end)));
  };
  struct Case {
    const char* name;
    std::vector<SimReplyFaultRule> rules;
    bool probes_first;  // PROBE_1 and PROBE_2 ahead of the start: two messages more
    Duration start_answered_after;
    std::vector<Duration> answered_after;  // block 3, block 2 (twice: refused once), block 1
  };
  // Addressed to block 2 by its number, so the two probes ahead of the start do not shift it. The
  // next rule has no target and counts messages: number 3 is block 2 after a start and block 3,
  // but the start itself after two probes.
  const SimReplyFaultRule block2_late{2, SimReplyFault::kLate, 50ms, SimFaultTarget::kBlock};
  const SimReplyFaultRule message3_late{3, SimReplyFault::kLate, 50ms};
  // The trailing 2 is how many blocks the rule covers, counting down from 3: blocks 3 and 2 are
  // each late by 7 ms.
  const SimReplyFaultRule blocks_late{3, SimReplyFault::kLate, 7ms, SimFaultTarget::kBlock, 2};
  const SimReplyFaultRule start_late{0, SimReplyFault::kLate, 9ms, SimFaultTarget::kStart};
  const Case cases[] = {
      {"block 2", {block2_late}, false, 0ms, {0ms, 50ms, 0ms, 0ms}},
      {"block 2, probes first", {block2_late}, true, 0ms, {0ms, 50ms, 0ms, 0ms}},
      {"message 3", {message3_late}, false, 0ms, {0ms, 50ms, 0ms, 0ms}},
      {"message 3, probes first: the start", {message3_late}, true, 50ms, {0ms, 0ms, 0ms, 0ms}},
      {"blocks 3 to 2", {blocks_late}, true, 0ms, {7ms, 7ms, 0ms, 0ms}},
      {"the start message", {start_late}, true, 9ms, {0ms, 0ms, 0ms, 0ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDeviceOptions options = Loader();
    // With no delay of the device's own and no latency, an answer without a fault takes exactly 0
    // ms, so the times can be compared for equality.
    options.reply_delay = Duration{0};
    options.reply_faults = c.rules;
    // Refusing block 2 once makes it come twice, which shows that a fault is spent on the first
    // offer: that NAK is 50 ms late, and the ACK to the second offer comes at once.
    options.refuse_blocks = {{2, 1}};
    Bench bench(options);
    if (c.probes_first) {
      ASSERT_EQ(bench.link.SendProbe(PROBE_1.data()), 0);
      ASSERT_EQ(bench.link.SendProbe(PROBE_2.data()), 0);
    }
    const auto start = BuildStartMessage(3);
    const Duration start_sent = bench.services.Now();
    ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
    EXPECT_EQ(bench.services.Now() - start_sent, c.start_answered_after);
    std::vector<Duration> after;
    for (const auto& [number, answer] : {std::pair{3u, kReplyAck}, std::pair{2u, kReplyNak},
                                         std::pair{2u, kReplyAck}, std::pair{1u, kReplyAck}}) {
      const Duration sent = bench.services.Now();
      EXPECT_EQ(bench.Ask(block(number)), answer) << "block " << number;
      after.push_back(bench.services.Now() - sent);
    }
    EXPECT_EQ(after, c.answered_after);
    EXPECT_TRUE(bench.device.Report().completed);
  }
}

// A repeated answer comes again MS after the first, unasked.
TEST(SimDevice, ARepeatedAnswerComesAgainLater) {
  for (const SimFaultTarget target : {SimFaultTarget::kMessage, SimFaultTarget::kBlock}) {
    SCOPED_TRACE(static_cast<int>(target));
    SimDeviceOptions options = Loader();
    options.reply_delay = Duration{0};
    // Message 2 is the first block, numbered 1.
    options.reply_faults = {
        {target == SimFaultTarget::kBlock ? 1u : 2u, SimReplyFault::kRepeatLate, 4ms, target}};
    Bench bench(options);
    const auto start = BuildStartMessage(1);
    ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
    ASSERT_EQ(bench.Ask(Block(1, {0x01})), kReplyAck);
    // Taken as soon as the first answer is in, so that the 4 ms are measured from that answer.
    const Duration answered = bench.services.Now();
    // Arms the reply again without sending anything, so only the repeat can end the wait that
    // follows.
    bench.link.ArmReply();
    EXPECT_TRUE(bench.services.clock().WaitWhileEquals(bench.link.state().reply, kReplyPending, 1ms,
                                                       100ms));
    EXPECT_EQ(bench.link.state().reply.load(), kReplyAck);
    EXPECT_EQ(bench.services.Now() - answered, 4ms);
    // One for the start and one for the block.
    EXPECT_EQ(bench.device.Report().acks_sent, 2u) << "the repeat is no acknowledgement of its own";
  }
}

TEST(SimDevice, ALateProbeReplyComesAfterThePause) {
  SimDeviceOptions options = Loader();
  // Message 2 is PROBE_2. Its reply is not there yet when SendProbe returns, so a tool that looks
  // straight after the probe finds no loader.
  options.reply_faults = {{2, SimReplyFault::kLate, 20ms}};
  Bench bench(options);
  ASSERT_EQ(bench.link.SendProbe(PROBE_1.data()), 0);
  ASSERT_EQ(bench.link.SendProbe(PROBE_2.data()), 0);
  EXPECT_EQ(bench.link.state().loaderIn.load(), 0u);
  bench.services.clock().Sleep(20ms);
  EXPECT_EQ(bench.link.state().loaderIn.load(), 1u);
}

TEST(SimDevice, ApplicationAnswersTheFirstProbeThenComesBackAsItsLoader) {
  struct Case {
    const char* name;
    bool reenumerate;
    SimOldPorts old_ports;
    std::uint32_t ports_after;
    std::uint32_t loader_port;
    MidiResult old_output_open;
  };
  // The device begins on pair 1 of two. Coming back with new ports, it gets number 2 if the old
  // pair is still listed. If the old pair is unlisted, the new one moves up to 1, so opening
  // output 1 succeeds but reaches the loader's port.
  const Case cases[] = {
      {"same ports", false, SimOldPorts::kVanish, 2, 1, MMSYSERR_NOERROR},
      {"new ports, old ones dead", true, SimOldPorts::kVanish, 3, 2, MMSYSERR_NODRIVER},
      {"new ports, old ones unlisted", true, SimOldPorts::kUnlist, 2, 1, MMSYSERR_NOERROR},
      {"new ports, old ones quiet", true, SimOldPorts::kStayQuiet, 3, 2, MMSYSERR_NOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDeviceOptions options;
    options.output = 1;
    options.input = 1;
    options.reenumerate = c.reenumerate;
    options.old_ports = c.old_ports;
    Bench bench(options, Ports(2));
    ASSERT_EQ(bench.link.SendProbe(PROBE_1.data()), 0);
    // The input number plus one: the device is on input 1.
    EXPECT_EQ(bench.link.state().probe1In.load(), 2u);
    // Restarting: nothing answers the second probe yet.
    ASSERT_EQ(bench.link.SendProbe(PROBE_2.data()), 0);
    EXPECT_EQ(bench.link.state().loaderIn.load(), 0u);
    EXPECT_EQ(bench.device.Report().mode, SimDeviceMode::kSwitching);
    bench.link.CloseMidiPorts();
    // The second lets the restart finish. Until then the device answers neither as its application
    // nor as its loader.
    bench.services.clock().Sleep(1000ms);

    const SimDeviceReport report = bench.device.Report();
    EXPECT_EQ(report.mode, SimDeviceMode::kLoader);
    EXPECT_EQ(report.input, c.loader_port);
    EXPECT_EQ(report.output, c.loader_port);
    EXPECT_EQ(bench.services.midiInGetNumDevs(), c.ports_after);
    EXPECT_EQ(bench.link.OpenMidiOutput(1), c.old_output_open);
    bench.link.CloseMidiPorts();

    // All inputs are opened so that the reply is caught wherever it arrives. The results are not
    // checked, because a dead old input need not open.
    for (std::uint32_t i = 0; i < bench.services.midiInGetNumDevs(); ++i)
      bench.link.OpenMidiInput(i);
    ASSERT_EQ(bench.link.OpenMidiOutput(c.loader_port), MMSYSERR_NOERROR);
    ASSERT_EQ(bench.link.SendProbe(PROBE_2.data()), 0);
    EXPECT_EQ(bench.link.state().loaderIn.load(), c.loader_port + 1);
  }
}

// ------------------------------------------------------------ plugging

// A loader on pair 0 of two, plugged in and unplugged as a USB device is:
// what the numbering says, what an open of a number finds, and whether a
// handle opened before still reaches the device.
TEST(SimDevice, PluggingChangesTheNumberingAsWindowsDoes) {
  struct Case {
    const char* name;
    std::optional<Duration> plug_at, unplug_at;
    std::uint32_t count_before, count_after;  // at 0 and at 1 s
    const char* name_at_0_after;              // input 0 at 1 s
    std::uint32_t answering_input_after;      // where PROBE_2 is answered at 1 s (+1), 0: none
  };
  // A port that goes lets those after it move down, and a port that comes is added at the end. So
  // "In 1" is input 0 at one second in all three cases, and a device unplugged and put back
  // returns as number 1, reported as 2.
  const Case cases[] = {
      {"plugged in at 500 ms", 500ms, std::nullopt, 1, 2, "In 1", 2},
      {"unplugged at 500 ms", std::nullopt, 500ms, 2, 1, "In 1", 0},
      {"unplugged at 300 ms, back at 800 ms", 800ms, 300ms, 2, 2, "In 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDeviceOptions options = Loader();
    options.plug_at = c.plug_at;
    options.unplug_at = c.unplug_at;
    options.input_name = "Dev In";
    options.output_name = "Dev Out";
    SimServicesOptions ports = Ports(2);
    // Without an unplug time the device is not there at the start, so the first pair is removed
    // and "In 1" is alone as number 0. In the other cases pair 0 is the device's own from the
    // beginning.
    if (!c.unplug_at) ports.inputs.erase(ports.inputs.begin());  // its pair comes later
    if (!c.unplug_at) ports.outputs.erase(ports.outputs.begin());
    SimMidiServices services(ports);
    SimDevice device(services, options);
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    EXPECT_EQ(services.midiInGetNumDevs(), c.count_before);
    // A handle opened on pair 0 before anything happens.
    ASSERT_EQ(link.OpenMidiInput(0), MMSYSERR_NOERROR);
    ASSERT_EQ(link.OpenMidiOutput(0), MMSYSERR_NOERROR);

    services.clock().Sleep(1000ms);
    EXPECT_EQ(services.midiInGetNumDevs(), c.count_after);
    EXPECT_EQ(services.midiOutGetNumDevs(), c.count_after);
    EXPECT_EQ(services.midiInName(0), c.name_at_0_after);
    // The old handle reaches no device: a gone port carries nothing.
    ASSERT_EQ(link.SendProbe(PROBE_2.data()), 0);
    EXPECT_EQ(link.state().loaderIn.load(), 0u);
    link.CloseMidiPorts();
    // A number past the end is refused as WinMM refuses it.
    HMIDIOUT out = nullptr;
    // Numbers run from 0 to the count less one, so the count itself is the first that does not
    // exist.
    EXPECT_EQ(services.midiOutOpen(&out, c.count_after), MMSYSERR_BADDEVICEID);

    for (std::uint32_t i = 0; i < c.count_after; ++i) ASSERT_EQ(link.OpenMidiInput(i), 0);
    // One output is open at a time while all inputs listen, so the expected value ties the answer
    // to the input on which the device really is. Where it is unplugged, no output brings an
    // answer and loaderIn stays 0.
    for (std::uint32_t i = 0; i < c.count_after; ++i) {
      ASSERT_EQ(link.OpenMidiOutput(i), MMSYSERR_NOERROR);
      ASSERT_EQ(link.SendProbe(PROBE_2.data()), 0);
      link.CloseMidiOutput();
    }
    EXPECT_EQ(link.state().loaderIn.load(), c.answering_input_after);
    link.CloseMidiPorts();
  }
}

// What the device records of a start message: whether it answered a probe
// on that pair, and whether the sender listened on the pair's input.
TEST(SimDevice, RecordsWhereAStartMessageCameFrom) {
  struct Case {
    const char* name;
    bool probe_first;
    std::uint32_t sender_input;  // the input the sender has open
    bool probed_here, sender_listens;
  };
  // In the last case the probe does reach the device on output 1, but the sender listens on input
  // 0 and cannot hear a reply on input 1. The device does not count that probe as answered, so the
  // start is not recorded as probed.
  const Case cases[] = {
      {"probed, then started, on its own pair", true, 1, true, true},
      {"started without a probe", false, 1, false, true},
      {"probed and started by a sender listening elsewhere", true, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimMidiServices services(Ports(2));
    SimDeviceOptions options = Loader();
    options.input = 1;
    options.output = 1;
    SimDevice device(services, options);
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    ASSERT_EQ(link.OpenMidiInput(c.sender_input), MMSYSERR_NOERROR);
    ASSERT_EQ(link.OpenMidiOutput(1), MMSYSERR_NOERROR);
    if (c.probe_first) {
      ASSERT_EQ(link.SendProbe(PROBE_2.data()), 0);
    }
    const auto start = BuildStartMessage(2);
    // Sent without waiting for an answer, because in the last case the sender could not hear one.
    // The sleep below gives the message time to arrive before the ports close.
    ASSERT_EQ(link.SendSysEx(start.data(), static_cast<std::uint32_t>(start.size())), 0);
    services.clock().Sleep(10ms);
    link.CloseMidiPorts();

    // The report is read after the ports are closed, so sender_listens has to have been noted when
    // the start was heard and not worked out now.
    const SimDeviceReport report = device.Report();
    EXPECT_EQ(report.probes_answered, c.probed_here ? 1u : 0u);
    ASSERT_EQ(report.transfer_heard.size(), 1u);
    EXPECT_TRUE(report.transfer_heard[0].start);
    EXPECT_EQ(report.transfer_heard[0].probed_here, c.probed_here);
    EXPECT_EQ(report.transfer_heard[0].sender_listens, c.sender_listens);
  }
}

// A device's own link: its answers take its latency, not the machine's.
TEST(SimDevice, ALinkOfItsOwnTimesItsAnswers) {
  SimDeviceOptions options = Loader();
  options.link = SimLatency::Fixed(20ms);
  // With the device's own delay at zero, the link's two trips are all that is left to measure.
  options.reply_delay = Duration{0};
  Bench bench(options, Ports(1, SimLatency::None()));
  const auto start = BuildStartMessage(2);
  const Duration sent = bench.services.Now();
  ASSERT_EQ(bench.Ask(Bytes(start.begin(), start.end())), kReplyAck);
  // 20 ms there and 20 ms back (the machine's link would take none).
  EXPECT_GE(bench.services.Now() - sent, 40ms);
  // The 2 ms above the two trips leave room for Ask, which looks for the reply in steps of 1 ms.
  EXPECT_LT(bench.services.Now() - sent, 42ms);
}

}  // namespace
}  // namespace torvane
