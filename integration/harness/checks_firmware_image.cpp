// The driver where it lives: run_ovmf.sh inserts it into OVMF's DXE volume,
// where the DXE dispatcher starts it before end-of-DXE, the SMM lock and the
// boot manager. Two images per machine:
//   fv-alone  the production build alone: the boot must reach the boot
//             manager (this application runs at all), the driver came from
//             its volume file, OVMF's PCD database is as without it, and
//             LaunchPackage works (the launch checks of harness_main.cpp);
//   fv-board  the board driver (board_driver/) and the QEMU-board build: the
//             board driver's record (common/board_record.h) shows when the
//             driver ran, what it recorded for S3 and what the real lock box
//             handler answered at the platform's own DXE-SMM ready-to-lock.
#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"
#include "integration/common/board_record.h"
#include "integration/harness/harness.h"
#include "integration/harness/volume_files.h"
#include "uefi/protocol/pcd.h"

namespace {
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kRecordGuid = BOARD_RECORD_PROTOCOL_GUID;
constexpr EFI_GUID kDriverFile = UPDATE_LAUNCH_DXE_FILE_GUID;
constexpr EFI_GUID kPiPcdGuid = EFI_PCD_PROTOCOL_GUID;
constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kLockedBox = BOOT_SCRIPT_LOCKED_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;

// q35's root-complex block (RCBA 0xFED1C001, measured) and the SPI registers
// whose boot values must come back at S3: SSFS/SSFC, PREOP/OPTYPE, the
// opcode menu's two halves, LVSCC and UVSCC.
constexpr UINT64 kRcba = 0xFED1C000;
constexpr UINT32 kSpiS3Offsets[6] = {0x3890, 0x3894, 0x3898, 0x389C, 0x38C4, 0x38C8};

UINT32 Read32(const UINT8 *P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }
UINT64 Read64(const UINT8 *P) { return (UINT64)Read32(P) | (UINT64)Read32(P + 4) << 32; }

constinit const NAMED_VALUE kImageNames[] = {
    {"disk", IMAGE_DISK}, {"fv-inert", IMAGE_FV_INERT}, {"fv-alone", IMAGE_FV_ALONE}, {"fv-board", IMAGE_FV_BOARD}};
constexpr UINTN kImageCount = sizeof(kImageNames) / sizeof(kImageNames[0]);

// The last node before the end node; NULL for an empty or malformed path.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (UINTN Step = 0; Node != nullptr && Step < 64; Step++) {
    const UINTN Length = (UINTN)Node->Length[0] | (UINTN)Node->Length[1] << 8;
    if (Node->Type == 0x7F && Node->SubType == 0xFF) {
      return Last;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    Last = Node;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Length);
  }
  return nullptr;
}

// ---- OVMF's PCD database: every token of the spaces the driver reads that
// OVMF's database holds (the default space and the boot-script space; the
// flash spaces are not in it), its size and bytes, through the firmware's own
// interface, one line per token and a digest of all. The runner compares the
// fv-alone boot's lines with the fv-inert boot's: the same image but for the
// driver's depex, which never holds there. A plain Debian image is no
// reference: measured, OVMF's SMM build keeps an address in default token
// 0x33 that moves with the DXE volume's content.
struct DIGEST {
  UINT64 Hash = 0xCBF29CE484222325ull;  // FNV-1a
  UINTN Tokens = 0;
  VOID Add(const VOID *Bytes, UINTN Count) {
    for (UINTN I = 0; I < Count; I++) {
      Hash = (Hash ^ ((const UINT8 *)Bytes)[I]) * 0x100000001B3ull;
    }
  }
};

// The default space is read through PCD_PROTOCOL: OVMF's EFI_PCD_PROTOCOL
// takes a NULL GUID for an Ex space and never returns from its GetSize.
EFI_STATUS DigestSpace(const PCD_PROTOCOL *Default, const EFI_PCD_PROTOCOL *Pcd, const EFI_GUID *Space, DIGEST &D) {
  UINTN Token = 0;
  for (UINTN Step = 0; Step < 4096; Step++) {
    const EFI_STATUS Status = Pcd->GetNextToken(Space, &Token);
    if (EFI_ERROR(Status) || Token == 0) {
      return EFI_SUCCESS;
    }
    // Only tokens GetNextToken named are sized and read: OVMF's answers for
    // others are arbitrary, and GetSize of an absent Ex token never returns.
    const UINTN Size = Space == nullptr ? Default->GetSize(Token) : Pcd->GetSize(Space, Token);
    const VOID *Value = Space == nullptr ? Default->GetPtr(Token) : Pcd->GetPtr(Space, Token);
    DIGEST One;
    One.Add(&Token, sizeof(Token));
    One.Add(&Size, sizeof(Size));
    if (Value != nullptr && Size <= 4096) {
      One.Add(Value, Size);
    }
    D.Add(&One.Hash, sizeof(One.Hash));
    D.Tokens++;
    // One line per token, so that the runner can name a token that differs.
    TEXT_LINE Line;
    Line.Text("pcd-token ").Text(Space == nullptr ? "default " : "boot-script ").Hex(Token).Text(" size ").Dec(Size);
    if (Size <= 8 && Value != nullptr) {
      UINT64 Number = 0;
      CopyBytes(&Number, Value, Size);
      Line.Text(" value ").Hex(Number);
    } else {
      Line.Text(" hash ").Hex(One.Hash);
    }
    Line.Print();
  }
  return EFI_TIMEOUT;
}

const CHAR8 *BoxName(const UINT8 *Message) {
  const auto *Guid = (const EFI_GUID *)(Message + 40);
  if (GuidsEqual(Guid, &kTableBox)) return "table";
  if (GuidsEqual(Guid, &kLockedBox)) return "locked";
  if (GuidsEqual(Guid, &kBaseBox)) return "base";
  return "other";
}

VOID ShortStatus(TEXT_LINE &Line, UINT64 Status) {
  if (Status == LOCK_BOX_STATUS_NOT_ANSWERED) {
    Line.Text("none");
  } else if (Status == EFI_SUCCESS) {
    Line.Text("ok");
  } else if (Status == EFI_ALREADY_STARTED) {
    Line.Text("started");
  } else {
    Line.Status(Status);
  }
}

const BOARD_RECORD *Board(const HARNESS &H, TEXT_LINE &Why) {
  if (H.Board == nullptr) {
    Why.Text("no board record");
  }
  return H.Board;
}

}  // namespace

EFI_STATUS CheckImageNamed(HARNESS &H, TEXT_LINE &Why) {
  UINT32 Named = 0;
  const EFI_STATUS Status = ReadNamedValue(H.BootVolume, IMAGE_FILE, kImageNames, kImageCount, "image", &Named, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const BOARD_RECORD *Record = nullptr;
  mAppBootServices->LocateProtocol((EFI_GUID *)&kRecordGuid, nullptr, (VOID **)&Record);
  Why.Text(NameOfValue(kImageNames, kImageCount, Named));
  Why.Text(": launch protocol handles at start ").Dec(H.LaunchHandlesAtStart);
  Why.Text(", board record ").Text(Record != nullptr ? "present" : "absent");
  // From disk or under a depex that never holds the firmware has started no
  // driver of ours; from the volume exactly one.
  const UINTN WantHandles = (Named & IMAGE_FV) != 0 ? 1 : 0;
  if (H.LaunchHandlesAtStart != WantHandles) {
    Why.Text("; expected ").Dec(WantHandles);
    return EFI_PROTOCOL_ERROR;
  }
  if ((Record != nullptr) != (Named == IMAGE_FV_BOARD)) {
    Why.Text("; the board driver's presence does not match the image");
    return EFI_PROTOCOL_ERROR;
  }
  if (Record != nullptr && (Record->Signature != BOARD_RECORD_SIGNATURE || Record->Revision != BOARD_RECORD_REVISION)) {
    Why.Text("; the board record's signature or revision is not this harness's");
    return EFI_INCOMPATIBLE_VERSION;
  }
  H.Image = Named;
  H.Board = Record;
  return EFI_SUCCESS;
}

EFI_STATUS CheckPcdDigest(HARNESS &H, TEXT_LINE &Why) {
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  PCD_PROTOCOL *DefaultPcd = nullptr;
  EFI_STATUS Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kPiPcdGuid, nullptr, (VOID **)&Pcd);
  if (!EFI_ERROR(Status)) {
    Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kPcdGuid, nullptr, (VOID **)&DefaultPcd);
  }
  if (EFI_ERROR(Status)) {
    Why.Text("no EFI_PCD_PROTOCOL or PCD_PROTOCOL");
    return Status;
  }
  DIGEST Default, Script;
  const EFI_GUID Space = BOOT_SCRIPT_TOKEN_SPACE;
  if (EFI_ERROR(DigestSpace(DefaultPcd, Pcd, nullptr, Default)) ||
      EFI_ERROR(DigestSpace(DefaultPcd, Pcd, &Space, Script))) {
    Why.Text("a token walk did not end");
    return EFI_TIMEOUT;
  }
  // The runner reads this line: "pcd-digest default N 0x... boot-script M 0x...".
  Why.Text("pcd-digest default ").Dec(Default.Tokens).Text(" ").Hex(Default.Hash);
  Why.Text(" boot-script ").Dec(Script.Tokens).Text(" ").Hex(Script.Hash);
  if (Default.Tokens == 0 || Script.Tokens == 0) {
    Why.Text(" (OVMF's database has tokens in both)");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckDriverFromVolumeFile(HARNESS &H, TEXT_LINE &Why) {
  EFI_HANDLE Handles[2];
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status = mAppBootServices->LocateHandle(ByProtocol, (EFI_GUID *)&kLaunchGuid, nullptr, &Size, Handles);
  if (EFI_ERROR(Status) || Size != sizeof(EFI_HANDLE)) {
    Why.Text("not exactly one launch protocol handle");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = mAppBootServices->HandleProtocol(Handles[0], (EFI_GUID *)&kLoadedImageGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    Why.Text("the protocol's handle is not an image handle");
    return Status;
  }
  // Measured: the DXE core gives a driver of its volume a FilePath that ends
  // in FvFile(file GUID), media type 4 subtype 6, 20 bytes.
  const EFI_DEVICE_PATH_PROTOCOL *Last = LastNode(Loaded->FilePath);
  if (Last == nullptr || Last->Type != MEDIA_DEVICE_PATH || Last->SubType != 6 || Last->Length[0] != 20 ||
      Last->Length[1] != 0) {
    Why.Text("FilePath does not end in an FvFile node");
    if (Last != nullptr) {
      Why.Text(" (last node ").Dec(Last->Type).Text("/").Dec(Last->SubType).Text(")");
    }
    return EFI_NOT_FOUND;
  }
  if (!GuidsEqual((const EFI_GUID *)((const UINT8 *)Last + 4), &kDriverFile)) {
    Why.Text("FvFile node names another file");
    return EFI_NOT_FOUND;
  }
  if (Loaded->ImageCodeType != EfiBootServicesCode) {
    Why.Text("image code type ").Dec(Loaded->ImageCodeType);
    return EFI_UNSUPPORTED;
  }
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Launch = nullptr;
  Status = mAppBootServices->HandleProtocol(Handles[0], (EFI_GUID *)&kLaunchGuid, (VOID **)&Launch);
  if (EFI_ERROR(Status) || Launch == nullptr || Launch->LaunchPackage == nullptr) {
    Why.Text("no usable launch interface");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  H.Driver = Handles[0];
  H.Launch = Launch;
  Why.Text("FvFile(82A58204-81CC-41F7-82FD-E86E097D1F43), image of ").Dec(Loaded->ImageSize).Text(" bytes");
  return EFI_SUCCESS;
}

EFI_STATUS CheckBoardOrder(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_RECORD *R = Board(H, Why);
  if (R == nullptr) {
    return EFI_NOT_READY;
  }
  // Without the BDS hook the harness's own entry stands for the boot
  // manager's start.
  const BOOLEAN Hooked = R->BootManagerSource == BOARD_BOOT_MANAGER_BDS_ENTRY ? TRUE : FALSE;
  const UINT64 BootManager = Hooked ? R->TscBootManager : H.EntryTsc;
  struct EVENT {
    const CHAR8 *Name;
    UINT64 Tsc;
  };
  // The order measured on OVMF: board driver, the driver's load and entry,
  // the boot manager, end-of-DXE, DXE-SMM ready-to-lock, ready-to-boot, and
  // this application.
  const EVENT Events[] = {
      {"board", R->TscBoardEntry},          {"load", R->TscDriverLoaded},
      {"install", R->TscDriverInstalled},   {"bds", BootManager},
      {"end-of-dxe", R->TscEndOfDxe},       {"lock", R->TscReadyToLock},
      {"ready-to-boot", R->TscReadyToBoot}, {"harness", H.EntryTsc},
  };
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < sizeof(Events) / sizeof(Events[0]); I++) {
    Why.Text(I == 0 ? "" : " ").Text(Events[I].Name).Text("=");
    if (Events[I].Tsc == 0) {
      Why.Text("unseen");
      Result = EFI_NOT_FOUND;
      continue;
    }
    Why.Dec(Events[I].Tsc - R->TscBoardEntry);
    if (I > 0 && Events[I].Tsc <= Events[I - 1].Tsc) {
      Why.Text("(!)");
      Result = EFI_PROTOCOL_ERROR;
    }
  }
  if (!R->DriverFromVolumeFile) {
    Why.Text("; the board driver saw no load from FvFile(82A58204-...)");
    Result = EFI_NOT_FOUND;
  }
  // The figures script reads this: the driver's entry (its load to its
  // protocol install) and the DXE phase (the board driver's entry to the
  // boot manager's start), in TSC ticks.
  if (Result == EFI_SUCCESS) {
    Why.Text("; figures entry ").Dec(R->TscDriverInstalled - R->TscDriverLoaded);
    Why.Text(" dxe ").Dec(BootManager - R->TscBoardEntry).Text(Hooked ? " (bds entry)" : " (harness entry)");
  }
  return Result;
}

EFI_STATUS CheckBoardSpiEntries(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_RECORD *R = Board(H, Why);
  if (R == nullptr) {
    return EFI_NOT_READY;
  }
  // Measured: OVMF installs EFI_S3_SAVE_STATE_PROTOCOL before the driver's
  // load on all three builds, so the driver hands its entries to OVMF's own
  // boot script and its Write answers EFI_SUCCESS in the DXE phase.
  if (!R->SaveStateFronted || R->TscReadyToLock == 0) {
    Why.Text("EFI_S3_SAVE_STATE_PROTOCOL never appeared, or the lock unseen (measured: OVMF has both)");
    return EFI_NOT_FOUND;
  }
  Why.Text("save state ").Text(R->TscSaveStateFronted < R->TscDriverLoaded ? "there before" : "installed after");
  Why.Text(" the driver's load; ");
  // The driver's memory writes into the SPI block through the platform's
  // protocol: 32-bit, one unit each, answered EFI_SUCCESS.
  UINTN Found = 0;
  UINTN DuringEntry = 0;
  UINT64 Addresses[6] = {};
  UINT32 Values[6] = {};
  const UINTN Writes = R->SaveStateWriteCount < BOARD_MAX_SAVE_STATE_WRITES ? (UINTN)R->SaveStateWriteCount
                                                                            : BOARD_MAX_SAVE_STATE_WRITES;
  for (UINTN I = 0; I < Writes; I++) {
    const BOARD_SAVE_STATE_WRITE &W = R->SaveStateWrites[I];
    const UINT64 Address = W.Arguments[1];
    if (W.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || Address < kRcba + 0x3800 || Address >= kRcba + 0x3A00) {
      continue;
    }
    if (W.Tsc >= R->TscDriverLoaded && W.Tsc <= R->TscDriverInstalled) {
      DuringEntry++;
    }
    if (Found < 6) {
      Addresses[Found] = Address;
      Values[Found] = (UINT32)W.Data;
    }
    Found++;
    if ((UINT32)W.Arguments[0] != 2 || W.Arguments[2] != 1 || W.Status != EFI_SUCCESS || W.Tsc >= R->TscReadyToLock) {
      Why.Text("write to ").Hex(Address - kRcba).Text(": width ").Dec((UINT32)W.Arguments[0]);
      Why.Text(", count ").Dec(W.Arguments[2]).Text(", ").Status(W.Status);
      Why.Text(W.Tsc >= R->TscReadyToLock ? ", after the lock" : ", before the lock");
      return EFI_PROTOCOL_ERROR;
    }
  }
  Why.Dec(Found).Text(" SPI writes of ").Dec(R->SaveStateWriteCount).Text(" through it, ").Dec(DuringEntry);
  Why.Text(" in the driver's entry");
  if (Found != 6) {
    return EFI_PROTOCOL_ERROR;
  }
  // Each entry puts back what the register holds since the driver set it.
  for (UINTN I = 0; I < 6; I++) {
    const UINT64 Want = kRcba + kSpiS3Offsets[I];
    const UINT32 Now = *(volatile UINT32 *)(UINTN)Want;
    Why.Text(I == 0 ? ": " : " ").Hex(Addresses[I] - kRcba).Text("=").Hex(Values[I]);
    if (Addresses[I] != Want || Values[I] != Now) {
      Why.Text("(! want ").Hex(Want - kRcba).Text("=").Hex(Now).Text(")");
      return EFI_COMPROMISED_DATA;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckBoardNoTableOfItsOwn(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_RECORD *R = Board(H, Why);
  if (R == nullptr) {
    return EFI_NOT_READY;
  }
  // The platform keeps the script: the driver makes no record (token
  // 0x30000 of the board data stays 0), at any point of the boot.
  const BOARD_SCRIPT_SNAPSHOT *Points[] = {&R->AtInstall, &R->AtEndOfDxe, &R->BeforeLock, &R->AfterLock,
                                           &R->AtReadyToBoot};
  const CHAR8 *Names[] = {"install", "end-of-dxe", "before-lock", "after-lock", "ready-to-boot"};
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < 5; I++) {
    Why.Text(I == 0 ? "record at " : ", ").Text(Names[I]).Text(" ");
    if (!Points[I]->Taken) {
      Why.Text("unseen");
      Result = EFI_NOT_FOUND;
      continue;
    }
    Why.Hex(Points[I]->Record);
    if (Points[I]->Record != 0) {
      Result = EFI_PROTOCOL_ERROR;
    }
  }
  return Result;
}

EFI_STATUS CheckBoardLockBoxMessages(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_RECORD *R = Board(H, Why);
  if (R == nullptr) {
    return EFI_NOT_READY;
  }
  if (!R->CommunicationFronted || R->TscReadyToLock == 0 || !R->AfterLock.Taken) {
    Why.Text("no communication front, or the lock unseen");
    return EFI_NOT_READY;
  }
  const UINTN Count = R->LockBoxMessageCount < BOARD_MAX_MESSAGES ? (UINTN)R->LockBoxMessageCount : BOARD_MAX_MESSAGES;
  if (Count != R->LockBoxMessageCount) {
    Why.Text("more lock box messages than the record holds");
    return EFI_BUFFER_TOO_SMALL;
  }
  // Every lock box message of the boot by phase (before end-of-DXE, to the
  // lock, at the lock: between the TPL_NOTIFY notify and the one right after
  // the driver's, later); the boot-script boxes' ones one by one.
  struct EXPECTED {
    UINT32 Command;
    const CHAR8 *Box;
  };
  // Measured on OVMF's SMM builds: at DXE-SMM ready-to-lock, in a notify
  // ahead of the driver's, OVMF's own boot script saves the table and base
  // boxes and sets both in place, each answered EFI_SUCCESS.
  const EXPECTED Platform[4] = {{1, "table"}, {4, "table"}, {1, "base"}, {4, "base"}};
  UINTN Phases[4] = {};
  UINTN Seen = 0;
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN I = 0; I < Count; I++) {
    const BOARD_LOCK_BOX_MESSAGE &M = R->LockBoxMessages[I];
    const UINTN Phase = M.Tsc < R->TscEndOfDxe ? 0 : M.Tsc < R->TscReadyToLock ? 1 : M.Tsc < R->AfterLock.Tsc ? 2 : 3;
    Phases[Phase]++;
    const CHAR8 *Box = BoxName(M.Sent);
    if (Box[0] == 'o') {
      continue;
    }
    const UINT32 Command = Read32(M.Sent + 24);
    const UINT64 Answer = Read64(M.Answered + 32);
    Why.Text(Seen == 0 ? "" : " ").Text(Phase == 2 ? "lock:" : "(!)").Dec(Command).Text("/").Text(Box).Text("=");
    ShortStatus(Why, Answer);
    if (Seen >= 4 || Phase != 2 || Command != Platform[Seen].Command || Box[0] != Platform[Seen].Box[0] ||
        M.Status != EFI_SUCCESS || Answer != EFI_SUCCESS || M.Size != (Command == 4 ? 64u : 72u)) {
      Result = EFI_PROTOCOL_ERROR;
    }
    Seen++;
  }
  Why.Text("; other boxes: ").Dec(Phases[0]).Text(" before end-of-DXE, ").Dec(Phases[1]).Text(" to the lock, ");
  Why.Text("at and after it ").Dec(Phases[2] + Phases[3] - Seen);
  // The driver leaves the platform's boxes alone: no locked box, no second
  // save of the table or base box.
  if (Seen != 4) {
    Why.Text("; want OVMF's four boot-script box messages and none of the driver's");
    Result = EFI_PROTOCOL_ERROR;
  }
  return Result;
}

EFI_STATUS CheckBoardPcdWrites(HARNESS &H, TEXT_LINE &Why) {
  const BOARD_RECORD *R = Board(H, Why);
  if (R == nullptr) {
    return EFI_NOT_READY;
  }
  if (!R->PcdFronted) {
    Why.Text("the board data never answered");
    return EFI_NOT_STARTED;
  }
  // Writes the board data did not take went on to OVMF's database (measured:
  // OVMF's own drivers set default tokens after the board driver's entry);
  // the ones made while the driver's entry ran (its load to its protocol
  // install) are the driver's.
  UINTN DuringEntry = 0;
  const UINTN Count =
      R->ForwardedWriteCount < BOARD_MAX_FORWARDED_WRITES ? (UINTN)R->ForwardedWriteCount : BOARD_MAX_FORWARDED_WRITES;
  for (UINTN I = 0; I < Count; I++) {
    const BOARD_FORWARDED_WRITE &W = R->ForwardedWrites[I];
    if (W.Tsc >= R->TscDriverLoaded && W.Tsc <= R->TscDriverInstalled) {
      DuringEntry++;
      Why.Text("driver wrote token ").Hex(W.Token).Text(" ");
    }
  }
  // The tokens OVMF's own drivers set later, for the record.
  TEXT_LINE Line;
  Line.Text("pcd-forwarded");
  for (UINTN I = 0; I < Count; I++) {
    const BOARD_FORWARDED_WRITE &W = R->ForwardedWrites[I];
    const EFI_GUID Zero = {};
    Line.Text(" ").Text(GuidsEqual(&W.Space, &Zero) ? "default:" : "ex:").Hex(W.Token);
  }
  Line.Print();
  Why.Text("board reads ").Dec(R->BoardReads).Text(", board writes ").Dec(R->BoardWrites);
  Why.Text(", refused ").Dec(R->RefusedWrites).Text(", passed on to OVMF ").Dec(R->ForwardedWriteCount);
  if (DuringEntry != 0 || R->RefusedWrites != 0 || R->TscDriverLoaded == 0 || R->TscDriverInstalled == 0) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}
