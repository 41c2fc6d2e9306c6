// The choice of the guidance line for the endings the simulated device
// cannot produce from the command line (those it can are run end to end in
// tests/cli/guidance_test.cpp), and the order in which the causes are
// weighed when a run saw several.
#include "core/upgrade/guidance.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvane {
namespace {

// Builds the result of a run that found a device. Setting `ports` is what tells it apart from
// NotFound(); the two counts in `seen` are the same in both, so a case shows only what it changes
// itself. `outcome` keeps its default.
RunResult Found(TransferOutcome transfer) {
  RunResult result;
  result.transfer = transfer;
  result.ports = MidiPortPair{1, 1};
  result.seen.inputs = 2;
  result.seen.outputs = 2;
  return result;
}

RunResult NotFound() {
  RunResult result;
  result.seen.inputs = 2;
  result.seen.outputs = 2;
  return result;
}

// The transfer stays at kNotStarted, so the image problem has to decide the line. The same result
// with no problem set is expected to give only "not_started".
RunResult WithImage(ImageProblem problem) {
  RunResult result = Found(TransferOutcome::kNotStarted);
  result.seen.image = problem;
  return result;
}

// Takes the result by value and returns the changed copy, so a case can be written as one
// expression. `change` is a plain function pointer: a lambda converts to it only if it captures
// nothing.
RunResult With(RunResult result, void (*change)(RunSightings&)) {
  change(result.seen);
  return result;
}

// Code and full text are both compared, so rewording a line in the product means changing it here
// too. Cases that set two causes fix which of them wins.
TEST(GuidanceFor, PicksTheLineFromWhatTheRunSaw) {
  struct Case {
    const char* what;
    RunResult result;
    std::string code;
    std::wstring text;
  };
  const Case cases[] = {
      {"the output refused the start message", Found(TransferOutcome::kSendFailed),
       "output_refused",
       L"the MIDI output would not send to the device; unplug it, plug it in again and start "
       L"again"},
      {"the output kept refusing a block", Found(TransferOutcome::kOutputRefused), "output_refused",
       L"the MIDI output would not send to the device; unplug it, plug it in again and start "
       L"again"},
      {"no program file", WithImage(ImageProblem::kNoProgramFile), "no_program_file",
       L"this program cannot find its own file; start it again from where it was saved"},
      {"too many blocks", WithImage(ImageProblem::kTooLarge), "firmware_too_large",
       L"the firmware is larger than any device can take; this file is not meant for a device"},
      {"no memory", WithImage(ImageProblem::kNoMemory), "no_memory",
       L"not enough memory for the firmware; close other programs and start again"},
      {"taken, nothing said why it did not start", Found(TransferOutcome::kNotStarted),
       "not_started", L"the upgrade did not start; start again"},
      {"the device's own output would not open, a port with no name and an unknown reason",
       With(Found(TransferOutcome::kNotStarted),
            [](RunSightings& s) {
              s.image = ImageProblem::kNoImage;  // the ports come first: the image was not read
              // With an empty name the text falls back on the port's number, and with an unknown
              // reason on the bare error number: "output 1 (error 99)".
              s.AddOpenFailure({PortSide::kOutput, 1, "", 99});
            }),
       "ports_in_use",
       L"could not open output 1 (error 99): in use by another program? close programs that "
       L"use MIDI, browser tabs included, and start again"},
      {"a port in use weighs more than a switch that did not come back",
       With(NotFound(),
            [](RunSightings& s) {
              s.switch_started = true;
              s.AddOpenFailure({PortSide::kInput, 0, "Keys \xC3\xA9", MMSYSERR_ALLOCATED});
              s.AddOpenFailure({PortSide::kInput, 0, "Keys \xC3\xA9", MMSYSERR_ALLOCATED});
            }),
       "ports_in_use",
       L"could not open input \"Keys \u00e9\" (MMSYSERR_ALLOCATED: already in use): in use by "
       L"another program? close programs that use MIDI, browser tabs included, and start again"},
      {"inputs but no output: no pair to probe",
       With(NotFound(), [](RunSightings& s) { s.outputs = 0; }), "no_ports",
       L"the MIDI system lists no port pair; is the device plugged in and switched on? try "
       L"another cable or a port without a hub"},
      {"one pair", With(NotFound(), [](RunSightings& s) { s.inputs = 1; }), "no_device",
       L"no device answered on 1 port pair; is it plugged in and switched on? try another cable "
       L"or a port without a hub"},
      {"a refusal once a block was accepted counts the next block",
       With(Found(TransferOutcome::kBlockRefused),
            [](RunSightings& s) {
              // Nine blocks were accepted, so the refused one is 9 + 1 = 10.
              s.blocks_done = 9;
              s.blocks_total = 10;
            }),
       "block_refused",
       L"the device refused block 10 of 10; start again; if it repeats, this firmware may not be "
       L"meant for this device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Guidance> guidance = GuidanceFor(c.result);
    // An empty optional has to end the test here, because the next lines dereference it.
    ASSERT_TRUE(guidance.has_value());
    EXPECT_EQ(guidance->code, c.code);
    EXPECT_EQ(guidance->text, c.text);
  }
}

TEST(GuidanceFor, NoneAfterComplete) {
  RunResult result = Found(TransferOutcome::kComplete);
  // The open failure added below gives "ports_in_use" in an unfinished run, so this shows that
  // completion outweighs what was seen on the way.
  result.outcome = RunOutcome::kComplete;
  result.seen.AddOpenFailure({PortSide::kInput, 0, "Other", MMSYSERR_ALLOCATED});
  EXPECT_EQ(GuidanceFor(result), std::nullopt);
}

}  // namespace
}  // namespace torvane
