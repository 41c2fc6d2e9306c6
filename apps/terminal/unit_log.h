// A record of every unit upgraded, for whoever answers for a batch later: one
// JSON object per line, appended to a file as each unit's run ends. A line
// goes out whole in one write to a file opened for appending and is flushed
// to the disk before the next unit's, so that a crash or a power cut loses
// no finished unit's line and never leaves half a line for a reader to trip
// over; runs appending to one file, from threads or from processes, never
// mix their lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "apps/terminal/console_view.h"
#include "apps/terminal/run_output.h"
#include "core/upgrade/transfer.h"

namespace torvane {

// How a unit's device was found.
enum class UnitFound {
  kNone,      // no device was found
  kLoader,    // it answered as a loader
  kSwitched,  // it answered from its application and was switched to its loader
};

// One unit's run, as the log keeps it.
struct UnitRecord {
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string version;
  std::string host;   // UTF-8
  std::string image;  // the image file's name, UTF-8
  // Of the firmware payload; empty when the run loaded none to send.
  std::string sha256;
  DevicePorts ports;  // unknown when no device was found
  UnitFound found = UnitFound::kNone;
  DeviceProgress progress;
  std::uint32_t refusals = 0;
  TransferOutcome outcome = TransferOutcome::kNotStarted;
  std::string last_line;  // the run's last status line, UTF-8
  double seconds = 0;
};

// "2026-12-18T09:55:01.250Z": UTC, to the millisecond.
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// The record as one line of JSON, its newline included:
// {"start":...,"end":...,"version":...,"host":...,"image":...,"sha256":...,
//  "input":...,"output":...,"found":...,"blocks":N,"blocks_total":N,
//  "bytes":N,"bytes_total":N,"refusals":N,"result":...,"last_line":...,
//  "seconds":S}
// with null for a sha256, ports or "found" not known.
std::string FormatUnitLine(const UnitRecord& record);

// This computer's name as the system gives it; empty when it gives none.
std::string HostName();

// What a unit's view saw of its run: the counts, how it was found, its
// result and last line (a stuck run has none: no answer). The caller adds
// its ports, start and the facts of the whole run.
UnitRecord UnitFromView(const ConsoleView& view, bool ended);

class UnitLog {
 public:
  UnitLog() = default;
  UnitLog(const UnitLog&) = delete;
  UnitLog& operator=(const UnitLog&) = delete;
  ~UnitLog();

  // Opens `file` for appending, creating it when missing, and takes the
  // facts every unit of this run shares: the tool's version, the host and
  // `image`'s name and payload. False, with the system's reason in
  // `error`, when the file cannot be opened.
  bool Open(const std::filesystem::path& file, const std::filesystem::path& image,
            std::string& error);
  // Appends `record`'s line with the shared facts filled in (the payload's
  // hash for a unit whose transfer began), flushed to the
  // disk; false, with the reason in `error`, when it could not be written
  // whole. Safe from several threads.
  bool Append(UnitRecord record, std::string& error);

 private:
  std::mutex mutex_;
  std::string host_;
  std::string image_;
  std::string sha256_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Appends a unit's record when there is a log; a line that cannot be
// written is said on stderr (the unit's own result stands).
void LogUnit(UnitLog* log, UnitRecord record);

}  // namespace torvane
