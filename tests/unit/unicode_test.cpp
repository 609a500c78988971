// The shared UTF-8 <-> UTF-16 converter of the tools and the simulation.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/unicode.h"

namespace {

// The texts are spelled as UTF-8 bytes and as UTF-16 code units, so surrogates stay visible. The
// name becomes part of the test's name, so it must be unique and purely alphanumeric.
struct RoundTrip {
  const char *name;
  std::string utf8;
  std::u16string utf16;
};

class UnicodeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Utf8ToUtf16 returns an optional, so a refused text fails the second comparison too.
TEST_P(UnicodeRoundTrip, BothDirectionsAgree) {
  EXPECT_EQ(unicode::Utf16ToUtf8(GetParam().utf16), GetParam().utf8);
  EXPECT_EQ(unicode::Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// F0 9F 98 80 is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give 0xD83D
// and lower ten 0x200 give 0xDE00. The Latin literal is split because \xA9 would otherwise take
// the following f as another hex digit.
INSTANTIATE_TEST_SUITE_P(Texts, UnicodeRoundTrip,
                         ::testing::Values(RoundTrip{"Ascii", "Board", u"Board"},
                                           RoundTrip{"Latin",
                                                     "R\xC3\xA9"
                                                     "f\xC3\xA9rence",
                                                     {u'R', 0x00E9, u'f', 0x00E9, u'r', u'e', u'n', u'c', u'e'}},
                                           RoundTrip{"ThreeBytes", "\xE4\xB8\xAD\xEF\xBF\xBD", {0x4E2D, 0xFFFD}},
                                           RoundTrip{
                                               "SurrogatePair", "a\xF0\x9F\x98\x80z", {u'a', 0xD83D, 0xDE00, u'z'}},
                                           RoundTrip{"LastPlane", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Unicode, LoneSurrogatesBecomeTheReplacementCharacter) {
  EXPECT_EQ(unicode::Utf16ToUtf8(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(unicode::Utf16ToUtf8(std::u16string{u'x', 0xDE00}), "x\xEF\xBF\xBD");
  // A low half before a high half is no pair, so each is replaced separately.
  EXPECT_EQ(unicode::Utf16ToUtf8(std::u16string{0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Unicode, MalformedUtf8IsRefused) {
  const char *const malformed[] = {
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong slash
      "\xED\xA0\x80",      // an encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // cut short
      "\x80",              // a continuation byte alone
      "\xC3\x28",          // a lead byte without its continuation
  };
  for (const char *text : malformed) {
    EXPECT_EQ(unicode::Utf8ToUtf16(text), std::nullopt) << testing::PrintToString(std::string(text));
    // DecodeUtf8 must also leave the position where it was when it refuses a sequence.
    size_t pos = 0;
    EXPECT_EQ(unicode::DecodeUtf8(text, pos), std::nullopt);
    EXPECT_EQ(pos, 0u);
  }
}

}  // namespace
