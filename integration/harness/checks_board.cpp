// The board data the driver gets while the harness runs, and the proof that
// the firmware's own PCDs stay untouched.
#include "integration/harness/board_pcd.h"
#include "integration/harness/board_tables.h"
#include "integration/harness/harness.h"

namespace {
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kPiPcdGuid = EFI_PCD_PROTOCOL_GUID;

constinit const EFI_GUID &kFlashPartSpace = gQemuFlashPartSpace;
constinit const EFI_GUID &kFlashInfoASpace = gQemuFlashInfoASpace;
constinit const EFI_GUID &kBootScriptSpace = gQemuBootScriptSpace;
constexpr UINTN kFlashSelectedToken = QEMU_FLASH_SELECTED_TOKEN;
constexpr UINTN kBootScriptTokenA = QEMU_BOOT_SCRIPT_TOKEN;

// The board's rows without flash candidates (harness/board_tables.cpp); the
// self-test puts the values back.
BOARD_PCD_TOKEN mBoardTokens[QEMU_BOARD_MAX_ROWS];
BOARD_PCD_DATABASE mBoard = {mBoardTokens, 0, gQemuBoardSpaces, 5};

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

BOARD_PCD_DATABASE *HarnessBoardDatabase() {
  if (mBoard.TokenCount == 0) {
    mBoard.TokenCount = QemuBoardRows(0, mBoardTokens, QEMU_BOARD_MAX_ROWS);
  }
  return &mBoard;
}

// Rests on [pcd.foreign-values] in docs/ovmf-facts.md.
EFI_STATUS CheckBoardPcdInstalled(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = BoardPcdInstall(HarnessBoardDatabase());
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
