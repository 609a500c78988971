// Flash candidate selection over the simulated PCD database, with the driver
// code linked in: the remembered token, the rescan, the records' sizes and
// the info blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/driver_globals.h"
#include "entry/entry.h"
#include "flash/flash_device.h"
#include "flash/flash_internal.h"
#include "sim/board/board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A candidate is spread over these four spaces under one token number: its part record, its access
// record and two info blocks.
const EFI_GUID kPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
const EFI_GUID kAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
const EFI_GUID kInfoASpace = FLASH_INFO_A_TOKEN_SPACE_GUID;
const EFI_GUID kInfoBSpace = FLASH_INFO_B_TOKEN_SPACE_GUID;

// A memory-mapped part that answers its identification word after 0x90 and
// goes back to reading array data (0xFFFF here) after 0xFF.
struct ReadIdPart : sim::MmioDevice {
  explicit ReadIdPart(uint16_t id) : id(id) {}
  // Until 0x90 has been written a word read gives 0xFFFF, so a probe that skips the command cannot
  // match a candidate's id.
  uint64_t Read(uint64_t, uint32_t width) override { return identify ? id : (width == 2 ? 0xFFFF : 0xFF); }
  void Write(uint64_t, uint32_t, uint64_t value) override {
    if (value == 0x90) identify = true;
    if (value == 0xFF) identify = false;
  }
  uint16_t id;
  bool identify = false;
};

constexpr uint64_t kPartBase = 0xFE000000;  // outside the flash window, where nothing else decodes

// Builds the 16-byte record: type at 0, device id at 4, part data at 8, block size at 12 and block
// count at 14. The defaults describe 4 MiB, 0x100 * 256 * 64.
Bytes PartRecord(uint8_t type, uint32_t device_id, uint16_t block_size = 0x100, uint16_t block_count = 64) {
  Bytes b(16, 0);
  b[0] = type;
  std::memcpy(&b[4], &device_id, 4);
  const uint32_t part_data = 0xC0DE0000u | type;
  std::memcpy(&b[8], &part_data, 4);
  std::memcpy(&b[12], &block_size, 2);
  std::memcpy(&b[14], &block_count, 2);
  return b;
}

// The first 4 bytes stay zero and three 64-bit addresses follow, 4 + 3 * 8 = 28 bytes. The command
// addresses lie 0x5555 and 0x2AAA above the id address, inside the part's 64 KiB slot.
Bytes MappedAccess(uint64_t id_address) {
  Bytes b(28, 0);
  const uint64_t cmd1 = id_address + 0x5555, cmd2 = id_address + 0x2AAA;
  std::memcpy(&b[4], &id_address, 8);
  std::memcpy(&b[12], &cmd1, 8);
  std::memcpy(&b[20], &cmd2, 8);
  return b;
}

class FlashSelection : public ::testing::Test {
 protected:
  // The store is created once per test and outlives the boards, so it plays the part of the
  // machine's persistent storage. Token 154 in the default space (null GUID) holds the remembered
  // candidate, with 0 for none.
  FlashSelection() : store_(std::make_shared<sim::PcdStore>()) {
    store_->DefineNumber(nullptr, 154, 4, 0, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
  }
  // Starts with no candidates. Tests add theirs and then call Boot again, which gives them an
  // empty call log.
  void SetUp() override { Boot(); }
  void TearDown() override {
    EXPECT_TRUE(board_->Fw().Faults().empty()) << board_->Fw().FaultReport();
    PcdAccessReset();
  }

  // A fresh firmware on the same PCD storage: the next boot of this machine.
  void Boot(bool install_pcd = true) {
    PcdAccessReset();
    // Clearing the pointer lets a later null check prove that this boot published nothing, and it
    // drops a descriptor from the previous one.
    mFlashDescriptor = nullptr;
    // The old board goes first. Assigning the new one directly would construct it while the old
    // one still existed.
    board_.reset();
    sim::BoardOptions options;
    options.pcd = store_;
    options.install_pcd = install_pcd;
    board_ = std::make_unique<sim::Board>(options);
    // The call log then prints this space by name, which TriedTokens searches for.
    board_->Fw().RegisterGuidName(kPartSpace, "FlashPart");
    // A new board starts with a bus of its own, so the parts added so far have to be mapped again.
    for (auto &[base, part] : parts_) board_->Machine().MapMmio(base, 0x10000, part);
    // The driver code is called directly by the tests, so the image handle and system table are
    // handed over here, once the board that owns them exists.
    StoreServiceTables(board_->Fw().FirmwareImageHandle(), board_->Fw().SystemTable());
  }

  // A type-1 part at its own 64 KiB slot; Present decides whether it answers
  // the candidate's DeviceId.
  void AddMappedCandidate(UINTN token, bool present, uint8_t type = 1, uint64_t at = 0) {
    const uint64_t base = at != 0 ? at : kPartBase + token * 0x10000;
    const uint16_t id = static_cast<uint16_t>(0x2200 + token);
    auto part = std::make_shared<ReadIdPart>(present ? id : 0x1234);
    parts_.push_back({base, part});
    board_->Machine().MapMmio(base, 0x10000, part);
    store_->DefinePointer(&kPartSpace, token, PartRecord(type, 0xABCD0000u | id));
    store_->DefinePointer(&kAccessSpace, token, MappedAccess(base));
  }

  // Token numbers whose part record was read with GetPtr, in order.
  std::vector<UINTN> TriedTokens() {
    std::vector<UINTN> tried;
    for (const auto &call : board_->Fw().Calls("EfiPcd.GetPtr")) {
      if (call.Args.find("space=FlashPart ") == 0) {
        tried.push_back(std::stoul(call.Args.substr(call.Args.find("token=") + 6), nullptr, 16));
      }
    }
    return tried;
  }
  UINT32 Remembered() { return static_cast<UINT32>(*board_->Pcd().Number(nullptr, 154)); }
  // The tokens GetNextToken was asked about in the part space, in order.
  std::vector<std::string> PartWalk() {
    std::vector<std::string> asked;
    for (const auto &call : board_->Fw().Calls("EfiPcd.GetNextToken")) {
      if (call.Args.find("space=FlashPart ") == 0) {
        const size_t at = call.Args.find("token=") + 6;
        asked.push_back(call.Args.substr(at, call.Args.find(' ', at) - at));
      }
    }
    return asked;
  }

  std::shared_ptr<sim::PcdStore> store_;
  std::vector<std::pair<uint64_t, std::shared_ptr<ReadIdPart>>> parts_;
  std::unique_ptr<sim::Board> board_;
};

TEST_F(FlashSelection, NothingRememberedWalksFromTheFirstToken) {
  AddMappedCandidate(1, false);
  AddMappedCandidate(2, true);
  Boot();
  FLASH_CANDIDATE *found = SelectFlashDevice();
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(0xABCD2202u, +found->Part.DeviceId);
  EXPECT_EQ(28u, +found->Size);  // 16-byte record + 12
  EXPECT_EQ(2u, Remembered());
  auto next = board_->Fw().Calls("EfiPcd.GetNextToken");
  ASSERT_FALSE(next.empty());
  // Token 0 starts the enumeration from the beginning of the space.
  EXPECT_NE(std::string::npos, next[0].Args.find("token=0x0"));
  EXPECT_EQ((std::vector<UINTN>{1, 2}), TriedTokens());
}

// The remembered token comes from storage: the walk confirms it in its
// space and stops there, and no other candidate is read.
TEST_F(FlashSelection, RememberedTokenThatIdentifiesIsConfirmedAndTriedAlone) {
  AddMappedCandidate(1, false);
  AddMappedCandidate(2, true);
  AddMappedCandidate(3, true);
  Boot();
  board_->Pcd().SetNumber(nullptr, 154, 2);
  ASSERT_NE(nullptr, SelectFlashDevice());
  EXPECT_EQ((std::vector<std::string>{"0x0", "0x1"}), PartWalk());
  auto sets = board_->Fw().Calls("PCD.Set32");
  ASSERT_EQ(1u, sets.size());
  EXPECT_NE(std::string::npos, sets[0].Args.find("token=0x9a value=0x2"));
  EXPECT_EQ((std::vector<UINTN>{2}), TriedTokens());
}

TEST_F(FlashSelection, RememberedTokenThatFailsIsProbedAgainInItsTurn) {
  AddMappedCandidate(1, true);
  AddMappedCandidate(2, false);
  AddMappedCandidate(3, true);
  Boot();
  board_->Pcd().SetNumber(nullptr, 154, 2);
  FLASH_CANDIDATE *found = SelectFlashDevice();
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(1u, Remembered());
  // The remembered token is tried first, then the walk starts at the beginning and not behind
  // token 2.
  EXPECT_EQ((std::vector<UINTN>{2, 1}), TriedTokens());

  // With the first token failing too, the remembered one comes up a second time.
  parts_[0].second->id = 0x1234;
  board_->Fw().ClearCallLog();
  // The first selection stored 1, so 2 has to be put back before the second run.
  board_->Pcd().SetNumber(nullptr, 154, 2);
  ASSERT_NE(nullptr, SelectFlashDevice());
  EXPECT_EQ((std::vector<UINTN>{2, 1, 2, 3}), TriedTokens());
  EXPECT_EQ(3u, Remembered());
}

TEST_F(FlashSelection, NoCandidateIdentifiesOrNoneExists) {
  // An empty part space.
  board_->Pcd().SetNumber(nullptr, 154, 5);
  EXPECT_EQ(nullptr, SelectFlashDevice());
  // A failed selection does not keep the old choice: the remembered 5 is replaced by 0.
  EXPECT_EQ(0u, Remembered());
  EXPECT_EQ(nullptr, mFlashDescriptor);

  // Candidates that all fail: the descriptor describes the last one probed.
  AddMappedCandidate(1, false);
  AddMappedCandidate(4, false);
  Boot();
  board_->Pcd().SetNumber(nullptr, 154, 4);
  // The init call succeeds even though no candidate identified, so its status does not tell
  // whether a part was found.
  EXPECT_EQ(EFI_SUCCESS, FlashDeviceTableInit(nullptr, nullptr));
  EXPECT_EQ(0u, Remembered());
  ASSERT_NE(nullptr, mFlashDescriptor);
  EXPECT_EQ(0xABCD2204u, +mFlashDescriptor->DeviceId);
  // Token 4 is tried as the remembered one and again at its place in the walk, which makes it the
  // last one converted.
  EXPECT_EQ((std::vector<UINTN>{4, 1, 4}), TriedTokens());
}

// A GetNextToken that fails leaves the token as it was; the walk ends there
// instead of trying that token for ever.
TEST_F(FlashSelection, AFailingTokenWalkEndsTheSelection) {
  AddMappedCandidate(1, false);
  AddMappedCandidate(2, true);
  Boot();
  // The first call goes through and delivers token 1; the calls after it fail. Token 2 is
  // therefore not reached although its part would answer.
  board_->Fw().FailService("EfiPcd.GetNextToken", EFI_DEVICE_ERROR, 1, sim::Firmware::kAlways);
  EXPECT_EQ(nullptr, SelectFlashDevice());
  EXPECT_EQ((std::vector<UINTN>{1}), TriedTokens());
  EXPECT_EQ(0u, Remembered());
}

TEST_F(FlashSelection, RememberedTokenPersistsToTheNextBoot) {
  AddMappedCandidate(1, false);
  AddMappedCandidate(2, true);
  Boot();
  ASSERT_NE(nullptr, SelectFlashDevice());
  EXPECT_GT(board_->Fw().Count("EfiPcd.GetNextToken"), 0u);

  Boot();
  EXPECT_EQ(2u, Remembered());
  ASSERT_NE(nullptr, SelectFlashDevice());
  EXPECT_EQ((std::vector<std::string>{"0x0", "0x1"}), PartWalk());
  EXPECT_EQ((std::vector<UINTN>{2}), TriedTokens());
}

// Type 2 shares the mapped access layout and is converted, but it has no probe, so it cannot be
// confirmed. The descriptor is published before that is known and stays behind.
TEST_F(FlashSelection, TypeTwoIsConvertedAndPublishedButNeverSelected) {
  store_->DefinePointer(&kPartSpace, 1, PartRecord(2, 0x1234, 0x100, 64));
  store_->DefinePointer(&kAccessSpace, 1, MappedAccess(0xFE100000));
  Boot();
  board_->Machine().EnableLog(true);
  EXPECT_EQ(nullptr, SelectFlashDevice());
  ASSERT_NE(nullptr, mFlashDescriptor);
  EXPECT_EQ(2u, +mFlashDescriptor->Type);
  EXPECT_EQ(6u, +mFlashDescriptor->SizeCode);
  FLASH_MAPPED_SUBRECORD sub;
  std::memcpy(&sub, mFlashDescriptor->SubRecord, sizeof(sub));
  EXPECT_EQ(0xFE100000u, sub.IdAddress);
  EXPECT_EQ(0xFE105555u, sub.CommandAddress1);
  EXPECT_EQ(0xFE102AAAu, sub.CommandAddress2);
  // The range covers the addresses given in the access record, so not even a read may reach the
  // part.
  for (const auto &access : board_->Machine().Log()) {
    EXPECT_FALSE(access.address >= 0xFE000000 && access.address < 0xFF000000) << std::hex << access.address;
  }
  EXPECT_EQ(0u, Remembered());
}

// Records too long for their buffers, and types above 3, are refused before
// anything is probed or published.
TEST_F(FlashSelection, OversizedRecordsAndUnknownTypesAreRejectedUnprobed) {
  struct Case {
    const char *what;
    Bytes part, access;
  } cases[] = {
      {"17-byte part record",
       [] {
         Bytes b = PartRecord(1, 0x2201);
         b.push_back(0);
         return b;
       }(),
       MappedAccess(kPartBase)},
      {"33-byte mapped access record", PartRecord(1, 0x2201), Bytes(33, 0)},
      {"49-byte SPI access record", PartRecord(3, 0x2201), Bytes(49, 0)},
      {"type 4", PartRecord(4, 0x2201), MappedAccess(kPartBase)},
      {"empty part record", Bytes{}, MappedAccess(kPartBase)},
      {"empty access record", PartRecord(1, 0x2201), Bytes{}},
  };
  for (const auto &c : cases) {
    store_->DefinePointer(&kPartSpace, 1, c.part);
    store_->DefinePointer(&kAccessSpace, 1, c.access);
    // Every case reuses token 1, and the new boot resets the descriptor pointer, so a case cannot
    // pass or fail on what the one before it left.
    Boot();
    EXPECT_EQ(nullptr, SelectFlashDevice()) << c.what;
    EXPECT_EQ(nullptr, mFlashDescriptor) << c.what;
  }
  // A missing access record skips the candidate the same way.
  store_->DefinePointer(&kPartSpace, 1, PartRecord(1, 0x2201));
  store_->Remove(&kAccessSpace, 1);
  Boot();
  EXPECT_EQ(nullptr, SelectFlashDevice());
  EXPECT_EQ(nullptr, mFlashDescriptor);
}

TEST_F(FlashSelection, InfoBlocksAreCutOrZeroFilledAndShortRecordsLeaveNothingBehind) {
  AddMappedCandidate(1, false);
  AddMappedCandidate(2, true);
  Bytes forty(40), five = {1, 2, 3, 4, 5};
  for (size_t i = 0; i < forty.size(); i++) forty[i] = static_cast<uint8_t>(0x80 + i);
  // Candidate 1 is tried first with full blocks of 0xEE, so leftovers in a shared buffer would
  // show up in candidate 2's shorter data.
  store_->DefinePointer(&kInfoASpace, 1, Bytes(32, 0xEE));
  store_->DefinePointer(&kInfoBSpace, 1, Bytes(32, 0xEE));
  store_->DefinePointer(&kInfoASpace, 2, forty);
  store_->DefinePointer(&kInfoBSpace, 2, five);
  // The present part's record is 12 bytes: no block size or count of its own.
  Bytes short_part = PartRecord(1, 0xABCD2202u);
  // Dropping the last 4 of 16 bytes removes the block size at 12 and the block count at 14.
  short_part.resize(12);
  store_->DefinePointer(&kPartSpace, 2, short_part);
  Boot();
  FLASH_CANDIDATE *found = SelectFlashDevice();
  ASSERT_NE(nullptr, found);
  // The size follows the record actually read: 12 + 12 = 24, against 28 for a full one.
  EXPECT_EQ(24u, +found->Size);
  // The first 32 of the 40 bytes are kept. Block B has 5 bytes, and the rest of its field must be
  // zero.
  EXPECT_EQ(0, std::memcmp(found->InfoBlockA, forty.data(), 32));
  const uint8_t expected_b[32] = {1, 2, 3, 4, 5};
  EXPECT_EQ(0, std::memcmp(found->InfoBlockB, expected_b, 32));
  EXPECT_EQ(0u, +found->Part.BlockSize);  // not candidate 1's 0x100
  EXPECT_EQ(0u, +found->Part.BlockCount);
  EXPECT_EQ(0, std::memcmp(mFlashDescriptor->InfoBlockA, forty.data(), 32));
}

TEST_F(FlashSelection, WithoutEitherPcdProtocolThereIsNoCandidate) {
  AddMappedCandidate(1, true);
  Boot(/*install_pcd=*/false);
  EXPECT_EQ(nullptr, SelectFlashDevice());
  EXPECT_EQ(nullptr, mFlashDescriptor);
  for (const auto &call : board_->Fw().CallLog()) {
    EXPECT_NE(0, std::strncmp(call.Service, "PCD.", 4)) << call.Service;
  }

  // Only the default-space protocol: still nothing, and nothing written.
  Boot();
  board_->Pcd().SetNumber(nullptr, 154, 1);
  // The first LocateProtocol call goes through and the later ones fail, which leaves the driver
  // with one of the two protocols.
  board_->Fw().FailService("LocateProtocol", EFI_NOT_FOUND, 1, sim::Firmware::kAlways);
  EXPECT_EQ(nullptr, SelectFlashDevice());
  EXPECT_EQ(0u, board_->Fw().Count("PCD.Set32"));
  EXPECT_EQ(0u, board_->Fw().Count("EfiPcd.GetPtr"));
  // Unlike a search that finds nothing, which stores 0, a search that could not start keeps the
  // remembered token.
  EXPECT_EQ(1u, Remembered());
}

TEST_F(FlashSelection, AnInfoBlockBLongerThanItsFieldStopsAtTheCandidatesEnd) {
  AddMappedCandidate(1, true);
  Bytes long_b(48);
  // The bytes run from 0x40 to 0x6F, so the 16 that do not fit would be recognisable if they
  // spilled over.
  for (size_t i = 0; i < long_b.size(); i++) long_b[i] = static_cast<uint8_t>(0x40 + i);
  store_->DefinePointer(&kInfoASpace, 1, Bytes(32, 0x11));
  store_->DefinePointer(&kInfoBSpace, 1, long_b);
  Boot();
  FLASH_CANDIDATE *found = SelectFlashDevice();
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(Bytes(long_b.begin(), long_b.begin() + 32), Bytes(found->InfoBlockB, found->InfoBlockB + 32));
  // The access record beside the candidate still holds the part's addresses.
  ASSERT_NE(nullptr, mFlashDescriptor);
  const auto *sub = static_cast<const FLASH_MAPPED_SUBRECORD *>(mFlashDescriptor->SubRecord);
  // Token 1 puts the part at 0xFE010000; an overrun from the info block would have replaced these
  // addresses.
  EXPECT_EQ(kPartBase + 0x10000, +sub->IdAddress);
  EXPECT_EQ(kPartBase + 0x10000 + 0x5555, +sub->CommandAddress1);
}

TEST_F(FlashSelection, APartAbove4GiBIsAddressedWithAll64Bits) {
  // The low 32 bits are 0xFE010000. An address cut to 32 bits would go there, where this test maps
  // nothing, and the probe would fail.
  AddMappedCandidate(1, true, 1, 0x4FE010000ull);
  Boot();
  FLASH_CANDIDATE *found = SelectFlashDevice();
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(0xABCD2201u, +found->Part.DeviceId);
  EXPECT_TRUE(parts_[0].second->identify == false);  // put back in read mode at its own address
}

}  // namespace
