#include "protocol/discovery.h"

#include <chrono>

#include "protocol/message_formats.h"
#include "protocol/status_lines.h"

namespace torvane {

using namespace std::chrono_literals;

namespace {

// The port fields are read whole; the callback may store them at any moment.
std::uint32_t Load(const std::atomic<std::uint32_t>& field) {
  return field.load(std::memory_order_seq_cst);
}

int PassResult(const MidiLinkState& s) {
  if (Load(s.loaderIn) != 0) return FIND_DEVICE_TAKEN;
  if (Load(s.probe1In) != 0) return FIND_SWITCHING;
  return FIND_NOTHING;
}

}  // namespace

bool BeginDiscoveryPass(MidiLink& link, UpgradeReporter& reporter) {
  MidiLinkState& s = link.state();
  MidiServices& midi = link.services();

  link.CloseMidiPorts();
  s.numIn = midi.midiInGetNumDevs();
  s.numOut = midi.midiOutGetNumDevs();
  if (s.numIn == 0) {
    reporter.PostStatus(status::kNoDevices);
    return false;
  }
  if (s.numIn > MAX_MIDI_PORTS || s.numOut > MAX_MIDI_PORTS) {
    reporter.PostStatus(status::FoundDevices(s.numIn, s.numOut));
    reporter.PostStatus(status::kTooMany);
    return false;
  }

  for (std::uint32_t in = 0; in < s.numIn; ++in) {
    if (link.OpenMidiInput(in) != MMSYSERR_NOERROR) reporter.PostStatus(status::OpenInError(in));
  }
  return true;
}

int RunDiscoveryPass(MidiLink& link, UpgradeReporter& reporter) {
  MidiLinkState& s = link.state();
  if (!BeginDiscoveryPass(link, reporter)) return FIND_CANNOT_WORK;

  std::uint32_t probe1NoteIn = 0;
  Probe probe = PROBE_1;
  for (std::uint32_t out = 0; out < s.numOut; ++out) {
    if (link.OpenMidiOutput(out) != MMSYSERR_NOERROR) {
      reporter.PostStatus(status::OpenOutError(out));
      continue;
    }
    link.clock().Sleep(10ms);

    probe[4] = 0x01;
    if (link.SendProbe(probe.data()) == 0) {
      const std::uint32_t flags = s.probeFlags;
      if (Load(s.probe1In) != 0 && (flags & PROBE_FLAG_SWITCH_STARTED) == 0) {
        // The device runs its application and now restarts into its loader;
        // give it a second, then look again in the next pass.
        s.probeFlags = flags | PROBE_FLAG_SWITCH_STARTED;
        link.CloseMidiOutput();
        link.clock().Sleep(1000ms);
        break;
      }
      const std::uint32_t note = Load(s.noteIn);
      if (note != 0 && flags == 0) {
        probe1NoteIn = note;
        s.noteIn.store(0, std::memory_order_seq_cst);
      }
    }

    probe[4] = 0x02;
    if (link.SendProbe(probe.data()) == 0) {
      const std::uint32_t flags = s.probeFlags;
      if (Load(s.loaderIn) != 0 && (flags & PROBE_FLAG_DEVICE_TAKEN) == 0) {
        s.loaderOut = out + 1;
        s.probeFlags = flags | PROBE_FLAG_DEVICE_TAKEN;
        link.CloseMidiOutput();
        break;
      }
      // A loader that answers both probes of this output with reply notes
      // on the same input is taken as well.
      const std::uint32_t note = Load(s.noteIn);
      if (note != 0 && flags == 0 && note == probe1NoteIn) {
        s.loaderIn.store(note, std::memory_order_seq_cst);
        s.loaderOut = out + 1;
        s.probeFlags = PROBE_FLAG_DEVICE_TAKEN | PROBE_FLAG_NOTE_RULE;
        link.CloseMidiOutput();
        break;
      }
    }
    link.CloseMidiOutput();
  }

  link.CloseMidiPorts();
  return PassResult(s);
}

}  // namespace torvane
