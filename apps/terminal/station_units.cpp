#include "apps/terminal/station_units.h"

#include <algorithm>

namespace torvane {

namespace {

// The port numbers of `ports` carrying `identity` and not taken: `number`
// itself first, then the nearest below it, then the nearest above.
std::optional<std::uint32_t> Find(const std::string& identity, std::uint32_t number,
                                  const std::vector<ListedPort>& ports,
                                  const std::vector<bool>& taken) {
  const auto fits = [&](std::size_t i) { return !taken[i] && ports[i].identity == identity; };
  const std::size_t size = ports.size();
  for (std::size_t i = std::min<std::size_t>(number + std::size_t{1}, size); i-- > 0;) {
    if (fits(i)) return static_cast<std::uint32_t>(i);
  }
  for (std::size_t i = number + std::size_t{1}; i < size; ++i) {
    if (fits(i)) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

// Which of `ports` are new: not taken, and beyond as many of their identity
// as were there (and no unit's) before. `before` is used up.
std::vector<bool> NewPorts(const std::vector<ListedPort>& ports, const std::vector<bool>& taken,
                           const std::string& kind, std::map<std::string, int> before) {
  std::vector<bool> fresh(ports.size(), false);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (taken[i]) continue;
    int& left = before[kind + ports[i].identity];
    fresh[i] = left <= 0;
    if (left > 0) --left;
  }
  return fresh;
}

std::optional<std::uint32_t> FirstUnclaimed(const std::vector<bool>& fresh,
                                            const std::vector<bool>& taken) {
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i] && !taken[i]) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

}  // namespace

void StationUnits::Follow(const PortListing& listing, Clock::Duration now) {
  std::vector<bool> in_taken(listing.inputs.size(), false);
  std::vector<bool> out_taken(listing.outputs.size(), false);
  // Gone past the allowance: unplugged, whatever comes now.
  std::erase_if(units_, [&](const Unit& unit) {
    return unit.phase != UnitPhase::kRunning && unit.gone_at && now - *unit.gone_at > allowance_;
  });
  // Units whose ports are still (or again) listed keep them, earliest first.
  for (Unit& unit : units_) {
    const auto in = Find(unit.in.identity, unit.in.number, listing.inputs, in_taken);
    const auto out = Find(unit.out.identity, unit.out.number, listing.outputs, out_taken);
    unit.listed = in && out;
    if (!unit.listed) continue;
    unit.in.number = *in;
    unit.out.number = *out;
    in_taken[*in] = out_taken[*out] = true;
    if (unit.gone_at) unit.adopted = true;  // back after it went
    unit.gone_at.reset();
  }
  const std::vector<bool> in_new = NewPorts(listing.inputs, in_taken, "in:", unclaimed_before_);
  const std::vector<bool> out_new = NewPorts(listing.outputs, out_taken, "out:", unclaimed_before_);

  // Units whose ports went (completed, or still running: the verdict may
  // not be in yet) take the new ports within their allowance, the earliest
  // gone first.
  for (Unit& unit : units_) {
    if (!unit.listed && !unit.gone_at) unit.gone_at = now;
  }
  // A completed unit whose ports went well after it completed was unplugged.
  std::erase_if(units_, [this](const Unit& unit) {
    return !unit.listed && unit.phase == UnitPhase::kCompleted &&
           *unit.gone_at - unit.ended_at > restart_window_;
  });
  std::vector<Unit*> gone;
  for (Unit& unit : units_) {
    if (!unit.listed && unit.phase != UnitPhase::kFailed && now - *unit.gone_at <= allowance_) {
      gone.push_back(&unit);
    }
  }
  std::stable_sort(gone.begin(), gone.end(),
                   [](const Unit* a, const Unit* b) { return *a->gone_at < *b->gone_at; });
  for (Unit* unit : gone) {
    const auto in = FirstUnclaimed(in_new, in_taken);
    const auto out = FirstUnclaimed(out_new, out_taken);
    if (!in || !out) break;
    unit->in = {listing.inputs[*in].identity, *in};
    unit->out = {listing.outputs[*out].identity, *out};
    unit->listed = true;
    unit->adopted = true;
    unit->gone_at.reset();
    in_taken[*in] = out_taken[*out] = true;
  }

  // A failed unit whose ports went is unplugged.
  std::erase_if(units_,
                [](const Unit& unit) { return !unit.listed && unit.phase == UnitPhase::kFailed; });

  unclaimed_before_.clear();
  for (std::size_t i = 0; i < listing.inputs.size(); ++i) {
    if (in_taken[i]) continue;
    ++unclaimed_before_["in:" + listing.inputs[i].identity];
    if (in_new[i]) ++fresh_["in:" + listing.inputs[i].identity];
  }
  for (std::size_t i = 0; i < listing.outputs.size(); ++i) {
    if (out_taken[i]) continue;
    ++unclaimed_before_["out:" + listing.outputs[i].identity];
    if (out_new[i]) ++fresh_["out:" + listing.outputs[i].identity];
  }
  in_taken_ = std::move(in_taken);
  out_taken_ = std::move(out_taken);
}

ScopeChoice StationUnits::Unclaimed(const PortListing& listing) const {
  ScopeChoice choice;
  for (std::size_t i = 0; i < listing.inputs.size(); ++i) {
    choice.inputs.push_back(i >= in_taken_.size() || !in_taken_[i]);
  }
  for (std::size_t i = 0; i < listing.outputs.size(); ++i) {
    choice.outputs.push_back(i >= out_taken_.size() || !out_taken_[i]);
  }
  return choice;
}

void StationUnits::Add(std::size_t unit, const MidiPortPair& ports, const PortIdentity& identity) {
  Unit added;
  added.number = unit;
  added.in = {identity.in, ports.in};
  added.out = {identity.out, ports.out};
  units_.push_back(added);
  if (ports.in < in_taken_.size()) in_taken_[ports.in] = true;
  if (ports.out < out_taken_.size()) out_taken_[ports.out] = true;
  const auto forget = [this](const std::string& key) {
    if (auto it = unclaimed_before_.find(key); it != unclaimed_before_.end() && --it->second <= 0)
      unclaimed_before_.erase(it);
  };
  forget("in:" + identity.in);
  forget("out:" + identity.out);
}

void StationUnits::Ended(std::size_t unit, bool completed, Clock::Duration now) {
  for (Unit& u : units_) {
    if (u.number != unit) continue;
    u.phase = completed ? UnitPhase::kCompleted : UnitPhase::kFailed;
    u.ended_at = now;
    // Gone before its verdict: a restart if it completed.
    if (u.gone_at) u.gone_at = now;
  }
  // A failed unit's device went before its run ended: ports held for it
  // since are another plug's, new again at the next Follow.
  std::erase_if(units_, [unit, completed](const Unit& u) {
    return u.number == unit && !completed && u.adopted;
  });
}

std::size_t StationUnits::Count(UnitPhase phase) const {
  return static_cast<std::size_t>(std::count_if(
      units_.begin(), units_.end(), [phase](const Unit& u) { return u.phase == phase; }));
}

std::vector<std::size_t> StationUnits::Running() const {
  std::vector<std::size_t> running;
  for (const Unit& u : units_) {
    if (u.phase == UnitPhase::kRunning) running.push_back(u.number);
  }
  return running;
}

}  // namespace torvane
