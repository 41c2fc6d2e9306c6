// The one table of --sim-... options as the front ends without an argument
// parser read it (the simulated dialog): names and the dialog's older names,
// values inline or following, and only the kinds of option a front end
// offers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/sim_command_line.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// ApplySimArguments takes this mask as its third argument and answers an option whose kind is not
// in it as unknown. The clock option belongs to neither of these two kinds, so "--sim-time
// virtual" is refused under this mask.
constexpr unsigned kDialog = SimOptionKind::kDevice | SimOptionKind::kMachine;

// The returned text is compared whole, so rewording a message in the option table breaks its row
// here. An older name is reported under its new one: "--device sleeping" is answered with
// "--sim-device takes ...".
TEST(SimArguments, NamesOldNamesAndKinds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    unsigned kinds;
    std::string problem;  // empty: accepted
  };
  // Device numbers run from 0, so with "--sim-devices 2" the numbers 0 and 1 are accepted and 2 is
  // refused. The two refusals for a number beyond the count quote the argument as it was written,
  // "--sim-noise=2" inline and "--sim-refuse-block 2@5" with its value following; the other
  // messages give the option's name alone.
  const Case cases[] = {
      {"names, value following or inline",
       {"--sim-device", "loader", "--sim-ports=3"},
       kDialog,
       ""},
      {"the dialog's older names", {"--device", "loader", "--ports", "3"}, kDialog, ""},
      {"a flag", {"--sim-reenumerate"}, kDialog, ""},
      {"a flag given a value",
       {"--sim-reenumerate=yes"},
       kDialog,
       "--sim-reenumerate takes no value, or the number of the one device it is for (from 0)"},
      {"a flag for one device", {"--sim-devices", "2", "--sim-reenumerate=1"}, kDialog, ""},
      {"a flag for a device beyond the count",
       {"--sim-devices", "2", "--sim-noise=2"},
       kDialog,
       "--sim-noise=2: there is no device 2 (devices are numbered from 0; --sim-devices 2)"},
      {"an option given again, and again for one device",
       {"--sim-devices", "6", "--sim-reply-delay-ms=150", "--sim-reply-delay-ms=1@5"},
       kDialog,
       ""},
      {"a machine's option for one device",
       {"--sim-ports", "1@3"},
       kDialog,
       "--sim-ports is one for the whole machine, not for one device"},
      {"plugging times",
       {"--sim-devices", "2", "--sim-plug-at", "1@500", "--sim-unplug-at=9000"},
       kDialog,
       ""},
      {"a plugging time that is no time",
       {"--sim-plug-at", "soon"},
       kDialog,
       "--sim-plug-at takes milliseconds"},
      {"a value missing at the end", {"--sim-ports"}, kDialog, "--sim-ports needs N"},
      {"a value the table refuses",
       {"--device", "sleeping"},
       kDialog,
       "--sim-device takes application, loader or absent"},
      {"the clock is not the dialog's",
       {"--sim-time", "virtual"},
       kDialog,
       "unknown option --sim-time"},
      {"the ports are not the device simulator's",
       {"--sim-ports", "3"},
       static_cast<unsigned>(SimOptionKind::kDevice),
       "unknown option --sim-ports"},
      {"not an option", {"loader"}, kDialog, "unknown argument loader"},
      {"an option for one device",
       {"--sim-devices", "2", "--sim-refuse-block", "1@5"},
       kDialog,
       ""},
      {"a device beyond the count",
       {"--sim-devices", "2", "--sim-refuse-block", "2@5"},
       kDialog,
       "--sim-refuse-block 2@5: there is no device 2 (devices are numbered from 0; --sim-devices "
       "2)"},
      {"a device number that is no number",
       {"--sim-refuse-block", "x@5"},
       kDialog,
       "--sim-refuse-block takes DEVICE@N[:TIMES] for one device (numbered from 0)"},
      {"a value one device cannot take",
       {"--sim-devices", "2", "--sim-device", "1@sleeping"},
       kDialog,
       "--sim-device takes application, loader or absent"},
      {"no devices", {"--sim-devices", "0"}, kDialog, "--sim-devices takes a number from 1 to 128"},
      {"one device placed among several",
       {"--sim-devices", "2", "--sim-device-in", "0"},
       kDialog,
       "--sim-device-in and --sim-device-out place a single device; several devices sit on the "
       "last port pairs"},
      {"unknown", {"--sim-colour", "red"}, kDialog, "unknown option --sim-colour"},
  };
  for (const Case& c : cases) {
    // A fresh setup for each row keeps one row's device count from deciding whether the next row's
    // device number exists.
    SimSetup setup;
    EXPECT_EQ(ApplySimArguments(c.args, setup, c.kinds), c.problem) << c.what;
  }
}

// Dropping the "sim-" part does not always give the older name: --silent-after-block became
// --sim-silent-after. Both lists must therefore be kept in step by hand, option for option, since
// the loop holds them to the same expectations.
TEST(SimArguments, OldAndNewNamesSetTheSameThings) {
  const std::vector<std::string> old_names = {
      "--device",         "loader", "--ports",   "3",   "--refuse-block",       "5:2",
      "--reply-delay-ms", "7",      "--latency", "din", "--silent-after-block", "9"};
  const std::vector<std::string> new_names = {
      "--sim-device",         "loader", "--sim-ports",   "3",   "--sim-refuse-block", "5:2",
      "--sim-reply-delay-ms", "7",      "--sim-latency", "din", "--sim-silent-after", "9"};
  for (const auto* args : {&old_names, &new_names}) {
    SimSetup setup;
    ASSERT_EQ(ApplySimArguments(*args, setup, kDialog), "");
    EXPECT_TRUE(setup.device.start_in_loader);
    EXPECT_EQ(setup.ports, 3u);
    ASSERT_EQ(setup.device.refuse_blocks.size(), 1u);
    // "5:2" reads as block 5, refused 2 times.
    EXPECT_EQ(setup.device.refuse_blocks[0].block, 5u);
    EXPECT_EQ(setup.device.refuse_blocks[0].times, 2u);
    EXPECT_EQ(setup.device.reply_delay, 7ms);
    // DIN MIDI runs at 31250 bits per second and spends 10 bits on a byte, so a byte takes 10 /
    // 31250 s = 320 microseconds, the unit Clock::Duration counts in.
    EXPECT_EQ(setup.services.latency.per_byte, Clock::Duration{320});
    EXPECT_EQ(setup.device.silent_after_block, 9u);
  }
}

// Reply faults name a message by its number, a block by its number (its
// first offer: the same whatever came before it) or the start message, one
// or a range; the timed ones take milliseconds.
TEST(SimArguments, ReplyFaultsAndWhatTheyAreFor) {
  // The members after the problem have defaults, so a refused row gives just its arguments and the
  // message, and a row for a single message can leave out the end of the range.
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // empty: accepted as below
    SimReplyFault fault = SimReplyFault::kDrop;
    SimFaultTarget target = SimFaultTarget::kMessage;
    // A through of 0 stands for a single message or block, not a range; "--sim-late-reply=3" gives
    // 3 and 0, while "4-9" gives 4 and 9.
    std::uint32_t number = 0, through = 0;
    // This is also the delay the options fall back on: "--sim-late-reply=3" and
    // "--sim-repeat-reply 6" name no time and must still come out as 20 ms.
    Clock::Duration late_by = 20ms;
  };
  const std::string late_usage =
      "--sim-late-reply takes M[:MS]: a message's number (from 1), BN for the first offer of "
      "block N, S for the start message, or a range N-K or BN-K";
  // A range is kept as written, even when its end is the smaller number: "B147-2:20" gives block
  // 147 through 2 and is not swapped or refused. Zero is no valid number at either end, so "B0",
  // "0" and "B3-0" all get the usage text. A time is refused for a dropped reply, which has
  // nothing to delay.
  const Case cases[] = {
      {{"--sim-drop-reply", "7"}, "", SimReplyFault::kDrop, SimFaultTarget::kMessage, 7},
      {{"--sim-late-reply=B5:20"}, "", SimReplyFault::kLate, SimFaultTarget::kBlock, 5, 0, 20ms},
      {{"--sim-late-reply=B147-2:20"},
       "",
       SimReplyFault::kLate,
       SimFaultTarget::kBlock,
       147,
       2,
       20ms},
      {{"--sim-late-reply=S:60000"}, "", SimReplyFault::kLate, SimFaultTarget::kStart, 0, 0, 60s},
      {{"--sim-late-reply=3"}, "", SimReplyFault::kLate, SimFaultTarget::kMessage, 3, 0, 20ms},
      {{"--sim-late-reply=4-9:15000"},
       "",
       SimReplyFault::kLate,
       SimFaultTarget::kMessage,
       4,
       9,
       15s},
      {{"--sim-repeat-reply", "B2:4"},
       "",
       SimReplyFault::kRepeatLate,
       SimFaultTarget::kBlock,
       2,
       0,
       4ms},
      {{"--sim-repeat-reply", "6"},
       "",
       SimReplyFault::kRepeatLate,
       SimFaultTarget::kMessage,
       6,
       0,
       20ms},
      {{"--sim-duplicate-reply", "B1"}, "", SimReplyFault::kDuplicate, SimFaultTarget::kBlock, 1},
      {{"--sim-late-reply=B0:20"}, late_usage},
      {{"--sim-late-reply=0"}, late_usage},
      {{"--sim-late-reply=B3-0"}, late_usage},
      {{"--sim-late-reply=B:20"}, late_usage},
      {{"--sim-late-reply=X5:20"}, late_usage},
      {{"--sim-late-reply=5:"}, late_usage},
      {{"--sim-late-reply=S5"}, late_usage},
      {{"--sim-drop-reply=5:20"},
       "--sim-drop-reply takes M: a message's number (from 1), BN for the first offer of block N, "
       "S for the start message, or a range N-K or BN-K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    SimSetup setup;
    // The kinds are left to the parameter's default here. A mismatch ends the whole test, because
    // the checks below read a rule that a wrongly refused option would not have produced.
    ASSERT_EQ(ApplySimArguments(c.args, setup), c.problem);
    if (!c.problem.empty()) {
      // A refused option must not leave a half-read rule behind in the setup.
      EXPECT_TRUE(setup.device.reply_faults.empty());
      continue;
    }
    ASSERT_EQ(setup.device.reply_faults.size(), 1u);
    const SimReplyFaultRule& rule = setup.device.reply_faults[0];
    EXPECT_EQ(rule.fault, c.fault);
    EXPECT_EQ(rule.target, c.target);
    // The start message has no number, so the rule's message field is left unchecked for it. Its
    // through must still be 0.
    if (c.target != SimFaultTarget::kStart) {
      EXPECT_EQ(rule.message, c.number);
    }
    EXPECT_EQ(rule.through, c.through);
    // Dropped and duplicated replies have no delay of their own. Their rows still carry the
    // default 20 ms, which must not be compared.
    if (c.fault == SimReplyFault::kLate || c.fault == SimReplyFault::kRepeatLate) {
      EXPECT_EQ(rule.late_by, c.late_by);
    }
  }
  // One device's own, as every device option can be.
  SimSetup setup;
  // "1@B5:20" splits at the @ first: device 1, then block 5, 20 ms late. SimSetupForDevice is what
  // turns the shared setup into one device's view, so device 0 must see no fault at all.
  ASSERT_EQ(ApplySimArguments({"--sim-devices", "2", "--sim-late-reply", "1@B5:20"}, setup), "");
  EXPECT_TRUE(SimSetupForDevice(setup, 0).device.reply_faults.empty());
  ASSERT_EQ(SimSetupForDevice(setup, 1).device.reply_faults.size(), 1u);
  EXPECT_EQ(SimSetupForDevice(setup, 1).device.reply_faults[0].target, SimFaultTarget::kBlock);
}

// An option for one device applies to it alone, over what every device was
// given, whatever the order; the devices take the last port pairs.
TEST(SimArguments, OneDevicesOptionsAreItsOwn) {
  SimSetup setup;
  setup.services.time = SimTimeMode::kVirtual;
  // The order is mixed on purpose: device 1's own values come before the ones meant for all
  // devices, so a reader that simply let the last value win would fail here.
  ASSERT_EQ(ApplySimArguments({"--sim-devices", "3", "--sim-ports", "4", "--sim-device", "1@loader",
                               "--sim-refuse-block", "1@5", "--sim-device", "application",
                               "--sim-reply-delay-ms", "7", "--sim-refuse-block", "9"},
                              setup),
            "");
  for (std::uint32_t d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    const SimSetup own = SimSetupForDevice(setup, d);
    EXPECT_EQ(own.device.start_in_loader, d == 1);
    EXPECT_EQ(own.device.reply_delay, 7ms);
    // Single values replace one another, but refused blocks add up. Device 1 ends with two, the
    // shared block 9 first and its own 5 after it, although 5 came earlier on the command line.
    ASSERT_EQ(own.device.refuse_blocks.size(), d == 1 ? 2u : 1u);
    EXPECT_EQ(own.device.refuse_blocks[0].block, 9u);
    if (d == 1) {
      EXPECT_EQ(own.device.refuse_blocks[1].block, 5u);
    }
  }

  // With 4 port pairs and 3 devices, 4 - 3 = 1 pair is left over and comes first as a plain port.
  // Device d then sits on port 1 + d, so device 2 has input and output 3.
  const SimWorld world = BuildSimWorld(setup);
  ASSERT_EQ(world.devices.size(), 3u);
  const std::vector<std::string> inputs = {"Sim MIDI In 0", "Sim Device 0 In", "Sim Device 1 In",
                                           "Sim Device 2 In"};
  ASSERT_EQ(world.services->midiInGetNumDevs(), 4u);
  ASSERT_EQ(world.services->midiOutGetNumDevs(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(world.services->midiInName(i), inputs[i]);
  EXPECT_EQ(world.services->midiOutName(3), "Sim Device 2 Out");
  EXPECT_EQ(world.device(1)->Report().mode, SimDeviceMode::kLoader);
  EXPECT_EQ(world.device(2)->Report().mode, SimDeviceMode::kApplication);
}

// Every option a device can have takes one device's value beside the value
// for all of them, whatever the order: values, flags and the link alike.
TEST(SimArguments, EveryDeviceOptionTakesOneDevicesOwnValue) {
  SimSetup setup;
  ASSERT_EQ(ApplySimArguments(
                {"--sim-devices", "3", "--sim-reply-delay-ms=1@5", "--sim-reply-delay-ms=150",
                 "--sim-reenumerate=1", "--sim-latency=0@none", "--sim-latency=din", "--sim-noise",
                 "--sim-unplug-at=2@700", "--sim-switch-delay-ms=2@9000"},
                setup),
            "");
  struct Expected {
    Clock::Duration reply_delay;
    bool reenumerate;
    Clock::Duration per_byte;
    bool unplugged;
    Clock::Duration switch_delay;
  };
  // The row's index is the device number. Device 0 has its own latency, device 1 its own reply
  // delay and re-enumeration, device 2 its own unplugging and switch delay. The 300 ms come from
  // no option here: they are what a device has when none is given.
  const Expected expected[] = {
      {150ms, false, Clock::Duration{0}, false, 300ms},
      {5ms, true, Clock::Duration{320}, false, 300ms},
      {150ms, false, Clock::Duration{320}, true, 9000ms},
  };
  for (std::uint32_t d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    const SimSetup own = SimSetupForDevice(setup, d);
    EXPECT_EQ(own.device.reply_delay, expected[d].reply_delay);
    EXPECT_EQ(own.device.reenumerate, expected[d].reenumerate);
    EXPECT_EQ(own.services.latency.per_byte, expected[d].per_byte);
    // This checks just that the time is set for device 2 and for no other; the 700 ms themselves
    // are not compared.
    EXPECT_EQ(own.device.unplug_at.has_value(), expected[d].unplugged);
    EXPECT_EQ(own.device.switch_delay, expected[d].switch_delay);
    EXPECT_TRUE(own.noise);
  }
}

// A device plugged in later has no ports until then: the others' numbers
// close up, and its own join the end of the numbering when it comes; when
// one goes, the ports after it move down.
TEST(SimArguments, DevicesPluggedInLaterJoinTheEndOfTheNumbering) {
  SimSetup setup;
  setup.services.time = SimTimeMode::kVirtual;
  // Two events are set on the virtual clock: device 1 arrives at 500 ms and device 0 leaves at 800
  // ms. The sleeps below step over them one at a time.
  ASSERT_EQ(ApplySimArguments({"--sim-devices", "3", "--sim-ports", "4", "--sim-device=loader",
                               "--sim-plug-at", "1@500", "--sim-unplug-at", "0@800"},
                              setup),
            "");
  const SimWorld world = BuildSimWorld(setup);
  SimMidiServices& services = *world.services;
  // The list is read anew on each call, since the port count and the numbers change as time
  // passes.
  const auto inputs = [&services] {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < services.midiInGetNumDevs(); ++i)
      names.push_back(services.midiInName(i));
    return names;
  };
  using Names = std::vector<std::string>;
  // Device 1 would sit on input 2 if it were plugged in. While it is away, device 2 closes up from
  // 3 to 2.
  EXPECT_EQ(inputs(), (Names{"Sim MIDI In 0", "Sim Device 0 In", "Sim Device 2 In"}));
  EXPECT_EQ(world.device(2)->Report().input, 2u);
  // The clock goes from 0 to 600 ms, past the arrival at 500 and short of the departure at 800.
  services.clock().Sleep(600ms);
  EXPECT_EQ(inputs(),
            (Names{"Sim MIDI In 0", "Sim Device 0 In", "Sim Device 2 In", "Sim Device 1 In"}));
  EXPECT_EQ(world.device(1)->Report().input, 3u);
  EXPECT_EQ(world.device(1)->Report().mode, SimDeviceMode::kLoader);
  // This brings the clock to 900 ms, past device 0's departure. Its input was number 1, so device
  // 2 moves from 2 to 1 and device 1 from 3 to 2.
  services.clock().Sleep(300ms);
  EXPECT_EQ(inputs(), (Names{"Sim MIDI In 0", "Sim Device 2 In", "Sim Device 1 In"}));
  EXPECT_EQ(services.midiOutName(1), "Sim Device 2 Out");
  EXPECT_EQ(world.device(0)->Report().mode, SimDeviceMode::kGone);
  EXPECT_EQ(world.device(2)->Report().input, 1u);
}

}  // namespace
}  // namespace torvane
