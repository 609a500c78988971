// Tests of the string-package compiler: byte layout of the emitted HII string
// packages, diagnostics for malformed sources, and the two shipped sources.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/strpkg/strpkg.h"

#ifndef ULD_SOURCE_DIR
#error "ULD_SOURCE_DIR must name the repository root as a string literal"
#endif

namespace {

using strpkg::Diagnostic;
using strpkg::StringSource;

// A failed parse is a non-fatal expectation, so the diagnostic is logged and the test runs on with
// an empty source instead of dereferencing a missing optional.
StringSource MustParse(const std::string &Text) {
  Diagnostic Error;
  std::optional<StringSource> Source = strpkg::ParseStringSource(Text, "test.uni", Error);
  EXPECT_TRUE(Source.has_value()) << Error.ToString();
  return Source.value_or(StringSource{});
}

// On failure this yields an empty vector, which ReadArray then rejects because it is shorter than
// the four-byte leading length.
std::vector<uint8_t> MustBuild(const StringSource &Source) {
  std::string Error;
  std::optional<std::vector<uint8_t>> Bytes = strpkg::BuildStringArray(Source, Error);
  EXPECT_TRUE(Bytes.has_value()) << Error;
  return Bytes.value_or(std::vector<uint8_t>{});
}

// ---------------------------------------------------------------------------
// An independent reader of the emitted array, as a firmware HII database
// would walk it: every length is checked against what is left.

struct ParsedPackage {
  // Taken from the NUL-terminated code at package offset 46, stored here without its NUL.
  std::string Language;
  // The 16-bit field at package offset 44. ExpectRoundTrip wants 1 here, the id that the #langname
  // string gets.
  uint16_t LanguageNameId = 0;
  // Keyed by string id. An id that was skipped has no entry, while an empty text has an entry
  // holding an empty string, so the two stay distinguishable.
  std::map<uint16_t, std::u16string> Strings;
};

// Neither reader checks bounds; the caller must have made sure that Off + 1, or Off + 3 for Le32,
// lies inside the vector.
uint32_t Le16(const std::vector<uint8_t> &B, size_t Off) { return B[Off] | (B[Off + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t> &B, size_t Off) {
  // The top byte is widened to uint32_t before the shift because a plain uint8_t promotes to int,
  // where a value of 0x80 or more shifted by 24 would reach the sign bit.
  return B[Off] | (B[Off + 1] << 8) | (B[Off + 2] << 16) | (uint32_t{B[Off + 3]} << 24);
}

// Returns false (with a gtest failure) on any inconsistency.
bool ReadArray(const std::vector<uint8_t> &B, std::vector<ParsedPackage> &Out) {
  // The size test comes first so that Le32 has four bytes to read. The leading length counts
  // itself: in the small layout test it is 4 + 82 + 70 = 156.
  if (B.size() < 4 || Le32(B, 0) != B.size()) {
    ADD_FAILURE() << "leading length does not match the array size " << B.size();
    return false;
  }
  size_t Off = 4;
  while (Off < B.size()) {
    // Off is below B.size() inside this loop, so the unsigned subtraction cannot wrap.
    if (B.size() - Off < 4) {
      ADD_FAILURE() << "truncated package header at " << Off;
      return false;
    }
    const uint32_t Header = Le32(B, Off);
    // The length fills the low 24 bits of the header word and the package type the high 8, so
    // 0x04000052 is a strings package of 82 bytes, header included.
    const uint32_t Length = Header & 0xFFFFFF;
    // 47 is the smallest possible header: 46 fixed bytes plus the NUL of an empty language code.
    // This bound is what keeps the fixed-offset reads below, up to offset 45, inside the package.
    // The upper bound keeps the slice inside the array.
    if ((Header >> 24) != 0x04 || Length < 47 || Length > B.size() - Off) {
      ADD_FAILURE() << "bad package header " << std::hex << Header << " at " << std::dec << Off;
      return false;
    }
    // Working on a slice makes every later offset relative to the package, as HdrSize and
    // StringInfoOffset are.
    const std::vector<uint8_t> P(B.begin() + Off, B.begin() + Off + Length);
    const uint32_t HdrSize = Le32(P, 4);
    // The two fields must agree because the string blocks are expected to start right behind the
    // header. HdrSize is also held to the package length, since it bounds the scan of the language
    // code.
    if (HdrSize != Le32(P, 8) || HdrSize > Length) {
      ADD_FAILURE() << "HdrSize/StringInfoOffset mismatch at " << Off;
      return false;
    }
    for (size_t I = 12; I < 44; ++I) {
      if (P[I] != 0) {
        ADD_FAILURE() << "LanguageWindow not zero";
        return false;
      }
    }
    ParsedPackage Pkg;
    Pkg.LanguageNameId = static_cast<uint16_t>(Le16(P, 44));
    size_t Pos = 46;
    while (Pos < HdrSize && P[Pos] != 0) {
      Pkg.Language.push_back(static_cast<char>(P[Pos++]));
    }
    // The NUL must be the header's last byte: for "en-US" Pos stops at 46 + 5 = 51 and HdrSize is
    // 52. A code without a NUL stops at HdrSize itself and fails here, as does a HdrSize too small
    // to reach offset 47.
    if (Pos + 1 != HdrSize) {
      ADD_FAILURE() << "language code does not end the header";
      return false;
    }
    Pos = HdrSize;
    // Blocks carry no ids of their own. The id is implied by position, starting at 1 and moved on
    // by each string or skip block.
    uint32_t Id = 1;
    bool Ended = false;
    while (!Ended) {
      // Checked before each block type is read, so a package that lacks its END block is reported
      // rather than read past.
      if (Pos >= Length) {
        ADD_FAILURE() << "blocks run past the package without an END block";
        return false;
      }
      switch (P[Pos]) {
        case 0x00:  // END
          Ended = true;
          ++Pos;
          break;
        case 0x21:  // SKIP2
          if (Length - Pos < 3) {
            ADD_FAILURE() << "truncated SKIP2";
            return false;
          }
          // A skip only moves the id on and stores nothing. In the small fr-FR package, id 1
          // leaves Id at 2, a skip of 2 makes it 4, and the next string is stored as id 4.
          Id += Le16(P, Pos + 1);
          Pos += 3;
          break;
        case 0x14: {  // STRING_UCS2
          std::u16string Text;
          ++Pos;
          while (true) {
            // Pos never exceeds Length here: it was below Length before the type byte was passed,
            // and it grows by two only after this check. The subtraction therefore cannot wrap.
            if (Length - Pos < 2) {
              ADD_FAILURE() << "unterminated string";
              return false;
            }
            const char16_t C = static_cast<char16_t>(Le16(P, Pos));
            Pos += 2;
            if (C == 0) {
              break;
            }
            Text.push_back(C);
          }
          // The text is stored under the current id, and the increment then prepares the id for
          // the next block.
          Pkg.Strings[static_cast<uint16_t>(Id++)] = Text;
          break;
        }
        // Only the three block kinds above are accepted. The length of any other kind is unknown
        // to this reader, so it could not find the next block.
        default:
          ADD_FAILURE() << "unexpected block type " << int{P[Pos]};
          return false;
      }
    }
    // END has to be the last byte of the package; padding or leftovers behind it count as an
    // error.
    if (Pos != Length) {
      ADD_FAILURE() << "bytes after the END block";
      return false;
    }
    Out.push_back(std::move(Pkg));
    Off += Length;
  }
  return true;
}

// The emitted array, read back, holds exactly the source's texts.
void ExpectRoundTrip(const StringSource &Source) {
  // The ASSERT macros return from this helper only, so a calling test carries on after a fatal
  // failure here.
  std::vector<ParsedPackage> Packages;
  ASSERT_TRUE(ReadArray(MustBuild(Source), Packages));
  ASSERT_EQ(Packages.size(), Source.Languages.size());
  for (size_t L = 0; L < Packages.size(); ++L) {
    EXPECT_EQ(Packages[L].Language, Source.Languages[L].Code);
    EXPECT_EQ(Packages[L].LanguageNameId, 1);
    std::map<uint16_t, std::u16string> Expected;
    for (size_t I = 0; I < Source.Strings.size(); ++I) {
      // Only texts that are present are expected, and whole maps are compared. The check therefore
      // fails both when a text is lost and when an id the language lacks turns up in its package.
      if (Source.Strings[I].Texts[L]) {
        Expected[static_cast<uint16_t>(I + 1)] = *Source.Strings[I].Texts[L];
      }
    }
    EXPECT_EQ(Packages[L].Strings, Expected) << Packages[L].Language;
  }
}

// Binary mode keeps line endings and UTF-8 bytes as they are on disk. A file that cannot be opened
// fails the expectation and gives an empty string.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  EXPECT_TRUE(In.good()) << Path;
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// ---------------------------------------------------------------------------

TEST(StrPkgLayout, SmallSourceGivesExactBytes) {
  // fr-FR lacks ids 2 and 3 (one SKIP2) and id 5 (nothing after its last string).
  const StringSource Source = MustParse(
      "#langname STR_LANG\n"
      "#langdef en-US \"Eng\"\n"
      "#langdef fr-FR \"Fr\"\n"
      "#string STR_A #language en-US \"A\"\n"
      "#string STR_B #language en-US \"B\"\n"
      "#string STR_C #language en-US \"C\"\n"
      "              #language fr-FR \"\xC3\xA9\\t\"\n"
      "#string STR_D #language en-US \"D\"\n");
  // clang-format off
  const std::vector<uint8_t> Expected = {
      0x9C, 0x00, 0x00, 0x00,  // total length 156
      // en-US: Length 82, type EFI_HII_PACKAGE_STRINGS
      0x52, 0x00, 0x00, 0x04,
      0x34, 0x00, 0x00, 0x00,  // HdrSize 52
      0x34, 0x00, 0x00, 0x00,  // StringInfoOffset 52
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // LanguageWindow
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x01, 0x00,                          // LanguageName = id 1
      'e', 'n', '-', 'U', 'S', 0x00,       // Language
      0x14, 'E', 0, 'n', 0, 'g', 0, 0, 0,  // id 1
      0x14, 'A', 0, 0, 0,                  // id 2
      0x14, 'B', 0, 0, 0,                  // id 3
      0x14, 'C', 0, 0, 0,                  // id 4
      0x14, 'D', 0, 0, 0,                  // id 5
      0x00,                                // END
      // fr-FR: Length 70
      0x46, 0x00, 0x00, 0x04,
      0x34, 0x00, 0x00, 0x00,
      0x34, 0x00, 0x00, 0x00,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x01, 0x00,
      'f', 'r', '-', 'F', 'R', 0x00,
      0x14, 'F', 0, 'r', 0, 0, 0,          // id 1
      0x21, 0x02, 0x00,                    // SKIP2: ids 2 and 3
      0x14, 0xE9, 0x00, 0x09, 0x00, 0, 0,  // id 4
      // id 5 is missing at the end: no block
      0x00,  // END
  };
  // clang-format on
  EXPECT_EQ(MustBuild(Source), Expected);
}

// A gap of 300 does not fit in one byte (300 is 0x012C), so the count has to use both bytes of the
// SKIP2 field.
TEST(StrPkgLayout, LongGapUsesSixteenBitSkipCount) {
  // 300 ids that fr-FR lacks, between its language name and its one string.
  std::string Text = "#langname STR_LANG\n#langdef en-US \"E\"\n#langdef fr-FR \"F\"\n";
  for (int I = 0; I < 300; ++I) {
    Text += "#string STR_S" + std::to_string(I) + " #language en-US \"s" + std::to_string(I) + "\"\n";
  }
  // The indented second line continues STR_LAST, giving the same id a French text. fr-FR thus has
  // ids 1 and 302 and lacks 2 to 301.
  Text += "#string STR_LAST #language en-US \"last\"\n #language fr-FR \"dernier\"\n";
  const StringSource Source = MustParse(Text);
  // One id for the language name, 300 from the loop and one for STR_LAST.
  ASSERT_EQ(Source.Strings.size(), 302u);
  const std::vector<uint8_t> Bytes = MustBuild(Source);
  // fr-FR package: after en-US; blocks start after its 52-byte header and id 1.
  const size_t Fr = 4 + (Le32(Bytes, 4) & 0xFFFFFF);
  // The 52-byte header is 46 fixed bytes plus "fr-FR" and its NUL. The block for id 1 is one type
  // byte and four bytes for "F" with its 16-bit terminator, so the skip block must come next.
  const size_t Skip = Fr + 52 + 1 + 4;
  EXPECT_EQ(Bytes[Skip], 0x21);  // SKIP2
  EXPECT_EQ(Le16(Bytes, Skip + 1), 300u);
  ExpectRoundTrip(Source);
}

TEST(StrPkgLayout, PackageLengthLimitIsTwentyFourBits) {
  // With the two-letter code "en": 49 header + (1 + 2n + 2) string block +
  // 1 END = 53 + 2n bytes, so the largest text fills exactly 0xFFFFFF.
  struct Case {
    size_t Chars;
    bool Fits;
  };
  // This is (16777215 - 53) / 2 = 8388581 with no remainder, so the largest text fills the length
  // field exactly. One more character makes 16777217 bytes, which needs a 25th bit.
  const size_t Largest = (0xFFFFFF - 53) / 2;
  for (const Case &C : {Case{Largest, true}, Case{Largest + 1, false}}) {
    SCOPED_TRACE(C.Chars);
    StringSource Source;
    Source.Languages.push_back({"en", 1});
    // The source is built by hand, with one language and one string, so that the package size
    // depends on nothing but the text length.
    Source.Strings.push_back({"STR_LANG", 1, {std::u16string(C.Chars, u'x')}});
    std::string Error;
    std::optional<std::vector<uint8_t>> Bytes = strpkg::BuildStringArray(Source, Error);
    ASSERT_EQ(Bytes.has_value(), C.Fits) << Error;
    if (C.Fits) {
      // The type byte 0x04 must survive with all 24 length bits set. A longer length that was not
      // refused would carry into it.
      EXPECT_EQ(Le32(*Bytes, 4), 0x04FFFFFFu);
      // The 24-bit limit applies to each package, not to the array: the leading length is a full
      // 32-bit value and may go beyond it.
      EXPECT_EQ(Le32(*Bytes, 0), 4u + 0xFFFFFFu);
    } else {
      // The message has to name the language whose package is too large.
      EXPECT_NE(Error.find("en package"), std::string::npos) << Error;
    }
  }
}

TEST(StrPkgLayout, RejectsInconsistentHandBuiltSources) {
  // Sources need not come from the parser; a malformed one must fail, not
  // read past its vectors.
  StringSource NoLanguages;
  StringSource ShortSlots;
  ShortSlots.Languages = {{"en-US", 1}, {"fr-FR", 2}};
  // Two languages are declared but the string has a single text slot, so a builder that trusted
  // the language count would index Texts[1] past the end.
  ShortSlots.Strings.push_back({"STR_LANG", 1, {u"English"}});
  StringSource BadCode;
  // The space makes the code invalid, while the slot count matches the one language, so only the
  // code check can refuse this source.
  BadCode.Languages = {{"en US", 1}};
  BadCode.Strings.push_back({"STR_LANG", 1, {u"English"}});
  struct Case {
    const StringSource *Src;
    const char *MessagePart;
  };
  for (const Case &C : {Case{&NoLanguages, "no languages"}, Case{&ShortSlots, "language slots"},
                        Case{&BadCode, "invalid language code"}}) {
    SCOPED_TRACE(C.MessagePart);
    std::string Error;
    EXPECT_FALSE(strpkg::BuildStringArray(*C.Src, Error).has_value());
    EXPECT_NE(Error.find(C.MessagePart), std::string::npos) << Error;
  }
}

// One source combines a byte order mark, CRLF line ends, trailing blanks, a comment between
// strings, all the escapes used here and a name that is taken up again later.
TEST(StrPkgParse, EscapesBomCrLfAndRepeatedNames) {
  const StringSource Source = MustParse(
      "\xEF\xBB\xBF// comment\r\n"
      "#langname STR_LANG\r\n"
      "#langdef en-US \"English\"\r\n"
      "\t#langdef ja-JP \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"\r\n"
      "#string STR_A #language en-US \"q\\\"b\\\\s\\nn\\rr\\tt\"  \r\n"
      "  // comment between continuation lines\r\n"
      "#string STR_B #language en-US \"\"\r\n"
      "#string STR_A #language ja-JP \"\xEF\xBC\x81\"\r\n");
  ASSERT_EQ(Source.Languages.size(), 2u);
  EXPECT_EQ(Source.Languages[1].Code, "ja-JP");
  ASSERT_EQ(Source.Strings.size(), 3u);
  EXPECT_EQ(Source.IdOf("STR_LANG"), 1);
  // STR_A appears again after STR_B to add its Japanese text. It keeps the id from its first
  // appearance and creates no fourth string.
  EXPECT_EQ(Source.IdOf("STR_A"), 2);
  EXPECT_EQ(Source.IdOf("STR_B"), 3);
  // Ids start at 1, so 0 is free to mean that the name is unknown.
  EXPECT_EQ(Source.IdOf("STR_NONE"), 0);
  // The quoted text of a #langdef becomes that language's text for the #langname string, which is
  // why id 1 has a text in each language.
  EXPECT_EQ(*Source.Strings[0].Texts[1], u"日本語");
  EXPECT_EQ(*Source.Strings[1].Texts[0], u"q\"b\\s\nn\rr\tt");
  EXPECT_EQ(*Source.Strings[1].Texts[1], u"！");
  // An empty quoted text is a text that is present, whereas the language that was never given for
  // STR_B has no value at all. The builder treats them differently: one is a string block, the
  // other a gap.
  EXPECT_EQ(*Source.Strings[2].Texts[0], u"");
  EXPECT_FALSE(Source.Strings[2].Texts[1].has_value());
  ExpectRoundTrip(Source);
}

// One malformed source with the diagnostic it must give. Name also becomes the test's name suffix,
// so it has to be unique and use only characters that gtest accepts.
struct BadSource {
  const char *Name;
  std::string Text;
  int Line;
  const char *MessagePart;
};

// Every case sits after valid lines so that the line number is not trivially 1.
const std::string kPrologue =
    "#langname STR_LANG\n"
    "#langdef en-US \"English\"\n"
    "#langdef fr-FR \"Fran\xC3\xA7"
    "ais\"\n"
    "#string STR_OK #language en-US \"ok\"\n";  // line 4

class StrPkgBadSource : public testing::TestWithParam<BadSource> {};

// The parser must return no source and fill in the file name exactly as it was passed. The message
// is matched by a fragment, so its wording may change around that part.
TEST_P(StrPkgBadSource, ReportsFileLineAndMessage) {
  const BadSource &Case = GetParam();
  Diagnostic Error;
  const std::optional<StringSource> Source = strpkg::ParseStringSource(Case.Text, "dir/x.uni", Error);
  ASSERT_FALSE(Source.has_value());
  EXPECT_EQ(Error.File, "dir/x.uni");
  EXPECT_EQ(Error.Line, Case.Line);
  EXPECT_NE(Error.Message.find(Case.MessagePart), std::string::npos) << Error.Message;
  // The printed form is file, line and message joined by colons. It is built from the reported
  // message, so only the format is tested here.
  EXPECT_EQ(Error.ToString(), "dir/x.uni:" + std::to_string(Case.Line) + ": " + Error.Message);
}

// A leading blank line or a valid line before the faulty one moves the expected line from 5 to 6,
// which shows that the parser counts lines it skips and continuation lines. NoLanguages has no
// faulty line to point at and expects 3, the last line of its text.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrPkgBadSource,
    testing::Values(
        BadSource{"UnknownEscape", kPrologue + "#string STR_X #language en-US \"a\\qb\"\n", 5, "unknown escape"},
        BadSource{"OutsideBmp", kPrologue + "\n#string STR_X #language en-US \"\xF0\x9F\x98\x80\"\n", 6,
                  "Basic Multilingual Plane"},
        BadSource{"InvalidUtf8", kPrologue + "#string STR_X #language en-US \"\xC3(\"\n", 5, "invalid UTF-8"},
        BadSource{"EncodedSurrogate", kPrologue + "#string STR_X #language en-US \"\xED\xA0\x80\"\n", 5,
                  "invalid UTF-8"},
        BadSource{"OverlongUtf8", kPrologue + "#string STR_X #language en-US \"\xE0\x80\xAF\"\n", 5, "invalid UTF-8"},
        BadSource{"RawControlCharacter", kPrologue + "#string STR_X #language en-US \"a\tb\"\n", 5,
                  "control character"},
        BadSource{"UnknownLanguage", kPrologue + "#string STR_X #language de-DE \"x\"\n", 5, "unknown language"},
        BadSource{"UnknownLanguageOnContinuation",
                  kPrologue + "#string STR_X #language en-US \"x\"\n  #language de-DE \"x\"\n", 6, "unknown language"},
        BadSource{"DuplicateIdLanguage",
                  kPrologue + "#string STR_X #language en-US \"x\"\n#string STR_X #language en-US \"y\"\n", 6,
                  "duplicate en-US"},
        BadSource{"DuplicateOnContinuation",
                  kPrologue + "#string STR_X #language fr-FR \"x\"\n #language fr-FR \"y\"\n", 6, "duplicate fr-FR"},
        BadSource{"LanguageNameIdRedefined", kPrologue + "#string STR_LANG #language fr-FR \"x\"\n", 5,
                  "duplicate fr-FR"},
        BadSource{"MissingClosingQuote", kPrologue + "#string STR_X #language en-US \"abc\n", 5,
                  "missing closing quote"},
        BadSource{"EscapedClosingQuote", kPrologue + "#string STR_X #language en-US \"abc\\\"\n", 5,
                  "missing closing quote"},
        BadSource{"BackslashAtEndOfLine", kPrologue + "#string STR_X #language en-US \"abc\\\n", 5,
                  "missing closing quote"},
        BadSource{"LanguageBeforeString", "#langname STR_LANG\n#langdef en-US \"E\"\n#language en-US \"x\"\n", 3,
                  "#language before any #string"},
        BadSource{"TextAfterClosingQuote", kPrologue + "#string STR_X #language en-US \"x\" // note\n", 5,
                  "after the closing quote"},
        BadSource{"SecondQuotedText", kPrologue + "#string STR_X #language en-US \"a\" \"b\"\n", 5,
                  "after the closing quote"},
        BadSource{"TextAfterLangdefQuote", "#langname STR_LANG\n#langdef en-US \"a\" b\n", 2,
                  "after the closing quote"},
        BadSource{"NoQuotedText", kPrologue + "#string STR_X #language en-US x\n", 5, "expected a quoted text"},
        BadSource{"MissingLanguageKeyword", kPrologue + "#string STR_X en-US \"x\"\n", 5, "expected #language"},
        BadSource{"UnknownDirective", kPrologue + "#strng STR_X #language en-US \"x\"\n", 5, "unknown directive"},
        BadSource{"HashComment", kPrologue + "# not a comment\n", 5, "unknown directive"},
        BadSource{"StrayText", kPrologue + "STR_X \"x\"\n", 5, "expected a directive"},
        BadSource{"InvalidStringName", kPrologue + "#string str_x #language en-US \"x\"\n", 5, "invalid string name"},
        BadSource{"LangdefBeforeLangname", "// c\n#langdef en-US \"E\"\n", 2, "#langdef before #langname"},
        BadSource{"LangnameTwice", "#langname STR_LANG\n#langname STR_LANG2\n", 2, "#langname given twice"},
        BadSource{"DuplicateLangdef", "#langname STR_LANG\n#langdef en-US \"E\"\n#langdef en-US \"F\"\n", 3,
                  "already declared at line 2"},
        BadSource{"InvalidLanguageCode", "#langname STR_LANG\n#langdef en_US \"E\"\n", 2, "invalid language code"},
        BadSource{"LangdefAfterString", kPrologue + "#langdef de-DE \"Deutsch\"\n", 5, "#langdef after"},
        BadSource{"StringBeforeLangdef", "#langname STR_LANG\n\n#string STR_X #language en-US \"x\"\n", 3,
                  "#string before any #langdef"},
        BadSource{"MissingPrimaryText", kPrologue + "\n#string STR_X #language fr-FR \"x\"\n", 6, "no en-US text"},
        BadSource{"NoLanguages", "// nothing\n#langname STR_LANG\n\n", 3, "no #langdef"}),
    [](const testing::TestParamInfo<BadSource> &Info) { return std::string(Info.param.Name); });

// Two texts are chosen to be awkward inside generated comments: one ends in a backslash, the other
// contains a newline.
TEST(StrPkgGenerate, SourceAndHeaderCarryTheArrayAndIds) {
  const StringSource Source = MustParse(
      "#langname STR_T_LANG\n#langdef en-US \"E\"\n"
      "#string STR_T_PATH #language en-US \"C:\\\\\"\n"  // text ends in a backslash
      "#string STR_T_MSG #language en-US \"line\\nnext\"\n");
  std::string Error;
  const std::optional<strpkg::GeneratedFiles> Files =
      strpkg::GenerateFiles(Source, "TestArray", "test_data.h", "test.uni", Error);
  ASSERT_TRUE(Files.has_value()) << Error;
  // The generated files must describe the same bytes that BuildStringArray gives for this source,
  // so the checks below can compare with Files->Bytes.
  EXPECT_EQ(Files->Bytes, MustBuild(Source));

  const std::string &H = Files->Header;
  EXPECT_NE(H.find("#include \"uefi/base.h\""), std::string::npos);
  EXPECT_NE(H.find("inline constexpr UINT32 TestArraySize = " + std::to_string(Files->Bytes.size()) + ";"),
            std::string::npos);
  EXPECT_NE(H.find("alignas(4) extern const UINT8 TestArray[TestArraySize];"), std::string::npos);
  EXPECT_NE(H.find("inline constexpr UINT16 STR_T_LANG = 1;"), std::string::npos);
  EXPECT_NE(H.find("inline constexpr UINT16 STR_T_PATH = 2;"), std::string::npos);
  EXPECT_NE(H.find("inline constexpr UINT16 STR_T_MSG = 3;"), std::string::npos);
  // A comment line ending in a backslash would splice the next declaration
  // into it; a raw newline in a text would end the comment early.
  std::istringstream Lines(H);
  for (std::string Line; std::getline(Lines, Line);) {
    // The empty test comes first because back() must not be called on an empty string.
    EXPECT_TRUE(Line.empty() || Line.back() != '\\') << Line;
    // A line starting with "next" would mean that the newline in STR_T_MSG was copied raw and the
    // rest of the text fell out of its comment.
    EXPECT_TRUE(Line.rfind("next", 0) != 0) << Line;
  }

  const std::string &S = Files->Source;
  EXPECT_NE(S.find("#include \"uefi/base.h\"\n#include \"test_data.h\""), std::string::npos);
  const size_t Open = S.find("alignas(4) extern const UINT8 TestArray[] = {");
  // Fatal, because substr below would throw if Open were npos.
  ASSERT_NE(Open, std::string::npos);
  // The initializer, read back, is the array byte for byte.
  std::vector<uint8_t> Parsed;
  std::istringstream Body(S.substr(Open));
  std::string OpeningLine;
  // The declaration line holds no bytes, so it is dropped before the items are parsed.
  std::getline(Body, OpeningLine);
  for (std::string Line; std::getline(Body, Line) && Line != "};";) {
    // Comments are cut off first, since their text could contain commas or words that would be
    // taken for items. Without a comment, find gives npos and substr keeps the whole line.
    const size_t Comment = Line.find("//");
    std::istringstream Items(Line.substr(0, Comment));
    for (std::string Item; std::getline(Items, Item, ',');) {
      // The comma at a line's end can leave an item of blanks only, on which stoul would throw.
      if (Item.find_first_not_of(' ') != std::string::npos) {
        Parsed.push_back(static_cast<uint8_t>(std::stoul(Item, nullptr, 16)));
      }
    }
  }
  EXPECT_EQ(Parsed, Files->Bytes);
}

// The array name must be a valid C++ identifier. STR_ARRAY is one, but it is also a string name in
// this source, and both would be declared in the same header.
TEST(StrPkgGenerate, RejectsBadArrayNamesAndCollisions) {
  const StringSource Source =
      MustParse("#langname STR_LANG\n#langdef en-US \"E\"\n#string STR_ARRAY #language en-US \"x\"\n");
  struct Case {
    const char *Array;
    const char *MessagePart;
  };
  for (const Case &C : {Case{"9Array", "invalid array name"}, Case{"My-Array", "invalid array name"},
                        Case{"", "invalid array name"}, Case{"STR_ARRAY", "collides"}}) {
    SCOPED_TRACE(C.Array);
    std::string Error;
    EXPECT_FALSE(strpkg::GenerateFiles(Source, C.Array, "x.h", "x.uni", Error).has_value());
    EXPECT_NE(Error.find(C.MessagePart), std::string::npos) << Error;
  }
}

// ---------------------------------------------------------------------------
// The shipped sources.

class StrPkgShippedSources : public testing::Test {
 protected:
  static StringSource Load(const char *Name) {
    const std::string Path = std::string(ULD_SOURCE_DIR) + "/identity/strings/" + Name;
    Diagnostic Error;
    // The full path is passed as the file name, so a diagnostic points at the shipped file itself.
    std::optional<StringSource> Source = strpkg::ParseStringSource(ReadFile(Path), Path, Error);
    EXPECT_TRUE(Source.has_value()) << Error.ToString();
    return Source.value_or(StringSource{});
  }

  // Ids (1-based) present in each language, by language code.
  static std::map<std::string, std::set<int>> Coverage(const StringSource &Source) {
    std::map<std::string, std::set<int>> Out;
    for (size_t L = 0; L < Source.Languages.size(); ++L) {
      // Taking the reference creates the entry even for a language without a single text, so each
      // declared language shows up in the result.
      std::set<int> &Ids = Out[Source.Languages[L].Code];
      for (size_t I = 0; I < Source.Strings.size(); ++I) {
        // This tests whether a text is present, not whether it has characters; an empty text still
        // counts as covered.
        if (Source.Strings[I].Texts[L]) {
          Ids.insert(static_cast<int>(I + 1));
        }
      }
    }
    return Out;
  }

  // Both ends are included: Range(16, 26) holds 11 ids.
  static std::set<int> Range(int First, int Last) {
    std::set<int> Out;
    for (int I = First; I <= Last; ++I) {
      Out.insert(I);
    }
    return Out;
  }

  // The order is that of declaration, which is also the index into each string's Texts. Comparing
  // the list fixes what Texts[0] to Texts[3] mean in the tests below.
  static std::vector<std::string> Codes(const StringSource &Source) {
    std::vector<std::string> Out;
    for (const strpkg::Language &L : Source.Languages) {
      Out.push_back(L.Code);
    }
    return Out;
  }
};

TEST_F(StrPkgShippedSources, IdentityStringsMatchTheirTable) {
  const StringSource A = Load("identity_strings.uni");
  // Fatal, because the checks below index Strings up to 25.
  ASSERT_EQ(A.Strings.size(), 26u);
  ASSERT_EQ(Codes(A), (std::vector<std::string>{"en-US", "fr-FR", "zh-TW", "ja-JP"}));

  // French has ids 16 to 26 plus 1 and 12, 13 in all; the two Asian languages have the same range
  // plus id 1 only.
  std::set<int> Fr = Range(16, 26);
  Fr.insert({1, 12});
  std::set<int> Cjk = Range(16, 26);
  Cjk.insert(1);
  const std::map<std::string, std::set<int>> Expected = {
      {"en-US", Range(1, 26)}, {"fr-FR", Fr}, {"zh-TW", Cjk}, {"ja-JP", Cjk}};
  EXPECT_EQ(Coverage(A), Expected);

  // Ids 13 and 14 are left out because their texts vary with the build; they are checked below for
  // being non-empty and for their length only.
  const std::map<int, std::u16string> EnUs = {
      {1, u"English"},
      {2, u"EFI Floppy"},
      {3, u"EFI DVD/CDROM"},
      {4, u"EFI Hard Drive"},
      {5, u"EFI USB Device"},
      {6, u"EFI SCSI Device"},
      {7, u"EFI ISCSI Device"},
      {8, u"EFI SD/MMC Card"},
      {9, u"EFI Embedded MMC Device"},
      {10, u"EFI Misc Device"},
      {11, u"EFI Network"},
      {12, u"Missing String"},
      {15, u"05.05.15"},
      {16, u"Pelmarock Version"},
      {17, u"BIOS Build Date"},
      {18, u"Processor Type"},
      {19, u"System Memory Speed"},
      {20, u"Do you want to recovery ROM part? (Caution: Not every OS is bootable in Recovery Mode.)"},
      {21, u"Flash Status"},
      {22, u"YES,this choice will flash Rom part."},
      {23, u"NO, abort Recovery mode and restart system."},
      {24, u"NO, boot to OS now."},
      {25, u"Rebooting !"},
      {26, u"% of the system memory tested OK"},
  };
  for (const auto &[Id, Text] : EnUs) {
    // Ids count from 1 and the vector from 0, and Texts[0] is the en-US text.
    EXPECT_EQ(*A.Strings[Id - 1].Texts[0], Text) << "id " << Id;
  }
  // Build-time version and product name, rewritten at load.
  EXPECT_FALSE(A.Strings[12].Texts[0]->empty());
  EXPECT_LE(A.Strings[12].Texts[0]->size(), 24u);
  EXPECT_FALSE(A.Strings[13].Texts[0]->empty());
  EXPECT_LE(A.Strings[13].Texts[0]->size(), 25u);

  for (size_t L = 0; L < A.Languages.size(); ++L) {
    SCOPED_TRACE(A.Languages[L].Code);
    // Index 25 is id 26, the memory test message, which has a text in all four languages.
    const std::u16string &Memory = *A.Strings[25].Texts[L];
    EXPECT_EQ(Memory.substr(0, 1), u"%");  // appended to a number
    // Id 16 must keep the product name untranslated in each language.
    EXPECT_NE(A.Strings[15].Texts[L]->find(u"Pelmarock"), std::u16string::npos);
  }
  EXPECT_EQ(*A.Strings[0].Texts[1], u"Français");
  EXPECT_EQ(*A.Strings[0].Texts[3], u"日本語");
  ExpectRoundTrip(A);
}

TEST_F(StrPkgShippedSources, BootMaintStringsHaveTheirLanguageCoverage) {
  const StringSource B = Load("bootmaint_strings.uni");
  ASSERT_EQ(Codes(B), (std::vector<std::string>{"en-US", "fr-FR", "zh-TW", "ja-JP"}));
  const std::map<std::string, std::set<int>> Ids = Coverage(B);
  EXPECT_EQ(B.Strings.size(), 175u);
  EXPECT_EQ(Ids.at("en-US"), Range(1, 175));
  // Four of the 175 ids have no French text. Only the number is fixed here, not which ids they
  // are.
  EXPECT_EQ(Ids.at("fr-FR").size(), 171u);
  EXPECT_EQ(Ids.at("zh-TW").size(), 3u);
  EXPECT_EQ(Ids.at("ja-JP").size(), 3u);
  // Both languages must cover the same three ids, one of which is id 1, the language name.
  EXPECT_EQ(Ids.at("zh-TW"), Ids.at("ja-JP"));
  EXPECT_EQ(Ids.at("zh-TW").count(1), 1u);
  for (const strpkg::StringDef &Def : B.Strings) {
    // Coverage counts an empty text as present, so the en-US texts are checked separately for
    // having content.
    EXPECT_FALSE(Def.Texts[0]->empty()) << Def.Name;
  }
  ExpectRoundTrip(B);
}

TEST_F(StrPkgShippedSources, BothGenerateAndTheirNamesDoNotCollide) {
  const StringSource A = Load("identity_strings.uni");
  const StringSource B = Load("bootmaint_strings.uni");
  std::set<std::string> Names;
  for (const StringSource *Source : {&A, &B}) {
    for (const strpkg::StringDef &Def : Source->Strings) {
      // insert reports false in .second when the name is already in the set. The set is shared by
      // both sources because each name becomes a constant in a generated header, and two constants
      // of one name would clash where both headers are included.
      EXPECT_TRUE(Names.insert(Def.Name).second) << Def.Name << " is defined in both sources";
    }
  }
  std::string Error;
  // Generation also checks the array name against the string names, so this covers the two array
  // names used here as well as the sources.
  EXPECT_TRUE(strpkg::GenerateFiles(A, "IdentityStringsArray", "a.h", "a.uni", Error).has_value()) << Error;
  EXPECT_TRUE(strpkg::GenerateFiles(B, "BootMaintStringsArray", "b.h", "b.uni", Error).has_value()) << Error;
}

}  // namespace
