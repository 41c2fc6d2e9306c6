// The terminal front end under bad input, as a user meets it: the `torvane`
// program itself, run as a separate process. Each bad input must give one
// clear line and a non-zero exit status, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/image/image_writer.h"
#include "testing/rigs/torvane_process.h"

namespace {

using namespace torvane::testing;

// Puts a run on the simulated MIDI system and a virtual clock, so no real device is needed. Rows
// about other commands or another MIDI system pass their own arguments without it.
const std::vector<std::string> kSim = {"--midi=sim", "--sim-time=virtual"};

// The simulation options go in front and the case's own follow: With({"--bogus"}) gives --midi=sim
// --sim-time=virtual --bogus.
std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.begin(), kSim.begin(), kSim.end());
  return args;
}

TEST(TorvaneBadInput, OneClearLineAndANonZeroExit) {
  Folder folder;
  WriteBytes(folder / "empty.exe", {});
  fs::create_directories(folder / "a folder");
  // A well-formed image, so the file's permissions are the one thing that can make its row fail.
  WriteBytes(folder / "unreadable.exe",
             torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, u"firmware.bin",
                                       std::vector<std::uint8_t>(64, 1)));
  fs::permissions(folder / "unreadable.exe", fs::perms::none);
  // Root can open a file whatever its mode bits say, so the open is tried once the permissions are
  // gone. If it succeeds, the row that expects a read error is left out below.
  const bool root_reads_anything = std::ifstream(folder / "unreadable.exe").good();
  std::vector<std::uint8_t> short_file = torvane::BuildPackedImage(
      std::vector<std::uint8_t>{'M', 'Z'}, u"firmware.bin", std::vector<std::uint8_t>(64, 1));
  // The header still states 64 payload bytes while the file has lost its last 10, which leads to
  // the length message instead of a read error.
  short_file.resize(short_file.size() - 10);
  WriteBytes(folder / "short.exe", short_file);
  // Bytes that are no UTF-8, so no UTF-16 either: the name cannot be shown
  // as it is, and no such file exists.
  const std::string bad_name = (folder / "").string() + "\xff\xfe\xed.exe";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string line;  // appears exactly once, on stdout or stderr
  };
  const std::string missing = (folder / "missing.exe").string();
  // Status 2 goes with a command line that is refused, status 1 with one that is accepted but
  // whose image or MIDI system fails. The --timeout-ms rows that also name a missing image expect
  // 2, so a bad option must win over a bad file. --sim-reply-delay-ms=1@5 gives device 1 its own
  // value of 5 beside the 150 for all; status 1 there shows that the options were accepted and the
  // run got as far as the image.
  std::vector<Case> cases = {
      {"missing image", With({"--image", missing}), 1, "cannot read firmware file: missing.exe"},
      {"a folder as the image", With({"--image", (folder / "a folder").string()}), 1,
       "cannot read firmware file: a folder"},
      {"an image file of 0 bytes", With({"--image", (folder / "empty.exe").string()}), 1,
       "Please check file: empty.exe"},
      {"an image cut short", With({"--image", (folder / "short.exe").string()}), 1,
       "ERROR:: firmware length no match"},
      {"a name that is not UTF-8 or UTF-16", With({"--image", bad_name}), 1,
       "cannot read firmware file: \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.exe"},
      {"info on a missing image", {"info", "--image", missing}, 1, "missing.exe: cannot be read"},
      {"--timeout-ms=0", With({"--image", missing, "--timeout-ms=0"}), 2,
       "--timeout-ms must be a positive number of milliseconds"},
      {"--timeout-ms=-5", With({"--image", missing, "--timeout-ms=-5"}), 2,
       "--timeout-ms must be a positive number of milliseconds"},
      {"--timeout-ms -5", With({"--image", missing, "--timeout-ms", "-5"}), 2,
       "--timeout-ms must be a positive number of milliseconds"},
      {"--timeout-ms too large", With({"--timeout-ms=99999999999"}), 2, "--timeout-ms"},
      {"--timeout-ms not a number", With({"--timeout-ms=soon"}), 2, "--timeout-ms"},
      {"an unknown option", With({"--bogus"}), 2, "--bogus"},
      {"--expect-devices without --all", With({"--expect-devices=2"}), 2, "--all"},
      {"--expect-devices=0", With({"--all", "--expect-devices=0"}), 2, "--expect-devices"},
      {"an unknown subcommand", {"frobnicate"}, 2, "frobnicate"},
      {"an option without its value", {"--image"}, 2, "--image"},
      {"an unknown MIDI system", {"--midi=nowhere"}, 1, "MIDI system 'nowhere' is not available"},
      {"a bad simulation option", {"--midi=sim", "--sim-ports=many"}, 2, "sim-ports"},
      {"a simulation option for all devices and again for one",
       With({"--image", missing, "--sim-devices=6", "--sim-reply-delay-ms=150",
             "--sim-reply-delay-ms=1@5", "--sim-noise", "--sim-noise=2"}),
       1, "cannot read firmware file: missing.exe"},
      {"a simulated flag for no device", With({"--sim-noise=x"}), 2, "--sim-noise takes no value"},
      {"a simulated machine's option for one device", With({"--sim-ports=1@2"}), 2,
       "--sim-ports is one for the whole machine"},
  };
  if (!root_reads_anything) {
    cases.push_back({"an unreadable image", With({"--image", (folder / "unreadable.exe").string()}),
                     1, "cannot read firmware file: unreadable.exe"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = RunTorvane(folder, c.args);
    ASSERT_TRUE(run.exited) << "ended by signal " << -run.status << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Both streams are joined before counting, so a message printed once on each counts as 2 and
    // fails.
    EXPECT_EQ(Count(run.out + run.err, c.line), 1u) << run.out << run.err;
    EXPECT_EQ(run.out.find("Complete!!!"), std::string::npos);
    // Undefined-behaviour reports can be printed without changing the exit status, so the text on
    // stderr is searched as well.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
  }
}

// A stored name that is not valid UTF-16 (a lone surrogate) is no reason to
// refuse the image: it is shown with a replacement character and sent.
TEST(TorvaneBadInput, AStoredNameThatIsNotValidUtf16IsShownAndTheImageSent) {
  Folder folder;
  const std::u16string name = {u'f', static_cast<char16_t>(0xD800), u'w', u'.', u'b', u'i', u'n'};
  WriteBytes(folder / "tool.exe",
             torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, name,
                                       std::vector<std::uint8_t>(300, 0xA5)));
  const Outcome run =
      RunTorvane(folder, With({"--image", (folder / "tool.exe").string(), "--sim-device=loader"}));
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // EF BF BD is U+FFFD in UTF-8: one replacement character stands for the one bad unit, and the
  // letters on both sides are kept.
  EXPECT_EQ(Count(run.out, "f\xEF\xBF\xBDw.bin\n"), 1u) << run.out;
  EXPECT_EQ(Count(run.out, "Complete!!!"), 1u) << run.out;
}

}  // namespace
