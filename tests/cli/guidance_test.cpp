// After a run that did not complete, `torvane` prints the dialog's status
// lines unchanged and then one line that says the likely cause and what to
// do, chosen from what the run saw: one row per cause, on the simulated
// device in virtual time, with the whole of stdout and the exit status
// checked. Then the same line as a JSON event, per device with --all, and
// `torvane list` marking a port that another program holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/image/image_writer.h"
#include "testing/payload/payload.h"
#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;

// 4,000 bytes: 4,572 packed bytes, 143 blocks, numbered 143 down to 1 on
// the wire; the first block sent is block 1 of 143 for the user.
std::vector<std::uint8_t> Payload() { return torvane::payload::Payload(4000); }

// Ends each line with a newline, the last one included, because the result is compared with the
// whole of stdout. An empty list gives an empty string.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The count must not be negative: the cast would turn -1 into a huge size.
std::vector<std::string> Repeated(const std::string& line, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), line);
}

// Takes the left list by value and appends to that copy, so search, found and sending can be
// extended in row after row without changing. A braced list cannot be an operand of +, which is
// why the rows spell out std::vector<std::string>{...} on the right.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Guidance : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(folder_ / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                               u"firmware.bin", Payload()));
  }

  // Takes the image as a file name inside folder_ and puts the simulation options and the image
  // before the row's own arguments. A command without an image, such as list, has to call
  // RunTorvane directly.
  Outcome Run(const std::string& image, std::vector<std::string> args) {
    std::vector<std::string> all = {"--midi=sim", "--sim-time=virtual", "--image",
                                    (folder_ / image).string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunTorvane(folder_, all);
  }

  Folder folder_;
};

// Starts with a colon because it is joined straight onto the reason given for the last port. As a
// std::string it can be added to a literal; two literals cannot be added.
const std::string kInUse =
    ": in use by another program? close programs that use MIDI, browser tabs included, and start "
    "again";
const std::string kNoDeviceSteps =
    "is it plugged in and switched on? try another cable or a port without a hub";

TEST_F(Guidance, EachEndingHasItsLineAfterTheStatusLines) {
  // The packed tool cut short after its header: the length no longer matches.
  std::vector<std::uint8_t> cut =
      torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, u"firmware.bin", Payload());
  // The header still states 4000 bytes, but 100 are gone from the end of the file. The name is
  // still there to read, so the row expects firmware.bin before the length error.
  cut.resize(cut.size() - 100);
  WriteBytes(folder_ / "cut.exe", cut);
  // 5000 bytes end long before the 2 MiB offset at which a packed file has its header, and the
  // second byte is not the 'Z' of "MZ".
  WriteBytes(folder_ / "plain.exe", std::vector<std::uint8_t>(5000, 'M'));
  // Well-formed but with a payload of 0 bytes: its row expects the name and the size to be shown,
  // and no "Sending data..." after them.
  WriteBytes(folder_ / "empty.exe",
             torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, u"nothing.bin", {}));

  // The three lists grow by stage: search is printed before a device is found, found adds the line
  // for a device that answered, and sending adds the file's name, its size and the start of the
  // transfer. The rows for bad files build on found, so a file error is expected only once a
  // device is there.
  const std::vector<std::string> search = {"Ready...", "Finding MIDI device..."};
  const std::vector<std::string> found =
      search + std::vector<std::string>{"Device Firmware Upgrade..."};
  const std::vector<std::string> sending =
      found + std::vector<std::string>{"firmware.bin", "Loading firmware data 4000 Bytes",
                                       "Sending data..."};
  const std::string not_found = "ERROR:: NO found MIDI Device!!!";

  struct Case {
    const char* what;
    std::string image;
    std::vector<std::string> args;
    std::vector<std::string> status_lines;
    std::string guidance;  // empty: none, after "Complete!!!"
  };
  // Wire numbers run down from 143 while the user's count up from 1, so refusing wire block 140
  // gives block 143 - 140 + 1 = 4. --sim-silent-after and --sim-vanish-after count blocks sent
  // instead, so their 20 and 7 appear unchanged in the text. A silent device and an unplugged one
  // get the same advice apart from that number. --sim-ports=11 is one above the limit of 10.
  const Case cases[] = {
      {"complete: no guidance",
       "tool.exe",
       {"--sim-device=loader"},
       sending + std::vector<std::string>{"Complete!!!"},
       ""},
      {"the device's input is held by another program",
       "tool.exe",
       {"--sim-port-in-use=in:1"},
       search + Repeated("Open MIDI In 1 error", 10) + std::vector<std::string>{not_found},
       "could not open input \"Sim Device In\" (MMSYSERR_ALLOCATED: already in use)" + kInUse},
      {"an input and an output held, the device elsewhere",
       "tool.exe",
       {"--sim-ports=3", "--sim-device-in=0", "--sim-device-out=0", "--sim-port-in-use=in:0",
        "--sim-port-in-use=out:0"},
       search +
           [] {
             // Each of the 10 rounds reports the input and then the output, 20 lines in all.
             // Repeated cannot build this, as it repeats a single line, so a lambda does it and is
             // called on the spot.
             std::vector<std::string> pass;
             for (int i = 0; i < 10; ++i) {
               pass.push_back("Open MIDI In 0 error");
               pass.push_back("Open MIDI Out 0 error");
             }
             return pass;
           }() +
           std::vector<std::string>{not_found},
       "could not open input \"Sim Device In\" (MMSYSERR_ALLOCATED: already in use), output "
       "\"Sim Device Out\" (MMSYSERR_ALLOCATED: already in use)" +
           kInUse},
      {"no MIDI ports at all",
       "tool.exe",
       {"--sim-ports=0"},
       search + std::vector<std::string>{"Can not found any MIDI devices, please plug device and "
                                         "restart program"},
       "the MIDI system lists no port pair; is the device plugged in and switched on? try "
       "another cable or a port without a hub"},
      {"no device on three port pairs",
       "tool.exe",
       {"--sim-ports=3", "--sim-device=absent"},
       search + std::vector<std::string>{not_found},
       "no device answered on 3 port pairs; " + kNoDeviceSteps},
      {"a device that switched and did not come back",
       "tool.exe",
       {"--sim-switch-delay-ms=100000"},
       search + std::vector<std::string>{not_found},
       "the device was asked to restart into its loader and did not come back; wait a few "
       "seconds and start again; if it is still not found, unplug it, plug it in again and start "
       "again"},
      {"too many ports",
       "tool.exe",
       {"--sim-ports=11"},
       search + std::vector<std::string>{"Found 11 MIDI In Devices and 11 MIDI Out Devices",
                                         "Too many MIDI devices, please remove those who do not "
                                         "need device and restart program"},
       "the MIDI system lists 11 inputs and 11 outputs, more than 10; unplug the MIDI devices you "
       "do not need and start again"},
      {"block 140 on the wire, the fourth sent, refused four times",
       "tool.exe",
       {"--sim-device=loader", "--sim-refuse-block=140"},
       sending + std::vector<std::string>{"ERROR!!!"},
       "the device refused block 4 of 143; start again; if it repeats, this firmware may not be "
       "meant for this device"},
      {"silent after block 20",
       "tool.exe",
       {"--sim-device=loader", "--sim-silent-after=20", "--block-timeout-ms=1000"},
       sending + std::vector<std::string>{"ERROR:: no answer from MIDI Device!!!"},
       "the device stopped answering after block 20 of 143; it stays in its loader: start again"},
      {"unplugged after block 7",
       "tool.exe",
       {"--sim-device=loader", "--sim-vanish-after=7", "--block-timeout-ms=1000"},
       sending + std::vector<std::string>{"ERROR:: no answer from MIDI Device!!!"},
       "the device stopped answering after block 7 of 143; it stays in its loader: start again"},
      {"no answer to the start message",
       "tool.exe",
       {"--sim-device=loader", "--sim-drop-reply=S", "--start-timeout-ms=1000"},
       found + std::vector<std::string>{"firmware.bin", "Loading firmware data 4000 Bytes",
                                        "ERROR:: no answer from MIDI Device!!!"},
       "the device did not answer at the start of the transfer; it stays in its loader: start "
       "again; if it repeats, unplug it and plug it in again"},
      {"the start message refused",
       "tool.exe",
       {"--sim-device=loader", "--sim-refuse-start"},
       found + std::vector<std::string>{"firmware.bin", "Loading firmware data 4000 Bytes"},
       "the device refused to start the upgrade; start again; if it repeats, this firmware may "
       "not be meant for this device"},
      {"an answer that comes twice",
       "tool.exe",
       {"--sim-device=loader", "--sim-duplicate-reply=B100"},
       sending + std::vector<std::string>{"ERROR!!!"},
       "the device answered one message twice, so what it holds is unknown; start again; if it "
       "repeats, try another cable or a port without a hub"},
      {"a file that is no packed tool",
       "plain.exe",
       {"--sim-device=loader"},
       found + std::vector<std::string>{"Please check file: plain.exe"},
       "this file is no packed tool and carries no firmware; use the file the firmware came in"},
      {"a packed tool cut short",
       "cut.exe",
       {"--sim-device=loader"},
       found + std::vector<std::string>{"firmware.bin", "ERROR:: firmware length no match"},
       "the firmware file is cut short or damaged; download it again"},
      {"a file that is not there",
       "missing.exe",
       {"--sim-device=loader"},
       found + std::vector<std::string>{"ERROR:: cannot read firmware file: missing.exe"},
       "the firmware file could not be read; check that it is there and readable, then start "
       "again"},
      {"an empty firmware",
       "empty.exe",
       {"--sim-device=loader"},
       found + std::vector<std::string>{"nothing.bin", "Loading firmware data 0 Bytes"},
       "this file carries an empty firmware; nothing was sent; use the file the firmware came "
       "in"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = Run(c.image, c.args);
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << run.out << run.err;
    std::vector<std::string> expected = c.status_lines;
    if (!c.guidance.empty()) expected.push_back("What to do: " + c.guidance);
    EXPECT_EQ(run.out, Lines(expected)) << run.err;
    // An empty guidance stands for a completed run, so it also decides the status: 0 without
    // advice, 1 with it.
    EXPECT_EQ(run.status, c.guidance.empty() ? 0 : 1);
    // Holds for the rows with a simulated fault too: a refusal or a silence must not bring up a
    // "device error:" line.
    EXPECT_EQ(Count(run.err, "device error:"), 0u) << run.err;
  }
}

// With --json the line is an event of its own, with a word for programs and
// the text for people, just before the device's result (still its last).
TEST_F(Guidance, JsonCarriesCodeAndText) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string event;  // empty: no guidance event
  };
  // In the raw strings \" is a backslash and a quote, the JSON escape for the quotes around a port
  // name. Block 143 on the wire is the first one sent, hence block 1 of 143 in the text.
  const Case cases[] = {
      {"refused block",
       {"--sim-device=loader", "--sim-refuse-block=143"},
       R"({"event":"guidance","device":0,"code":"block_refused","text":"the device refused )"
       R"(block 1 of 143; start again; if it repeats, this firmware may not be meant for this )"
       R"(device"})"},
      {"port held",
       {"--sim-port-in-use=out:1"},
       R"({"event":"guidance","device":0,"code":"ports_in_use","text":"could not open output )"
       R"(\"Sim Device Out\" (MMSYSERR_ALLOCATED: already in use): in use by another program? )"
       R"(close programs that use MIDI, browser tabs included, and start again"})"},
      {"complete", {"--sim-device=loader"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Run("tool.exe", args);
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.status, c.event.empty() ? 0 : 1) << run.out << run.err;
    // Counts guidance events whatever their code, so a second one with another cause fails too,
    // and so does one after a completed run.
    EXPECT_EQ(Count(run.out, "\"event\":\"guidance\""), c.event.empty() ? 0u : 1u) << run.out;
    if (c.event.empty()) continue;
    const std::size_t result = run.out.find("{\"event\":\"result\"");
    const std::size_t guidance = run.out.find(c.event + "\n");
    // Stops the test when the event is absent, as the position arithmetic below would wrap around
    // with npos.
    ASSERT_NE(guidance, std::string::npos) << run.out;
    // The result must start right after the event and its newline, with nothing printed between
    // the two.
    EXPECT_EQ(guidance + c.event.size() + 1, result) << run.out;
    // The first newline after the start of the result must be the last character of stdout, so no
    // event follows it.
    EXPECT_EQ(run.out.find('\n', result) + 1, run.out.size()) << run.out;
  }
}

// --all: each device that failed gets its own line under its ports; a search
// that found nothing gets the search's.
TEST_F(Guidance, AllDevicesEachGetTheirOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // In 1@141 the device stands before the @ and the wire number after it: 143 - 141 + 1 = 3 is the
  // block the user reads. That line has both port names in front, while a search that found
  // nothing has no device to name and its line no prefix.
  const Case cases[] = {
      {"device 1 of 2 refuses a block",
       {"--sim-devices=2", "--sim-device=loader", "--sim-refuse-block=1@141"},
       {"[Sim Device 1 In / Sim Device 1 Out] What to do: the device refused block 3 of 143; "
        "start again; if it repeats, this firmware may not be meant for this device"}},
      {"nothing found",
       {"--sim-device=absent", "--sim-ports=2"},
       {"What to do: no device answered on 2 port pairs; " + kNoDeviceSteps}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--all"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = Run("tool.exe", args);
    ASSERT_TRUE(run.exited) << run.out << run.err;
    // One failed device is enough for status 1, even though no refusal is set for the other.
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    // With two devices and one line expected, this also shows that the other device gets no
    // advice.
    EXPECT_EQ(Count(run.out, "What to do:"), c.lines.size()) << run.out;
    for (const std::string& line : c.lines) EXPECT_EQ(Count(run.out, line + "\n"), 1u) << run.out;
  }
}

// `torvane list`: every port by number and name, a held one marked with the
// MIDI system's reason.
TEST_F(Guidance, ListMarksPortsThatCannotBeOpened) {
  const Outcome run = RunTorvane(folder_, {"list", "--midi=sim", "--sim-ports=3",
                                           "--sim-port-in-use=in:0", "--sim-port-in-use=out:2"});
  ASSERT_TRUE(run.exited) << run.err;
  // A held port is something to report, not a failure of the command.
  EXPECT_EQ(run.status, 0) << run.err;
  // The simulated device has the last of the three pairs, number 2, with port names of its own.
  // Comparing the whole text also shows that the ports not held carry no mark.
  EXPECT_EQ(run.out, Lines({"MIDI inputs (3):",
                            "  0: Sim MIDI In 0  (cannot be opened now: MMSYSERR_ALLOCATED: "
                            "already in use)",
                            "  1: Sim MIDI In 1", "  2: Sim Device In",
                            "MIDI outputs (3):", "  0: Sim MIDI Out 0", "  1: Sim MIDI Out 1",
                            "  2: Sim Device Out  (cannot be opened now: MMSYSERR_ALLOCATED: "
                            "already in use)"}));

  // A direction other than in or out is a usage error, reported on stderr.
  const Outcome bad = RunTorvane(folder_, {"list", "--midi=sim", "--sim-port-in-use=both:1"});
  ASSERT_TRUE(bad.exited);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--sim-port-in-use takes in:N or out:N"), std::string::npos) << bad.err;
}

}  // namespace
