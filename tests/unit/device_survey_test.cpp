// The survey behind `torvane --all`: every answering port pair found in one
// search, devices in their application switched and found again (on new
// ports when they re-enumerate), and the one-device pass's failures.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/upgrade/device_survey.h"
#include "core/upgrade/status_lines.h"
#include "sim/sim_command_line.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing::CountPauses;
using testing::RecordingReporter;

using Names = std::vector<std::pair<std::string, std::string>>;  // input, output

TEST(DeviceSurvey, FindsEveryDeviceAndSwitchesApplications) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Names found;  // by the ports' names
    std::uint32_t missing;
    std::size_t switch_pauses;  // one per pass that started a switch
    std::vector<std::wstring> lines;
  };
  const Case cases[] = {
      {"three loaders",
       {"--sim-devices", "3", "--sim-device", "loader"},
       {{"Sim Device 0 In", "Sim Device 0 Out"},
        {"Sim Device 1 In", "Sim Device 1 Out"},
        {"Sim Device 2 In", "Sim Device 2 Out"}},
       0,
       0,
       {}},
      {"an application beside a loader, on the same ports after its switch",
       {"--sim-devices", "2", "--sim-device", "1@loader"},
       {{"Sim Device 0 In", "Sim Device 0 Out"}, {"Sim Device 1 In", "Sim Device 1 Out"}},
       0,
       1,
       {}},
      {"two applications that come back on new ports",
       {"--sim-devices", "2", "--sim-ports", "3", "--sim-reenumerate"},
       {{"Sim Loader 0 In", "Sim Loader 0 Out"}, {"Sim Loader 1 In", "Sim Loader 1 Out"}},
       0,
       1,
       {}},
      {"a loader that answers the probes with notes",
       {"--sim-devices", "2", "--sim-device", "loader", "--sim-probe-answer", "0@ack"},
       {{"Sim Device 0 In", "Sim Device 0 Out"}, {"Sim Device 1 In", "Sim Device 1 Out"}},
       0,
       0,
       {}},
      {"an absent device among three",
       {"--sim-devices", "3", "--sim-device", "loader", "--sim-device", "1@absent"},
       {{"Sim Device 0 In", "Sim Device 0 Out"}, {"Sim Device 2 In", "Sim Device 2 Out"}},
       0,
       0,
       {}},
      {"a switched device whose loader never answers",
       {"--sim-devices", "2", "--sim-device", "loader", "--sim-device", "1@application",
        "--sim-probe-answer", "1@silent"},
       {{"Sim Device 0 In", "Sim Device 0 Out"}},
       1,
       1,
       {}},
      {"a loader answering 15 ms late between two that answer at once",
       {"--sim-devices", "3", "--sim-device", "loader", "--sim-reply-delay-ms", "1@15"},
       {{"Sim Device 0 In", "Sim Device 0 Out"},
        {"Sim Device 1 In", "Sim Device 1 Out"},
        {"Sim Device 2 In", "Sim Device 2 Out"}},
       0,
       0,
       {}},
      {"three loaders answering 100, 30 and 15 ms late",
       {"--sim-devices", "3", "--sim-device", "loader", "--sim-reply-delay-ms", "0@100",
        "--sim-reply-delay-ms", "1@30", "--sim-reply-delay-ms", "2@15"},
       {{"Sim Device 0 In", "Sim Device 0 Out"},
        {"Sim Device 1 In", "Sim Device 1 Out"},
        {"Sim Device 2 In", "Sim Device 2 Out"}},
       0,
       0,
       {}},
      {"an application answering 30 ms late beside a loader",
       {"--sim-devices", "2", "--sim-device", "0@loader", "--sim-reply-delay-ms", "1@30"},
       {{"Sim Device 0 In", "Sim Device 0 Out"}, {"Sim Device 1 In", "Sim Device 1 Out"}},
       0,
       1,
       {}},
      // The answer to the pass's probe comes again 335 ms later, behind the
      // answer to the first probe asked again, in the window of the other
      // output asked after it: that output does not answer a second probe.
      {"a loader that repeats an answer, on the second of two pairs",
       {"--sim-ports", "2", "--sim-device", "loader", "--sim-repeat-reply", "2:335"},
       {{"Sim Device In", "Sim Device Out"}},
       0,
       0,
       {}},
      {"no device", {"--sim-device", "absent"}, {}, 0, 0, {}},
      {"no input", {"--sim-ports", "0"}, {}, 0, 0, {status::kNoDevices}},
      {"eleven ports",
       {"--sim-ports", "11", "--sim-device", "loader"},
       {},
       0,
       0,
       {L"Found 11 MIDI In Devices and 11 MIDI Out Devices", status::kTooMany}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimSetup setup;
    setup.services.time = SimTimeMode::kVirtual;
    ASSERT_EQ(ApplySimArguments(c.args, setup), "");
    SimWorld world = BuildSimWorld(setup);
    MidiLink link(*world.services, world.services->clock());
    link.ResetMidiState();
    RecordingReporter reporter(world.services->clock());

    const SurveyResult result = FindAllMidiDevices(link, reporter);

    Names found;
    for (const FoundDevice& device : result.devices) {
      found.emplace_back(world.services->midiInName(device.ports.in),
                         world.services->midiOutName(device.ports.out));
    }
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(result.missing, c.missing);
    EXPECT_EQ(result.can_work, c.lines.empty());
    EXPECT_EQ(CountPauses(*world.services->virtual_clock(), 1000ms), c.switch_pauses);
    EXPECT_EQ(reporter.lines, c.lines);
    EXPECT_EQ(world.services->PortsOpen(), 0u);
    for (std::size_t d = 0; d < world.devices.size(); ++d) {
      if (world.device(d) != nullptr) {
        EXPECT_TRUE(world.device(d)->Report().errors.empty());
      }
    }
  }
}

// A search that finds nothing runs all its passes, each over every output,
// and pauses for no switch.
TEST(DeviceSurvey, NothingFoundTakesTenPassesWithoutPauses) {
  SimSetup setup;
  setup.services.time = SimTimeMode::kVirtual;
  ASSERT_EQ(ApplySimArguments({"--sim-device", "absent", "--sim-ports", "3"}, setup), "");
  SimWorld world = BuildSimWorld(setup);
  MidiLink link(*world.services, world.services->clock());
  link.ResetMidiState();
  RecordingReporter reporter(world.services->clock());

  const SurveyResult result = FindAllMidiDevices(link, reporter);

  EXPECT_TRUE(result.devices.empty());
  // Each pass sends both probes to each of the three outputs.
  EXPECT_EQ(testing::SentMessages(*world.services).size(), 10u * 3u * 2u);
  EXPECT_EQ(CountPauses(*world.services->virtual_clock(), 1000ms), 0u);
}

}  // namespace
}  // namespace torvane
