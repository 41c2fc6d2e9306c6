/*
 * Writes a bench image, opens the JACK backend, has the runner look for a device in its loader,
 * then times UpgradeDevice alone. The result fills up as the steps pass: inputs and block count
 * come first, an early return leaves ok false with the reason in error, and ok turns true as the
 * last step. Without TORVANE_BENCH_HAVE_RTMIDI the function compiles down to the block count and
 * an error.
 */
#include "bench/jack_transfer.h"

#include <memory>

#include "bench/bench_image.h"
#include "bench/link_runner.h"
#include "core/upgrade/discovery.h"
#include "core/upgrade/upgrade_runner.h"
#include "core/wire/seven_bit.h"

#if defined(TORVANE_BENCH_HAVE_RTMIDI)
#include "platform/alsa_coremidi/rtmidi_services.h"
#endif

namespace torvane::bench {

JackTransfer RunJackTransfer(std::uint32_t period, std::uint32_t rate, std::uint64_t payload,
                             const std::filesystem::path& data) {
  JackTransfer result;
  result.period = period;
  result.rate = rate;
  result.payload = payload;
  result.blocks = BlockCount(PackedLength(payload));
#if defined(TORVANE_BENCH_HAVE_RTMIDI)
  const auto image = BenchImagePath(data, payload);
  result.error = WriteBenchImage(image, payload);
  if (!result.error.empty()) return result;
  std::string error;
  std::unique_ptr<MidiServices> services = OpenRtMidiServices("jack", error);
  if (!services) {
    result.error = "JACK: " + error;
    return result;
  }
  PauseCountingClock clock(true);
  StatusCounter events;
  UpgradeSetup setup;
  setup.services = services.get();
  setup.clock = &clock;
  setup.image_path = image;
  MidiLink link(*services, clock);
  link.ResetMidiState();
  UpgradeRunner runner(link, events, setup);
  int found = kFindNothing;
  // Ends when the device is taken, the attempts run out or kFindCannotWork comes back; the last
  // two leave found different from kFindDeviceTaken, and the check below returns.
  for (int pass = 0; pass < MAX_FIND_ATTEMPTS && found != kFindDeviceTaken; ++pass) {
    found = runner.FindMidiDevice();
    if (found == kFindCannotWork) break;
  }
  if (found != kFindDeviceTaken) {
    result.error = "JACK: no device in its loader found (is torvane-devsim running?)";
    return result;
  }
  // Drops what discovery counted, so that the Take after the transfer yields the transfer's own
  // lines.
  events.Take();
  const Duration t0 = clock.Now();
  const TransferOutcome transfer = runner.UpgradeDevice();
  const Duration t1 = clock.Now();
  result.wall = Seconds(t1 - t0);
  // The 10 ms after each status line and the two closing quiet periods (at
  // their floor: no block here takes an eighth of it); any other pause is the tool's.
  result.pauses =
      0.010 * static_cast<double>(events.Take()) + 2 * Seconds(setup.limits.closing_quiet_floor);
  if (transfer != TransferOutcome::kComplete) {
    result.error = "JACK: the transfer did not complete";
    return result;
  }
  result.ok = true;
#else
  (void)data;
  result.error = "built without RtMidi: no JACK figures";
#endif
  return result;
}

}  // namespace torvane::bench
