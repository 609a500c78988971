// The flash support on real firmware, with the QEMU board's image (its PCI
// Express space at 0xB0000000, RCBA 0xFED1C001 there). QEMU models no SPI
// controller: the root-complex block reads zeros and keeps what is written.
// The board PCD tables serve two SPI candidates for the duration of one
// start: a part with a DeviceId, which such a block can never identify, and
// a FLASH_ID_ANY part, which needs no cycle.
#include "flash/flash_device.h"
#include "integration/harness/board_pcd.h"
#include "integration/harness/board_tables.h"
#include "integration/harness/harness.h"

namespace {
constexpr EFI_GUID kDxeServicesGuid = EFI_DXE_SERVICES_TABLE_GUID;

constexpr UINT64 kRcba = 0xFED1C000;
constexpr UINT64 kSpi = kRcba + 0x3800;
constexpr UINT64 kBiosCntl = 0xB00F80DC;  // 0:31.0 register 0xDC in q35's PCI Express space

UINT64 Tsc() {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdtsc" : "=a"(Lo), "=d"(Hi));
  return ((UINT64)Hi << 32) | Lo;
}
UINT32 Read32(UINT64 Address) { return *(volatile UINT32 *)(UINTN)Address; }
UINT8 Read8(UINT64 Address) { return *(volatile UINT8 *)(UINTN)Address; }
VOID Write8(UINT64 Address, UINT8 Value) { *(volatile UINT8 *)(UINTN)Address = Value; }
UINT16 Read16(UINT64 Address) { return *(volatile UINT16 *)(UINTN)Address; }

constinit const EFI_GUID *const *const kOwnedSpaces = gQemuBoardSpaces;

// The board's rows with the two SPI candidates, and with the mapped one
// instead (harness/board_tables.cpp); filled at the first use.
BOARD_PCD_TOKEN mTokens[QEMU_BOARD_MAX_ROWS];
BOARD_PCD_TOKEN mMappedTokens[QEMU_BOARD_MAX_ROWS];
BOARD_PCD_DATABASE mFlashBoard = {mTokens, 0, kOwnedSpaces, 5};
BOARD_PCD_DATABASE mMappedBoard = {mMappedTokens, 0, kOwnedSpaces, 5};

BOARD_PCD_DATABASE *FlashBoard() {
  if (mFlashBoard.TokenCount == 0) {
    mFlashBoard.TokenCount =
        QemuBoardRows(QEMU_CANDIDATE_SPI_WITH_ID | QEMU_CANDIDATE_SPI_ANY, mTokens, QEMU_BOARD_MAX_ROWS);
  }
  return &mFlashBoard;
}
BOARD_PCD_DATABASE *MappedBoard() {
  if (mMappedBoard.TokenCount == 0) {
    mMappedBoard.TokenCount = QemuBoardRows(QEMU_CANDIDATE_MAPPED, mMappedTokens, QEMU_BOARD_MAX_ROWS);
  }
  return &mMappedBoard;
}

// What one start of the QEMU board's image with the flash board showed.
struct FLASH_RUN {
  BOOLEAN Made;
  EFI_STATUS Start;
  UINT64 StartTicks;
  UINT64 TscHz;
  UINT32 Selected;
  UINT32 OpMenu[2];
  UINT32 Lvscc;
  UINT8 BiosCntlBefore;
  UINT8 BiosCntlAfter;
  BOOLEAN GcdFound;
  UINT64 GcdAttributesBefore;
  UINT64 GcdAttributesAfter;
  UINT64 GcdCapabilities;
  UINT32 GcdType;
  UINT64 BootScriptRecord;
};
FLASH_RUN mRun;

EFI_DXE_SERVICES *DxeServices() {
  for (UINTN I = 0; I < mAppSystemTable->NumberOfTableEntries; I++) {
    if (GuidsEqual(&mAppSystemTable->ConfigurationTable[I].VendorGuid, &kDxeServicesGuid)) {
      return (EFI_DXE_SERVICES *)mAppSystemTable->ConfigurationTable[I].VendorTable;
    }
  }
  return nullptr;
}

BOOLEAN Descriptor(UINT64 Address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *D) {
  EFI_DXE_SERVICES *Ds = DxeServices();
  return (Ds != nullptr && !EFI_ERROR(Ds->GetMemorySpaceDescriptor(Address, D))) ? TRUE : FALSE;
}

// The harness's own tables go back in place, its counters kept.
EFI_STATUS SwapBoard(BOARD_PCD_DATABASE *Database) {
  const BOARD_PCD_COUNTERS Saved = *BoardPcdCounters();
  BoardPcdRestore();
  EFI_STATUS Status = BoardPcdInstall(Database);
  BOARD_PCD_COUNTERS *Now = BoardPcdCounters();
  Now->BoardReads += Saved.BoardReads;
  Now->BoardWrites += Saved.BoardWrites;
  Now->ForwardedReads += Saved.ForwardedReads;
  Now->RefusedWrites += Saved.RefusedWrites;
  return Status;
}

UINT64 MeasureTscHz() {
  const UINT64 Start = Tsc();
  mAppBootServices->Stall(10000);
  return (Tsc() - Start) * 100;
}

EFI_STATUS RunFlashBoard(HARNESS &H, TEXT_LINE &Why) {
  if (mRun.Made) {
    return EFI_SUCCESS;
  }
  if (H.Driver != nullptr || H.QemuDriver != nullptr) {
    Why.Text("another driver instance still runs");
    return EFI_NOT_STARTED;
  }
  // An earlier load marked the block runtime: from UC alone the driver's own
  // call shows.
  if (EFI_DXE_SERVICES *Ds = DxeServices()) {
    Ds->SetMemorySpaceAttributes(kRcba, 0x4000, EFI_MEMORY_UC);
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = {};
  mRun.GcdFound = Descriptor(kRcba, &D);
  mRun.GcdAttributesBefore = D.Attributes;
  // SRC 10 (prefetch) first, so that the driver's clearing shows.
  Write8(kBiosCntl, (UINT8)(Read8(kBiosCntl) | 0x08));
  mRun.BiosCntlBefore = Read8(kBiosCntl);
  mRun.TscHz = MeasureTscHz();

  EFI_STATUS Status = SwapBoard(FlashBoard());
  if (EFI_ERROR(Status)) {
    Why.Text("the flash board tables could not be installed");
    return Status;
  }
  EFI_HANDLE Image = nullptr;
  const UINT64 Start = Tsc();
  mRun.Start = LoadAndStartImage(H, QEMU_DRIVER_FILE, &Image);
  mRun.StartTicks = Tsc() - Start;
  mRun.Selected = (UINT32)mTokens[0].Value;
  mRun.BootScriptRecord = mTokens[1].Value;
  mRun.OpMenu[0] = Read32(kSpi + 0x98);
  mRun.OpMenu[1] = Read32(kSpi + 0x9C);
  mRun.Lvscc = Read32(kSpi + 0xC4);
  mRun.BiosCntlAfter = Read8(kBiosCntl);
  if (Descriptor(kRcba, &D)) {
    mRun.GcdAttributesAfter = D.Attributes;
    mRun.GcdCapabilities = D.Capabilities;
    mRun.GcdType = D.GcdMemoryType;
  }
  if (Image != nullptr) {
    mAppBootServices->UnloadImage(Image);
  }
  mTokens[0].Value = 0;
  SwapBoard(HarnessBoardDatabase());
  mRun.Made = TRUE;
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS CheckFlashCandidates(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = RunFlashBoard(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT64 Ms = mRun.TscHz != 0 ? mRun.StartTicks * 1000 / mRun.TscHz : 0;
  Why.Text("start ")
      .Status(mRun.Start)
      .Text(" in ")
      .Dec(Ms)
      .Text(" ms (")
      .Dec(mRun.StartTicks)
      .Text(" TSC ticks at ")
      .Dec(mRun.TscHz / 1000000)
      .Text(" MHz); PcdFlashSelectedToken ")
      .Dec(mRun.Selected);
  if (mRun.Start != EFI_SUCCESS) {
    return EFI_ERROR(mRun.Start) ? mRun.Start : EFI_PROTOCOL_ERROR;
  }
  // The DeviceId candidate is refused (QEMU ends every cycle at once, with
  // nothing in FDATA0) and the FLASH_ID_ANY one selected; a dead controller
  // would cost the start one SPI bound of 10 ms, so the whole start stays
  // far below 70 ms of the TSC.
  if (mRun.Selected != 2) {
    return EFI_NOT_FOUND;
  }
  if (mRun.TscHz == 0 || mRun.StartTicks > mRun.TscHz / 1000 * 70) {
    return EFI_TIMEOUT;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckFlashControllerProgrammed(HARNESS &H, TEXT_LINE &Why) {
  if (!mRun.Made) {
    Why.Text("no flash board run");
    return EFI_NOT_STARTED;
  }
  Why.Text("OPMENU ").Hex(mRun.OpMenu[0]).Text(" ").Hex(mRun.OpMenu[1]).Text(", LVSCC ").Hex(mRun.Lvscc);
  Why.Text(", BIOS_CNTL ").Hex(mRun.BiosCntlBefore).Text(" -> ").Hex(mRun.BiosCntlAfter);
  Why.Text(", boot script record ").Hex(mRun.BootScriptRecord);
  if (mRun.OpMenu[0] != 0x0003209F || mRun.OpMenu[1] != 0x01D80B02 || mRun.Lvscc != 0x2011) {
    return EFI_COMPROMISED_DATA;
  }
  // SRC cleared when QEMU keeps it; with SRC read-only there the byte is unchanged.
  if ((mRun.BiosCntlBefore & 0x0C) != 0 && (mRun.BiosCntlAfter & 0x0C) != 0) {
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckFlashRuntimeAttribute(HARNESS &H, TEXT_LINE &Why) {
  if (!mRun.Made) {
    Why.Text("no flash board run");
    return EFI_NOT_STARTED;
  }
  if (!mRun.GcdFound) {
    Why.Text("GetMemorySpaceDescriptor of 0xFED1C000 failed");
    return EFI_NOT_FOUND;
  }
  Why.Text("GCD type ")
      .Dec(mRun.GcdType)
      .Text(", capabilities ")
      .Hex(mRun.GcdCapabilities)
      .Text(", attributes ")
      .Hex(mRun.GcdAttributesBefore)
      .Text(" -> ")
      .Hex(mRun.GcdAttributesAfter);
  const BOOLEAN Runtime = (mRun.GcdAttributesAfter & EFI_MEMORY_RUNTIME) != 0 ? TRUE : FALSE;
  Why.Text(Runtime ? ": EFI_MEMORY_RUNTIME set" : ": no EFI_MEMORY_RUNTIME");
  // The driver's call once more, to see OVMF's answer to it.
  EFI_DXE_SERVICES *Ds = DxeServices();
  const EFI_STATUS Again = Ds->SetMemorySpaceAttributes(kRcba, 0x4000, EFI_MEMORY_RUNTIME);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = {};
  Descriptor(kRcba, &D);
  Why.Text("; SetMemorySpaceAttributes(0xFED1C000, 0x4000, RUNTIME) ")
      .Status(Again)
      .Text(", attributes then ")
      .Hex(D.Attributes);
  // A runtime bit without the capability would be wrong; so would a success
  // that leaves the range without it.
  if (Runtime && (mRun.GcdCapabilities & EFI_MEMORY_RUNTIME) == 0) {
    return EFI_COMPROMISED_DATA;
  }
  // The block keeps its cache type: the OS maps it uncached by it.
  if ((mRun.GcdAttributesAfter & EFI_MEMORY_UC) == 0) {
    return EFI_COMPROMISED_DATA;
  }
  if (Again == EFI_SUCCESS && (D.Attributes & EFI_MEMORY_RUNTIME) == 0) {
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

// What OVMF's SetMemorySpaceAttributes keeps of a range's attributes, probed
// on the RCBA block (UC, RP, XP, RO and RUNTIME capable) and put back after.
// The simulated GCD's default rule models the answer: a call that gives no
// cache-type or protection bit keeps those the range had; any other call sets
// exactly what it is given.
EFI_STATUS CheckGcdAttributesKept(HARNESS &H, TEXT_LINE &Why) {
  EFI_DXE_SERVICES *Ds = DxeServices();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D = {};
  if (Ds == nullptr || !Descriptor(kRcba, &D)) {
    Why.Text("GetMemorySpaceDescriptor of 0xFED1C000 failed");
    return EFI_NOT_FOUND;
  }
  const UINT64 Saved = D.Attributes;
  struct STEP {
    UINT64 Given;
    UINT64 Expected;
  };
  constexpr UINT64 Rt = EFI_MEMORY_RUNTIME;
  const STEP Steps[] = {
      {EFI_MEMORY_UC, EFI_MEMORY_UC},  // a cache type alone drops RUNTIME
      {Rt, Rt | EFI_MEMORY_UC},        // RUNTIME alone keeps UC
      {EFI_MEMORY_UC | EFI_MEMORY_XP, EFI_MEMORY_UC | EFI_MEMORY_XP},
      {Rt, Rt | EFI_MEMORY_UC | EFI_MEMORY_XP},  // and the protection bits
      {EFI_MEMORY_XP, EFI_MEMORY_XP},            // a protection bit alone drops UC
      {0, EFI_MEMORY_XP},                        // nothing given keeps them too
      {Rt | EFI_MEMORY_UC, Rt | EFI_MEMORY_UC},
  };
  Why.Text("from ").Hex(Saved);
  BOOLEAN AsModelled = TRUE;
  for (const STEP &S : Steps) {
    const EFI_STATUS Status = Ds->SetMemorySpaceAttributes(kRcba, 0x4000, S.Given);
    D = {};
    Descriptor(kRcba, &D);
    Why.Text("; ").Hex(S.Given).Text(" ");
    if (EFI_ERROR(Status)) {
      Why.Status(Status);
    }
    Why.Text("-> ").Hex(D.Attributes);
    if (EFI_ERROR(Status) || D.Attributes != S.Expected) {
      AsModelled = FALSE;
      Why.Text(" (modelled ").Hex(S.Expected).Text(")");
    }
  }
  Ds->SetMemorySpaceAttributes(kRcba, 0x4000, Saved);
  return AsModelled ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

// Whether QEMU's CFI flash (the variable store at 0xFFC00000) answers the
// read-identifier command, and, when it does, the driver's type-1 probe on it.
EFI_STATUS CheckFlashMappedReadId(HARNESS &H, TEXT_LINE &Why) {
  if (H.Driver != nullptr || H.QemuDriver != nullptr) {
    Why.Text("another driver instance still runs");
    return EFI_NOT_STARTED;
  }
  const UINT64 At = QemuMappedAccess()->IdAddress;
  const UINT16 ArrayWord = Read16(At);
  const UINT16 ArrayHigh = Read16(At + 0x28);
  Write8(At, 0x90);
  const UINT16 IdWord = Read16(At);
  const UINT16 IdHigh = Read16(At + 0x28);
  Write8(At, 0xFF);
  const UINT16 Back = Read16(At + 0x28);
  Why.Text("array ")
      .Hex(ArrayWord)
      .Text("/")
      .Hex(ArrayHigh)
      .Text(", after 0x90 ")
      .Hex(IdWord)
      .Text("/")
      .Hex(IdHigh)
      .Text(", after 0xFF ")
      .Hex(Back);
  if (Back != ArrayHigh) {
    Why.Text(": the flash did not return to read mode");
    return EFI_DEVICE_ERROR;
  }
  if (IdWord == ArrayWord && IdHigh == ArrayHigh) {
    Why.Text(": no identification mode");
    return EFI_SUCCESS;
  }
  QemuPartMapped()->DeviceId = IdWord;
  EFI_STATUS Status = SwapBoard(MappedBoard());
  if (EFI_ERROR(Status)) {
    Why.Text(": the mapped board tables could not be installed");
    return Status;
  }
  EFI_HANDLE Image = nullptr;
  Status = LoadAndStartImage(H, QEMU_DRIVER_FILE, &Image);
  const UINT32 Selected = (UINT32)mMappedTokens[0].Value;
  if (Image != nullptr) {
    mAppBootServices->UnloadImage(Image);
  }
  mMappedTokens[0].Value = 0;
  SwapBoard(HarnessBoardDatabase());
  Why.Text(": driver start ").Status(Status).Text(", PcdFlashSelectedToken ").Dec(Selected);
  if (Status != EFI_SUCCESS) {
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  if (Read16(At + 0x28) != ArrayHigh) {
    return EFI_DEVICE_ERROR;
  }
  return Selected == 3 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// What OVMF's own PCD service answers at the end of a token walk and for a
// token outside the space: the simulated PCD database follows it.
// Rests on [pcd.absent-tokens] in docs/ovmf-facts.md.
EFI_STATUS CheckFirmwareTokenWalk(HARNESS &H, TEXT_LINE &Why) {
  const EFI_PCD_PROTOCOL *Pi = BoardPcdFirmwarePiPcd();
  if (Pi == nullptr) {
    Why.Text("the firmware has no EFI_PCD_PROTOCOL");
    return EFI_NOT_FOUND;
  }
  UINTN Token = 0;
  UINTN Steps = 0;
  UINTN Last = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Steps < 100000; Steps++) {
    Status = Pi->GetNextToken(nullptr, &Token);
    if (EFI_ERROR(Status) || Token == 0) {
      break;
    }
    Last = Token;
  }
  Why.Text("default space: ")
      .Dec(Steps)
      .Text(" tokens, last ")
      .Hex(Last)
      .Text(", then ")
      .Status(Status)
      .Text(" with ")
      .Hex(Token);
  UINTN Outside = 0x7FFFFFF1;
  const EFI_STATUS OutsideStatus = Pi->GetNextToken(nullptr, &Outside);
  Why.Text("; token 0x7FFFFFF1: ").Status(OutsideStatus).Text(" with ").Hex(Outside);
  const EFI_GUID Unknown = EFI_GUID_INIT(0x5B0F6F10, 0x4444, 0x4A2B, 0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
  UINTN First = 0;
  const EFI_STATUS UnknownStatus = Pi->GetNextToken(&Unknown, &First);
  Why.Text("; unknown space: ").Status(UnknownStatus).Text(" with ").Hex(First);
  return Steps < 100000 ? EFI_SUCCESS : EFI_TIMEOUT;
}
