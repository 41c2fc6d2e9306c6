/*
 * Turns the simulation's command-line options into a SimSetup, and a SimSetup into a SimWorld. One
 * table drives the parsing: each entry has a function that checks its text, writes to a setup and
 * returns the words of the problem, empty when there is none. Values for a single device are tried
 * at once but only stored; SimSetupForDevice later applies them to a copy of the shared setup.
 * CheckSimSetup must come after all options, because a device number may precede the --sim-devices
 * that allows it. BuildSimWorld lays out the ports, then creates the services, then the devices.
 */
#include "sim/sim_command_line.h"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace torvane {

namespace {

using namespace std::chrono_literals;

// The whole text must be decimal digits that fit 32 bits: "12x", "-1", "+5" and "4294967296" are
// refused. `value` may have changed even so ("12x" leaves 12 in it), so it means something only
// after true.
bool ParseNumber(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// "N" or "N:M".
bool ParsePair(std::string_view text, std::uint32_t& first, std::uint32_t& second) {
  const auto colon = text.find(':');
  // Without a colon `second` keeps what the caller put there, which is how a default survives.
  if (colon == std::string_view::npos) return ParseNumber(text, first);
  return ParseNumber(text.substr(0, colon), first) && ParseNumber(text.substr(colon + 1), second);
}

std::string NumberOption(std::string_view value, const char* name, std::uint32_t& out) {
  if (!ParseNumber(value, out)) return std::string("--") + name + " takes a whole number";
  return {};
}

std::string Milliseconds(std::string_view value, const char* name, Clock::Duration& out) {
  std::uint32_t ms = 0;
  // Parsed into a local first, so `out` keeps its earlier value when the text is refused.
  if (!ParseNumber(value, ms)) return std::string("--") + name + " takes milliseconds";
  out = std::chrono::milliseconds(ms);
  return {};
}

std::string Moment(std::string_view value, const char* name, std::optional<Clock::Duration>& out) {
  Clock::Duration at{0};
  std::string problem = Milliseconds(value, name, at);
  // Left unset when the text is refused. A moment of 0 ms is set, and so differs from no moment at
  // all.
  if (problem.empty()) out = at;
  return problem;
}

// Which messages a reply fault is for: "N" (the N-th message the device
// received, from 1), "BN" (the first offer of the block numbered N), "S"
// (the start message); "N-K" and "BN-K" for a range.
bool ParseFaultTarget(std::string_view text, SimReplyFaultRule& rule) {
  // Only the bare letter counts: "S-2" falls through, is read as a range of message numbers and is
  // refused because "S" is not a number.
  if (text == "S") {
    rule.target = SimFaultTarget::kStart;
    return true;
  }
  rule.target = SimFaultTarget::kMessage;
  if (!text.empty() && text.front() == 'B') {
    rule.target = SimFaultTarget::kBlock;
    text.remove_prefix(1);
  }
  const auto dash = text.find('-');
  // A single target leaves `through` at the rule's default; only a range writes it.
  if (dash == std::string_view::npos) return ParseNumber(text, rule.message) && rule.message != 0;
  // Neither end may be 0, but their order is not checked: "B7-5" gives message 7 and through 5.
  return ParseNumber(text.substr(0, dash), rule.message) &&
         ParseNumber(text.substr(dash + 1), rule.through) && rule.message != 0 && rule.through != 0;
}

// "TARGET" or, for the faults that take a time, "TARGET[:MS]".
std::string ReplyFault(std::string_view value, const char* name, SimReplyFault fault,
                       SimSetup& setup) {
  SimReplyFaultRule rule;
  rule.fault = fault;
  // Only these two faults take a time. For the others a colon makes the value invalid, so a time
  // typed by mistake is reported and not dropped.
  const bool timed = fault == SimReplyFault::kLate || fault == SimReplyFault::kRepeatLate;
  const auto colon = value.find(':');
  std::uint32_t ms = 20;
  // Without a colon, substr(0, npos) is the whole value and ms stays 20. "S:60000" is split into
  // the start message and 60000 ms.
  const bool ok =
      ParseFaultTarget(value.substr(0, colon), rule) &&
      (colon == std::string_view::npos || (timed && ParseNumber(value.substr(colon + 1), ms)));
  if (!ok) {
    return std::string("--") + name + " takes " + (timed ? "M[:MS]" : "M") +
           ": a message's number (from 1), BN for the first offer of block N, S for the start "
           "message, or a range N-K or BN-K";
  }
  rule.late_by = std::chrono::milliseconds(ms);
  setup.device.reply_faults.push_back(rule);
  return {};
}

// Each row holds the name, an older spelling or null, the kind, the placeholder for the value, the
// help text, how repeats combine, and the function that applies the option. The placeholder also
// steers parsing: where it is empty, ApplySimArguments does not take the next argument as a value.
std::vector<SimOption> MakeOptions() {
  return {
      {"sim-device", "device", SimOptionKind::kDevice, "MODE",
       "the simulated device: application (default), loader or absent", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) -> std::string {
         if (v == "application") {
           s.device.start_in_loader = false;
         } else if (v == "loader") {
           s.device.start_in_loader = true;
         } else if (v == "absent") {
           s.device_present = false;
         } else {
           return "--sim-device takes application, loader or absent";
         }
         return {};
       }},
      {"sim-ports", "ports", SimOptionKind::kMachine, "N",
       "MIDI inputs and outputs each (default 2, up to 128)", SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) -> std::string {
         // 0 is accepted: with a single device it gives a machine without ports, on which
         // BuildSimWorld places nothing.
         if (!ParseNumber(v, s.ports) || s.ports > kMaxSimPorts)
           return "--sim-ports takes a number from 0 to 128";
         return {};
       }},
      {"sim-devices", nullptr, SimOptionKind::kMachine, "N",
       "simulated devices, each on a port pair of its own: the last N pairs, --sim-ports raised "
       "to N when lower (default 1, up to 128). Devices are numbered from 0. Every option but "
       "--sim-ports, --sim-devices, --sim-device-in, --sim-device-out and --sim-time can be "
       "given for one device: DEVICE@VALUE (--sim-reply-delay-ms 1@500), a flag as "
       "--flag=DEVICE (--sim-reenumerate=1); without a device it is for every device, and a "
       "device's own value wins whatever the order",
       SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) -> std::string {
         if (!ParseNumber(v, s.devices) || s.devices == 0 || s.devices > kMaxSimPorts)
           return "--sim-devices takes a number from 1 to 128";
         return {};
       }},
      {"sim-device-in", nullptr, SimOptionKind::kMachine, "N",
       "the input the device answers on (default: the last)", SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) {
         // Not compared with the number of ports, which may still change with a later option.
         // BuildSimWorld treats a device placed beyond the last port as absent.
         return NumberOption(v, "sim-device-in", s.device_input);
       }},
      {"sim-device-out", nullptr, SimOptionKind::kMachine, "N",
       "the output the device listens on (default: the last)", SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) {
         return NumberOption(v, "sim-device-out", s.device_output);
       }},
      {"sim-latency", "latency", SimOptionKind::kMachine, "LINK",
       "none, usb (1 ms each way, default) or din (320 us a byte)", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) -> std::string {
         if (v == "none") {
           s.services.latency = SimLatency::None();
         } else if (v == "usb") {
           s.services.latency = SimLatency::Fixed(1ms);
         } else if (v == "din") {
           s.services.latency = SimLatency::Din();
         } else {
           return "--sim-latency takes none, usb or din";
         }
         return {};
       }},
      {"sim-port-in-use", nullptr, SimOptionKind::kMachine, "in:N|out:N",
       "input or output N refuses to open, as a port another program holds "
       "(MMSYSERR_ALLOCATED)",
       SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) -> std::string {
         const auto colon = v.find(':');
         const std::string_view side = v.substr(0, colon);
         std::uint32_t port = 0;
         // The colon has to be tested first: without one, colon + 1 wraps round to 0 and
         // ParseNumber would be given the whole text.
         if (colon == std::string_view::npos || (side != "in" && side != "out") ||
             !ParseNumber(v.substr(colon + 1), port)) {
           return "--sim-port-in-use takes in:N or out:N";
         }
         s.ports_in_use.push_back({side == "in", port});
         return {};
       }},
      {"sim-time", nullptr, SimOptionKind::kClock, "KIND",
       "real (default) or virtual (no waiting: a whole run at once)", SimRepeats::kOnce,
       [](SimSetup& s, std::string_view v) -> std::string {
         if (v == "real") {
           s.services.time = SimTimeMode::kReal;
         } else if (v == "virtual") {
           s.services.time = SimTimeMode::kVirtual;
         } else {
           return "--sim-time takes real or virtual";
         }
         return {};
       }},
      {"sim-reply-delay-ms", "reply-delay-ms", SimOptionKind::kDevice, "MS",
       "how long the device takes to answer (default 1)", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return Milliseconds(v, "sim-reply-delay-ms", s.device.reply_delay);
       }},
      {"sim-switch-delay-ms", "switch-delay-ms", SimOptionKind::kDevice, "MS",
       "how long the switch to the loader takes (default 300)", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return Milliseconds(v, "sim-switch-delay-ms", s.device.switch_delay);
       }},
      {"sim-restart-after-ms", nullptr, SimOptionKind::kDevice, "MS",
       "after the last block the device restarts into its application MS after its answer "
       "(with --sim-reenumerate on new ports, as the application's)",
       SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return Moment(v, "sim-restart-after-ms", s.device.restart_after_update);
       }},
      {"sim-reenumerate", "reenumerate", SimOptionKind::kDevice, "",
       "the loader comes back on new ports, the old ones go", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view) -> std::string {
         s.device.reenumerate = true;
         s.device.old_ports = SimOldPorts::kUnlist;
         return {};
       }},
      {"sim-probe-answer", nullptr, SimOptionKind::kDevice, "KIND",
       "how the loader answers the probes: reply (default), ack, nak, silent",
       SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) -> std::string {
         if (v == "reply") {
           s.device.loader_probe_answer = SimProbeAnswer::kReply;
         } else if (v == "ack") {
           s.device.loader_probe_answer = SimProbeAnswer::kAckNote;
         } else if (v == "nak") {
           s.device.loader_probe_answer = SimProbeAnswer::kNakNote;
         } else if (v == "silent") {
           s.device.loader_probe_answer = SimProbeAnswer::kSilent;
         } else {
           return "--sim-probe-answer takes reply, ack, nak or silent";
         }
         return {};
       }},
      {"sim-split-replies", nullptr, SimOptionKind::kDevice, "",
       "probe replies arrive in two buffers", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view) -> std::string {
         s.device.split_probe_reply = true;
         return {};
       }},
      {"sim-refuse-start", "refuse-start", SimOptionKind::kDevice, "",
       "the loader refuses the start message", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view) -> std::string {
         s.device.refuse_start = true;
         return {};
       }},
      {"sim-refuse-block", "refuse-block", SimOptionKind::kDevice, "N[:TIMES]",
       "refuse block N (as numbered on the wire) TIMES times (default 4)", SimRepeats::kAddUp,
       [](SimSetup& s, std::string_view v) -> std::string {
         SimBlockRefusal refusal;
         // Set before parsing, since ParsePair does not touch it for a plain N: "5" refuses block
         // 5 four times, "5:1" once.
         refusal.times = 4;
         if (!ParsePair(v, refusal.block, refusal.times) || refusal.block == 0) {
           return "--sim-refuse-block takes N[:TIMES]";
         }
         s.device.refuse_blocks.push_back(refusal);
         return {};
       }},
      {"sim-drop-reply", nullptr, SimOptionKind::kDevice, "M",
       "no answer to message M. M is the number of a message the device receives (from 1, "
       "probes included), BN the first offer of the block numbered N (the same whatever "
       "came before it), S the start message; N-K and BN-K cover a range",
       SimRepeats::kAddUp,
       [](SimSetup& s, std::string_view v) {
         return ReplyFault(v, "sim-drop-reply", SimReplyFault::kDrop, s);
       }},
      {"sim-late-reply", nullptr, SimOptionKind::kDevice, "M[:MS]",
       "the answer to message M (as for --sim-drop-reply) comes MS late (default 20; a loader "
       "erasing its flash over the start message or a block: S:60000, B1500:3000)",
       SimRepeats::kAddUp,
       [](SimSetup& s, std::string_view v) {
         return ReplyFault(v, "sim-late-reply", SimReplyFault::kLate, s);
       }},
      {"sim-duplicate-reply", nullptr, SimOptionKind::kDevice, "M",
       "the answer to message M (as for --sim-drop-reply) comes twice, one right behind the other",
       SimRepeats::kAddUp,
       [](SimSetup& s, std::string_view v) {
         return ReplyFault(v, "sim-duplicate-reply", SimReplyFault::kDuplicate, s);
       }},
      {"sim-repeat-reply", nullptr, SimOptionKind::kDevice, "M[:MS]",
       "the answer to message M (as for --sim-drop-reply) comes, and again MS after it (default "
       "20)",
       SimRepeats::kAddUp,
       [](SimSetup& s, std::string_view v) {
         return ReplyFault(v, "sim-repeat-reply", SimReplyFault::kRepeatLate, s);
       }},
      {"sim-silent-after", "silent-after-block", SimOptionKind::kDevice, "K",
       "the device stops answering after the K-th block", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return NumberOption(v, "sim-silent-after", s.device.silent_after_block);
       }},
      {"sim-vanish-after", nullptr, SimOptionKind::kDevice, "K",
       "the device is unplugged after the K-th block", SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return NumberOption(v, "sim-vanish-after", s.device.vanish_after_block);
       }},
      {"sim-plug-at", nullptr, SimOptionKind::kMachine, "MS",
       "the device's ports appear MS into the run, after every port there is (absent before); "
       "after --sim-unplug-at: plugged in again, on new ports, in the mode it started in",
       SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) { return Moment(v, "sim-plug-at", s.device.plug_at); }},
      {"sim-unplug-at", nullptr, SimOptionKind::kMachine, "MS",
       "the device is unplugged MS into the run: its ports go and the later ones move down, as "
       "Windows renumbers; a handle open on them carries nothing",
       SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view v) {
         return Moment(v, "sim-unplug-at", s.device.unplug_at);
       }},
      {"sim-noise", nullptr, SimOptionKind::kDevice, "",
       "unrelated traffic during the transfer: clock, active sensing, notes, long SysEx",
       SimRepeats::kLastCounts,
       [](SimSetup& s, std::string_view) -> std::string {
         // Only a mark at this point; BuildSimWorld turns it into the intervals, the note and the
         // SysEx length of the device's options.
         s.noise = true;
         return {};
       }},
  };
}

}  // namespace

// These are the defaults that the help texts of --sim-time and --sim-latency promise, so a change
// here needs one there too.
SimSetup::SimSetup() {
  services.time = SimTimeMode::kReal;
  services.latency = SimLatency::Fixed(1ms);
}

const std::vector<SimOption>& SimOptions() {
  // Built once and not changed afterwards. That matters because stored device options point to its
  // entries, and the callbacks made by AddSimOptions refer to them.
  static const std::vector<SimOption> options = MakeOptions();
  return options;
}

// A value without a device goes straight into `setup`. One with a device is kept in device_options
// together with its option, and does not touch the shared values.
std::string ApplySimOption(const SimOption& option, SimSetup& setup, std::string_view value) {
  const std::string name = std::string("--") + option.name;
  std::uint32_t device = 0;
  if (option.flag()) {
    // A bare flag is for every device. With a number, as in --sim-noise=1, it is stored for that
    // device alone.
    if (value.empty()) return option.apply(setup, value);
    if (!ParseNumber(value, device)) {
      return name + " takes no value, or the number of the one device it is for (from 0)";
    }
    // Whether there is such a device is left to CheckSimSetup, as --sim-devices may still follow.
    setup.device_options.push_back({device, &option, {}});
    return {};
  }
  // Split at the first @: "1@500" is device 1 with the value "500".
  const auto at = value.find('@');
  if (at == std::string_view::npos) return option.apply(setup, value);
  if (!option.per_device()) return name + " is one for the whole machine, not for one device";
  if (!ParseNumber(value.substr(0, at), device)) {
    return name + " takes DEVICE@" + option.value_name + " for one device (numbered from 0)";
  }
  const std::string_view own = value.substr(at + 1);
  // Checked now, applied when the device is built.
  SimSetup scratch = setup;
  // The trial run on a copy reports a bad value while the command line is still being read, yet
  // leaves the shared setup as it was: for --sim-reply-delay-ms 1@500 only `scratch` gets the 500
  // ms.
  if (std::string problem = option.apply(scratch, own); !problem.empty()) return problem;
  // Stored as a string of its own, because `own` is only a view of the caller's text.
  setup.device_options.push_back({device, &option, std::string(own)});
  return {};
}

std::string CheckSimSetup(const SimSetup& setup) {
  for (const SimSetup::DeviceOption& given : setup.device_options) {
    // Numbers start at 0, so with two devices 0 and 1 pass and 2 is reported.
    if (given.device >= setup.devices) {
      // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
      // a literal + std::to_string(...) here.
      std::string spelled = given.option->flag() ? "=" : " ";
      spelled += std::to_string(given.device);
      if (!given.option->flag()) spelled += "@" + given.value;
      // The option is spelled as it would be typed: "--sim-noise=3" for a flag,
      // "--sim-reply-delay-ms 3@500" for one with a value.
      return std::string("--") + given.option->name + spelled + ": there is no device " +
             std::to_string(given.device) + " (devices are numbered from 0; --sim-devices " +
             std::to_string(setup.devices) + ")";
    }
  }
  // BuildSimWorld reads these two ports only when there is one device. Without this check they
  // would be ignored silently for several.
  if (setup.devices > 1 &&
      (setup.device_input != kSimNoDevice || setup.device_output != kSimNoDevice)) {
    return "--sim-device-in and --sim-device-out place a single device; several devices sit on "
           "the last port pairs";
  }
  return {};
}

// The shared values are copied first and the device's own applied on top, in the order they were
// given. This is why an own value wins even over a shared one typed after it. Options that append,
// such as --sim-refuse-block, add the device's entries to the shared ones.
SimSetup SimSetupForDevice(const SimSetup& setup, std::uint32_t index) {
  SimSetup own = setup;
  own.device_options.clear();
  for (const SimSetup::DeviceOption& given : setup.device_options) {
    // The result needs no check: a value was tried by ApplySimOption before it was stored, and the
    // functions of the flags return no problem.
    if (given.device == index) given.option->apply(own, given.value);
  }
  return own;
}

// Takes both --name=value and --name value. It stops at the first problem, and the setup then
// already holds the arguments before it.
std::string ApplySimArguments(const std::vector<std::string>& args, SimSetup& setup,
                              unsigned kinds) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.substr(0, 2) != "--") return "unknown argument " + args[i];
    arg.remove_prefix(2);
    std::string_view value;
    const auto equals = arg.find('=');
    const bool inline_value = equals != std::string_view::npos;
    if (inline_value) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const SimOption* option = nullptr;
    for (const SimOption& candidate : SimOptions()) {
      const bool named =
          arg == candidate.name || (candidate.old_name != nullptr && arg == candidate.old_name);
      // An option of a kind the caller did not ask for is passed over, and so ends up reported as
      // unknown. An old name finds the same entry, but problems are worded with the new one.
      if (named && candidate.OfKinds(kinds)) option = &candidate;
    }
    if (option == nullptr) return "unknown option " + args[i];
    // A flag does not consume the next argument, so its device has to be given inline: in
    // "--sim-noise 1" the 1 would be refused as an unknown argument.
    const bool takes_value = option->value_name[0] != '\0';
    if (takes_value && !inline_value) {
      if (i + 1 >= args.size())
        return std::string("--") + option->name + " needs " + option->value_name;
      // Taken as it stands, even when it starts with --. In "--sim-ports --sim-noise" the second
      // word becomes the value, and the option's function refuses it.
      value = args[++i];
    }
    if (std::string problem = ApplySimOption(*option, setup, value); !problem.empty())
      return problem;
  }
  return CheckSimSetup(setup);
}

// The devices were built with a reference to the services, so they have to go first, whatever the
// order of the members.
SimWorld::~SimWorld() { devices.clear(); }

namespace {

// Where one device goes, and whether its ports are there from the start.
struct Placed {
  // The setup of this device alone, its own values already applied.
  SimSetup setup;
  // Positions in the services' lists of inputs and outputs, counted at first with every port in
  // place.
  std::uint32_t in, out;
  bool plugged_later;
};

// `number` less the numbers in `removed` below it.
std::uint32_t MovedDown(std::uint32_t number, const std::vector<std::uint32_t>& removed) {
  // With 1 and 3 removed, port 4 becomes 2, port 2 becomes 1 and port 0 stays. The number passed
  // in must not itself be among the removed.
  const auto below = std::count_if(removed.begin(), removed.end(),
                                   [number](std::uint32_t gone) { return gone < number; });
  return number - static_cast<std::uint32_t>(below);
}

// Takes the ports of the devices plugged in later out of the numbering (they
// come when their device does); the ports after them move down.
void LeaveOutLaterPorts(std::vector<Placed>& placed, SimServicesOptions& services) {
  // Two lists, since a single device may sit on an input and an output with different numbers.
  std::vector<std::uint32_t> inputs, outputs;
  for (const Placed& device : placed) {
    if (!device.plugged_later) continue;
    inputs.push_back(device.in);
    outputs.push_back(device.out);
  }
  for (Placed& device : placed) {
    // A device plugged in later keeps its number from the full layout; there is no port for it in
    // the lists yet.
    if (device.plugged_later) continue;
    device.in = MovedDown(device.in, inputs);
    device.out = MovedDown(device.out, outputs);
  }
  // Highest first, so that an erase does not move the positions still to come: with 1 and 3,
  // erasing 1 first would leave port 3 at position 2. The positions are valid because
  // plugged_later is set only for ports within the lists.
  std::sort(inputs.rbegin(), inputs.rend());
  std::sort(outputs.rbegin(), outputs.rend());
  for (const std::uint32_t gone : inputs) services.inputs.erase(services.inputs.begin() + gone);
  for (const std::uint32_t gone : outputs) services.outputs.erase(services.outputs.begin() + gone);
}

}  // namespace

SimWorld BuildSimWorld(const SimSetup& setup) {
  SimServicesOptions services = setup.services;
  services.inputs.clear();
  services.outputs.clear();
  const std::uint32_t count = setup.devices;
  // One device keeps the ports it was given, however few; several raise them.
  const std::uint32_t ports = count > 1 ? std::max(setup.ports, count) : setup.ports;
  for (std::uint32_t i = 0; i < ports; ++i) {
    services.inputs.push_back("Sim MIDI In " + std::to_string(i));
    services.outputs.push_back("Sim MIDI Out " + std::to_string(i));
  }

  std::vector<Placed> placed;
  // The second condition fails only for one device on a machine without ports. Nothing is placed
  // then, and world.devices stays empty.
  for (std::uint32_t d = 0; d < count && ports >= count; ++d) {
    // Devices fill the last pairs in order: with 4 ports and 2 devices, device 0 gets pair 2 and
    // device 1 pair 3.
    Placed device{SimSetupForDevice(setup, d), ports - count + d, ports - count + d, false};
    if (count == 1) {
      if (setup.device_input != kSimNoDevice) device.in = setup.device_input;
      if (setup.device_output != kSimNoDevice) device.out = setup.device_output;
    }
    SimDeviceOptions& options = device.setup.device;
    // One device keeps the names it always had; several say which is which.
    const std::string number = count == 1 ? "" : std::to_string(d) + " ";
    options.input_name = "Sim Device " + number + "In";
    options.output_name = "Sim Device " + number + "Out";
    options.loader_input_name = "Sim Loader " + number + "In";
    options.loader_output_name = "Sim Loader " + number + "Out";
    // Taken from the device's own setup, as the latency may have been given for one device only.
    options.link = device.setup.services.latency;
    const bool present = device.setup.device_present && device.in < ports && device.out < ports;
    // Given both moments, the earlier one decides. Plugged at 500 and unplugged at 900, the ports
    // are missing at the start; unplugged at 100 and plugged at 500, they are there at first.
    // Equal moments count as plugged in later.
    device.plugged_later = present && options.plug_at &&
                           (!options.unplug_at || *options.plug_at <= *options.unplug_at);
    if (present) {
      // Only a present device renames its pair; that of an absent one stays as plain Sim MIDI
      // ports.
      services.inputs[device.in] = options.input_name;
      services.outputs[device.out] = options.output_name;
    }
    placed.push_back(std::move(device));
  }
  // Has to wait until every device is placed: the loop above uses the numbers of the full layout
  // as indices, and removing ports earlier would shift them.
  LeaveOutLaterPorts(placed, services);

  SimWorld world;
  world.services = std::make_unique<SimMidiServices>(services);
  for (const SimSetup::PortInUse& held : setup.ports_in_use) {
    if (held.input) {
      world.services->FailInputOpen(held.port, MMSYSERR_ALLOCATED);
    } else {
      world.services->FailOutputOpen(held.port, MMSYSERR_ALLOCATED);
    }
  }
  for (const Placed& device : placed) {
    const SimSetup& own = device.setup;
    // `ports` is still the full count, while `in` and `out` may have moved down. The outcome is
    // the same as for `present` above, since a device out of range is the only one there is and no
    // port was removed.
    if (!own.device_present || device.in >= ports || device.out >= ports) {
      // An empty pointer holds the place, so that the index in world.devices stays the device's
      // number.
      world.devices.emplace_back();
      continue;
    }
    SimDeviceOptions options = own.device;
    options.input = device.in;
    options.output = device.out;
    if (own.noise) {
      options.clock_interval = 5ms;
      options.active_sensing_interval = 30ms;
      // A short MIDI message is packed from the low byte up: 91 is the status, 3C the note and 40
      // the velocity.
      options.stray_note = 0x00403C91;  // a note on channel 2
      options.long_sysex_length = 300;
    }
    world.devices.push_back(std::make_unique<SimDevice>(*world.services, options));
  }
  return world;
}

// Two lines of totals come first, then the errors the device recorded, then up to two errors
// derived here from what it heard during the transfer.
std::vector<std::string> DescribeDevice(const SimDeviceReport& report) {
  std::vector<std::string> lines;
  lines.push_back("device: blocks announced " + std::to_string(report.announced_blocks) +
                  ", accepted " + std::to_string(report.blocks_accepted) + ", refusals sent " +
                  std::to_string(report.refusals_sent) +
                  (report.completed ? ", complete" : ", incomplete"));
  // The list holds start messages and blocks together, so the starts are picked out; the two
  // counts further down cover both.
  const auto starts = std::count_if(report.transfer_heard.begin(), report.transfer_heard.end(),
                                    [](const SimTransferHeard& heard) { return heard.start; });
  // A mode that is neither the application nor gone is worded as the loader, and a mode added
  // later would be too.
  const char* now = report.mode == SimDeviceMode::kApplication ? "its application"
                    : report.mode == SimDeviceMode::kGone      ? "unplugged"
                                                               : "its loader";
  lines.push_back("device: start messages received " + std::to_string(starts) + ", now in " + now);
  for (const std::string& error : report.errors) lines.push_back("device error: " + error);
  std::uint32_t unasked = 0, deaf = 0;
  for (const SimTransferHeard& heard : report.transfer_heard) {
    // Each bool adds 0 or 1. One message can raise both counts, when its port was not probed and
    // its sender does not listen.
    unasked += !heard.probed_here;
    deaf += !heard.sender_listens;
  }
  // A count of zero adds no line, so that "device error" shows up only when there is something to
  // report.
  if (unasked != 0) {
    lines.push_back("device error: " + std::to_string(unasked) +
                    " start messages and blocks came on ports where it had answered no probe");
  }
  if (deaf != 0) {
    lines.push_back("device error: " + std::to_string(deaf) +
                    " start messages and blocks came from a sender not listening on its input");
  }
  return lines;
}

}  // namespace torvane
