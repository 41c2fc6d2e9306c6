/*
 * Sets the firmware read from the image against what each simulated device rebuilt, and writes the
 * findings to the caller's stream. The image is hashed once, before the loop, and that one hash
 * serves for all devices.
 */
#include "apps/terminal/sim_report.h"

#include <string>
#include <vector>

#include "apps/terminal/run_output.h"
#include "base/sha256.h"
#include "core/image/payload_hash.h"

namespace torvane {

void ReportSimulatedDevices(MidiBackend& backend, const std::filesystem::path& image,
                            std::ostream& out) {
  const std::size_t count = backend.sim.devices.size();
  std::uint64_t sent_length = 0;
  // An empty hash stands for firmware that could not be read; with no devices the image is not
  // opened here at all.
  const std::string sent = count == 0 ? std::string() : PayloadHash(image, sent_length);
  for (const auto& device : backend.sim.devices) {
    // Empty slots still count towards `count`: one device beside an empty slot makes 2, so its
    // lines keep the prefix.
    if (!device) continue;
    const SimDeviceReport report = device->Report();
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
    // "[" + std::string&& here.
    std::string prefix;
    if (count != 1) {
      prefix = "[";
      prefix += DevicePorts{backend.all().midiInName(report.input),
                            backend.all().midiOutName(report.output)}
                    .Label();
      prefix += "] ";
    }
    for (const std::string& line : DescribeDevice(report)) out << prefix << line << '\n';
    if (sent.empty()) {
      out << prefix << "firmware in the image:  none could be read\n";
    } else {
      out << prefix << "firmware in the image:  " << sent_length << " bytes, sha256 " << sent
          << '\n';
    }
    // A device that did not complete gets no verdict, since its payload may be partial.
    if (report.completed) {
      const std::string rebuilt = Sha256Hex(report.payload);
      out << prefix << "firmware on the device: " << report.payload.size() << " bytes, sha256 "
          << rebuilt << '\n';
      // Compares hex text, so both hashes must use the same letter case.
      out << prefix
          << (rebuilt == sent ? "the device holds exactly the firmware that was packed\n"
                              : "MISMATCH: the device holds other bytes than were packed\n");
    }
  }
}

}  // namespace torvane
