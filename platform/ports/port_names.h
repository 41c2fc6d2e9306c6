// Port lists as RtMidi reports them, turned into the numbering a pass uses.
//
// RtMidi lists every client's ports, the ones this process opens to listen
// and send included; probing those would be talking to ourselves, so they are
// left out. And since other programs come and go while a pass runs, a number
// handed out at the count stays tied to the port's name, not to RtMidi's raw
// index, which shifts whenever a port before it appears or goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// The client name every RtMidi client of the link uses. JACK makes a taken
// client name unique by appending "-NN"; ALSA and JACK show ports as
// "client:port" (ALSA adds " C:P" numbers).
inline constexpr std::string_view kLinkClientName = "torvane-link";

// True when `port_name` belongs to a client called `client`, or to one that
// JACK renamed from it ("client-01").
bool IsPortOfClient(std::string_view port_name, std::string_view client);

// The ports of `all` that are not ours, in RtMidi's order.
std::vector<std::string> VisiblePorts(const std::vector<std::string>& all,
                                      std::string_view own_client);

// Where the port numbered `device` in `snapshot` is in `current` (RtMidi's
// raw list now). Names can repeat (CoreMIDI allows it): the k-th port of a
// name in the snapshot is the k-th port of that name now. Nothing when the
// port has gone.
std::optional<unsigned> FindPortNow(const std::vector<std::string>& snapshot, std::uint32_t device,
                                    const std::vector<std::string>& current);

}  // namespace torvane
