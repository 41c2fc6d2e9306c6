/*
 * Lists the MIDI systems compiled into this build and opens one by name. The platform macros
 * decide which names exist, and the same conditions guard the code that opens them, so a new
 * system needs an entry in both functions.
 */
#include "apps/terminal/midi_backends.h"

#if defined(_WIN32)
#include "platform/winmm/winmm_services.h"
#endif
#if defined(TORVANE_HAVE_RTMIDI)
#include "platform/alsa_coremidi/rtmidi_services.h"
#endif

namespace torvane {

std::vector<std::string> MidiBackendNames() {
  std::vector<std::string> names;
#if defined(_WIN32)
  names.push_back("winmm");
#endif
#if defined(TORVANE_HAVE_RTMIDI)
  for (const std::string& name : RtMidiApiNames()) names.push_back(name);
#endif
  // Added in every build, so the list is never empty and DefaultMidiBackend can take its front.
  names.push_back("sim");
  return names;
}

std::string DefaultMidiBackend() { return MidiBackendNames().front(); }

std::unique_ptr<MidiBackend> OpenMidiBackend(std::string_view name, const SimSetup& sim,
                                             std::string& error) {
  auto backend = std::make_unique<MidiBackend>();
  backend->name = std::string(name);
  if (name == "sim") {
    // services stays null here; all() and clock() then go by sim.services.
    backend->sim = BuildSimWorld(sim);
    return backend;
  }
#if defined(_WIN32)
  if (name == "winmm") {
    backend->services = std::make_unique<WinMmServices>();
    return backend;
  }
#endif
#if defined(TORVANE_HAVE_RTMIDI)
  for (const std::string& api : RtMidiApiNames()) {
    if (name == api) {
      backend->services = OpenRtMidiServices(api, error);
      // A system that is built in but does not open ends the search; no other is tried in its
      // place.
      if (!backend->services) return nullptr;
      return backend;
    }
  }
#endif
  // Reached when no name matched exactly. With just the simulation built in, the list reads
  // "(choose from: sim)".
  error = "MIDI system '" + std::string(name) + "' is not available in this build (choose from:";
  for (const std::string& known : MidiBackendNames()) error += " " + known;
  error += ")";
  return nullptr;
}

}  // namespace torvane
