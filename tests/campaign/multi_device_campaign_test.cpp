// The verdict campaign with several devices: seeded random machines of 1 to
// 4 simulated devices on up to 6 port pairs (the pairs before them have no
// device), each device in its application or its loader with faults and
// timings of its own, re-enumerating with switches of up to 20 s, answering
// the probes with replies or notes within up to 1 s, plugged in and
// unplugged during the search and the transfer; one-device runs and --all
// runs, in virtual time. Besides them, fixed rows: machines on which a
// device once got firmware it never asked for, or a run said every device
// was done when one was not.
//
// The oracle is the devices' own records. A run is wrong when
//   - a start message or a block reaches a device on a pair where it
//     answered no probe, or from a sender that does not listen on that
//     pair's input (the run took another device's input: cross-paired), or
//     reaches a pair where no device is;
//   - it ends "Complete!!!" and the device that received the run does not
//     hold exactly the packed firmware, or a one-device run reached two
//     devices;
//   - `--all` exits 0 while a device that answered a probe within the
//     guarantees, or that received a start message or a block, does not
//     hold the firmware;
//   - a device within the guarantees does not end complete: with --all,
//     every such device; in a one-device run, when every device that can
//     answer is within them, one of them (and the others receive nothing).
// A device is within the guarantees when it is there from the start and is
// never unplugged, answers the probes (with PROBE_2_REPLY or with a reply
// note) within 200 ms of them, comes back from the switch to its loader as
// a loader that answers within 15 s, and answers the transfer within its
// limits with no fault (refusals it takes back, late answers within the
// limits and noise are no faults). Probe answers are drawn within 180 ms
// for that: the link and the device's own time take the rest.
//
// TORVANE_CAMPAIGN_RUNS and TORVANE_CAMPAIGN_SEED as for the one-device
// campaign; a wrong run prints its seed and the torvane line that replays it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/terminal/midi_backends.h"
#include "apps/terminal/multi_device_run.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "sim/sim_command_line.h"
#include "tests/campaign/campaign_support.h"

namespace torvane {
namespace {

using namespace campaign;

constexpr std::uint32_t kDefaultRuns = 60;
constexpr std::uint32_t kDefaultSeed = 1;
constexpr std::uint32_t kMaxDevices = 4;
constexpr std::uint32_t kMaxPairs = 6;
// The tool sees this many ports; re-enumerations and plugs add ports.
constexpr std::uint32_t kPortsSeen = MAX_MIDI_PORTS;

// The guarantees (see above) and the transfer's limits as torvane has them.
constexpr std::uint32_t kProbeAnswerMaxMs = 180;
constexpr std::uint32_t kSwitchMaxMs = 15000;
constexpr std::uint32_t kEraseMaxMs = 60000;
constexpr std::uint32_t kSectorMaxMs = 4000;
constexpr std::uint32_t kPastBlockLimitMs = 10500;

struct DeviceDraw {
  bool within_guarantees = true;
  bool may_answer = true;       // can answer a probe at all
  bool answers_in_time = true;  // its probe answers come within the guarantee
  // Starts in its application and may not come back as a loader that
  // answers: unplugged, a loader that answers no probe, or a switch longer
  // than the allowance.
  bool may_not_come_back = false;
  bool plugged = false;  // its ports appear during the run (--sim-plug-at)
};

struct MultiCase {
  std::uint32_t seed = 0;
  std::string name;  // a fixed row's
  bool all = false;
  std::uint32_t payload = 3000;
  std::uint32_t pairs = 2;  // at the start, with a device or without
  std::uint32_t devices = 1;
  std::vector<std::string> options;  // --sim-... as on a command line
  std::vector<DeviceDraw> device;
  // A fixed row's own expectations, beyond the oracle's.
  std::optional<bool> complete;          // the run ends complete (--all: exits 0)
  std::vector<std::uint32_t> must_hold;  // devices that end holding the firmware

  void Add(const std::string& option, const std::string& value) {
    options.push_back("--" + option + "=" + value);
  }
};

std::string Own(std::uint32_t device, const std::string& value) {
  return Prefixed("", device) + "@" + value;
}

// The options of one device, drawn, and what the oracle needs to know of it.
// Re-enumerations and plugs take ports of `spare_ports`, so that the tool
// sees every port there is.
void DrawDevice(Draw& draw, MultiCase& c, std::uint32_t d, std::uint32_t& spare_ports) {
  DeviceDraw& traits = c.device[d];
  const std::uint32_t blocks = BlockCount(c.payload);
  const auto block = [&draw, blocks] { return draw.Between(1, blocks); };
  const auto b = [](std::uint32_t number) { return Prefixed("B", number); };
  const auto add = [&](const std::string& name, const std::string& value) {
    c.Add(name, Own(d, value));
  };

  const bool loader = draw.Chance(50);
  add("sim-device", loader ? "loader" : "application");
  if (!loader) {
    if (spare_ports > 0 && draw.Chance(60)) {
      c.Add("sim-reenumerate", std::to_string(d));
      --spare_ports;
    }
    const std::uint32_t kind = draw.Below(10);
    const std::uint32_t ms = kind < 5   ? 300
                             : kind < 8 ? draw.Between(0, kSwitchMaxMs)
                                        : draw.Between(kSwitchMaxMs + 1, 20000);
    add("sim-switch-delay-ms", std::to_string(ms));
    traits.within_guarantees = ms <= kSwitchMaxMs;
    traits.may_not_come_back = ms > kSwitchMaxMs;
  }
  if (const std::uint32_t answer = draw.Below(100); answer < 12) {
    add("sim-probe-answer", answer < 6 ? "ack" : "nak");
  } else if (answer < 17) {
    add("sim-probe-answer", "silent");
    traits.within_guarantees = false;
    traits.may_not_come_back = !loader;
    traits.may_answer = !loader;  // an application answers PROBE_1 all the same
  }
  // Probe answers from 0 to 1 s: the device's answer time, or a first
  // answer late by that much.
  std::uint32_t probe_ms = 0;
  if (draw.Chance(25)) {
    probe_ms = draw.Chance(50) ? draw.Between(0, kProbeAnswerMaxMs) : draw.Between(0, 1000);
    add("sim-reply-delay-ms", std::to_string(probe_ms));
  }
  if (draw.Chance(20)) {
    const std::uint32_t late = draw.Between(1, 1000 - std::min(probe_ms, 999u));
    add("sim-late-reply", "1-2:" + std::to_string(late));
    probe_ms += late;
  }
  traits.answers_in_time = probe_ms + 3 <= kProbeAnswerMaxMs;
  traits.within_guarantees = traits.within_guarantees && traits.answers_in_time;
  if (const std::uint32_t link = draw.Below(10); link < 2) {
    add("sim-latency", link == 0 ? "none" : "din");
  }
  if (draw.Chance(15)) c.Add("sim-noise", std::to_string(d));
  if (draw.Chance(10)) c.Add("sim-split-replies", std::to_string(d));

  // Answer times that vary within the limits.
  if (draw.Chance(20)) add("sim-late-reply", Prefixed("S:", draw.Between(0, kEraseMaxMs)));
  if (draw.Chance(15)) {
    add("sim-late-reply", b(blocks) + ":" + std::to_string(draw.Between(0, kEraseMaxMs)));
  }
  if (draw.Chance(20)) {
    add("sim-late-reply", b(block()) + ":" + std::to_string(draw.Between(100, kSectorMaxMs)));
  }
  if (draw.Chance(15)) {
    add("sim-refuse-block", std::to_string(block()) + ":" + std::to_string(draw.Between(1, 3)));
  }

  // Faults in the transfer.
  if (draw.Chance(25)) {
    traits.within_guarantees = false;
    switch (draw.Below(6)) {
      case 0:
        add("sim-drop-reply", b(block()));
        break;
      case 1:
        add("sim-refuse-block", std::to_string(block()) + ":4");
        break;
      case 2:
        c.Add("sim-refuse-start", std::to_string(d));
        break;
      case 3:
        add("sim-silent-after", std::to_string(block()));
        break;
      case 4:
        add("sim-vanish-after", std::to_string(block()));
        break;
      default:
        add("sim-late-reply", b(block()) + ":" + std::to_string(kPastBlockLimitMs));
        break;
    }
  }

  // Plugged in late, unplugged, or both (a replug), during the search or
  // the transfer.
  const std::uint32_t plug = draw.Below(100);
  if (plug < 10 && spare_ports > 0) {
    add("sim-plug-at", std::to_string(draw.Between(0, 4000)));
    --spare_ports;
    traits.within_guarantees = false;
    traits.plugged = true;
  } else if (plug < 20) {
    add("sim-unplug-at", std::to_string(draw.Between(0, 8000)));
    traits.within_guarantees = false;
    traits.may_not_come_back = !loader;
  } else if (plug < 25 && spare_ports > 0) {
    const std::uint32_t out = draw.Between(0, 3000);
    add("sim-unplug-at", std::to_string(out));
    add("sim-plug-at", std::to_string(out + draw.Between(0, 3000)));
    --spare_ports;
    traits.within_guarantees = false;
    traits.may_not_come_back = !loader;
    traits.plugged = true;
  }
}

MultiCase MakeCase(std::uint32_t seed) {
  Draw draw(seed);
  MultiCase c;
  c.seed = seed;
  c.all = draw.Chance(50);
  c.payload = draw.Chance(10) ? draw.Between(1, 40) : draw.Between(41, 320);
  c.devices = draw.Between(1, kMaxDevices);
  c.pairs = draw.Between(c.devices, kMaxPairs);
  c.device.resize(c.devices);
  c.Add("sim-time", "virtual");
  c.Add("sim-ports", std::to_string(c.pairs));
  c.Add("sim-devices", std::to_string(c.devices));
  // What every device does unless it has a value of its own.
  c.Add("sim-reply-delay-ms", std::to_string(draw.Below(4)));
  std::uint32_t spare_ports = kPortsSeen - c.pairs;
  for (std::uint32_t d = 0; d < c.devices; ++d) DrawDevice(draw, c, d, spare_ports);
  return c;
}

// The fixed rows: machines on which a run once went wrong.
std::vector<MultiCase> FixedRows() {
  const auto row = [](std::string name, bool all, std::vector<std::string> options,
                      std::vector<bool> within, std::vector<bool> may_answer = {}) {
    MultiCase c;
    c.name = std::move(name);
    c.all = all;
    c.options = {"--sim-time=virtual"};
    c.options.insert(c.options.end(), options.begin(), options.end());
    c.devices = static_cast<std::uint32_t>(within.size());
    c.pairs = c.devices;
    for (std::size_t d = 0; d < within.size(); ++d) {
      DeviceDraw traits;
      traits.within_guarantees = within[d];
      traits.may_answer = may_answer.empty() || may_answer[d];
      c.device.push_back(traits);
    }
    return c;
  };
  std::vector<MultiCase> rows;
  // Device 0 answers PROBE_1 and comes back on new ports as a loader that
  // answers no probe, while device 1, a loader, answered PROBE_2: the
  // numbers the search recorded move under the transfer.
  for (const char* delay : {"0@1050", "0@1200", "0@1300"}) {
    rows.push_back(
        row(std::string("a loader that never answered, switch ") + delay, false,
            {"--sim-devices=2", "--sim-device=1@loader", "--sim-reenumerate",
             std::string("--sim-switch-delay-ms=") + delay, "--sim-probe-answer=0@silent"},
            {false, true}));
    rows.back().complete = true;
    rows.back().must_hold = {1};
  }
  rows.push_back(
      row("a loader that never answered, three pairs", false,
          {"--sim-devices=2", "--sim-ports=3", "--sim-device=1@loader", "--sim-reenumerate",
           "--sim-switch-delay-ms=0@1200", "--sim-probe-answer=0@silent"},
          {false, true}));
  rows.back().pairs = 3;
  // --all while device 0 is still switching and a loader is found.
  for (const char* delay : {"0@1300", "0@1700", "0@2200"}) {
    rows.push_back(row(
        std::string("--all, device 0 switching for ") + delay, true,
        {"--sim-devices=2", "--sim-device=1@loader", std::string("--sim-switch-delay-ms=") + delay},
        {true, true}));
    rows.back().complete = true;
    rows.back().must_hold = {0, 1};
  }
  rows.push_back(row("--all, three devices, device 0 switching", true,
                     {"--sim-devices=3", "--sim-device=1@loader", "--sim-switch-delay-ms=0@1300"},
                     {true, true, true}));
  rows.back().complete = true;
  rows.back().must_hold = {0, 1, 2};
  // Loaders that answer the probes with reply notes.
  for (const char* answer : {"nak", "ack"}) {
    for (const char* delay : {"20", "43", "120"}) {
      rows.push_back(
          row(std::string("a loader answering with ") + answer + " after " + delay + " ms", false,
              {"--sim-device=loader", std::string("--sim-probe-answer=") + answer,
               std::string("--sim-reply-delay-ms=") + delay},
              {true}));
      rows.back().complete = true;
      rows.back().must_hold = {0};
    }
  }
  rows.push_back(row("an application whose loader answers with ack", false,
                     {"--sim-device=application", "--sim-probe-answer=ack"}, {true}));
  rows.back().complete = true;
  rows.back().must_hold = {0};
  // Two loaders slower than the window: each with its own ports or none.
  rows.push_back(row("--all, two loaders answering after 500 ms", true,
                     {"--sim-devices=2", "--sim-device=loader", "--sim-reply-delay-ms=500"},
                     {false, false}));
  rows.push_back(row("two loaders answering after 500 ms", false,
                     {"--sim-devices=2", "--sim-device=loader", "--sim-reply-delay-ms=500"},
                     {false, false}));
  // Slow to come back from the switch, whatever the number of ports.
  for (const char* delay : {"3500", "10000", "14000"}) {
    rows.push_back(row(std::string("back on new ports after ") + delay + " ms", false,
                       {"--sim-reenumerate", std::string("--sim-switch-delay-ms=") + delay},
                       {true}));
    rows.back().complete = true;
    rows.back().must_hold = {0};
  }
  rows.push_back(row("back on new ports after 10 s, six pairs", false,
                     {"--sim-ports=6", "--sim-reenumerate", "--sim-switch-delay-ms=10000"},
                     {true}));
  rows.back().pairs = 6;
  rows.back().complete = true;
  rows.back().must_hold = {0};
  // An application that answers PROBE_1 late, while the pass pauses for
  // another device's switch: it is switching too, and must be waited for.
  rows.push_back(
      row("--all, an application answering after 147 ms beside a switch", true,
          {"--sim-devices=2", "--sim-reply-delay-ms=1@147", "--sim-switch-delay-ms=1@1500"},
          {true, true}));
  rows.back().complete = true;
  rows.back().must_hold = {0, 1};
  // The same, while two other devices come back on new ports during the
  // pause: the late answer's input is the one the pass opened, not the port
  // that carries its number after the renumbering.
  rows.push_back(
      row("--all, a late application answer while others re-enumerate", true,
          {"--sim-ports=4", "--sim-devices=3", "--sim-reenumerate=0", "--sim-reenumerate=1",
           "--sim-reply-delay-ms=2@147", "--sim-switch-delay-ms=2@3000"},
          {true, true, true}));
  rows.back().complete = true;
  rows.back().must_hold = {0, 1, 2};
  // A device back on new ports while a pass walks the outputs: the ports
  // are renumbered under the pass, and the loader it hears is known by the
  // ports it opened, not by what carries their numbers afterwards.
  rows.push_back(row("--all, a device back on new ports during a pass", true,
                     {"--sim-devices=2", "--sim-reply-delay-ms=0", "--sim-reenumerate",
                      "--sim-switch-delay-ms=0@14076", "--sim-reply-delay-ms=0@89"},
                     {true, true}));
  rows.back().complete = true;
  rows.back().must_hold = {0, 1};
  // A loader plugged in on new ports while a device is still switching
  // (and comes back too late) is one more device, not that device back:
  // the switching device's old ports are still there when it appears.
  rows.push_back(row("--all, a loader plugged in beside a device still switching", true,
                     {"--sim-devices=2", "--sim-device=0@loader", "--sim-plug-at=0@1095",
                      "--sim-reenumerate=1", "--sim-switch-delay-ms=1@16261"},
                     {false, false}));
  rows.back().complete = false;
  rows.back().must_hold = {0};
  // A loader that answers and is unplugged before its answer is confirmed:
  // it answered, so --all may not say every device is done.
  rows.push_back(row("--all, a loader unplugged before its answer is paired", true,
                     {"--sim-devices=2", "--sim-device=loader", "--sim-reply-delay-ms=0@91",
                      "--sim-unplug-at=0@300"},
                     {false, true}));
  rows.back().complete = false;
  rows.back().must_hold = {1};
  // A device unplugged while the pass confirms another's late answer: the
  // ports move down under the confirmation, which cannot pair the answer;
  // the device that gave it is looked for again.
  rows.push_back(row("--all, a loader unplugged while another's answer is confirmed", true,
                     {"--sim-devices=3", "--sim-device=loader", "--sim-unplug-at=1@626",
                      "--sim-late-reply=0@1-2:76"},
                     {true, false, true}));
  rows.back().complete = false;
  rows.back().must_hold = {0, 2};
  // Devices unplugged and plugged in again while a pass walks the outputs:
  // the numbers move under the walk, and a device whose output moved to a
  // number already walked is looked for in another pass.
  rows.push_back(row("--all, ports renumbered under the walk", true,
                     {"--sim-ports=4",
                      "--sim-devices=4",
                      "--sim-reply-delay-ms=1",
                      "--sim-device=0@loader",
                      "--sim-late-reply=0@B5:704",
                      "--sim-refuse-block=0@2:2",
                      "--sim-device=1@loader",
                      "--sim-reply-delay-ms=1@130",
                      "--sim-late-reply=1@S:34430",
                      "--sim-unplug-at=1@61",
                      "--sim-plug-at=1@863",
                      "--sim-device=2@loader",
                      "--sim-late-reply=2@S:41141",
                      "--sim-device=3@application",
                      "--sim-reenumerate=3",
                      "--sim-switch-delay-ms=3@300",
                      "--sim-late-reply=3@B7:35471",
                      "--sim-drop-reply=3@B1",
                      "--sim-unplug-at=3@1537",
                      "--sim-plug-at=3@1648"},
                     {true, false, true, false}));
  rows.back().payload = 196;
  // A value for every device and one of its own for one.
  rows.push_back(row("--all, a default answer time and one device's own", true,
                     {"--sim-devices=6", "--sim-device=loader", "--sim-reply-delay-ms=150",
                      "--sim-reply-delay-ms=1@5"},
                     {true, true, true, true, true, true}));
  rows.back().complete = true;
  rows.back().must_hold = {0, 1, 2, 3, 4, 5};
  for (MultiCase& c : rows) {
    for (const std::string& option : c.options) {
      if (option.rfind("--sim-ports=", 0) == 0)
        c.pairs = static_cast<std::uint32_t>(std::stoul(option.substr(12)));
    }
    c.pairs = std::max(c.pairs, c.devices);
  }
  return rows;
}

// One device's end, as its record says.
struct DeviceEnd {
  bool holds = false;             // exactly the packed firmware
  bool heard_transfer = false;    // a start message or a block reached it
  std::uint32_t unasked = 0;      // of those, on a pair where it answered no probe
  std::uint32_t deaf_sender = 0;  // of those, from a sender not listening on its input
  std::uint32_t probes_answered = 0;
};

struct Outcome {
  bool complete = false;       // one-device: the run's outcome; --all: exit 0
  bool says_complete = false;  // one-device: its last status line
  std::uint32_t devices = 0;
  DeviceEnd device[kMaxPairs] = {};
  char elsewhere[64] = {};  // what a pair without device heard, with its number
};

Outcome Record(const SimWorld& world, const std::vector<std::unique_ptr<Bystander>>& others,
               const Bytes& payload) {
  Outcome outcome;
  outcome.devices =
      static_cast<std::uint32_t>(std::min<std::size_t>(world.devices.size(), kMaxPairs));
  for (std::uint32_t d = 0; d < outcome.devices; ++d) {
    if (world.device(d) == nullptr) continue;
    const SimDeviceReport report = world.device(d)->Report();
    DeviceEnd& end = outcome.device[d];
    end.holds = report.completed && report.payload == payload;
    end.heard_transfer = !report.transfer_heard.empty();
    end.probes_answered = report.probes_answered;
    for (const SimTransferHeard& heard : report.transfer_heard) {
      end.unasked += !heard.probed_here;
      end.deaf_sender += !heard.sender_listens;
    }
  }
  for (std::uint32_t pair = 0; pair < others.size(); ++pair) {
    const std::string heard = others[pair]->TransferMessageHeard();
    if (!heard.empty() && outcome.elsewhere[0] == '\0') {
      std::snprintf(outcome.elsewhere, sizeof outcome.elsewhere, "%s on output %u", heard.c_str(),
                    pair);
    }
  }
  return outcome;
}

// The pairs before the devices' have none: a listener on each.
std::vector<std::unique_ptr<Bystander>> Bystanders(const MultiCase& c, SimMidiServices& services) {
  std::vector<std::unique_ptr<Bystander>> others;
  for (std::uint32_t pair = 0; pair + c.devices < c.pairs; ++pair) {
    others.push_back(std::make_unique<Bystander>(services, pair));
  }
  return others;
}

Outcome RunOne(const SimSetup& setup, const MultiCase& c, const std::filesystem::path& image,
               const Bytes& payload) {
  SimWorld world = BuildSimWorld(setup);
  const auto others = Bystanders(c, *world.services);
  const OneRun run = RunOneUpgrade(*world.services, image);
  Outcome outcome = Record(world, others, payload);
  outcome.complete = run.result.outcome == RunOutcome::kComplete;
  outcome.says_complete = run.says_complete;
  return outcome;
}

// `torvane --all` itself, in a child process: it leaves a watchdog thread
// behind that ends its process, and it writes to stdout and stderr. The
// child's records come back through a pipe.
Outcome RunAll(const SimSetup& setup, const MultiCase& c, const std::filesystem::path& image,
               const Bytes& payload, std::string& problem) {
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    problem = "no pipe";
    return {};
  }
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    MidiBackend backend;
    backend.name = "sim";
    backend.sim = BuildSimWorld(setup);
    const auto others = Bystanders(c, *backend.sim.services);
    const int code = RunAllDevices(backend, image, TransferLimits{}, true);
    Outcome outcome = Record(backend.sim, others, payload);
    outcome.complete = code == 0;
    const ssize_t written = write(fds[1], &outcome, sizeof outcome);
    _exit(written == static_cast<ssize_t>(sizeof outcome) ? 0 : 3);
  }
  close(fds[1]);
  Outcome outcome;
  std::size_t got = 0;
  while (child > 0 && got < sizeof outcome) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&outcome) + got, sizeof outcome - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (child <= 0 || got != sizeof outcome || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = "the --all run ended without its record (status " + std::to_string(status) + ")";
  }
  outcome.says_complete = outcome.complete;
  return outcome;
}

// What is wrong with the run, by kind; empty when nothing is.
std::vector<std::string> Judge(const MultiCase& c, const Outcome& o) {
  std::vector<std::string> wrong;
  bool any_within = false, all_answerers_within = true;
  for (std::uint32_t d = 0; d < c.devices; ++d) {
    any_within = any_within || c.device[d].within_guarantees;
    all_answerers_within =
        all_answerers_within && (c.device[d].within_guarantees || !c.device[d].may_answer);
  }
  // A device that switched and left its ports cannot be told from a loader
  // plugged in on new ports after it left: a port is known by its name and
  // number only, and the device's loader may come back under any name. So
  // with a device plugged in during the run, --all may count that loader for
  // a switched device that never came back as one that answers, and exit 0.
  bool any_plugged = false;
  for (const DeviceDraw& traits : c.device) any_plugged = any_plugged || traits.plugged;
  std::uint32_t reached = 0;
  bool reached_holds = true;
  for (std::uint32_t d = 0; d < c.devices; ++d) {
    const DeviceEnd& end = o.device[d];
    if (end.unasked != 0) wrong.push_back("run sent to a pair where it answered no probe");
    if (end.deaf_sender != 0) wrong.push_back("run sent by a sender deaf to its input");
    reached += end.heard_transfer;
    if (end.heard_transfer) reached_holds = reached_holds && end.holds;
    if (c.all && c.device[d].within_guarantees && !end.holds) {
      wrong.push_back("healthy device not complete");
    }
    const bool answered = end.probes_answered != 0 && c.device[d].answers_in_time;
    const bool stood_in_for = any_plugged && c.device[d].may_not_come_back && !end.heard_transfer;
    if (c.all && o.complete && (answered || end.heard_transfer) && !end.holds && !stood_in_for) {
      wrong.push_back("exit 0 while a device that answered lacks the firmware");
    }
  }
  if (o.elsewhere[0] != '\0') wrong.push_back("sent to a pair without device");
  if (c.all) {
    if (any_within && all_answerers_within && !o.complete) {
      wrong.push_back("every device healthy, exit 1");
    }
  } else {
    if (o.complete != o.says_complete) wrong.push_back("outcome and last line differ");
    if (reached > 1) wrong.push_back("one-device run reached several devices");
    if ((o.complete || o.says_complete) && (reached == 0 || !reached_holds)) {
      wrong.push_back("false complete");
    }
    if (any_within && all_answerers_within && !o.complete) {
      wrong.push_back("healthy not complete");
    }
  }
  if (c.complete && o.complete != *c.complete) {
    wrong.push_back(*c.complete ? "expected complete" : "expected a failure");
  }
  for (const std::uint32_t d : c.must_hold) {
    if (!o.device[d].holds) wrong.push_back(Prefixed("expected device ", d) + " to hold it");
  }
  std::sort(wrong.begin(), wrong.end());
  wrong.erase(std::unique(wrong.begin(), wrong.end()), wrong.end());
  return wrong;
}

std::string ReplayLine(const MultiCase& c, const std::filesystem::path& image) {
  std::string line = "torvane --midi=sim --image=" + image.string();
  if (c.all) line += " --all";
  for (const std::string& option : c.options) line += " " + option;
  return line;
}

struct Verdict {
  std::vector<std::string> wrong;
  std::string problem;
};

Verdict RunAndJudge(const MultiCase& c, Images& images) {
  Verdict verdict;
  SimSetup setup;
  verdict.problem = ApplySimArguments(c.options, setup);
  if (!verdict.problem.empty()) return verdict;
  const auto& [image, payload] = images.For(c.payload);
  const Outcome outcome =
      c.all ? RunAll(setup, c, image, payload, verdict.problem) : RunOne(setup, c, image, payload);
  if (verdict.problem.empty()) verdict.wrong = Judge(c, outcome);
  return verdict;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

TEST(MultiDeviceCampaign, FixedRowsEndRight) {
  Images images("campaign-rows");
  for (const MultiCase& c : FixedRows()) {
    SCOPED_TRACE(c.name);
    const Verdict verdict = RunAndJudge(c, images);
    ASSERT_EQ(verdict.problem, "");
    EXPECT_TRUE(verdict.wrong.empty())
        << Joined(verdict.wrong) << "\n  replay: " << ReplayLine(c, images.For(c.payload).first);
  }
}

TEST(MultiDeviceCampaign, RandomMachinesGetTheRightVerdict) {
  const std::uint32_t runs = EnvNumber("TORVANE_CAMPAIGN_RUNS", kDefaultRuns);
  const std::uint32_t first_seed = EnvNumber("TORVANE_CAMPAIGN_SEED", kDefaultSeed);
  Images images("campaign-multi");
  std::map<std::string, std::uint32_t> wrong_by_category;
  std::uint32_t wrong = 0, all_runs = 0, devices = 0, within = 0;
  std::string wrong_seeds;  // the first ones
  const auto began = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < runs; ++i) {
    const MultiCase c = MakeCase(first_seed + i);
    const Verdict verdict = RunAndJudge(c, images);
    ASSERT_EQ(verdict.problem, "") << "seed " << c.seed;
    all_runs += c.all;
    devices += c.devices;
    for (const DeviceDraw& traits : c.device) within += traits.within_guarantees;
    if (verdict.wrong.empty()) continue;
    ++wrong;
    if (wrong <= 40) wrong_seeds += Prefixed(" ", c.seed);
    bool first_of_its_kind = false;
    for (const std::string& category : verdict.wrong) {
      first_of_its_kind = first_of_its_kind || wrong_by_category[category] < 5;
      ++wrong_by_category[category];
    }
    if (first_of_its_kind) {
      const auto kept = Images::Keep(images.For(c.payload).first, c.seed);
      std::printf("WRONG seed %u: %s\n  replay: %s\n", c.seed, Joined(verdict.wrong).c_str(),
                  ReplayLine(c, kept).c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "[ campaign ] several devices, seeds %u to %u: %u runs (%u with --all) in %.1f s, %u "
      "devices, %u within the guarantees\n",
      first_seed, first_seed + runs - 1, runs, all_runs, seconds, devices, within);
  std::printf("[ campaign ] several devices, wrong runs: %u%s%s\n", wrong,
              wrong_seeds.empty() ? "" : ", seeds", wrong_seeds.c_str());
  for (const auto& [category, count] : wrong_by_category) {
    std::printf("[ campaign ]   %s: %u\n", category.c_str(), count);
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace torvane
