// The log of units: each record's line, written out by hand, names that JSON
// must escape among them; and the file as readers meet it: appended to, never
// a line torn by another writer, and a path that cannot be opened.
#include "apps/terminal/unit_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "testing/rigs/image_test_files.h"

namespace torvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::TempDir;

// `sys_days` is midnight UTC of the date, so `time` is the UTC time of day and no local time zone
// enters.
sys_time<milliseconds> At(year_month_day date, milliseconds time) { return sys_days{date} + time; }

// The epoch checks that zeros are padded to full width, and the leap day's last millisecond that
// nothing rounds up into 1 March.
TEST(UnitLogTest, TimestampsAreUtcToTheMillisecond) {
  const struct {
    sys_time<milliseconds> time;
    const char* text;
  } cases[] = {
      {sys_time<milliseconds>{}, "1970-01-01T00:00:00.000Z"},
      {At(2026y / 12 / 18, 9h + 55min + 1s + 250ms), "2026-12-18T09:55:01.250Z"},
      {At(2024y / 2 / 29, 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(UtcTimestamp(c.time), c.text);
}

// The baseline the other records are changed from. `progress` holds blocks done, blocks in all,
// bytes done and bytes in all; 1,000 bytes at 28 a block make 36 blocks, the last holding 20.
UnitRecord Complete() {
  UnitRecord r;
  r.start = At(2026y / 12 / 18, 9h + 55min + 1s + 250ms);
  r.end = At(2026y / 12 / 18, 9h + 55min + 3s + 5ms);
  r.version = "1.0.0";
  r.host = "bench-3";
  r.image = "fw.bin";
  r.sha256 = "ab01";
  r.ports = {"Synth In", "Synth Out"};
  r.found = UnitFound::kLoader;
  r.progress = {36, 36, 1000, 1000};
  r.outcome = TransferOutcome::kComplete;
  r.last_line = "Complete!!!";
  // Equals `end` minus `start` (3.005 - 1.250), but is a field of its own: the record without a
  // device sets it to 0 and keeps both times.
  r.seconds = 1.755;
  return r;
}

TEST(UnitLogTest, EachRecordIsOneLineOfJson) {
  UnitRecord escaped = Complete();
  escaped.ports = {"Synth \"A\" \\ \xC3\xBC", "Out\t2\x01"};
  escaped.host = "Werkbank-\xC3\xB6";
  escaped.image = "fw \"1\".bin";

  UnitRecord refused = Complete();
  refused.found = UnitFound::kSwitched;
  // Six blocks of 28 bytes make 168, so the byte and block counts agree.
  refused.progress = {6, 36, 168, 1000};
  refused.refusals = 5;
  refused.outcome = TransferOutcome::kBlockRefused;
  refused.last_line = "ERROR!!!";
  // Four decimals, to show that the line rounds to three: 12.346, not 12.345.
  refused.seconds = 12.3456;

  UnitRecord none = Complete();
  // An empty hash, empty port names and `kNone` must each be written as `null`, not as an empty
  // string, while the counts stay as zeros.
  none.sha256.clear();
  none.ports = {};
  none.found = UnitFound::kNone;
  none.progress = {};
  none.outcome = TransferOutcome::kNotStarted;
  none.last_line = "ERROR:: NO found MIDI Device!!!";
  none.seconds = 0;

  // Raw literals don't interpret `\x` escapes, so the expected lines are split wherever a UTF-8
  // byte or the closing newline has to be written.
  const struct {
    const char* what;
    UnitRecord record;
    std::string line;
  } cases[] = {
      {"complete", Complete(),
       R"({"start":"2026-12-18T09:55:01.250Z","end":"2026-12-18T09:55:03.005Z","version":"1.0.0",)"
       R"("host":"bench-3","image":"fw.bin","sha256":"ab01","input":"Synth In","output":"Synth Out",)"
       R"("found":"loader","blocks":36,"blocks_total":36,"bytes":1000,"bytes_total":1000,)"
       R"("refusals":0,"result":"complete","last_line":"Complete!!!","seconds":1.755})"
       "\n"},
      {"names to escape", escaped,
       R"({"start":"2026-12-18T09:55:01.250Z","end":"2026-12-18T09:55:03.005Z","version":"1.0.0",)"
       R"("host":"Werkbank-)"
       "\xC3\xB6"
       R"(","image":"fw \"1\".bin","sha256":"ab01","input":"Synth \"A\" \\ )"
       "\xC3\xBC"
       R"(","output":"Out\t2\u0001",)"
       R"("found":"loader","blocks":36,"blocks_total":36,"bytes":1000,"bytes_total":1000,)"
       R"("refusals":0,"result":"complete","last_line":"Complete!!!","seconds":1.755})"
       "\n"},
      {"switched, block refused", refused,
       R"({"start":"2026-12-18T09:55:01.250Z","end":"2026-12-18T09:55:03.005Z","version":"1.0.0",)"
       R"("host":"bench-3","image":"fw.bin","sha256":"ab01","input":"Synth In","output":"Synth Out",)"
       R"("found":"switched","blocks":6,"blocks_total":36,"bytes":168,"bytes_total":1000,)"
       R"("refusals":5,"result":"block_refused","last_line":"ERROR!!!","seconds":12.346})"
       "\n"},
      {"no device", none,
       R"({"start":"2026-12-18T09:55:01.250Z","end":"2026-12-18T09:55:03.005Z","version":"1.0.0",)"
       R"("host":"bench-3","image":"fw.bin","sha256":null,"input":null,"output":null,)"
       R"("found":null,"blocks":0,"blocks_total":0,"bytes":0,"bytes_total":0,)"
       R"("refusals":0,"result":"not_started","last_line":"ERROR:: NO found MIDI Device!!!",)"
       R"("seconds":0.000})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUnitLine(c.record), c.line) << c.what;
}

TEST(UnitLogTest, InvalidUtf8InANameBecomesTheReplacementCharacter) {
  UnitRecord r = Complete();
  // The byte 0xFF can't occur in valid UTF-8. Copied as it is, it would make the line invalid
  // JSON.
  r.ports = {"In \xFF", "Out"};
  const std::string line = FormatUnitLine(r);
  // U+FFFD is EF BF BD in UTF-8. Matching up to the closing quote shows that the one bad byte gave
  // exactly one replacement.
  EXPECT_NE(line.find(R"("input":"In )"
                      "\xEF\xBF\xBD"
                      R"(")"),
            std::string::npos)
      << line;
}

// `getline` drops the newline, so callers add it back before comparing with a formatted line.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Binary mode keeps line endings as they are in the file, so the comparison is byte for byte on
// Windows too.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The facts Append adds, as a record's own fields.
UnitRecord AsAppended(UnitRecord r, const std::string& image) {
  // `Append` overwrites these fields, so an expected line must be formatted from a record that has
  // them; `image` is the bare file name, not the path given to `Open`.
  r.version = TORVANE_VERSION_STRING;
  r.host = HostName();
  r.image = image;
  r.sha256.clear();  // the image named is no packed tool: no payload
  return r;
}

TEST(UnitLogTest, AppendsAfterWhatTheFileHolds) {
  TempDir dir;
  const auto file = dir / "units.jsonl";
  {
    // The inner scope closes this stream, so its line is in the file before the log opens it.
    std::ofstream earlier(file, std::ios::binary);
    earlier << "{\"earlier\":1}\n";
  }
  UnitLog log;
  std::string error;
  // A missing image doesn't stop the log from opening; its name is still recorded, with a null
  // hash.
  ASSERT_TRUE(log.Open(file, dir / "missing image.bin", error)) << error;
  EXPECT_TRUE(log.Append(Complete(), error)) << error;
  EXPECT_EQ(ReadAll(file),
            "{\"earlier\":1}\n" + FormatUnitLine(AsAppended(Complete(), "missing image.bin")));
}

TEST(UnitLogTest, ThreadsAppendingNeverTearALine) {
  TempDir dir;
  const auto file = dir / "units.jsonl";
  UnitLog log;
  std::string error;
  ASSERT_TRUE(log.Open(file, dir / "fw.bin", error)) << error;
  constexpr int kThreads = 8, kLines = 40;
  std::set<std::string> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    UnitRecord r = Complete();
    // Long enough that a line takes more than one buffer of a writer that
    // splits its writes.
    r.ports.input = std::string(5000, static_cast<char>('a' + t));
    // One distinct line per thread, so mixing two threads' bytes gives a line that isn't in the
    // set.
    expected.insert(FormatUnitLine(AsAppended(r, "fw.bin")));
    // The record is copied because `r` ends with this pass of the loop; the log is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&log, r] {
      std::string ignored;
      for (int i = 0; i < kLines; ++i) log.Append(r, ignored);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> lines = Lines(file);
  // Append's result is ignored in the threads, so a failed or lost write shows here, as fewer than
  // 320 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines)
    EXPECT_EQ(expected.count(line + "\n"), 1u) << line.substr(0, 80);
}

TEST(UnitLogTest, APathThatCannotBeOpenedSaysWhy) {
  TempDir dir;
  const std::filesystem::path cases[] = {
      dir.path(),  // a folder
      dir / "no such folder" / "units.jsonl",
  };
  // A fresh log and error text for each path, so a message left by the first case can't satisfy
  // the second.
  for (const auto& path : cases) {
    UnitLog log;
    std::string error;
    EXPECT_FALSE(log.Open(path, dir / "fw.bin", error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
}

}  // namespace
}  // namespace torvane
