// Memory, string and value primitives that need no firmware.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/primitives.h"

namespace {

// Both offsets point into the same 96-byte buffer, which is how the overlaps arise. Offset plus
// count must stay within 96 for source and destination.
struct CopyCase {
  const char *name;
  size_t dest;
  size_t src;
  size_t count;
};

class MemCopyTest : public ::testing::TestWithParam<CopyCase> {};

// The destination must end up with the bytes the source held before the
// copy, whatever the overlap and whatever the alignment.
TEST_P(MemCopyTest, DestinationHoldsTheSourceBytesAsTheyWere) {
  const CopyCase &c = GetParam();
  std::array<uint8_t, 96> buffer{};
  // Since 7 is odd, i * 7 + 1 gives a different byte at each of the 96 positions (1, 8, 15, ...),
  // so a byte copied from the wrong place shows.
  for (size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> expected(buffer.begin(), buffer.end());
  // The host's memmove defines the right answer for overlapping ranges. The whole buffer is
  // compared later, which also catches writes outside the destination.
  std::memmove(expected.data() + c.dest, expected.data() + c.src, c.count);

  void *result = MemCopy(buffer.data() + c.dest, buffer.data() + c.src, c.count);

  EXPECT_EQ(result, buffer.data() + c.dest);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), expected);
}

// "below" and "above" place the source relative to the destination. With source 10 and destination
// 11, a forward copy would overwrite byte 11 before reading it and smear byte 10 over the range,
// so it must run backwards. With the source above, the forward direction is the right one.
// Distances of 1, 8 and 9 lie around the eight-byte word size.
INSTANTIATE_TEST_SUITE_P(
    Overlaps, MemCopyTest,
    ::testing::Values(CopyCase{"disjoint_words", 0, 48, 40}, CopyCase{"disjoint_tail", 3, 50, 13},
                      CopyCase{"src_below_by_1", 11, 10, 33}, CopyCase{"src_below_by_8", 18, 10, 40},
                      CopyCase{"src_below_by_9_unaligned", 20, 11, 31}, CopyCase{"src_above_by_1", 10, 11, 33},
                      CopyCase{"src_above_by_3_words", 5, 8, 64}, CopyCase{"src_above_by_8", 0, 8, 80},
                      CopyCase{"same", 7, 7, 20}, CopyCase{"zero_count", 1, 2, 0}, CopyCase{"one_byte", 9, 0, 1}),
    [](const auto &info) { return info.param.name; });

TEST(MemCompareTest, ReturnsTheDifferenceOfTheFirstUnequalPair) {
  const uint8_t a[] = {1, 2, 3, 200};
  const uint8_t b[] = {1, 2, 5, 1};
  const uint8_t c[] = {1, 2, 3, 201};
  // The pair at index 2 decides, 3 - 5 = -2, although index 3 holds 200 against 1 and would give
  // the opposite sign.
  EXPECT_EQ(MemCompare(a, b, 4), 3 - 5);
  EXPECT_EQ(MemCompare(b, a, 4), 5 - 3);
  EXPECT_EQ(MemCompare(a, c, 4), 200 - 201);
  // Stops one byte before the only difference, so the count is seen to bound the comparison.
  EXPECT_EQ(MemCompare(a, c, 3), 0);
  EXPECT_EQ(MemCompare(a, b, 0), 0);
  EXPECT_EQ(MemCompare(a, a, 4), 0);
  // Bytes compare unsigned: 200 is above 1.
  EXPECT_GT(MemCompare(a + 3, b + 3, 1), 0);
}

TEST(MemFillTest, ZeroFillAndFillCoverExactlyTheirRange) {
  std::array<uint8_t, 40> buffer;
  buffer.fill(0xEE);
  // Starts at an odd offset and covers indexes 1 to 19; the 0xEE bytes at 0 and 20 show an overrun
  // at either end.
  MemZero(buffer.data() + 1, 19);
  EXPECT_EQ(buffer[0], 0xEE);
  for (size_t i = 1; i < 20; i++) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[20], 0xEE);
  // The argument order differs: MemFill takes count then value, MemFillBytes value then count.
  // Mixing them up still compiles, as both are integers.
  MemFill(buffer.data() + 2, 3, 0x5A);
  MemFillBytes(buffer.data() + 30, 0xA5, 2);
  EXPECT_EQ(buffer[1], 0);
  EXPECT_EQ(buffer[2], 0x5A);
  EXPECT_EQ(buffer[4], 0x5A);
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(buffer[30], 0xA5);
  EXPECT_EQ(buffer[31], 0xA5);
  EXPECT_EQ(buffer[32], 0xEE);
  MemFill(buffer.data(), 0, 0x11);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST(GuidTest, EqualityLooksAtBothHalves) {
  const EFI_GUID a = EFI_GUID_INIT(0x8E033BB2, 0x8F00, 0x4DF6, 0x8B, 0x21, 0x48, 0x10, 0xEC, 0x73, 0xBA, 0x72);
  EFI_GUID low = a;
  // Data2 lies in the first eight bytes and Data4[7] is the last byte, so each changed GUID keeps
  // one half equal to a.
  low.Data2 ^= 1;  // first half differs
  EFI_GUID high = a;
  high.Data4[7] ^= 0x80;  // second half differs
  EXPECT_TRUE(GuidEqual(&a, &a));
  EXPECT_FALSE(GuidEqual(&a, &low));
  EXPECT_FALSE(GuidEqual(&a, &high));

  // Unaligned source and destination.
  alignas(8) uint8_t raw[40] = {};
  // Three bytes past an eight-byte boundary, where a GUID in a packed structure may sit; copy and
  // comparison may not count on alignment.
  auto *unaligned = reinterpret_cast<EFI_GUID *>(raw + 3);
  EXPECT_EQ(GuidCopy(unaligned, &a), unaligned);
  EXPECT_EQ(std::memcmp(raw + 3, &a, sizeof(a)), 0);
  EXPECT_TRUE(GuidEqual(unaligned, &a));
}

TEST(UnalignedAccessTest, ReadsAndWritesAreLittleEndianAtAnyOffset) {
  uint8_t raw[20] = {};
  // Each byte tells its own offset, so a read shows where it started: offset 1 holds 0x11 and
  // 0x12, which gives 0x1211 with the low byte first.
  for (int i = 0; i < 20; i++) raw[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_EQ(ReadU16(raw + 1), 0x1211);
  EXPECT_EQ(ReadU32(raw + 3), 0x16151413u);
  EXPECT_EQ(ReadU64(raw + 5), 0x1C1B1A1918171615ull);
  EXPECT_EQ(WriteU16(raw + 7, 0xBEEF), 0xBEEF);
  EXPECT_EQ(raw[7], 0xEF);
  EXPECT_EQ(raw[8], 0xBE);
  // Covers raw[9] to raw[16]. raw[17] keeps its first value, 0x10 + 17 = 0x21.
  EXPECT_EQ(WriteU64(raw + 9, 0x0102030405060708ull), 0x0102030405060708ull);
  EXPECT_EQ(ReadU64(raw + 9), 0x0102030405060708ull);
  EXPECT_EQ(raw[9], 0x08);
  EXPECT_EQ(raw[17], 0x21);  // untouched behind the write
}

struct DivideCase {
  uint64_t dividend;
  uint32_t divisor;
};

class DivideTest : public ::testing::TestWithParam<DivideCase> {};

TEST_P(DivideTest, QuotientAndRemainderMatchNativeDivision) {
  const DivideCase &c = GetParam();
  // A marker value, so a remainder that is never written cannot pass for a right one, which may
  // well be 0. Callers may also pass null for it, as the last check shows.
  UINT32 remainder = 0xDEADBEEF;
  EXPECT_EQ(DivideU64ByU32(c.dividend, c.divisor, &remainder), c.dividend / c.divisor);
  EXPECT_EQ(remainder, c.dividend % c.divisor);
  EXPECT_EQ(DivideU64ByU32(c.dividend, c.divisor, nullptr), c.dividend / c.divisor);
}

// ~0 / 0xFFFFFFFF is 0x100000001 with remainder 0, a quotient wider than 32 bits. 99 / 100 gives
// quotient 0 and remainder 99, and 1 << 63 fails if the dividend is taken as signed.
INSTANTIATE_TEST_SUITE_P(Values, DivideTest,
                         ::testing::Values(DivideCase{0, 7}, DivideCase{~0ull, 10}, DivideCase{~0ull, 0xFFFFFFFFu},
                                           DivideCase{0x123456789ABCDEFull, 16}, DivideCase{99, 100},
                                           DivideCase{1ull << 63, 3}));

TEST(MultiplyTest, KeepsTheLow64Bits) {
  EXPECT_EQ(MultiplyU64ByU32(0x100000000ull, 0x10), 0x1000000000ull);
  // The full product is 2^65 - 2; without the bits above 63 this leaves 2^64 - 2.
  EXPECT_EQ(MultiplyU64ByU32(~0ull, 2), ~0ull - 1);
  EXPECT_EQ(MultiplyU64ByU32(0x8000000000000000ull, 2), 0u);
}

TEST(StringTest, LengthsSizesCopiesAndAppends) {
  EXPECT_EQ(Ucs2Length(u""), 0u);
  // Byte sizes include the terminator and lengths do not: "abc" in UCS-2 takes (3 + 1) * 2 = 8
  // bytes.
  EXPECT_EQ(Ucs2ByteSize(u""), 2u);
  EXPECT_EQ(Ucs2ByteSize(u"abc"), 8u);
  EXPECT_EQ(AsciiByteSize(""), 1u);
  EXPECT_EQ(AsciiByteSize("abc"), 4u);

  CHAR16 buffer[16];
  for (auto &c : buffer) c = u'#';
  EXPECT_EQ(Ucs2Copy(buffer, u"ab"), buffer);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], u'#');  // nothing written past the terminator
  // Appending starts on the old terminator at index 2, so "cde" fills 2 to 4 and the new
  // terminator lands at 5. Index 6 must keep its '#'.
  EXPECT_EQ(Ucs2Append(buffer, u"cde"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  Ucs2Append(buffer, u"");
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(buffer[6], u'#');
}

}  // namespace
