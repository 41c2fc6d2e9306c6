// torvane-devsim: the simulated device on real MIDI ports (JACK ports, ALSA
// virtual ports, CoreMIDI virtual endpoints), for trying torvane, or any
// other program, without hardware.
//
// The device model is the one the simulation uses. It stays plugged into a
// SimMidiServices of its own, in real time; a bridge sits where the tool
// would be on that simulated cable and carries every message across to a
// pair of virtual ports named like the simulated ones: what arrives on the
// real input is sent on the simulated output the device listens to, and what
// the device answers on its simulated input goes out of the real output.
// When the model re-enumerates into its loader, the bridge closes the
// application's ports and opens new ones under the loader's names, as a USB
// device does.
//
// Exit status: 0 when the device received a whole firmware (equal to
// --expect=FILE when given), 1 otherwise or when the MIDI system is not
// there, 2 on a usage error.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/exit_codes.h"
#include "base/sha256.h"
#include "base/version.h"
#include "midi/rtmidi/doorbell.h"
#include "midi/rtmidi/rtmidi_api.h"
#if defined(TORVANE_RTMIDI_HAVE_JACK)
#include "midi/rtmidi/jack_watch.h"
#endif
#include "midi/rtmidi/rtmidi_services.h"
#include "midi/sim/loader_codec.h"
#include "midi/sim/sim_cli_options.h"
#include "midi/sim/sim_command_line.h"
#include "protocol/midi_link.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) { g_stop.store(true); }

// One line at a time from several threads.
class Printer {
 public:
  explicit Printer(bool quiet) : quiet_(quiet) {}
  void Line(const std::string& text) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  const bool quiet_;
  std::mutex mutex_;
};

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

std::string DescribeFromTool(std::span<const std::uint8_t> message) {
  switch (ClassifyLoaderMessage(message)) {
    case LoaderMessageKind::Probe1:
      return "<- probe 1";
    case LoaderMessageKind::Probe2:
      return "<- probe 2";
    case LoaderMessageKind::Start: {
      const ParsedStart start = ParseStartMessage(message);
      return start.ok ? "<- start, " + std::to_string(start.block_count) + " blocks"
                      : "<- start (" + start.error + ")";
    }
    case LoaderMessageKind::DataBlock: {
      const ParsedBlock block = ParseDataBlock(message);
      return block.ok ? "<- block " + std::to_string(block.number) + " (" + std::to_string(block.data.size()) +
                            " bytes)"
                      : "<- block (" + block.error + ")";
    }
    case LoaderMessageKind::Unknown:
      break;
  }
  return "<- " + std::to_string(message.size()) + " bytes: " + Hex(message, 12);
}

// 1 or 2 for a probe's reply, else 0.
int ProbeReplyNumber(std::span<const std::uint8_t> message) {
  if (message.size() != 8 || message[0] != 0xF0) return 0;
  return message[4] == 0x01 ? 1 : message[4] == 0x02 ? 2 : 0;
}

std::string DescribeToTool(std::span<const std::uint8_t> message, const SimDeviceOptions& device) {
  if (const int probe = ProbeReplyNumber(message); probe != 0) return "-> probe " + std::to_string(probe) + " reply";
  if (message.size() == 3) {
    const std::uint32_t packed = message[0] | (message[1] << 8) | (message[2] << 16);
    if (packed == device.ack_note) return "-> ack";
    if (packed == device.nak_note) return "-> nak";
  }
  return "-> " + std::to_string(message.size()) + " bytes: " + Hex(message, 12);
}

// Bytes in a short message, by its status byte.
std::size_t ShortLength(std::uint8_t status) {
  if (status >= 0xF8) return 1;
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 2;
    case 0xF2:
      return 3;
    case 0xF6:
      return 1;
    default:
      break;
  }
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

// Carries messages between the model's simulated port pair and a pair of
// real virtual ports.
class Bridge {
 public:
  Bridge(RtMidi::Api api, std::string client, SimMidiServices& sim, const SimDeviceOptions& device,
         Printer& printer)
      : api_(api), client_(std::move(client)), sim_(sim), device_(device), printer_(printer),
        forwarder_([this] { ForwardLoop(); }) {}

  ~Bridge() {
    Close();
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping_ = true;
    }
    bell_.Ring();
    forwarder_.join();
  }

  // Opens the simulated ports numbered 0 (the model's) and real ports named
  // like them. False, with `error`, when the MIDI system refused.
  bool Open(std::string& error) {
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

    // Real side. The port the tool reads from carries the model's input
    // name, the one it writes to the model's output name, as a listing
    // would show a device's two ports.
    RtMidiErrorSink errors;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (api_ == RtMidi::UNIX_JACK) {
      // JACK ports of our own: RtMidi's JACK ports can crash when closed
      // while the server runs cycles, as they are when the device
      // re-enumerates.
      auto out = JackOutput::Open(client_, in_name_, {}, errors.last);
      std::unique_ptr<JackInput> in;
      if (out) in = JackInput::Open(client_, out_name_, {}, bell_, errors.last);
      if (out && in) {
        {
          std::lock_guard<std::mutex> lock(real_mutex_);
          jack_out_ = std::move(out);
        }
        std::lock_guard<std::mutex> lock(jack_in_mutex_);
        jack_in_ = std::move(in);
      } else if (errors.last.empty()) {
        errors.last = "JACK refused the ports";
      }
    } else
#endif
    try {
      auto out = std::make_unique<RtMidiOut>(api_, client_);
      out->setErrorCallback(&RtMidiErrorSink::Record, &errors);
      out->openVirtualPort(in_name_);
      auto in = std::make_unique<RtMidiIn>(api_, client_);
      in->setErrorCallback(&RtMidiErrorSink::Record, &errors);
      in->ignoreTypes(false, false, false);
      in->setCallback(&Bridge::FromTool, this);
      in->openVirtualPort(out_name_);
      {
        std::lock_guard<std::mutex> lock(real_mutex_);
        real_out_ = std::move(out);
      }
      real_in_ = std::move(in);
    } catch (const RtMidiError& e) {
      errors.last = e.getMessage();
    }
    if (errors.Failed()) {
      error = "cannot make virtual ports: " + errors.last;
      Close();
      return false;
    }
    sim_.midiInStart(sim_in_);
    printer_.Line("ports: \"" + in_name_ + "\" (the tool's input), \"" + out_name_ + "\" (the tool's output)");
    return true;
  }

  void Close() {
    // Real input first: nothing new comes in. Then the simulated input, whose
    // reset waits out the model's answers in progress. The real output last,
    // as nothing uses it any more.
    real_in_.reset();
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    {
      std::lock_guard<std::mutex> lock(jack_in_mutex_);
      jack_in_.reset();
    }
#endif
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      queue_.clear();
    }
    {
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
    std::lock_guard<std::mutex> lock(real_mutex_);
    real_out_.reset();
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    jack_out_.reset();
#endif
  }

  bool IsOpen() const { return sim_in_ != nullptr; }

  // From the latest start message to the last block after it, as seen here:
  // the tool's pace, one round trip per block.
  struct Timing {
    std::uint32_t blocks = 0;
    std::chrono::steady_clock::duration span{};
  };
  Timing TransferTiming() {
    std::lock_guard<std::mutex> lock(timing_mutex_);
    return {blocks_since_start_, last_block_at_ - start_at_};
  }
  // True when the model's ports now carry other names: it re-enumerated.
  bool PortsRenamed() {
    return sim_.midiInGetNumDevs() > 0 && sim_.midiOutGetNumDevs() > 0 &&
           (sim_.midiInName(0) != in_name_ || sim_.midiOutName(0) != out_name_);
  }

 private:
  // RtMidi's thread: copy and hand over. (JACK's process thread leaves its
  // messages in the input's ring buffer and rings the bell instead.)
  static void FromTool(double, std::vector<unsigned char>* message, void* user) {
    if (message == nullptr || message->empty()) return;
    auto* self = static_cast<Bridge*>(user);
    {
      std::lock_guard<std::mutex> lock(self->queue_mutex_);
      self->queue_.emplace_back(message->begin(), message->end());
    }
    self->bell_.Ring();
  }

  // Takes the next message from the tool, from whichever side has one.
  bool NextFromTool(std::vector<std::uint8_t>& message, bool& stopping) {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      stopping = stopping_;
      if (!queue_.empty()) {
        message = std::move(queue_.front());
        queue_.pop_front();
        return true;
      }
    }
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    std::lock_guard<std::mutex> lock(jack_in_mutex_);
    if (jack_in_ && jack_in_->Read(message)) return true;
#endif
    return false;
  }

  void ForwardLoop() {
    std::vector<std::uint8_t> message;
    for (;;) {
      const std::int32_t seen = bell_.Seen();
      bool stopping = false;
      if (!NextFromTool(message, stopping)) {
        if (stopping) return;
        bell_.WaitPast(seen, std::chrono::milliseconds(100));
        continue;
      }
      if (message.empty()) continue;
      NoteTiming(message);
      if (message[0] != 0xF8 && message[0] != 0xFE) printer_.Line(DescribeFromTool(message));
      // The model hears long messages only, as the device's loader does.
      if (message[0] == 0xF0) {
        std::lock_guard<std::mutex> out_lock(sim_out_mutex_);
        if (sim_out_ != nullptr) {
          MidiHeader header{};
          header.lpData = message.data();
          header.dwBufferLength = static_cast<std::uint32_t>(message.size());
          header.dwBytesRecorded = header.dwBufferLength;
          if (sim_.midiOutPrepareHeader(sim_out_, &header) == MMSYSERR_NOERROR) {
            sim_.midiOutLongMsg(sim_out_, &header);
            // The simulated cable has no latency here; a message that still
            // plays after the send limit is cut off, as the tool would.
            const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
            while (sim_.midiOutUnprepareHeader(sim_out_, &header) == MIDIERR_STILLPLAYING) {
              if (std::chrono::steady_clock::now() >= deadline) {
                sim_.midiOutReset(sim_out_);
                sim_.midiOutUnprepareHeader(sim_out_, &header);
                break;
              }
              std::this_thread::yield();
            }
          }
        }
      }
    }
  }

  void NoteTiming(std::span<const std::uint8_t> message) {
    const LoaderMessageKind kind = ClassifyLoaderMessage(message);
    if (kind == LoaderMessageKind::Probe1 || kind == LoaderMessageKind::Probe2) {
      probe_at_[kind == LoaderMessageKind::Probe1 ? 0 : 1].store(
          std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    }
    std::lock_guard<std::mutex> lock(timing_mutex_);
    if (kind == LoaderMessageKind::Start) {
      start_at_ = last_block_at_ = std::chrono::steady_clock::now();
      blocks_since_start_ = 0;
    } else if (kind == LoaderMessageKind::DataBlock) {
      last_block_at_ = std::chrono::steady_clock::now();
      ++blocks_since_start_;
    }
  }

  // The simulated services' thread: the model's answers, out of the real port.
  static void FromDevice(void* context, HMIDIIN, std::uint32_t wMsg, std::uintptr_t, std::uintptr_t param1,
                         std::uintptr_t) {
    auto* self = static_cast<Bridge*>(context);
    if (wMsg == MIM_DATA) {
      std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(param1), static_cast<std::uint8_t>(param1 >> 8),
                                        static_cast<std::uint8_t>(param1 >> 16)};
      self->ToTool(std::span<const std::uint8_t>(bytes.data(), ShortLength(bytes[0])));
    } else if (wMsg == MIM_LONGDATA) {
      auto* header = reinterpret_cast<MidiHeader*>(param1);
      if (header->dwBytesRecorded == 0) return;  // handed back by a reset: stays out
      const std::uint8_t* data = header->lpData;
      if (data[0] == 0xF0) self->sysex_.clear();
      self->sysex_.insert(self->sysex_.end(), data, data + header->dwBytesRecorded);
      if (data[header->dwBytesRecorded - 1] == 0xF7) {
        self->ToTool(self->sysex_);
        self->sysex_.clear();
      }
      self->sim_.midiInAddBuffer(self->sim_in_, header);
    }
  }

  void ToTool(std::span<const std::uint8_t> message) {
    if (message[0] != 0xF8 && message[0] != 0xFE) {
      std::string line = DescribeToTool(message, device_);
      // A probe reply says how long after its probe it leaves: discovery
      // gives the answer 10 ms from the probe's send, of which the transport
      // takes its own share (two periods on JACK).
      if (const int probe = ProbeReplyNumber(message); probe != 0) {
        const auto at = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(probe_at_[probe - 1].load(std::memory_order_acquire)));
        char after[48];
        std::snprintf(after, sizeof after, " (after %.1f ms)",
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
        line += after;
      }
      printer_.Line(line);
    }
    std::lock_guard<std::mutex> lock(real_mutex_);
#if defined(TORVANE_RTMIDI_HAVE_JACK)
    if (jack_out_) {
      jack_out_->Send(message.data(), message.size());
      return;
    }
#endif
    if (!real_out_) return;
    try {
      real_out_->sendMessage(message.data(), message.size());
    } catch (const RtMidiError&) {
      // A port that went away takes the message with it, as a cable would.
    }
  }

  const RtMidi::Api api_;
  const std::string client_;
  SimMidiServices& sim_;
  const SimDeviceOptions device_;
  Printer& printer_;

  std::string in_name_;
  std::string out_name_;
  HMIDIIN sim_in_ = nullptr;
  std::mutex sim_out_mutex_;
  HMIDIOUT sim_out_ = nullptr;
  // Several buffers, so that a long SysEx of the model's noise never finds
  // the queue empty; SysEx is put back together before it goes out.
  std::array<MidiHeader, 4> headers_{};
  std::array<std::array<std::uint8_t, 1024>, 4> buffers_{};
  std::vector<std::uint8_t> sysex_;  // the services' thread only

  std::mutex real_mutex_;
  std::unique_ptr<RtMidiOut> real_out_;
  std::unique_ptr<RtMidiIn> real_in_;
#if defined(TORVANE_RTMIDI_HAVE_JACK)
  std::unique_ptr<JackOutput> jack_out_;
  std::mutex jack_in_mutex_;
  std::unique_ptr<JackInput> jack_in_;
#endif

  // When each probe last came in, in steady_clock ticks.
  std::array<std::atomic<std::chrono::steady_clock::rep>, 2> probe_at_{};
  std::mutex timing_mutex_;
  std::chrono::steady_clock::time_point start_at_{};
  std::chrono::steady_clock::time_point last_block_at_{};
  std::uint32_t blocks_since_start_ = 0;

  Doorbell bell_;
  std::mutex queue_mutex_;
  std::deque<std::vector<std::uint8_t>> queue_;  // from RtMidi's thread
  bool stopping_ = false;
  std::thread forwarder_;  // last: starts once everything above exists
};

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{"The simulated device on real MIDI ports: a device in its application or its loader that "
               "torvane (or another tool) can upgrade.",
               "torvane-devsim"};
  app.set_version_flag("--version", TORVANE_VERSION_STRING);

  const std::vector<std::string> apis = RtMidiApiNames();
  std::string midi_name = apis.empty() ? std::string() : apis.front();
  std::string client = "torvane-devsim";
  std::string expect;
  bool exit_after_complete = false;
  bool quiet = false;
  double timeout_s = 0;
  SimSetup sim;
  std::vector<std::string> problems;

  std::string midi_help = "the MIDI system:";
  for (const auto& name : apis) midi_help += " " + name;
  if (!apis.empty()) midi_help += " (default " + apis.front() + ")";
  app.add_option("--midi", midi_name, midi_help)->type_name("NAME");
  app.add_option("--client", client, "the MIDI client name its ports show under (default torvane-devsim)")
      ->type_name("NAME");
  app.add_option("--expect", expect, "the firmware payload the device should end up with")->type_name("FILE");
  app.add_flag("--exit-after-complete", exit_after_complete, "stop once a whole firmware has arrived");
  app.add_option("--timeout-s", timeout_s, "stop after this many seconds")->type_name("S");
  app.add_flag("--quiet", quiet, "print the verdict only, not every message");
  // The ports, their latency and the clock are the real ones here.
  AddSimOptions(app, sim, problems, "Simulated device", [](const SimOption& option) {
    const std::string name = option.name;
    return name != "sim-ports" && name != "sim-device-in" && name != "sim-device-out" && name != "sim-latency" &&
           name != "sim-time";
  });
  app.footer("Stops on Ctrl-C or SIGTERM, after --timeout-s, or with --exit-after-complete once the firmware is "
             "in; then prints a verdict. Exit status: 0 when a whole firmware arrived (equal to --expect), 1 "
             "otherwise, 2 on a usage error.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  if (!problems.empty()) {
    std::cerr << "torvane-devsim: " << problems.front() << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  if (timeout_s < 0) {
    std::cerr << "torvane-devsim: --timeout-s must not be negative\n";
    return kExitUsage;
  }
  std::vector<std::uint8_t> expected;
  if (!expect.empty() && !ReadFile(expect, expected)) {
    std::cerr << "torvane-devsim: cannot read " << expect << '\n';
    return kExitUsage;
  }
  const auto api = RtMidiApiByName(midi_name);
  if (!api || std::find(apis.begin(), apis.end(), midi_name) == apis.end()) {
    std::cerr << "torvane-devsim: MIDI system '" << midi_name << "' is not available here (choose from:";
    for (const auto& name : apis) std::cerr << ' ' << name;
    std::cerr << ")\n";
    return kExitFailed;
  }
  if (const std::string problem = RtMidiSystemProblem(midi_name); !problem.empty()) {
    std::cerr << "torvane-devsim: " << problem << '\n';
    return kExitFailed;
  }

  sim.ports = 1;
  sim.device_input = SIM_NO_DEVICE;
  sim.device_output = SIM_NO_DEVICE;
  sim.services.time = SimTimeMode::Real;
  sim.services.latency = SimLatency::None();
  SimWorld world = BuildSimWorld(sim);

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  Printer printer(quiet);
  int status = kExitFailed;
  Bridge::Timing timing;
  {
    Bridge bridge(*api, client, *world.services, sim.device, printer);
    std::string error;
    if (!bridge.Open(error)) {
      std::cerr << "torvane-devsim: " << error << '\n';
      return kExitFailed;
    }
    if (!world.device) printer.Line("no device on these ports: nothing will answer");
    const auto started = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(timeout_s);
    std::chrono::steady_clock::time_point completed_at{};
    while (!g_stop.load()) {
      std::this_thread::sleep_for(20ms);
      world.services->ClearCallLog();  // nobody reads it here; it would only grow
      if (timeout_s > 0 && std::chrono::steady_clock::now() - started >= limit) {
        printer.Line("time limit reached");
        break;
      }
      if (!world.device) continue;
      const SimDeviceReport report = world.device->Report();
      if (report.mode == SimDeviceMode::Gone && bridge.IsOpen()) {
        bridge.Close();
        printer.Line("device unplugged: ports closed");
      } else if (bridge.IsOpen() && bridge.PortsRenamed()) {
        // The loader comes back as another device: the application's ports
        // go first, then the new ones appear.
        bridge.Close();
        printer.Line("device restarts into its loader on new ports");
        if (!bridge.Open(error)) {
          std::cerr << "torvane-devsim: " << error << '\n';
          break;
        }
      }
      if (exit_after_complete && report.completed) {
        // Give the last acknowledgement time to leave before the ports go.
        if (completed_at == std::chrono::steady_clock::time_point{}) completed_at = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - completed_at >= 300ms) break;
      }
    }
    timing = bridge.TransferTiming();
  }

  if (!world.device) {
    std::cout << "verdict: no device simulated\n";
    return kExitFailed;
  }
  const SimDeviceReport report = world.device->Report();
  const auto blocks = std::count_if(report.received.begin(), report.received.end(), [](const auto& message) {
    return ClassifyLoaderMessage(message) == LoaderMessageKind::DataBlock;
  });
  std::cout << "verdict: blocks received " << blocks << ", accepted " << report.blocks_accepted << " of "
            << report.announced_blocks << ", refusals sent " << report.refusals_sent << '\n';
  if (timing.blocks > 0) {
    const double seconds = std::chrono::duration<double>(timing.span).count();
    // The start message's answer and every block's but the last: one round
    // trip per block.
    std::printf("verdict: %u blocks in %.3f s after the start message, %.2f ms per block\n", timing.blocks,
                seconds, seconds * 1000.0 / timing.blocks);
    std::fflush(stdout);
  }
  for (const std::string& error : report.errors) std::cout << "device error: " << error << '\n';
  if (!report.completed) {
    std::cout << "verdict: incomplete, no firmware rebuilt\n";
    return kExitFailed;
  }
  std::cout << "verdict: firmware " << report.payload.size() << " bytes, sha256 " << Sha256Hex(report.payload)
            << '\n';
  status = kExitOk;
  if (!expect.empty()) {
    const bool same = report.payload == expected;
    std::cout << "verdict: " << (same ? "equals " : "DIFFERS from ") << expect << " (" << expected.size()
              << " bytes, sha256 " << Sha256Hex(expected) << ")\n";
    if (!same) status = kExitFailed;
  }
  return status;
}

}  // namespace torvane

int main(int argc, char** argv) { return torvane::Main(argc, argv); }
