// The walk both discovery passes share (ProbeLoop): which probes go out,
// when the handler is asked, what its answer does to the walk, and which
// output's answers are its own.
#include "core/upgrade/probe_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/wire/message_formats.h"
#include "testing/rigs/upgrade_rig.h"

namespace torvane {
namespace {

using testing::Bytes;
using testing::CountPauses;
using testing::Ports;
using testing::RecordingReporter;
using testing::SentMessages;
using namespace std::chrono_literals;

// One call of the handler: output, probe (1 or 2), own window.
using Call = std::tuple<std::uint32_t, int, bool>;

// Says kGoOn unless told otherwise for an output's probe, and records its calls.
class ScriptedHandler final : public ProbeHandler {
 public:
  explicit ScriptedHandler(std::map<std::pair<std::uint32_t, int>, ProbeStep> steps = {})
      : steps_(std::move(steps)) {}

  ProbeStep Probe1Sent(const ProbedOutput& output) override { return Say(output, 1); }
  ProbeStep Probe2Sent(const ProbedOutput& output) override { return Say(output, 2); }

  std::vector<Call> calls;

 private:
  ProbeStep Say(const ProbedOutput& output, int probe) {
    calls.emplace_back(output.out, probe, output.own_window);
    const auto step = steps_.find({output.out, probe});
    return step == steps_.end() ? ProbeStep::kGoOn : step->second;
  }

  std::map<std::pair<std::uint32_t, int>, ProbeStep> steps_;
};

class ProbeLoopTest : public ::testing::Test {
 protected:
  // One input and three outputs, nothing on them; a fresh set for each case.
  void Start() {
    link_.reset();
    sim_ = std::make_unique<SimMidiServices>(Ports(1, 3));
    link_ = std::make_unique<MidiLink>(*sim_, sim_->clock());
    link_->ResetMidiState();
    reporter_ = std::make_unique<RecordingReporter>(sim_->clock());
  }
  void TearDown() override { link_.reset(); }

  std::unique_ptr<SimMidiServices> sim_;
  std::unique_ptr<MidiLink> link_;
  std::unique_ptr<RecordingReporter> reporter_;
};

TEST_F(ProbeLoopTest, TheHandlersStepDecidesWhatGoesOutNext) {
  const Bytes p1(PROBE_1.begin(), PROBE_1.end());
  const Bytes p2(PROBE_2.begin(), PROBE_2.end());
  struct Case {
    const char* what;
    std::map<std::pair<std::uint32_t, int>, ProbeStep> steps;
    bool output0_fails;
    std::vector<Call> calls;
    std::vector<std::pair<std::uint32_t, Bytes>> sent;
    // One after each output opened, each probe sent and each status line.
    std::size_t pauses_10ms;
    std::vector<std::wstring> lines;
  };
  const Case cases[] = {
      {"every probe goes on",
       {},
       false,
       {{0, 1, true}, {0, 2, true}, {1, 1, false}, {1, 2, false}, {2, 1, false}, {2, 2, false}},
       {{0, p1}, {0, p2}, {1, p1}, {1, p2}, {2, p1}, {2, p2}},
       9,
       {}},
      {"the next output after PROBE_1 leaves out PROBE_2",
       {{{1, 1}, ProbeStep::kNextOutput}},
       false,
       {{0, 1, true}, {0, 2, true}, {1, 1, false}, {2, 1, false}, {2, 2, false}},
       {{0, p1}, {0, p2}, {1, p1}, {2, p1}, {2, p2}},
       8,
       {}},
      {"a stop after PROBE_1 ends the walk",
       {{{1, 1}, ProbeStep::kStop}},
       false,
       {{0, 1, true}, {0, 2, true}, {1, 1, false}},
       {{0, p1}, {0, p2}, {1, p1}},
       5,
       {}},
      {"a stop after PROBE_2 ends the walk",
       {{{0, 2}, ProbeStep::kStop}},
       false,
       {{0, 1, true}, {0, 2, true}},
       {{0, p1}, {0, p2}},
       3,
       {}},
      {"an output that does not open is reported, and the next is the first",
       {},
       true,
       {{1, 1, true}, {1, 2, true}, {2, 1, false}, {2, 2, false}},
       {{1, p1}, {1, p2}, {2, p1}, {2, p2}},
       7,
       {L"Open MIDI Out 0 error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    if (c.output0_fails) sim_->FailOutputOpen(0, MMSYSERR_ALLOCATED);
    ProbeLoop loop(*link_, *reporter_);
    ASSERT_TRUE(loop.Begin());
    ScriptedHandler handler(c.steps);
    loop.Walk(handler);

    EXPECT_EQ(handler.calls, c.calls);
    EXPECT_EQ(SentMessages(*sim_), c.sent);
    EXPECT_EQ(CountPauses(*sim_->virtual_clock(), 10ms), c.pauses_10ms);
    EXPECT_EQ(reporter_->lines, c.lines);
    EXPECT_EQ(link_->state().hMidiOut, nullptr);
    EXPECT_FALSE(loop.NothingProbed());
    EXPECT_EQ(loop.Latest(), std::get<0>(c.calls.back()));
  }
}

// A walk within a second of the last probe may hear an earlier walk's late
// answer in its first output's window, which then is not its own.
TEST_F(ProbeLoopTest, TheFirstOutputsWindowIsItsOwnOnlyOnceEarlierProbesHaveSettled) {
  const struct {
    const char* what;
    Clock::Duration gap;
    bool own_window;
  } cases[] = {
      {"right after a walk", Clock::Duration{0}, false},
      {"999 ms after", 999ms, false},
      {"a second after", 1000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start();
    ProbeLoop earlier(*link_, *reporter_);
    ASSERT_TRUE(earlier.Begin());
    ScriptedHandler first_walk({{{0, 2}, ProbeStep::kStop}});
    earlier.Walk(first_walk);
    // The last probe went out 10 ms before the walk ended.
    sim_->clock().Sleep(c.gap - 10ms > Clock::Duration{0} ? c.gap - 10ms : Clock::Duration{0});

    ProbeLoop loop(*link_, *reporter_);
    ASSERT_TRUE(loop.Begin());
    ScriptedHandler handler({{{0, 2}, ProbeStep::kStop}});
    loop.Walk(handler);
    EXPECT_EQ(handler.calls, (std::vector<Call>{{0, 1, c.own_window}, {0, 2, c.own_window}}));
  }
}

}  // namespace
}  // namespace torvane
