// torvane-devsim: the simulated device on real MIDI ports (JACK ports, ALSA
// virtual ports, CoreMIDI virtual endpoints), for trying torvane, or any
// other program, without hardware. The work is done by the bridge
// (apps/devsim/devsim_bridge.h); this is its command line and its verdict.
//
// Exit status: 0 when the device received a whole firmware (equal to
// --expect=FILE when given), 1 otherwise or when the MIDI system is not
// there, 2 on a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "apps/devsim/devsim_bridge.h"
#include "base/exit_codes.h"
#include "base/file_io.h"
#include "base/sha256.h"
#include "base/version.h"
#include "platform/alsa_coremidi/rtmidi_services.h"
#include "sim/loader_codec.h"
#include "sim/sim_cli_options.h"
#include "sim/sim_command_line.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> g_stop{false};

extern "C" void OnStopSignal(int) { g_stop.store(true); }

// Runs the bridge until a stop, following the device when it is unplugged
// or comes back on new ports. False when the bridge could not be opened.
bool Serve(Bridge& bridge, const SimWorld& world, Printer& printer, double timeout_s,
           bool exit_after_complete) {
  std::string error;
  if (!bridge.Open(error)) {
    std::cerr << "torvane-devsim: " << error << '\n';
    return false;
  }
  const SimDevice* device = world.device();
  if (device == nullptr) printer.Line("no device on these ports: nothing will answer");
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
    if (device == nullptr) continue;
    const SimDeviceReport report = device->Report();
    if (report.mode == SimDeviceMode::kGone && bridge.IsOpen()) {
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
      if (completed_at == std::chrono::steady_clock::time_point{})
        completed_at = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - completed_at >= 300ms) break;
    }
  }
  return true;
}

int Verdict(const SimDevice& device, const Bridge::Timing& timing, const std::string& expect,
            const std::vector<std::uint8_t>& expected) {
  const SimDeviceReport report = device.Report();
  const auto blocks =
      std::count_if(report.received.begin(), report.received.end(), [](const auto& message) {
        return ClassifyLoaderMessage(message) == LoaderMessageKind::kDataBlock;
      });
  std::cout << "verdict: blocks received " << blocks << ", accepted " << report.blocks_accepted
            << " of " << report.announced_blocks << ", refusals sent " << report.refusals_sent
            << '\n';
  if (timing.blocks > 0) {
    const double seconds = std::chrono::duration<double>(timing.span).count();
    // The start message's answer and every block's but the last: one round
    // trip per block.
    std::printf("verdict: %u blocks in %.3f s after the start message, %.2f ms per block\n",
                timing.blocks, seconds, seconds * 1000.0 / timing.blocks);
    std::fflush(stdout);
  }
  if (report.answered_ahead > 0) {
    std::cout << "verdict: " << report.answered_ahead
              << " blocks acknowledged in the cycle that brought them\n";
  }
  for (const std::string& error : report.errors) std::cout << "device error: " << error << '\n';
  if (!report.completed) {
    std::cout << "verdict: incomplete, no firmware rebuilt\n";
    return kExitFailed;
  }
  std::cout << "verdict: firmware " << report.payload.size() << " bytes, sha256 "
            << Sha256Hex(report.payload) << '\n';
  if (expect.empty()) return kExitOk;
  const bool same = report.payload == expected;
  std::cout << "verdict: " << (same ? "equals " : "DIFFERS from ") << expect << " ("
            << expected.size() << " bytes, sha256 " << Sha256Hex(expected) << ")\n";
  return same ? kExitOk : kExitFailed;
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App app{
      "The simulated device on real MIDI ports: a device in its application or its loader that "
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
  // --name is the name to use; --client is what it was called before. Two
  // devices on one JACK server need two names.
  app.add_option("--name,--client", client,
                 "the MIDI client name its ports show under, one per device when several run "
                 "side by side (default torvane-devsim)")
      ->type_name("NAME");
  app.add_option("--expect", expect, "the firmware payload the device should end up with")
      ->type_name("FILE");
  app.add_flag("--exit-after-complete", exit_after_complete,
               "stop once a whole firmware has arrived");
  app.add_option("--timeout-s", timeout_s, "stop after this many seconds")->type_name("S");
  app.add_flag("--quiet", quiet, "print the verdict only, not every message");
  // The ports, their latency and the clock are the real ones here.
  AddSimOptions(app, sim, problems, "Simulated device",
                static_cast<unsigned>(SimOptionKind::kDevice));
  app.footer(
      "Stops on Ctrl-C or SIGTERM, after --timeout-s, or with --exit-after-complete once the "
      "firmware is "
      "in; then prints a verdict. Exit status: 0 when a whole firmware arrived (equal to "
      "--expect), 1 "
      "otherwise, 2 on a usage error.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kExitUsage;
  }
  if (problems.empty()) {
    if (std::string problem = CheckSimSetup(sim); !problem.empty()) problems.push_back(problem);
  }
  if (!problems.empty()) {
    std::cerr << "torvane-devsim: " << problems.front()
              << "\nRun with --help for more information.\n";
    return kExitUsage;
  }
  if (timeout_s < 0) {
    std::cerr << "torvane-devsim: --timeout-s must not be negative\n";
    return kExitUsage;
  }
  std::vector<std::uint8_t> expected;
  if (!expect.empty()) {
    std::optional<std::vector<std::uint8_t>> read = ReadWholeFile(expect);
    if (!read) {
      std::cerr << "torvane-devsim: cannot read " << expect << '\n';
      return kExitUsage;
    }
    expected = std::move(*read);
  }
  if (std::find(apis.begin(), apis.end(), midi_name) == apis.end()) {
    std::cerr << "torvane-devsim: MIDI system '" << midi_name
              << "' is not available here (choose from:";
    for (const auto& name : apis) std::cerr << ' ' << name;
    std::cerr << ")\n";
    return kExitFailed;
  }
  // One client of the MIDI system for the whole run, whatever ports come
  // and go on it.
  std::string error;
  const std::unique_ptr<MidiPorts> ports =
      OpenMidiPorts(midi_name, client, error, PortsFor::kDevice);
  if (!ports) {
    std::cerr << "torvane-devsim: " << error << '\n';
    return kExitFailed;
  }

  sim.ports = 1;
  sim.device_input = kSimNoDevice;
  sim.device_output = kSimNoDevice;
  sim.services.time = SimTimeMode::kReal;
  sim.services.latency = SimLatency::None();
  SimWorld world = BuildSimWorld(sim);
  // The model answers on the simulation's thread: at the MIDI system's pace
  // when that runs real-time, like the bridge's own thread (see Bridge).
  bool real_time = false;
  world.services->timeline().RunNow([&] { real_time = ports->RaiseThreadPriority(); });

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  Printer printer(quiet);
  if (real_time) printer.Line("threads: real-time, below the MIDI system's own");
  Bridge::Timing timing;
  {
    Bridge bridge(*ports, *world.services, world.device(), SimSetupForDevice(sim, 0).device,
                  printer);
    const bool served = Serve(bridge, world, printer, timeout_s, exit_after_complete);
    // Out of the MIDI system's graph before the bridge closes the ports for
    // good: a tool that ends at the same moment changes the graph, and
    // JACK's client library must not be telling this client about it while
    // its ports are unregistered (a crash inside libjack, seen once in a
    // few hundred stops).
    ports->Deactivate();
    if (!served) return kExitFailed;
    timing = bridge.TransferTiming();
  }
  if (world.device() == nullptr) {
    std::cout << "verdict: no device simulated\n";
    return kExitFailed;
  }
  return Verdict(*world.device(), timing, expect, expected);
}

}  // namespace torvane

int main(int argc, char** argv) { return torvane::Main(argc, argv); }
