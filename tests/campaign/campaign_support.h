// What the verdict campaigns share: seeded draws that are the same on every
// platform, the environment's settings, packed images made once per payload
// length, and a listener on a port pair where no device is.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image/image_writer.h"
#include "core/link/midi_link.h"
#include "core/upgrade/run_events.h"
#include "core/upgrade/status_lines.h"
#include "core/upgrade/upgrade_runner.h"
#include "sim/loader_codec.h"
#include "sim/scripted_peer.h"
#include "testing/payload/payload.h"

namespace torvane::campaign {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t EnvNumber(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// Where a wrong run's packed image is kept: TORVANE_CAMPAIGN_DIR, else the
// working folder.
inline std::filesystem::path KeepFolder() {
  const char* dir_text = std::getenv("TORVANE_CAMPAIGN_DIR");
  return dir_text != nullptr && *dir_text != '\0' ? dir_text : std::filesystem::current_path();
}

// mt19937's output is the same everywhere; the standard distributions are
// not, so draws are made from it directly.
class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t Below(std::uint32_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(engine_() % n);
  }
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) {
    return low + Below(high - low + 1);
  }
  bool Chance(std::uint32_t percent) { return Below(100) < percent; }

 private:
  std::mt19937 engine_;
};

inline std::uint32_t PackedLength(std::uint32_t payload) { return payload + (payload + 6) / 7; }
inline std::uint32_t BlockCount(std::uint32_t payload) { return (PackedLength(payload) + 31) / 32; }

// `text` followed by `number`, built by appending (GCC 12 at -O3 warns
// falsely, -Wrestrict, on a literal + std::to_string temporary).
template <typename Number>
std::string Prefixed(std::string text, Number number) {
  text += std::to_string(number);
  return text;
}

// One packed image per payload length, the payload made from the length,
// in a scratch folder of their own that goes with them.
class Images {
 public:
  explicit Images(const std::string& tag)
      : scratch_(std::filesystem::temp_directory_path() /
                 Prefixed("torvane-" + tag + "-", reinterpret_cast<std::uintptr_t>(this))) {
    std::filesystem::create_directories(scratch_);
  }
  ~Images() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  const std::pair<std::filesystem::path, Bytes>& For(std::uint32_t length) {
    auto found = images_.find(length);
    if (found != images_.end()) return found->second;
    Bytes payload = payload::Payload(length, length);
    const Bytes tool = {'M', 'Z'};
    const Bytes packed = BuildPackedImage(tool, u"firmware.bin", payload);
    const auto path = scratch_ / (Prefixed("firmware-", length) + ".packed");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed.data()),
               static_cast<std::streamsize>(packed.size()));
    return images_.emplace(length, std::make_pair(path, std::move(payload))).first->second;
  }

  // A copy of `image` in the keep folder, named after the seed, for the
  // replay line.
  static std::filesystem::path Keep(const std::filesystem::path& image, std::uint32_t seed) {
    const auto kept = KeepFolder() / (Prefixed("campaign-seed-", seed) + ".packed");
    std::filesystem::copy_file(image, kept, std::filesystem::copy_options::overwrite_existing);
    return kept;
  }

 private:
  std::filesystem::path scratch_;
  std::map<std::uint32_t, std::pair<std::filesystem::path, Bytes>> images_;
};

// Listens on an output where the device is not, keeping what it hears.
class Bystander {
 public:
  Bystander(SimMidiServices& services, std::uint32_t pair)
      : peer_(services, pair, pair,
              [](std::span<const std::uint8_t>) { return std::vector<SimReply>{}; }) {}
  // The first start message or block heard, or empty.
  std::string TransferMessageHeard() const {
    for (const auto& heard : peer_.Received()) {
      const LoaderMessageKind kind = ClassifyLoaderMessage(heard.message);
      if (kind == LoaderMessageKind::kStart) return "START_MESSAGE";
      if (kind == LoaderMessageKind::kDataBlock) return "DATA_BLOCK";
    }
    return {};
  }

 private:
  ScriptedPeer peer_;
};

// One upgrade run as `torvane` makes it on one device, and whether its last
// status line says it completed.
struct OneRun {
  RunResult result;
  bool says_complete = false;
};

inline OneRun RunOneUpgrade(SimMidiServices& services, const std::filesystem::path& image) {
  struct LastLine final : RunEvents {
    void OnStatus(const std::wstring& line) override { last = line; }
    void OnProgress(const RunProgress&) override {}
    void OnEnd(const RunResult&) override {}
    std::wstring last;
  } events;
  OneRun run;
  {
    UpgradeSetup upgrade;
    upgrade.services = &services;
    upgrade.clock = &services.clock();
    upgrade.image_path = image;
    MidiLink link(services, services.clock());
    link.ResetMidiState();
    run.result = UpgradeRunner(link, events, upgrade).Run();
  }  // the link closes the input the run left open while the devices still listen
  run.says_complete = events.last == status::kComplete;
  return run;
}

}  // namespace torvane::campaign
