// The `torvane` program run as a separate process, as a user runs it, for
// the tests of the terminal front end: its exit status, stdout and stderr.
#pragma once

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

// Runs the program with stdout and stderr sent to files, then hands back their text and how the
// process ended. A test makes a Folder and passes it to RunTorvane, which blocks until the child
// ends. The child inherits the test's environment through environ, which POSIX leaves to the
// program to declare.
extern char** environ;

namespace torvane::testing {

namespace fs = std::filesystem;

struct Outcome {
  bool exited = false;  // false: ended by a signal
  // The exit code, or the negated signal number (-11 for SIGSEGV on Linux); stays -1 when the
  // spawn fails.
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Folder {
 public:
  // Keep one Folder alive at a time per process: the name varies only with the process id, and
  // construction empties that path.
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
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path Program() {
  const char* dir = std::getenv("TORVANE_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "torvane";
}

inline Outcome RunTorvane(const Folder& folder, const std::vector<std::string>& args) {
  // Each run in the same folder truncates these two files, so the Outcome carries its own copies
  // of the text.
  const fs::path out = folder / "stdout", err = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = Program().string();
  // argv borrows its pointers from `program` and `args`, which must stay unchanged until
  // posix_spawn returns.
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
  // Reaps the child, and makes sure it has finished writing before the files are read.
  waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  outcome.out = Slurp(out);
  outcome.err = Slurp(err);
  return outcome;
}

// Overlapping matches count, since the search resumes one character on: "aa" is found twice in
// "aaa".
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

inline void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace torvane::testing
