// The simulated PCD database behind both PCD protocols: absent tokens as
// OVMF answers them,
// widths and sizes, the token walk, refused writes and persistence from one
// simulated boot to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "sim/board/board.h"
#include "sim/services/pcd_database.h"

namespace {

// The three GUIDs differ only in their second field, and kEmptySpace is deliberately given no
// token in SmallStore, so it stands for a token space the database has never heard of.
const EFI_GUID kSpaceA = EFI_GUID_INIT(0x5B0F6F10, 0x1111, 0x4A2B, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
const EFI_GUID kSpaceB = EFI_GUID_INIT(0x5B0F6F10, 0x2222, 0x4A2B, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
const EFI_GUID kEmptySpace = EFI_GUID_INIT(0x5B0F6F10, 0x3333, 0x4A2B, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);

// Tokens are defined out of numeric order on purpose: 154 before 7 in the default space, and 0x30,
// 0x10, 0x20 in kSpaceA. A walk that merely followed definition order would therefore fail the
// ascending-order test. Each call builds a new store, so a caller can write to it without touching
// another test's values.
std::shared_ptr<sim::PcdStore> SmallStore() {
  auto store = std::make_shared<sim::PcdStore>();
  // The third argument is the width in bytes, so this token answers to Get32 and Set32. It is the
  // one token here marked Persistent, and the persistence test depends on that; token 7 is its
  // non-persistent counterpart.
  store->DefineNumber(nullptr, 154, 4, 0, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
  store->DefineNumber(nullptr, 7, 2, 0x1234);
  store->DefineNumber(&kSpaceA, 0x30, 8, 0x1122334455667788ull);
  store->DefineNumber(&kSpaceA, 0x10, 1, 0x5A, sim::PcdAccess::ReadOnly);
  // Five bytes are the current value and 8 is the largest size a write may give it. The two differ
  // so that a test can tell which of them GetSize reports.
  store->DefinePointer(&kSpaceA, 0x20, {1, 2, 3, 4, 5}, 8, sim::PcdAccess::ReadWrite);
  store->DefinePointer(&kSpaceB, 3, {9, 9}, 0, sim::PcdAccess::ReadOnly);
  store->DefineBoolean(&kSpaceB, 9, true);
  return store;
}

class PcdDatabaseTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one boots its own board on its own store and
  // no write carries over.
  PcdDatabaseTest() : board_(Options(SmallStore())) {}
  static sim::BoardOptions Options(std::shared_ptr<sim::PcdStore> store) {
    sim::BoardOptions options;
    options.pcd = std::move(store);
    return options;
  }

  // The lookup goes through the boot services, as a module's would, instead of taking the board's
  // own pointer. EXPECT is used because ASSERT cannot appear in a function that returns a value;
  // after a failed lookup the test carries on with whatever interface holds, which is null at the
  // start.
  PCD_PROTOCOL *Pcd() {
    VOID *interface = nullptr;
    EXPECT_EQ(EFI_SUCCESS, board_.Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kPcdGuid), nullptr, &interface));
    return static_cast<PCD_PROTOCOL *>(interface);
  }
  EFI_PCD_PROTOCOL *EfiPcd() {
    VOID *interface = nullptr;
    EXPECT_EQ(EFI_SUCCESS, board_.Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kEfiPcdGuid), nullptr, &interface));
    return static_cast<EFI_PCD_PROTOCOL *>(interface);
  }
  void ExpectNoFaults() { EXPECT_TRUE(board_.Fw().Faults().empty()) << board_.Fw().FaultReport(); }

  static constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
  static constexpr EFI_GUID kEfiPcdGuid = EFI_PCD_PROTOCOL_GUID;
  sim::Board board_;
};

TEST_F(PcdDatabaseTest, BothProtocolsShareOneHandle) {
  // Compares the pointer the board hands out with the one found by GUID. The count of 2 below then
  // rules out any further protocol on the same handle.
  EXPECT_EQ(board_.Pcd().Pcd(), Pcd());
  EXPECT_EQ(board_.Pcd().EfiPcd(), EfiPcd());
  auto protocols = board_.Fw().ProtocolsOn(board_.Pcd().Handle());
  EXPECT_EQ(2u, protocols.size());
}

TEST_F(PcdDatabaseTest, ReadsValuesSizesAndAbsentTokens) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  PCD_PROTOCOL *pcd = Pcd();
  EXPECT_EQ(0x1234u, pcd->Get16(7));
  EXPECT_EQ(2u, pcd->GetSize(7));
  EXPECT_EQ(0x1122334455667788ull, pi->Get64(&kSpaceA, 0x30));
  EXPECT_EQ(0x1122334455667788ull, pcd->Get64Ex(&kSpaceA, 0x30));
  EXPECT_EQ(8u, pi->GetSize(&kSpaceA, 0x30));
  EXPECT_EQ(0x5Au, pi->Get8(&kSpaceA, 0x10));
  EXPECT_EQ(TRUE, pi->GetBool(&kSpaceB, 9));
  EXPECT_EQ(1u, pi->GetSize(&kSpaceB, 9));

  const auto *bytes = static_cast<const uint8_t *>(pi->GetPtr(&kSpaceA, 0x20));
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(5u, pi->GetSize(&kSpaceA, 0x20));
  EXPECT_EQ(0, std::memcmp(bytes, "\x01\x02\x03\x04\x05", 5));
  // A number's pointer shows its little-endian bytes.
  const auto *number = static_cast<const uint8_t *>(pi->GetPtr(&kSpaceA, 0x30));
  ASSERT_NE(nullptr, number);
  EXPECT_EQ(0x88, number[0]);
  EXPECT_EQ(0x11, number[7]);

  ExpectNoFaults();
  EXPECT_EQ(1u, board_.Fw().Count("PCD.Get16"));
  EXPECT_EQ(2u, board_.Fw().Count("EfiPcd.GetPtr"));
}

// OVMF answers a token its database lacks with whatever its tables hold:
// an arbitrary value, a non-NULL pointer, an arbitrary size (and its Ex
// GetSize never returns), changing with what was asked before. Each such
// call is a fault of the caller; GetNextToken alone answers truly.
TEST_F(PcdDatabaseTest, AbsentTokensAreAnsweredArbitrarilyAndEachIsAFault) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  PCD_PROTOCOL *pcd = Pcd();
  board_.Fw().ExpectFault(sim::FaultKind::AbsentPcdToken);
  struct Case {
    const char *what;
    std::function<uint64_t()> ask;
  } cases[] = {
      {"Get64 in a known space", [&] { return pi->Get64(&kSpaceA, 0x31); }},
      {"Get32 in an unknown space", [&] { return pi->Get32(&kEmptySpace, 1); }},
      {"Get32 in the default space", [&] { return pcd->Get32(155); }},
      {"Get64Ex", [&] { return pcd->Get64Ex(&kSpaceB, 0x77); }},
      {"GetSize in a known space", [&] { return pi->GetSize(&kSpaceA, 0x21); }},
      {"GetSize in the default space", [&] { return pcd->GetSize(155); }},
      {"GetPtr", [&] { return reinterpret_cast<uintptr_t>(pi->GetPtr(&kSpaceA, 0x21)); }},
      {"GetPtr in the default space", [&] { return reinterpret_cast<uintptr_t>(pcd->GetPtr(155)); }},
  };
  size_t faults = 0;
  for (const Case &c : cases) {
    const uint64_t first = c.ask();
    const uint64_t second = c.ask();
    EXPECT_NE(0u, first | second) << c.what;
    if (std::string(c.what).find("GetPtr") != std::string::npos) {
      EXPECT_NE(0u, first) << c.what;
      EXPECT_NE(0u, second) << c.what;
    } else {
      EXPECT_NE(first, second) << c.what << ": the same answer twice";
    }
    faults += 2;
    auto list = board_.Fw().FaultsOf(sim::FaultKind::AbsentPcdToken);
    ASSERT_EQ(faults, list.size()) << c.what;
    EXPECT_NE(std::string::npos, list.back().Message.find("GetNextToken")) << list.back().Message;
  }
  // An absent GetSize of an Ex token is said to hang on real firmware.
  EXPECT_NE(std::string::npos, board_.Fw().FaultsOf(sim::FaultKind::AbsentPcdToken)[8].Message.find("never returns"));
  // A write goes nowhere and is a fault too.
  EXPECT_EQ(EFI_NOT_FOUND, pi->Set64(&kSpaceA, 0x31, 1));
  EXPECT_EQ(EFI_NOT_FOUND, pcd->Set32(155, 1));
  EXPECT_EQ(faults + 2, board_.Fw().FaultsOf(sim::FaultKind::AbsentPcdToken).size());
  EXPECT_FALSE(board_.Pcd().Number(&kSpaceA, 0x31).has_value());

  // GetNextToken still answers truly, and the defined tokens read as before.
  UINTN token = 0x21;
  EXPECT_EQ(EFI_NOT_FOUND, pi->GetNextToken(&kSpaceA, &token));
  EXPECT_EQ(0x21u, token);
  EXPECT_EQ(0x1234u, pcd->Get16(7));
  EXPECT_EQ(faults + 2, board_.Fw().FaultsOf(sim::FaultKind::AbsentPcdToken).size());
}

TEST_F(PcdDatabaseTest, ReadingATokenAtAnotherWidthIsACallerError) {
  // A read at the wrong width returns 0, just as an absent token does. The recorded fault is what
  // separates them: absent tokens leave none, while each of these two reads leaves one.
  board_.Fw().ExpectFault(sim::FaultKind::CallerError);
  EXPECT_EQ(0u, Pcd()->Get32(7));                  // a 16-bit token
  EXPECT_EQ(0u, EfiPcd()->Get64(&kSpaceA, 0x10));  // an 8-bit token
  EXPECT_EQ(2u, board_.Fw().FaultsOf(sim::FaultKind::CallerError).size()) << board_.Fw().FaultReport();
}

TEST_F(PcdDatabaseTest, WritesAreCheckedAgainstTheDefinition) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  PCD_PROTOCOL *pcd = Pcd();
  struct Case {
    const char *what;
    EFI_STATUS status;
  } cases[] = {
      {"read-only number", pi->Set8(&kSpaceA, 0x10, 1)},
      {"other width", pi->Set32(&kSpaceA, 0x30, 1)},
      {"number set as a boolean", pi->SetBool(&kSpaceA, 0x10, TRUE)},
  };
  const EFI_STATUS expected[] = {EFI_WRITE_PROTECTED, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(expected[i], cases[i].status) << cases[i].what;
  }
  EXPECT_EQ(0x5Au, *board_.Pcd().Number(&kSpaceA, 0x10));
  EXPECT_EQ(0x1122334455667788ull, *board_.Pcd().Number(&kSpaceA, 0x30));

  EXPECT_EQ(EFI_SUCCESS, pcd->Set32(154, 0x9A));
  EXPECT_EQ(0x9Au, pcd->Get32(154));
  EXPECT_EQ(EFI_SUCCESS, pi->Set64(&kSpaceA, 0x30, 0xAB));
  EXPECT_EQ(0xABu, pi->Get64(&kSpaceA, 0x30));
  ExpectNoFaults();
}

TEST_F(PcdDatabaseTest, PointerWritesRespectTheMaximumSize) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  uint8_t data[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  // The size is passed in and out: 9 exceeds the maximum of 8, so the call fails and puts 8 here.
  UINTN size = 9;
  EXPECT_EQ(EFI_INVALID_PARAMETER, pi->SetPtr(&kSpaceA, 0x20, &size, data));
  EXPECT_EQ(8u, size);  // the maximum, written back
  EXPECT_EQ(5u, pi->GetSize(&kSpaceA, 0x20));

  // Must be set again, since the refused call left 8 in it. A shorter write shrinks the token from
  // 5 bytes to 3 and keeps none of the old tail.
  size = 3;
  EXPECT_EQ(EFI_SUCCESS, pi->SetPtr(&kSpaceA, 0x20, &size, data));
  EXPECT_EQ(3u, pi->GetSize(&kSpaceA, 0x20));
  EXPECT_EQ((std::vector<uint8_t>{10, 11, 12}), *board_.Pcd().Bytes(&kSpaceA, 0x20));

  size = 2;
  EXPECT_EQ(EFI_WRITE_PROTECTED, pi->SetPtr(&kSpaceB, 3, &size, data));
  EXPECT_EQ((std::vector<uint8_t>{9, 9}), *board_.Pcd().Bytes(&kSpaceB, 3));
  ExpectNoFaults();
}

TEST_F(PcdDatabaseTest, GetNextTokenWalksASpaceInAscendingOrder) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  std::vector<UINTN> walk;
  UINTN token = 0;
  EFI_STATUS status;
  while ((status = pi->GetNextToken(&kSpaceA, &token)) == EFI_SUCCESS && token != 0) {
    walk.push_back(token);
    ASSERT_LT(walk.size(), 10u);
  }
  // Past the last token: 0 and not found, as OVMF answers.
  EXPECT_EQ(EFI_NOT_FOUND, status);
  EXPECT_EQ(0u, token);
  EXPECT_EQ((std::vector<UINTN>{0x10, 0x20, 0x30}), walk);

  // NULL is the default space.
  token = 0;
  EXPECT_EQ(EFI_SUCCESS, pi->GetNextToken(nullptr, &token));
  EXPECT_EQ(7u, token);
  EXPECT_EQ(EFI_SUCCESS, Pcd()->GetNextToken(nullptr, &token));
  EXPECT_EQ(154u, token);

  // A token not in the space, an empty space: not found, the token as it was.
  token = 0x15;
  EXPECT_EQ(EFI_NOT_FOUND, pi->GetNextToken(&kSpaceA, &token));
  EXPECT_EQ(0x15u, token);
  token = 0;
  EXPECT_EQ(EFI_NOT_FOUND, pi->GetNextToken(&kEmptySpace, &token));
  EXPECT_EQ(0u, token);
  ExpectNoFaults();
}

TEST_F(PcdDatabaseTest, GetNextTokenSpaceListsTheNamedSpaces) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  // A null pointer starts the list, and running off its end sets the pointer back to null.
  const EFI_GUID *space = nullptr;
  ASSERT_EQ(EFI_SUCCESS, pi->GetNextTokenSpace(&space));
  EXPECT_TRUE(sim::GuidEquals(kSpaceA, *space));
  ASSERT_EQ(EFI_SUCCESS, pi->GetNextTokenSpace(&space));
  EXPECT_TRUE(sim::GuidEquals(kSpaceB, *space));
  EXPECT_EQ(EFI_NOT_FOUND, pi->GetNextTokenSpace(&space));
  EXPECT_EQ(nullptr, space);
  const EFI_GUID *unknown = &kEmptySpace;
  EXPECT_EQ(EFI_NOT_FOUND, pi->GetNextTokenSpace(&unknown));
}

// The callback receives no context argument, so what it saw is kept in these globals.
std::vector<uint8_t> gCallbackData;
UINTN gCallbackToken;
VOID EFIAPI RecordSet(const EFI_GUID *, UINTN token, VOID *data, UINTN size) {
  gCallbackToken = token;
  const auto *bytes = static_cast<const uint8_t *>(data);
  gCallbackData.assign(bytes, bytes + size);
}

TEST_F(PcdDatabaseTest, CallbacksSeeTheDataBeingSet) {
  EFI_PCD_PROTOCOL *pi = EfiPcd();
  gCallbackData.clear();
  EXPECT_EQ(EFI_NOT_FOUND, pi->CallbackOnSet(&kSpaceA, 0x31, RecordSet));
  ASSERT_EQ(EFI_SUCCESS, pi->CallbackOnSet(&kSpaceA, 0x30, RecordSet));
  EXPECT_EQ(EFI_SUCCESS, pi->Set64(&kSpaceA, 0x30, 0x0102));
  EXPECT_EQ(0x30u, gCallbackToken);
  // 0x0102 in a token of 8 bytes arrives in little-endian order and at full width, so 2 comes
  // first and zeros fill the rest.
  EXPECT_EQ((std::vector<uint8_t>{2, 1, 0, 0, 0, 0, 0, 0}), gCallbackData);
  ASSERT_EQ(EFI_SUCCESS, pi->CancelCallback(&kSpaceA, 0x30, RecordSet));
  EXPECT_EQ(EFI_NOT_FOUND, pi->CancelCallback(&kSpaceA, 0x30, RecordSet));
  // Without this the bytes of the earlier write would remain and hide whether the cancelled
  // callback ran.
  gCallbackData.clear();
  EXPECT_EQ(EFI_SUCCESS, pi->Set64(&kSpaceA, 0x30, 3));
  EXPECT_TRUE(gCallbackData.empty());
}

TEST_F(PcdDatabaseTest, InjectedFailureReadsAsAbsentAndServicesEndAtExitBootServices) {
  // The injected failure is used up by one call: the first GetPtr returns null and the second
  // succeeds.
  board_.Fw().FailService("EfiPcd.GetPtr", EFI_NOT_FOUND);
  EXPECT_EQ(nullptr, EfiPcd()->GetPtr(&kSpaceA, 0x20));
  EXPECT_NE(nullptr, EfiPcd()->GetPtr(&kSpaceA, 0x20));

  // Fetched before boot services end, so that Set32 is the one late call and the fault count can
  // be exactly 1.
  PCD_PROTOCOL *pcd = Pcd();
  board_.Fw().ExpectFault(sim::FaultKind::AfterExitBootServices);
  ASSERT_EQ(EFI_SUCCESS, board_.Fw().ExitBootServicesNow());
  EXPECT_EQ(EFI_UNSUPPORTED, pcd->Set32(154, 1));
  EXPECT_EQ(1u, board_.Fw().FaultsOf(sim::FaultKind::AfterExitBootServices).size());
  board_.Fw().ClearFaults();
}

// A value written through the protocol in one boot is what the next boot of
// the same store reads, for persistent tokens only.
TEST(PcdPersistence, PersistentTokensSurviveToTheNextBoot) {
  auto store = SmallStore();
  constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
  {
    sim::BoardOptions options;
    options.pcd = store;
    sim::Board board(options);
    VOID *interface = nullptr;
    ASSERT_EQ(EFI_SUCCESS, board.Bs()->LocateProtocol(const_cast<EFI_GUID *>(&kPcdGuid), nullptr, &interface));
    auto *pcd = static_cast<PCD_PROTOCOL *>(interface);
    EXPECT_EQ(EFI_SUCCESS, pcd->Set32(154, 2));
    EXPECT_EQ(EFI_SUCCESS, pcd->Set16(7, 0x4321));
    EXPECT_EQ(0x4321u, pcd->Get16(7));
  }
  // The first board is gone by now, and the store alone carries the value over. Token 7 did read
  // 0x4321 during that boot but is back at its default.
  EXPECT_EQ(2u, *store->Number(nullptr, 154));
  EXPECT_EQ(0x1234u, *store->Number(nullptr, 7));
  sim::BoardOptions options;
  options.pcd = store;
  sim::Board next(options);
  EXPECT_EQ(2u, *next.Pcd().Number(nullptr, 154));
  EXPECT_EQ(0x1234u, *next.Pcd().Number(nullptr, 7));
}

TEST(PcdPersistence, StockBoardRemembersNoPartAndHoldsTheBootScriptRecords) {
  sim::Board board;
  const EFI_GUID boot_script =
      EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);
  EXPECT_EQ(0u, *board.Pcd().Number(nullptr, 154));
  EXPECT_EQ(0u, *board.Pcd().Number(&boot_script, 0x30000));
  EXPECT_EQ(0u, *board.Pcd().Number(&boot_script, 0x30001));
  // Number returns an optional, which tells an undefined token from the ones above that are
  // defined and hold 0.
  EXPECT_FALSE(board.Pcd().Number(&boot_script, 0x30002).has_value());
}

}  // namespace
