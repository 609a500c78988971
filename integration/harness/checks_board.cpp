// The board data the driver gets while the harness runs, and the proof that
// the firmware's own PCDs stay untouched.
#include "integration/harness/board_pcd.h"
#include "integration/harness/harness.h"

namespace {
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kPiPcdGuid = EFI_PCD_PROTOCOL_GUID;

// Token spaces of this board. Flash candidates: none, as a QEMU machine has
// no flash part the driver could identify.
constexpr EFI_GUID kFlashPartSpace =
    EFI_GUID_INIT(0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2);
constexpr EFI_GUID kFlashAccessSpace =
    EFI_GUID_INIT(0xEC17A54E, 0xFEC1, 0x431B, 0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56);
constexpr EFI_GUID kFlashInfoASpace =
    EFI_GUID_INIT(0x2F779836, 0x610C, 0x4615, 0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92);
constexpr EFI_GUID kFlashInfoBSpace =
    EFI_GUID_INIT(0xE9A68F2A, 0x13F1, 0x4505, 0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A);
constexpr EFI_GUID kBootScriptSpace =
    EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC);

constexpr UINTN kFlashSelectedToken = 154;  // default space: token of the flash part found last
constexpr UINTN kBootScriptTokenA = 0x30000;
constexpr UINTN kBootScriptTokenB = 0x30001;

constinit const EFI_GUID *const kOwnedSpaces[] = {
    &kFlashPartSpace, &kFlashAccessSpace, &kFlashInfoASpace, &kFlashInfoBSpace, &kBootScriptSpace,
};

// The values a freshly built board carries; the self-test puts them back.
constinit BOARD_PCD_TOKEN mBoardTokens[] = {
    {nullptr, kFlashSelectedToken, 4, FALSE, TRUE, 0, nullptr, 0},
    {&kBootScriptSpace, kBootScriptTokenA, 8, FALSE, TRUE, 0, nullptr, 0},
    {&kBootScriptSpace, kBootScriptTokenB, 8, FALSE, TRUE, 0, nullptr, 0},
};

constinit BOARD_PCD_DATABASE mBoard = {
    mBoardTokens,
    sizeof(mBoardTokens) / sizeof(mBoardTokens[0]),
    kOwnedSpaces,
    sizeof(kOwnedSpaces) / sizeof(kOwnedSpaces[0]),
};

// Exercises the tables as the driver will reach them, through LocateProtocol.
EFI_STATUS SelfTest(TEXT_LINE &Why) {
  PCD_PROTOCOL *Pcd = nullptr;
  EFI_PCD_PROTOCOL *PiPcd = nullptr;
  mAppBootServices->LocateProtocol((EFI_GUID *)&kPcdGuid, nullptr, (VOID **)&Pcd);
  mAppBootServices->LocateProtocol((EFI_GUID *)&kPiPcdGuid, nullptr, (VOID **)&PiPcd);
  if (Pcd != BoardPcdTable() || PiPcd != BoardPcdPiTable()) {
    Why.Text("LocateProtocol does not find the board tables");
    return EFI_NOT_FOUND;
  }
  if (Pcd->Get32(kFlashSelectedToken) != 0 || Pcd->GetSize(kFlashSelectedToken) != 4) {
    Why.Text("token 154 does not read the board's 0");
    return EFI_COMPROMISED_DATA;
  }
  if (Pcd->Set32(kFlashSelectedToken, 0x1234) != EFI_SUCCESS || Pcd->Get32(kFlashSelectedToken) != 0x1234 ||
      Pcd->Set32(kFlashSelectedToken, 0) != EFI_SUCCESS) {
    Why.Text("token 154 does not keep a written value");
    return EFI_COMPROMISED_DATA;
  }
  if (PiPcd->Get64(&kBootScriptSpace, kBootScriptTokenA) != 0 || PiPcd->Get64(&kBootScriptSpace, 0x30002) != 0 ||
      PiPcd->GetPtr(&kFlashPartSpace, 1) != nullptr || PiPcd->GetSize(&kFlashInfoASpace, 1) != 0) {
    Why.Text("an owned token space answered from elsewhere");
    return EFI_COMPROMISED_DATA;
  }
  UINTN Token = 0;
  if (PiPcd->GetNextToken(&kFlashPartSpace, &Token) != EFI_NOT_FOUND || Token != 0) {
    Why.Text("the flash candidate list is not empty");
    return EFI_COMPROMISED_DATA;
  }
  // Writes outside the board data are refused, including a PI write of a
  // default-space token number in a foreign space.
  if (Pcd->Set32(kFlashSelectedToken + 1, 1) != EFI_WRITE_PROTECTED ||
      PiPcd->Set64(&kPcdGuid, kBootScriptTokenA, 1) != EFI_WRITE_PROTECTED ||
      Pcd->Set64(kFlashSelectedToken, 1) != EFI_INVALID_PARAMETER || BoardPcdCounters()->RefusedWrites != 3) {
    Why.Text("a write outside the board data was not refused");
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
}  // namespace

BOARD_PCD_DATABASE *HarnessBoardDatabase() { return &mBoard; }

// Rests on [pcd.foreign-values] in docs/ovmf-facts.md.
EFI_STATUS CheckBoardPcdInstalled(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = BoardPcdInstall(&mBoard);
  if (EFI_ERROR(Status)) {
    Why.Text("replacing the PCD interfaces failed");
    return Status;
  }
  if (BoardPcdFirmwarePcd() == nullptr || BoardPcdFirmwarePiPcd() == nullptr) {
    // Not a failure of the mechanism, but the measured OVMF has both.
    Why.Text("the firmware lacks a PCD protocol");
    return EFI_NOT_FOUND;
  }
  Status = SelfTest(Why);
  *BoardPcdCounters() = {};
  return Status;
}

EFI_STATUS CheckNoForeignPcdWrites(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_PCD_COUNTERS &Counters = *BoardPcdCounters();
  if (Counters.RefusedWrites != 0) {
    Why.Dec(Counters.RefusedWrites).Text(" writes refused (board reads ").Dec(Counters.BoardReads);
    Why.Text(", forwarded reads ").Dec(Counters.ForwardedReads).Text(")");
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckBoardPcdRestored(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = BoardPcdRestore();
  if (EFI_ERROR(Status)) {
    Why.Text("putting the firmware's interfaces back failed");
    return Status;
  }
  VOID *Pcd = nullptr;
  VOID *PiPcd = nullptr;
  mAppBootServices->LocateProtocol((EFI_GUID *)&kPcdGuid, nullptr, &Pcd);
  mAppBootServices->LocateProtocol((EFI_GUID *)&kPiPcdGuid, nullptr, &PiPcd);
  if (Pcd != BoardPcdFirmwarePcd() || PiPcd != BoardPcdFirmwarePiPcd()) {
    Why.Text("LocateProtocol does not find the firmware's interfaces");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}
