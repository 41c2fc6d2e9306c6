// RtMidi's own API values by the names --midi takes. Only for code that
// talks to RtMidi directly (the services, the device simulator).
#pragma once

#include <optional>
#include <string>

#include <RtMidi.h>

namespace torvane {

std::optional<RtMidi::Api> RtMidiApiByName(const std::string& name);
std::string RtMidiApiName(RtMidi::Api api);

// RtMidi reports failures through an error callback when one is set, and
// otherwise prints warnings and throws the rest. This keeps the last text
// instead, so that callers can turn it into a result.
struct RtMidiErrorSink {
  std::string last;
  static void Record(RtMidiError::Type type, const std::string& text, void* sink);
  bool Failed() const { return !last.empty(); }
};

}  // namespace torvane
