// The verdict campaign: many seeded random device behaviours, each a whole
// upgrade on the simulated services in virtual time, judged by what the
// device model itself recorded. A run is wrong when
//   - it ends "Complete!!!" and the device does not hold exactly the packed
//     firmware (false complete);
//   - the device answered every message correctly within the limits (only
//     delays within them, late probe replies, refusals it later took back,
//     noise) and the run did not end "Complete!!!" (healthy not complete);
//   - a START_MESSAGE or DATA_BLOCK went out on an output where the device
//     does not listen (sent elsewhere).
// Each case is a list of --sim-... options, read by the option table every
// front end reads, so a wrong run prints the torvane command line that
// replays it. TORVANE_CAMPAIGN_RUNS sets the number of runs,
// TORVANE_CAMPAIGN_SEED the first seed, TORVANE_CAMPAIGN_DIR where a wrong
// run's packed image is kept (default: the working folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/terminal/run_output.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "sim/sim_command_line.h"
#include "tests/campaign/campaign_support.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using campaign::BlockCount;
using campaign::Bystander;
using campaign::Bytes;
using campaign::Draw;
using campaign::EnvNumber;
using campaign::Prefixed;

constexpr std::uint32_t kDefaultRuns = 100;
constexpr std::uint32_t kDefaultSeed = 1;

// What a healthy device may do and still be owed "Complete!!!". The limits
// are the tool's defaults (TransferLimits), as a replayed torvane run has
// them: 120 s for the start message and, since a loader may erase its whole
// flash then, for the first block; 10 s for any other block.
constexpr std::uint32_t kEraseMaxMs = 60000;  // over the start message or the first block
constexpr std::uint32_t kSectorMaxMs = 4000;  // over any other block
// A probe's reply after discovery's 10 ms window, within the 200 ms it waits
// for a late one (kProbeAnswerWindow), less the link's and the device's time.
constexpr std::uint32_t kProbeLateMaxMs = 180;
constexpr std::uint32_t kPastBlockLimitMs = 10500;

// Beyond this an answer may arrive after the closing quiet period (at least
// 250 ms after the last answer taken), with margin for the link and the
// device's own delay.
constexpr std::uint32_t kMayMissQuietPeriodMs = 200;

// One generated device behaviour.
struct Case {
  std::uint32_t seed = 0;
  std::uint32_t payload = 0;  // bytes of firmware
  std::uint32_t pairs = 1;    // port pairs
  std::uint32_t device_pair = 0;
  std::vector<std::string> options;  // --sim-... as given on a command line
  // What the oracle and the exclusions need to know.
  bool healthy = true;
  bool repeats = false;           // an answer comes twice
  bool loses_answer = false;      // an answer never comes (dropped, silence, unplugged)
  bool answer_very_late = false;  // an answer may come after the closing quiet period

  void Add(const std::string& name, const std::string& value = {}) {
    options.push_back("--" + name + (value.empty() ? "" : "=" + value));
  }
  void Fault(const std::string& name, const std::string& value = {}) {
    Add(name, value);
    healthy = false;
  }
};

std::string Ms(std::uint32_t message, std::uint32_t ms) {
  return std::to_string(message) + ":" + std::to_string(ms);
}

Case MakeCase(std::uint32_t seed) {
  Draw draw(seed);
  Case c;
  c.seed = seed;
  c.payload = draw.Chance(10) ? draw.Between(1, 40) : draw.Between(41, 320);
  const std::uint32_t blocks = BlockCount(c.payload);
  const auto block = [&draw, blocks] { return draw.Between(1, blocks); };
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on a
  // literal + std::string temporary.
  const auto b = [](std::uint32_t number) {
    std::string text = "B";
    text += std::to_string(number);
    return text;
  };

  c.Add("sim-time", "virtual");
  c.pairs = draw.Between(1, 4);
  c.device_pair = draw.Below(c.pairs);
  c.Add("sim-ports", std::to_string(c.pairs));
  c.Add("sim-device-in", std::to_string(c.device_pair));
  c.Add("sim-device-out", std::to_string(c.device_pair));
  const bool loader = draw.Chance(55);
  c.Add("sim-device", loader ? "loader" : "application");
  if (!loader && draw.Chance(50)) c.Add("sim-reenumerate");
  if (const std::uint32_t link = draw.Below(10); link < 2) {
    c.Add("sim-latency", link == 0 ? "none" : "din");
  }
  c.Add("sim-reply-delay-ms", std::to_string(draw.Below(4)));
  if (draw.Chance(20)) c.Add("sim-noise");
  if (draw.Chance(10)) c.Add("sim-split-replies");

  // The probes a device answers come first whatever else happens: a loader
  // answers message 2 (PROBE_2); an application message 1 (PROBE_1), then
  // its loader message 3. Their replies may come after discovery's window.
  const std::uint32_t probe_reply = loader ? 2 : (draw.Chance(50) ? 1 : 3);
  bool late_probe = false;
  if (draw.Chance(30)) {
    late_probe = true;
    c.Add("sim-late-reply", Ms(probe_reply, draw.Between(1, kProbeLateMaxMs)));
  }
  if (loader && !late_probe && draw.Chance(8)) {
    c.Add("sim-probe-answer", draw.Chance(50) ? "ack" : "nak");
  }

  // Answer times that vary, all within the limits.
  if (draw.Chance(25)) c.Add("sim-late-reply", Prefixed("S:", draw.Between(0, kEraseMaxMs)));
  if (draw.Chance(20)) {
    c.Add("sim-late-reply", b(blocks) + ":" + std::to_string(draw.Between(0, kEraseMaxMs)));
  }
  for (std::uint32_t n = draw.Chance(25) ? draw.Between(1, 3) : 0; n > 0; --n) {
    c.Add("sim-late-reply", b(block()) + ":" + std::to_string(draw.Between(100, kSectorMaxMs)));
  }
  if (draw.Chance(35)) {
    // Slow over a run of blocks, quick after it: the last block, or all of
    // them but the last as a loader that writes as it goes may be.
    const std::uint32_t first = draw.Chance(50) ? blocks : block();
    const std::uint32_t last = draw.Chance(50) && blocks > 1 ? 2 : draw.Between(1, first);
    c.Add("sim-late-reply",
          b(first) + "-" + std::to_string(last) + ":" + std::to_string(draw.Between(5, 60)));
  }
  if (draw.Chance(15)) {
    c.Add("sim-refuse-block", std::to_string(block()) + ":" + std::to_string(draw.Between(1, 3)));
  }

  // Faults that lose or falsify an answer, or end the transfer.
  const auto target = [&] {
    switch (draw.Below(4)) {
      case 0:
        return std::to_string(draw.Between(1, loader ? 2 : 3));
      case 1:
        return std::string("S");
      default:
        return b(block());
    }
  };
  for (std::uint32_t n = draw.Chance(45) ? draw.Between(1, 2) : 0; n > 0; --n) {
    switch (draw.Below(11)) {
      case 0:
        c.Fault("sim-drop-reply", target());
        c.loses_answer = true;
        break;
      case 1:
        c.Fault("sim-duplicate-reply", target());
        c.repeats = true;
        break;
      case 2:
      case 3: {
        const std::uint32_t after = draw.Chance(70) ? draw.Between(0, 30) : draw.Between(31, 5000);
        c.Fault("sim-repeat-reply", target() + ":" + std::to_string(after));
        c.repeats = true;
        c.answer_very_late = c.answer_very_late || after >= kMayMissQuietPeriodMs;
        break;
      }
      case 4:
        c.Fault("sim-refuse-block", std::to_string(block()) + ":4");
        break;
      case 5:
        c.Fault("sim-refuse-start");
        break;
      case 6:
        c.Fault("sim-silent-after", std::to_string(block()));
        c.loses_answer = true;
        break;
      case 7:
        c.Fault("sim-vanish-after", std::to_string(block()));
        c.loses_answer = true;
        break;
      case 8:
        c.Fault("sim-late-reply", b(block()) + ":" + std::to_string(kPastBlockLimitMs));
        c.answer_very_late = true;
        break;
      case 9:
        // Past the wait for a late probe reply: found in a later pass, or not at all.
        c.Fault("sim-late-reply", Ms(probe_reply, draw.Between(kProbeLateMaxMs + 30, 3000)));
        break;
      default: {
        // A repeat of one block's answer that comes while the next block's
        // own answer, a refusal, is still on its way.
        const std::uint32_t next = blocks > 1 ? draw.Between(1, blocks - 1) : 1;
        c.Fault("sim-repeat-reply", b(next + 1) + ":" + std::to_string(draw.Between(0, 30)));
        c.Fault("sim-refuse-block",
                std::to_string(next) + ":" + std::to_string(draw.Between(1, 4)));
        const std::uint32_t late = draw.Between(0, 300);
        c.Add("sim-late-reply", b(next) + ":" + std::to_string(late));
        c.repeats = true;
        c.answer_very_late = c.answer_very_late || late >= kMayMissQuietPeriodMs;
        break;
      }
    }
  }
  // A block's answer late enough, however healthy, may come after the
  // closing quiet period.
  for (const std::string& option : c.options) {
    const auto colon = option.rfind(':');
    if (option.rfind("--sim-late-reply=", 0) == 0 && option.find("=B") != std::string::npos &&
        std::strtoul(option.c_str() + colon + 1, nullptr, 10) >= kMayMissQuietPeriodMs) {
      c.answer_very_late = true;
    }
  }
  return c;
}

struct Ending {
  bool complete = false;       // the run's outcome
  bool says_complete = false;  // its last status line
  TransferOutcome transfer = TransferOutcome::kNotStarted;
  bool holds_firmware = false;
  std::string elsewhere;  // what another output heard, with its number
  std::string problem;    // the options did not parse, or the world was not built
};

Ending RunCase(const Case& c, const std::filesystem::path& image, const Bytes& payload) {
  Ending ending;
  SimSetup setup;
  ending.problem = ApplySimArguments(c.options, setup);
  if (!ending.problem.empty()) return ending;
  SimWorld world = BuildSimWorld(setup);
  if (world.device() == nullptr) {
    ending.problem = "no device was built";
    return ending;
  }
  std::vector<std::unique_ptr<Bystander>> others;
  for (std::uint32_t pair = 0; pair < c.pairs; ++pair) {
    if (pair != c.device_pair) others.push_back(std::make_unique<Bystander>(*world.services, pair));
  }
  const campaign::OneRun run = campaign::RunOneUpgrade(*world.services, image);
  ending.complete = run.result.outcome == RunOutcome::kComplete;
  ending.transfer = run.result.transfer;
  ending.says_complete = run.says_complete;
  const SimDeviceReport report = world.device()->Report();
  ending.holds_firmware = report.completed && report.payload == payload;
  for (std::uint32_t i = 0, pair = 0; pair < c.pairs; ++pair) {
    if (pair == c.device_pair) continue;
    const std::string heard = others[i++]->TransferMessageHeard();
    if (!heard.empty() && ending.elsewhere.empty()) {
      ending.elsewhere = Prefixed(heard + " on output ", pair);
    }
  }
  return ending;
}

// A wrong verdict the tool cannot avoid by design, or empty. Answers carry
// no block number; the guarantee is that the verdict is right whenever
// every answer and every repeat arrives within the closing quiet period.
// Each exclusion below lies outside that guarantee.
std::string Excluded(const Case& c) {
  // A repeat stands in for an answer that never comes: the tool hears
  // exactly one answer per message it sent, all of them ACKs, and nothing
  // can tell it which block the device never acknowledged.
  if (c.repeats && c.loses_answer) return "a repeat standing in for a lost answer";
  // A repeat stands in for an answer that comes later than the closing
  // quiet period: by the time the surplus shows, the verdict stands.
  if (c.repeats && c.answer_very_late) return "a repeat standing in for a very late answer";
  return {};
}

std::string ReplayLine(const Case& c, const std::filesystem::path& image) {
  std::string line = "torvane --midi=sim --image=" + image.string();
  for (const std::string& option : c.options) line += " " + option;
  return line;
}

TEST(VerdictCampaign, RandomDeviceBehavioursGetTheRightVerdict) {
  const std::uint32_t runs = EnvNumber("TORVANE_CAMPAIGN_RUNS", kDefaultRuns);
  const std::uint32_t first_seed = EnvNumber("TORVANE_CAMPAIGN_SEED", kDefaultSeed);
  campaign::Images images("campaign");
  std::map<std::string, std::uint32_t> wrong_by_category, excluded_by_reason;
  std::uint32_t wrong = 0, healthy = 0, completed = 0;
  const auto began = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < runs; ++i) {
    const Case c = MakeCase(first_seed + i);
    const auto& [image, payload] = images.For(c.payload);
    const Ending ending = RunCase(c, image, payload);
    ASSERT_EQ(ending.problem, "") << "seed " << c.seed;
    healthy += c.healthy;
    completed += ending.complete;

    std::vector<std::string> categories;
    if (ending.complete != ending.says_complete)
      categories.push_back("outcome and last line differ");
    if ((ending.complete || ending.says_complete) && !ending.holds_firmware) {
      const std::string reason = Excluded(c);
      if (reason.empty()) {
        categories.push_back("false complete");
      } else {
        ++excluded_by_reason[reason];
      }
    }
    if (c.healthy && !ending.complete) {
      categories.push_back(std::string("healthy not complete (") + OutcomeName(ending.transfer) +
                           ")");
    }
    if (!ending.elsewhere.empty()) categories.push_back("sent elsewhere");
    if (categories.empty()) continue;

    ++wrong;
    std::string what;
    bool first_of_its_kind = false;
    for (const std::string& category : categories) {
      // Enough of each kind to see it; the counts below say how many more.
      first_of_its_kind = first_of_its_kind || wrong_by_category[category] < 5;
      ++wrong_by_category[category];
      what += (what.empty() ? "" : ", ") + category;
    }
    if (!ending.elsewhere.empty()) what += " [" + ending.elsewhere + "]";
    if (first_of_its_kind) {
      const auto kept = campaign::Images::Keep(image, c.seed);
      std::printf("WRONG seed %u: %s, outcome %s\n  replay: %s\n", c.seed, what.c_str(),
                  OutcomeName(ending.transfer), ReplayLine(c, kept).c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  std::printf("[ campaign ] seeds %u to %u: %u runs in %.1f s, %u healthy devices, %u complete\n",
              first_seed, first_seed + runs - 1, runs, seconds, healthy, completed);
  std::printf("[ campaign ] wrong verdicts: %u\n", wrong);
  for (const auto& [category, count] : wrong_by_category) {
    std::printf("[ campaign ]   %s: %u\n", category.c_str(), count);
  }
  for (const auto& [reason, count] : excluded_by_reason) {
    std::printf("[ campaign ] excluded, %s: %u\n", reason.c_str(), count);
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace torvane
