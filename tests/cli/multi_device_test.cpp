// `torvane --all` run as a program against several simulated devices: every
// device's own ending, its own payload check, the closing table and the exit
// status, with one device failing in each of the ways a device fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "core/image/image_writer.h"
#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;

// 4,000 bytes with every bit pattern: 4,572 packed bytes, 143 blocks.
std::vector<std::uint8_t> Payload() {
  std::vector<std::uint8_t> bytes(4000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 251) & 0xFF);
  return bytes;
}

bool HasLine(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  for (std::string got; std::getline(lines, got);) {
    if (got == line) return true;
  }
  return false;
}

// The whitespace-separated words of a line.
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Digits, and with `dot` a decimal point among them.
bool IsNumber(const std::string& text, bool dot = false) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [dot](char c) {
    return (c >= '0' && c <= '9') || (dot && c == '.');
  });
}

// The closing table's header line is there.
bool HasTableHeader(const std::string& text) {
  std::istringstream lines(text);
  const std::vector<std::string> header = {"ports", "result", "bytes", "blocks", "seconds"};
  for (std::string line; std::getline(lines, line);) {
    if (Words(line) == header) return true;
  }
  return false;
}

// A table row ends in: result, bytes, blocks, seconds; bytes and blocks as
// given, or any number when empty.
bool RowEndsWith(const std::string& row, const std::string& result, const std::string& bytes,
                 const std::string& blocks) {
  const std::vector<std::string> words = Words(row);
  if (words.size() < 5) return false;
  const auto at = words.end() - 4;
  return at[0] == result && (bytes.empty() ? IsNumber(at[1]) : at[1] == bytes) &&
         (blocks.empty() ? IsNumber(at[2]) : at[2] == blocks) && IsNumber(at[3], true);
}

// {"event":"<lower-case word>","device":<0 or 1>,...}
bool IsDeviceEvent(const std::string& line) {
  const std::string head = "{\"event\":\"";
  if (line.rfind(head, 0) != 0 || line.back() != '}') return false;
  std::size_t i = head.size();
  const std::size_t word = i;
  while (i < line.size() && line[i] >= 'a' && line[i] <= 'z') ++i;
  const std::string rest = "\",\"device\":";
  if (i == word || line.compare(i, rest.size(), rest) != 0) return false;
  i += rest.size();
  return i + 1 < line.size() && (line[i] == '0' || line[i] == '1') && line[i + 1] == ',';
}

// The table's row of the device labelled `ports`, or empty.
std::string Row(const std::string& text, const std::string& ports) {
  std::istringstream lines(text);
  for (std::string got; std::getline(lines, got);) {
    if (got.rfind(ports + " ", 0) == 0) return got;
  }
  return {};
}

std::string Ports(const std::string& kind, int number) {
  const std::string name = "Sim " + kind + " " + std::to_string(number);
  return name + " In / " + name + " Out";
}

struct Expected {
  std::string ports;   // as the lines' prefix and the table show them
  std::string last;    // the device's last status line
  std::string result;  // its word in the table
};

TEST(TorvaneAllDevices, EachDeviceEndsOnItsOwn) {
  Folder folder;
  const std::vector<std::uint8_t> payload = Payload();
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", payload));
  const std::string sha = torvane::Sha256Hex(payload);
  const std::string kDone = "Complete!!!";
  const std::string kNoAnswer = "ERROR:: no answer from MIDI Device!!!";
  // Virtual time makes every case exact: in real time a loaded machine can
  // delay a probe's answer past discovery's 10 ms, and the search then
  // misses that device. The workers still run side by side on their own
  // threads; real time is the JACK test's and the benchmark's.
  const std::string kVirtual = "--sim-time=virtual";

  // `count` devices that all complete; those of `reenumerated` came back on
  // their loader's ports.
  const auto all_complete = [&](int count, const std::vector<int>& reenumerated) {
    std::vector<Expected> devices;
    for (int d = 0; d < count; ++d) {
      const bool moved = std::count(reenumerated.begin(), reenumerated.end(), d) != 0;
      devices.push_back({Ports(moved ? "Loader" : "Device", d), kDone, "complete"});
    }
    return devices;
  };

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<Expected> devices;
  };
  const Case cases[] = {
      {"three loaders",
       {kVirtual, "--sim-devices=3", "--sim-device=loader"},
       0,
       {{Ports("Device", 0), kDone, "complete"},
        {Ports("Device", 1), kDone, "complete"},
        {Ports("Device", 2), kDone, "complete"}}},
      {"device 1 refuses block 5 four times",
       {kVirtual, "--sim-devices=3", "--sim-device=loader", "--sim-refuse-block=1@5"},
       1,
       {{Ports("Device", 0), kDone, "complete"},
        {Ports("Device", 1), "ERROR!!!", "block_refused"},
        {Ports("Device", 2), kDone, "complete"}}},
      {"device 2 goes silent after block 20",
       {kVirtual, "--sim-devices=3", "--sim-device=loader", "--sim-silent-after=2@20",
        "--block-timeout-ms=1000"},
       1,
       {{Ports("Device", 0), kDone, "complete"},
        {Ports("Device", 1), kDone, "complete"},
        {Ports("Device", 2), kNoAnswer, "no_answer"}}},
      {"device 0 is unplugged after block 20",
       {kVirtual, "--sim-devices=2", "--sim-device=loader", "--sim-vanish-after=0@20",
        "--block-timeout-ms=1000"},
       1,
       {{Ports("Device", 0), kNoAnswer, "no_answer"}, {Ports("Device", 1), kDone, "complete"}}},
      {"an application that re-enumerates beside a loader",
       {kVirtual, "--sim-devices=2", "--sim-reenumerate", "--sim-device=1@loader"},
       0,
       {{Ports("Loader", 0), kDone, "complete"}, {Ports("Device", 1), kDone, "complete"}}},
      {"two applications on their own ports beside another port pair",
       {kVirtual, "--sim-devices=2", "--sim-ports=3"},
       0,
       {{Ports("Device", 0), kDone, "complete"}, {Ports("Device", 1), kDone, "complete"}}},
      // More port pairs than a one-device run takes (ten).
      {"sixteen loaders",
       {kVirtual, "--sim-devices=16", "--sim-device=loader"},
       0,
       all_complete(16, {})},
      {"forty: loaders, applications, and one application that re-enumerates",
       {kVirtual, "--sim-devices=40", "--sim-device=loader", "--sim-device=0@application",
        "--sim-device=12@application", "--sim-device=27@application", "--sim-device=39@application",
        "--sim-reenumerate=27"},
       0,
       all_complete(40, {27})},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--midi=sim", "--all", "--image",
                                     (folder / "tool.exe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunTorvane(folder, args);
    const std::string all = run.out + run.err;
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << all;
    EXPECT_EQ(run.status, c.status) << all;
    EXPECT_TRUE(HasLine(run.out, "Finding MIDI device...")) << run.out;
    EXPECT_TRUE(HasTableHeader(run.out)) << run.out;
    // The device model rejected no message anywhere.
    EXPECT_EQ(Count(all, "device error:"), 0u) << all;
    EXPECT_EQ(Count(all, "MISMATCH"), 0u) << all;
    EXPECT_EQ(Count(all, "Sanitizer"), 0u) << all;
    for (const Expected& d : c.devices) {
      SCOPED_TRACE(d.ports);
      const std::string prefix = "[" + d.ports + "] ";
      EXPECT_TRUE(HasLine(run.out, prefix + "Device Firmware Upgrade...")) << run.out;
      EXPECT_TRUE(HasLine(run.out, prefix + d.last)) << run.out;
      const std::string row = Row(run.out, d.ports);
      const bool complete = d.result == "complete";
      EXPECT_TRUE(RowEndsWith(row, d.result, complete ? "4000" : "", complete ? "143" : "")) << row;
      EXPECT_EQ(HasLine(run.err, prefix + "firmware on the device: 4000 bytes, sha256 " + sha),
                complete)
          << run.err;
    }
    EXPECT_EQ(Count(run.out, "Complete!!!"),
              static_cast<std::size_t>(
                  std::count_if(c.devices.begin(), c.devices.end(),
                                [](const Expected& d) { return d.result == "complete"; })))
        << run.out;
  }
}

// --expect-devices N: fewer devices found than expected fails the run though
// every device found is upgraded; more are all upgraded, and the exit status
// is the run's. A line after the search says how many were found of how many.
TEST(TorvaneAllDevices, ExpectDevicesSaysHowManyWereFound) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  const std::string kDone = "Complete!!!";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line;  // the search's line about the count
    std::vector<Expected> devices;
  };
  const Case cases[] = {
      {"as many as expected",
       {"--sim-devices=2", "--sim-device=loader", "--expect-devices=2"},
       0,
       "Found 2 of 2 expected MIDI devices",
       {{Ports("Device", 0), kDone, "complete"}, {Ports("Device", 1), kDone, "complete"}}},
      {"one of three absent",
       {"--sim-devices=3", "--sim-device=1@absent", "--expect-devices=3"},
       1,
       "ERROR:: found 2 of 3 expected MIDI devices",
       {{Ports("Device", 0), kDone, "complete"}, {Ports("Device", 2), kDone, "complete"}}},
      {"more than expected",
       {"--sim-devices=3", "--sim-device=loader", "--expect-devices=2"},
       0,
       "Found 3 MIDI devices, more than the 2 expected",
       {{Ports("Device", 0), kDone, "complete"},
        {Ports("Device", 1), kDone, "complete"},
        {Ports("Device", 2), kDone, "complete"}}},
      {"more than expected, one refusing a block",
       {"--sim-devices=2", "--sim-device=loader", "--sim-refuse-block=0@5", "--expect-devices=1"},
       1,
       "Found 2 MIDI devices, more than the 1 expected",
       {{Ports("Device", 0), "ERROR!!!", "block_refused"},
        {Ports("Device", 1), kDone, "complete"}}},
      {"none",
       {"--sim-device=absent", "--expect-devices=1"},
       1,
       "ERROR:: found 0 of 1 expected MIDI devices",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--midi=sim", "--sim-time=virtual", "--all", "--image",
                                     (folder / "tool.exe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunTorvane(folder, args);
    const std::string all = run.out + run.err;
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << all;
    EXPECT_EQ(run.status, c.status) << all;
    EXPECT_EQ(Count(run.out, c.line + "\n"), 1u) << run.out;
    EXPECT_EQ(Count(all, "device error:"), 0u) << all;
    for (const Expected& d : c.devices) {
      SCOPED_TRACE(d.ports);
      EXPECT_TRUE(HasLine(run.out, "[" + d.ports + "] " + d.last)) << run.out;
      EXPECT_TRUE(RowEndsWith(Row(run.out, d.ports), d.result, "", "")) << run.out;
    }
    EXPECT_EQ(Count(run.out, "Complete!!!"),
              static_cast<std::size_t>(
                  std::count_if(c.devices.begin(), c.devices.end(),
                                [](const Expected& d) { return d.result == "complete"; })))
        << run.out;
  }

  // JSON carries the counts as an event of their own.
  const Outcome run =
      RunTorvane(folder, {"--midi=sim", "--sim-time=virtual", "--all", "--json", "--image",
                          (folder / "tool.exe").string(), "--sim-devices=3", "--sim-device=loader",
                          "--expect-devices=4"});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Count(run.out, R"({"event":"found","device":0,"found":3,"expected":4})"
                           "\n"),
            1u)
      << run.out;
  EXPECT_EQ(Count(run.out, R"("outcome":"complete")"), 3u) << run.out;
}

// A loader that answers its PROBE_2 late, on the first of two port pairs: the
// answer reaches the tool while it probes the second output, yet the device
// is upgraded on its own ports, with or without --all.
TEST(TorvaneAllDevices, ALateLoaderOnTheFirstPairIsUpgraded) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  const std::string sha = torvane::Sha256Hex(Payload());
  for (const bool all_devices : {false, true}) {
    for (const char* late : {"2:15", "2:30"}) {
      SCOPED_TRACE(std::string(all_devices ? "--all, " : "") + late);
      std::vector<std::string> args = {"--midi=sim",
                                       "--sim-time=virtual",
                                       "--sim-device=loader",
                                       "--sim-ports=2",
                                       "--sim-device-in=0",
                                       "--sim-device-out=0",
                                       "--sim-late-reply",
                                       late,
                                       "--image",
                                       (folder / "tool.exe").string()};
      if (all_devices) args.push_back("--all");
      const Outcome run = RunTorvane(folder, args);
      ASSERT_TRUE(run.exited) << run.out << run.err;
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(Count(run.out, "Complete!!!\n"), 1u) << run.out;
      EXPECT_EQ(Count(run.err, "device: blocks announced 143, accepted 143"), 1u) << run.err;
      EXPECT_EQ(Count(run.err, "firmware on the device: 4000 bytes, sha256 " + sha), 1u) << run.err;
    }
  }
}

// --json with --all: one object a line and nothing else on stdout, a result
// per device with its ports, and the payload's hash where it completed.
TEST(TorvaneAllDevices, JsonHasAResultPerDevice) {
  Folder folder;
  const std::vector<std::uint8_t> payload = Payload();
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", payload));
  const Outcome run =
      RunTorvane(folder, {"--midi=sim", "--sim-time=virtual", "--all", "--json", "--image",
                          (folder / "tool.exe").string(), "--sim-devices=2", "--sim-device=loader",
                          "--sim-refuse-block=1@7"});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(IsDeviceEvent(line)) << line;
  }
  const std::string sha = torvane::Sha256Hex(payload);
  EXPECT_EQ(
      Count(
          run.out,
          R"({"event":"result","device":0,"input":"Sim Device 0 In","output":"Sim Device 0 Out","outcome":"complete","bytes":4000,"bytes_total":4000,"blocks":143,"blocks_total":143,)"),
      1u)
      << run.out;
  EXPECT_EQ(
      Count(
          run.out,
          R"({"event":"result","device":1,"input":"Sim Device 1 In","output":"Sim Device 1 Out","outcome":"block_refused",)"),
      1u)
      << run.out;
  EXPECT_EQ(Count(run.out, "\"sha256\":\"" + sha + "\""), 2u) << run.out;
  EXPECT_EQ(Count(run.out, R"("event":"status","device":1,"text":"ERROR!!!")"), 1u) << run.out;
}

// Without --all nothing changes: of several devices the run takes the first
// it finds, and its lines carry no ports.
TEST(TorvaneAllDevices, WithoutAllOneDeviceIsUpgraded) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  const Outcome run = RunTorvane(
      folder, {"--midi=sim", "--sim-time=virtual", "--image", (folder / "tool.exe").string(),
               "--sim-devices=2", "--sim-device=loader"});
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(HasLine(run.out, "Complete!!!")) << run.out;
  EXPECT_EQ(Count(run.out, "Complete!!!"), 1u) << run.out;
  EXPECT_EQ(Count(run.out, "[Sim"), 0u) << run.out;
  EXPECT_EQ(Count(run.err, "device: blocks announced 143, accepted 143"), 1u) << run.err;
  EXPECT_EQ(Count(run.err, "device: blocks announced 0, accepted 0"), 1u) << run.err;
}

// Devices that answer, switch, come back on other ports or answer slowly,
// beside others: the firmware goes only to a device that answered on the
// very ports it is sent on, every device that answered is followed to its
// end, and the exit status says whether every one of them holds it. The
// devices' own records say who received the start message and the blocks.
TEST(TorvaneAllDevices, TheDeviceThatAnsweredGetsTheFirmware) {
  Folder folder;
  WriteBytes(folder / "tool.exe", torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'},
                                                            u"firmware.bin", Payload()));
  const std::string kWritten = "device: blocks announced 143, accepted 143";
  const std::string kUntouched = "device: blocks announced 0, accepted 0";
  const std::string kNotBack = "ERROR:: 1 device(s) switched to the loader and did not come back";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> records;  // lines of the devices' records, on stderr
    std::vector<std::string> never;    // on neither stream
  };
  const Case cases[] = {
      // Device 0 answers PROBE_1 and comes back on new ports as a loader
      // that answers no probe, after device 1 (a loader) has been paired
      // and its numbers have moved.
      {"a switched device that never answers as a loader, 2 pairs",
       {"--sim-devices=2", "--sim-device=1@loader", "--sim-reenumerate",
        "--sim-switch-delay-ms=0@1200", "--sim-probe-answer=0@silent"},
       0,
       {"[" + Ports("Loader", 0) + "] " + kUntouched, "[" + Ports("Device", 1) + "] " + kWritten},
       {}},
      {"the same on 3 pairs, 1,050 ms",
       {"--sim-devices=2", "--sim-ports=3", "--sim-device=1@loader", "--sim-reenumerate",
        "--sim-switch-delay-ms=0@1050", "--sim-probe-answer=0@silent"},
       0,
       {"[" + Ports("Loader", 0) + "] " + kUntouched, "[" + Ports("Device", 1) + "] " + kWritten},
       {}},
      // --all: the loader found after device 0's switch does not stand in
      // for it; device 0 is waited for and upgraded.
      {"--all: a device still switching beside a loader, 1,300 ms",
       {"--all", "--sim-devices=2", "--sim-device=1@loader", "--sim-switch-delay-ms=0@1300"},
       0,
       {"[" + Ports("Device", 0) + "] " + kWritten, "[" + Ports("Device", 1) + "] " + kWritten},
       {kNotBack}},
      {"--all: three devices, 2,200 ms",
       {"--all", "--sim-devices=3", "--sim-device=1@loader", "--sim-switch-delay-ms=0@2200"},
       0,
       {"[" + Ports("Device", 0) + "] " + kWritten, "[" + Ports("Device", 1) + "] " + kWritten,
        "[" + Ports("Device", 2) + "] " + kWritten},
       {kNotBack}},
      {"--all: a device that is not back within its allowance",
       {"--all", "--sim-devices=2", "--sim-device=1@loader", "--sim-switch-delay-ms=0@30000"},
       1,
       {kNotBack + ": Sim Device 0 In", "[" + Ports("Device", 0) + "] " + kUntouched,
        "[" + Ports("Device", 1) + "] " + kWritten},
       {}},
      // Loaders that answer the probes with reply notes, late, whether
      // they started in the loader or were switched to it.
      {"a loader answering with NAK notes 43 ms late",
       {"--sim-device=loader", "--sim-probe-answer=nak", "--sim-reply-delay-ms=43"},
       0,
       {kWritten},
       {}},
      {"a loader answering with ACK notes 120 ms late",
       {"--sim-device=loader", "--sim-probe-answer=ack", "--sim-reply-delay-ms=120"},
       0,
       {kWritten},
       {}},
      {"an application whose loader answers with ACK notes",
       {"--sim-device=application", "--sim-probe-answer=ack"},
       0,
       {kWritten},
       {}},
      // Slower than the window: not found, and never paired crosswise.
      {"--all: two loaders answering 500 ms late",
       {"--all", "--json", "--sim-devices=2", "--sim-device=loader", "--sim-reply-delay-ms=500"},
       1,
       {"[" + Ports("Device", 0) + "] " + kUntouched, "[" + Ports("Device", 1) + "] " + kUntouched},
       {R"("input":"Sim Device 0 In","output":"Sim Device 1 Out")",
        R"("input":"Sim Device 1 In","output":"Sim Device 0 Out")"}},
      {"two loaders answering 500 ms late",
       {"--sim-devices=2", "--sim-device=loader", "--sim-reply-delay-ms=500"},
       1,
       {"[" + Ports("Device", 0) + "] " + kUntouched, "[" + Ports("Device", 1) + "] " + kUntouched},
       {}},
      // A device that takes seconds to come back from its switch, however
      // many ports there are.
      {"back after 3.5 s", {"--sim-reenumerate", "--sim-switch-delay-ms=3500"}, 0, {kWritten}, {}},
      {"back after 12 s, 10 port pairs",
       {"--sim-ports=10", "--sim-reenumerate", "--sim-switch-delay-ms=12000"},
       0,
       {kWritten},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--midi=sim", "--sim-time=virtual", "--image",
                                     (folder / "tool.exe").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = RunTorvane(folder, args);
    const std::string all = run.out + run.err;
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << all;
    EXPECT_EQ(run.status, c.status) << all;
    for (const std::string& record : c.records) {
      EXPECT_EQ(Count(all, record + (record.rfind("ERROR", 0) == 0 ? "" : ",")), 1u)
          << record << "\n"
          << all;
    }
    for (const std::string& text : c.never) EXPECT_EQ(Count(all, text), 0u) << text << "\n" << all;
    EXPECT_EQ(Count(all, "device error:"), 0u) << all;
    EXPECT_EQ(Count(all, "MISMATCH"), 0u) << all;
  }
}

}  // namespace
