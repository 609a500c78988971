// The driver's platform steps on real firmware: the TSC frequency table
// against the harness's own measurement on QEMU's ICH9 PM timer, the shared
// list, the 0xCF8 latch and the interrupt flag across the driver's load, and
// the registrations for runtime conversion, seen by an address conversion
// service of the harness's own (OVMF has none).
#include "integration/harness/board_pcd.h"
#include "integration/harness/harness.h"
#include "platform/shared_list.h"
#include "platform/tsc_frequency.h"
#include "uefi/protocol/address_conversion.h"

namespace {
constexpr EFI_GUID kTscGuid = TSC_FREQUENCY_TABLE_GUID;
constexpr EFI_GUID kSharedListGuid = SHARED_LIST_PROTOCOL_GUID;
constexpr EFI_GUID kConversionGuid = ADDRESS_CONVERSION_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;

// What the harness leaves in the latch before the driver's load: another
// user's address (the host bridge's revision dword).
constexpr UINT32 kForeignLatch = 0x80000008;
// QEMU q35: PMBASE 0x601 with decode on, the timer at 0x608.
constexpr UINT16 kPmTimerPort = 0x608;

// ---- the harness's own instructions, independent of the driver's seam
UINT32 In32(UINT16 Port) {
  UINT32 V;
  __asm__ __volatile__("inl %w1, %0" : "=a"(V) : "Nd"(Port));
  return V;
}
VOID Out32(UINT16 Port, UINT32 V) { __asm__ __volatile__("outl %0, %w1" ::"a"(V), "Nd"(Port)); }
UINT64 Tsc() {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdtsc" : "=a"(Lo), "=d"(Hi));
  return ((UINT64)Hi << 32) | Lo;
}
BOOLEAN InterruptsOn() {
  UINT64 F;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(F)::"memory");
  return (F & 0x200) != 0 ? TRUE : FALSE;
}

// The PM timer, then the TSC at once after it, with interrupts off so that
// no handler runs between the two. Every window below reads its two ends
// through this one function, warmed first: under TCG the first run of a
// piece of code pays for its translation, and a cold end would stretch or
// shrink the window by tens of microseconds.
struct PAIR {
  UINT32 Pm;
  UINT64 Tsc;
};
__attribute__((noinline)) PAIR ReadPair() {
  const BOOLEAN On = InterruptsOn();
  __asm__ __volatile__("cli" ::: "memory");
  const UINT32 Pm = In32(kPmTimerPort);
  const UINT64 T = Tsc();
  if (On) {
    __asm__ __volatile__("sti" ::: "memory");
  }
  return {Pm, T};
}

// TSC ticks per second over Window PM-timer ticks, read the plain way:
// 24-bit differences, no early exit.
UINT64 HarnessTscHz(UINT32 Window) {
  ReadPair();
  const PAIR Start = ReadPair();
  for (UINT64 Turns = 0; Turns < 100000000ull; Turns++) {
    const PAIR Now = ReadPair();
    const UINT32 Elapsed = ((Now.Pm & 0xFFFFFF) - (Start.Pm & 0xFFFFFF)) & 0xFFFFFF;
    if (Elapsed > Window) {
      // Elapsed timer ticks at 3,579,545 Hz.
      return ((Now.Tsc - Start.Tsc) * 3579545ull) / Elapsed;
    }
  }
  return 0;
}

// The driver's window measured again: Window (3579) ticks past Start by the
// 24-bit borrow test, the TSC ticks in it times 1000.
UINT64 HarnessWindowHz(UINT32 Window) {
  ReadPair();
  const PAIR Start = ReadPair();
  for (UINT64 Turns = 0; Turns < 100000000ull; Turns++) {
    const PAIR Now = ReadPair();
    if (((Start.Pm + Window - Now.Pm) & 0x800000) != 0) {
      return (Now.Tsc - Start.Tsc) * 1000;
    }
    __asm__ __volatile__("pause");
  }
  return 0;
}

// The median of five of a measurement, each a number above 0 or 0 for none.
UINT64 MedianOfFive(UINT64 (*Measure)(UINT32), UINT32 Window, UINT64 &Low, UINT64 &High) {
  UINT64 Hz[5];
  for (UINT64 &V : Hz) {
    V = Measure(Window);
  }
  for (UINTN I = 1; I < 5; I++) {
    for (UINTN J = I; J > 0 && Hz[J - 1] > Hz[J]; J--) {
      const UINT64 T = Hz[J];
      Hz[J] = Hz[J - 1];
      Hz[J - 1] = T;
    }
  }
  Low = Hz[0];
  High = Hz[4];
  return Hz[2];
}

// ---- the harness's address conversion service
struct RECORD {
  UINT64 Address;
  UINT64 Value;  // the variable's value when it was registered
  BOOLEAN Registered;
};
constexpr UINTN kMaxRecords = 32;
RECORD mRecords[kMaxRecords];
UINTN mRecordCount;
UINTN mRegisterCalls;
UINTN mUnregisterCalls;
ADDRESS_CONVERSION_PROTOCOL *mConversion;  // runtime-services pool
EFI_HANDLE mConversionHandle;
UINT32 mLatchBefore;
BOOLEAN mInterruptsBefore;
VOID *mSharedHead;

EFI_STATUS EFIAPI HarnessRegisterAddress(VOID *Address) {
  mRegisterCalls++;
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < mRecordCount; I++) {
    if (mRecords[I].Registered && mRecords[I].Address == (UINT64)(UINTN)Address) {
      return EFI_ALREADY_STARTED;
    }
  }
  if (mRecordCount == kMaxRecords) {
    return EFI_OUT_OF_RESOURCES;
  }
  mRecords[mRecordCount++] = RECORD{(UINT64)(UINTN)Address, *(UINT64 *)Address, TRUE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HarnessUnregisterAddress(VOID *Address) {
  mUnregisterCalls++;
  for (UINTN I = 0; I < mRecordCount; I++) {
    if (mRecords[I].Registered && mRecords[I].Address == (UINT64)(UINTN)Address) {
      mRecords[I].Registered = FALSE;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

UINTN LiveRecords() {
  UINTN N = 0;
  for (UINTN I = 0; I < mRecordCount; I++) {
    N += mRecords[I].Registered ? 1 : 0;
  }
  return N;
}

const RECORD *RecordHolding(UINT64 Value) {
  for (UINTN I = 0; I < mRecordCount; I++) {
    if (mRecords[I].Registered && mRecords[I].Value == Value) {
      return &mRecords[I];
    }
  }
  return nullptr;
}

EFI_HANDLE mRuntimeImage;
}  // namespace

// Rests on [protocols.plain] in docs/ovmf-facts.md: OVMF has no conversion service of its own.
EFI_STATUS CheckConversionServiceInstalled(HARNESS &H, TEXT_LINE &Why) {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(mAppBootServices->LocateProtocol((EFI_GUID *)&kConversionGuid, nullptr, &Existing))) {
    Why.Text("the firmware has its own address conversion service");
    return EFI_ALREADY_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->AllocatePool(EfiRuntimeServicesData, sizeof(ADDRESS_CONVERSION_PROTOCOL),
                                                     (VOID **)&mConversion);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *mConversion = ADDRESS_CONVERSION_PROTOCOL{nullptr, nullptr, HarnessRegisterAddress, HarnessUnregisterAddress};
  Status = mAppBootServices->InstallProtocolInterface(&mConversionHandle, (EFI_GUID *)&kConversionGuid,
                                                      EFI_NATIVE_INTERFACE, mConversion);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The state the driver's load must leave as it found it.
  Out32(0xCF8, kForeignLatch);
  mLatchBefore = In32(0xCF8);
  mInterruptsBefore = InterruptsOn();
  VOID *Tsc = nullptr;
  for (UINTN I = 0; I < mAppSystemTable->NumberOfTableEntries; I++) {
    if (GuidsEqual(&mAppSystemTable->ConfigurationTable[I].VendorGuid, &kTscGuid)) {
      Tsc = mAppSystemTable->ConfigurationTable[I].VendorTable;
    }
  }
  Why.Text("interface at ").Hex((UINTN)mConversion).Text("; latch ").Hex(mLatchBefore);
  Why.Text(", interrupts ").Text(mInterruptsBefore ? "on" : "off");
  Why.Text(Tsc == nullptr ? ", no TSC table yet" : ", a TSC table already there");
  return Tsc == nullptr ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS CheckLatchAndInterruptsKept(HARNESS &H, TEXT_LINE &Why) {
  const UINT32 Latch = In32(0xCF8);
  const BOOLEAN On = InterruptsOn();
  Why.Text("latch ").Hex(Latch).Text(" (before ").Hex(mLatchBefore).Text("), interrupts ").Text(On ? "on" : "off");
  return (Latch == mLatchBefore && On == mInterruptsBefore) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

// Rests on [q35.pm-timer] in docs/ovmf-facts.md.
EFI_STATUS CheckTscTable(HARNESS &H, TEXT_LINE &Why) {
  const UINT64 *Table = nullptr;
  for (UINTN I = 0; I < mAppSystemTable->NumberOfTableEntries; I++) {
    if (GuidsEqual(&mAppSystemTable->ConfigurationTable[I].VendorGuid, &kTscGuid)) {
      Table = (const UINT64 *)mAppSystemTable->ConfigurationTable[I].VendorTable;
    }
  }
  if (Table == nullptr) {
    Why.Text("no TSC frequency table");
    return EFI_NOT_FOUND;
  }
  const UINT64 Driver = *Table;
  // The driver's window five times, then ten times as long with the exact
  // tick count five times; medians, so that one window the host stalled
  // does not move the reference.
  UINT64 SameLow = 0, SameHigh = 0, LongLow = 0, LongHigh = 0;
  const UINT64 Median = MedianOfFive(HarnessWindowHz, 3579, SameLow, SameHigh);
  const UINT64 Long = MedianOfFive(HarnessTscHz, 35795, LongLow, LongHigh);
  Why.Text("driver ").Dec(Driver).Text(" Hz; harness, same window: ").Dec(SameLow).Text(" to ").Dec(SameHigh);
  Why.Text(", median ").Dec(Median).Text("; 10 ms ").Dec(LongLow).Text(" to ").Dec(LongHigh);
  Why.Text(", median ").Dec(Long);
  if (SameLow == 0 || LongLow == 0) {
    return EFI_NOT_READY;
  }
  const UINT64 Diff = Driver > Long ? Driver - Long : Long - Driver;
  Why.Text("; driver off the 10 ms reference by ").Dec(Diff * 10000 / Long).Text(" in 10000");
  // A wrong scale, a missed wrap or a wrong timer port is off by far more
  // than 2 %.
  return Diff * 50 <= Long ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckSharedListPublished(HARNESS &H, TEXT_LINE &Why) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      mAppBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)&kSharedListGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Why.Text("no handle carries the shared list");
    return Status;
  }
  EFI_HANDLE Handle = Handles[0];
  mAppBootServices->FreePool(Handles);
  SHARED_LIST_HEAD *Head = nullptr;
  Status = mAppBootServices->HandleProtocol(Handle, (EFI_GUID *)&kSharedListGuid, (VOID **)&Head);
  if (EFI_ERROR(Status) || Head == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  mSharedHead = Head;
  Why.Text("handles ").Dec(Count).Text(", head ").Hex((UINTN)Head);
  Why.Text(Handle == H.Driver ? " on the driver's image handle" : " on a handle of its own");
  Why.Text(Head->ForwardLink == Head && Head->BackLink == Head ? ", empty" : ", not empty");
  return (Count == 1 && Handle != H.Driver && Head->ForwardLink == Head && Head->BackLink == Head)
             ? EFI_SUCCESS
             : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckSharedListShared(HARNESS &H, TEXT_LINE &Why) {
  if (mSharedHead == nullptr) {
    Why.Text("no shared list seen earlier");
    return EFI_NOT_STARTED;
  }
  VOID *Head = nullptr;
  EFI_STATUS Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kSharedListGuid, nullptr, &Head);
  const UINTN Count = CountHandles(&kSharedListGuid);
  Why.Text("handles ").Dec(Count).Text(", head ").Hex((UINTN)Head);
  return (!EFI_ERROR(Status) && Count == 1 && Head == mSharedHead) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckBootImageRegistersNothing(HARNESS &H, TEXT_LINE &Why) {
  Why.Text("RegisterAddress calls ").Dec(mRegisterCalls).Text(", UnregisterAddress calls ").Dec(mUnregisterCalls);
  return (mConversion != nullptr && mRegisterCalls == 0 && mUnregisterCalls == 0) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckRuntimeImageRegistrations(HARNESS &H, TEXT_LINE &Why) {
  if (mConversion == nullptr) {
    Why.Text("no conversion service");
    return EFI_NOT_STARTED;
  }
  if (CountHandles(&kLaunchGuid) != 0) {
    Why.Text("another driver instance still runs");
    return EFI_NOT_STARTED;
  }
  const UINTN Before = mRecordCount;
  EFI_STATUS Status = LoadAndStartImage(H, QEMU_RUNTIME_DRIVER_FILE, &mRuntimeImage);
  if (Status != EFI_SUCCESS) {
    Why.Text(mRuntimeImage == nullptr ? "LoadImage failed" : "StartImage did not return EFI_SUCCESS");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Status = mAppBootServices->HandleProtocol(mRuntimeImage, (EFI_GUID *)&kLoadedImageGuid, (VOID **)&Loaded);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT64 Base = (UINT64)(UINTN)Loaded->ImageBase;
  Why.Text("code type ").Dec(Loaded->ImageCodeType).Text(", image ").Hex(Base).Text("+").Hex(Loaded->ImageSize);
  Why.Text("; registered");
  BOOLEAN Inside = TRUE;
  for (UINTN I = Before; I < mRecordCount; I++) {
    const RECORD &R = mRecords[I];
    const BOOLEAN In = (R.Address >= Base && R.Address - Base < Loaded->ImageSize) ? TRUE : FALSE;
    Inside = (Inside && In) ? TRUE : FALSE;
    Why.Text(" +").Hex(R.Address - Base).Text("=").Hex(R.Value).Text(In ? "" : "(outside)");
  }
  const BOOLEAN Service = RecordHolding((UINT64)(UINTN)mConversion) != nullptr ? TRUE : FALSE;
  const BOOLEAN Fixed = RecordHolding(0xFED30880) != nullptr ? TRUE : FALSE;
  const BOOLEAN Runtime = RecordHolding((UINT64)(UINTN)mAppSystemTable->RuntimeServices) != nullptr ? TRUE : FALSE;
  Why.Text(Service ? "" : "; no service pointer").Text(Fixed ? "" : "; no 0xFED30880");
  Why.Text(Runtime ? "" : "; no runtime services pointer");
  return (Loaded->ImageCodeType == EfiRuntimeServicesCode && Inside && Service && Fixed && Runtime)
             ? EFI_SUCCESS
             : EFI_COMPROMISED_DATA;
}

EFI_STATUS CheckRuntimeImageUnloadWithdraws(HARNESS &H, TEXT_LINE &Why) {
  if (mRuntimeImage == nullptr) {
    Why.Text("no runtime image");
    return EFI_NOT_STARTED;
  }
  const UINTN Live = LiveRecords();
  EFI_STATUS Status = mAppBootServices->UnloadImage(mRuntimeImage);
  mRuntimeImage = nullptr;
  Why.Text("UnloadImage ").Status(Status).Text("; registered ").Dec(Live).Text(", left ").Dec(LiveRecords());
  Why.Text(", UnregisterAddress calls ").Dec(mUnregisterCalls);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return (LiveRecords() == 0 && mUnregisterCalls == Live) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}

namespace {
// The high half: top-level page-table entry 256. The harness copies the
// firmware's top-level table with entry 256 equal to entry 0, so a virtual
// address reaches the same memory as its physical one, as an operating
// system's mapping would, and relocated runtime code still runs.
constexpr UINT64 kVirtualOffset = 0xFFFF800000000000ull;
constexpr UINTN kAliasEntry = 256;
EFI_STATUS mConvertStatus[kMaxRecords];
UINT64 mValueBefore[kMaxRecords];
BOOLEAN mConverted;
// Physical, as it was before the switch: the system table's copy moves.
EFI_RUNTIME_SERVICES *mPhysicalRuntime;
UINT64 mAliasedTop;

// The service's part of SetVirtualAddressMap: each recorded variable through
// ConvertPointer, as a runtime conversion service does.
VOID EFIAPI HarnessConvert(EFI_EVENT Event, VOID *Context) {
  for (UINTN I = 0; I < mRecordCount; I++) {
    if (mRecords[I].Registered) {
      mValueBefore[I] = *(UINT64 *)(UINTN)mRecords[I].Address;
      mConvertStatus[I] = mPhysicalRuntime->ConvertPointer(0, (VOID **)(UINTN)mRecords[I].Address);
    }
  }
  mConverted = TRUE;
}
}  // namespace

EFI_STATUS CheckVirtualSwitch(HARNESS &H, TEXT_LINE &Why) {
  if (mConversion == nullptr || CountHandles(&kLaunchGuid) != 0) {
    Why.Text(mConversion == nullptr ? "no conversion service" : "another driver instance still runs");
    return EFI_NOT_STARTED;
  }
  // The driver reads the board's PCDs (the shared boot-script record among
  // them) at its entry; OVMF's own PCD service answers this board's tokens
  // with arbitrary values, so the board data goes back in for this image.
  // Nothing restores it afterwards: boot services end in this check.
  EFI_STATUS Status = BoardPcdInstall(HarnessBoardDatabase());
  if (EFI_ERROR(Status)) {
    Why.Text("the board PCD data could not be installed again");
    return Status;
  }
  Status = LoadAndStartImage(H, QEMU_RUNTIME_DRIVER_FILE, &mRuntimeImage);
  if (Status != EFI_SUCCESS) {
    Why.Text("the runtime image did not start");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  mPhysicalRuntime = mAppSystemTable->RuntimeServices;
  EFI_EVENT Event = nullptr;
  Status =
      mAppBootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, HarnessConvert, nullptr, &Event);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Cr3 = 0;
  __asm__ __volatile__("movq %%cr3, %0" : "=r"(Cr3));
  const UINT64 *Top = (const UINT64 *)(UINTN)(Cr3 & 0x000FFFFFFFFFF000ull);
  EFI_PHYSICAL_ADDRESS Page = 0xFFFFFFFF;
  Status = mAppBootServices->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &Page);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Top[kAliasEntry] != 0) {
    Why.Text("the firmware uses top-level entry 256");
    return EFI_UNSUPPORTED;
  }
  UINT64 *Aliased = (UINT64 *)(UINTN)Page;
  CopyBytes(Aliased, Top, 4096);
  Aliased[kAliasEntry] = Aliased[0];
  mAliasedTop = Page | (Cr3 & 0xFFF);
  // The map buffer is allocated before the key is taken; room for growth.
  UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  mAppBootServices->GetMemoryMap(&MapSize, nullptr, &Key, &DescriptorSize, &Version);
  const UINTN Capacity = MapSize + 16 * DescriptorSize;
  UINT8 *Map = nullptr;
  Status = mAppBootServices->AllocatePool(EfiLoaderData, Capacity, (VOID **)&Map);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Attempt = 0; Attempt < 4; Attempt++) {
    MapSize = Capacity;
    Status = mAppBootServices->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version);
    if (EFI_ERROR(Status)) {
      break;
    }
    Status = mAppBootServices->ExitBootServices(mAppImage, Key);
    if (Status != EFI_INVALID_PARAMETER) {
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    Why.Text("ExitBootServices failed");
    return Status;
  }
  mAppBootServicesGone = TRUE;
  __asm__ __volatile__("cli");
  __asm__ __volatile__("movq %0, %%cr3" ::"r"(mAliasedTop) : "memory");
  // Only the runtime ranges, each at physical + offset.
  UINTN Runtime = 0;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR *D = (EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if ((D->Attribute & EFI_MEMORY_RUNTIME) != 0) {
      D->VirtualStart = D->PhysicalStart + kVirtualOffset;
      CopyBytes(Map + Runtime * DescriptorSize, D, DescriptorSize);
      Runtime++;
    }
  }
  Status = mPhysicalRuntime->SetVirtualAddressMap(Runtime * DescriptorSize, DescriptorSize, Version,
                                                  (EFI_MEMORY_DESCRIPTOR *)Map);
  Why.Text("ExitBootServices done, SetVirtualAddressMap of ").Dec(Runtime).Text(" runtime ranges ").Status(Status);
  if (EFI_ERROR(Status) || !mConverted) {
    Why.Text(mConverted ? "" : "; the service was not asked to convert");
    return EFI_ERROR(Status) ? Status : EFI_NOT_STARTED;
  }
  BOOLEAN Service = FALSE, RuntimeTable = FALSE, Fixed = FALSE;
  for (UINTN I = 0; I < mRecordCount; I++) {
    if (!mRecords[I].Registered) {
      continue;
    }
    const UINT64 After = *(UINT64 *)(UINTN)mRecords[I].Address;
    Why.Text("; ").Hex(mValueBefore[I]).Text(" -> ").Hex(After).Text(" ").Status(mConvertStatus[I]);
    const BOOLEAN Moved =
        (mConvertStatus[I] == EFI_SUCCESS && After == mValueBefore[I] + kVirtualOffset) ? TRUE : FALSE;
    if (mValueBefore[I] == (UINT64)(UINTN)mConversion) {
      Service = Moved;
    } else if (mValueBefore[I] == (UINT64)(UINTN)mPhysicalRuntime) {
      RuntimeTable = Moved;
    } else if (mValueBefore[I] == 0xFED30880) {
      // Converted only where the firmware maps the register page as runtime
      // MMIO; otherwise left as it was.
      Fixed = (Moved || (mConvertStatus[I] != EFI_SUCCESS && After == mValueBefore[I])) ? TRUE : FALSE;
    }
  }
  return (Service && RuntimeTable && Fixed) ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
}
