#include "platform/windows/self_signature.h"

#include <optional>

#include "base/file_io.h"
#include "base/self_path.h"
#include "core/image/pe_headers.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on
#endif

namespace torvane {

namespace {

constexpr std::uint32_t kTrustBadDigest = 0x80096010;  // TRUST_E_BAD_DIGEST

// Whether the PE security entry names a certificate table: only such a file
// has a signature to check. Unreadable files are left to the image reader,
// which says what is wrong with them.
bool CarriesSignature(const std::filesystem::path& file) {
  InputFile input;
  if (!input.Open(file)) return false;
  const std::optional<std::uint64_t> length = input.Length();
  if (!length) return false;
  const std::optional<PeHeaders> headers = ReadPeHeaders(input, *length);
  return headers && headers->NamesCertificateTable();
}

#if defined(_WIN32)
using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);

// wintrust.dll is no KnownDLL: loaded by hand from the system folder only,
// so that no copy beside the tool (in a Downloads folder) is ever taken.
WinVerifyTrustFn LoadWinVerifyTrust() {
  static const WinVerifyTrustFn verify = [] {
    HMODULE wintrust = ::LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (wintrust == nullptr) return WinVerifyTrustFn{};
    return reinterpret_cast<WinVerifyTrustFn>(
        reinterpret_cast<void*>(::GetProcAddress(wintrust, "WinVerifyTrust")));
  }();
  return verify;
}

std::optional<LONG> AskWinVerifyTrust(const std::filesystem::path& file) {
  const WinVerifyTrustFn verify = LoadWinVerifyTrust();
  if (verify == nullptr) return std::nullopt;
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // The digest is the question; revocation would need the network, and a
  // firmware upgrade may well run offline.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_IGNORE;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE: no interactive user to ask.
  return verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}
#endif

class SystemVerifier final : public SignatureVerifier {
 public:
  SignatureVerdict Verify(const std::filesystem::path& file) override {
    const std::filesystem::path path = file.empty() ? SelfExecutablePath() : file;
    if (path.empty() || !CarriesSignature(path)) return SignatureVerdict::kUnsigned;
#if defined(_WIN32)
    const std::optional<LONG> result = AskWinVerifyTrust(path);
    if (!result) return SignatureVerdict::kNotJudged;
    return VerdictOfTrustResult(static_cast<std::int32_t>(*result));
#else
    return SignatureVerdict::kNotJudged;
#endif
  }
};

}  // namespace

SignatureVerdict VerdictOfTrustResult(std::int32_t result) {
  if (result == 0) return SignatureVerdict::kHolds;
  if (static_cast<std::uint32_t>(result) == kTrustBadDigest)
    return SignatureVerdict::kDigestMismatch;
  return SignatureVerdict::kNotJudged;
}

SignatureVerifier& SystemSignatureVerifier() {
  static SystemVerifier verifier;
  return verifier;
}

}  // namespace torvane
