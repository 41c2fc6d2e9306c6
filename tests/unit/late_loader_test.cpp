// A loader that answers its probe late, wherever it sits among the port
// pairs: found, paired with its own output and upgraded, by the one-device
// search and by the survey of `torvane --all`, in virtual time. What a late
// answer must never cause: the start message going to an output where the
// device is not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/upgrade/device_survey.h"
#include "sim/sim_command_line.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;

enum class Search { kOneDevice, kSurvey };
enum class Lateness { kEveryAnswer, kFirstProbeAnswer };

struct Case {
  std::uint32_t pairs;
  std::uint32_t at;  // the pair the loader sits on
  std::uint32_t ms;  // how late it answers PROBE_2
  Lateness lateness;
  Search search;
};

std::string Describe(const Case& c) {
  return std::to_string(c.ms) + " ms " +
         (c.lateness == Lateness::kEveryAnswer ? "on every answer" : "on its first PROBE_2") +
         ", pair " + std::to_string(c.at) + " of " + std::to_string(c.pairs) + ", " +
         (c.search == Search::kOneDevice ? "one-device search" : "survey");
}

std::vector<std::string> SimArguments(const Case& c) {
  std::vector<std::string> args = {
      "--sim-ports",     std::to_string(c.pairs), "--sim-device",     "loader",
      "--sim-device-in", std::to_string(c.at),    "--sim-device-out", std::to_string(c.at)};
  if (c.lateness == Lateness::kEveryAnswer) {
    args.insert(args.end(), {"--sim-reply-delay-ms", std::to_string(c.ms)});
  } else {
    // Its second message is its PROBE_2; on top of the usual 1 ms.
    args.insert(args.end(), {"--sim-late-reply", "2:" + std::to_string(c.ms - 1)});
  }
  return args;
}

// F0 51 54 18, the block count in three 7-bit fields, 29 F7.
bool IsStartMessage(const Bytes& m) {
  return m.size() == 9 && m[0] == 0xF0 && m[1] == 0x51 && m[2] == 0x54 && m[3] == 0x18 &&
         m[7] == 0x29 && m[8] == 0xF7;
}

std::vector<Case> Cases() {
  struct Placement {
    std::uint32_t pairs, at;
  };
  // The first, a middle and the last pair.
  const Placement placements[] = {{1, 0}, {2, 0}, {2, 1}, {4, 0}, {4, 2}, {4, 3}};
  std::vector<Case> cases;
  for (Search search : {Search::kOneDevice, Search::kSurvey}) {
    for (Lateness lateness : {Lateness::kEveryAnswer, Lateness::kFirstProbeAnswer}) {
      for (std::uint32_t ms : {15u, 30u, 100u}) {
        for (const Placement& p : placements)
          cases.push_back({p.pairs, p.at, ms, lateness, search});
      }
    }
  }
  return cases;
}

TEST(LateLoader, IsPairedWithItsOwnOutputAndUpgraded) {
  testing::TempDir dir;
  // 300 bytes: 343 packed, 11 blocks.
  const Bytes payload = testing::SamplePayload(300);
  testing::WriteFile(dir / "tool.exe", BuildPackedImage(Bytes{'M', 'Z'}, u"fw.bin", payload));

  for (const Case& c : Cases()) {
    SCOPED_TRACE(Describe(c));
    SimSetup sim;
    sim.services.time = SimTimeMode::kVirtual;
    ASSERT_EQ(ApplySimArguments(SimArguments(c), sim), "");
    SimWorld world = BuildSimWorld(sim);
    ASSERT_NE(world.device(0), nullptr);

    UpgradeSetup setup;
    setup.services = world.services.get();
    setup.clock = &world.services->clock();
    setup.image_path = dir / "tool.exe";
    if (c.search == Search::kSurvey) {
      MidiLink link(*world.services, world.services->clock());
      link.ResetMidiState();
      testing::RecordingReporter reporter(world.services->clock());
      const SurveyResult found = FindAllMidiDevices(link, reporter);
      ASSERT_EQ(found.devices.size(), 1u);
      EXPECT_EQ(found.devices.front().ports, (MidiPortPair{c.at, c.at}));
      EXPECT_EQ(found.missing, 0u);
      setup.device = found.devices.front();
    }
    {
      MidiLink link(*world.services, world.services->clock());
      link.ResetMidiState();
      testing::RecordingEvents events;
      EXPECT_EQ(UpgradeRunner(link, events, setup).Run().transfer, TransferOutcome::kComplete);
      const std::vector<std::wstring> lines = events.record().lines;
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), L"Complete!!!");
    }

    std::size_t starts = 0;
    for (const auto& [out, message] : testing::SentMessages(*world.services)) {
      if (!IsStartMessage(message)) continue;
      ++starts;
      EXPECT_EQ(out, c.at) << "a start message went to output " << out;
    }
    EXPECT_EQ(starts, 1u);
    const SimDeviceReport report = world.device(0)->Report();
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.payload, payload);
  }
}

}  // namespace
}  // namespace torvane
