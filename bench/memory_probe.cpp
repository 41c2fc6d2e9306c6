/*
 * Measures peak memory by starting this program again as a child and reading one line back through
 * a pipe. MeasureChild is the parent's half and MemoryProbeChild the child's, joined by the
 * printed format and the exit status. A child that ends with a nonzero status yields an error and
 * no figure.
 */
#include "bench/memory_probe.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/image/firmware_image.h"

namespace torvane::bench {
namespace {

long ReadVmHwmKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is 6 characters long; stol skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int MemoryProbeChild(const std::string& mode, const std::string& image) {
  std::uint64_t packed_length = 0;
  PackedImage packed;
  if (mode == "load-only") {
    FirmwareImageFile file;
    if (file.Open(image).Sendable()) packed = file.Pack();
    packed_length = packed.length;
    // Nothing packed means nothing was measured, so a nonzero status makes the parent reject the
    // run.
    if (packed_length == 0) return 3;
  }
  std::printf("%ld %llu\n", ReadVmHwmKib(), static_cast<unsigned long long>(packed_length));
  return 0;
}

MemoryFigure MeasureChild(const std::string& self, const std::vector<std::string>& args) {
  MemoryFigure figure;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    figure.error = "pipe failed";
    return figure;
  }
  std::vector<std::string> argv_text = {self};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    execv(self.c_str(), argv.data());
    // Reached only if execv fails; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  // Without this close the parent would hold a write end itself and the read loop would never see
  // the end.
  close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    figure.error = "the child failed";
    return figure;
  }
  std::istringstream in(out);
  in >> figure.hwm_kib;
  figure.maxrss_kib = usage.ru_maxrss;
  // Rejects the -1 of a missing VmHWM line as well as unreadable output.
  figure.ok = figure.hwm_kib > 0;
  return figure;
}

std::string SelfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace torvane::bench
