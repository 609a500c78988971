// UldBoardDxe: the QEMU board's platform part for the driver dispatched from
// the firmware image. The DXE dispatcher starts it right before the driver
// (its depex is BEFORE the driver's file). It
//   - answers this board's PCD tokens through both PCD protocols, as the
//     board's platform database would (harness/board_tables.cpp), and passes
//     everything else on to OVMF's database, writes included: OVMF's own
//     drivers keep setting their PCDs after this point;
//   - stands a recording front before EFI_SMM_COMMUNICATION_PROTOCOL and
//     before EFI_S3_SAVE_STATE_PROTOCOL's Write, now or when they appear;
//   - notes with the TSC its own entry, the driver's load and protocol
//     install, end-of-DXE, DXE-SMM ready-to-lock, the boot manager's start
//     and ready-to-boot, with the driver's boot-script record at each;
//   - publishes what it saw on BOARD_RECORD_PROTOCOL_GUID.
// It is a runtime driver: a component that found the communication front
// may call it at OS time, so its code must stay and its pointers convert.
#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"
#include "integration/common/board_record.h"
#include "integration/common/efi_app.h"
#include "integration/harness/board_pcd.h"
#include "integration/harness/board_tables.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/s3_save_state.h"
#include "uefi/protocol/smm.h"
#include "update_launch.h"

namespace {
constexpr EFI_GUID kRecordGuid = BOARD_RECORD_PROTOCOL_GUID;
constexpr EFI_GUID kDriverFile = UPDATE_LAUNCH_DXE_FILE_GUID;
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID kDxeSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID kLockBoxMessageGuid = LOCK_BOX_MESSAGE_GUID;
constexpr EFI_GUID kSaveStateGuid = EFI_S3_SAVE_STATE_PROTOCOL_GUID;
constexpr EFI_GUID kBdsArchGuid =
    EFI_GUID_INIT(0x665E3FF6, 0x46CC, 0x11D4, 0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
constexpr EFI_GUID kEndOfDxeGroup =
    EFI_GUID_INIT(0x02CE967A, 0xDD7E, 0x4FFC, 0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80);
constexpr EFI_GUID kReadyToBootGroup =
    EFI_GUID_INIT(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);

constexpr UINT8 kMediaPiwgFwFile = 6;  // MEDIA_DEVICE_PATH subtype of an FvFile() node

struct BDS_ARCH_PROTOCOL;
typedef VOID(EFIAPI *BDS_ENTRY)(BDS_ARCH_PROTOCOL *This);
struct BDS_ARCH_PROTOCOL {
  BDS_ENTRY Entry;
};

BOARD_RECORD mRecord;
BOOLEAN mRecording;  // cleared at ExitBootServices: from then on the fronts only forward

BOARD_PCD_TOKEN mRows[QEMU_BOARD_MAX_ROWS];
BOARD_PCD_DATABASE mBoard;

EFI_SMM_COMMUNICATION_PROTOCOL *mFirmwareCommunication;
EFI_SMM_COMMUNICATION_PROTOCOL mCommunicationFront;  // its member is set at run time, so only ConvertPointer moves it
EFI_S3_SAVE_STATE_PROTOCOL *mFirmwareSaveState;
EFI_S3_SAVE_STATE_PROTOCOL mSaveStateFront;
BDS_ARCH_PROTOCOL *mBds;
BDS_ENTRY mFirmwareBdsEntry;

VOID *mCommunicationRegistration;
VOID *mSaveStateRegistration;
VOID *mLoadedImageRegistration;
VOID *mLaunchRegistration;
VOID *mBdsRegistration;

UINT64 Tsc() {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdtsc" : "=a"(Lo), "=d"(Hi));
  return ((UINT64)Hi << 32) | Lo;
}

// ---- The driver's boot-script record, read through the board data.
VOID Snapshot(BOARD_SCRIPT_SNAPSHOT &S) {
  S.Tsc = Tsc();
  S.Taken = 1;
  S.Record = mRows[1].Value;  // QemuBoardRows puts token 0x30000 second
  if (S.Record != 0) {
    const auto *P = (const volatile BOOT_SCRIPT_PRIVATE *)(UINTN)S.Record;
    S.TableBase = P->TableBase;
    S.TableLength = P->TableLength;
    S.Closed = P->Closed ? 1 : 0;
  }
}

// ---- PCD writes that went on to the firmware.
VOID NoteForwardedWrite(const EFI_GUID *Space, UINTN Token) {
  const UINT64 Index = mRecord.ForwardedWriteCount++;
  if (Index < BOARD_MAX_FORWARDED_WRITES) {
    BOARD_FORWARDED_WRITE &W = mRecord.ForwardedWrites[Index];
    W.Tsc = Tsc();
    if (Space != nullptr) {
      CopyBytes(&W.Space, Space, sizeof(EFI_GUID));
    }
    W.Token = Token;
  }
}

// ---- SMM communication front: the caller's own buffer goes on untouched;
// lock box messages are copied before and after.
EFI_STATUS EFIAPI FrontCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *Buffer, UINTN *Size) {
  if (!mRecording) {
    return mFirmwareCommunication->Communicate(mFirmwareCommunication, Buffer, Size);
  }
  mRecord.Messages++;
  BOARD_LOCK_BOX_MESSAGE *M = nullptr;
  UINTN Copy = 0;
  if (Buffer != nullptr && Size != nullptr && *Size >= sizeof(EFI_GUID) &&
      GuidsEqual((const EFI_GUID *)Buffer, &kLockBoxMessageGuid)) {
    const UINT64 Index = mRecord.LockBoxMessageCount++;
    if (Index < BOARD_MAX_MESSAGES) {
      M = &mRecord.LockBoxMessages[Index];
      M->Tsc = Tsc();
      M->Address = (UINT64)(UINTN)Buffer;
      M->Size = *Size;
      Copy = *Size < BOARD_MESSAGE_BYTES ? *Size : BOARD_MESSAGE_BYTES;
      CopyBytes(M->Sent, Buffer, Copy);
    }
  }
  const EFI_STATUS Status = mFirmwareCommunication->Communicate(mFirmwareCommunication, Buffer, Size);
  if (M != nullptr) {
    M->Status = Status;
    CopyBytes(M->Answered, Buffer, Copy);
  }
  return Status;
}

// ---- S3 save state front. Write is variadic; its arguments are integers
// and pointers, each in one 8-byte slot, so eight slots passed on cover
// every opcode's list (slots past the caller's own are never read).
EFI_STATUS EFIAPI FrontSaveStateWrite(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...) {
  UINT64 A[8];
  EFI_VA_LIST Args;
  EFI_VA_START(Args, OpCode);
  for (UINT64 &Slot : A) {
    Slot = EFI_VA_ARG(Args, UINT64);
  }
  EFI_VA_END(Args);
  BOARD_SAVE_STATE_WRITE *W = nullptr;
  if (mRecording) {
    const UINT64 Index = mRecord.SaveStateWriteCount++;
    if (Index < BOARD_MAX_SAVE_STATE_WRITES) {
      W = &mRecord.SaveStateWrites[Index];
      W->Tsc = Tsc();
      W->OpCode = OpCode;
      CopyBytes(W->Arguments, A, sizeof(W->Arguments));
      // A memory write: Width, Address, Count, Buffer.
      if (OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && A[3] != 0) {
        const UINT64 Bytes = (1ull << (A[0] & 3)) * A[2];
        CopyBytes(&W->Data, (const VOID *)(UINTN)A[3], Bytes < 8 ? Bytes : 8);
      }
    }
  }
  const EFI_STATUS Status =
      mFirmwareSaveState->Write(mFirmwareSaveState, OpCode, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7]);
  if (W != nullptr) {
    W->Status = Status;
  }
  return Status;
}

// Puts Front before the first instance of Guid that is not already Front:
// a copy of the firmware's interface with Override's members in it before
// the reinstall, since the reinstall's own notifications may call it.
template <typename T>
BOOLEAN PlaceFront(const EFI_GUID *Guid, T **Firmware, T *Front, VOID (*Override)(T *Front)) {
  if (*Firmware != nullptr) {
    return TRUE;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(mAppBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)Guid, nullptr, &Count, &Handles))) {
    return FALSE;
  }
  BOOLEAN Placed = FALSE;
  for (UINTN I = 0; I < Count && !Placed; I++) {
    T *Interface = nullptr;
    if (EFI_ERROR(mAppBootServices->HandleProtocol(Handles[I], (EFI_GUID *)Guid, (VOID **)&Interface)) ||
        Interface == nullptr || Interface == Front) {
      continue;
    }
    *Firmware = Interface;
    *Front = *Interface;
    Override(Front);
    if (EFI_ERROR(mAppBootServices->ReinstallProtocolInterface(Handles[I], (EFI_GUID *)Guid, Interface, Front))) {
      *Firmware = nullptr;
      continue;
    }
    Placed = TRUE;
  }
  mAppBootServices->FreePool(Handles);
  return Placed;
}

VOID CommunicationOverride(EFI_SMM_COMMUNICATION_PROTOCOL *Front) { Front->Communicate = FrontCommunicate; }
VOID SaveStateOverride(EFI_S3_SAVE_STATE_PROTOCOL *Front) { Front->Write = FrontSaveStateWrite; }

VOID PlaceCommunicationFront() {
  if (PlaceFront(&kCommunicationGuid, &mFirmwareCommunication, &mCommunicationFront, CommunicationOverride) &&
      mRecord.CommunicationFronted == 0) {
    mRecord.CommunicationFronted = 1;
    mRecord.TscCommunicationFronted = Tsc();
  }
}

// The copy keeps the firmware's Insert, Label and Compare.
VOID PlaceSaveStateFront() {
  if (PlaceFront(&kSaveStateGuid, &mFirmwareSaveState, &mSaveStateFront, SaveStateOverride) &&
      mRecord.SaveStateFronted == 0) {
    mRecord.SaveStateFronted = 1;
    mRecord.TscSaveStateFronted = Tsc();
  }
}

VOID EFIAPI OnCommunication(EFI_EVENT, VOID *) { PlaceCommunicationFront(); }
VOID EFIAPI OnSaveState(EFI_EVENT, VOID *) { PlaceSaveStateFront(); }

// ---- The boot manager's start: the DXE core calls the BDS architectural
// protocol's Entry once dispatch is done.
VOID EFIAPI FrontBdsEntry(BDS_ARCH_PROTOCOL *This) {
  if (mRecord.TscBootManager == 0) {
    mRecord.TscBootManager = Tsc();
    mRecord.BootManagerSource = BOARD_BOOT_MANAGER_BDS_ENTRY;
  }
  mFirmwareBdsEntry(This);
}

VOID HookBds() {
  if (mBds != nullptr) {
    return;
  }
  BDS_ARCH_PROTOCOL *Bds = nullptr;
  if (EFI_ERROR(mAppBootServices->LocateProtocol((EFI_GUID *)&kBdsArchGuid, nullptr, (VOID **)&Bds)) ||
      Bds == nullptr || Bds->Entry == nullptr) {
    return;
  }
  // The DXE core keeps the interface pointer, not a copy of Entry, so the
  // member is changed in place.
  mBds = Bds;
  mFirmwareBdsEntry = Bds->Entry;
  Bds->Entry = FrontBdsEntry;
}
VOID EFIAPI OnBds(EFI_EVENT, VOID *) { HookBds(); }

// ---- The driver's load: its FilePath's last node is FvFile(82A58204-...).
BOOLEAN FromDriverFile(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  for (UINTN Step = 0; Node != nullptr && Step < 64; Step++) {
    const UINTN Length = (UINTN)Node->Length[0] | (UINTN)Node->Length[1] << 8;
    if (Node->Type == 0x7F && Node->SubType == 0xFF) {
      break;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return FALSE;
    }
    Last = Node;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Length);
  }
  if (Last == nullptr || Last->Type != MEDIA_DEVICE_PATH || Last->SubType != kMediaPiwgFwFile ||
      ((UINTN)Last->Length[0] | (UINTN)Last->Length[1] << 8) != 20) {
    return FALSE;
  }
  return GuidsEqual((const EFI_GUID *)((const UINT8 *)Last + 4), &kDriverFile);
}

VOID EFIAPI OnLoadedImage(EFI_EVENT, VOID *) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  while (!EFI_ERROR(
      mAppBootServices->LocateProtocol((EFI_GUID *)&kLoadedImageGuid, mLoadedImageRegistration, (VOID **)&Image))) {
    if (mRecord.TscDriverLoaded == 0 && Image != nullptr && FromDriverFile(Image->FilePath)) {
      mRecord.TscDriverLoaded = Tsc();
      mRecord.DriverFromVolumeFile = 1;
    }
  }
}

// ---- The lock and the phase ends.
VOID EFIAPI OnLockBefore(EFI_EVENT, VOID *) {
  if (mRecord.TscReadyToLock == 0) {
    mRecord.TscReadyToLock = Tsc();
    Snapshot(mRecord.BeforeLock);
  }
}
VOID EFIAPI OnLockAfter(EFI_EVENT, VOID *) {
  if (!mRecord.AfterLock.Taken) {
    Snapshot(mRecord.AfterLock);
  }
}
VOID EFIAPI OnEndOfDxe(EFI_EVENT, VOID *) {
  if (mRecord.TscEndOfDxe == 0) {
    mRecord.TscEndOfDxe = Tsc();
    Snapshot(mRecord.AtEndOfDxe);
  }
}
VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) {
  if (mRecord.TscReadyToBoot == 0) {
    mRecord.TscReadyToBoot = Tsc();
    Snapshot(mRecord.AtReadyToBoot);
  }
  mRecord.BoardReads = BoardPcdCounters()->BoardReads;
  mRecord.BoardWrites = BoardPcdCounters()->BoardWrites;
  mRecord.RefusedWrites = BoardPcdCounters()->RefusedWrites;
}

EFI_STATUS Notify(const EFI_GUID *Protocol, EFI_TPL Tpl, EFI_EVENT_NOTIFY Function, VOID **Registration) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = mAppBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Function, nullptr, &Event);
  if (!EFI_ERROR(Status)) {
    Status = mAppBootServices->RegisterProtocolNotify((EFI_GUID *)Protocol, Event, Registration);
  }
  return Status;
}

// The driver's protocol: the end of its entry. The second lock notify goes
// in now, behind the one the driver armed in its entry, so it runs right
// after the driver's at the same TPL.
VOID EFIAPI OnLaunchInstalled(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (mRecord.TscDriverInstalled != 0 ||
      EFI_ERROR(mAppBootServices->LocateProtocol((EFI_GUID *)&kLaunchGuid, mLaunchRegistration, &Interface))) {
    return;
  }
  mRecord.TscDriverInstalled = Tsc();
  Snapshot(mRecord.AtInstall);
  VOID *Registration = nullptr;
  Notify(&kDxeSmmReadyToLockGuid, TPL_CALLBACK, OnLockAfter, &Registration);
}

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) { mRecording = FALSE; }

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) {
  EFI_RUNTIME_SERVICES *Rt = mAppSystemTable->RuntimeServices;
  if (mFirmwareCommunication != nullptr) {
    Rt->ConvertPointer(0, (VOID **)&mFirmwareCommunication);
    Rt->ConvertPointer(0, (VOID **)&mCommunicationFront.Communicate);
  }
}
}  // namespace

extern "C" EFI_STATUS EFIAPI BoardDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const UINT64 Entry = Tsc();
  AppInit(ImageHandle, SystemTable);
  mRecord.Signature = BOARD_RECORD_SIGNATURE;
  mRecord.Revision = BOARD_RECORD_REVISION;
  mRecord.TscBoardEntry = Entry;
  mRecording = TRUE;

  // The board's tokens with its flash part; the firmware's own spaces stay
  // the firmware's, merged with the board's rows where they share one.
  mBoard.Tokens = mRows;
  mBoard.TokenCount = QemuBoardRows(QEMU_CANDIDATE_SPI_ANY, mRows, QEMU_BOARD_MAX_ROWS);
  mBoard.OwnedSpaces = gQemuFlashSpaces;
  mBoard.OwnedSpaceCount = sizeof(gQemuFlashSpaces) / sizeof(gQemuFlashSpaces[0]);
  mBoard.ForwardWrites = TRUE;
  mBoard.OnForwardedWrite = NoteForwardedWrite;
  mRecord.PcdFronted = EFI_ERROR(BoardPcdInstall(&mBoard)) ? 0 : 1;

  PlaceCommunicationFront();
  PlaceSaveStateFront();
  HookBds();
  Notify(&kCommunicationGuid, TPL_CALLBACK, OnCommunication, &mCommunicationRegistration);
  Notify(&kSaveStateGuid, TPL_CALLBACK, OnSaveState, &mSaveStateRegistration);
  Notify(&kBdsArchGuid, TPL_CALLBACK, OnBds, &mBdsRegistration);
  // TPL_NOTIFY: ahead of every TPL_CALLBACK notification of the same signal.
  Notify(&kLoadedImageGuid, TPL_NOTIFY, OnLoadedImage, &mLoadedImageRegistration);
  Notify(&kLaunchGuid, TPL_NOTIFY, OnLaunchInstalled, &mLaunchRegistration);
  VOID *LockRegistration = nullptr;
  Notify(&kDxeSmmReadyToLockGuid, TPL_NOTIFY, OnLockBefore, &LockRegistration);

  EFI_EVENT Event = nullptr;
  mAppBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnEndOfDxe, nullptr, &kEndOfDxeGroup, &Event);
  mAppBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnReadyToBoot, nullptr, &kReadyToBootGroup, &Event);
  mAppBootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExitBootServices, nullptr, &Event);
  mAppBootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &Event);

  EFI_HANDLE Handle = nullptr;
  return mAppBootServices->InstallProtocolInterface(&Handle, (EFI_GUID *)&kRecordGuid, EFI_NATIVE_INTERFACE, &mRecord);
}
