// Some of another MidiServices' ports, numbered from 0 in their order there:
// a search that must not touch every port (ports another run is using, ports
// the user did not name) runs over this view, and the rest of the core never
// learns that other ports exist. Which ports are in it is asked of the scope
// each time the inputs are counted (a search counts them at the start of
// every pass), so that ports that came since are in it and ports taken since
// are not. A port is opened by its identity: when the underlying numbers
// moved since the count (a device went), the port that carries it now is
// opened, never another in its old place. Handles pass through unchanged. Safe from several threads
// (runs of several devices over one view count its ports each).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/midi_link.h"
#include "core/link/midi_services.h"

namespace torvane {

// What the underlying services list now, by number.
struct ListedPort {
  std::string name;
  std::string identity;
};
struct PortListing {
  std::vector<ListedPort> inputs;
  std::vector<ListedPort> outputs;
};

// Which of the listed ports the view shows, by number; missing entries are
// left out.
struct ScopeChoice {
  std::vector<bool> inputs;
  std::vector<bool> outputs;
};

using PortScope = std::function<ScopeChoice(const PortListing&)>;

// Lists `services`' ports now.
PortListing ListPorts(MidiServices& services);

// A scope of the ports whose name contains one of `texts` (every port when
// `texts` is empty).
PortScope PortsNamed(std::vector<std::string> texts);

class ScopedMidiServices final : public MidiServices {
 public:
  ScopedMidiServices(MidiServices& under, PortScope scope)
      : under_(under), scope_(std::move(scope)) {}

  // Counting the inputs takes the scope anew; the outputs are counted as of
  // then.
  std::uint32_t midiInGetNumDevs() override;
  std::uint32_t midiOutGetNumDevs() override;
  std::string midiInName(std::uint32_t device) override;
  std::string midiOutName(std::uint32_t device) override;
  std::string midiInIdentity(std::uint32_t device) override;
  std::string midiOutIdentity(std::uint32_t device) override;
  // The underlying system's notices: a port that appears may be in the view.
  std::optional<std::uint32_t> PortChanges() override { return under_.PortChanges(); }
  void WaitForPortChange(std::uint32_t seen, std::chrono::milliseconds limit) override {
    under_.WaitForPortChange(seen, limit);
  }

  MidiResult midiInOpen(HMIDIIN* phmi, std::uint32_t device, MidiInCallback callback, void* context,
                        std::uintptr_t dwInstance) override;
  MidiResult midiInPrepareHeader(HMIDIIN hmi, MidiHeader* header) override {
    return under_.midiInPrepareHeader(hmi, header);
  }
  MidiResult midiInAddBuffer(HMIDIIN hmi, MidiHeader* header) override {
    return under_.midiInAddBuffer(hmi, header);
  }
  MidiResult midiInStart(HMIDIIN hmi) override { return under_.midiInStart(hmi); }
  MidiResult midiInStop(HMIDIIN hmi) override { return under_.midiInStop(hmi); }
  MidiResult midiInReset(HMIDIIN hmi) override { return under_.midiInReset(hmi); }
  MidiResult midiInClose(HMIDIIN hmi) override { return under_.midiInClose(hmi); }

  MidiResult midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) override;
  MidiResult midiOutPrepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    return under_.midiOutPrepareHeader(hmo, header);
  }
  MidiResult midiOutLongMsg(HMIDIOUT hmo, MidiHeader* header) override {
    return under_.midiOutLongMsg(hmo, header);
  }
  MidiResult midiOutUnprepareHeader(HMIDIOUT hmo, MidiHeader* header) override {
    return under_.midiOutUnprepareHeader(hmo, header);
  }
  MidiResult midiOutReset(HMIDIOUT hmo) override { return under_.midiOutReset(hmo); }
  MidiResult midiOutClose(HMIDIOUT hmo) override { return under_.midiOutClose(hmo); }

  // The underlying numbers of a pair numbered here, as of the last count.
  MidiPortPair Underlying(const MidiPortPair& ports) const;

 private:
  struct Shown {
    std::uint32_t number;  // underlying, as of the count
    std::string identity;
  };
  void RefreshLocked();
  std::uint32_t InputAt(std::uint32_t device) const;
  std::uint32_t OutputAt(std::uint32_t device) const;
  // The underlying number that carries a shown port now, or kNone.
  std::uint32_t InputNow(std::uint32_t device);
  std::uint32_t OutputNow(std::uint32_t device);
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static std::uint32_t At(const std::vector<Shown>& map, std::uint32_t device) {
    return device < map.size() ? map[device].number : kNone;
  }

  MidiServices& under_;
  PortScope scope_;
  mutable std::mutex mutex_;
  bool refreshed_ = false;
  std::vector<Shown> inputs_;  // each input shown
  std::vector<Shown> outputs_;
};

}  // namespace torvane
