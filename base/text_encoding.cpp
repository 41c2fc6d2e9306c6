#include "base/text_encoding.h"

namespace torvane {
namespace {

constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsScalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Calls emit(code point) for every code point of a UTF-16 sequence; a lone
// surrogate is passed on as it is, for the caller to decide.
template <typename Unit, typename Emit>
void WalkUtf16(std::size_t count, Unit unit_at, Emit emit) {
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t u = unit_at(i);
    if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(unit_at(i + 1))) {
      const char32_t low = unit_at(i + 1);
      emit(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else {
      emit(u);
    }
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <typename String>
void AppendUtf16(String& out, char32_t c) {
  using Unit = typename String::value_type;
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<Unit>(0xD800 + (c >> 10)));
    out.push_back(static_cast<Unit>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<Unit>(c));
  }
}

// Decodes one UTF-8 sequence at text[pos]; returns the code point, or
// nullopt for an invalid or truncated sequence, and advances pos past what
// was consumed (at least one byte).
std::optional<char32_t> NextUtf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  std::size_t extra;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The second byte's range rules out overlong forms, surrogates and values
  // above U+10FFFF at once, so a bad sequence is cut where it goes wrong and
  // each byte that cannot start a character becomes one replacement.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  for (std::size_t k = 0; k < extra; ++k) {
    if (pos >= text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[pos]);
    if (next < low || next > high) return std::nullopt;  // left for the next round
    c = (c << 6) | (next & 0x3F);
    ++pos;
    low = 0x80;
    high = 0xBF;
  }
  return c;
}

}  // namespace

std::wstring DecodeUtf16Le(const std::uint8_t* bytes, std::size_t units) {
  std::u16string text(units, u'\0');
  for (std::size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return Utf16ToWide(text);
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  if constexpr (kWideIsUtf16) {
    out.assign(text.begin(), text.end());
  } else {
    WalkUtf16(
        text.size(), [&](std::size_t i) { return char32_t{text[i]}; },
        [&](char32_t c) {
          out.push_back(static_cast<wchar_t>(IsScalar(c) ? c : kReplacementCharacter));
        });
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  if constexpr (kWideIsUtf16) {
    out.assign(text.begin(), text.end());
  } else {
    for (const wchar_t w : text) {
      const auto c = static_cast<char32_t>(w);
      AppendUtf16(out, IsScalar(c) ? c : kReplacementCharacter);
    }
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  if constexpr (kWideIsUtf16) {
    WalkUtf16(
        text.size(), [&](std::size_t i) { return static_cast<char32_t>(text[i]); },
        [&](char32_t c) { AppendUtf8(out, c); });
  } else {
    for (const wchar_t w : text) AppendUtf8(out, static_cast<char32_t>(w));
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = NextUtf8(text, pos).value_or(kReplacementCharacter);
    if constexpr (kWideIsUtf16) {
      AppendUtf16(out, c);
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = NextUtf8(text, pos);
    if (!c) return std::nullopt;
    AppendUtf16(out, *c);
  }
  return out;
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  // A u8string constructor tells every platform the bytes are UTF-8; the
  // narrow one would use the ANSI code page on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return WideToUtf8(path.native());
#else
  // POSIX paths are bytes; they are shown as they are.
  return path.native();
#endif
}

std::wstring FileNameForDisplay(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.filename().native();
#else
  // path::wstring() would convert through the locale and can throw.
  return Utf8ToWide(path.filename().native());
#endif
}

}  // namespace torvane
