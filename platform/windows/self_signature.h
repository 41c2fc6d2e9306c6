// A signed tool checks its own signature before anything goes to a device.
// The maker's signature covers the appended firmware; a payload changed
// after signing (a damaged download, a copy altered on its way) must not be
// written as if it were the maker's. Only a digest that no longer matches
// stops a run: trust and chain results (a publisher this machine does not
// trust, an expired certificate, no timestamp) are Windows' to warn about.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace torvane {

enum class SignatureVerdict {
  kUnsigned,        // no certificate table: nothing to check
  kHolds,           // the signature matches the file
  kDigestMismatch,  // the file changed after signing
  kNotJudged,       // any other answer (trust, chain, no verifier): the run goes on
};

// The one status line of a run that a mismatch stops.
inline const std::wstring kSignatureMismatchLine =
    L"ERROR:: the firmware does not match the tool's signature";

// What WinVerifyTrust's result means for a run.
SignatureVerdict VerdictOfTrustResult(std::int32_t result);

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // `file`: the file that carries the image; empty for the running
  // executable.
  virtual SignatureVerdict Verify(const std::filesystem::path& file) = 0;
};

// The system's: WinVerifyTrust on Windows (no user interface, no network
// lookups), asked only for a file with a certificate table. Elsewhere
// nothing judges a signature.
SignatureVerifier& SystemSignatureVerifier();

}  // namespace torvane
