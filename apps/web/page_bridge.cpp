// What the page's script calls in the module: describing a packed tool the
// user picked, and one upgrade run over the page's MIDI access, reported to
// the page as it goes. The run is the same UpgradeRunner the desktop tools
// drive, on the page's one thread: its waits suspend it (ASYNCIFY) and the
// page calls torvane_page_run with {async: true}.
#include <emscripten.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/sha256.h"
#include "base/text_encoding.h"
#include "core/image/image_info.h"
#include "core/link/midi_link.h"
#include "core/upgrade/guidance.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "platform/web/web_clock.h"
#include "platform/web/web_midi_services.h"

// The page's handlers (page.js sets Module.torvanePage before a run).
EM_JS(void, torvane_page_device, (const char* input, const char* output), {
  Module['torvanePage'].device(UTF8ToString(input), UTF8ToString(output));
});
EM_JS(void, torvane_page_guidance, (const char* code, const char* text), {
  Module['torvanePage'].guidance(UTF8ToString(code), UTF8ToString(text));
});
EM_JS(void, torvane_page_status, (const char* line), {
  Module['torvanePage'].status(UTF8ToString(line));
});
EM_JS(void, torvane_page_progress,
      (double range, double position, double blocks_done, double blocks_total, double bytes_done,
       double bytes_total),
      {
        Module['torvanePage'].progress({
          range : range,
          position : position,
          blocksDone : blocks_done,
          blocksTotal : blocks_total,
          bytesDone : bytes_done,
          bytesTotal : bytes_total
        });
      });

namespace torvane {
namespace {

class PageEvents final : public RunEvents {
 public:
  explicit PageEvents(MidiServices& midi) : midi_(midi) {}

  void OnStatus(const std::wstring& line) override {
    torvane_page_status(WideToUtf8(line).c_str());
  }
  void OnProgress(const RunProgress& p) override {
    // The transfer has opened the device's ports: the user sees which.
    if (p.begins()) {
      torvane_page_device(midi_.midiInName(p.ports.in).c_str(),
                          midi_.midiOutName(p.ports.out).c_str());
    }
    torvane_page_progress(p.range, p.position, p.blocks_done, p.blocks_total,
                          static_cast<double>(p.bytes_done), static_cast<double>(p.bytes_total));
  }
  void OnEnd(const RunResult& result) override {
    complete_ = result.outcome == RunOutcome::kComplete;
    if (const std::optional<Guidance> guidance = GuidanceFor(result)) {
      torvane_page_guidance(guidance->code.c_str(), WideToUtf8(guidance->text).c_str());
    }
  }
  bool complete() const { return complete_; }

 private:
  MidiServices& midi_;
  bool complete_ = false;
};

// JSON string contents: quotes, backslashes and control characters escaped.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace
}  // namespace torvane

// The line the status list starts with, when the page is ready and at
// every Start, as in the dialog.
extern "C" EMSCRIPTEN_KEEPALIVE const char* torvane_page_ready_line() {
  static const std::string line = torvane::WideToUtf8(torvane::status::kReady);
  return line.c_str();
}

// Describes the file at `path` (the page wrote it into the module's memory
// file system): {"sendable", "line", "name", "size", "sha256"}. `line` is
// the one line that says why a file is no packed tool. The answer lives
// until the next call.
extern "C" EMSCRIPTEN_KEEPALIVE const char* torvane_page_inspect(const char* path) {
  using namespace torvane;
  static std::string answer;
  const std::filesystem::path file = PathFromUtf8(path);
  const ImageInfo info = InspectImage(file);
  const std::optional<std::vector<std::uint8_t>> bytes = ReadWholeFile(file);
  const std::vector<std::wstring> lines = FormatImageInfo(info);
  answer = "{\"sendable\":" + std::string(info.Sendable() ? "true" : "false");
  answer += ",\"line\":" + Quoted(lines.empty() ? std::string() : WideToUtf8(lines.front()));
  answer += ",\"name\":" + Quoted(WideToUtf8(info.name));
  answer += ",\"size\":" + std::to_string(bytes ? bytes->size() : 0);
  answer += ",\"sha256\":" + Quoted(bytes ? Sha256Hex(*bytes) : std::string());
  answer += "}";
  return answer.c_str();
}

// One upgrade with the image in the file at `path`; 1 when it ended
// "Complete!!!", 0 otherwise. Every status line, the progress and the end
// reach the page's handlers first.
extern "C" EMSCRIPTEN_KEEPALIVE int torvane_page_run(const char* path) {
  using namespace torvane;
  WebClock clock;
  const std::unique_ptr<MidiServices> services = MakeWebMidiServices();
  PageEvents events(*services);
  UpgradeSetup setup;
  setup.services = services.get();
  setup.clock = &clock;
  setup.image_path = PathFromUtf8(path);
  MidiLink link(*services, clock);
  link.ResetMidiState();
  UpgradeRunner runner(link, events, setup);
  runner.Run();
  return events.complete() ? 1 : 0;
}
