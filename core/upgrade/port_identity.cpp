/*
 * Finds a device's ports again after the system has renumbered them, and proves an opened pair
 * with one probe. IdentifyPorts takes the identities that RefindPorts later compares with the
 * current lists; PairAnswers needs the ports already open and works through the link's probe
 * answer bits.
 */
#include "core/upgrade/port_identity.h"

#include <functional>

#include "core/upgrade/probe_pairing.h"
#include "core/wire/message_formats.h"

namespace torvane {

namespace {

// The port that carries `identity` among `count` ports: `number` while it
// still does, else the only other one that does.
std::optional<std::uint32_t> Refind(std::uint32_t number, std::uint32_t count,
                                    const std::string& identity,
                                    const std::function<std::string(std::uint32_t)>& identify) {
  // The range is checked first, so a number past the list is never looked up. The old number wins
  // even if another port has the same identity: with it on ports 1 and 2, a device recorded on 2
  // stays on 2.
  if (number < count && identify(number) == identity) return number;
  std::optional<std::uint32_t> found;
  for (std::uint32_t port = 0; port < count; ++port) {
    if (identify(port) != identity) continue;
    if (found) return std::nullopt;  // two of one identity: only an answer could tell
    found = port;
  }
  return found;
}

}  // namespace

PortIdentity IdentifyPorts(MidiServices& services, const MidiPortPair& ports) {
  return {services.midiInIdentity(ports.in), services.midiOutIdentity(ports.out)};
}

std::optional<MidiPortPair> RefindPorts(MidiServices& services, const FoundDevice& device,
                                        std::uint32_t ports) {
  // Ports given by number are returned unchecked, against `ports` too.
  if (!device.identity) return device.ports;
  const std::optional<std::uint32_t> in =
      Refind(device.ports.in, services.midiInGetNumDevs(), device.identity->in,
             [&](std::uint32_t port) { return services.midiInIdentity(port); });
  const std::optional<std::uint32_t> out =
      Refind(device.ports.out, services.midiOutGetNumDevs(), device.identity->out,
             [&](std::uint32_t port) { return services.midiOutIdentity(port); });
  // Both sides must be found; half a pair is no use. With `ports` 16, numbers 0 to 15 pass.
  if (!in || !out || *in >= ports || *out >= ports) return std::nullopt;
  return MidiPortPair{*in, *out};
}

ProbeAnswers ProofBits(std::uint32_t in, FoundBy found_by) {
  switch (found_by) {
    case FoundBy::kProbeReply:
      return Probe2ReplyBit(in);
    case FoundBy::kReplyNotes:
      return ProbeNoteBit(in);
    case FoundBy::kSurvey:
      break;
  }
  return ProbeAnswers::Input(in, kAnswerProbe2Reply | kAnswerNote);
}

bool PairAnswers(MidiLink& link, const MidiPortPair& ports, FoundBy found_by) {
  const ProbeAnswers bits = ProofBits(ports.in, found_by);
  // Must come before the send: an older answer would pass as this probe's, and clearing afterwards
  // could wipe a quick reply.
  link.ClearProbeAnswers(bits);
  const Probe probe = PROBE_2;
  if (link.SendSysEx(probe.data(), kProbeLength) != 0) return false;
  link.NoteProbeSent();
  const bool answered = WaitForProbeAnswer(link, bits, kProbeAnswerWindow).Any();
  link.ClearProbeAnswers(bits);
  return answered;
}

}  // namespace torvane
