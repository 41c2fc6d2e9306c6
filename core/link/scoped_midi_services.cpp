/*
 * Translates the view's port numbers, which are indexes into inputs_ and outputs_, into numbers of
 * the services beneath. Counting the inputs lists the underlying ports, asks the scope and
 * rebuilds both maps. Name and identity calls use the mapped number as it stands, while opening
 * first checks that the identity is still there. Both maps are guarded by mutex_, which is
 * released before a port is named or opened below.
 */
#include "core/link/scoped_midi_services.h"

namespace torvane {

PortListing ListPorts(MidiServices& services) {
  PortListing listing;
  const std::uint32_t inputs = services.midiInGetNumDevs();
  for (std::uint32_t i = 0; i < inputs; ++i) {
    listing.inputs.push_back({services.midiInName(i), services.midiInIdentity(i)});
  }
  const std::uint32_t outputs = services.midiOutGetNumDevs();
  for (std::uint32_t i = 0; i < outputs; ++i) {
    listing.outputs.push_back({services.midiOutName(i), services.midiOutIdentity(i)});
  }
  return listing;
}

PortScope PortsNamed(std::vector<std::string> texts) {
  // The returned scope owns texts, so it can outlive this call. Matching is by case-sensitive
  // substring, and an empty string among texts matches every name.
  return [texts = std::move(texts)](const PortListing& listing) {
    const auto named = [&texts](const ListedPort& port) {
      if (texts.empty()) return true;
      for (const std::string& text : texts) {
        if (port.name.find(text) != std::string::npos) return true;
      }
      return false;
    };
    ScopeChoice choice;
    for (const ListedPort& port : listing.inputs) choice.inputs.push_back(named(port));
    for (const ListedPort& port : listing.outputs) choice.outputs.push_back(named(port));
    return choice;
  };
}

void ScopedMidiServices::RefreshLocked() {
  const PortListing listing = ListPorts(under_);
  // Runs with mutex_ held, so a scope must not call back into this view's counting or lookup
  // methods: the mutex is not recursive.
  const ScopeChoice choice = scope_(listing);
  inputs_.clear();
  outputs_.clear();
  for (std::uint32_t i = 0; i < listing.inputs.size(); ++i) {
    // The bounds check reads an entry missing from a short choice as false. With choice {true,
    // false, true}, view number 1 maps to underlying number 2.
    if (i < choice.inputs.size() && choice.inputs[i]) {
      inputs_.push_back({i, listing.inputs[i].identity});
    }
  }
  for (std::uint32_t i = 0; i < listing.outputs.size(); ++i) {
    if (i < choice.outputs.size() && choice.outputs[i]) {
      outputs_.push_back({i, listing.outputs[i].identity});
    }
  }
  refreshed_ = true;
}

std::uint32_t ScopedMidiServices::InputAt(std::uint32_t device) const {
  std::lock_guard lock(mutex_);
  return At(inputs_, device);
}

std::uint32_t ScopedMidiServices::OutputAt(std::uint32_t device) const {
  std::lock_guard lock(mutex_);
  return At(outputs_, device);
}

std::uint32_t ScopedMidiServices::InputNow(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  if (device >= inputs_.size()) return kNone;
  Shown& shown = inputs_[device];
  if (under_.midiInIdentity(shown.number) == shown.identity) return shown.number;
  const std::uint32_t count = under_.midiInGetNumDevs();
  for (std::uint32_t i = 0; i < count; ++i) {
    // Keeping the new number saves the next search and lets the name calls and Underlying follow
    // the moved port. If several ports share the identity, the lowest number wins.
    if (under_.midiInIdentity(i) == shown.identity) return shown.number = i;
  }
  // The entry stays in the map although its port is gone, so the numbers after it do not shift
  // before the next count.
  return kNone;
}

std::uint32_t ScopedMidiServices::OutputNow(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  if (device >= outputs_.size()) return kNone;
  Shown& shown = outputs_[device];
  if (under_.midiOutIdentity(shown.number) == shown.identity) return shown.number;
  const std::uint32_t count = under_.midiOutGetNumDevs();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (under_.midiOutIdentity(i) == shown.identity) return shown.number = i;
  }
  return kNone;
}

std::uint32_t ScopedMidiServices::midiInGetNumDevs() {
  std::lock_guard lock(mutex_);
  // Rebuilds on every call, so a view number from an earlier count may now mean another port.
  RefreshLocked();
  return static_cast<std::uint32_t>(inputs_.size());
}

std::uint32_t ScopedMidiServices::midiOutGetNumDevs() {
  std::lock_guard lock(mutex_);
  // Lists only if nothing has been counted yet. A rebuild here could renumber the inputs a caller
  // has just counted.
  if (!refreshed_) RefreshLocked();
  return static_cast<std::uint32_t>(outputs_.size());
}

std::string ScopedMidiServices::midiInName(std::uint32_t device) {
  // Before the first count the map is empty, so any number gives kNone and an empty name.
  const std::uint32_t under = InputAt(device);
  return under == kNone ? std::string() : under_.midiInName(under);
}

std::string ScopedMidiServices::midiOutName(std::uint32_t device) {
  const std::uint32_t under = OutputAt(device);
  return under == kNone ? std::string() : under_.midiOutName(under);
}

std::string ScopedMidiServices::midiInIdentity(std::uint32_t device) {
  const std::uint32_t under = InputAt(device);
  return under == kNone ? std::string() : under_.midiInIdentity(under);
}

std::string ScopedMidiServices::midiOutIdentity(std::uint32_t device) {
  const std::uint32_t under = OutputAt(device);
  return under == kNone ? std::string() : under_.midiOutIdentity(under);
}

MidiResult ScopedMidiServices::midiInOpen(HMIDIIN* phmi, std::uint32_t device,
                                          MidiInCallback callback, void* context,
                                          std::uintptr_t dwInstance) {
  const std::uint32_t under = InputNow(device);
  if (under == kNone) return MMSYSERR_BADDEVICEID;
  return under_.midiInOpen(phmi, under, callback, context, dwInstance);
}

MidiResult ScopedMidiServices::midiOutOpen(HMIDIOUT* phmo, std::uint32_t device) {
  const std::uint32_t under = OutputNow(device);
  if (under == kNone) return MMSYSERR_BADDEVICEID;
  return under_.midiOutOpen(phmo, under);
}

MidiPortPair ScopedMidiServices::Underlying(const MidiPortPair& ports) const {
  std::lock_guard lock(mutex_);
  // One lock covers both lookups, so no recount can fall between them. A number outside the view
  // comes back as kNone.
  return {At(inputs_, ports.in), At(outputs_, ports.out)};
}

}  // namespace torvane
