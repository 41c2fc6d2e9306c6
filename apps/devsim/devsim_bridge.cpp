/*
 * Two paths cross here. A message from the tool is read off the real input by the forwarder
 * thread, noted for timing and trace, and, if it is SysEx, played into the simulated output. The
 * model's answers come back through FromDevice on the simulated services' thread, and ToTool sends
 * them out of the real output. Respond is a shortcut past both for blocks acknowledged ahead,
 * leaving only a block number for the trace. Open and Close may alternate while the forwarder
 * runs, so the handles it shares are guarded by a mutex each.
 */
#include "apps/devsim/devsim_bridge.h"

#include <algorithm>
#include <cstdio>

#include "core/link/midi_link.h"
#include "core/wire/short_message.h"
#include "sim/loader_codec.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// How long the forwarder sleeps between looks when nothing rings.
constexpr auto kIdleLook = 100ms;

// Past `most` bytes the rest becomes an ellipsis: F0 00 7E 01 with most = 3 gives "F0 00 7E ...".
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t most) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    if (i != 0) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  if (bytes.size() > most) text += " ...";
  return text;
}

// 1 or 2 for a probe's reply, else 0.
int ProbeReplyNumber(std::span<const std::uint8_t> message) {
  // The length is checked first, which makes reading byte 4 valid for an empty or short message.
  // ToTool also uses the result, less one, as the index into probe_at_.
  if (message.size() != 8 || message[0] != 0xF0) return 0;
  return message[4] == 0x01 ? 1 : message[4] == 0x02 ? 2 : 0;
}

// The message must not be empty. These one-byte messages can arrive in a steady stream, so they
// are carried across but kept out of the trace.
bool IsClockOrSensing(std::span<const std::uint8_t> message) {
  return message[0] == 0xF8 || message[0] == 0xFE;
}

}  // namespace

void Printer::Line(const std::string& text) {
  if (quiet_) return;
  // The lock spans text, newline and flush, so lines from the forwarder, the services' thread and
  // the owner don't mix. The flush makes each line show at once even when the output is a pipe.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string DescribeFromTool(std::span<const std::uint8_t> message) {
  switch (ClassifyLoaderMessage(message)) {
    case LoaderMessageKind::kProbe1:
      return "<- probe 1";
    case LoaderMessageKind::kProbe2:
      return "<- probe 2";
    case LoaderMessageKind::kStart: {
      // A start or block that fails to parse is still traced as one, with the parser's error in
      // place of its numbers.
      const ParsedStart start = ParseStartMessage(message);
      return start.ok ? "<- start, " + std::to_string(start.block_count) + " blocks"
                      : "<- start (" + start.error + ")";
    }
    case LoaderMessageKind::kDataBlock: {
      const ParsedBlock block = ParseDataBlock(message);
      return block.ok ? "<- block " + std::to_string(block.number) + " (" +
                            std::to_string(block.data.size()) + " bytes)"
                      : "<- block (" + block.error + ")";
    }
    case LoaderMessageKind::kUnknown:
      break;
  }
  return "<- " + std::to_string(message.size()) + " bytes: " + Hex(message, 12);
}

std::string DescribeToTool(std::span<const std::uint8_t> message, const SimDeviceOptions& device) {
  if (const int probe = ProbeReplyNumber(message); probe != 0)
    return "-> probe " + std::to_string(probe) + " reply";
  if (message.size() == 3) {
    // Acknowledgement and refusal are whatever notes the device options name, so the three bytes
    // are packed and compared with those. Any other short message falls through to the hex line.
    const std::uint32_t packed = PackShortMessage(message);
    if (packed == device.ack_note) return "-> ack";
    if (packed == device.nak_note) return "-> nak";
  }
  return "-> " + std::to_string(message.size()) + " bytes: " + Hex(message, 12);
}

Bridge::Bridge(MidiPorts& ports, SimMidiServices& sim, SimDevice* model,
               const SimDeviceOptions& device, Printer& printer)
    : ports_(ports),
      sim_(sim),
      model_(model),
      device_(device),
      printer_(printer),
      forwarder_([this] { ForwardLoop(); }) {}

Bridge::~Bridge() {
  // Close comes first, so the forwarder finds no real input and reaches its stop check, which it
  // makes only when there is nothing to read. The ring spares the join an idle wait of up to 100
  // ms.
  Close();
  stopping_.store(true);
  bell_.Ring();
  forwarder_.join();
}

bool Bridge::Open(std::string& error) {
  if (sim_.midiInGetNumDevs() == 0 || sim_.midiOutGetNumDevs() == 0) {
    error = "the simulated device has no ports";
    return false;
  }
  in_name_ = sim_.midiInName(0);
  out_name_ = sim_.midiOutName(0);

  // Simulated side, as a tool would open it.
  if (sim_.midiInOpen(&sim_in_, 0, &Bridge::FromDevice, this, 0) != MMSYSERR_NOERROR ||
      sim_.midiOutOpen(&sim_out_, 0) != MMSYSERR_NOERROR) {
    error = "cannot open the simulated device's ports";
    // Close skips handles that are still null, so it also undoes a half-finished Open.
    Close();
    return false;
  }
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    headers_[i] = MidiHeader{};
    headers_[i].lpData = buffers_[i].data();
    headers_[i].dwBufferLength = static_cast<std::uint32_t>(buffers_[i].size());
    sim_.midiInPrepareHeader(sim_in_, &headers_[i]);
    sim_.midiInAddBuffer(sim_in_, &headers_[i]);
  }

  // Real side, virtual ports for the tool to connect to. The port the tool
  // reads from carries the model's input name, the one it writes to the
  // model's output name, as a listing would show a device's two ports.
  std::string refused;
  auto out = ports_.OpenOutput(in_name_, nullptr, refused);
  std::unique_ptr<MidiPortIn> in;
  if (out) in = ports_.OpenInput(out_name_, nullptr, bell_, refused);
  if (!out || !in) {
    error = "cannot make virtual ports: " + (refused.empty() ? std::string("refused") : refused);
    in.reset();
    out.reset();
    Close();
    return false;
  }
  // The port objects stay where they are when the unique_ptrs move into the members below, so
  // references taken here remain good.
  const bool in_cycle = ports_.AnswerInCycle(*in, *out, *this);
  {
    std::lock_guard<std::mutex> lock(real_out_mutex_);
    real_out_ = std::move(out);
  }
  {
    std::lock_guard<std::mutex> lock(real_in_mutex_);
    real_in_ = std::move(in);
  }
  // Started last: ToTool drops a message while real_out_ is null, so an earlier start could lose
  // answers.
  sim_.midiInStart(sim_in_);
  printer_.Line("ports: \"" + in_name_ + "\" (the tool's input), \"" + out_name_ +
                "\" (the tool's output)");
  if (in_cycle) printer_.Line("answers: in the cycle that brings the block, when the loader may");
  return true;
}

void Bridge::Close() {
  // Real input first: nothing new comes in. Then the simulated input, whose
  // reset waits out the model's answers in progress. The real output last,
  // as nothing uses it any more.
  {
    std::lock_guard<std::mutex> lock(real_in_mutex_);
    real_in_.reset();
  }
  {
    // The forwarder holds this lock for a whole send, so closing waits until the message has
    // played or been cut off.
    std::lock_guard<std::mutex> lock(sim_out_mutex_);
    if (sim_out_ != nullptr) sim_.midiOutClose(sim_out_);
    sim_out_ = nullptr;
  }
  if (sim_in_ != nullptr) {
    sim_.midiInStop(sim_in_);
    sim_.midiInReset(sim_in_);
    sim_.midiInClose(sim_in_);
    sim_in_ = nullptr;
  }
  // Not taken any earlier: ToTool needs this lock on the services' thread, and the reset above
  // waits for that thread, so holding it across the reset could deadlock.
  std::lock_guard<std::mutex> lock(real_out_mutex_);
  real_out_.reset();
}

Bridge::Timing Bridge::TransferTiming() {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return {blocks_since_start_, last_block_at_ - start_at_};
}

bool Bridge::PortsRenamed() {
  // With no ports there are no names to compare and the answer is false: an unplugged device
  // doesn't count as renamed.
  return sim_.midiInGetNumDevs() > 0 && sim_.midiOutGetNumDevs() > 0 &&
         (sim_.midiInName(0) != in_name_ || sim_.midiOutName(0) != out_name_);
}

bool Bridge::NextFromTool(std::vector<std::uint8_t>& message) {
  // Held during the read, so Close can't destroy the port under it.
  std::lock_guard<std::mutex> lock(real_in_mutex_);
  return real_in_ && real_in_->Read(message);
}

void Bridge::ForwardLoop() {
  ports_.RaiseThreadPriority();
  std::vector<std::uint8_t> message;
  for (;;) {
    // Taken before the read, so that a ring between an empty read and the wait is not slept
    // through.
    const std::int32_t seen = bell_.Seen();
    if (!NextFromTool(message)) {
      if (stopping_.load()) return;
      bell_.WaitPast(seen, kIdleLook);
      continue;
    }
    if (message.empty()) continue;
    NoteTiming(message);
    if (!IsClockOrSensing(message)) printer_.Line(DescribeFromTool(message));
    // The counters run freely and only the slot is taken modulo 64: count 70 uses slot 6. The
    // acquire pairs with the release in Respond, so the entry is complete once its count is
    // visible. Matching the number prints the acknowledgement right after its own block's line.
    const std::uint32_t read = answered_read_.load(std::memory_order_relaxed);
    if (read != answered_written_.load(std::memory_order_acquire) &&
        answered_[read % answered_.size()] == WellFormedBlockNumber(message)) {
      printer_.Line("-> ack (in the cycle that brought it)");
      answered_read_.store(read + 1, std::memory_order_release);
    }
    // The model hears long messages only, as the device's loader does.
    if (message[0] != 0xF0) continue;
    std::lock_guard<std::mutex> out_lock(sim_out_mutex_);
    if (sim_out_ == nullptr) continue;
    // The header is local and points into `message`, which the next read overwrites, so the loop
    // must not go on until the header is unprepared.
    MidiHeader header{};
    header.lpData = message.data();
    header.dwBufferLength = static_cast<std::uint32_t>(message.size());
    header.dwBytesRecorded = header.dwBufferLength;
    if (sim_.midiOutPrepareHeader(sim_out_, &header) != MMSYSERR_NOERROR) continue;
    sim_.midiOutLongMsg(sim_out_, &header);
    // The simulated cable has no latency here; a message that still plays
    // after the send limit is cut off, as the tool would.
    const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
    while (sim_.midiOutUnprepareHeader(sim_out_, &header) == MIDIERR_STILLPLAYING) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // The reset takes the buffer back from the output, so that the second unprepare can
        // succeed.
        sim_.midiOutReset(sim_out_);
        sim_.midiOutUnprepareHeader(sim_out_, &header);
        break;
      }
      std::this_thread::yield();
    }
  }
}

// Takes no lock and prints nothing itself, as it runs inside the MIDI system's cycle. A return of
// 0 means no answer from here.
std::size_t Bridge::Respond(std::span<const std::uint8_t> message, std::span<std::uint8_t> reply) {
  std::uint32_t note = 0;
  if (model_ == nullptr || !model_->AnswerAhead(message, note)) return 0;
  const auto bytes = UnpackShortMessage(note);
  const std::size_t size = ShortMessageLength(bytes[0]);
  if (size > reply.size()) return 0;
  std::copy_n(bytes.begin(), size, reply.begin());
  // The trace's note of it, unless the forwarder is 64 behind.
  const std::uint32_t written = answered_written_.load(std::memory_order_relaxed);
  // Unsigned subtraction stays right when the counters wrap: written 2 and read 4294967295 differ
  // by 3. When the ring is full only the trace entry is dropped; the reply still goes out.
  if (written - answered_read_.load(std::memory_order_acquire) < answered_.size()) {
    answered_[written % answered_.size()] = WellFormedBlockNumber(message);
    answered_written_.store(written + 1, std::memory_order_release);
  }
  return size;
}

void Bridge::NoteTiming(std::span<const std::uint8_t> message) {
  const LoaderMessageKind kind = ClassifyLoaderMessage(message);
  if (kind == LoaderMessageKind::kProbe1 || kind == LoaderMessageKind::kProbe2) {
    // Stored before the forwarder passes the probe on, so the time is there when the reply reaches
    // ToTool on another thread.
    probe_at_[kind == LoaderMessageKind::kProbe1 ? 0 : 1].store(
        std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(timing_mutex_);
  if (kind == LoaderMessageKind::kStart) {
    start_at_ = last_block_at_ = std::chrono::steady_clock::now();
    blocks_since_start_ = 0;
  } else if (kind == LoaderMessageKind::kDataBlock) {
    last_block_at_ = std::chrono::steady_clock::now();
    // Each block message counts, repeats included. A start and then blocks at 10, 20 and 30 ms
    // give 3 blocks over 30 ms.
    ++blocks_since_start_;
  }
}

// The simulated services' thread: the model's answers, out of the real port.
void Bridge::FromDevice(void* context, HMIDIIN, std::uint32_t wMsg, std::uintptr_t,
                        std::uintptr_t param1, std::uintptr_t) {
  auto* self = static_cast<Bridge*>(context);
  if (wMsg == MIM_DATA) {
    const auto bytes = UnpackShortMessage(static_cast<std::uint32_t>(param1));
    self->ToTool(std::span<const std::uint8_t>(bytes.data(), ShortMessageLength(bytes[0])));
  } else if (wMsg == MIM_LONGDATA) {
    auto* header = reinterpret_cast<MidiHeader*>(param1);
    if (header->dwBytesRecorded == 0) return;  // handed back by a reset: stays out
    const std::uint8_t* data = header->lpData;
    // A SysEx longer than one 1024-byte buffer comes in pieces, gathered here until one ends in
    // F7. A new F0 discards an unfinished one.
    if (data[0] == 0xF0) self->sysex_.clear();
    self->sysex_.insert(self->sysex_.end(), data, data + header->dwBytesRecorded);
    if (data[header->dwBytesRecorded - 1] == 0xF7) {
      self->ToTool(self->sysex_);
      self->sysex_.clear();
    }
    // Requeued only after its bytes are copied, since the services may refill it from then on.
    self->sim_.midiInAddBuffer(self->sim_in_, header);
  }
}

void Bridge::ToTool(std::span<const std::uint8_t> message) {
  if (!IsClockOrSensing(message)) {
    std::string line = DescribeToTool(message, device_);
    // A probe reply says how long after its probe it leaves: discovery
    // gives the answer 10 ms from the probe's send, of which the transport
    // takes its own share (two periods on JACK).
    if (const int probe = ProbeReplyNumber(message); probe != 0) {
      const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
          probe_at_[probe - 1].load(std::memory_order_acquire)));
      char after[48];
      std::snprintf(
          after, sizeof after, " (after %.1f ms)",
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
      line += after;
    }
    printer_.Line(line);
  }
  // Taken after printing, so a slow terminal doesn't hold up Close on this lock.
  std::lock_guard<std::mutex> lock(real_out_mutex_);
  if (!real_out_) return;
  // A port that went away takes the message with it, as a cable would.
  std::string lost;
  real_out_->Send(message.data(), message.size(), lost);
}

}  // namespace torvane
