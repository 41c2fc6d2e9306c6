// `torvane station` run as a program over simulated devices plugged in and
// out on a schedule, in virtual time: which units it took, how each ended,
// its counts, its log and exit status, and from the devices' own records
// that none was upgraded twice while it stayed plugged in and none was
// missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/image/image_writer.h"
#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;

// 4,000 bytes: 143 blocks.
std::vector<std::uint8_t> Payload() {
  // Since 7 is odd, `i * 7` cut to a byte repeats only after 256 bytes. At 28 bytes a block (4,000
  // bytes in 143 blocks, the last holding 24), neighbouring blocks differ, so a lost or swapped
  // block changes the firmware a device holds.
  std::vector<std::uint8_t> bytes(4000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// Runs of spaces count as one separator, so column padding doesn't matter; a blank line gives an
// empty list.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The result column of the closing table, row by row.
std::vector<std::string> TableResults(const std::string& out) {
  std::istringstream lines(out);
  std::vector<std::string> results;
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    // Rows count only after the header, which must match word for word. Nothing ends the table, so
    // a later line of five or more words would be read as a row too.
    if (words == std::vector<std::string>{"ports", "result", "bytes", "blocks", "seconds"}) {
      in_table = true;
    } else if (in_table && words.size() >= 5) {
      // Port names contain spaces, so the column is counted from the right: result, bytes, blocks,
      // seconds. In "... Sim Device 0 Out complete 4000 143 1.2" the fourth word from the end is
      // "complete". Requiring five words leaves at least one for the ports and keeps the
      // subtraction from wrapping.
      results.push_back(words[words.size() - 4]);
    }
  }
  return results;
}

// What each simulated device says at the end: how many start messages it
// received over the whole run (one per upgrade begun) and where it is now
// ("1, now in its loader"), in device order.
std::vector<std::string> DeviceEnds(const std::string& err) {
  std::istringstream lines(err);
  std::vector<std::string> ends;
  const std::string key = "device: start messages received ";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(key);
    // Keeps everything after the key, count and place together, so one string comparison checks
    // both.
    if (at != std::string::npos) ends.push_back(line.substr(at + key.size()));
  }
  return ends;
}

// Whether every device that received a transfer holds the firmware now.
bool AllHoldTheFirmware(const std::string& err, std::size_t devices) {
  std::size_t holding = 0;
  // Stepping one character past each match finds the next one. The total must equal `devices`
  // exactly: one too many fails as well as one too few.
  for (std::size_t at = 0; (at = err.find("holds exactly the firmware", at)) != std::string::npos;
       ++at) {
    ++holding;
  }
  return holding == devices;
}

// The counts line can appear more than once in a run; only the last holds the final totals. With
// none printed the result is empty, which matches no case.
std::string LastUnitsLine(const std::string& out) {
  std::istringstream lines(out);
  std::string last;
  for (std::string line; std::getline(lines, line);) {
    // `rfind` with position 0 can match only at the start of the line.
    if (line.rfind("Units: ", 0) == 0) last = line;
  }
  return last;
}

// Each case is a separate run of the program against the same packed image. A wrong decision to
// upgrade a device again shows up twice: as a start count above the expected one, and as a unit
// taking another's place in `--units`.
TEST(TorvaneStation, EachUnitOncePerPlug) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string counts;                // the last "Units: ..." line
    // One entry per upgrade, while `ends` has one per device. A device that fails and is plugged
    // in again gives two results, "block_refused" and "complete", but a single end, "2, now in its
    // loader".
    std::vector<std::string> results;  // the table's, unit by unit
    std::vector<std::string> ends;     // each device's DeviceEnds
    std::size_t holding;               // devices holding the firmware at the end
    std::string line = {};             // a line the station prints, if any
  };
  const std::string k16 = "--sim-devices=16";
  // The leading 1 is the number of start messages, so these stand for devices upgraded exactly
  // once; a port left alone reads "0, now in its loader".
  const std::string kLoader = "1, now in its loader", kApp = "1, now in its application";
  // Any failed unit makes the expected exit status 1, even when the same device completes on its
  // second plug. Failed units count towards `--units` too, so those cases end after one failure
  // and one success.
  const Case cases[] = {
      {"plugged in one after another, before any the station waits",
       {"--sim-devices=3", "--sim-device=loader", "--sim-plug-at=0@1000", "--sim-plug-at=1@4000",
        "--sim-plug-at=2@8000", "--units=3"},
       0,
       "Units: 3 completed, 0 failed, 0 in progress",
       {"complete", "complete", "complete"},
       {kLoader, kLoader, kLoader},
       3},
      {"two applications plugged in at once, re-enumerating into their loaders",
       {"--sim-devices=2", "--sim-reenumerate", "--sim-plug-at=2000", "--units=2"},
       0,
       "Units: 2 completed, 0 failed, 0 in progress",
       {"complete", "complete"},
       {kLoader, kLoader},
       2},
      // Were the first upgraded again, it would take the second unit's place.
      {"a completed unit restarts into its application on new ports",
       {"--sim-devices=2", "--sim-reenumerate", "--sim-restart-after-ms=500",
        "--sim-plug-at=1@20000", "--units=2"},
       0,
       "Units: 2 completed, 0 failed, 0 in progress",
       {"complete", "complete"},
       {kApp, kLoader},
       2},
      {"a completed unit restarts into its application on the same ports",
       {"--sim-devices=2", "--sim-restart-after-ms=500", "--sim-plug-at=1@20000", "--units=2"},
       0,
       "Units: 2 completed, 0 failed, 0 in progress",
       {"complete", "complete"},
       {kApp, kLoader},
       2},
      {"a unit that refuses a block, then plugged in again",
       {"--sim-device=loader", "--sim-refuse-block=5", "--sim-unplug-at=3000", "--sim-plug-at=5000",
        "--units=2"},
       1,
       "Units: 1 completed, 1 failed, 0 in progress",
       {"block_refused", "complete"},
       {"2, now in its loader"},
       1},
      {"unplugged mid-transfer, then plugged in again",
       {"--sim-device=loader", "--sim-latency=din", "--sim-unplug-at=800", "--sim-plug-at=3000",
        "--block-timeout-ms=1000", "--units=2"},
       1,
       "Units: 1 completed, 1 failed, 0 in progress",
       {"no_answer", "complete"},
       {"2, now in its loader"},
       1},
      {"sixteen at once",
       {k16, "--sim-device=loader", "--units=16"},
       0,
       "Units: 16 completed, 0 failed, 0 in progress",
       std::vector<std::string>(16, "complete"),
       std::vector<std::string>(16, kLoader),
       16},
      {"sixteen plugged in at once, three of them in their application",
       {k16, "--sim-device=loader", "--sim-device=2@application", "--sim-device=9@application",
        "--sim-device=14@application", "--sim-reenumerate=9", "--sim-plug-at=1500", "--units=16"},
       0,
       "Units: 16 completed, 0 failed, 0 in progress",
       std::vector<std::string>(16, "complete"),
       std::vector<std::string>(16, kLoader),
       16},
      {"a port another program holds is named; the other device is upgraded",
       {"--sim-devices=2", "--sim-device=loader", "--sim-port-in-use=in:0", "--units=1"},
       0,
       "Units: 1 completed, 0 failed, 0 in progress",
       {"complete"},
       {"0, now in its loader", kLoader},
       1,
       "station: cannot open Sim Device 0 In: MMSYSERR_ALLOCATED: already in use"},
      {"--port: only the device named",
       {"--sim-devices=3", "--sim-device=loader", "--port=Device 1 ", "--units=1"},
       0,
       "Units: 1 completed, 0 failed, 0 in progress",
       {"complete"},
       {"0, now in its loader", kLoader, "0, now in its loader"},
       1},
  };
  int run_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new file for each run: the log is appended to, so a shared one would carry the earlier
    // cases' units into this case's results.
    const auto log = folder / ("units-" + std::to_string(++run_number) + ".log");
    std::vector<std::string> args = {
        "station", "--midi=sim", "--sim-time=virtual", "--image", (folder / "tool.exe").string(),
        "--log",   log.string()};
    // The case's own options follow the common ones, so a case lists only what sets it apart.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunTorvane(folder, args);
    const std::string all = run.out + run.err;
    // The exit status means something only if the program ended by itself. A failure here ends the
    // whole test, so the remaining cases don't run.
    ASSERT_TRUE(run.exited) << all;
    EXPECT_EQ(run.status, c.status) << all;
    EXPECT_EQ(LastUnitsLine(run.out), c.counts) << run.out;
    // Compared in order, unlike the log below: the table's rows must come in the order the case
    // lists its units.
    EXPECT_EQ(TableResults(run.out), c.results) << run.out;
    EXPECT_EQ(DeviceEnds(run.err), c.ends) << run.err;
    EXPECT_TRUE(AllHoldTheFirmware(run.err, c.holding)) << run.err;
    if (!c.line.empty()) {
      // The newlines on both sides demand a whole line, so text merely containing the message
      // doesn't pass; the line also can't be the first one printed.
      EXPECT_NE(run.out.find("\n" + c.line + "\n"), std::string::npos) << run.out;
    }
    // The log: one line per unit, with the unit's result.
    const std::string logged = Slurp(log);
    std::vector<std::string> logged_results;
    std::istringstream lines(logged);
    for (std::string line; std::getline(lines, line);) {
      const std::string key = "\"result\":\"";
      const std::size_t at = line.find(key);
      // Every line of the log must carry a result; a blank or partial line stops the test here.
      ASSERT_NE(at, std::string::npos) << line;
      logged_results.push_back(
          line.substr(at + key.size(), line.find('"', at + key.size()) - (at + key.size())));
    }
    std::vector<std::string> expected = c.results;
    // Sorting both sides leaves the order of log lines open while still counting duplicates:
    // sixteen units need sixteen "complete" entries.
    std::sort(expected.begin(), expected.end());
    std::sort(logged_results.begin(), logged_results.end());
    EXPECT_EQ(logged_results, expected) << logged;
    EXPECT_EQ(all.find("MISMATCH"), std::string::npos) << all;
    EXPECT_EQ(all.find("device error:"), std::string::npos) << all;
  }
}

// --port for a single run and --all: only the devices named are touched;
// no port named is a machine without MIDI ports.
TEST(TorvanePortFilter, OnlyTheNamedDevicesAreUpgraded) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  // A device with 0 start messages was never upgraded, which is how the cases show that a port
  // left out by the filter stayed untouched.
  const std::string kNone = "0, now in its loader", kOne = "1, now in its loader";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> ends;
    std::string line;  // a line the run prints
  };
  // The filter text is found inside the port's name: "Device 1 " fits "Sim Device 1 In". Its
  // trailing space keeps it from also fitting a name such as "Sim Device 10 In".
  const Case cases[] = {
      {"a single run, the second of three",
       {"--port=Device 1 "},
       0,
       {kNone, kOne, kNone},
       "Complete!!!"},
      {"--all, two names given",
       {"--all", "--port=Device 2 ", "--port=Device 0 "},
       0,
       {kOne, kNone, kOne},
       "[Sim Device 2 In / Sim Device 2 Out] Complete!!!"},
      {"no port named",
       {"--port=Keyboard"},
       1,
       {kNone, kNone, kNone},
       "Can not found any MIDI devices, please plug device and restart program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No "station" word here, so these are the ordinary runs, which end by themselves without
    // `--units`.
    std::vector<std::string> args = {"--midi=sim",      "--sim-time=virtual",
                                     "--sim-devices=3", "--sim-device=loader",
                                     "--image",         (folder / "tool.exe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunTorvane(folder, args);
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(DeviceEnds(run.err), c.ends) << run.err;
    EXPECT_NE(run.out.find("\n" + c.line + "\n"), std::string::npos) << run.out;
  }
}

}  // namespace
