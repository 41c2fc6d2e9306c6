/*
 * Checks the conversions between UTF-16, UTF-8 and wchar_t strings with whole characters,
 * surrogate pairs and broken input. Wide and DecodeUnits build strings from single units, so that
 * lone surrogates and values past the last character can be tested. Since wchar_t has 16 or 32
 * bits depending on the platform, kWide32 picks the expected result where the two differ.
 */
#include "base/text_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvane {
namespace {

constexpr bool kWide32 = sizeof(wchar_t) == 4;

std::wstring Wide(std::initializer_list<std::uint32_t> units) {
  std::wstring text;
  for (const auto u : units) text.push_back(static_cast<wchar_t>(u));
  return text;
}

std::wstring DecodeUnits(const std::u16string& units) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t u : units) {
    // Low byte first, so the unit 0x65E5 is stored as E5 65.
    bytes.push_back(static_cast<std::uint8_t>(u));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  // The length passed is in 16-bit units, half the number of bytes.
  return DecodeUtf16Le(bytes.data(), units.size());
}

TEST(ImageText, DecodesStoredUtf16Names) {
  struct Case {
    const char* what;
    std::u16string units;
    std::wstring wide32;  // with a 32-bit wchar_t
    std::wstring wide16;  // on Windows
  };
  // With a 16-bit wchar_t the units pass through unchanged, lone surrogates included. With 32 bits
  // a pair is joined into one character and a lone surrogate becomes U+FFFD.
  const Case cases[] = {
      {"ASCII", u"fw.bin", L"fw.bin", L"fw.bin"},
      {"BMP", u"Gr\u00FC\u00DFe \u65E5", L"Gr\u00FC\u00DFe \u65E5", L"Gr\u00FC\u00DFe \u65E5"},
      {"pair", {u'a', 0xD83C, 0xDFB9}, Wide({'a', 0x1F3B9}), Wide({'a', 0xD83C, 0xDFB9})},
      {"lone high", {u'a', 0xD800, u'b'}, Wide({'a', 0xFFFD, 'b'}), Wide({'a', 0xD800, 'b'})},
      {"high at the end", {u'a', 0xDBFF}, Wide({'a', 0xFFFD}), Wide({'a', 0xDBFF})},
      {"low before high", {0xDC00, 0xD800}, Wide({0xFFFD, 0xFFFD}), Wide({0xDC00, 0xD800})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeUnits(c.units), kWide32 ? c.wide32 : c.wide16);
  }
}

TEST(ImageText, WideToUtf8ReplacesWhatIsNoCharacter) {
  struct Case {
    std::wstring wide;
    std::string utf8;
  };
  std::vector<Case> cases = {
      {L"abc", "abc"},
      {L"\u00E9", "\xC3\xA9"},
      {L"\u65E5", "\xE6\x97\xA5"},
      {L"\U0001F3B9", "\xF0\x9F\x8E\xB9"},
      {Wide({'a', 0xD800, 'b'}),
       "a\xEF\xBF\xBD"
       "b"},
      {Wide({0xDC00}), "\xEF\xBF\xBD"},
  };
  // A 16-bit wchar_t would cut 0x110000 down to 0, a valid character, so this case runs only where
  // the value fits.
  if (kWide32) cases.push_back({Wide({0x110000}), "\xEF\xBF\xBD"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
}

TEST(ImageText, Utf8ToUtf16IsStrictUtf8ToWideIsLenient) {
  struct Case {
    std::string utf8;
    bool valid;
    std::wstring lenient;
  };
  // The lenient decoder replaces a well-begun sequence that is cut short once, as E2 82 shows,
  // while C0 80 and ED A0 80 cannot begin a character and yield one U+FFFD per byte.
  const Case cases[] = {
      {"fw \xE6\x97\xA5.bin", true, L"fw \u65E5.bin"},
      {"\xF0\x9F\x8E\xB9", true, L"\U0001F3B9"},
      {"a\xFF"
       "b",
       false, Wide({'a', 0xFFFD, 'b'})},
      {"\xC0\x80", false, Wide({0xFFFD, 0xFFFD})},              // overlong NUL
      {"\xED\xA0\x80", false, Wide({0xFFFD, 0xFFFD, 0xFFFD})},  // encoded surrogate
      {"\xE2\x82", false, Wide({0xFFFD})},                      // cut short
      {"\x80"
       "a",
       false, Wide({0xFFFD, 'a'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(Utf8ToUtf16(c.utf8).has_value(), c.valid);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.lenient);
  }
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x8E\xB9"), std::u16string({0xD83C, 0xDFB9}));
}

}  // namespace
}  // namespace torvane
