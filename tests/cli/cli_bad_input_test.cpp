// The terminal front end under bad input, as a user meets it: the `torvane`
// program itself, run as a separate process. Each bad input must give one
// clear line and a non-zero exit status, never a crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image/image_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  bool exited = false;  // false: ended by a signal
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() / ("torvane-cli-" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::permissions(path_ / "unreadable.exe", fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

fs::path Program() {
  const char* dir = std::getenv("TORVANE_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "torvane";
}

Outcome RunTorvane(const Folder& folder, const std::vector<std::string>& args) {
  const fs::path out = folder / "stdout", err = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = Program().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program;
    return outcome;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  outcome.out = Slurp(out);
  outcome.err = Slurp(err);
  return outcome;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

const std::vector<std::string> kSim = {"--midi=sim", "--sim-time=virtual"};

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.begin(), kSim.begin(), kSim.end());
  return args;
}

TEST(TorvaneBadInput, OneClearLineAndANonZeroExit) {
  Folder folder;
  WriteBytes(folder / "empty.exe", {});
  fs::create_directories(folder / "a folder");
  WriteBytes(folder / "unreadable.exe",
             torvane::BuildPackedImage(std::vector<std::uint8_t>{'M', 'Z'}, u"firmware.bin",
                                       std::vector<std::uint8_t>(64, 1)));
  fs::permissions(folder / "unreadable.exe", fs::perms::none);
  const bool root_reads_anything = std::ifstream(folder / "unreadable.exe").good();
  std::vector<std::uint8_t> short_file = torvane::BuildPackedImage(
      std::vector<std::uint8_t>{'M', 'Z'}, u"firmware.bin", std::vector<std::uint8_t>(64, 1));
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
      {"an unknown subcommand", {"frobnicate"}, 2, "frobnicate"},
      {"an option without its value", {"--image"}, 2, "--image"},
      {"an unknown MIDI system", {"--midi=nowhere"}, 1, "MIDI system 'nowhere' is not available"},
      {"a bad simulation option", {"--midi=sim", "--sim-ports=many"}, 2, "sim-ports"},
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
    EXPECT_EQ(Count(run.out + run.err, c.line), 1u) << run.out << run.err;
    EXPECT_EQ(run.out.find("Complete!!!"), std::string::npos);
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
  EXPECT_EQ(Count(run.out, "f\xEF\xBF\xBDw.bin\n"), 1u) << run.out;
  EXPECT_EQ(Count(run.out, "Complete!!!"), 1u) << run.out;
}

}  // namespace
