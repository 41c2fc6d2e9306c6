// How discovery, the transfer and the image loader report to the user:
// status lines (each followed by the worker's 10 ms pause) and the progress
// range and position (no pause).
#pragma once

#include <cstdint>
#include <string>

namespace torvane {

class UpgradeReporter {
 public:
  virtual ~UpgradeReporter() = default;
  virtual void PostStatus(const std::wstring& text) = 0;
  virtual void PostProgressRange(std::uint32_t low, std::uint32_t high) = 0;
  virtual void PostProgressPos(std::uint32_t position) = 0;
};

}  // namespace torvane
