// After a run that did not complete: one line in plain words with the likely
// cause and the next step, chosen from what the run saw (RunResult and its
// RunSightings), never from the words of its status lines. The terminal,
// its JSON and the page all show this line, after the status lines and in
// addition to them; the dialog keeps its status lines alone.
#pragma once

#include <optional>
#include <string>

#include "core/link/midi_services.h"
#include "core/upgrade/run_events.h"

namespace torvane {

struct Guidance {
  // A stable word for programs: "ports_in_use", "no_device", ...
  std::string code;
  // The line for people.
  std::wstring text;

  bool operator==(const Guidance&) const = default;
};

// The line for a run that ended as `result` says; none after "Complete!!!".
std::optional<Guidance> GuidanceFor(const RunResult& result);

// A MIDI system's result in words: its name and what it means, e.g.
// "MMSYSERR_ALLOCATED: already in use".
std::wstring MidiResultText(MidiResult result);

}  // namespace torvane
