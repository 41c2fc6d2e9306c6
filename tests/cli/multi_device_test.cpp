// `torvane --all` run as a program against several simulated devices: every
// device's own ending, its own payload check, the closing table and the exit
// status, with one device failing in each of the ways a device fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "image/image_writer.h"
#include "tests/cli/torvane_process.h"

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
    EXPECT_TRUE(std::regex_search(run.out, std::regex("\nports +result +bytes +blocks +seconds\n")))
        << run.out;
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
      const std::string counts = complete ? " +4000 +143 " : " +[0-9]+ +[0-9]+ ";
      EXPECT_TRUE(std::regex_search(row, std::regex("^.* +" + d.result + counts + "+[0-9.]+$")))
          << row;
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
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"event":"[a-z]+","device":[01],.*\})")))
        << line;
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

}  // namespace
