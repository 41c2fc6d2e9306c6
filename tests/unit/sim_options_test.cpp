// The one table of --sim-... options as the front ends without an argument
// parser read it (the simulated dialog): names and the dialog's older names,
// values inline or following, and only the kinds of option a front end
// offers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "midi/sim/sim_command_line.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kDialog = SimOptionKind::Device | SimOptionKind::Machine;

TEST(SimArguments, NamesOldNamesAndKinds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    unsigned kinds;
    std::string problem;  // empty: accepted
  };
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
       "--sim-reenumerate takes no value"},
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
       static_cast<unsigned>(SimOptionKind::Device),
       "unknown option --sim-ports"},
      {"not an option", {"loader"}, kDialog, "unknown argument loader"},
      {"unknown", {"--sim-colour", "red"}, kDialog, "unknown option --sim-colour"},
  };
  for (const Case& c : cases) {
    SimSetup setup;
    EXPECT_EQ(ApplySimArguments(c.args, setup, c.kinds), c.problem) << c.what;
  }
}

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
    EXPECT_EQ(setup.device.refuse_blocks[0].block, 5u);
    EXPECT_EQ(setup.device.refuse_blocks[0].times, 2u);
    EXPECT_EQ(setup.device.reply_delay, 7ms);
    EXPECT_EQ(setup.services.latency.per_byte, Clock::Duration{320});
    EXPECT_EQ(setup.device.silent_after_block, 9u);
  }
}

}  // namespace
}  // namespace torvane
