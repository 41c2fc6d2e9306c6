// Text conversions between the stored UTF-16LE names, the platform's wide
// strings (UTF-16 on Windows, UTF-32 elsewhere) and UTF-8 for terminals and
// POSIX paths. None of them throws on bad input: what cannot be represented
// becomes U+FFFD, except where noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvane {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// `units` UTF-16 units stored little-endian at `bytes`. With a 32-bit
// wchar_t a surrogate pair becomes one code point and a lone surrogate
// U+FFFD; with a 16-bit wchar_t (Windows) the units are kept as they are,
// which is what the system's own wide-string functions expect.
std::wstring DecodeUtf16Le(const std::uint8_t* bytes, std::size_t units);
std::wstring Utf16ToWide(std::u16string_view text);
// The reverse; with a 32-bit wchar_t, values that are no Unicode scalar
// become U+FFFD.
std::u16string WideToUtf16(std::wstring_view text);

// For terminal output: invalid sequences (lone surrogates, values above
// U+10FFFF) become U+FFFD.
std::string WideToUtf8(std::wstring_view text);
// Lenient: every invalid or truncated sequence becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
// Strict: nullopt for anything that is not well-formed UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Paths given as UTF-8 (command lines after conversion) and back.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);
// The last component of a path, extension included, as a status line shows
// it. On POSIX the bytes are taken as UTF-8 whatever the locale says.
std::wstring FileNameForDisplay(const std::filesystem::path& path);

}  // namespace torvane
