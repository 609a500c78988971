// The lock box client against the real SMM lock box handler of OVMF's SMM
// build. A communication protocol of the harness's own stands in front of
// the firmware's and records every message as the handler answered it. The
// harness seeds the shared boot-script record with an open table, so the
// driver entry finds it open, arms its ready-to-lock notification, and (the
// platform being locked already at boot-manager time) closes and saves the
// table at once. A platform with EFI_S3_SAVE_STATE_PROTOCOL would get the
// driver's entries instead, so the harness withdraws OVMF's for the driver's
// load and puts it back with the firmware's communication protocol.
#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"
#include "integration/harness/harness.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/s3_save_state.h"
#include "uefi/protocol/smm.h"

namespace {
// Watches the lock box messages a driver sends and then sends probes of its own to the same
// handler. CheckLockBoxRecorderInstalled swaps the firmware's communication interface for
// mRecorder and seeds the table, so it has to run before the driver under test starts. Each call
// then passes through RecordingCommunicate into mRecorded, which CheckLockBoxDriverMessages reads
// afterwards. SendProbe calls the saved firmware interface directly, so the probes never add to
// the recorded count. CheckLockBoxRecorderRemoved puts the firmware's interface back.
constexpr EFI_GUID kCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID kPiPcdGuid = EFI_PCD_PROTOCOL_GUID;
constexpr EFI_GUID kBootScriptSpace = BOOT_SCRIPT_TOKEN_SPACE;
constexpr EFI_GUID kMessageGuid = LOCK_BOX_MESSAGE_GUID;
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kDxeSmmReadyToLockGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_GUID kProbeBox =
    EFI_GUID_INIT(0x6C1B2A9E, 0x43D0, 0x4E55, 0x9A, 0x17, 0x2B, 0x80, 0x11, 0x5E, 0xC4, 0x03);

struct RECORDED_MESSAGE {
  UINT64 Address;
  UINTN Size;
  EFI_STATUS Status;  // of Communicate
  UINT8 Sent[LOCK_BOX_MESSAGE_BUFFER_SIZE];
  UINT8 Bytes[LOCK_BOX_MESSAGE_BUFFER_SIZE];  // as answered
};
constexpr UINTN MAX_RECORDED = 32;
RECORDED_MESSAGE mRecorded[MAX_RECORDED];
UINTN mRecordedCount;
EFI_HANDLE mCommunicationHandle;
EFI_SMM_COMMUNICATION_PROTOCOL *mFirmwareCommunication;
BOOT_SCRIPT_PRIVATE *mSeededRecord;
constexpr EFI_GUID kSaveStateGuid = EFI_S3_SAVE_STATE_PROTOCOL_GUID;
EFI_HANDLE mSaveStateHandle;
EFI_S3_SAVE_STATE_PROTOCOL *mSaveState;  // OVMF's interface while it is withdrawn

EFI_STATUS EFIAPI RecordingCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *Buffer, UINTN *Size) {
  RECORDED_MESSAGE *R = nullptr;
  UINTN Copy = 0;
  // When the array is full or an argument is null the message goes unrecorded but is still
  // forwarded, so recording does not change what the sender gets back.
  if (mRecordedCount < MAX_RECORDED && Buffer != nullptr && Size != nullptr) {
    R = &mRecorded[mRecordedCount++];
    FillBytes(R, 0, sizeof(*R));
    R->Address = (UINT64)(UINTN)Buffer;
    R->Size = *Size;
    // Copy is fixed before the call, because the firmware may change *Size. The same count is used
    // for the answer, so Sent and Bytes can be compared byte by byte.
    Copy = R->Size < sizeof(R->Sent) ? R->Size : sizeof(R->Sent);
    CopyBytes(R->Sent, Buffer, Copy);
  }
  // The firmware gets its own interface pointer, not This, which points at mRecorder.
  EFI_STATUS Status = mFirmwareCommunication->Communicate(mFirmwareCommunication, Buffer, Size);
  if (R != nullptr) {
    R->Status = Status;
    CopyBytes(R->Bytes, Buffer, Copy);
  }
  return Status;
}
EFI_SMM_COMMUNICATION_PROTOCOL mRecorder = {RecordingCommunicate};

// An EFI_STATUS the short way: "e15" for EFIERR(15), "ok", "none" when the
// handler never wrote it.
VOID ShortStatus(TEXT_LINE &Line, UINT64 Status) {
  // The marker value is tested before the error test, so it reads as "none" whatever its bits are.
  if (Status == LOCK_BOX_STATUS_NOT_ANSWERED) {
    Line.Text("none");
  } else if (Status == EFI_SUCCESS) {
    Line.Text("ok");
  } else if (EFI_ERROR(Status)) {
    // The low byte carries the code: 0x800000000000000F, EFI_ACCESS_DENIED, becomes "e15".
    Line.Text("e").Dec(Status & 0xFF);
  } else {
    Line.Hex(Status);
  }
}

// Builds the value bytewise, lowest byte first, so P needs no alignment; the table length at
// offset 5 depends on that. The bytes 27 00 00 00 (hex) give 39.
UINT32 Read32(const UINT8 *P) { return (UINT32)P[0] | (UINT32)P[1] << 8 | (UINT32)P[2] << 16 | (UINT32)P[3] << 24; }
UINT64 Read64(const UINT8 *P) { return (UINT64)Read32(P) | (UINT64)Read32(P + 4) << 32; }

// The memory type of the map's descriptor holding Address; EfiMaxMemoryType when none.
UINT32 MemoryTypeOf(UINT64 Address) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // Called with size 0 to learn the map's size and the descriptor size; the expected failure is
  // ignored.
  mAppBootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // The allocation below can itself split regions and lengthen the map, so room for 8 more
  // descriptors is added.
  Size += 8 * DescriptorSize;
  UINT8 *Map = nullptr;
  if (EFI_ERROR(mAppBootServices->AllocatePool(EfiBootServicesData, Size, (VOID **)&Map))) {
    return EfiMaxMemoryType;
  }
  UINT32 Type = EfiMaxMemoryType;
  if (!EFI_ERROR(
          mAppBootServices->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version))) {
    // Steps by the firmware's DescriptorSize, which may be larger than the structure declared
    // here; using sizeof would misread the entries after the first.
    for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
      const auto *D = (const EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
      // Subtracting the start avoids computing an end address that could overflow. For a region at
      // 0x1000 with 2 pages, 0x2FFF is inside (0x1FFF < 0x2000) and 0x3000 is not.
      if (Address >= D->PhysicalStart && Address - D->PhysicalStart < D->NumberOfPages * 4096) {
        Type = D->Type;
      }
    }
  }
  mAppBootServices->FreePool(Map);
  return Type;
}

// One message of the harness's own, in a pool buffer of Type.
struct PROBE {
  const CHAR8 *Name;
  UINT32 Command;
  // Kept apart from DataLength so that a probe can make the two disagree, as "datalen" does with
  // 48 and 56.
  UINT64 MessageLength;
  UINT32 DataLength;
  const EFI_GUID *Box;
  UINT64 Fields[3];  // the body's fields after the box GUID
  EFI_STATUS Expected;
  BOOLEAN Asserted;  // FALSE: only reported
};

// The return value covers the allocation alone. The transport's status goes to Communicate and the
// handler's ReturnStatus to Answer, since a message can be delivered and still be refused.
EFI_STATUS SendProbe(const PROBE &P, EFI_MEMORY_TYPE Type, EFI_STATUS *Communicate, UINT64 *Answer,
                     UINT64 *LengthOut = nullptr) {
  UINT8 *Message = nullptr;
  EFI_STATUS Status = mAppBootServices->AllocatePool(Type, LOCK_BOX_MESSAGE_BUFFER_SIZE, (VOID **)&Message);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FillBytes(Message, 0, LOCK_BOX_MESSAGE_BUFFER_SIZE);
  // The first 24 bytes are the communication header, a GUID and the message length. The lock box
  // message starts at 24 with command, data length and ReturnStatus, then the box GUID at 40 and
  // the command's own fields from 56.
  CopyBytes(Message, &kMessageGuid, 16);
  CopyBytes(Message + 16, &P.MessageLength, 8);
  CopyBytes(Message + 24, &P.Command, 4);
  CopyBytes(Message + 28, &P.DataLength, 4);
  const UINT64 Unanswered = LOCK_BOX_STATUS_NOT_ANSWERED;
  // Preset so that a handler which never writes ReturnStatus can be told from one that answered
  // success.
  CopyBytes(Message + 32, &Unanswered, 8);
  CopyBytes(Message + 40, P.Box, 16);
  CopyBytes(Message + 56, P.Fields, sizeof(P.Fields));
  UINTN Size = LOCK_BOX_MESSAGE_BUFFER_SIZE;
  *Communicate = mFirmwareCommunication->Communicate(mFirmwareCommunication, Message, &Size);
  *Answer = Read64(Message + 32);
  // Offset 64 is Fields[1], the length field of a restore message, which the handler may
  // overwrite.
  if (LengthOut != nullptr) {
    *LengthOut = Read64(Message + 64);
  }
  mAppBootServices->FreePool(Message);
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS CheckLockBoxRecorderInstalled(HARNESS &H, TEXT_LINE &Why) {
  EFI_HANDLE Handles[4];
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status =
      mAppBootServices->LocateHandle(ByProtocol, (EFI_GUID *)&kCommunicationGuid, nullptr, &Size, Handles);
  if (EFI_ERROR(Status) || Size != sizeof(EFI_HANDLE)) {
    Why.Text("not exactly one SMM communication handle");
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  mCommunicationHandle = Handles[0];
  Status = mAppBootServices->HandleProtocol(mCommunicationHandle, (EFI_GUID *)&kCommunicationGuid,
                                            (VOID **)&mFirmwareCommunication);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = mAppBootServices->ReinstallProtocolInterface(mCommunicationHandle, (EFI_GUID *)&kCommunicationGuid,
                                                        mFirmwareCommunication, &mRecorder);
  if (EFI_ERROR(Status)) {
    Why.Text("ReinstallProtocolInterface refused");
    return Status;
  }
  // An open table of one entry, as a driver of this build before the lock
  // would have left it.
  EFI_PHYSICAL_ADDRESS Record = 0xFFFFFFFF, Table = 0xFFFFFFFF;
  Status = mAppBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Record);
  if (!EFI_ERROR(Status)) {
    Status = mAppBootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 4, &Table);
  }
  if (EFI_ERROR(Status)) {
    Why.Text("no ACPI NVS pages for the seeded table");
    return Status;
  }
  UINT8 *Bytes = (UINT8 *)(UINTN)Table;
  FillBytes(Bytes, 0, 4 * 4096);
  const UINT8 Seed[36] = {0xAA, 0x00, 0x0D, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0,  // header, open
                          0x02, 0x00, 0x17, 0x02, 0, 0, 0, 0x01, 0, 0, 0,        // a 32-bit write
                          0x00, 0x08, 0x00, 0x00, 0, 0, 0, 0,                    // into the table's own spare page
                          0x78, 0x56, 0x34, 0x12};
  CopyBytes(Bytes, Seed, sizeof(Seed));
  UINT64 Spare = Table + 3 * 4096;
  CopyBytes(Bytes + 24, &Spare, 8);
  mSeededRecord = (BOOT_SCRIPT_PRIVATE *)(UINTN)Record;
  FillBytes(mSeededRecord, 0, sizeof(*mSeededRecord));
  mSeededRecord->TableBase = Table;
  mSeededRecord->TableLength = sizeof(Seed);
  mSeededRecord->TablePages = 4;
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kPiPcdGuid, nullptr, (VOID **)&Pcd);
  if (EFI_ERROR(Status) || Pcd->Set64(&kBootScriptSpace, BOOT_SCRIPT_PRIVATE_TOKEN, Record) != EFI_SUCCESS ||
      Pcd->Get64(&kBootScriptSpace, BOOT_SCRIPT_PRIVATE_TOKEN) != Record) {
    Why.Text("the board PCD did not take the record's address");
    return EFI_ERROR(Status) ? Status : EFI_WRITE_PROTECTED;
  }
  VOID *ReadyToLock = nullptr;
  Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kDxeSmmReadyToLockGuid, nullptr, &ReadyToLock);
  Why.Text("DXE-SMM ready-to-lock ").Text(EFI_ERROR(Status) ? "absent" : "installed");
  Size = sizeof(Handles);
  if (!EFI_ERROR(mAppBootServices->LocateHandle(ByProtocol, (EFI_GUID *)&kSaveStateGuid, nullptr, &Size, Handles)) &&
      Size == sizeof(EFI_HANDLE) &&
      !EFI_ERROR(mAppBootServices->HandleProtocol(Handles[0], (EFI_GUID *)&kSaveStateGuid, (VOID **)&mSaveState))) {
    // What a driver loaded from disk after the lock is answered when it
    // records through the platform's script: one 32-bit write into the
    // seeded table's spare page.
    const UINT32 Probe = 0x5A5A5A5A;
    const EFI_STATUS Written =
        mSaveState->Write(mSaveState, EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, (UINTN)2, Spare + 8, (UINTN)1, &Probe);
    Why.Text("; save state Write after the lock ");
    ShortStatus(Why, Written);
    Status = mAppBootServices->UninstallProtocolInterface(Handles[0], (EFI_GUID *)&kSaveStateGuid, mSaveState);
    if (EFI_ERROR(Status)) {
      mSaveState = nullptr;
      Why.Text("; the save-state protocol could not be withdrawn");
      return Status;
    }
    mSaveStateHandle = Handles[0];
    Why.Text("; save state withdrawn");
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckLockBoxDriverMessages(HARNESS &H, TEXT_LINE &Why) {
  if (mSeededRecord == nullptr) {
    Why.Text("no seeded record");
    return EFI_NOT_READY;
  }
  static constexpr UINT32 EXPECTED_COMMANDS[] = {1, 4, 1, 1, 4};
  // The exact count is needed before the loop below, which reads five records and compares their
  // commands in order.
  if (mRecordedCount != 5) {
    Why.Dec(mRecordedCount).Text(" messages instead of 5");
    return EFI_PROTOCOL_ERROR;
  }
  if (!mSeededRecord->Closed) {
    Why.Text("record not closed");
    return EFI_NOT_READY;
  }
  const UINT8 *Table = (const UINT8 *)(UINTN)mSeededRecord->TableBase;
  // The seed has 36 bytes and the terminate entry adds 3, so the length at offset 5 must be 39 and
  // the entry must sit at offsets 36 to 38.
  if (Read32(Table + 5) != 39 || Table[36] != 0xFF || Table[37] != 0x00 || Table[38] != 0x03) {
    Why.Text("table not closed with its terminate entry");
    return EFI_COMPROMISED_DATA;
  }
  Why.Text("answers");
  for (UINTN I = 0; I < 5; I++) {
    const RECORDED_MESSAGE &R = mRecorded[I];
    const UINT32 Command = Read32(R.Sent + 24);
    const UINT64 Answer = Read64(R.Bytes + 32);
    Why.Text(" ").Dec(Command).Text("=");
    ShortStatus(Why, Answer);
    if (I == 0) {
      // What the handler changed besides ReturnStatus.
      for (UINTN B = 0; B < R.Size && B < sizeof(R.Bytes); B++) {
        // Bytes 32 to 39 are ReturnStatus and expected to change, so they are left out.
        // Differences are printed and do not fail the check.
        if (R.Sent[B] != R.Bytes[B] && (B < 32 || B >= 40)) {
          Why.Text(" [").Dec(B).Text("]").Hex(R.Sent[B]).Text(">").Hex(R.Bytes[B]);
        }
      }
    }
    // Sizes include the 24-byte header: 24 + 40 = 64 for command 4 and 24 + 48 = 72 for command 1.
    // The memory type is looked up now, not when the message was sent.
    if (Command != EXPECTED_COMMANDS[I] || R.Size != (Command == 4 ? 64u : 72u) ||
        MemoryTypeOf(R.Address) != EfiACPIMemoryNVS) {
      Why.Text(" (command, size or buffer type unexpected)");
      return EFI_PROTOCOL_ERROR;
    }
    // The message reached the handler, which answered; SMM is locked by
    // boot-manager time, so every change is refused.
    if (R.Status != EFI_SUCCESS || Answer != EFI_ACCESS_DENIED) {
      Why.Text(" (communicate ").Hex(R.Status).Text(")");
      return EFI_PROTOCOL_ERROR;
    }
  }
  return EFI_SUCCESS;
}

// Rests on [lockbox.buffers] and [lockbox.locked-answers] in docs/ovmf-facts.md.
EFI_STATUS CheckLockBoxHandlerAnswers(HARNESS &H, TEXT_LINE &Why) {
  if (mFirmwareCommunication == nullptr) {
    Why.Text("no firmware communication protocol");
    return EFI_NOT_READY;
  }
  UINT8 *Data = nullptr;
  EFI_STATUS Status = mAppBootServices->AllocatePool(EfiACPIMemoryNVS, 64, (VOID **)&Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Goes into the probes as a buffer address. Save and restore take address and length in their
  // first two fields; update takes an offset first, which moves the address to the second.
  const UINT64 D = (UINT64)(UINTN)Data;
  // Asserted: what OVMF was measured to answer and the simulated handler
  // answers too. The others are reported for the record.
  const PROBE Probes[] = {
      {"save", 1, 48, 48, &kProbeBox, {D, 8, 0}, EFI_ACCESS_DENIED, TRUE},
      {"upd", 2, 56, 56, &kTableBox, {0, D, 4}, EFI_ACCESS_DENIED, TRUE},
      {"attr", 4, 40, 40, &kTableBox, {1, 0, 0}, EFI_ACCESS_DENIED, TRUE},
      {"rst-unknown", 3, 48, 48, &kProbeBox, {D, 64, 0}, EFI_NOT_FOUND, TRUE},
      {"rst-inplace", 3, 48, 48, &kProbeBox, {0, 0, 0}, EFI_ACCESS_DENIED, TRUE},
      {"rst-table", 3, 48, 48, &kTableBox, {D, 64, 0}, EFI_BUFFER_TOO_SMALL, TRUE},
      {"rst-table-inplace", 3, 48, 48, &kTableBox, {0, 0, 0}, EFI_ACCESS_DENIED, FALSE},
      {"rst-nolen", 3, 48, 48, &kProbeBox, {D, 0, 0}, EFI_NOT_FOUND, FALSE},
      {"rst-nobuf", 3, 48, 48, &kProbeBox, {0, 64, 0}, EFI_NOT_FOUND, FALSE},
      {"cmd9", 9, 48, 48, &kProbeBox, {0, 0, 0}, LOCK_BOX_STATUS_NOT_ANSWERED, FALSE},
      {"short", 1, 40, 40, &kProbeBox, {D, 8, 0}, EFI_INVALID_PARAMETER, FALSE},
      {"datalen", 3, 48, 56, &kProbeBox, {D, 64, 0}, EFI_INVALID_PARAMETER, FALSE},
      {"upd-past", 2, 56, 56, &kTableBox, {~0ull, D, 4}, EFI_ACCESS_DENIED, FALSE},
  };
  EFI_STATUS Result = EFI_SUCCESS;
  for (const PROBE &P : Probes) {
    EFI_STATUS Communicate = EFI_SUCCESS;
    UINT64 Answer = 0, Length = 0;
    Status = SendProbe(P, EfiACPIMemoryNVS, &Communicate, &Answer, &Length);
    if (EFI_ERROR(Status)) {
      Result = Status;
      break;
    }
    Why.Text(P.Name).Text("=");
    ShortStatus(Why, Answer);
    // A restore can come back with a changed length. It is printed when it differs from what was
    // sent, for instance from the 64 of "rst-table".
    if (P.Command == 3 && Length != P.Fields[1]) {
      Why.Text("/len ").Hex(Length);
    }
    if (Communicate != EFI_SUCCESS) {
      Why.Text("/comm ");
      ShortStatus(Why, Communicate);
    }
    Why.Text(" ");
    // A mismatch is marked and the loop goes on, so Why lists the other answers too. Probes that
    // are not asserted never fail the check.
    if (P.Asserted && (Communicate != EFI_SUCCESS || Answer != P.Expected)) {
      Why.Text("(!) ");
      Result = EFI_PROTOCOL_ERROR;
    }
  }
  // A message in boot-services data never reaches the handler.
  EFI_STATUS Communicate = EFI_SUCCESS;
  UINT64 Answer = 0;
  // Probes[3] is "rst-unknown", which gets EFI_NOT_FOUND from NVS memory, so the memory type is
  // the one thing that differs here. Adding a probe before it would shift the index.
  Status = SendProbe(Probes[3], EfiBootServicesData, &Communicate, &Answer);
  Why.Text("bsdata=");
  ShortStatus(Why, Communicate);
  if (EFI_ERROR(Status) || Communicate != EFI_ACCESS_DENIED || Answer != LOCK_BOX_STATUS_NOT_ANSWERED) {
    Result = EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  mAppBootServices->FreePool(Data);
  return Result;
}

EFI_STATUS CheckLockBoxRecorderRemoved(HARNESS &H, TEXT_LINE &Why) {
  if (mFirmwareCommunication == nullptr) {
    Why.Text("recorder never installed");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->ReinstallProtocolInterface(
      mCommunicationHandle, (EFI_GUID *)&kCommunicationGuid, &mRecorder, mFirmwareCommunication);
  if (EFI_ERROR(Status)) {
    Why.Text("the firmware's interface could not be put back");
    return Status;
  }
  Why.Dec(mRecordedCount).Text(" messages recorded");
  if (mSaveState != nullptr) {
    // Its handle went with its only protocol; a new one serves as well.
    EFI_HANDLE Handle = mSaveStateHandle;
    Status = mAppBootServices->InstallProtocolInterface(&Handle, (EFI_GUID *)&kSaveStateGuid, EFI_NATIVE_INTERFACE,
                                                        mSaveState);
    if (EFI_ERROR(Status)) {
      Handle = nullptr;
      Status = mAppBootServices->InstallProtocolInterface(&Handle, (EFI_GUID *)&kSaveStateGuid, EFI_NATIVE_INTERFACE,
                                                          mSaveState);
    }
    if (EFI_ERROR(Status)) {
      Why.Text("; the save-state protocol could not be put back");
      return Status;
    }
    mSaveState = nullptr;
    Why.Text("; save state put back");
  }
  return EFI_SUCCESS;
}
