// What `torvane --all` shows in a terminal: the run's own lines, every
// device's status lines prefixed by its ports, one progress line per device
// on the progress stream when that is a terminal, and a closing table.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace torvane {

// One device's end, for the closing table.
struct DeviceSummary {
  std::string label;   // its ports
  std::string result;  // "complete", "block refused", ...
  bool complete = false;
  std::uint64_t bytes_accepted = 0;  // packed bytes the device accepted
  std::uint64_t bytes = 0;           // packed bytes to send
  std::uint32_t blocks_accepted = 0;
  std::uint32_t blocks = 0;
  double seconds = 0;
};

class MultiDeviceOutput {
 public:
  MultiDeviceOutput(std::FILE* lines, std::FILE* progress);

  // A line of the whole run (the search for devices), as it is.
  void RunLine(const std::wstring& text);
  // The devices found, by label; device numbers below index this list.
  void SetDevices(std::vector<std::string> labels);
  void DeviceLine(std::size_t device, const std::wstring& text);
  void DeviceRange(std::size_t device, std::uint32_t low, std::uint32_t high);
  void DevicePos(std::size_t device, std::uint32_t position);
  // Takes the progress lines away and prints the table.
  void Finish(const std::vector<DeviceSummary>& summaries);

 private:
  struct Bar {
    std::uint16_t low = 0;
    std::uint16_t high = 100;  // a progress control's default range
    std::uint32_t pos = 0;
    bool shown = false;  // has a range: blocks are on their way
  };
  void PrintLine(const std::string& utf8);
  void ClearBars();
  void DrawBars(bool force);

  std::FILE* lines_;
  std::FILE* progress_;
  bool progress_is_terminal_;
  std::vector<std::string> labels_;
  std::vector<Bar> bars_;
  int drawn_ = 0;  // progress lines now on the terminal
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace torvane
