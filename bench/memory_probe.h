// Peak resident memory of loading an image, measured in a child process of
// its own: this program run again (`load-only IMAGE`, or `idle` for the same
// program without the load), which prints its own high-water mark (VmHWM);
// the parent adds what wait4 reports (ru_maxrss). A fresh process, so that
// nothing the parent allocated counts.
#pragma once

#include <string>
#include <vector>

namespace torvane::bench {

struct MemoryFigure {
  bool ok = false;
  std::string error;
  long hwm_kib = 0;     // VmHWM the child read of itself
  long maxrss_kib = 0;  // ru_maxrss that wait4 reported
};

// The child's side: "load-only" loads `image` (or "idle" does not), then
// prints "VMHWM_KIB PACKED_LENGTH". Returns the process's exit status.
int MemoryProbeChild(const std::string& mode, const std::string& image);

// Runs this program (`self`) with `args` as the child and reads its figure.
MemoryFigure MeasureChild(const std::string& self, const std::vector<std::string>& args);

// This program's own path, for MeasureChild.
std::string SelfPath();

}  // namespace torvane::bench
