// The run for programs: one JSON object per line on one stream (stdout), for
// every event, and nothing else there. The schema is in README's section
// "Machine-readable output"; every object has "event" and "device".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/terminal/run_output.h"

namespace torvane {

// `text` as a JSON string, quotes included: UTF-8, with quotes, backslashes
// and control characters escaped; what is not valid Unicode becomes U+FFFD.
std::string JsonString(std::wstring_view text);
std::string JsonString(std::string_view utf8);

class JsonLinesOutput final : public RunOutput {
 public:
  explicit JsonLinesOutput(std::FILE* out);

  std::size_t AddDevice(const DevicePorts& ports) override;
  void SetPorts(std::size_t device, const DevicePorts& ports) override;
  void Status(std::size_t device, const std::wstring& line) override;
  void Progress(std::size_t device, const DeviceProgress& progress) override;
  void Waiting(std::size_t device, unsigned seconds) override;
  void Result(std::size_t device, const DeviceResult& result) override;
  void Found(std::size_t device, std::size_t found, std::uint32_t expected) override;
  // {"event":"guidance","device":N,"code":"...","text":"..."}
  void Advise(std::size_t device, const Guidance& guidance) override;
  // {"event":"station","text":"..."}, with no device: the station's own.
  void StationLine(const std::wstring& line) override;
  // {"event":"units","completed":N,"failed":N,"in_progress":N}
  void UnitCounts(std::size_t completed, std::size_t failed, std::size_t in_progress) override;
  void Finish() override;

 private:
  // Writes one object: {"event":EVENT,"device":DEVICE<fields>}
  void Emit(const char* event, std::size_t device, const std::string& fields);
  // Writes one object of no device: {"event":EVENT<fields>}
  void EmitLine(const std::string& line);

  std::mutex mutex_;
  std::FILE* out_;
  std::size_t devices_ = 0;
};

}  // namespace torvane
