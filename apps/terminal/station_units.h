// The units a station has taken, followed through the MIDI system's port
// list. A unit is one device from the moment a search found it on a port
// pair until it is unplugged: it is upgraded once, and its ports are no
// other unit's while they stay listed, so that it is never searched (or
// upgraded) again while it stays plugged in.
//
// Ports are known by identity (what the system says of them). Units whose
// ports carry one identity (two units of one product, where the system
// names them alike) are told apart by number: a unit keeps the number that
// still carries its identity, else takes the nearest lower one that does
// (a system moves later ports down when earlier ones go), else any left.
//
// A unit that completed restarts into its new firmware, and may do so on
// new ports: when its ports go within the restart window after it completed,
// the ports that appear within the allowance after that are taken for its
// own (the earliest gone is served first), and it stays done. Ports of a
// unit still running that go and come back are held for it too (its verdict
// may not be in yet); should it fail, they are new ports again. A completed
// unit whose ports go later than the restart window was unplugged: it is
// forgotten at once, so that the next device plugged in, however soon, is a
// new unit. A failed unit stays until its ports go, so that a failure is not
// tried again while the device stays plugged in either; a device plugged in
// again later is a new unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/link/clock.h"
#include "core/link/scoped_midi_services.h"
#include "core/upgrade/port_identity.h"

namespace torvane {

enum class UnitPhase { kRunning, kCompleted, kFailed };

class StationUnits {
 public:
  StationUnits(Clock::Duration allowance, Clock::Duration restart_window)
      : allowance_(allowance), restart_window_(restart_window) {}

  // Follows `listing`, the system's ports at `now`.
  void Follow(const PortListing& listing, Clock::Duration now);
  // The ports of `listing` (just followed) that are no unit's.
  ScopeChoice Unclaimed(const PortListing& listing) const;
  // Whether ports that are no unit's appeared since the last MarkSearched.
  bool NewPortsSince() const { return !fresh_.empty(); }
  // The ports that are no unit's now have been searched.
  void MarkSearched() { fresh_.clear(); }

  // A unit found on `ports` (numbered as `listing` numbers them) with
  // these identities: running from now.
  void Add(std::size_t unit, const MidiPortPair& ports, const PortIdentity& identity);
  void Ended(std::size_t unit, bool completed, Clock::Duration now);

  // Units now followed (not unplugged), by phase.
  std::size_t Count(UnitPhase phase) const;
  std::vector<std::size_t> Running() const;

 private:
  struct Port {
    std::string identity;
    std::uint32_t number = 0;
  };
  struct Unit {
    std::size_t number = 0;
    Port in, out;
    UnitPhase phase = UnitPhase::kRunning;
    bool listed = true;
    bool adopted = false;                    // its ports came after its own went
    std::optional<Clock::Duration> gone_at;  // a unit whose ports went
    Clock::Duration ended_at{0};
  };

  Clock::Duration allowance_;
  Clock::Duration restart_window_;
  std::vector<Unit> units_;
  // Identities of the ports no unit had at the last Follow, and how many.
  std::map<std::string, int> unclaimed_before_;
  // Identities of ports no unit has that came since the last search.
  std::map<std::string, int> fresh_;
  std::vector<bool> in_taken_, out_taken_;  // of the last listing followed
};

}  // namespace torvane
