// Every fault the device model and the simulated services can inject, at
// every phase of a run where it can strike, with the invariants that must
// hold whatever happens:
//   - "Complete!!!" only when the device holds exactly the payload;
//   - the device rejected no message the tool sent (its list of errors
//     stays empty: a refusal the row asks for is not an error);
//   - the run ends once, with its end as the last event;
//   - no wait outlasts its limit (exact, in virtual time);
//   - nothing the run opened stays open once the ports are closed again.
// Leaks are the sanitizer builds' business: this file runs under them too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/dialog/worker/message_queue_window.h"
#include "apps/dialog/worker/run_upgrade.h"
#include "core/image/image_layout.h"
#include "core/upgrade/discovery.h"
#include "core/upgrade/status_lines.h"
#include "core/wire/message_formats.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::Ports;
using testing::RunRecord;
using testing::SamplePayload;
using testing::Trigger;
using testing::UpgradeRig;
using namespace std::chrono_literals;
using Duration = Clock::Duration;
using Lines = std::vector<std::wstring>;

// 200 bytes pack to 229: eight blocks, numbered 8 (first) down to 1 (last).
// A loader on the first port pair receives, in order: #1 PROBE_1, #2 PROBE_2,
// #3 PROBE_2 on the pair opened for the transfer, #4 the start message, #5
// block 8, ... #8 block 5, ... #12 block 1.
constexpr std::size_t kPayload = 200;
constexpr std::uint32_t kFirst = 8, kMiddle = 5, kLast = 1;
constexpr std::uint32_t kMsgProbe2 = 2, kMsgStart = 4, kMsgFirst = 5, kMsgMiddle = 8, kMsgLast = 12;
constexpr std::uint32_t kBlocks = 8;

constexpr Duration kStartLimit = 2s;
constexpr Duration kBlockLimit = 200ms;

enum class Image {
  kGood,
  kLengthMismatch,
  kCutInPayload,
  kCutInHeader,
  kNoImage,
  kMissing,
  kEmpty
};

struct Scene {
  SimServicesOptions ports = Ports(1, 1);
  std::optional<SimDeviceOptions> device;
  std::optional<SimDeviceOptions> second;
  Image image = Image::kGood;
  std::function<void(SimMidiServices&)> before;  // faults set before the run
  std::uint32_t trigger_at = 0;                  // 0: no trigger
  std::uint32_t trigger_output = 0;
  std::function<void(SimMidiServices&)> trigger;
};

SimDeviceOptions Loader(std::uint32_t pair = 0) {
  SimDeviceOptions o;
  o.start_in_loader = true;
  o.output = pair;
  o.input = pair;
  return o;
}

// --- the lines a run shows -------------------------------------------------

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
const Lines kFound = {status::kFinding, status::kUpgrading};
const Lines kLoaded = {L"firmware.bin", status::LoadingBytes(kPayload)};
Lines Loaded() { return Join({kFound, kLoaded}); }
Lines Complete() { return Join({Loaded(), {status::kSending, status::kComplete}}); }
Lines BlockError() { return Join({Loaded(), {status::kSending, status::kError}}); }
Lines BlockSilence() { return Join({Loaded(), {status::kSending, status::kNoAnswer}}); }
Lines StartSilence() { return Join({Loaded(), {status::kNoAnswer}}); }
// Ten passes that each post `per_pass`, then the verdict.
Lines NotFound(const Lines& per_pass = {}, int quiet_passes = 0) {
  Lines lines = {status::kFinding};
  for (int pass = quiet_passes; pass < static_cast<int>(MAX_FIND_ATTEMPTS); ++pass) {
    lines.insert(lines.end(), per_pass.begin(), per_pass.end());
  }
  lines.push_back(status::kNotFound);
  return lines;
}

struct Row {
  const char* fault;
  const char* phase;
  Scene scene;
  Lines lines;
  TransferOutcome transfer;
};

// --- the rows --------------------------------------------------------------

Scene WithLoader(const std::function<void(SimDeviceOptions&)>& change) {
  Scene scene;
  SimDeviceOptions o = Loader();
  change(o);
  scene.device = o;
  return scene;
}

Scene Refused(std::uint32_t block, std::uint32_t times) {
  return WithLoader([&](SimDeviceOptions& o) { o.refuse_blocks = {{block, times}}; });
}

Scene ReplyFault(std::vector<SimReplyFaultRule> rules) {
  return WithLoader([&](SimDeviceOptions& o) { o.reply_faults = std::move(rules); });
}

Scene WithServices(const std::function<void(SimMidiServices&)>& fault) {
  Scene scene = WithLoader([](SimDeviceOptions&) {});
  scene.before = fault;
  return scene;
}

// A fault that strikes once the device has heard its n-th message.
Scene After(std::uint32_t message, std::function<void(SimMidiServices&)> action) {
  Scene scene = WithLoader([](SimDeviceOptions&) {});
  scene.trigger_at = message;
  scene.trigger = std::move(action);
  return scene;
}

Scene WithImage(Image image) {
  Scene scene = WithLoader([](SimDeviceOptions&) {});
  scene.image = image;
  return scene;
}

std::vector<Row> Matrix() {
  using O = TransferOutcome;
  std::vector<Row> rows;
  const std::pair<const char*, std::uint32_t> blocks[] = {
      {"first block", kFirst}, {"middle block", kMiddle}, {"last block", kLast}};
  const std::pair<const char*, std::uint32_t> block_messages[] = {
      {"first block", kMsgFirst}, {"middle block", kMsgMiddle}, {"last block", kMsgLast}};

  for (const auto& [phase, block] : blocks) {
    for (std::uint32_t times = 1; times <= 3; ++times) {
      rows.push_back({times == 1   ? "block refused once"
                      : times == 2 ? "block refused twice"
                                   : "block refused three times",
                      phase, Refused(block, times), Complete(), O::kComplete});
    }
    rows.push_back(
        {"block refused four times", phase, Refused(block, 4), BlockError(), O::kBlockRefused});
  }
  rows.push_back({"start refused", "start message",
                  WithLoader([](SimDeviceOptions& o) { o.refuse_start = true; }), Loaded(),
                  O::kStartRefused});

  // Dropped answers. A probe reply lost costs one pass.
  rows.push_back({"reply dropped", "discovery", ReplyFault({{kMsgProbe2, SimReplyFault::kDrop}}),
                  Complete(), O::kComplete});
  rows.push_back({"reply dropped", "start message", ReplyFault({{kMsgStart, SimReplyFault::kDrop}}),
                  StartSilence(), O::kNoAnswer});
  for (const auto& [phase, message] : block_messages) {
    rows.push_back({"reply dropped", phase, ReplyFault({{message, SimReplyFault::kDrop}}),
                    BlockSilence(), O::kNoAnswer});
  }

  // Late answers: within the limits they are waited for; beyond, the run ends.
  rows.push_back({"reply late", "discovery", ReplyFault({{kMsgProbe2, SimReplyFault::kLate, 20ms}}),
                  Complete(), O::kComplete});
  {
    // Seen while the next output is probed, where no loader listens: the
    // outputs are asked again and the loader's own is taken.
    Scene scene = ReplyFault({{kMsgProbe2, SimReplyFault::kLate, 15ms}});
    scene.ports = Ports(2, 2);
    rows.push_back(
        {"reply late, next output probed meanwhile", "discovery", scene, Complete(), O::kComplete});
  }
  rows.push_back({"reply late", "start message",
                  ReplyFault({{kMsgStart, SimReplyFault::kLate, 500ms}}), Complete(),
                  O::kComplete});
  rows.push_back({"reply late past the limit", "start message",
                  ReplyFault({{kMsgStart, SimReplyFault::kLate, kStartLimit + 1ms}}),
                  StartSilence(), O::kNoAnswer});
  for (const auto& [phase, message] : block_messages) {
    rows.push_back({"reply late", phase, ReplyFault({{message, SimReplyFault::kLate, 150ms}}),
                    Complete(), O::kComplete});
    // A loader may erase its whole flash over the first block: that block
    // is given the start message's limit.
    const bool first = message == kMsgFirst;
    if (first) {
      rows.push_back({"reply late past the block limit, within the start limit", phase,
                      ReplyFault({{message, SimReplyFault::kLate, kBlockLimit + 1ms}}), Complete(),
                      O::kComplete});
    }
    rows.push_back(
        {"reply late past the limit", phase,
         ReplyFault({{message, SimReplyFault::kLate, (first ? kStartLimit : kBlockLimit) + 1ms}}),
         BlockSilence(), O::kNoAnswer});
  }

  // Duplicated answers. A probe reply twice is harmless; an answer note twice
  // proves the answers can no longer be matched to the messages (a copy
  // taken for the next block's answer would hide what the device did with
  // that block), so the run ends there, whatever else the device does.
  rows.push_back({"reply duplicated", "discovery",
                  ReplyFault({{kMsgProbe2, SimReplyFault::kDuplicate}}), Complete(), O::kComplete});
  rows.push_back({"reply duplicated", "start message",
                  ReplyFault({{kMsgStart, SimReplyFault::kDuplicate}}), BlockError(),
                  O::kAnswerRepeated});
  for (const auto& [phase, message] : block_messages) {
    rows.push_back({"reply duplicated", phase, ReplyFault({{message, SimReplyFault::kDuplicate}}),
                    BlockError(), O::kAnswerRepeated});
    // The copy comes after the next message was armed, and is taken for
    // its answer.
    rows.push_back({"reply repeated late", phase,
                    ReplyFault({{message, SimReplyFault::kRepeatLate, 1ms}}), BlockError(),
                    O::kAnswerRepeated});
  }
  rows.push_back({"reply duplicated, then silent", "last block",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgLast - 1, SimReplyFault::kDuplicate}};
                    o.silent_after_block = kBlocks - 1;
                  }),
                  BlockError(), O::kAnswerRepeated});
  rows.push_back({"reply duplicated, then the block refused", "last block",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgLast - 1, SimReplyFault::kDuplicate}};
                    o.refuse_blocks = {{kLast, 1}};
                  }),
                  BlockError(), O::kAnswerRepeated});
  rows.push_back({"reply repeated late, then the block refused four times", "last block",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgLast - 1, SimReplyFault::kRepeatLate, 1ms}};
                    o.refuse_blocks = {{kLast, 4}};
                  }),
                  BlockError(), O::kAnswerRepeated});
  rows.push_back({"reply duplicated, then the block refused four times", "middle block",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgMiddle - 1, SimReplyFault::kDuplicate}};
                    o.refuse_blocks = {{kMiddle, 4}};
                  }),
                  BlockError(), O::kAnswerRepeated});
  rows.push_back({"reply duplicated, then dropped", "middle block",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgMiddle - 1, SimReplyFault::kDuplicate},
                                      {kMsgMiddle, SimReplyFault::kDrop}};
                  }),
                  // The copy stands for the lost answer: as many answers as
                  // blocks, each block accepted.
                  Complete(), O::kComplete});
  rows.push_back({"start answer duplicated, then the first block refused", "start message",
                  WithLoader([](SimDeviceOptions& o) {
                    o.reply_faults = {{kMsgStart, SimReplyFault::kDuplicate}};
                    o.refuse_blocks = {{kFirst, 1}};
                  }),
                  BlockError(), O::kAnswerRepeated});

  // Reply notes that are not quite the reply notes.
  const struct {
    const char* fault;
    bool ack;
    std::uint32_t note;
  } notes[] = {
      {"ACK on another channel", true, ACK_NOTE + 1},
      {"ACK with another velocity", true, ACK_NOTE + 0x10000},
      {"NAK on another channel", false, NAK_NOTE + 1},
      {"NAK with another velocity", false, NAK_NOTE + 0x10000},
  };
  for (const auto& n : notes) {
    if (n.ack) {
      rows.push_back({n.fault, "start message",
                      WithLoader([&](SimDeviceOptions& o) { o.ack_note = n.note; }), StartSilence(),
                      O::kNoAnswer});
    } else {
      rows.push_back({n.fault, "middle block", WithLoader([&](SimDeviceOptions& o) {
                        o.nak_note = n.note;
                        o.refuse_blocks = {{kMiddle, 1}};
                      }),
                      BlockSilence(), O::kNoAnswer});
    }
  }

  // Unrelated traffic ahead of every answer of the transfer.
  const struct {
    const char* fault;
    std::function<void(SimDeviceOptions&)> change;
  } traffic[] = {
      {"MIDI clock every millisecond", [](SimDeviceOptions& o) { o.clock_interval = 1ms; }},
      {"active sensing", [](SimDeviceOptions& o) { o.active_sensing_interval = 300us; }},
      {"another note", [](SimDeviceOptions& o) { o.stray_note = 0x00404590; }},
      {"a reply note on another channel", [](SimDeviceOptions& o) { o.stray_note = ACK_NOTE + 2; }},
      {"a SysEx longer than a buffer",
       [](SimDeviceOptions& o) { o.long_sysex_length = 3 * MIDI_BUFFER_SIZE + 5; }},
      {"a SysEx of a reply's length",
       [](SimDeviceOptions& o) { o.long_sysex_length = kProbeLength; }},
      {"a SysEx without its terminator", [](SimDeviceOptions& o) { o.unterminated_sysex = true; }},
      {"all of it at once",
       [](SimDeviceOptions& o) {
         o.clock_interval = 1ms;
         o.active_sensing_interval = 3ms;
         o.stray_note = 0x00404590;
         o.long_sysex_length = 300;
         o.unterminated_sysex = true;
       }},
  };
  for (const auto& t : traffic) {
    rows.push_back({t.fault, "whole transfer", WithLoader(t.change), Complete(), O::kComplete});
  }
  // Within the closing quiet period, an ACK too many cannot be told from a
  // repeat of the answer before it (which would mean the last one taken was
  // that repeat); once "Complete!!!" stands, stray traffic changes nothing.
  const auto stray_after_last = [](Duration after) {
    return After(kMsgLast, [after](SimMidiServices& sim) {
      sim.InjectShort(0, ACK_NOTE, after);
      sim.InjectShort(0, NAK_NOTE, after + 1ms);
      Bytes filler(600, 0x11);
      filler.front() = kSysExStart;
      filler.back() = kSysExEnd;
      sim.InjectSysEx(0, filler, after + 2ms);
      sim.InjectSysEx(0, {kSysExStart, 0x7D, 1, 2}, after + 3ms);
    });
  };
  rows.push_back({"stray ACK, NAK and SysEx", "right after the last block", stray_after_last(2ms),
                  BlockError(), O::kAnswerRepeated});
  rows.push_back({"stray ACK, NAK and SysEx", "within the closing quiet period",
                  stray_after_last(200ms), BlockError(), O::kAnswerRepeated});
  rows.push_back({"stray ACK, NAK and SysEx", "after the run", stray_after_last(400ms), Complete(),
                  O::kComplete});
  {
    // Reply notes on another input, one after each probe, while the loader
    // stays quiet: the note rule takes that input with this output, where
    // nothing answers; the opened pair does not answer its probe either, so
    // nothing is sent and the search goes on, finding nothing.
    Scene scene =
        WithLoader([](SimDeviceOptions& o) { o.loader_probe_answer = SimProbeAnswer::kSilent; });
    scene.ports = Ports(2, 1);
    scene.before = [](SimMidiServices& sim) {
      sim.InjectShort(1, ACK_NOTE, 25ms);  // PROBE_1 leaves at 20 ms
      sim.InjectShort(1, ACK_NOTE, 35ms);  // PROBE_2 at 30 ms
    };
    rows.push_back(
        {"stray reply notes on another input", "discovery", scene, NotFound(), O::kNotStarted});
  }

  // Probe replies in pieces.
  rows.push_back({"probe reply split over two buffers", "discovery",
                  WithLoader([](SimDeviceOptions& o) { o.split_probe_reply = true; }), Complete(),
                  O::kComplete});
  {
    Scene scene = WithLoader([](SimDeviceOptions& o) {
      o.split_probe_reply = true;
      o.long_sysex_length = 40;
    });
    scene.ports.sysex_chunk = 3;
    rows.push_back({"every SysEx in buffers of 3 bytes", "discovery and transfer", scene,
                    Complete(), O::kComplete});
  }
  {
    Scene scene = WithLoader([](SimDeviceOptions& o) {
      o.start_in_loader = false;
      o.split_probe_reply = true;
    });
    rows.push_back({"application's probe reply split over two buffers", "discovery", scene,
                    Complete(), O::kComplete});
  }

  // A device that stops answering, or goes away, from block k on.
  const std::pair<const char*, std::uint32_t> from_block[] = {
      {"second block", 1}, {"middle block", 4}, {"last block", kBlocks - 1}};
  for (const auto& [phase, answered] : from_block) {
    rows.push_back({"device silent", phase,
                    WithLoader([&](SimDeviceOptions& o) { o.silent_after_block = answered; }),
                    BlockSilence(), O::kNoAnswer});
    rows.push_back({"device vanishes", phase,
                    WithLoader([&](SimDeviceOptions& o) { o.vanish_after_block = answered; }),
                    BlockSilence(), O::kNoAnswer});
  }
  rows.push_back({"device silent", "after the last block",
                  WithLoader([](SimDeviceOptions& o) { o.silent_after_block = kBlocks; }),
                  Complete(), O::kComplete});
  rows.push_back({"device vanishes", "after the last block",
                  WithLoader([](SimDeviceOptions& o) { o.vanish_after_block = kBlocks; }),
                  Complete(), O::kComplete});
  rows.push_back({"device vanishes", "discovery",
                  After(1,
                        [](SimMidiServices& sim) {
                          sim.VanishInput(0);
                          sim.VanishOutput(0);
                        }),
                  NotFound({L"Open MIDI In 0 error", L"Open MIDI Out 0 error"}, 1),
                  O::kNotStarted});
  rows.push_back({"device vanishes", "start message",
                  After(kMsgStart,
                        [](SimMidiServices& sim) {
                          sim.VanishInput(0);
                          sim.VanishOutput(0);
                        }),
                  StartSilence(), O::kNoAnswer});
  rows.push_back({"output vanishes, input stays", "middle block",
                  After(kMsgMiddle, [](SimMidiServices& sim) { sim.VanishOutput(0); }),
                  BlockSilence(), O::kNoAnswer});
  rows.push_back({"input vanishes, output stays", "middle block",
                  After(kMsgMiddle, [](SimMidiServices& sim) { sim.VanishInput(0); }),
                  BlockSilence(), O::kNoAnswer});

  // Two devices: the first one found gets the firmware, the other nothing.
  {
    Scene scene;
    scene.ports = Ports(2, 2);
    scene.device = Loader(0);
    scene.second = Loader(1);
    rows.push_back({"two loaders attached", "discovery", scene, Complete(), O::kComplete});
  }
  {
    Scene scene;
    scene.ports = Ports(2, 2);
    scene.device = Loader(0);
    scene.device->start_in_loader = false;
    scene.second = Loader(1);
    rows.push_back(
        {"an application and a loader attached", "discovery", scene, Complete(), O::kComplete});
  }
  {
    Scene scene;
    scene.ports = Ports(2, 2);
    scene.device = Loader(0);
    scene.device->loader_probe_answer = SimProbeAnswer::kAckNote;
    scene.second = Loader(1);
    scene.second->loader_probe_answer = SimProbeAnswer::kNakNote;
    rows.push_back(
        {"two loaders answering probes with notes", "discovery", scene, Complete(), O::kComplete});
  }

  // Ports that fail to open or to prepare.
  {
    Scene scene;
    scene.ports = Ports(2, 2);
    scene.device = Loader(1);
    scene.before = [](SimMidiServices& sim) { sim.FailInputOpen(0, MMSYSERR_ALLOCATED); };
    Lines lines = Complete();
    lines.insert(lines.begin() + 1, L"Open MIDI In 0 error");
    rows.push_back({"another input fails to open", "discovery", scene, lines, O::kComplete});
  }
  rows.push_back(
      {"the device's output fails to open", "discovery",
       WithServices([](SimMidiServices& sim) { sim.FailOutputOpen(0, MMSYSERR_ALLOCATED); }),
       NotFound({L"Open MIDI Out 0 error"}), O::kNotStarted});
  rows.push_back(
      {"the device's input fails to prepare", "discovery",
       WithServices([](SimMidiServices& sim) { sim.FailInputPrepare(0, MMSYSERR_NOMEM); }),
       NotFound(), O::kNotStarted});
  rows.push_back({"the output refuses PROBE_1's header", "discovery",
                  WithServices([](SimMidiServices& sim) { sim.RefuseOutputPrepares(0, 0, 1); }),
                  Complete(), O::kComplete});
  rows.push_back(
      {"the device's input fails to open", "start message",
       After(kMsgProbe2, [](SimMidiServices& sim) { sim.FailInputOpen(0, MMSYSERR_ALLOCATED); }),
       Join({kFound, {L"Open MIDI In 0 error"}}), O::kNotStarted});
  rows.push_back(
      {"the device's output fails to open", "start message",
       After(kMsgProbe2, [](SimMidiServices& sim) { sim.FailOutputOpen(0, MMSYSERR_ALLOCATED); }),
       Join({kFound, {L"Open MIDI Out 0 error"}}), O::kNotStarted});
  rows.push_back(
      {"the device's input fails to prepare", "start message",
       After(kMsgProbe2, [](SimMidiServices& sim) { sim.FailInputPrepare(0, MMSYSERR_NOMEM); }),
       Join({kFound, {L"Open MIDI In 0 error"}}), O::kNotStarted});
  // Output prepares: #0 PROBE_1, #1 PROBE_2, #2 PROBE_2 on the opened pair, #3 start, #4
  // block 8 ... #11 block 1.
  rows.push_back({"the output refuses the header", "start message",
                  WithServices([](SimMidiServices& sim) { sim.RefuseOutputPrepares(0, 3, 1); }),
                  Loaded(), O::kSendFailed});
  rows.push_back({"the output refuses the header three times", "first block",
                  WithServices([](SimMidiServices& sim) { sim.RefuseOutputPrepares(0, 4, 3); }),
                  Complete(), O::kComplete});
  rows.push_back(
      {"the output refuses the header for good", "last block",
       WithServices([](SimMidiServices& sim) { sim.RefuseOutputPrepares(0, 11, kSimNoDevice); }),
       BlockError(), O::kOutputRefused});

  // Images that must not be sent.
  rows.push_back({"image length does not match", "start message", WithImage(Image::kLengthMismatch),
                  Join({kFound, {L"firmware.bin", status::kLengthMismatch}}), O::kNotStarted});
  rows.push_back({"image cut inside its payload", "start message", WithImage(Image::kCutInPayload),
                  Join({kFound, {L"firmware.bin", status::kLengthMismatch}}), O::kNotStarted});
  rows.push_back({"image cut inside its header", "start message", WithImage(Image::kCutInHeader),
                  Join({kFound, {L"firm", status::kLengthMismatch}}), O::kNotStarted});
  rows.push_back({"no image behind the program", "start message", WithImage(Image::kNoImage),
                  Join({kFound, {status::CheckFile(L"tool.exe")}}), O::kNotStarted});
  rows.push_back({"image file missing", "start message", WithImage(Image::kMissing),
                  Join({kFound, {status::CannotReadFile(L"tool.exe")}}), O::kNotStarted});
  rows.push_back({"empty payload", "start message", WithImage(Image::kEmpty),
                  Join({kFound, {L"firmware.bin", status::LoadingBytes(0)}}), O::kNotStarted});
  return rows;
}

// --- the run and its invariants ---------------------------------------------

struct Opened {
  std::size_t in_opens = 0, in_closes = 0, out_opens = 0, out_closes = 0;
};

Opened CountOpens(const SimMidiServices& sim) {
  Opened n;
  for (const SimCall& call : sim.CallLog()) {
    if (call.result != MMSYSERR_NOERROR) continue;
    n.in_opens += call.kind == SimCallKind::kInOpen;
    n.in_closes += call.kind == SimCallKind::kInClose;
    n.out_opens += call.kind == SimCallKind::kOutOpen;
    n.out_closes += call.kind == SimCallKind::kOutClose;
  }
  return n;
}

// One packed file per kind of image, written once for the whole matrix.
class Images {
 public:
  Images() : payload_(SamplePayload(kPayload)) {
    const Bytes tool = {'M', 'Z'};
    const Bytes good = BuildPackedImage(tool, u"firmware.bin", payload_);
    Write(Image::kGood, good);
    Bytes file = good;
    testing::PutLe32(file, IMAGE_HEADER_OFFSET + kHeaderPayloadLength, kPayload + 1);
    Write(Image::kLengthMismatch, file);
    file = good;
    file.resize(file.size() - 50);
    Write(Image::kCutInPayload, file);
    file.resize(IMAGE_HEADER_OFFSET + kHeaderName + 8);  // four units of the name
    Write(Image::kCutInHeader, file);
    file.resize(IMAGE_HEADER_OFFSET);
    Write(Image::kNoImage, file);
    Write(Image::kEmpty, BuildPackedImage(tool, u"firmware.bin", Bytes{}));
  }
  // Every image is called tool.exe, in a folder of its own; Missing's
  // folder holds none.
  std::filesystem::path Path(Image image) const {
    return dir_ / std::to_string(static_cast<int>(image)) / "tool.exe";
  }
  const Bytes& payload() const { return payload_; }

 private:
  void Write(Image image, const Bytes& bytes) {
    std::filesystem::create_directories(Path(image).parent_path());
    testing::WriteFile(Path(image), bytes);
  }
  testing::TempDir dir_;
  Bytes payload_;
};

TEST(FaultMatrix, EveryFaultAtEveryPhaseEndsSafely) {
  const std::vector<Row> rows = Matrix();
  const Images images;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.fault) + " @ " + row.phase);
    UpgradeRig rig(row.scene.ports);
    if (row.scene.device) rig.Plug(*row.scene.device);
    std::unique_ptr<SimDevice> second;
    if (row.scene.second) second = std::make_unique<SimDevice>(rig.sim(), *row.scene.second);
    std::unique_ptr<Trigger> trigger;
    if (row.scene.trigger) {
      trigger = std::make_unique<Trigger>(rig.sim(), row.scene.trigger_output, 0,
                                          row.scene.trigger_at, row.scene.trigger);
    }
    rig.setup().image_path = images.Path(row.scene.image);
    rig.setup().limits.start_reply_limit = kStartLimit;
    rig.setup().limits.block_reply_limit = kBlockLimit;
    const TransferLimits limits = rig.setup().limits;
    if (row.scene.before) row.scene.before(rig.sim());

    const Duration began = rig.sim().Now();
    const RunRecord run = rig.Run();
    const Duration ended = rig.sim().Now();

    EXPECT_EQ(run.lines, row.lines);
    EXPECT_EQ(rig.result().transfer, row.transfer);

    // "Complete!!!" only when the device holds exactly the payload, and
    // then as the last line. (A device can hold it without the tool knowing:
    // its last answer lost.)
    const bool says_complete =
        std::find(run.lines.begin(), run.lines.end(), status::kComplete) != run.lines.end();
    bool delivered = false;
    if (row.scene.device) {
      const SimDeviceReport report = rig.device().Report();
      delivered = report.completed && report.payload == images.payload();
      EXPECT_TRUE(report.payload.empty() || report.payload == images.payload())
          << "the device rebuilt other bytes";
      EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the device rejected messages";
    }
    EXPECT_TRUE(!says_complete || delivered)
        << "success reported for a payload the device does not hold";
    EXPECT_EQ(says_complete, run.lines.back() == status::kComplete);
    EXPECT_EQ(rig.result().outcome == RunOutcome::kComplete, says_complete);
    if (second) {
      const SimDeviceReport report = second->Report();
      EXPECT_EQ(report.announced_blocks, 0u) << "the second device was written to";
      EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the second device rejected messages";
    }

    // The run's end comes once, last.
    ASSERT_FALSE(run.order.empty());
    EXPECT_EQ(run.order.back(), testing::RunEvent::kEnd);
    EXPECT_EQ(run.ends.size(), 1u);

    // No wait outlasts its limit: from the last message out to the end of
    // the run, at most the longest limit, the settle and three status lines.
    const auto calls = rig.sim().CallLog();
    const auto last_sent = std::find_if(calls.rbegin(), calls.rend(), [](const SimCall& c) {
      return c.kind == SimCallKind::kOutLongMsg;
    });
    const Duration tail = ended - (last_sent == calls.rend() ? began : last_sent->at);
    EXPECT_LE(tail, std::max(limits.start_reply_limit, limits.block_reply_limit) + 30ms);
    if (row.transfer == TransferOutcome::kNoAnswer) {
      const bool start_limit =
          row.lines.size() == StartSilence().size() || std::string(row.phase) == "first block";
      const Duration limit = start_limit ? limits.start_reply_limit : limits.block_reply_limit;
      EXPECT_GE(tail, limit);
      EXPECT_LE(tail, limit + 10ms);
    }
    // And the run as a whole: ten passes over every output, the switch, the
    // start's limit, every try of every block with its limit (the first
    // block's is the start's) and the two closing quiet periods.
    const Duration pass = static_cast<Duration::rep>(row.scene.ports.outputs.size()) * 40ms + 40ms;
    const Duration quiet = std::max(limits.closing_quiet_floor, limits.block_reply_limit);
    const Duration bound = MAX_FIND_ATTEMPTS * pass + 1s + limits.start_reply_limit +
                           BLOCK_TRIES * limits.start_reply_limit +
                           (kBlocks - 1) * BLOCK_TRIES * limits.block_reply_limit + 2 * quiet +
                           limits.header_refusals_allowed * limits.header_refusal_pause + 200ms;
    EXPECT_LE(ended - began, bound);

    // The run leaves at most its input open, never an output; closing the
    // ports closes everything it ever opened.
    EXPECT_LE(rig.sim().PortsOpen(), 1u);
    rig.link().CloseMidiPorts();
    EXPECT_EQ(rig.sim().PortsOpen(), 0u);
    const Opened n = CountOpens(rig.sim());
    EXPECT_EQ(n.in_opens, n.in_closes);
    EXPECT_EQ(n.out_opens, n.out_closes);
  }
  std::printf("[ fault matrix ] %zu rows\n", rows.size());
}

// A few of the rows again in real time, each a whole run on the worker's
// own thread against the services' callback thread: what the thread
// sanitizer build is for. Also a run whose window has gone before it
// starts: every status line is released by the worker (the leak checker of
// the address sanitizer build looks).
TEST(FaultMatrix, RealTimeRunsOnTheWorkerThread) {
  struct Case {
    const char* what;
    std::function<void(SimDeviceOptions&)> change;
    Lines lines;
    bool close_window = false;
  };
  const Case cases[] = {
      {"no fault", [](SimDeviceOptions&) {}, Complete()},
      {"a block refused three times",
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{kMiddle, 3}};
       },
       Complete()},
      {"a block refused four times",
       [](SimDeviceOptions& o) {
         o.refuse_blocks = {{kMiddle, 4}};
       },
       BlockError()},
      {"reply duplicated",
       [](SimDeviceOptions& o) {
         o.reply_faults = {{kMsgMiddle, SimReplyFault::kDuplicate}};
       },
       BlockError()},
      {"unrelated traffic",
       [](SimDeviceOptions& o) {
         o.clock_interval = 1ms;
         o.active_sensing_interval = 3ms;
         o.stray_note = 0x00404590;
         o.long_sysex_length = 300;
         o.unterminated_sysex = true;
         o.split_probe_reply = true;
       },
       Complete()},
      {"device silent", [](SimDeviceOptions& o) { o.silent_after_block = 4; }, BlockSilence()},
      {"device vanishes", [](SimDeviceOptions& o) { o.vanish_after_block = 4; }, BlockSilence()},
      {"the window gone", [](SimDeviceOptions&) {}, {}, true},
  };
  const Images images;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimServicesOptions ports = Ports(1, 1);
    ports.time = SimTimeMode::kReal;
    SimMidiServices sim(ports);
    SimDeviceOptions options = Loader(0);
    c.change(options);
    SimDevice device(sim, options);
    MessageQueueWindow window;
    if (c.close_window) window.Close();
    UpgradeSetup setup;
    setup.services = &sim;
    setup.clock = &sim.clock();
    setup.image_path = images.Path(Image::kGood);
    // Wall-clock limits with room for a sanitizer build on a busy machine.
    setup.limits.start_reply_limit = 10s;
    setup.limits.block_reply_limit = 2s;
    std::unique_ptr<CRunUpgrade> worker(AfxBeginThread<CRunUpgrade>(&window, setup));
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->PostThreadMessage(WM_START_UPGRADE, 0, 0));

    // What the worker posted: its lines, and Start disabled and enabled.
    struct {
      std::vector<std::wstring> lines;
      std::vector<std::uintptr_t> enables;
    } run;
    if (c.close_window) {
      // Nothing reaches the window; the run still ends and is told apart.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      const auto ended = [&] {
        const RunOutcome outcome = worker->last_outcome();
        return outcome == RunOutcome::kComplete || outcome == RunOutcome::kFailed;
      };
      while (!ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(window.Next(0ms));
    } else {
      for (;;) {
        auto message = window.Next(20s);
        ASSERT_TRUE(message) << "the worker went quiet";
        if (message->message == WM_UPGRADE_STATUS) run.lines.push_back(*message->text);
        if (message->message == WM_UPGRADE_ENABLE) {
          run.enables.push_back(message->wParam);
          if (message->wParam == 1) break;
        }
      }
      EXPECT_EQ(run.lines, c.lines);
      EXPECT_EQ(run.enables, (std::vector<std::uintptr_t>{0, 1}));
    }
    const bool says_complete = worker->last_outcome() == RunOutcome::kComplete;
    EXPECT_EQ(says_complete, c.close_window || c.lines.back() == status::kComplete)
        << "transfer outcome " << static_cast<int>(worker->last_transfer());
    const SimDeviceReport report = device.Report();
    if (says_complete) {
      EXPECT_EQ(report.payload, images.payload());
    }
    EXPECT_EQ(report.errors, std::vector<std::string>{}) << "the device rejected messages";

    worker->QuitAndJoin();
    worker->link().CloseMidiPorts();
    EXPECT_EQ(sim.PortsOpen(), 0u);
  }
}

}  // namespace
}  // namespace torvane
