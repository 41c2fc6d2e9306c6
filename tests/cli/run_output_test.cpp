// The terminal tool's output layer: speed and time left from fake times, the
// progress line, the terminal output with two devices, JSON escaping, and a
// worker's messages turned into exact counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/terminal/console_view.h"
#include "apps/terminal/json_output.h"
#include "apps/terminal/progress_display.h"
#include "apps/terminal/run_output.h"
#include "apps/terminal/terminal_output.h"
#include "apps/terminal/transfer_rate.h"
#include "sim/sim_midi_services.h"

namespace torvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A stream in memory (a temporary file) whose text can be read back.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  std::FILE* get() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      text.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

TEST(TransferRate, SpeedAndTimeLeftFromSamples) {
  struct Sample {
    int ms;
    std::uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    int now_ms;
    std::uint64_t total;
    double speed;      // bytes a second; < 0: none yet
    int left_seconds;  // < 0: unknown
  };
  const Case cases[] = {
      {"no sample", {}, 1000, 1000, -1, -1},
      {"too short a span to tell", {{0, 0}, {200, 100}}, 400, 1000, -1, -1},
      {"steady 1000 B/s", {{0, 0}, {1000, 1000}, {2000, 2000}}, 2000, 10000, 1000, 8},
      {"time left is rounded up", {{0, 0}, {1000, 1000}}, 1000, 3500, 1000, 3},
      // Five seconds of window: the slow start is forgotten, the last 5 s
      // ran at 2000 B/s (the sample at 4 s starts the window that ends at 9 s).
      {"only the last window counts",
       {{0, 0}, {2000, 200}, {4000, 400}, {6000, 4400}, {9000, 10400}},
       9000,
       20400,
       2000,
       5},
      // A device that stopped: no sample for 4 s, the speed falls.
      {"a stall slows it down", {{0, 0}, {1000, 1000}}, 4000, 5000, 250, 16},
      {"all done: nothing left", {{0, 0}, {1000, 500}}, 1000, 500, 500, 0},
      {"nothing moved: time left unknown", {{0, 0}, {1000, 0}}, 1000, 500, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferRate rate;
    for (const Sample& s : c.samples) rate.Add(milliseconds(s.ms), s.bytes);
    const auto speed = rate.BytesPerSecond(milliseconds(c.now_ms));
    if (c.speed < 0) {
      EXPECT_FALSE(speed.has_value());
    } else {
      ASSERT_TRUE(speed.has_value());
      EXPECT_NEAR(*speed, c.speed, 1e-9);
    }
    const auto left = rate.TimeLeft(milliseconds(c.now_ms), c.total);
    if (c.left_seconds < 0) {
      EXPECT_FALSE(left.has_value());
    } else {
      ASSERT_TRUE(left.has_value());
      EXPECT_EQ(std::chrono::duration_cast<seconds>(*left).count(), c.left_seconds);
    }
  }
}

TEST(ProgressLine, ShowsBarBytesSpeedAndTimeLeft) {
  struct Case {
    const char* what;
    const char* label;
    std::optional<DeviceProgress> progress;
    double speed;      // < 0: not known
    int left_seconds;  // < 0: not known
    unsigned waiting;
    const char* text;
    const char* phase = "";
    const char* result = "";
  };
  const DeviceProgress half{878, 1756, 24576, 49152};
  const DeviceProgress two_mib{1, 1, 2 * 1024 * 1024, 2 * 1024 * 1024};
  const Case cases[] = {
      {"speed not known yet", "", DeviceProgress{0, 1756, 0, 49152}, -1, -1, 0,
       "[....................]   0%  0 B of 48.0 KiB"},
      {"half way", "", half, 5324.8, 5, 0,
       "[##########..........]  50%  24.0 KiB of 48.0 KiB  5.2 KiB/s  0:05 left"},
      {"slow and long", "", half, 100.0, 3725, 0,
       "[##########..........]  50%  24.0 KiB of 48.0 KiB  100 B/s  1:02:05 left"},
      {"waiting: how long instead of speed and time left", "", half, 100.0, 3725, 12,
       "[##########..........]  50%  24.0 KiB of 48.0 KiB  waiting for the device: 12 s"},
      {"labelled, the label cut", "Sim In 1 / Sim Out 1", two_mib, -1, 0, 0,
       "Sim In 1 / Sim  [############] 100%  2.0 MiB of 2.0 MiB  0:00 left"},
      {"labelled, the label padded", "A / B", DeviceProgress{0, 2, 0, 40}, -1, -1, 0,
       "A / B           [............]   0%  0 B of 40 B"},
      {"a phase, padded", "A / B", half, 5324.8, 5, 0,
       "A / B           sending   [######......]  50%  24.0 KiB of 48.0 KiB  5.2 KiB/s  0:05 left",
       "sending"},
      {"the longest phase, no progress yet: nothing after it", "A / B", std::nullopt, -1, -1, 0,
       "A / B           searching", "searching"},
      {"ended: how, in place of speed and time left", "A / B", half, 100.0, 3725, 12,
       "A / B           failed    [######......]  50%  24.0 KiB of 48.0 KiB  block_refused",
       "failed", "block_refused"},
      {"ended before any progress", "A / B", std::nullopt, -1, -1, 0,
       "A / B           failed    not_started", "failed", "not_started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressLine line;
    line.label = c.label;
    line.phase = c.phase;
    line.result = c.result;
    line.progress = c.progress;
    if (c.speed >= 0) line.bytes_per_second = c.speed;
    if (c.left_seconds >= 0) line.time_left = seconds(c.left_seconds);
    line.waiting_seconds = c.waiting;
    EXPECT_EQ(FormatProgressLine(line, 15), c.text);
  }
}

// Two devices through one terminal output: each status line carries its
// device's ports, the display keeps a line per device in place, and the
// run closes with a table.
TEST(TerminalOutput, TwoDevicesLabelledWithALineEachAndATable) {
  CapturedStream lines, progress;
  TransferRate::Time now{};
  TerminalOutput output(lines.get(), progress.get(), true, [&] { return now; });
  const std::size_t a = output.AddDevice({"A In", "A Out"});
  const std::size_t b = output.AddDevice({});
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 1u);

  output.Status(a, L"Sending data...");
  output.Status(b, L"Finding MIDI device...");
  output.SetPorts(b, {"B In", "B Out"});
  output.Progress(a, {0, 4, 0, 112});
  now += seconds(1);
  output.Progress(b, {1, 2, 28, 56});
  now += seconds(1);
  output.Progress(a, {2, 4, 56, 112});
  output.Status(b, L"ERROR!!!");
  output.Result(b, {{"B In", "B Out"}, TransferOutcome::kBlockRefused, {1, 2, 28, 56}, 1.25, "ab"});
  output.Progress(a, {4, 4, 112, 112});
  output.Status(a, L"Complete!!!");
  output.Result(a, {{"A In", "A Out"}, TransferOutcome::kComplete, {4, 4, 112, 112}, 2.0, "cd"});
  output.Finish();

  EXPECT_EQ(lines.Text(),
            "[A In / A Out] Sending data...\n"
            "[device 1] Finding MIDI device...\n"
            "[B In / B Out] ERROR!!!\n"
            "[A In / A Out] Complete!!!\n"
            "ports         result                  bytes   blocks  seconds\n"
            "A In / A Out  complete                  112        4      2.0\n"
            "B In / B Out  block_refused              28        1      1.2\n");

  const std::string shown = progress.Text();
  // Device A's line, then both, B's line below A's; each redraw of two
  // lines starts one line up, and the last clear takes both away.
  EXPECT_NE(shown.find("\rA In / A Out"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r\033[1AA In / A Out"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nB In / B Out"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  28 B of 56 B"), std::string::npos) << shown;
  EXPECT_NE(shown.find("112 B of 112 B"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 8), "\r\033[1A\033[J") << shown;
}

// One device: the lines are exactly the status lines, no table; a display
// that is off (no terminal) writes nothing at all.
TEST(TerminalOutput, OneDeviceWritesTheStatusLinesAlone) {
  CapturedStream lines, progress;
  TerminalOutput output(lines.get(), progress.get(), false, [] { return TransferRate::Time{}; });
  const std::size_t device = output.AddDevice({});
  output.Status(device, L"Ready...");
  output.SetPorts(device, {"In", "Out"});
  output.Progress(device, {1, 1, 7, 7});
  output.Status(device, L"Complete!!!");
  output.Result(device, {{"In", "Out"}, TransferOutcome::kComplete, {1, 1, 7, 7}, 1, ""});
  output.Finish();
  EXPECT_EQ(lines.Text(), "Ready...\nComplete!!!\n");
  EXPECT_EQ(progress.Text(), "");
}

// Every status line a run shows, and the phase it leaves the run in.
TEST(PhaseAfter, EachStatusLine) {
  struct Case {
    const wchar_t* line;
    const char* phase;  // null: the line leaves the phase as it was
  };
  const Case cases[] = {
      {L"Ready...", "searching"},
      {L"Finding MIDI device...", "searching"},
      {L"Found 2 MIDI In Devices and 2 MIDI Out Devices", "searching"},
      // A pass that finds nothing, or a port that would not open, is not
      // the end of a search: the next pass may find the device.
      {L"Can not found any MIDI devices, please plug device and restart program", "searching"},
      {L"Too many MIDI devices, please remove those who do not need device and restart program",
       "searching"},
      {L"Open MIDI In 2 error", "searching"},
      {L"Open MIDI Out 0 error", "searching"},
      {L"Device Firmware Upgrade...", "found"},
      {L"fw.bin", nullptr},
      {L"Loading firmware data 4096 Bytes", "loading"},
      {L"Sending data...", "sending"},
      {L"Complete!!!", "complete"},
      {L"ERROR!!!", "failed"},
      {L"ERROR:: no answer from MIDI Device!!!", "failed"},
      {L"ERROR:: NO found MIDI Device!!!", "failed"},
      {L"ERROR:: MIDI Device did not answer on its ports again", "failed"},
      {L"ERROR:: firmware length no match", "failed"},
      {L"Please check file: fw.exe", "failed"},
      {L"What to do: start again", nullptr},
      // A firmware named like a status line is still only its name.
      {L"Complete!!!.bin", nullptr},
  };
  for (const Case& c : cases) {
    const char* phase = PhaseAfter(c.line);
    EXPECT_EQ(phase == nullptr ? std::string("(none)") : std::string(phase),
              c.phase == nullptr ? std::string("(none)") : std::string(c.phase))
        << std::string(c.line, c.line + std::wcslen(c.line));
  }
}

// What a terminal shows after `written`: the cursor moves and clears the
// progress display uses, played on a screen of lines.
std::string Screen(const std::string& written) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, column = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      column = 0;
    } else if (c == '\033') {
      std::size_t end = written.find_first_not_of("0123456789", i + 2);
      const std::string count = written.substr(i + 2, end - (i + 2));
      if (written[end] == 'A') row -= count.empty() ? 1 : std::stoul(count);
      if (written[end] == 'K' || written[end] == 'J') rows[row].resize(column);
      if (written[end] == 'J') rows.resize(row + 1);
      i = end;
    } else {
      if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
      rows[row][column++] = c;
    }
  }
  while (rows.size() > 1 && rows.back().empty()) rows.pop_back();
  std::string screen;
  for (std::size_t r = 0; r < rows.size(); ++r) screen += (r == 0 ? "" : "\n") + rows[r];
  return screen;
}

// A station's display: a line per unit from its first status line on, with
// its phase, its progress once the transfer began and how it failed; below
// the units in progress, only the last four that ended.
TEST(TerminalOutput, AStationShowsEveryUnitsPhase) {
  CapturedStream lines, progress;
  TransferRate::Time now{};
  TerminalOutput output(lines.get(), progress.get(), true, [&] { return now; });
  output.ShowAsSeveral();
  const auto unit = [&](const std::string& name) {
    return output.AddDevice({name + " In", name + " Out"});
  };
  const auto last_display = [&] { return Screen(progress.Text()); };

  const std::size_t a = unit("A");
  output.Status(a, L"Device Firmware Upgrade...");
  EXPECT_EQ(last_display(), "A In / A Out             found");
  output.Status(a, L"fw.bin");
  output.Status(a, L"Loading firmware data 56 Bytes");
  const std::size_t b = unit("B");
  output.Status(b, L"Device Firmware Upgrade...");
  EXPECT_EQ(last_display(),
            "A In / A Out             loading\n"
            "B In / B Out             found");
  output.Progress(a, {0, 2, 0, 56});
  output.Status(a, L"Sending data...");
  output.Progress(a, {1, 2, 28, 56});
  output.Status(b, L"ERROR:: MIDI Device did not answer on its ports again");
  EXPECT_EQ(last_display(),
            "A In / A Out             sending   [######......]  50%  28 B of 56 B\n"
            "B In / B Out             failed");
  output.Result(b, {{"B In", "B Out"}, TransferOutcome::kNotStarted, {}, 0.5, ""});
  now += seconds(2);
  output.Progress(a, {2, 2, 56, 56});
  output.Status(a, L"Complete!!!");
  output.Result(a, {{"A In", "A Out"}, TransferOutcome::kComplete, {2, 2, 56, 56}, 2.0, ""});
  EXPECT_EQ(last_display(),
            "A In / A Out             complete  [############] 100%  56 B of 56 B\n"
            "B In / B Out             failed    not_started");

  // Four more end, one runs on: A and B are left out, the run in progress
  // stays in its place.
  const std::size_t c = unit("C");
  output.Status(c, L"Sending data...");
  for (const char* name : {"D", "E", "F", "G"}) {
    const std::size_t u = unit(name);
    output.Status(u, L"Device Firmware Upgrade...");
    output.Status(u, L"ERROR:: MIDI Device did not answer on its ports again");
    output.Result(u, {{std::string(name) + " In", std::string(name) + " Out"},
                      TransferOutcome::kNotStarted,
                      {},
                      0.5,
                      ""});
  }
  EXPECT_EQ(last_display(),
            "C In / C Out             sending\n"
            "D In / D Out             failed    not_started\n"
            "E In / E Out             failed    not_started\n"
            "F In / F Out             failed    not_started\n"
            "G In / G Out             failed    not_started");
  output.Finish();
  // The closing table still has every unit.
  EXPECT_NE(lines.Text().find("A In / A Out  complete"), std::string::npos) << lines.Text();
  EXPECT_NE(lines.Text().find("C In / C Out  unfinished"), std::string::npos) << lines.Text();
}

TEST(JsonString, EscapesAndEncodesAsUtf8) {
  struct Case {
    const char* what;
    std::wstring text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", L"Complete!!!", "\"Complete!!!\""},
      {"quote and backslash", L"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"named controls", L"1\n2\r3\t4", "\"1\\n2\\r3\\t4\""},
      {"other controls", std::wstring(L"\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"a NUL inside", std::wstring(L"a\0b", 3), "\"a\\u0000b\""},
      {"non-ASCII as UTF-8", L"Gr\u00fc\u00dfe \u20ac",
       "\"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
  // A port name that is not UTF-8 cannot pass as it is.
  EXPECT_EQ(JsonString(std::string_view("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonLinesOutput, OneObjectPerEvent) {
  CapturedStream out;
  JsonLinesOutput output(out.get());
  const std::size_t device = output.AddDevice({});
  output.Status(device, L"Ready...");
  output.Status(device, L"fw.bin");
  output.SetPorts(device, {"In \"1\"", "Out"});
  output.Progress(device, {1, 3, 28, 64});
  output.Waiting(device, 3);
  output.Result(device, {{"In \"1\"", "Out"}, TransferOutcome::kNoAnswer, {1, 3, 28, 64}, 1.5, ""});
  output.Finish();
  EXPECT_EQ(out.Text(),
            "{\"event\":\"status\",\"device\":0,\"text\":\"Ready...\",\"phase\":\"searching\"}\n"
            "{\"event\":\"status\",\"device\":0,\"text\":\"fw.bin\"}\n"
            "{\"event\":\"device\",\"device\":0,\"input\":\"In \\\"1\\\"\",\"output\":\"Out\"}\n"
            "{\"event\":\"progress\",\"device\":0,\"blocks_done\":1,\"blocks_total\":3,"
            "\"bytes_done\":28,\"bytes_total\":64}\n"
            "{\"event\":\"result\",\"device\":0,\"input\":\"In \\\"1\\\"\",\"output\":\"Out\","
            "\"outcome\":\"no_answer\",\"bytes\":28,\"bytes_total\":64,\"blocks\":1,"
            "\"blocks_total\":3,\"seconds\":1.500,\"sha256\":null}\n");
}

// Records the events a ConsoleView makes of a run's.
class RecordingOutput final : public RunOutput {
 public:
  std::size_t AddDevice(const DevicePorts&) override { return 0; }
  void SetPorts(std::size_t, const DevicePorts& ports) override {
    events.push_back("ports " + ports.Label());
  }
  void Status(std::size_t, const std::wstring& line) override {
    events.push_back("status " + std::string(line.begin(), line.end()));
  }
  void Progress(std::size_t, const DeviceProgress& p) override {
    events.push_back("progress " + std::to_string(p.blocks_done) + "/" +
                     std::to_string(p.blocks_total) + " " + std::to_string(p.bytes_done) + "/" +
                     std::to_string(p.bytes_total));
  }
  void Waiting(std::size_t, unsigned) override {}
  void Result(std::size_t, const DeviceResult&) override {}
  void Finish() override {}
  std::vector<std::string> events;
};

// The run's events, shown on the view's thread: the ports named when the
// transfer begins, each progress event as the output's, and the run's end
// ends the showing with its result kept.
TEST(ConsoleView, ShowsARunsEventsUntilItsEnd) {
  RecordingOutput output;
  SimServicesOptions ports;
  ports.inputs = {"Other In", "In"};
  ports.outputs = {"Out"};
  SimMidiServices midi(ports);
  ConsoleView view(output, 0, &midi);
  const MidiPortPair device{1, 0};
  std::thread run([&] {
    view.OnStatus(L"Sending data...");
    for (const auto& [blocks, bytes] : {std::pair{0u, 0u}, {1u, 28u}, {2u, 56u}, {3u, 64u}}) {
      RunProgress progress;
      progress.ports = device;
      progress.blocks_done = blocks;
      progress.blocks_total = 3;
      progress.bytes_done = bytes;
      progress.bytes_total = 64;
      view.OnProgress(progress);
    }
    view.OnEnd(RunResult{RunOutcome::kComplete, TransferOutcome::kComplete, device});
  });
  const bool ended = view.ShowRun(std::chrono::milliseconds(5000));
  run.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(output.events, (std::vector<std::string>{"status Sending data...", "ports In / Out",
                                                     "progress 0/3 0/64", "progress 1/3 28/64",
                                                     "progress 2/3 56/64", "progress 3/3 64/64"}));
  EXPECT_TRUE(view.transfer_began());
  EXPECT_EQ(view.progress().bytes_done, 64u);
  ASSERT_TRUE(view.result());
  EXPECT_EQ(view.result()->transfer, TransferOutcome::kComplete);
}

// A run that reports nothing is taken for stuck once its silence limit runs out.
TEST(ConsoleView, ARunThatReportsNothingIsStuck) {
  RecordingOutput output;
  ConsoleView view(output, 0);
  EXPECT_FALSE(view.ShowRun(std::chrono::milliseconds(50)));
  EXPECT_FALSE(view.result());
  EXPECT_TRUE(output.events.empty());
}

}  // namespace
}  // namespace torvane
