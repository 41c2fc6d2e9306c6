// Which MIDI system the terminal front end talks to: `--midi=NAME`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/link/midi_services.h"
#include "core/link/scoped_midi_services.h"
#include "platform/clock/real_clock.h"
#include "sim/sim_command_line.h"

namespace torvane {

// The services a run uses, with the clock that goes with them and, for the
// simulation, the simulated machine and device.
struct MidiBackend {
  std::string name;
  std::unique_ptr<MidiServices> services;  // null for the simulation: see sim
  SimWorld sim;
  RealClock real_clock;
  // Set: runs see only these ports (--port).
  std::unique_ptr<ScopedMidiServices> scoped;

  // Every port the system has.
  MidiServices& all() { return sim.services ? *sim.services : *services; }
  // The ports a run may use.
  MidiServices& midi() { return scoped ? *scoped : all(); }
  Clock& clock() { return sim.services ? sim.services->clock() : real_clock; }
};

// Names this build knows, the platform's usual one first.
std::vector<std::string> MidiBackendNames();
std::string DefaultMidiBackend();

// Opens the named MIDI system. Null with a one-line `error` when it is not
// there (no ALSA sequencer, no JACK server, not built in).
std::unique_ptr<MidiBackend> OpenMidiBackend(std::string_view name, const SimSetup& sim,
                                             std::string& error);

}  // namespace torvane
