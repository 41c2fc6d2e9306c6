/*
 * Turns the record of a run that did not complete into a code for programs and one line of advice.
 * GuidanceFor chooses by how far the run got: no ports taken leads to the search's causes, ports
 * without a transfer to ports that would not open and then to the image, and anything else to how
 * the transfer ended. In each branch the first cause that fits wins, so the order of the tests
 * decides which advice is shown when several are true. The functions keep no state and read only
 * the RunResult they are given.
 */
#include "core/upgrade/guidance.h"

#include <algorithm>
#include <string>

#include "base/text_encoding.h"
#include "core/link/midi_link.h"

namespace torvane {

namespace {

std::wstring Number(std::uint64_t n) { return std::to_wstring(n); }

// input "Sim MIDI In 1" (MMSYSERR_ALLOCATED: already in use)
std::wstring DescribePort(const PortOpenFailure& failure) {
  std::wstring text = failure.side == PortSide::kInput ? L"input " : L"output ";
  // A port without a name is shown by its number as recorded, with no 1 added: output 3, already
  // in use, becomes: output 3 (MMSYSERR_ALLOCATED: already in use).
  text += failure.name.empty() ? Number(failure.port) : L"\"" + Utf8ToWide(failure.name) + L"\"";
  return text + L" (" + MidiResultText(failure.reason) + L")";
}

// Lists every failure, whatever its reason. That is why the line only asks whether another program
// holds the ports: the reason in brackets may be a different one, such as out of memory. Callers
// check that open_failures is not empty; otherwise the line would name no port.
Guidance PortsInUse(const RunSightings& seen) {
  std::wstring ports;
  for (const PortOpenFailure& failure : seen.open_failures) {
    if (!ports.empty()) ports += L", ";
    ports += DescribePort(failure);
  }
  return {"ports_in_use", L"could not open " + ports +
                              L": in use by another program? close programs that use MIDI, "
                              L"browser tabs included, and start again"};
}

// Nullopt for kNone lets GuidanceFor go on to the transfer's own line. The switch has no default,
// so a compiler can warn when a new ImageProblem is given no text here; the return after it covers
// values outside the enum.
std::optional<Guidance> ImageGuidance(ImageProblem problem) {
  switch (problem) {
    case ImageProblem::kNone:
      return std::nullopt;
    case ImageProblem::kNoProgramFile:
      return Guidance{"no_program_file",
                      L"this program cannot find its own file; start it again from where it "
                      L"was saved"};
    case ImageProblem::kCannotRead:
      return Guidance{"cannot_read_file",
                      L"the firmware file could not be read; check that it is there and "
                      L"readable, then start again"};
    case ImageProblem::kNoImage:
      return Guidance{"not_a_packed_tool",
                      L"this file is no packed tool and carries no firmware; use the file the "
                      L"firmware came in"};
    case ImageProblem::kLengthMismatch:
      return Guidance{"damaged_file",
                      L"the firmware file is cut short or damaged; download it again"};
    case ImageProblem::kTooLarge:
      return Guidance{"firmware_too_large",
                      L"the firmware is larger than any device can take; this file is not meant "
                      L"for a device"};
    case ImageProblem::kNoMemory:
      return Guidance{"no_memory",
                      L"not enough memory for the firmware; close other programs and start again"};
    case ImageProblem::kEmpty:
      return Guidance{"empty_firmware",
                      L"this file carries an empty firmware; nothing was sent; use the file the "
                      L"firmware came in"};
  }
  return std::nullopt;
}

// No device was taken: why, from what the search saw.
Guidance SearchGuidance(const RunSightings& seen) {
  // Tested first, because such a run could otherwise fall through to the line that no device
  // answered and send the user to check cables.
  if (seen.too_many_ports) {
    return {"too_many_ports", L"the MIDI system lists " + Number(seen.inputs) + L" inputs and " +
                                  Number(seen.outputs) + L" outputs, more than " +
                                  Number(seen.port_limit) +
                                  L"; unplug the MIDI devices you do not need and start again"};
  }
  // Comes before the switch test: when a port would not open and a device was also asked to
  // switch, the user is told about the port.
  if (!seen.open_failures.empty()) return PortsInUse(seen);
  // The smaller count, so 3 inputs and 2 outputs are reported as 2 pairs, and 0 means that one
  // side is missing altogether. It is a figure for the message, not the number of combinations
  // tried: a pass listens on every input while it probes each output.
  const std::uint32_t pairs = std::min(seen.inputs, seen.outputs);
  if (pairs == 0) {
    return {"no_ports",
            L"the MIDI system lists no port pair; is the device plugged in and switched on? try "
            L"another cable or a port without a hub"};
  }
  // Reached only when at least one pair was listed and no open failed, so what is left to explain
  // is a device that started its switch and was not found again.
  if (seen.switch_started) {
    return {"switched_not_back",
            L"the device was asked to restart into its loader and did not come back; wait a few "
            L"seconds and start again; if it is still not found, unplug it, plug it in again and "
            L"start again"};
  }
  return {"no_device", L"no device answered on " + Number(pairs) +
                           (pairs == 1 ? L" port pair" : L" port pairs") +
                           L"; is it plugged in and switched on? try another cable or a port "
                           L"without a hub"};
}

// A device was taken and its transfer ended as `transfer`.
Guidance TransferGuidance(TransferOutcome transfer, const RunSightings& seen) {
  const std::wstring of = Number(seen.blocks_total);
  switch (transfer) {
    // blocks_done stops before the refused block, hence the 1 added: with 4 done of 120, the line
    // says block 5 of 120.
    case TransferOutcome::kBlockRefused:
      return {"block_refused", L"the device refused block " + Number(seen.blocks_done + 1) +
                                   L" of " + of +
                                   L"; start again; if it repeats, this firmware may not be "
                                   L"meant for this device"};
    case TransferOutcome::kNoAnswer:
      // With no block done there is no last block to name, so this case gets its own code and text
      // instead of "after block 0".
      if (seen.blocks_done == 0) {
        return {"no_answer_at_start",
                L"the device did not answer at the start of the transfer; it stays in its "
                L"loader: start again; if it repeats, unplug it and plug it in again"};
      }
      return {"stopped_answering", L"the device stopped answering after block " +
                                       Number(seen.blocks_done) + L" of " + of +
                                       L"; it stays in its loader: start again"};
    case TransferOutcome::kStartRefused:
      return {"start_refused",
              L"the device refused to start the upgrade; start again; if it repeats, this "
              L"firmware may not be meant for this device"};
    case TransferOutcome::kSendFailed:
    case TransferOutcome::kOutputRefused:
      return {"output_refused",
              L"the MIDI output would not send to the device; unplug it, plug it in again and "
              L"start again"};
    case TransferOutcome::kAnswerRepeated:
      return {"answer_repeated",
              L"the device answered one message twice, so what it holds is unknown; start "
              L"again; if it repeats, try another cable or a port without a hub"};
    case TransferOutcome::kNotStarted:
    case TransferOutcome::kComplete:
      break;
  }
  // Taken, but no transfer began and neither the ports nor the image said
  // why.
  return {"not_started", L"the upgrade did not start; start again"};
}

}  // namespace

// Ports are set once a device was taken. Without them the transfer's outcome is not looked at,
// since the search alone explains the end.
std::optional<Guidance> GuidanceFor(const RunResult& result) {
  if (result.outcome == RunOutcome::kComplete) return std::nullopt;
  const RunSightings& seen = result.seen;
  if (!result.ports) return SearchGuidance(seen);
  // Open failures count here only while no transfer has begun. A search may meet a busy port and
  // still take a device on another; if that device then refuses a block, the advice must be about
  // the block.
  if (result.transfer == TransferOutcome::kNotStarted) {
    // The device's own ports would not open, or the image could not be sent.
    if (!seen.open_failures.empty()) return PortsInUse(seen);
    // An image without a problem yields nothing here, and TransferGuidance then gives its general
    // "not_started" line.
    if (std::optional<Guidance> image = ImageGuidance(seen.image)) return image;
  }
  return TransferGuidance(result.transfer, seen);
}

// MMSYSERR and MIDIERR codes share one range of numbers without overlap, so a single switch can
// hold both. A code not listed keeps its number, e.g. "error 99", so that it can still be looked
// up.
std::wstring MidiResultText(MidiResult result) {
  switch (result) {
    case MMSYSERR_NOERROR:
      return L"MMSYSERR_NOERROR: no error";
    case MMSYSERR_ERROR:
      return L"MMSYSERR_ERROR: unspecified error";
    case MMSYSERR_BADDEVICEID:
      return L"MMSYSERR_BADDEVICEID: no such port";
    case MMSYSERR_ALLOCATED:
      return L"MMSYSERR_ALLOCATED: already in use";
    case MMSYSERR_INVALHANDLE:
      return L"MMSYSERR_INVALHANDLE: invalid handle";
    case MMSYSERR_NODRIVER:
      return L"MMSYSERR_NODRIVER: no driver, the port is gone";
    case MMSYSERR_NOMEM:
      return L"MMSYSERR_NOMEM: out of memory";
    case MMSYSERR_INVALPARAM:
      return L"MMSYSERR_INVALPARAM: invalid parameter";
    case MIDIERR_UNPREPARED:
      return L"MIDIERR_UNPREPARED: header not prepared";
    case MIDIERR_STILLPLAYING:
      return L"MIDIERR_STILLPLAYING: still sending";
    case MIDIERR_NOTREADY:
      return L"MIDIERR_NOTREADY: port busy";
    default:
      return L"error " + Number(result);
  }
}

}  // namespace torvane
