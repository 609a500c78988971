// The board PCD tables of the real-firmware harness and the QEMU board driver
// (integration/harness/board_pcd.cpp) in front of the simulated PCD
// database: the token walk over a space the board shares with the firmware,
// and where a write the board data does not take ends up.
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "integration/common/efi_app.h"
#include "integration/harness/board_pcd.h"
#include "sim/board/board.h"
#include "sim/services/pcd_database.h"

namespace {

const EFI_GUID kShared = EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
const EFI_GUID kOwned = EFI_GUID_INIT(0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2);
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kEfiPcdGuid = EFI_PCD_PROTOCOL_GUID;

// The firmware's database as OVMF's is shaped for this board: default
// tokens that are not the board's, the boot-script space with other
// numbers than the board's records, nothing in the flash spaces.
std::shared_ptr<sim::PcdStore> FirmwareStore() {
  auto store = std::make_shared<sim::PcdStore>();
  store->DefineNumber(nullptr, 9, 2, 0x0909);
  store->DefineNumber(nullptr, 7, 4, 0x07070707);
  store->DefineNumber(&kShared, 0x30006, 8, 6);
  store->DefineNumber(&kShared, 0x30004, 8, 4);
  store->DefineNumber(&kShared, 0x30005, 8, 5);
  return store;
}

std::vector<UINTN> Walk(const EFI_PCD_PROTOCOL *Pcd, const EFI_GUID *Space) {
  std::vector<UINTN> tokens;
  UINTN token = 0;
  while (tokens.size() < 32 && Pcd->GetNextToken(Space, &token) == EFI_SUCCESS && token != 0) {
    tokens.push_back(token);
  }
  return tokens;
}

class BoardPcdTest : public ::testing::Test {
 protected:
  BoardPcdTest() : board_(Options()) {
    AppInit(nullptr, board_.Fw().SystemTable());
    database_.Tokens = rows_;
    database_.TokenCount = sizeof(rows_) / sizeof(rows_[0]);
    database_.OwnedSpaces = owned_;
    database_.OwnedSpaceCount = 1;
  }
  ~BoardPcdTest() override { BoardPcdRestore(); }
  static sim::BoardOptions Options() {
    sim::BoardOptions options;
    options.pcd = FirmwareStore();
    return options;
  }
  void Install(BOOLEAN ForwardWrites) {
    database_.ForwardWrites = ForwardWrites;
    database_.OnForwardedWrite = ForwardWrites ? &BoardPcdTest::Note : nullptr;
    noted_.clear();
    ASSERT_EQ(EFI_SUCCESS, BoardPcdInstall(&database_));
    VOID *pcd = nullptr;
    VOID *pi = nullptr;
    ASSERT_EQ(EFI_SUCCESS, board_.Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kPcdGuid), nullptr, &pcd));
    ASSERT_EQ(EFI_SUCCESS, board_.Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kEfiPcdGuid), nullptr, &pi));
    pcd_ = static_cast<PCD_PROTOCOL *>(pcd);
    pi_ = static_cast<EFI_PCD_PROTOCOL *>(pi);
    ASSERT_EQ(pcd_, BoardPcdTable());
  }
  static VOID Note(const EFI_GUID *Space, UINTN Token) { noted_.emplace_back(Space, Token); }

  sim::Board board_;
  UINT8 record_[4] = {1, 2, 3, 4};
  BOARD_PCD_TOKEN rows_[4] = {
      {nullptr, 154, 4, FALSE, TRUE, 0, nullptr, 0},
      {&kShared, 0x30001, 8, FALSE, TRUE, 0, nullptr, 0},
      {&kShared, 0x30000, 8, FALSE, TRUE, 0, nullptr, 0},
      {&kOwned, 2, sizeof(record_), TRUE, FALSE, 0, record_, sizeof(record_)},
  };
  const EFI_GUID *const owned_[1] = {&kOwned};
  BOARD_PCD_DATABASE database_ = {};
  PCD_PROTOCOL *pcd_ = nullptr;
  EFI_PCD_PROTOCOL *pi_ = nullptr;
  static inline std::vector<std::pair<const EFI_GUID *, UINTN>> noted_;
};

// A driver that confirms each token with GetNextToken before it reads it must
// find the board's rows in a space the firmware also fills, and the
// firmware's own tokens stay visible to the firmware's drivers.
TEST_F(BoardPcdTest, WalkMergesTheFirmwareTokensWithTheBoardRows) {
  Install(TRUE);
  struct Case {
    const char *name;
    const EFI_GUID *space;
    std::vector<UINTN> tokens;
  };
  const Case cases[] = {
      {"default space", nullptr, {7, 9, 154}},
      {"shared space", &kShared, {0x30000, 0x30001, 0x30004, 0x30005, 0x30006}},
      {"board's own space", &kOwned, {2}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.tokens, Walk(pi_, c.space)) << c.name;
  }
  // From a board row to the firmware's next token, and from a token that
  // neither has.
  UINTN token = 0x30001;
  EXPECT_EQ(EFI_SUCCESS, pi_->GetNextToken(&kShared, &token));
  EXPECT_EQ(0x30004u, token);
  token = 0x30002;
  EXPECT_EQ(EFI_NOT_FOUND, pi_->GetNextToken(&kShared, &token));
  token = 154;
  EXPECT_EQ(EFI_NOT_FOUND, pi_->GetNextToken(nullptr, &token));
  EXPECT_EQ(0u, token);
  // Reads: the board's row, the firmware's token beside it, an owned space's
  // absent token.
  EXPECT_EQ(0u, pi_->Get64(&kShared, 0x30000));
  EXPECT_EQ(5u, pi_->Get64(&kShared, 0x30005));
  EXPECT_EQ(0x07070707u, pcd_->Get32(7));
  EXPECT_EQ(nullptr, pi_->GetPtr(&kOwned, 1));
}

// At boot-manager time (the harness) no write may reach the firmware's
// database; in the DXE phase (the board driver) the firmware's drivers still
// set their own PCDs, so the write goes on and is noted.
TEST_F(BoardPcdTest, ForeignWritesAreRefusedOrPassedOnAndNoted) {
  for (const BOOLEAN forward : {FALSE, TRUE}) {
    SCOPED_TRACE(forward ? "forwarded" : "refused");
    Install(forward);
    const EFI_STATUS status = pcd_->Set32(7, 0x0A0A0A0A);
    const EFI_STATUS shared = pi_->Set64(&kShared, 0x30004, 0x44);
    if (forward) {
      EXPECT_EQ(EFI_SUCCESS, status);
      EXPECT_EQ(EFI_SUCCESS, shared);
      EXPECT_EQ(0x0A0A0A0Au, board_.Pcd().Number(nullptr, 7).value_or(0));
      EXPECT_EQ(0x44u, board_.Pcd().Number(&kShared, 0x30004).value_or(0));
      EXPECT_EQ(2u, BoardPcdCounters()->ForwardedWrites);
      ASSERT_EQ(2u, noted_.size());
      EXPECT_EQ(nullptr, noted_[0].first);
      EXPECT_EQ(7u, noted_[0].second);
      EXPECT_EQ(0x30004u, noted_[1].second);
    } else {
      EXPECT_EQ(EFI_WRITE_PROTECTED, status);
      EXPECT_EQ(EFI_WRITE_PROTECTED, shared);
      EXPECT_EQ(0x07070707u, board_.Pcd().Number(nullptr, 7).value_or(0));
      EXPECT_EQ(2u, BoardPcdCounters()->RefusedWrites);
      EXPECT_EQ(0u, BoardPcdCounters()->ForwardedWrites);
    }
    // Either way a board row takes its own width, and an owned space never
    // reaches the firmware.
    EXPECT_EQ(EFI_SUCCESS, pi_->Set64(&kShared, 0x30000, 0x1000));
    EXPECT_EQ(0x1000u, rows_[2].Value);
    EXPECT_FALSE(board_.Pcd().Number(&kShared, 0x30000).has_value());
    EXPECT_EQ(EFI_WRITE_PROTECTED, pi_->Set32(&kOwned, 5, 1));
    ASSERT_EQ(EFI_SUCCESS, BoardPcdRestore());
    rows_[2].Value = 0;
    board_.Pcd().SetNumber(nullptr, 7, 0x07070707);
    board_.Pcd().SetNumber(&kShared, 0x30004, 4);
  }
}

}  // namespace
