// Firmware information block reader, on a block placed in the simulated
// flash window: BCD dates, the validity rules, every item and the layouts
// that hide one, size negotiation, widening, and the window's end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "identity/firmware_info.h"
#include "platform/board_config.h"
#include "sim/devices/sim_bus.h"

namespace {

// The window's backing bytes are indexed from zero, so the block's physical address is reduced to
// its distance from the window base.
constexpr uint64_t kBlockOffset = FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE;
// Sign-extending a byte gives 0x0000 to 0x007F or 0xFF80 to 0xFFFF, so a character written by the
// reader cannot be mistaken for this guard.
constexpr CHAR16 kGuard = 0xA5A5;

// Size is whatever the call left behind: the count including the terminator on success, the needed
// count when the buffer is too small, the caller's capacity on other failures. Text is filled on
// success only and excludes the terminator.
struct Fetched {
  EFI_STATUS Status;
  UINTN Size;
  std::u16string Text;
};

// A flash window holding a complete, valid block; the rest stays erased.
class FirmwareInfoBlock {
 public:
  // The order of the steps matters. The zero fill comes first so that gaps between fields read as
  // NUL, and PutEntries runs before PutReleaseDate because it clears 0x15B to 0x2FF. The three
  // entries take 15, 16 and 13 bytes with their NULs and end at 0x186, in front of the tag at
  // 0x1A0.
  FirmwareInfoBlock() : Flash(Bus.MapFlash(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE)) {
    std::memset(Block(), 0, 0x300);
    // Dates are BCD bytes in the order year, month, day, with the year counted from 2000. The time
    // at 0x0A is hour, minute, second.
    Put(0x06, {0x15, 0x05, 0x05});
    Put(0x0A, {0x13, 0x07, 0x09});
    PutText(0x0E, "V1.02.03");
    PutText(0x27, "Board-X");
    PutText(0x41, "2015-05-05");
    PutEntries({"$VEREX1.2.3-ex", "$PRODEXProdX-ex", "$CCBVEXCCB-7"});
    PutReleaseDate(0x1A0, {0x24, 0x02, 0x29});
  }

  // The pointer leads straight to the backing storage, so test setup does not pass over the bus
  // and cannot add to the reads that FlashReads counts.
  uint8_t *Block() { return Flash->Bytes().data() + kBlockOffset; }
  void Put(size_t Offset, std::initializer_list<uint8_t> Bytes) {
    std::copy(Bytes.begin(), Bytes.end(), Block() + Offset);
  }
  // The terminator is copied too, but bytes behind it keep their old content: "V9" over "V1.02.03"
  // leaves "02.03" after the new NUL.
  void PutText(size_t Offset, const std::string &Text) { std::memcpy(Block() + Offset, Text.c_str(), Text.size() + 1); }
  // Replaces everything from the first tagged entry on (the "$RDATE" too).
  void PutEntries(const std::vector<std::string> &Entries) {
    // Without the fill, the tail of a longer earlier list would still stand behind a shorter new
    // one and could be read as further entries.
    std::memset(Block() + 0x15B, 0, 0x300 - 0x15B);
    size_t Offset = 0x15B;
    for (const std::string &Entry : Entries) {
      PutText(Offset, Entry);
      // Entries lie back to back with a single NUL between them, so each tag starts right behind
      // the previous terminator.
      Offset += Entry.size() + 1;
    }
  }
  // The tag is six bytes without a NUL, followed directly by year, month and day in BCD. Nothing
  // is cleared, so a second call at another offset adds a second tag.
  void PutReleaseDate(size_t Offset, std::initializer_list<uint8_t> Bcd) {
    std::memcpy(Block() + Offset, "$RDATE", 6);
    std::copy(Bcd.begin(), Bcd.end(), Block() + Offset + 6);
  }

  // Reads an item into a buffer of Capacity characters followed by guards.
  Fetched Get(INT32 Item, UINTN Capacity = 64) {
    // The eight extra characters catch an overrun, and they also keep data() non-null when
    // Capacity is 0, so that case tests the size and not the null check.
    std::vector<CHAR16> Buffer(Capacity + 8, kGuard);
    UINTN Size = Capacity;
    EFI_STATUS Status = GetFirmwareInfoString(Item, &Size, Buffer.data());
    for (size_t I = Capacity; I < Buffer.size(); I++) {
      EXPECT_EQ(Buffer[I], kGuard) << "write past the capacity at " << I;
    }
    Fetched Result{Status, Size, {}};
    if (Status == EFI_SUCCESS) {
      // Size must count at least the terminator, since the last character read below is at Size -
      // 1.
      EXPECT_GE(Size, 1u);
      EXPECT_LE(Size, Capacity);
      EXPECT_EQ(Buffer[Size - 1], 0);
      Result.Text.assign(Buffer.data(), Size - 1);
    } else {
      // A failing call must leave the buffer as it was, also when it is merely too small: no
      // truncated text is delivered.
      for (size_t I = 0; I < Capacity; I++) {
        EXPECT_EQ(Buffer[I], kGuard) << "buffer changed on failure at " << I;
      }
    }
    return Result;
  }

  // Bus has to be declared before Flash, because members are initialised in declaration order and
  // Flash comes from Bus.MapFlash.
  sim::Bus Bus;
  std::shared_ptr<sim::MemoryRegion> Flash;
};

// The block is kept apart from the gtest base so that parametrised fixtures can combine it with
// TestWithParam, which already derives from Test. Each test gets a freshly built block.
class FirmwareInfoTest : public FirmwareInfoBlock, public ::testing::Test {};

// ---- BCD and validity ----------------------------------------------------

struct BcdCase {
  uint8_t Bcd[3];
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};

class BcdDateTest : public ::testing::TestWithParam<BcdCase> {};

TEST_P(BcdDateTest, ConvertsAndTouchesOnlyTheDate) {
  const BcdCase &Case = GetParam();
  EFI_TIME Time;
  // The fill makes untouched fields recognisable: the clock bytes must still read 0x77 and the
  // 32-bit nanoseconds 0x77777777 after the conversion.
  std::memset(&Time, 0x77, sizeof(Time));
  ASSERT_EQ(BcdDateToTime(Case.Bcd, &Time), EFI_SUCCESS);
  EXPECT_EQ(Time.Year, Case.Year);
  EXPECT_EQ(Time.Month, Case.Month);
  EXPECT_EQ(Time.Day, Case.Day);
  EXPECT_EQ(Time.Hour, 0x77);
  EXPECT_EQ(Time.Minute, 0x77);
  EXPECT_EQ(Time.Second, 0x77);
  EXPECT_EQ(Time.Nanosecond, 0x77777777u);
}

// A pair of nibbles becomes high * 10 + low, and the year gets 2000 added. In the last case 0xAF
// gives 115 and so 2115, 0x1A gives 20 and 0xFF gives 165. The conversion still succeeds, because
// range checks belong to IsValidFirmwareTime.
INSTANTIATE_TEST_SUITE_P(Dates, BcdDateTest,
                         ::testing::Values(BcdCase{{0x15, 0x05, 0x05}, 2015, 5, 5},
                                           BcdCase{{0x00, 0x01, 0x01}, 2000, 1, 1},
                                           BcdCase{{0x99, 0x12, 0x31}, 2099, 12, 31},
                                           // Nibbles are not checked: 0xAF is 10 * 10 + 15.
                                           BcdCase{{0xAF, 0x1A, 0xFF}, 2115, 20, 165}));

TEST(BcdDateToTime, NullPointersLeaveTheTimeAlone) {
  const uint8_t Bcd[3] = {0x15, 0x05, 0x05};
  EFI_TIME Time;
  std::memset(&Time, 0x77, sizeof(Time));
  EXPECT_EQ(BcdDateToTime(nullptr, &Time), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BcdDateToTime(Bcd, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Time.Year, 0x7777);
  EXPECT_EQ(Time.Month, 0x77);
}

struct ValidityCase {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute, Second;
  bool Valid;
};

class ValidityTest : public ::testing::TestWithParam<ValidityCase> {};

// One call checks date and clock together, so each refused case breaks a single field and keeps
// the others valid. The int casts in the message stop the one-byte fields from printing as
// characters.
TEST_P(ValidityTest, FollowsCalendarAndClock) {
  const ValidityCase &Case = GetParam();
  EFI_TIME Time = {};
  Time.Year = Case.Year;
  Time.Month = Case.Month;
  Time.Day = Case.Day;
  Time.Hour = Case.Hour;
  Time.Minute = Case.Minute;
  Time.Second = Case.Second;
  EXPECT_EQ(IsValidFirmwareTime(&Time), Case.Valid ? TRUE : FALSE)
      << Case.Year << "-" << int(Case.Month) << "-" << int(Case.Day) << " " << int(Case.Hour) << ":" << int(Case.Minute)
      << ":" << int(Case.Second);
}

// Years 1900 to 9999 are accepted, with the values just outside tested on both sides. 2000 is a
// leap year because 400 divides it, 2100 is not because only 100 does. Second 60 is refused, so
// there is no room for leap seconds.
INSTANTIATE_TEST_SUITE_P(
    Times, ValidityTest,
    ::testing::Values(ValidityCase{2016, 2, 29, 0, 0, 0, true}, ValidityCase{2000, 2, 29, 0, 0, 0, true},
                      ValidityCase{2015, 2, 29, 0, 0, 0, false}, ValidityCase{2100, 2, 29, 0, 0, 0, false},
                      ValidityCase{2016, 2, 30, 0, 0, 0, false}, ValidityCase{2015, 2, 28, 0, 0, 0, true},
                      ValidityCase{2015, 1, 31, 0, 0, 0, true}, ValidityCase{2015, 1, 32, 0, 0, 0, false},
                      ValidityCase{2015, 4, 30, 0, 0, 0, true}, ValidityCase{2015, 4, 31, 0, 0, 0, false},
                      ValidityCase{2015, 6, 31, 0, 0, 0, false}, ValidityCase{2015, 9, 31, 0, 0, 0, false},
                      ValidityCase{2015, 11, 31, 0, 0, 0, false}, ValidityCase{2015, 12, 31, 0, 0, 0, true},
                      ValidityCase{2015, 7, 31, 0, 0, 0, true}, ValidityCase{2015, 8, 31, 0, 0, 0, true},
                      ValidityCase{2015, 5, 0, 0, 0, 0, false}, ValidityCase{2015, 0, 1, 0, 0, 0, false},
                      ValidityCase{2015, 13, 1, 0, 0, 0, false}, ValidityCase{1899, 12, 31, 0, 0, 0, false},
                      ValidityCase{1900, 1, 1, 0, 0, 0, true}, ValidityCase{9999, 12, 31, 23, 59, 59, true},
                      ValidityCase{10000, 1, 1, 0, 0, 0, false}, ValidityCase{2015, 5, 5, 24, 0, 0, false},
                      ValidityCase{2015, 5, 5, 23, 60, 0, false}, ValidityCase{2015, 5, 5, 23, 59, 60, false}));

TEST(IsValidFirmwareTime, NullIsInvalid) { EXPECT_EQ(IsValidFirmwareTime(nullptr), FALSE); }

// ---- Items ---------------------------------------------------------------

struct ItemCase {
  const char *Name;
  // Edits the shipped block before the read; an empty function leaves it as the constructor built
  // it.
  std::function<void(FirmwareInfoBlock &)> Change;
  INT32 Item;
  EFI_STATUS Status;
  std::u16string Text;
};

// Lets gtest print a failing parameter by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &Stream, const ItemCase &Case) { return Stream << Case.Name; }

class FirmwareInfoItemTest : public FirmwareInfoBlock, public ::testing::TestWithParam<ItemCase> {};

TEST_P(FirmwareInfoItemTest, ReadsItem) {
  const ItemCase &Case = GetParam();
  // Calling an empty std::function throws, so the unchanged layouts must skip this step.
  if (Case.Change) {
    Case.Change(*this);
  }
  Fetched Out = Get(Case.Item);
  EXPECT_EQ(Out.Status, Case.Status);
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_EQ(Out.Text, Case.Text);
    // Size counts the terminator: "05/05/2015" has 10 characters and reports 11.
    EXPECT_EQ(Out.Size, Case.Text.size() + 1);
  } else {
    // 64 is Get's default capacity, which a call that finds no item must hand back unchanged.
    EXPECT_EQ(Out.Size, 64u) << "Size changed on failure";
  }
  EXPECT_TRUE(Bus.Unclaimed().empty()) << "read outside the flash window";
}

using B = FirmwareInfoBlock;
void Entries(B &Block, std::vector<std::string> List) { Block.PutEntries(List); }

// Items 0 to 8 are covered. EFI_NOT_FOUND cases carry an empty text that is not compared, while
// the EFI_SUCCESS cases with an empty text do expect a string of length zero.
const std::vector<ItemCase> kItemCases = {
    // The shipped layout.
    {"BuildDate", nullptr, 0, EFI_SUCCESS, u"05/05/2015"},
    {"BuildTime", nullptr, 1, EFI_SUCCESS, u"13:07:09"},
    {"Version", nullptr, 2, EFI_SUCCESS, u"V1.02.03"},
    {"Product", nullptr, 3, EFI_SUCCESS, u"Board-X"},
    {"BuildDateText", nullptr, 4, EFI_SUCCESS, u"2015-05-05"},
    {"VersionEx", nullptr, 5, EFI_SUCCESS, u"1.2.3-ex"},
    {"ProductEx", nullptr, 6, EFI_SUCCESS, u"ProdX-ex"},
    {"CcbVersionEx", nullptr, 7, EFI_SUCCESS, u"CCB-7"},
    {"ReleaseDate", nullptr, 8, EFI_SUCCESS, u"02/29/2024"},
    {"EmptyVersion", [](B &Block) { Block.PutText(0x0E, ""); }, 2, EFI_SUCCESS, u""},

    // Build date and time: both must pass for either item.
    {"DateLeapDay",
     [](B &Block) {
       Block.Put(0x06, {0x16, 0x02, 0x29});
     },
     0, EFI_SUCCESS, u"02/29/2016"},
    {"DateEndOfCentury",
     [](B &Block) {
       Block.Put(0x06, {0x99, 0x12, 0x31});
     },
     0, EFI_SUCCESS, u"12/31/2099"},
    {"DateNibblesUnchecked",
     [](B &Block) {
       // The low nibble may exceed 9: 0x0A gives 0 * 10 + 10 = 10 for year, month and day, which
       // is a valid date.
       Block.Put(0x06, {0x0A, 0x0A, 0x0A});
     },
     0, EFI_SUCCESS, u"10/10/2010"},
    {"DateNonLeapDay",
     [](B &Block) {
       Block.Put(0x06, {0x15, 0x02, 0x29});
     },
     0, EFI_NOT_FOUND, u""},
    {"DateMonth13",
     [](B &Block) {
       Block.Put(0x06, {0x15, 0x13, 0x01});
     },
     0, EFI_NOT_FOUND, u""},
    {"DateInvalidHidesTime",
     [](B &Block) {
       Block.Put(0x06, {0x15, 0x13, 0x01});
     },
     1, EFI_NOT_FOUND, u""},
    {"DateErased",
     [](B &Block) {
       // Erased bytes convert to 165 each, so month and day fall out of range and an unprogrammed
       // date is not shown.
       Block.Put(0x06, {0xFF, 0xFF, 0xFF});
     },
     0, EFI_NOT_FOUND, u""},
    {"TimeLast",
     [](B &Block) {
       Block.Put(0x0A, {0x23, 0x59, 0x59});
     },
     1, EFI_SUCCESS, u"23:59:59"},
    {"TimeMidnight",
     [](B &Block) {
       Block.Put(0x0A, {0x00, 0x00, 0x00});
     },
     1, EFI_SUCCESS, u"00:00:00"},
    {"TimeHour24",
     [](B &Block) {
       Block.Put(0x0A, {0x24, 0x00, 0x00});
     },
     1, EFI_NOT_FOUND, u""},
    {"TimeInvalidHidesDate",
     [](B &Block) {
       Block.Put(0x0A, {0x24, 0x00, 0x00});
     },
     0, EFI_NOT_FOUND, u""},
    {"TimeSecond60",
     [](B &Block) {
       Block.Put(0x0A, {0x23, 0x59, 0x60});
     },
     1, EFI_NOT_FOUND, u""},

    // Tagged entries, each skipped only when present.
    {"NoVerex",
     [](B &Block) {
       Entries(Block, {"$PRODEXp", "$CCBVEXc"});
     },
     5, EFI_NOT_FOUND, u""},
    {"NoVerexProdexFirst",
     [](B &Block) {
       Entries(Block, {"$PRODEXp", "$CCBVEXc"});
     },
     6, EFI_SUCCESS, u"p"},
    {"NoVerexCcbSecond",
     [](B &Block) {
       Entries(Block, {"$PRODEXp", "$CCBVEXc"});
     },
     7, EFI_SUCCESS, u"c"},
    {"NoProdex",
     [](B &Block) {
       Entries(Block, {"$VEREXv", "$CCBVEXc"});
     },
     6, EFI_NOT_FOUND, u""},
    {"NoProdexCcbSecond",
     [](B &Block) {
       Entries(Block, {"$VEREXv", "$CCBVEXc"});
     },
     7, EFI_SUCCESS, u"c"},
    {"OnlyCcb", [](B &Block) { Entries(Block, {"$CCBVEXc"}); }, 7, EFI_SUCCESS, u"c"},
    {"OnlyCcbNoProdex", [](B &Block) { Entries(Block, {"$CCBVEXc"}); }, 6, EFI_NOT_FOUND, u""},
    {"NoEntries", [](B &Block) { Entries(Block, {}); }, 7, EFI_NOT_FOUND, u""},
    {"ProdexAfterCcb",
     [](B &Block) {
       // The entries are matched in a fixed order and not searched for. The string after "$VEREXv"
       // is not a "$PRODEX" entry, so item 6 ends there although one follows later.
       Entries(Block, {"$VEREXv", "$CCBVEXc", "$PRODEXp"});
     },
     6, EFI_NOT_FOUND, u""},
    {"CcbBeforeProdex",
     [](B &Block) {
       // Same bytes as above: with "$PRODEX" absent at the second place, that same string is
       // tested for "$CCBVEX" and matches.
       Entries(Block, {"$VEREXv", "$CCBVEXc", "$PRODEXp"});
     },
     7, EFI_SUCCESS, u"c"},
    {"TagNotAtEntryStart",
     [](B &Block) {
       Entries(Block, {"$VEREXv", "x$PRODEXp"});
     },
     6, EFI_NOT_FOUND, u""},
    {"ShortVerexTag", [](B &Block) { Entries(Block, {"$VEREv"}); }, 5, EFI_NOT_FOUND, u""},
    {"TagIsCaseSensitive", [](B &Block) { Entries(Block, {"$verexv"}); }, 5, EFI_NOT_FOUND, u""},
    {"VerexEmptyText",
     [](B &Block) {
       Entries(Block, {"$VEREX", "$PRODEXp"});
     },
     5, EFI_SUCCESS, u""},
    {"SkipsEmptyVerex",
     [](B &Block) {
       // An entry without text still occupies its tag and NUL, 7 bytes, so the next tag is
       // expected at 0x15B + 7 = 0x162.
       Entries(Block, {"$VEREX", "$PRODEXp"});
     },
     6, EFI_SUCCESS, u"p"},
    {"CcbOtherLetters",
     [](B &Block) {
       Entries(Block, {"$VEREXv", "$PRODEXp", "$CCBVEYc"});
     },
     7, EFI_NOT_FOUND, u""},
    {"CcbTagIsSevenCharacters", [](B &Block) { Entries(Block, {"$CCBVEXTRA"}); }, 7, EFI_SUCCESS, u"TRA"},
    {"VerexTagIsSixCharacters", [](B &Block) { Entries(Block, {"$VEREXTRA"}); }, 5, EFI_SUCCESS, u"TRA"},

    // "$RDATE" may start at 0x15B to 0x1FF; its date bytes then end at 0x207.
    {"RdateAtFirstOffset",
     [](B &Block) {
       // The empty list also wipes the shipped tag at 0x1A0, which would otherwise be found and
       // spoil the offset cases.
       Entries(Block, {});
       Block.PutReleaseDate(0x15B, {0x24, 0x01, 0x02});
     },
     8, EFI_SUCCESS, u"01/02/2024"},
    {"RdateAtLastOffset",
     [](B &Block) {
       Entries(Block, {});
       // The tag fills 0x1FF to 0x204 and the date 0x205 to 0x207, so only the start of the tag is
       // bound to the range.
       Block.PutReleaseDate(0x1FF, {0x24, 0x01, 0x02});
     },
     8, EFI_SUCCESS, u"01/02/2024"},
    {"RdateBehindRange",
     [](B &Block) {
       Entries(Block, {});
       Block.PutReleaseDate(0x200, {0x24, 0x01, 0x02});
     },
     8, EFI_NOT_FOUND, u""},
    {"RdateStartsBeforeRange",
     [](B &Block) {
       Entries(Block, {});
       // Only the "$" lies in front of the range; the scan then sees "RDATE" without it and finds
       // no match. The clearing above starts at 0x15B and would not remove this byte.
       Block.PutReleaseDate(0x15A, {0x24, 0x01, 0x02});
     },
     8, EFI_NOT_FOUND, u""},
    {"RdateMissing", [](B &Block) { Entries(Block, {"$VEREXv"}); }, 8, EFI_NOT_FOUND, u""},
    {"RdateInvalidDate",
     [](B &Block) {
       Block.PutReleaseDate(0x1A0, {0x24, 0x02, 0x30});
     },
     8, EFI_NOT_FOUND, u""},
    {"FirstRdateWinsEvenIfInvalid",
     [](B &Block) {
       // The scan stops at the first tag. Month 13 makes the item fail and the valid date at 0x1C0
       // is not tried.
       Block.PutReleaseDate(0x1A0, {0x24, 0x13, 0x01});
       Block.PutReleaseDate(0x1C0, {0x24, 0x03, 0x04});
     },
     8, EFI_NOT_FOUND, u""},
    {"FirstRdateWins",
     [](B &Block) {
       Block.PutReleaseDate(0x1A0, {0x24, 0x01, 0x02});
       Block.PutReleaseDate(0x1C0, {0x24, 0x03, 0x04});
     },
     8, EFI_SUCCESS, u"01/02/2024"},
    {"RdateInsideEntryText", [](B &Block) { Entries(Block, {"$VEREX$RDATE\x19\x07\x04"}); }, 8, EFI_SUCCESS,
     u"07/04/2019"},
    {"RdateIgnoresBuildTime",
     [](B &Block) {
       // Hour 24 hides items 0 and 1, but the release date is validated without the build time.
       Block.Put(0x0A, {0x24, 0x00, 0x00});
     },
     8, EFI_SUCCESS, u"02/29/2024"},
};

// The names become part of the test names, so they must be unique and use letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, FirmwareInfoItemTest, ::testing::ValuesIn(kItemCases),
                         [](const ::testing::TestParamInfo<ItemCase> &Info) { return std::string(Info.param.Name); });

// ---- Parameters and size negotiation -------------------------------------

TEST_F(FirmwareInfoTest, RejectsBadParameters) {
  CHAR16 Buffer[64];
  UINTN Size = 64;
  EXPECT_EQ(GetFirmwareInfoString(2, nullptr, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetFirmwareInfoString(2, &Size, nullptr), EFI_INVALID_PARAMETER);
  // The values next to the valid range 0 to 8 and both ends of INT32 are tried, so a negative item
  // must not slip through an upper bound check.
  for (INT32 Item : {-1, INT32_MIN, 9, INT32_MAX}) {
    SCOPED_TRACE(Item);
    Fetched Out = Get(Item);
    EXPECT_EQ(Out.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Out.Size, 64u);
  }
}

// Length excludes the terminator while Capacity includes it, both in characters. A text fits when
// Length + 1 <= Capacity.
struct SizeCase {
  size_t Length;
  UINTN Capacity;
  EFI_STATUS Status;
};

class FirmwareInfoSizeTest : public FirmwareInfoBlock, public ::testing::TestWithParam<SizeCase> {};

TEST_P(FirmwareInfoSizeTest, ReportsTheNeedWhetherOrNotItFits) {
  const SizeCase &Case = GetParam();
  std::string Text(Case.Length, 'a');
  for (size_t I = 0; I < Text.size(); I++) {
    // The running alphabet makes a shifted or repeated character visible, which a uniform fill
    // would hide.
    Text[I] = static_cast<char>('A' + I % 26);
  }
  // The longest case, 200 characters, ends with its NUL at 0x109 and stays below the tagged
  // entries at 0x15B.
  PutText(0x41, Text);
  Fetched Out = Get(4, Case.Capacity);
  EXPECT_EQ(Out.Status, Case.Status);
  EXPECT_EQ(Out.Size, Case.Length + 1);
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_EQ(Out.Text, std::u16string(Text.begin(), Text.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FirmwareInfoSizeTest,
                         ::testing::Values(SizeCase{31, 32, EFI_SUCCESS}, SizeCase{32, 32, EFI_BUFFER_TOO_SMALL},
                                           SizeCase{32, 33, EFI_SUCCESS}, SizeCase{10, 64, EFI_SUCCESS},
                                           SizeCase{0, 1, EFI_SUCCESS}, SizeCase{0, 0, EFI_BUFFER_TOO_SMALL},
                                           SizeCase{200, 0, EFI_BUFFER_TOO_SMALL}));

TEST_F(FirmwareInfoTest, RenderedDateNegotiatesToo) {
  // Ten characters would hold "05/05/2015" but not its terminator, so the call must ask for 11.
  Fetched Small = Get(0, 10);
  EXPECT_EQ(Small.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Small.Size, 11u);
  Fetched Exact = Get(0, 11);
  EXPECT_EQ(Exact.Status, EFI_SUCCESS);
  EXPECT_EQ(Exact.Text, u"05/05/2015");
}

TEST_F(FirmwareInfoTest, WidensBytesBySignExtension) {
  // 0x80 becomes 0xFF80 and 0xFF becomes 0xFFFF, which is a character and not an end mark. The
  // 0x00 is what ends the text.
  Put(0x27, {0x41, 0x7F, 0x80, 0xE9, 0xFF, 0x00});
  Fetched Out = Get(3);
  ASSERT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Text, (std::u16string{0x0041, 0x007F, 0xFF80, 0xFFE9, 0xFFFF}));
}

TEST_F(FirmwareInfoTest, ReadsTheFlashOnEveryCall) {
  EXPECT_EQ(Get(2).Text, u"V1.02.03");
  // A reader that kept the first result would still return the old version here.
  PutText(0x0E, "V9");
  EXPECT_EQ(Get(2).Text, u"V9");
}

// ---- The bound of the text scan ------------------------------------------
// The block starts a 4 KiB page (0xFFDAB000); no scan reads past that page,
// however far the erased flash behind it runs without a NUL.

size_t FlashReads(const sim::Bus &Bus) {
  size_t Reads = 0;
  for (const sim::BusAccess &Access : Bus.Log()) Reads += Access.kind == sim::BusAccess::MmioRead ? 1 : 0;
  return Reads;
}

TEST_F(FirmwareInfoTest, AnErasedBlockIsNotFoundWithinItsPage) {
  // Only the block's 0x300 bytes need filling. The rest of the page is erased already, so no NUL
  // follows the version text before the page ends.
  std::memset(Block(), 0xFF, 0x300);
  Bus.EnableLog(true);
  Fetched Out = Get(2);
  EXPECT_EQ(Out.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Out.Size, 64u);
  // One read per byte from the version text at 0x0E to the page's end.
  EXPECT_EQ(FlashReads(Bus), 4082u);
  EXPECT_TRUE(Bus.Unclaimed().empty());
}

TEST_F(FirmwareInfoTest, TextEndingAtThePagesLastByteIsRead) {
  // 0xFFF - 0x41 = 4030 characters fill the page up to its last byte, which takes the NUL. Size
  // therefore comes back as 4031.
  size_t Length = 0xFFF - 0x41;
  std::memset(Block() + 0x41, 'B', Length);
  Block()[0xFFF] = 0;
  Fetched Out = Get(4, 4096);
  ASSERT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Size, 4031u);
  EXPECT_EQ(Out.Text, std::u16string(4030, u'B'));
}

TEST_F(FirmwareInfoTest, TextWhoseNulLiesInTheNextPageIsNotFound) {
  // The fill covers 0x41 to 0xFFF, 4031 bytes, and the NUL is the first byte of the next page. The
  // capacity of 8192 rules out a short buffer as the cause of the failure.
  std::memset(Block() + 0x41, 'A', 0x1000 - 0x41);
  Block()[0x1000] = 0;
  Bus.EnableLog(true);
  EXPECT_EQ(Get(4, 8192).Status, EFI_NOT_FOUND);
  EXPECT_EQ(FlashReads(Bus), 4031u);
}

TEST_F(FirmwareInfoTest, EntryRunningToThePageEndHidesTheEntriesBehindIt) {
  // The "$VEREX" text has no NUL inside the page. Item 5 has no end, and for items 6 and 7 the
  // start of the next entry cannot be determined.
  std::memset(Block() + 0x15B, 'v', 0x1000 - 0x15B);
  std::memcpy(Block() + 0x15B, "$VEREX", 6);
  EXPECT_EQ(Get(5).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(6).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(7).Status, EFI_NOT_FOUND);
}

}  // namespace
