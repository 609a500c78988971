// Print engine: the directive grammar and every conversion against known
// texts, truncation at every buffer size, and decimal/hexadecimal output
// against the host C library where the two define the same result.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "print/print.h"

namespace {

// Must equal the number of A[] elements that PrintArgs spells out in its call.
constexpr size_t kMaxArgs = 12;
// Not NUL, so even a stray terminator behind the buffer is noticed.
constexpr CHAR8 kGuard = 0x5A;

// Widens a pointer to the 64-bit slot the engine reads, also where pointers are narrower.
UINT64 Ptr(const void *Pointer) { return static_cast<UINT64>(reinterpret_cast<uintptr_t>(Pointer)); }
// Keeps the two's complement pattern over all 64 bits: -1 becomes 0xFFFFFFFFFFFFFFFF, which "%x"
// cuts to eight F digits and "%lx" prints in full.
UINT64 Neg(INT64 Value) { return static_cast<UINT64>(Value); }

// Every argument is passed as one 64-bit slot, as driver callers do.
UINTN PrintArgs(CHAR8 *Buffer, UINTN Size, const char *Format, const std::vector<UINT64> &Args) {
  // Unused slots stay 0. The call passes all twelve whatever the format, so a directive that takes
  // one slot too many reads a defined zero and fails the comparison instead of reading stray
  // memory.
  std::array<UINT64, kMaxArgs> A{};
  EXPECT_LE(Args.size(), kMaxArgs);
  std::copy(Args.begin(), Args.end(), A.begin());
  return PrintToAsciiBuffer(Buffer, Size, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10],
                            A[11]);
}

// Runs one print into a buffer followed by guard bytes; fails if anything is
// written past BufferSize.
struct Printed {
  // Built from Count and not from the terminator, so a NUL character inside the output is kept and
  // can be compared.
  std::string Text;
  UINTN Count;
};
Printed PrintGuarded(const char *Format, const std::vector<UINT64> &Args, UINTN Size) {
  // Sixteen more bytes than the engine is told about; these hold the guard and are checked from
  // index Size on.
  std::vector<CHAR8> Buffer(Size + 16, kGuard);
  UINTN Count = PrintArgs(Buffer.data(), Size, Format, Args);
  for (size_t I = Size; I < Buffer.size(); I++) {
    EXPECT_EQ(Buffer[I], kGuard) << "write past the buffer at " << I << " for \"" << Format << "\"";
  }
  // A buffer of size 0 has no room for a terminator, so the checks below do not apply:
  // Buffer[Count] would be a guard byte.
  if (Size == 0) {
    return {std::string(), Count};
  }
  // The count leaves out the terminator, which must still fit, so it is at most Size - 1. A cut
  // text reports what was stored, not the length the full text would have had.
  EXPECT_LT(Count, Size);
  EXPECT_EQ(Buffer[Count], '\0');
  return {std::string(Buffer.data(), Count), Count};
}

// Objects that pointer conversions refer to.
const CHAR8 kAbcdef[] = "abcdef";
const CHAR8 kAbc[] = "abc";
const CHAR8 kEmpty[] = "";
// Longer than one eight-character word.
const CHAR8 kLong[] = "abcdefghijklmnop";
// Has no terminator, so it may only be printed with a precision of at most 3; the engine must then
// stop by count and not look for a NUL.
const CHAR8 kUnterminated[3] = {'x', 'y', 'z'};
const CHAR16 kWide[] = u"wide";
const CHAR16 kWideHigh[] = {0x00E9, 0x4E2D, 0x0141, 0};  // low bytes E9 2D 41
const EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const EFI_GUID kSmallGuid = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 0x4}};
// Year, month, day, hour, minute, second and so on. The "%t" text puts month and day first and
// leaves out the seconds, so 59 does not appear in "03/07/2024  09:05".
const EFI_TIME kTime = {2024, 3, 7, 9, 5, 59, 0, 123, 0, 0, 0};
// Fields wider than their two or four digits are not cut.
const EFI_TIME kWideTime = {65535, 123, 7, 200, 0, 0, 0, 0, 0, 0, 0};
// A GUID one byte into a buffer, as it sits inside packed structures.
struct MisalignedGuid {
  // One leading byte and the 16 bytes of a GUID.
  UINT8 Bytes[17];
  MisalignedGuid() {
    Bytes[0] = 0xEE;
    std::memcpy(&Bytes[1], &kGuid, sizeof(kGuid));
  }
};
const MisalignedGuid kMisaligned;

// One row of the table: the format, its argument slots in the order the directives consume them,
// and what must come out.
struct PrintCase {
  const char *Name;
  const char *Format;
  std::vector<UINT64> Args;
  // Counts the terminator, so 4 leaves room for three characters.
  UINTN BufferSize;
  std::string Expected;
  // Checked apart from the text, as callers rely on the returned number. It counts characters as
  // stored: "a\nb" gives 4 because the line feed becomes two.
  UINTN Count;
};

// Lets the test framework print the row's name on a failure instead of a dump of its bytes.
std::ostream &operator<<(std::ostream &Stream, const PrintCase &Case) { return Stream << Case.Name; }

class PrintTableTest : public ::testing::TestWithParam<PrintCase> {};

// The guard and terminator checks of PrintGuarded run for each row too, so a row tests more than
// its text.
TEST_P(PrintTableTest, ProducesExpectedText) {
  const PrintCase &Case = GetParam();
  Printed Out = PrintGuarded(Case.Format, Case.Args, Case.BufferSize);
  EXPECT_EQ(Out.Text, Case.Expected);
  EXPECT_EQ(Out.Count, Case.Count);
}

// Padding and precision work in two steps. "%08.3d" of 42 first becomes "042" by precision; the
// explicit precision cancels the zero flag, so five spaces fill the width of 8. "%8X" of 31 pads
// with zeros even without the flag, yet "%8.3X" gives "01F" behind five spaces. A comma drops both
// zero padding and precision: "%,.5d" of 12 stays "12". The longest number is the lowest 64-bit
// value with commas: 19 digits, 6 commas and a sign make 26.
const std::vector<PrintCase> kPrintCases = {
    // Literals and line ends.
    {"Plain", "plain text", {}, 64, "plain text", 10},
    {"LineFeedBecomesCrLf", "a\nb", {}, 64, "a\r\nb", 4},
    {"LineFeedThenCr", "a\n\rb", {}, 64, "a\r\nb", 4},
    {"CrThenLineFeed", "a\r\nb", {}, 64, "a\r\nb", 4},
    {"LoneCr", "a\rb", {}, 64, "a\rb", 3},
    {"TwoLineFeeds", "\n\n", {}, 64, "\r\n\r\n", 4},
    {"CrLfCrLf", "\r\n\r\n", {}, 64, "\r\n\r\n", 4},
    {"DirectiveLineFeed", "x%\ny", {}, 64, "x\r\ny", 4},
    {"DirectiveCr", "x%\ry", {}, 64, "x\ry", 3},
    {"HighByteLiteral", "\xE9t\xE9", {}, 64, "\xE9t\xE9", 3},
    // Directive grammar.
    {"PercentPercent", "100%%", {}, 64, "100%", 4},
    {"LonePercentAtEnd", "100%", {}, 64, "100", 3},
    {"WidthAtEndPads", "a%5", {}, 64, "a     ", 6},
    {"LeftWidthAtEndPads", "a%-3", {}, 64, "a   ", 4},
    {"PrecisionAtEndEmpty", "a%.3", {}, 64, "a", 1},
    {"UIsNoConversion", "%u", {7}, 64, "u", 1},
    {"IIsNoConversion", "%i|%d", {7}, 64, "i|7", 3},
    {"UnknownTakesNoArgument", "%hd|%d", {7}, 64, "hd|7", 4},
    {"UnknownHonoursWidth", "%5|", {}, 64, "    |", 5},
    {"UnknownLeftJustified", "%-3|", {}, 64, "|  ", 3},
    {"FlagsAnyOrder", "%5-d|", {42}, 64, "42   |", 6},
    {"LaterWidthWins", "%9-5d|", {42}, 64, "42   |", 6},
    {"LaterPrecisionWins", "%.2.4d", {42}, 64, "0042", 4},
    {"BarePrecisionIsOne", "%.d", {0}, 64, "0", 1},
    {"BarePrecisionCutsString", "%.a", {Ptr(kAbc)}, 64, "a", 1},
    {"StarWidth", "%*d", {5, 42}, 64, "   42", 5},
    {"StarWidthLeft", "%-*d|", {5, 42}, 64, "42   |", 6},
    {"StarPrecision", "%.*d", {4, 7}, 64, "0007", 4},
    {"StarWidthAndPrecision", "%*.*d", {6, 3, 7}, 64, "   007", 6},
    {"ZeroThenStarWidth", "%0*d", {5, 42}, 64, "00042", 5},
    {"RepeatedLong", "%lld", {Neg(-5000000000LL)}, 64, "-5000000000", 11},
    // Decimal.
    {"Zero", "%d", {0}, 64, "0", 1},
    {"ZeroPrecisionZero", "%.0d", {0}, 64, "", 0},
    {"ZeroPrecisionZeroPlus", "%+.0d", {0}, 64, "+", 1},
    {"ZeroPrecisionZeroWidth", "%3.0d|", {0}, 64, "   |", 4},
    {"ZeroPad2Small", "%02d", {5}, 64, "05", 2},
    {"ZeroPad2Wide", "%02d", {123}, 64, "123", 3},
    {"ZeroPad4", "%04d", {15}, 64, "0015", 4},
    {"NegWidth", "%5d", {Neg(-42)}, 64, "  -42", 5},
    {"NegZeroPad", "%05d", {Neg(-42)}, 64, "-0042", 5},
    {"NegPrecision", "%.5d", {Neg(-42)}, 64, "-00042", 6},
    {"NegLeft", "%-5d|", {Neg(-42)}, 64, "-42  |", 6},
    {"ZeroPadIgnoredWhenLeft", "%-05d|", {42}, 64, "42   |", 6},
    {"ZeroPadIgnoredWithPrecision", "%08.3d", {42}, 64, "     042", 8},
    {"PlusPrefix", "%+d", {42}, 64, "+42", 3},
    {"PlusZeroPad", "%+05d", {42}, 64, "+0042", 5},
    {"SpacePrefix", "% d", {42}, 64, " 42", 3},
    {"PlusBeatsSpace", "% +d", {42}, 64, "+42", 3},
    {"PlusBeatsSpaceReversed", "%+ d", {42}, 64, "+42", 3},
    {"NegativeIgnoresPlus", "%+d", {Neg(-42)}, 64, "-42", 3},
    {"Low32SignExtended", "%d", {0xFFFFFFFFull}, 64, "-1", 2},
    {"UpperHalfIgnored", "%d", {0x100000005ull}, 64, "5", 1},
    {"Int32Min", "%d", {0x80000000ull}, 64, "-2147483648", 11},
    {"LongUsesWholeSlot", "%ld", {0xFFFFFFFFull}, 64, "4294967295", 10},
    {"LongNegative", "%Ld", {Neg(-1)}, 64, "-1", 2},
    {"Int64Min", "%ld", {0x8000000000000000ull}, 64, "-9223372036854775808", 20},
    {"Int64Max", "%ld", {0x7FFFFFFFFFFFFFFFull}, 64, "9223372036854775807", 19},
    // Comma grouping.
    {"Comma7", "%,d", {1234567}, 64, "1,234,567", 9},
    {"CommaNeg", "%,d", {Neg(-1234)}, 64, "-1,234", 6},
    {"CommaIgnoresZeroPad", "%,08d", {1234}, 64, "   1,234", 8},
    {"Comma3", "%,d", {123}, 64, "123", 3},
    {"Comma4", "%,d", {1000}, 64, "1,000", 5},
    {"Comma6", "%,d", {123456}, 64, "123,456", 7},
    {"CommaWidth3", "%,6d", {123}, 64, "   123", 6},
    {"CommaWidth6", "%,9d", {123456}, 64, "  123,456", 9},
    {"CommaZero", "%,d", {0}, 64, "0", 1},
    {"CommaResetsPrecision", "%,.5d", {12}, 64, "12", 2},
    {"CommaResetsZeroPrecision", "%,.0d", {0}, 64, "0", 1},
    {"CommaWidthLeft", "%-,9d|", {1234}, 64, "1,234    |", 10},
    {"CommaPlus", "%+,d", {1234}, 64, "+1,234", 6},
    {"CommaInt64Max", "%,ld", {0x7FFFFFFFFFFFFFFFull}, 64, "9,223,372,036,854,775,807", 25},
    {"CommaInt64Min", "%,ld", {0x8000000000000000ull}, 64, "-9,223,372,036,854,775,808", 26},
    {"CommaNotForHex", "%,x", {0x12345}, 64, "12345", 5},
    // Hexadecimal and pointers.
    {"HexMinusOne", "%x", {Neg(-1)}, 64, "FFFFFFFF", 8},
    {"HexLongMinusOne", "%lx", {Neg(-1)}, 64, "FFFFFFFFFFFFFFFF", 16},
    {"HexUpperDigits", "%x", {0xABCDEF}, 64, "ABCDEF", 6},
    {"HexLow32Only", "%x", {0x10000001Full}, 64, "1F", 2},
    {"HexLong", "%lx", {0x10000001Full}, 64, "10000001F", 9},
    {"HexZero", "%x", {0}, 64, "0", 1},
    {"HexWidthSpaces", "%8x", {31}, 64, "      1F", 8},
    {"HexZeroPad", "%08X", {31}, 64, "0000001F", 8},
    {"BigXZeroPadsWithWidth", "%8X", {31}, 64, "0000001F", 8},
    {"BigXNoWidth", "%X", {31}, 64, "1F", 2},
    {"BigXLeft", "%-8X|", {31}, 64, "1F      |", 9},
    {"BigXPrecision", "%8.3X", {31}, 64, "     01F", 8},
    {"HexPlusStays", "%+x", {31}, 64, "+1F", 3},
    {"HexSpaceStays", "% x", {31}, 64, " 1F", 3},
    {"HexPlusZeroPad", "%+06x", {31}, 64, "+0001F", 6},
    {"Pointer", "%p", {31}, 64, "1F", 2},
    {"PointerWholeSlot", "%p", {0x123456789ull}, 64, "123456789", 9},
    {"PointerWidthZeroPads", "%16p", {0xDEAD}, 64, "000000000000DEAD", 16},
    {"PointerClearsPlus", "%+ p", {31}, 64, "1F", 2},
    // Characters.
    {"Char", "%c", {'A'}, 64, "A", 1},
    {"CharLow8Bits", "%c", {0x263A}, 64, ":", 1},
    {"CharLow16Bits", "%c", {0x10041}, 64, "A", 1},
    // A NUL character is no text; the default precision of 1 pads it.
    {"CharNulIsNotWritten", "a%cb", {0}, 64, "a b", 3},
    // Only the low 8 bits are stored, even when they are 0.
    {"CharLow8BitsZero", "a%cb", {0x4100}, 64, std::string("a\0b", 3), 3},
    {"CharWidth", "%3c", {'x'}, 64, "  x", 3},
    {"CharLeft", "%-3c|", {'x'}, 64, "x  |", 4},
    // Strings.
    {"Ascii", "%a", {Ptr(kAbcdef)}, 64, "abcdef", 6},
    {"AsciiPrecisionCuts", "%.3a", {Ptr(kAbcdef)}, 64, "abc", 3},
    {"AsciiPrecisionPadsLeft", "%.8a", {Ptr(kAbc)}, 64, "     abc", 8},
    {"AsciiLeft", "%-6a|", {Ptr(kAbc)}, 64, "abc   |", 7},
    {"AsciiWidth", "%6a", {Ptr(kAbc)}, 64, "   abc", 6},
    {"AsciiWidthBelowLength", "%2a", {Ptr(kAbcdef)}, 64, "abcdef", 6},
    {"AsciiWidthAndPrecision", "%6.2a|", {Ptr(kAbcdef)}, 64, "    ab|", 7},
    {"AsciiEmptyWidth", "%5a|", {Ptr(kEmpty)}, 64, "     |", 6},
    {"AsciiPrecisionStopsReading", "%.3a", {Ptr(kUnterminated)}, 64, "xyz", 3},
    {"AsciiZeroFlagPadsSpaces", "%06a", {Ptr(kAbc)}, 64, "   abc", 6},
    {"AsciiLong", "%a|", {Ptr(kLong)}, 64, "abcdefghijklmnop|", 17},
    {"AsciiNull", "%a", {0}, 64, "<null string>", 13},
    {"AsciiNullPrecision", "%.5a", {0}, 64, "<null", 5},
    {"Wide", "%s", {Ptr(kWide)}, 64, "wide", 4},
    {"WideUpperS", "%S", {Ptr(kWide)}, 64, "wide", 4},
    {"WidePrecision", "%.2s", {Ptr(kWide)}, 64, "wi", 2},
    {"WideLow8Bits", "%s", {Ptr(kWideHigh)}, 64, "\xE9-A", 3},
    {"WideNull", "%s", {0}, 64, "<null string>", 13},
    {"WideUpperSNull", "%S", {0}, 64, "<null string>", 13},
    // GUIDs.
    {"Guid", "%g", {Ptr(&kGuid)}, 64, "12345678-9ABC-DEF0-0123-456789ABCDEF", 36},
    {"GuidZeroPadded", "%g", {Ptr(&kSmallGuid)}, 64, "00000001-0002-0003-0000-000000000004", 36},
    {"GuidMisaligned", "%g", {Ptr(&kMisaligned.Bytes[1])}, 64, "12345678-9ABC-DEF0-0123-456789ABCDEF", 36},
    {"GuidPrecision", "%.8g", {Ptr(&kGuid)}, 64, "12345678", 8},
    {"GuidWidth", "%40g", {Ptr(&kGuid)}, 64, "    12345678-9ABC-DEF0-0123-456789ABCDEF", 40},
    {"GuidNull", "%g", {0}, 64, "<null guid>", 11},
    // Times.
    {"Time", "%t", {Ptr(&kTime)}, 64, "03/07/2024  09:05", 17},
    {"TimeWideFields", "%t", {Ptr(&kWideTime)}, 64, "123/07/65535  200:00", 20},
    {"TimeNull", "%t", {0}, 64, "<null time>", 11},
    // Status codes.
    {"StatusSuccess", "%r", {EFI_SUCCESS}, 64, "Success", 7},
    {"StatusWarning1", "%r", {EFI_WARN_UNKNOWN_GLYPH}, 64, "Warning Unknown Glyph", 21},
    {"StatusWarning5", "%r", {EFI_WARN_STALE_DATA}, 64, "Warning Stale Data", 18},
    {"StatusWarning6Unnamed", "%r", {6}, 64, "00000006", 8},
    {"StatusLoadError", "%r", {EFI_LOAD_ERROR}, 64, "Load Error", 10},
    {"StatusNotFound", "%r", {EFI_NOT_FOUND}, 64, "Not Found", 9},
    {"StatusReserved29", "%r", {EFIERR(29)}, 64, "Reserved (29)", 13},
    {"StatusCompromised", "%r", {EFI_COMPROMISED_DATA}, 64, "Compromised Data", 16},
    {"StatusError34Unnamed", "%r", {EFIERR(34)}, 64, "00000022", 8},
    {"StatusErrorCode0Unnamed", "%r", {EFIERR(0)}, 64, "00000000", 8},
    {"StatusCodeWithoutTopBit", "%r", {14}, 64, "0000000E", 8},
    {"StatusUnnamedLow32", "%r", {0x1234567800000010ull}, 64, "00000010", 8},
    {"StatusWidth", "%12r|", {EFI_SUCCESS}, 64, "     Success|", 13},
    {"StatusPrecision", "%.3r", {EFI_NOT_FOUND}, 64, "Not", 3},
    // Several directives consume their slots in order.
    {"Mixed", "%a=%d (%x) %r", {Ptr(kAbc), 10, 255, EFI_ABORTED}, 64, "abc=10 (FF) Aborted", 19},
    {"DateFormat", "%02d/%02d/%04d", {5, 5, 2015}, 64, "05/05/2015", 10},
    // Small buffers.
    {"SizeOne", "abc", {}, 1, "", 0},
    {"CutsAtLimit", "abcdef", {}, 4, "abc", 3},
    {"CutsInsidePadding", "%5d", {42}, 3, "  ", 2},
    {"CutsInsideLineEnd", "a\nb", {}, 3, "a\r", 2},
    {"CutsInsideNestedGuid", "%g", {Ptr(&kGuid)}, 10, "12345678-", 9},
    // Cuts inside and at the end of the eight-character steps of a text, of
    // a literal run and of digits.
    {"CutsInsideSecondWord", "%a", {Ptr(kLong)}, 10, "abcdefghi", 9},
    {"CutsAtFirstWordEnd", "%a", {Ptr(kLong)}, 9, "abcdefgh", 8},
    {"LiteralRunFillsBuffer", "abcdefgh%d", {5}, 9, "abcdefgh", 8},
    {"CutsInsideDecimal", "%d", {1234567890}, 5, "1234", 4},
    {"CutsInsideLongHex", "%lx", {0x0123456789ABCDEFull}, 12, "123456789AB", 11},
    {"CutsInsideRightPadding", "%-8a|", {Ptr(kAbc)}, 6, "abc  ", 5},
};

// The row name becomes part of the test name, so each must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Conversions, PrintTableTest, ::testing::ValuesIn(kPrintCases),
                         [](const ::testing::TestParamInfo<PrintCase> &Info) { return std::string(Info.param.Name); });

TEST(PrintEngine, SizeZeroLeavesBufferUntouched) {
  CHAR8 Buffer[8];
  std::memset(Buffer, kGuard, sizeof(Buffer));
  // The literal is cast because the engine reads each variadic argument as a 64-bit slot; a plain
  // int would not surely fill one. With size 0 not even a terminator may be written.
  EXPECT_EQ(PrintToAsciiBuffer(Buffer, 0, "abc%d", static_cast<UINT64>(5)), 0u);
  for (CHAR8 Byte : Buffer) {
    EXPECT_EQ(Byte, kGuard);
  }
}

TEST(PrintEngine, NullBufferOrFormatIsHarmless) {
  // A null buffer gives 0 although the size claims 16 bytes.
  EXPECT_EQ(PrintToAsciiBuffer(nullptr, 16, "abc"), 0u);
  CHAR8 Buffer[4];
  std::memset(Buffer, kGuard, sizeof(Buffer));
  // With a usable buffer but no format the result is an empty string: the terminator goes into
  // byte 0 and byte 1 keeps its guard.
  EXPECT_EQ(PrintToAsciiBuffer(Buffer, sizeof(Buffer), nullptr), 0u);
  EXPECT_EQ(Buffer[0], '\0');
  EXPECT_EQ(Buffer[1], kGuard);
}

// Whatever the size, the output is the same text cut at BufferSize - 1 and
// terminated, and nothing lands behind the buffer.
struct TruncationCase {
  const char *Format;
  std::vector<UINT64> Args;
};

class PrintTruncationTest : public ::testing::TestWithParam<TruncationCase> {};

TEST_P(PrintTruncationTest, EverySizeCutsTheFullText) {
  const TruncationCase &Case = GetParam();
  // 256 bytes hold each of these texts uncut, so this run supplies the reference. The assertion
  // after it keeps an empty reference from making the loop meaningless.
  Printed Full = PrintGuarded(Case.Format, Case.Args, 256);
  ASSERT_GT(Full.Count, 0u);
  // Count + 1 is the first size that holds the whole text with its terminator; one size more shows
  // that spare room changes nothing.
  for (UINTN Size = 0; Size <= Full.Count + 2; Size++) {
    // Adds the current size to the message of a failed check, including those inside PrintGuarded.
    SCOPED_TRACE(Size);
    Printed Cut = PrintGuarded(Case.Format, Case.Args, Size);
    // For a full text of 16 characters, size 5 leaves 4, size 17 leaves all 16, and size 18 still
    // leaves 16. Size 0 is split off because Size - 1 would wrap around in the unsigned type.
    UINTN Expected = Size == 0 ? 0 : std::min<UINTN>(Size - 1, Full.Count);
    EXPECT_EQ(Cut.Count, Expected);
    EXPECT_EQ(Cut.Text, Full.Text.substr(0, Expected));
  }
}

// Chosen so that cuts fall into different kinds of output: comma groups, padding on both sides,
// the CR and LF pair of a line end, the parts of a GUID and a time, a starred width, and the
// padding of a width that ends the format without a conversion.
INSTANTIATE_TEST_SUITE_P(Formats, PrintTruncationTest,
                         ::testing::Values(TruncationCase{"%,ld|%-6a|\n%05d",
                                                          {0x7FFFFFFFFFFFFFFFull, Ptr(kAbc), Neg(-42)}},
                                           TruncationCase{"[%g] %t", {Ptr(&kGuid), Ptr(&kTime)}},
                                           TruncationCase{"%r/%r %.6s%8X", {EFI_NOT_FOUND, EFIERR(40), Ptr(kWide), 31}},
                                           TruncationCase{"%+.5d%*c\r\n%10", {7, 4, 'z'}}));

TEST(PrintEngine, FormatCoreTakesAStartedList) {
  // FormatCore takes an argument list and no variadic arguments, so a variadic function is needed
  // to start one. A test body cannot be variadic, hence the local struct. The function that starts
  // the list also ends it, after FormatCore has returned.
  struct Local {
    static UINTN EFIAPI Print(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ...) {
      EFI_VA_LIST Arguments;
      EFI_VA_START(Arguments, Format);
      UINTN Count = FormatCore(Buffer, Size, Format, Arguments);
      EFI_VA_END(Arguments);
      return Count;
    }
  };
  CHAR8 Buffer[32];
  // 1 digit, a space, 10 hexadecimal digits, a space and 3 letters add up to 16. The middle value
  // needs more than 32 bits, so it checks that "l" reads the whole slot and that the string
  // pointer is then taken from the next one.
  EXPECT_EQ(Local::Print(Buffer, sizeof(Buffer), "%d %lx %a", static_cast<UINT64>(7), 0xABCDEF0123ull, Ptr(kAbc)), 16u);
  EXPECT_STREQ(Buffer, "7 ABCDEF0123 abc");
}

TEST(FillCharacters, WritesCountAndStopsAtLimit) {
  CHAR8 Buffer[8];
  std::memset(Buffer, kGuard, sizeof(Buffer));
  // Exclusive: index 4 is the last that may be written, and indexes 5 to 7 watch for an overrun.
  CHAR8 *Limit = Buffer + 5;

  // The return value is the next position to write, which is what lets calls be chained.
  EXPECT_EQ(FillCharacters(Buffer, Limit, 3, 'a'), Buffer + 3);
  EXPECT_EQ(std::string(Buffer, 4), "aaa\x5A");
  // Ten are asked for but only indexes 3 and 4 are free, so two are written and the limit comes
  // back.
  EXPECT_EQ(FillCharacters(Buffer + 3, Limit, 10, 'b'), Limit);
  EXPECT_EQ(std::string(Buffer, 8), "aaabb\x5A\x5A\x5A");
  // Starting at the limit is valid and writes nothing, so a caller need not test for a full buffer
  // first.
  EXPECT_EQ(FillCharacters(Limit, Limit, 1, 'c'), Limit);
  EXPECT_EQ(Buffer[5], kGuard);
}

TEST(FillCharacters, ZeroOrNegativeCountWritesNothing) {
  CHAR8 Buffer[4];
  std::memset(Buffer, kGuard, sizeof(Buffer));
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, 0, 'a'), Buffer);
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, -1, 'a'), Buffer);
  // The count is signed, so a width minus a longer text can be passed as it is and means no
  // padding. The lowest value would expose code that negates the count or runs it down to zero.
  EXPECT_EQ(FillCharacters(Buffer, Buffer + 4, INT64_MIN, 'a'), Buffer);
  EXPECT_EQ(std::string(Buffer, 4), "\x5A\x5A\x5A\x5A");
}

struct DigitsCase {
  UINT64 Value;
  UINT32 Radix;
  // The digits as a reader sees them, without leading zeros; zero itself still has one digit.
  const char *MostSignificantFirst;
};

class ValueToDigitsTest : public ::testing::TestWithParam<DigitsCase> {};

TEST_P(ValueToDigitsTest, StoresDigitsBackwardsBehindANul) {
  const DigitsCase &Case = GetParam();
  CHAR8 Scratch[PRINT_SCRATCH_SIZE];
  std::memset(Scratch, kGuard, sizeof(Scratch));
  // Digits come out of the division lowest first and are stored in that order, upwards from index
  // 1. For 10 in decimal, Scratch[0] is NUL, Scratch[1] is '0', Scratch[2] is '1', and the result
  // points at Scratch[2].
  CHAR8 *Top = ValueToDigits(Scratch, Case.Value, Case.Radix);
  size_t Digits = std::strlen(Case.MostSignificantFirst);
  // Because the NUL takes index 0, the distance from Scratch to the top digit is the number of
  // digits.
  ASSERT_EQ(static_cast<size_t>(Top - Scratch), Digits);
  EXPECT_EQ(Scratch[0], '\0');
  std::string Read;
  // Reads as a printer has to, from the top digit downwards, and relies on the NUL at index 0 to
  // stop before running below the array.
  for (CHAR8 *Digit = Top; *Digit != '\0'; Digit--) {
    Read += *Digit;
  }
  EXPECT_EQ(Read, Case.MostSignificantFirst);
  // The slot above the top digit stays untouched, so no second terminator is written there.
  EXPECT_EQ(Scratch[Digits + 1], kGuard);
}

// UINT64_MAX in decimal is the longest row: twenty digits occupy indexes 1 to 20 and the guard is
// read at 21, so the scratch area must have at least 22 bytes.
INSTANTIATE_TEST_SUITE_P(Values, ValueToDigitsTest,
                         ::testing::Values(DigitsCase{0, 10, "0"}, DigitsCase{0, 16, "0"}, DigitsCase{9, 10, "9"},
                                           DigitsCase{10, 10, "10"}, DigitsCase{255, 16, "FF"},
                                           DigitsCase{UINT64_MAX, 10, "18446744073709551615"},
                                           DigitsCase{UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"},
                                           DigitsCase{0x0123456789ABCDEFull, 16, "123456789ABCDEF"},
                                           // Other radixes still convert; an unusable one gives decimal.
                                           DigitsCase{255, 8, "377"}, DigitsCase{255, 0, "255"}));

// Decimal and upper-case hexadecimal with "-", "+", " ", "0", width and
// precision mean the same here and in the C library, except that this
// engine's "x" is upper case and keeps "+" and " " on unsigned values.
TEST(PrintEngine, AgreesWithHostSnprintfOnCommonSubset) {
  // A fixed seed, and a generator whose sequence the C++ standard defines, so a failure comes back
  // on the next run.
  std::mt19937_64 Random(20240307);
  // Values around the points where the sign or the width changes: the largest and smallest signed
  // 32-bit and 64-bit numbers, all bits set, and the step from one decimal digit to two.
  const UINT64 kEdges[] = {
      0, 1, 9, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, UINT64_MAX, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
  for (int Iteration = 0; Iteration < 20000; Iteration++) {
    bool Hex = Random() % 2 == 0;
    bool Long = Random() % 2 == 0;
    std::string Flags;
    if (Random() % 3 == 0) Flags += '-';
    if (Random() % 3 == 0) Flags += '0';
    // "+" and " " are left out for hexadecimal, since C applies them to signed conversions only.
    // "-" and "0" may come together; both sides then ignore the "0".
    if (!Hex && Random() % 3 == 0) Flags += '+';
    if (!Hex && Random() % 3 == 0) Flags += ' ';
    std::string Spec = Flags;
    // The width runs from 1 to 24 and is never 0, because a "0" in that place would be read as the
    // padding flag. The precision may be 0, which prints no digit at all for the value 0.
    if (Random() % 2 == 0) Spec += std::to_string(1 + Random() % 24);
    if (Random() % 2 == 0) Spec += '.' + std::to_string(Random() % 24);

    UINT64 Value;
    switch (Random() % 4) {
      case 0:
        Value = Random() % 1000;
        // Unsigned negation, defined for each value: 5 becomes 0xFFFFFFFFFFFFFFFB, which is -5 as
        // a signed number of either width.
        if (Random() % 2) Value = 0 - Value;
        break;
      case 1:
        // The upper half is zero here, so the length modifier matters: 0xFFFFFFFF is -1 with "%d"
        // but 4294967295 with "%ld".
        Value = static_cast<UINT32>(Random());
        break;
      case 2:
        Value = Random();
        break;
      default:
        Value = kEdges[Random() % (sizeof(kEdges) / sizeof(kEdges[0]))];
        break;
    }

    // A single "l" means the whole 64-bit slot here. The host gets "ll", as its long may have only
    // 32 bits, and "X", because this engine prints upper-case digits for "x".
    std::string Ours = "%" + Spec + (Long ? "l" : "") + (Hex ? "x" : "d");
    std::string Theirs = "%" + Spec + (Long ? "ll" : "") + (Hex ? "X" : "d");
    // Widths stop at 24 and precisions at 23, so the longest text has 24 characters and snprintf
    // never cuts.
    char Expected[128];
    // The host reads its argument with exactly the type its format names, so each combination
    // needs a cast of its own. The engine always gets the full slot.
    if (Hex && Long) {
      std::snprintf(Expected, sizeof(Expected), Theirs.c_str(), static_cast<unsigned long long>(Value));
    } else if (Hex) {
      std::snprintf(Expected, sizeof(Expected), Theirs.c_str(), static_cast<unsigned>(Value));
    } else if (Long) {
      std::snprintf(Expected, sizeof(Expected), Theirs.c_str(), static_cast<long long>(Value));
    } else {
      // Cut to 32 bits first and then taken as signed, the same reading the engine gives a slot
      // without "l": 0x80000000 becomes -2147483648.
      std::snprintf(Expected, sizeof(Expected), Theirs.c_str(), static_cast<int>(static_cast<UINT32>(Value)));
    }
    CHAR8 Actual[128];
    // Value goes in whole even without "l", so random upper halves also test that the engine
    // ignores them.
    UINTN Count = PrintToAsciiBuffer(Actual, sizeof(Actual), Ours.c_str(), Value);
    // Stops at the first difference, so a fault does not repeat thousands of times, and names the
    // format and value needed to reproduce it.
    ASSERT_STREQ(Actual, Expected) << Ours << " of 0x" << std::hex << Value;
    ASSERT_EQ(Count, std::strlen(Expected));
  }
}

}  // namespace
