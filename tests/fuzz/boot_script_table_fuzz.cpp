// Fuzzes the boot script table where it comes back from outside the driver:
//   - in SMM after the lock, the table in ACPI NVS (anyone may have changed
//     it) and what the lock box handler, reached through the SMST's
//     SmiManage, answers when the driver asks the locked box's length, puts
//     the table back from it and mirrors appended entries into the in-place
//     box: any status, any length, any bytes, and any of the updates
//     refused, while entries of any width, count and address are appended;
//   - at S3 resume, the simulated platform's replay of any table bytes and
//     any base box.
// Checks, for the driver: the exact status of every append, the record and
// the table's closing bytes after it, the lock box requests it sends (built
// in SMRAM, never through the communication protocol; a restore only after
// the box said it holds the locked length; a changed table reaches the
// in-place box only as the locked box handed it back whole; updates only
// within the table's pages, from them), no firmware fault, nothing written
// outside the table's pages, and, whenever the in-place box is known, that
// after every message it accepts it replays the locked entries and the
// appended ones, with the entry being appended at most as a whole; at the
// end the resume replays exactly those. For the replay: nothing written
// outside memory, entries replayed in order within the table's length, and
// a verdict that matches the problems found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "sim/devices/sim_bus.h"
#include "sim/services/lock_box.h"
#include "sim/services/s3_resume.h"
#include "sim/services/smm.h"
#include "sim/uefi_core/firmware.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kLockedBox = BOOT_SCRIPT_LOCKED_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;
constexpr EFI_GUID kMessage = LOCK_BOX_MESSAGE_GUID;
constexpr uint32_t kPage = BOOT_SCRIPT_PAGE_SIZE;
constexpr uint16_t kTablePages = 4;
constexpr uint32_t kTableBytes = kTablePages * kPage;
constexpr uint32_t kHeader = sizeof(BOOT_SCRIPT_TABLE_HEADER);
constexpr uint32_t kTerminate = sizeof(BOOT_SCRIPT_TERMINATE);
constexpr uint32_t kWrite = sizeof(BOOT_SCRIPT_MEM_WRITE);
constexpr uint8_t kGuard = 0x5A;
constexpr uint8_t kUnused = 0xA5;
// What the in-place box holds past the bytes the driver put there: neither
// an entry nor a terminate entry.
constexpr uint8_t kBoxFill = 0xC3;

using fuzz::Check;

// Bytes over the table's start.
void PutAtTable(const std::vector<uint8_t> &Bytes);

bool SameGuid(const uint8_t *Bytes, const EFI_GUID &Guid) { return std::memcmp(Bytes, &Guid, sizeof(Guid)) == 0; }

// Little-endian fields from the input's front; zeros once it is used up.
struct Reader {
  const uint8_t *Data;
  size_t Left;
  template <typename T>
  T Take() {
    T Value = 0;
    for (size_t I = 0; I < sizeof(T) && Left > 0; I++, Left--) Value |= static_cast<T>(*Data++) << (8 * I);
    return Value;
  }
  std::vector<uint8_t> Bytes(size_t Count) {
    const size_t N = Count < Left ? Count : Left;
    std::vector<uint8_t> Out(Data, Data + N);
    Data += N;
    Left -= N;
    Out.resize(Count, 0);
    return Out;
  }
};

constexpr EFI_STATUS kAnswers[] = {
    EFI_SUCCESS,       EFI_SUCCESS,           EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND,
    EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER, EFI_WRITE_PROTECTED,  LOCK_BOX_STATUS_NOT_ANSWERED};
EFI_STATUS Answer(uint8_t Selector) { return kAnswers[Selector % (sizeof(kAnswers) / sizeof(kAnswers[0]))]; }

struct Entry {
  uint32_t Width;
  uint32_t Count;
  uint64_t Address;
  std::vector<uint8_t> Data;
  bool operator==(const Entry &E) const {
    return E.Width == Width && E.Count == Count && E.Address == Address && E.Data == Data;
  }
  bool operator==(const sim::ReplayedEntry &R) const {
    return R.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && R.Width == Width && R.Count == Count &&
           R.Address == Address && R.Data == Data;
  }
};

// What the lock box answers, and what the driver asked of it during one
// append.
struct LockBoxScript {
  EFI_STATUS QueryStatus = EFI_BUFFER_TOO_SMALL;  // a restore into no buffer
  uint64_t QueryLength = 0;                       // answered to it
  EFI_STATUS RestoreStatus = EFI_SUCCESS;
  uint64_t RestoreLength = 0;  // answered
  EFI_STATUS UpdateStatus = EFI_SUCCESS;
  uint8_t RefusedUpdates = 0;   // bit I: the append's update I answers UpdateStatus
  std::vector<uint8_t> Locked;  // the locked box's bytes
  bool LockedIsClean = false;
  std::vector<Entry> LockedEntries;
  // Per append:
  unsigned Queries = 0;
  bool QueryMatched = false;  // answered too small with the locked length
  unsigned Restores = 0;
  bool RestoreWhole = false;        // answered success with the length asked
  std::vector<uint8_t> HandedBack;  // the bytes the restore wrote
  unsigned PutBackUpdates = 0;      // updates at offset 0
  bool PutBackTaken = false;
  unsigned Updates = 0;
  unsigned MirrorUpdatesTaken = 0;
  bool MirrorRefused = false;
  const Entry *Pending = nullptr;  // the entry being appended
  // The in-place box as the driver's accepted updates left it, and the
  // entries it replays: the locked ones, then those appended since.
  std::vector<uint8_t> InPlace;
  bool InPlaceKnown = false;
  std::vector<Entry> Replayed;
};
LockBoxScript gBox;

struct Table {
  uint8_t *Pages = nullptr;  // a guard page, the table's pages, a guard page
  uint8_t *Base() const { return Pages + kPage; }
  uint64_t Address() const { return reinterpret_cast<uintptr_t>(Base()); }
  bool Holds(uint64_t At, uint64_t Size) const {
    return At >= Address() && Size <= kTableBytes && At - Address() <= kTableBytes - Size;
  }
  void CheckGuards() const {
    for (uint32_t I = 0; I < kPage; I++) {
      Check(Pages[I] == kGuard);
      Check(Pages[kPage + kTableBytes + I] == kGuard);
    }
  }
};
Table gTable;

void PutAtTable(const std::vector<uint8_t> &Bytes) {
  if (!Bytes.empty()) std::memcpy(gTable.Base(), Bytes.data(), Bytes.size());
}

// One memory write at Offset of Bytes, within End; false when it is none.
bool ParseWrite(const std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t End, Entry &Out, uint64_t &Length) {
  if (Offset + kWrite > End) return false;
  BOOT_SCRIPT_MEM_WRITE W;
  std::memcpy(&W, Bytes.data() + Offset, kWrite);
  const uint64_t Data = (uint64_t{1} << (W.Width & 3)) * W.Count;
  if (W.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || W.Length != kWrite + Data || Offset + W.Length > End)
    return false;
  Out = {W.Width, W.Count, W.Address,
         std::vector<uint8_t>(Bytes.begin() + Offset + kWrite, Bytes.begin() + Offset + W.Length)};
  Length = W.Length;
  return true;
}

bool IsTerminate(const std::vector<uint8_t> &Bytes, uint64_t Offset) {
  return Bytes[Offset] == BOOT_SCRIPT_TERMINATE_OPCODE && Bytes[Offset + 1] == 0 && Bytes[Offset + 2] == kTerminate;
}

// The entries the resume replays from the in-place box as it stands: the
// header's length bounds the walk, the first terminate entry ends it. False
// when the resume could not run it to its end.
bool RunnableBox(const std::vector<uint8_t> &Box, std::vector<Entry> &Entries) {
  BOOT_SCRIPT_TABLE_HEADER Header;
  std::memcpy(&Header, Box.data(), kHeader);
  if (Header.OpCode != BOOT_SCRIPT_TABLE_HEADER_OPCODE || Header.Length != kHeader ||
      Header.TableLength < kHeader + kTerminate || Header.TableLength > Box.size())
    return false;
  uint64_t Offset = kHeader;
  while (Offset + kTerminate <= Header.TableLength) {
    if (IsTerminate(Box, Offset)) return true;
    Entry E;
    uint64_t Length = 0;
    if (!ParseWrite(Box, Offset, Header.TableLength, E, Length)) return false;
    Entries.push_back(std::move(E));
    Offset += Length;
  }
  return false;
}

// After each update the box accepted: it replays what it replayed before,
// or that and the pending entry whole, never a part of it or any other byte.
void CheckBoxRunnable() {
  if (!gBox.InPlaceKnown || !gBox.LockedIsClean) return;
  std::vector<Entry> Entries;
  Check(RunnableBox(gBox.InPlace, Entries));
  if (Entries.size() == gBox.Replayed.size() + 1) {
    Check(gBox.Pending != nullptr && Entries.back() == *gBox.Pending);
    Entries.pop_back();
  }
  Check(Entries == gBox.Replayed);
}

void AnswerRestore(LOCK_BOX_RESTORE_PARAMETERS *Restore) {
  const uint64_t LockLength = mBootScript.SmmLockLength;
  // Only the locked copy, into the table: never in place, which would
  // have the handler write wherever the box was saved from.
  Check(SameGuid(reinterpret_cast<const uint8_t *>(&Restore->Guid), kLockedBox));
  Check(Restore->Buffer == gTable.Address());
  if (Restore->Length == 0) {
    // The length query: no byte moves.
    Check(gBox.Queries == 0 && gBox.Restores == 0);
    gBox.Queries++;
    gBox.QueryMatched = gBox.QueryStatus == EFI_BUFFER_TOO_SMALL && gBox.QueryLength == LockLength;
    Restore->Length = gBox.QueryLength;
    Restore->Header.ReturnStatus = gBox.QueryStatus;
    return;
  }
  // The restore itself: for the length at the lock, once the box said it
  // holds exactly that.
  Check(Restore->Length == LockLength);
  Check(gBox.Queries == 1 && gBox.QueryMatched && gBox.Restores == 0);
  gBox.Restores++;
  // Never more than the buffer's length.
  const uint64_t Written = gBox.RestoreLength < LockLength ? gBox.RestoreLength : LockLength;
  std::vector<uint8_t> Bytes = gBox.Locked;
  Bytes.resize(Written, 0);
  PutAtTable(Bytes);
  gBox.HandedBack = Bytes;
  gBox.RestoreWhole = gBox.RestoreStatus == EFI_SUCCESS && gBox.RestoreLength == LockLength;
  Restore->Length = gBox.RestoreLength;
  Restore->Header.ReturnStatus = gBox.RestoreStatus;
}

void AnswerUpdate(LOCK_BOX_UPDATE_PARAMETERS *Update) {
  const uint64_t LockLength = mBootScript.SmmLockLength;
  // Nothing but restores and updates of the in-place box after the lock.
  Check(SameGuid(reinterpret_cast<const uint8_t *>(&Update->Guid), kTableBox));
  const uint64_t Offset = Update->Offset;
  const uint64_t Length = Update->Length;
  // Within the box, which holds every page of the table, from the table.
  Check(Length > 0 && Offset < kTableBytes && Length <= kTableBytes - Offset);
  Check(gTable.Holds(Update->Buffer, Length));
  const auto *From = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Update->Buffer));
  const unsigned Index = gBox.Updates++;
  const bool Refused = ((gBox.RefusedUpdates >> (Index & 7)) & 1) != 0 && gBox.UpdateStatus != EFI_SUCCESS;
  if (Offset == 0) {
    // The put-back: the locked bytes, handed back whole, and nothing else;
    // the first message to the box in this append.
    Check(Index == 0);
    Check(gBox.RestoreWhole);
    Check(Length == LockLength);
    Check(Update->Buffer == gTable.Address());
    Check(std::memcmp(From, gBox.HandedBack.data(), Length) == 0);
    gBox.PutBackUpdates++;
    gBox.PutBackTaken = !Refused;
  } else {
    // A mirror: none after a refused one, and none after a refused put-back.
    Check(!gBox.MirrorRefused);
    Check(gBox.PutBackUpdates == 0 || gBox.PutBackTaken);
    if (Refused) {
      gBox.MirrorRefused = true;
    } else {
      gBox.MirrorUpdatesTaken++;
    }
  }
  Update->Header.ReturnStatus = Refused ? gBox.UpdateStatus : EFI_SUCCESS;
  if (Refused) return;
  if (Offset == 0) {
    gBox.InPlaceKnown = true;
    gBox.Replayed = gBox.LockedEntries;
  }
  std::memcpy(gBox.InPlace.data() + Offset, From, Length);
  CheckBoxRunnable();
}

// The lock box handler as SMM code reaches it: the parameter block, in the
// driver's SMRAM message buffer.
EFI_STATUS FuzzedLockBox(EFI_HANDLE, const VOID *, VOID *Buffer, UINTN *Size) {
  Check(Buffer == mLockBoxMessageBuffer + sizeof(LOCK_BOX_COMMUNICATE_HEADER) && Size != nullptr);
  auto *Head = static_cast<LOCK_BOX_PARAMETER_HEADER *>(Buffer);
  // The header's length says what follows it, and SmiManage is told the same.
  const auto *Comm = reinterpret_cast<const LOCK_BOX_COMMUNICATE_HEADER *>(mLockBoxMessageBuffer);
  Check(SameGuid(reinterpret_cast<const uint8_t *>(&Comm->HeaderGuid), kMessage));
  Check(Comm->MessageLength == *Size && Head->DataLength == *Size);
  Check(Head->ReturnStatus == LOCK_BOX_STATUS_NOT_ANSWERED);
  if (Head->Command == LOCK_BOX_COMMAND_RESTORE) {
    Check(*Size == sizeof(LOCK_BOX_RESTORE_PARAMETERS));
    AnswerRestore(static_cast<LOCK_BOX_RESTORE_PARAMETERS *>(Buffer));
  } else {
    Check(Head->Command == LOCK_BOX_COMMAND_UPDATE && *Size == sizeof(LOCK_BOX_UPDATE_PARAMETERS));
    AnswerUpdate(static_cast<LOCK_BOX_UPDATE_PARAMETERS *>(Buffer));
  }
  return EFI_SUCCESS;
}

// SMM code has no SMI to raise: the communication protocol is never its way
// to the handler.
EFI_STATUS EFIAPI RefusedCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *, UINTN *) {
  Check(false);
  return EFI_UNSUPPORTED;
}
EFI_SMM_COMMUNICATION_PROTOCOL gCommunication = {RefusedCommunicate};

struct Platform {
  sim::Firmware Fw;
  sim::Smm Smm{Fw};
  sim::Bus Machine;               // nothing mapped: replayed register writes go nowhere
  uint64_t *BaseField = nullptr;  // in ordinary memory, as the record's field is
  sim::MemoryCheck Ram = [this](uint64_t Base, uint64_t Size) {
    const uint64_t Field = reinterpret_cast<uintptr_t>(BaseField);
    return gTable.Holds(Base, Size) || (Base >= Field && Size <= 8 && Base - Field <= 8 - Size);
  };
  sim::LockBoxHandler Handler{Ram};
  sim::S3Platform S3{Machine, Handler, Ram};
  BOOT_SCRIPT_PRIVATE Record{};

  Platform() {
    Machine.AllowUndecoded(true);
    fuzz::StartLockBoxClient(Fw, &gCommunication);
    // The SMM image's client, as its entry sets it up: its message buffer
    // in SMRAM, every request handed to the handler through SmiManage.
    LockBoxBufferFini();
    {
      sim::Smm::Scope InSmm;
      LockBoxUseSmm(Smm.Smst());
      Check(LockBoxBufferInit() == EFI_SUCCESS);
    }
    Check(Smm.OverlapsSmram(reinterpret_cast<uintptr_t>(mLockBoxMessageBuffer), LOCK_BOX_MESSAGE_BUFFER_SIZE));
    EFI_HANDLE Dispatch = nullptr;
    Check(Smm.RegisterHandler(&kMessage, FuzzedLockBox, &Dispatch) == EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
    Check(Fw.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, kTablePages + 2, &Address) ==
          EFI_SUCCESS);
    gTable.Pages = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Address));
    VOID *Pool = nullptr;
    Check(Fw.BootServices()->AllocatePool(EfiACPIMemoryNVS, 8, &Pool) == EFI_SUCCESS);
    BaseField = static_cast<uint64_t *>(Pool);
    // SMM ready-to-lock is over: a boot service called by SMM code from now
    // on is a fault.
    Smm.Lock();
  }

  // S3 resume with only the base box saved: the caller has put whatever
  // the in-place table box holds over the table already.
  sim::ResumeReport Resume(const std::vector<uint8_t> &BaseBox) {
    Handler = sim::LockBoxHandler(Ram);
    std::memcpy(BaseField, BaseBox.data(), BaseBox.size() < 8 ? BaseBox.size() : 8);
    LOCK_BOX_SAVE_PARAMETERS Save{{LOCK_BOX_COMMAND_SAVE, sizeof(LOCK_BOX_SAVE_PARAMETERS), 0},
                                  kBaseBox,
                                  reinterpret_cast<uintptr_t>(BaseField),
                                  BaseBox.size()};
    Handler.Handle(reinterpret_cast<uint8_t *>(&Save), sizeof(Save));
    LOCK_BOX_ATTRIBUTES_PARAMETERS Attributes{
        {LOCK_BOX_COMMAND_SET_ATTRIBUTES, sizeof(LOCK_BOX_ATTRIBUTES_PARAMETERS), 0},
        kBaseBox,
        LOCK_BOX_ATTRIBUTE_IN_PLACE};
    Handler.Handle(reinterpret_cast<uint8_t *>(&Attributes), sizeof(Attributes));
    S3.Suspend();
    sim::ResumeReport Report = S3.Resume();
    Machine.ClearUnclaimed();
    return Report;
  }
};

// The memory writes of a closed table of exactly Length bytes, none of which
// lands in the table; false for anything else.
bool ParseClosedTable(const std::vector<uint8_t> &Bytes, uint64_t Length, std::vector<Entry> &Entries) {
  if (Bytes.size() != Length || Length < kHeader + kTerminate) return false;
  BOOT_SCRIPT_TABLE_HEADER Header;
  std::memcpy(&Header, Bytes.data(), kHeader);
  if (Header.OpCode != BOOT_SCRIPT_TABLE_HEADER_OPCODE || Header.Length != kHeader || Header.TableLength != Length)
    return false;
  uint64_t Offset = kHeader;
  while (Offset + kWrite <= Length - kTerminate) {
    BOOT_SCRIPT_MEM_WRITE W;
    std::memcpy(&W, Bytes.data() + Offset, kWrite);
    const uint64_t Data = (uint64_t{1} << (W.Width & 3)) * W.Count;
    if (W.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE || W.Length != kWrite + Data ||
        Offset + W.Length > Length - kTerminate || gTable.Holds(W.Address, 1) ||
        (W.Address < gTable.Address() && gTable.Address() - W.Address < Data))
      return false;
    Entries.push_back({W.Width, W.Count, W.Address,
                       std::vector<uint8_t>(Bytes.begin() + Offset + kWrite, Bytes.begin() + Offset + W.Length)});
    Offset += W.Length;
  }
  return Offset == Length - kTerminate && Bytes[Offset] == BOOT_SCRIPT_TERMINATE_OPCODE && Bytes[Offset + 1] == 0 &&
         Bytes[Offset + 2] == kTerminate;
}

uint32_t HeaderLength() {
  uint32_t Value;
  std::memcpy(&Value, gTable.Base() + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), 4);
  return Value;
}

void FuzzAppends(Platform &P, Reader &In) {
  // The driver's own state as SMM takeover leaves it: the locked length,
  // and entries already appended since.
  const uint64_t LockLength = kHeader + kTerminate + In.Take<uint16_t>() % (kTableBytes - kHeader - kTerminate + 1);
  const uint32_t Start =
      static_cast<uint32_t>(LockLength - kTerminate + In.Take<uint16_t>() % (kTableBytes - LockLength + 1));
  const bool Untouched = (In.Take<uint8_t>() & 1) == 0;
  gBox = LockBoxScript{};
  gBox.QueryStatus = Answer(In.Take<uint8_t>());
  const uint32_t QuerySelector = In.Take<uint32_t>();
  gBox.QueryLength = (QuerySelector & 3) != 0 ? LockLength : QuerySelector >> 2;
  gBox.RestoreStatus = Answer(In.Take<uint8_t>());
  const uint16_t LengthSelector = In.Take<uint16_t>();
  gBox.RestoreLength = (LengthSelector & 3) != 0 ? LockLength : LengthSelector >> 2;
  gBox.UpdateStatus = Answer(In.Take<uint8_t>());
  gBox.RefusedUpdates = In.Take<uint8_t>();
  gBox.Locked = In.Bytes(LockLength);
  gBox.LockedIsClean = ParseClosedTable(gBox.Locked, LockLength, gBox.LockedEntries);
  gBox.InPlace.assign(kTableBytes, kBoxFill);
  // The table as it stands in memory; the unused rest keeps a pattern.
  std::memset(gTable.Pages, kGuard, kPage);
  std::memset(gTable.Base(), kUnused, kTableBytes);
  std::memset(gTable.Base() + kTableBytes, kGuard, kPage);
  const std::vector<uint8_t> Memory = In.Bytes(In.Take<uint16_t>() % (kTableBytes + 1));
  PutAtTable(Memory);
  if (Untouched) {
    const uint32_t Closed = Start + kTerminate;
    std::memcpy(gTable.Base() + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &Closed, 4);
  }
  P.Record = {gTable.Address(), Start, kTablePages, TRUE, TRUE};
  mBootScript = {};
  mBootScript.BootScriptPrivate = &P.Record;
  mBootScript.SmmBootScriptPrivate = &P.Record;
  mBootScript.Smst = P.Smm.Smst();
  mBootScript.SmmLockLength = static_cast<UINTN>(LockLength);

  const size_t Faults = P.Fw.Faults().size();
  for (int Appends = 0; Appends < 12 && In.Left > 0; Appends++) {
    const uint8_t WidthByte = In.Take<uint8_t>();
    const uint32_t Width = WidthByte < 0xF0 ? WidthByte : 0xFFFFFF00u | WidthByte;
    const uint32_t Count = In.Take<uint8_t>();
    // Kept off the table's pages, so that the resume's writes go to the bus.
    const uint64_t Address = In.Take<uint64_t>() | (uint64_t{1} << 40);
    const uint64_t DataSize = (uint64_t{1} << (Width & 3)) * Count;
    const Entry New{Width, Count, Address, In.Bytes(static_cast<size_t>(DataSize))};

    const uint32_t Before = P.Record.TableLength;
    const bool Changed = HeaderLength() != Before + kTerminate;
    gBox.Queries = 0;
    gBox.QueryMatched = false;
    gBox.Restores = 0;
    gBox.RestoreWhole = false;
    gBox.PutBackUpdates = 0;
    gBox.PutBackTaken = false;
    gBox.Updates = 0;
    gBox.MirrorUpdatesTaken = 0;
    gBox.MirrorRefused = false;
    gBox.Pending = &New;
    EFI_STATUS Status;
    {
      // SMM code appending, as from an SMI handler.
      sim::Smm::Scope InSmm;
      Status = RecordMemoryWrite(Width, Address, Count, DataSize != 0 ? New.Data.data() : nullptr);
    }
    gBox.Pending = nullptr;

    gTable.CheckGuards();
    Check(P.Fw.Faults().size() == Faults);
    Check(P.Record.TableBase == gTable.Address() && P.Record.TablePages == kTablePages && P.Record.Closed &&
          P.Record.InSmm);
    if (DataSize > BOOT_SCRIPT_MAX_ENTRY_DATA) {
      Check(Status == EFI_INVALID_PARAMETER);
      Check(gBox.Queries == 0 && gBox.Restores == 0 && gBox.Updates == 0 && P.Record.TableLength == Before);
      continue;
    }
    // A changed table: the box's length asked, the restore only when it
    // matched, the put-back only when the restore was whole.
    Check(gBox.Queries == (Changed ? 1u : 0u));
    Check(gBox.Restores == (Changed && gBox.QueryMatched ? 1u : 0u));
    const bool Restored = Changed && gBox.QueryMatched && gBox.RestoreWhole;
    Check(gBox.PutBackUpdates == (Restored ? 1u : 0u));
    const bool PutBack = Restored && gBox.PutBackTaken;
    if (Changed && !PutBack) {
      // Refused or cut short: nothing recorded, nothing more sent to the box.
      Check(Status == EFI_OUT_OF_RESOURCES);
      Check(gBox.Updates == gBox.PutBackUpdates && P.Record.TableLength == Before);
      continue;
    }
    const uint64_t From = PutBack ? LockLength - kTerminate : Before;
    const uint64_t Length = kWrite + DataSize;
    std::vector<Entry> Expected = gBox.Replayed;
    if (From + Length + kTerminate > kTableBytes) {
      // No room: nothing written, nothing more sent.
      Check(Status == EFI_OUT_OF_RESOURCES);
      Check(P.Record.TableLength == From && gBox.Updates == gBox.PutBackUpdates);
      continue;
    }
    if (gBox.MirrorRefused) {
      // The box did not take the entry: it is withdrawn from the table too.
      Check(Status == EFI_OUT_OF_RESOURCES);
      Check(P.Record.TableLength == From);
    } else {
      Check(Status == EFI_SUCCESS);
      Check(P.Record.TableLength == From + Length);
      const uint8_t *At = gTable.Base() + From;
      BOOT_SCRIPT_MEM_WRITE W;
      std::memcpy(&W, At, kWrite);
      Check(W.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && W.Length == Length && W.Width == Width &&
            W.Count == Count && W.Address == Address);
      Check(DataSize == 0 || std::memcmp(At + kWrite, New.Data.data(), static_cast<size_t>(DataSize)) == 0);
      // The in-place box holds the entry, the terminate entry behind it and
      // the header's length, whatever else it holds.
      Check(std::memcmp(gBox.InPlace.data() + From, At, Length + kTerminate) == 0);
      uint32_t BoxLength;
      std::memcpy(&BoxLength, gBox.InPlace.data() + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), 4);
      Check(BoxLength == From + Length + kTerminate);
      Expected.push_back(New);
    }
    // The table is closed where the record ends.
    Check(HeaderLength() == P.Record.TableLength + kTerminate);
    const uint8_t *End = gTable.Base() + P.Record.TableLength;
    Check(End[0] == BOOT_SCRIPT_TERMINATE_OPCODE && End[1] == 0 && End[2] == kTerminate);
    if (gBox.InPlaceKnown && gBox.LockedIsClean) {
      std::vector<Entry> Entries;
      Check(RunnableBox(gBox.InPlace, Entries));
      Check(Entries == Expected);
    }
    gBox.Replayed = Expected;
  }

  // The resume puts the in-place box over the table and replays the locked
  // entries, then the appended ones.
  if (!gBox.InPlaceKnown || !gBox.LockedIsClean) return;
  PutAtTable(gBox.InPlace);
  std::vector<uint8_t> Base(8);
  const uint64_t Address = gTable.Address();
  std::memcpy(Base.data(), &Address, 8);
  const sim::ResumeReport Report = P.Resume(Base);
  Check(Report.Problems.empty() && Report.Terminated);
  Check(Report.Executed.size() == gBox.Replayed.size());
  for (size_t I = 0; I < gBox.Replayed.size(); I++) Check(gBox.Replayed[I] == Report.Executed[I]);
  gTable.CheckGuards();
}

void FuzzReplay(Platform &P, Reader &In) {
  const uint8_t BaseSelector = In.Take<uint8_t>();
  std::memset(gTable.Pages, kGuard, kPage);
  std::memset(gTable.Base(), kUnused, kTableBytes);
  std::memset(gTable.Base() + kTableBytes, kGuard, kPage);
  const std::vector<uint8_t> Bytes = In.Bytes(In.Take<uint16_t>() % (kTableBytes + 1));
  PutAtTable(Bytes);
  // The base box: the table, a point inside or past it, anything, or a box
  // of the wrong size.
  uint64_t Address = gTable.Address();
  std::vector<uint8_t> Box(8);
  switch (BaseSelector % 4) {
    case 1:
      Address += In.Take<uint16_t>();
      break;
    case 2:
      Address = In.Take<uint64_t>();
      break;
    case 3:
      Box.resize(1 + In.Take<uint8_t>() % 7);
      break;
    default:
      break;
  }
  std::memcpy(Box.data(), &Address, Box.size() < 8 ? Box.size() : 8);
  const sim::ResumeReport Report = P.Resume(Box);
  gTable.CheckGuards();
  Check(Report.Terminated == Report.Problems.empty());
  if (Report.Executed.empty()) return;
  // Entries were read from memory, so the table lies in the pages.
  Check(gTable.Holds(Report.TableBase, kHeader));
  uint64_t Next = kHeader;
  for (const auto &E : Report.Executed) {
    // In order, one after another, within the length read at the start.
    Check(E.Offset == Next);
    Next = E.Offset + kWrite + E.Data.size();
    Check(E.Data.size() == (uint64_t{1} << (E.Width & 3)) * E.Count);
  }
  Check(Next <= kTableBytes - (Report.TableBase - gTable.Address()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Length) {
  static Platform *P = new Platform;
  fuzz::TrimCallLog(P->Fw);
  Reader In{Data, Length};
  if ((In.Take<uint8_t>() & 1) == 0) {
    FuzzAppends(*P, In);
  } else {
    FuzzReplay(*P, In);
  }
  return 0;
}
