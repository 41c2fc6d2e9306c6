#include "cli/sim_report.h"

#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/sha256.h"
#include "cli/run_output.h"
#include "image/image_info.h"
#include "image/image_layout.h"

namespace torvane {

// The bytes behind the header up to the end of the file or, in a signed
// tool, up to the padding before its certificate table. A stream would throw
// on a folder; the file helpers say no instead.
std::string PayloadHash(const std::filesystem::path& path, std::uint64_t& length) {
  const ImageInfo info = InspectImage(path);
  InputFile file;
  const auto size = file.Open(path) ? file.Length() : std::nullopt;
  if (!size || *size < IMAGE_PAYLOAD_OFFSET || !file.Seek(IMAGE_PAYLOAD_OFFSET)) return {};
  const std::uint64_t bytes = info.signedLayout ? info.payloadLength : *size - IMAGE_PAYLOAD_OFFSET;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(bytes));
  const auto got = file.Read(payload.data(), payload.size());
  if (!got || *got != payload.size()) return {};
  length = payload.size();
  return Sha256Hex(payload);
}

void ReportSimulatedDevices(MidiBackend& backend, const std::filesystem::path& image,
                            std::ostream& out) {
  const std::size_t count = backend.sim.devices.size();
  std::uint64_t sent_length = 0;
  const std::string sent = count == 0 ? std::string() : PayloadHash(image, sent_length);
  for (const auto& device : backend.sim.devices) {
    if (!device) continue;
    const SimDeviceReport report = device->Report();
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
    // "[" + std::string&& here.
    std::string prefix;
    if (count != 1) {
      prefix = "[";
      prefix += DevicePorts{backend.midi().midiInName(report.input),
                            backend.midi().midiOutName(report.output)}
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
    if (report.completed) {
      const std::string rebuilt = Sha256Hex(report.payload);
      out << prefix << "firmware on the device: " << report.payload.size() << " bytes, sha256 "
          << rebuilt << '\n';
      out << prefix
          << (rebuilt == sent ? "the device holds exactly the firmware that was packed\n"
                              : "MISMATCH: the device holds other bytes than were packed\n");
    }
  }
}

}  // namespace torvane
