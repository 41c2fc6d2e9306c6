/*
 * Turns output calls into JSON objects, one per line, each flushed as soon as it is written. The
 * public methods that write take mutex_, so lines from several device threads never mix, and build
 * their fields as text that already starts with a comma. Emit puts the event name and device
 * number before those fields, and EmitLine writes the finished line. AddDevice gives out the
 * device numbers; calls with a number it has not given out write nothing.
 */
#include "apps/terminal/json_output.h"

#include <cstdio>

#include "base/text_encoding.h"

namespace torvane {

namespace {

std::string Escape(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    // Bytes of multi-byte UTF-8 characters are 0x80 and above, which a signed char holds as
    // negative numbers. Compared as unsigned they pass the control-character test and go out
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

std::string PortFields(const DevicePorts& ports) {
  // Unknown ports keep both keys, with null values, so a reader finds the same fields in every
  // result.
  if (!ports.known()) return ",\"input\":null,\"output\":null";
  return ",\"input\":" + JsonString(ports.input) + ",\"output\":" + JsonString(ports.output);
}

}  // namespace

// The wide form is the common path: narrow text is widened first and comes back through here as
// newly encoded UTF-8.
std::string JsonString(std::wstring_view text) { return Escape(WideToUtf8(text)); }

// Port names come from the MIDI system as bytes; only valid UTF-8 may pass.
std::string JsonString(std::string_view utf8) { return JsonString(Utf8ToWide(utf8)); }

JsonLinesOutput::JsonLinesOutput(std::FILE* out) : out_(out) {}

// Call with mutex_ held: it is not recursive, so neither this nor EmitLine may lock it. `fields`
// is empty or starts with a comma, and `event` goes in unescaped.
void JsonLinesOutput::Emit(const char* event, std::size_t device, const std::string& fields) {
  const std::string line = std::string("{\"event\":\"") + event +
                           "\",\"device\":" + std::to_string(device) + fields + "}\n";
  EmitLine(line);
}

std::size_t JsonLinesOutput::AddDevice(const DevicePorts& ports) {
  std::lock_guard lock(mutex_);
  // Numbers count up from 0. A device with unknown ports gets its number but no line yet; SetPorts
  // writes the "device" line once the ports are known.
  const std::size_t device = devices_++;
  if (ports.known()) Emit("device", device, PortFields(ports));
  return device;
}

void JsonLinesOutput::SetPorts(std::size_t device, const DevicePorts& ports) {
  std::lock_guard lock(mutex_);
  if (device < devices_ && ports.known()) Emit("device", device, PortFields(ports));
}

void JsonLinesOutput::Status(std::size_t device, const std::wstring& line) {
  std::lock_guard lock(mutex_);
  if (device >= devices_) return;
  std::string fields = ",\"text\":" + JsonString(line);
  // The phase is added when PhaseAfter gives one for this line. It is not escaped, so a phase name
  // must hold no quotes, backslashes or control characters.
  if (const char* phase = PhaseAfter(line)) fields += ",\"phase\":\"" + std::string(phase) + "\"";
  Emit("status", device, fields);
}

void JsonLinesOutput::Progress(std::size_t device, const DeviceProgress& p) {
  std::lock_guard lock(mutex_);
  if (device >= devices_) return;
  Emit("progress", device,
       ",\"blocks_done\":" + std::to_string(p.blocks_done) + ",\"blocks_total\":" +
           std::to_string(p.blocks_total) + ",\"bytes_done\":" + std::to_string(p.bytes_done) +
           ",\"bytes_total\":" + std::to_string(p.bytes_total));
}

// How long the device keeps a run waiting is a note for people beside the
// progress bar; a program sees the same from the times of the events.
void JsonLinesOutput::Waiting(std::size_t, unsigned) {}

void JsonLinesOutput::Result(std::size_t device, const DeviceResult& r) {
  std::lock_guard lock(mutex_);
  if (device >= devices_) return;
  char seconds[32];
  // Seconds go out as a number with three decimals: 12.3456 becomes 12.346.
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  Emit("result", device,
       PortFields(r.ports) + ",\"outcome\":\"" + OutcomeName(r.outcome) +
           "\",\"bytes\":" + std::to_string(r.progress.bytes_done) +
           ",\"bytes_total\":" + std::to_string(r.progress.bytes_total) +
           ",\"blocks\":" + std::to_string(r.progress.blocks_done) + ",\"blocks_total\":" +
           std::to_string(r.progress.blocks_total) + ",\"seconds\":" + seconds +
           ",\"sha256\":" + (r.sha256.empty() ? std::string("null") : JsonString(r.sha256)));
}

void JsonLinesOutput::Found(std::size_t device, std::size_t found, std::uint32_t expected) {
  std::lock_guard lock(mutex_);
  if (device >= devices_) return;
  Emit("found", device,
       ",\"found\":" + std::to_string(found) + ",\"expected\":" + std::to_string(expected));
}

void JsonLinesOutput::Advise(std::size_t device, const Guidance& guidance) {
  std::lock_guard lock(mutex_);
  if (device >= devices_) return;
  Emit("guidance", device,
       ",\"code\":" + JsonString(std::string_view(guidance.code)) +
           ",\"text\":" + JsonString(guidance.text));
}

void JsonLinesOutput::StationLine(const std::wstring& line) {
  std::lock_guard lock(mutex_);
  // No device number is involved, so there is no range check, and the object is built here instead
  // of in Emit.
  EmitLine("{\"event\":\"station\",\"text\":" + JsonString(line) + "}\n");
}

void JsonLinesOutput::UnitCounts(std::size_t completed, std::size_t failed,
                                 std::size_t in_progress) {
  std::lock_guard lock(mutex_);
  EmitLine("{\"event\":\"units\",\"completed\":" + std::to_string(completed) + ",\"failed\":" +
           std::to_string(failed) + ",\"in_progress\":" + std::to_string(in_progress) + "}\n");
}

void JsonLinesOutput::EmitLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out_);
  // A program reading through a pipe gets each event at once, not when the stream's buffer fills.
  std::fflush(out_);
}

// Nothing is held back until the end, so there is nothing left to write.
void JsonLinesOutput::Finish() {}

}  // namespace torvane
