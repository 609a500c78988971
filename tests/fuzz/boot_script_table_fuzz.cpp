// Fuzzes the boot script table where it comes back from outside the driver:
//   - in SMM after the lock, the table in ACPI NVS (anyone may have changed
//     it) and what the lock box hands back when the driver puts it back, with
//     any status, any restore length and any bytes, while entries of any
//     width, count and address are appended;
//   - at S3 resume, the simulated platform's replay of any table bytes and
//     any base box.
// Checks, for the driver: the exact status of every append, the record and
// the table's closing bytes after it, the lock box requests it sends (a
// changed table reaches the in-place box only as the locked box handed it
// back whole), nothing written outside the table's pages, and, when every
// answer was good, a resume that replays the locked entries and then the
// appended ones. For the replay: nothing written outside memory, entries
// replayed in order within the table's length, and a verdict that matches
// the problems found.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "sim/uefi_core/firmware.h"
#include "sim/services/lock_box.h"
#include "sim/services/s3_resume.h"
#include "sim/devices/sim_bus.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kLockedBox = BOOT_SCRIPT_LOCKED_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;
constexpr uint32_t kPage = BOOT_SCRIPT_PAGE_SIZE;
constexpr uint16_t kTablePages = 4;
constexpr uint32_t kTableBytes = kTablePages * kPage;
constexpr uint32_t kHeader = sizeof(BOOT_SCRIPT_TABLE_HEADER);
constexpr uint32_t kTerminate = sizeof(BOOT_SCRIPT_TERMINATE);
constexpr uint32_t kWrite = sizeof(BOOT_SCRIPT_MEM_WRITE);
constexpr uint8_t kGuard = 0x5A;
constexpr uint8_t kUnused = 0xA5;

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

// What the lock box answers, and what the driver asked of it during one
// append.
struct LockBoxScript {
  EFI_STATUS RestoreStatus = EFI_SUCCESS;
  uint64_t RestoreLength = 0;  // answered
  EFI_STATUS UpdateStatus = EFI_SUCCESS;
  std::vector<uint8_t> Locked;  // the locked box's bytes
  // Per append:
  unsigned Restores = 0;
  bool RestoreWhole = false;        // answered success with the length asked
  std::vector<uint8_t> HandedBack;  // the bytes the restore wrote
  unsigned PutBackUpdates = 0;      // updates at offset 0
  unsigned Updates = 0;
  // The in-place box as the driver's accepted updates left it.
  std::vector<uint8_t> InPlace;
  bool InPlaceKnown = false;
  bool EveryAnswerGood = true;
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

EFI_STATUS EFIAPI FuzzedCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *Size) {
  auto *Message = static_cast<uint8_t *>(Buffer);
  Check(*Size >= sizeof(LOCK_BOX_RESTORE_MESSAGE));
  auto *Head = reinterpret_cast<LOCK_BOX_PARAMETER_HEADER *>(Message + sizeof(LOCK_BOX_COMMUNICATE_HEADER));
  const uint8_t *Guid = Message + sizeof(LOCK_BOX_COMMUNICATE_HEADER) + sizeof(LOCK_BOX_PARAMETER_HEADER);
  const uint64_t LockLength = mBootScript.SmmLockLength;
  if (Head->Command == LOCK_BOX_COMMAND_RESTORE) {
    auto *Restore = reinterpret_cast<LOCK_BOX_RESTORE_MESSAGE *>(Message);
    // Only the locked copy, into the table, for the length at the lock.
    Check(SameGuid(Guid, kLockedBox));
    Check(Restore->Parameters.Buffer == gTable.Address());
    Check(Restore->Parameters.Length == LockLength);
    gBox.Restores++;
    const uint64_t Written = gBox.RestoreLength < LockLength ? gBox.RestoreLength : LockLength;
    std::vector<uint8_t> Bytes = gBox.Locked;
    Bytes.resize(Written, 0);
    PutAtTable(Bytes);
    gBox.HandedBack = Bytes;
    gBox.RestoreWhole = gBox.RestoreStatus == EFI_SUCCESS && gBox.RestoreLength == LockLength;
    Restore->Parameters.Length = gBox.RestoreLength;
    Head->ReturnStatus = gBox.RestoreStatus;
    return EFI_SUCCESS;
  }
  // Nothing but restores and updates of the in-place box after the lock.
  Check(Head->Command == LOCK_BOX_COMMAND_UPDATE);
  Check(*Size >= sizeof(LOCK_BOX_UPDATE_MESSAGE));
  auto *Update = reinterpret_cast<LOCK_BOX_UPDATE_MESSAGE *>(Message);
  Check(SameGuid(Guid, kTableBox));
  const uint64_t Offset = Update->Parameters.Offset;
  const uint64_t Length = Update->Parameters.Length;
  // Within the box's length at the lock, from within the table.
  Check(Length > 0 && Offset < LockLength && Length <= LockLength - Offset);
  Check(gTable.Holds(Update->Parameters.Buffer, Length));
  const auto *From = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Update->Parameters.Buffer));
  gBox.Updates++;
  if (Offset == 0) {
    // The put-back: the locked bytes, handed back whole, and nothing else.
    Check(gBox.RestoreWhole);
    Check(Length == LockLength);
    Check(std::memcmp(From, gBox.HandedBack.data(), Length) == 0);
    gBox.PutBackUpdates++;
  }
  Head->ReturnStatus = gBox.UpdateStatus;
  if (gBox.UpdateStatus == EFI_SUCCESS) {
    if (Offset == 0) gBox.InPlaceKnown = true;
    std::memcpy(gBox.InPlace.data() + Offset, From, Length);
  } else {
    gBox.EveryAnswerGood = false;
  }
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL gFuzzedProtocol = {FuzzedCommunicate};

struct Platform {
  sim::Firmware Fw;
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
    fuzz::StartLockBoxClient(Fw, &gFuzzedProtocol);
    EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
    Check(Fw.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, kTablePages + 2, &Address) ==
          EFI_SUCCESS);
    gTable.Pages = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Address));
    VOID *Pool = nullptr;
    Check(Fw.BootServices()->AllocatePool(EfiACPIMemoryNVS, 8, &Pool) == EFI_SUCCESS);
    BaseField = static_cast<uint64_t *>(Pool);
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

struct Entry {
  uint32_t Width;
  uint32_t Count;
  uint64_t Address;
  std::vector<uint8_t> Data;
  bool operator==(const sim::ReplayedEntry &R) const {
    return R.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && R.Width == Width && R.Count == Count &&
           R.Address == Address && R.Data == Data;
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
  gBox.RestoreStatus = Answer(In.Take<uint8_t>());
  const uint16_t LengthSelector = In.Take<uint16_t>();
  gBox.RestoreLength = (LengthSelector & 3) != 0 ? LockLength : LengthSelector >> 2;
  gBox.UpdateStatus = Answer(In.Take<uint8_t>());
  gBox.Locked = In.Bytes(LockLength);
  gBox.InPlace.assign(LockLength, 0);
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
  mBootScript.SmmLockLength = static_cast<UINTN>(LockLength);

  std::vector<Entry> Locked;
  const bool LockedIsClean = ParseClosedTable(gBox.Locked, LockLength, Locked);
  std::vector<Entry> Appended;
  bool PutBack = false;
  for (int Appends = 0; Appends < 12 && In.Left > 0; Appends++) {
    const uint8_t WidthByte = In.Take<uint8_t>();
    const uint32_t Width = WidthByte < 0xF0 ? WidthByte : 0xFFFFFF00u | WidthByte;
    const uint32_t Count = In.Take<uint8_t>();
    // Kept off the table's pages, so that the resume's writes go to the bus.
    const uint64_t Address = In.Take<uint64_t>() | (uint64_t{1} << 40);
    const uint64_t DataSize = (uint64_t{1} << (Width & 3)) * Count;
    const std::vector<uint8_t> Data = In.Bytes(static_cast<size_t>(DataSize));

    const uint32_t Before = P.Record.TableLength;
    const bool Changed = HeaderLength() != Before + kTerminate;
    gBox.Restores = 0;
    gBox.RestoreWhole = false;
    gBox.PutBackUpdates = 0;
    gBox.Updates = 0;
    const EFI_STATUS Status = RecordMemoryWrite(Width, Address, Count, DataSize != 0 ? Data.data() : nullptr);

    gTable.CheckGuards();
    Check(P.Record.TableBase == gTable.Address() && P.Record.TablePages == kTablePages && P.Record.Closed &&
          P.Record.InSmm);
    if (DataSize > BOOT_SCRIPT_MAX_ENTRY_DATA) {
      Check(Status == EFI_INVALID_PARAMETER);
      Check(gBox.Restores == 0 && gBox.Updates == 0 && P.Record.TableLength == Before);
      continue;
    }
    Check(gBox.Restores == (Changed ? 1u : 0u));
    const bool Restored = Changed && gBox.RestoreWhole;
    if (Changed && !Restored) {
      // Refused or cut short: nothing recorded, nothing sent to the box.
      Check(Status == EFI_OUT_OF_RESOURCES);
      Check(gBox.Updates == 0 && P.Record.TableLength == Before);
      continue;
    }
    Check(gBox.PutBackUpdates == (Restored ? 1u : 0u));
    PutBack = PutBack || Restored;
    const uint64_t From = Restored ? LockLength - kTerminate : Before;
    const uint64_t Length = kWrite + DataSize;
    if (From + Length + kTerminate > kTableBytes) {
      Check(Status == EFI_OUT_OF_RESOURCES);
      Check(P.Record.TableLength == From);
      continue;
    }
    Check(Status == EFI_SUCCESS);
    Check(P.Record.TableLength == From + Length);
    Check(HeaderLength() == P.Record.TableLength + kTerminate);
    const uint8_t *At = gTable.Base() + From;
    BOOT_SCRIPT_MEM_WRITE W;
    std::memcpy(&W, At, kWrite);
    Check(W.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE && W.Length == Length && W.Width == Width && W.Count == Count &&
          W.Address == Address);
    Check(DataSize == 0 || std::memcmp(At + kWrite, Data.data(), static_cast<size_t>(DataSize)) == 0);
    const uint8_t *End = gTable.Base() + P.Record.TableLength;
    Check(End[0] == BOOT_SCRIPT_TERMINATE_OPCODE && End[1] == 0 && End[2] == kTerminate);
    // The header's length, then the entry up to the locked length.
    Check(gBox.Updates == gBox.PutBackUpdates + 1 + (From < LockLength ? 1u : 0u));
    if (Restored) Appended.clear();
    Appended.push_back({Width, Count, Address, Data});
  }

  // With every answer good, the resume puts the in-place box over the table
  // and replays the locked entries, then the appended ones.
  if (!PutBack || !LockedIsClean || !gBox.InPlaceKnown || !gBox.EveryAnswerGood || Appended.empty()) return;
  PutAtTable(gBox.InPlace);
  std::vector<uint8_t> Base(8);
  const uint64_t Address = gTable.Address();
  std::memcpy(Base.data(), &Address, 8);
  const sim::ResumeReport Report = P.Resume(Base);
  Check(Report.Problems.empty() && Report.Terminated);
  Check(Report.Executed.size() == Locked.size() + Appended.size());
  for (size_t I = 0; I < Locked.size(); I++) Check(Locked[I] == Report.Executed[I]);
  for (size_t I = 0; I < Appended.size(); I++) Check(Appended[I] == Report.Executed[Locked.size() + I]);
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
