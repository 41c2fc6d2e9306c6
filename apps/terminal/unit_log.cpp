/*
 * Builds the JSON line for one unit's run and appends it to a shared log file, with a Windows and
 * a POSIX branch for each system call. UnitFromView turns a view into a record, to which the
 * caller adds what the view lacks. LogUnit hands it to UnitLog::Append, which fills in the facts
 * that Open gathered, formats the line and writes it under the mutex. Open must have succeeded
 * before the first Append, since the handle and those facts come from it.
 */
#include "apps/terminal/unit_log.h"

#include <cstdio>
#include <iostream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "apps/terminal/json_output.h"
#include "base/text_encoding.h"
#include "base/version.h"
#include "core/image/payload_hash.h"

namespace torvane {
namespace {

// The null goes out bare, without quotes, so a reader can tell a missing value from a string.
std::string StringOrNull(const std::string& utf8) {
  return utf8.empty() ? "null" : JsonString(utf8);
}

// The quotes are part of the returned text because FormatUnitLine inserts it as it stands, and
// null must have none.
const char* FoundName(UnitFound found) {
  switch (found) {
    case UnitFound::kLoader:
      return "\"loader\"";
    case UnitFound::kSwitched:
      return "\"switched\"";
    case UnitFound::kNone:
      break;
  }
  return "null";
}

// Fixed to three decimals, so 12.3456 gives 12.346.
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

#if defined(_WIN32)
std::string SystemReason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When the system has no text for the code, `text` stays null and `length` is 0, so the reason
  // is empty and the code's number is given instead.
  std::wstring reason(text != nullptr ? text : L"", length);
  LocalFree(text);
  // System messages end in a full stop and a line break; these go, so that the reason fits inside
  // a one-line message.
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L'\r' ||
                             reason.back() == L'.' || reason.back() == L' ')) {
    reason.pop_back();
  }
  return reason.empty() ? "system error " + std::to_string(code) : WideToUtf8(reason);
}
#else
std::string SystemReason(int code) { return std::strerror(code); }
#endif

}  // namespace

std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so `ms - day` is never negative: one
  // millisecond before the epoch gives 1969-12-31T23:59:59.999Z.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{ms - day};
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

std::string FormatUnitLine(const UnitRecord& r) {
  const bool ports = r.ports.known();
  return "{\"start\":\"" + UtcTimestamp(r.start) + "\",\"end\":\"" + UtcTimestamp(r.end) +
         "\",\"version\":" + JsonString(r.version) + ",\"host\":" + JsonString(r.host) +
         ",\"image\":" + JsonString(r.image) + ",\"sha256\":" + StringOrNull(r.sha256) +
         ",\"input\":" + (ports ? JsonString(r.ports.input) : "null") +
         ",\"output\":" + (ports ? JsonString(r.ports.output) : "null") +
         ",\"found\":" + FoundName(r.found) +
         ",\"blocks\":" + std::to_string(r.progress.blocks_done) +
         ",\"blocks_total\":" + std::to_string(r.progress.blocks_total) +
         ",\"bytes\":" + std::to_string(r.progress.bytes_done) +
         ",\"bytes_total\":" + std::to_string(r.progress.bytes_total) +
         ",\"refusals\":" + std::to_string(r.refusals) + ",\"result\":\"" + OutcomeName(r.outcome) +
         "\",\"last_line\":" + JsonString(r.last_line) + ",\"seconds\":" + Seconds(r.seconds) +
         "}\n";
}

std::string HostName() {
#if defined(_WIN32)
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  // Going in, the size counts the terminating null; coming back, it is the name's length without
  // it.
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) return {};
  return WideToUtf8(std::wstring_view(name, size));
#else
  // The zeroed array and the length one short of it keep the name terminated even if it is cut to
  // fit.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
#endif
}

UnitRecord UnitFromView(const ConsoleView& view, bool ended) {
  UnitRecord record;
  record.progress = view.progress();
  record.seconds = view.seconds();
  record.last_line = WideToUtf8(view.last_status());
  // Stands unless the run ended with a result; `found` and `refusals` then keep their defaults
  // too.
  record.outcome = TransferOutcome::kNoAnswer;  // a stuck run
  if (ended && view.result()) {
    const RunResult& result = *view.result();
    record.outcome = result.transfer;
    record.refusals = result.seen.refusals;
    // Without ports no device was found, so `found` stays kNone whatever `switched` says.
    if (result.ports) record.found = result.switched ? UnitFound::kSwitched : UnitFound::kLoader;
  }
  return record;
}

// The initial null or -1 marks a log that was never opened, which leaves nothing to close.
UnitLog::~UnitLog() {
#if defined(_WIN32)
  if (handle_ != nullptr) CloseHandle(handle_);
#else
  if (fd_ >= 0) close(fd_);
#endif
}

bool UnitLog::Open(const std::filesystem::path& file, const std::filesystem::path& image,
                   std::string& error) {
#if defined(_WIN32)
  // Sharing for writing lets other processes hold the same log open, and OPEN_ALWAYS keeps the
  // lines already there.
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = SystemReason(GetLastError());
    return false;
  }
  // Stored only after the check: a failure is INVALID_HANDLE_VALUE, not null, and the destructor
  // would try to close it.
  handle_ = handle;
#else
  fd_ = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = SystemReason(errno);
    return false;
  }
#endif
  // Append reads these three without the lock, so Open has to finish before any thread appends.
  host_ = HostName();
  image_ = PathToUtf8(image.filename());
  std::uint64_t length = 0;
  sha256_ = PayloadHash(image, length);
  return true;
}

bool UnitLog::Append(UnitRecord record, std::string& error) {
  record.version = TORVANE_VERSION_STRING;
  record.host = host_;
  record.image = image_;
  // Only a payload that was loaded for sending is the unit's.
  if (record.progress.bytes_total != 0) record.sha256 = sha256_;
  // Formatted before the lock is taken, so threads wait for each other only during the write and
  // flush.
  const std::string line = FormatUnitLine(record);
  const std::lock_guard<std::mutex> lock(mutex_);
  // One write of the whole line at the file's end: a line never lands in
  // two pieces that another writer's line could come between.
#if defined(_WIN32)
  OVERLAPPED at_end = {};
  // All ones in both halves of the offset tells WriteFile to write at the file's current end,
  // wherever other writers have moved it.
  at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFF;
  DWORD written = 0;
  if (!WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, &at_end) ||
      written != line.size() || !FlushFileBuffers(handle_)) {
    error = SystemReason(GetLastError());
    return false;
  }
#else
  ssize_t written = -1;
  // EINTR with -1 means that nothing was written yet, so trying again cannot duplicate the line.
  do {
    written = write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    error = SystemReason(errno);
    return false;
  }
  // A short write is no error to the system and sets no errno, hence a reason of our own.
  if (static_cast<std::size_t>(written) != line.size()) {
    error = "only part of the line was written";
    return false;
  }
  if (fsync(fd_) != 0) {
    error = SystemReason(errno);
    return false;
  }
#endif
  return true;
}

void LogUnit(UnitLog* log, UnitRecord record) {
  // A null log means that none is kept.
  if (log == nullptr) return;
  std::string error;
  if (!log->Append(std::move(record), error)) {
    std::cerr << "torvane: cannot write the unit's line to the log: " << error << '\n';
  }
}

}  // namespace torvane
