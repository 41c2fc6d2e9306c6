// A device's ports known by what the system says of them: found again when
// the numbering moved, given up when gone or ambiguous, and the opened pair
// proving itself with an answer.
#include "core/upgrade/port_identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/upgrade/transfer.h"
#include "sim/sim_device.h"
#include "sim/sim_midi_services.h"

namespace torvane {
namespace {

SimServicesOptions Named(std::vector<std::string> inputs, std::vector<std::string> outputs) {
  SimServicesOptions options;
  options.inputs = std::move(inputs);
  options.outputs = std::move(outputs);
  return options;
}

TEST(PortIdentity, TheNumbersThatCarryAPairNow) {
  const PortIdentity b{"B In", "B Out"};
  struct Case {
    const char* what;
    std::vector<std::string> inputs, outputs;  // as listed when the pair was found
    MidiPortPair found;
    std::optional<PortIdentity> identity;
    std::function<void(SimMidiServices&)> then;  // what changed before the transfer
    std::optional<MidiPortPair> expected;
  };
  const Case cases[] = {
      {"nothing moved", {"A In", "B In"}, {"A Out", "B Out"}, {1, 1}, b, {}, MidiPortPair{1, 1}},
      {"the port before it left: found one lower",
       {"A In", "B In"},
       {"A Out", "B Out"},
       {1, 1},
       b,
       [](SimMidiServices& sim) {
         sim.VanishInput(0, SimPortRemoval::kUnlisted);
         sim.VanishOutput(0, SimPortRemoval::kUnlisted);
       },
       MidiPortPair{0, 0}},
      // The case of a device that left and came back as another product on
      // the numbers of the one that answered.
      {"another port took its numbers, its own moved",
       {"A In", "B In"},
       {"A Out", "B Out"},
       {0, 0},
       PortIdentity{"A In", "A Out"},
       [](SimMidiServices& sim) {
         sim.VanishInput(0, SimPortRemoval::kUnlisted);
         sim.VanishOutput(0, SimPortRemoval::kUnlisted);
         sim.AddInput("A In");
         sim.AddOutput("A Out");
       },
       MidiPortPair{1, 1}},
      {"gone",
       {"A In", "B In"},
       {"A Out", "B Out"},
       {1, 1},
       b,
       [](SimMidiServices& sim) {
         sim.VanishInput(1, SimPortRemoval::kUnlisted);
         sim.VanishOutput(1, SimPortRemoval::kUnlisted);
       },
       std::nullopt},
      {"only the output gone",
       {"A In", "B In"},
       {"A Out", "B Out"},
       {1, 1},
       b,
       [](SimMidiServices& sim) { sim.VanishOutput(1, SimPortRemoval::kUnlisted); },
       std::nullopt},
      {"moved, and two ports now carry its name",
       {"B In", "A In"},
       {"B Out", "A Out"},
       {0, 0},
       b,
       [](SimMidiServices& sim) {
         sim.VanishInput(0, SimPortRemoval::kUnlisted);
         sim.VanishOutput(0, SimPortRemoval::kUnlisted);
         for (int i = 0; i < 2; ++i) {
           sim.AddInput("B In");
           sim.AddOutput("B Out");
         }
       },
       std::nullopt},
      // The numbers still carry its name, though another unit of the same
      // name may now sit there: only the answer on the opened pair decides.
      {"two of its name, one still on its numbers",
       {"A In", "B In", "B In"},
       {"A Out", "B Out", "B Out"},
       {1, 1},
       b,
       [](SimMidiServices& sim) {
         sim.VanishInput(0, SimPortRemoval::kUnlisted);
         sim.VanishOutput(0, SimPortRemoval::kUnlisted);
       },
       MidiPortPair{1, 1}},
      // Two units of one name on their own numbers: taken as they are; only
      // the answer on the opened pair tells them apart.
      {"two of one name, numbers unchanged",
       {"B In", "B In"},
       {"B Out", "B Out"},
       {1, 1},
       b,
       {},
       MidiPortPair{1, 1}},
      {"no identity known: the numbers as they are",
       {"A In", "B In"},
       {"A Out", "B Out"},
       {1, 1},
       std::nullopt,
       [](SimMidiServices& sim) {
         sim.VanishInput(0, SimPortRemoval::kUnlisted);
         sim.VanishOutput(0, SimPortRemoval::kUnlisted);
       },
       MidiPortPair{1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMidiServices sim(Named(c.inputs, c.outputs));
    FoundDevice device{c.found, FoundBy::kProbeReply, c.identity};
    if (c.identity) {
      EXPECT_EQ(IdentifyPorts(sim, c.found), *c.identity);
    }
    if (c.then) c.then(sim);
    EXPECT_EQ(RefindPorts(sim, device), c.expected);
  }
}

// The opened pair answers one PROBE_2 within the window, by the answer the
// device was taken by; a pair whose device answers otherwise, late or not
// at all, does not prove itself.
TEST(PortIdentity, TheOpenedPairProvesItselfWithAnAnswer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    SimProbeAnswer answer;
    Clock::Duration delay;
    FoundBy found_by;
    bool proves;
  };
  const Case cases[] = {
      {"PROBE_2_REPLY", SimProbeAnswer::kReply, 0ms, FoundBy::kProbeReply, true},
      {"PROBE_2_REPLY within the window", SimProbeAnswer::kReply, 150ms, FoundBy::kProbeReply,
       true},
      {"PROBE_2_REPLY after the window", SimProbeAnswer::kReply, 250ms, FoundBy::kProbeReply,
       false},
      {"a note, for a device taken by the note rule", SimProbeAnswer::kNakNote, 40ms,
       FoundBy::kReplyNotes, true},
      {"a note, for a device taken by its reply", SimProbeAnswer::kAckNote, 0ms,
       FoundBy::kProbeReply, false},
      {"a reply, for a device taken by the note rule", SimProbeAnswer::kReply, 0ms,
       FoundBy::kReplyNotes, false},
      {"either, for a device handed over without saying how", SimProbeAnswer::kAckNote, 0ms,
       FoundBy::kSurvey, true},
      {"no answer", SimProbeAnswer::kSilent, 0ms, FoundBy::kProbeReply, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimMidiServices sim(Named({"A In", "B In"}, {"A Out", "B Out"}));
    SimDeviceOptions options;
    options.start_in_loader = true;
    options.loader_probe_answer = c.answer;
    options.reply_delay = c.delay;
    options.input = 1;
    options.output = 1;
    SimDevice device(sim, options);
    {
      MidiLink link(sim, sim.clock());
      link.ResetMidiState();
      ASSERT_EQ(OpenTransferPorts(link, {1, 1}), std::nullopt);
      EXPECT_EQ(PairAnswers(link, {1, 1}, c.found_by), c.proves);
      link.CloseMidiPorts();
    }
    EXPECT_EQ(device.Report().announced_blocks, 0u);
  }
}

}  // namespace
}  // namespace torvane
