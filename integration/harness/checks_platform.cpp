// The driver's platform steps on real firmware: the TSC frequency table
// against the harness's own measurement on QEMU's ICH9 PM timer, the shared
// list, the 0xCF8 latch and the interrupt flag across the driver's load, and
// the registrations for runtime conversion, seen by an address conversion
// service of the harness's own (OVMF has none).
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

// TSC ticks per second over Window PM-timer ticks, read the plain way:
// 24-bit differences, no early exit.
UINT64 HarnessTscHz(UINT32 Window) {
  const UINT32 Start = In32(kPmTimerPort) & 0xFFFFFF;
  const UINT64 TscStart = Tsc();
  UINT32 Elapsed = 0;
  for (UINT64 Turns = 0; Elapsed <= Window && Turns < 100000000ull; Turns++) {
    Elapsed = ((In32(kPmTimerPort) & 0xFFFFFF) - Start) & 0xFFFFFF;
  }
  const UINT64 Ticks = Tsc() - TscStart;
  // Elapsed timer ticks at 3,579,545 Hz.
  return Elapsed == 0 ? 0 : (Ticks * 3579545ull) / Elapsed;
}

// The driver's window measured again: 3579 ticks past Start by the 24-bit
// borrow test, the TSC ticks in it times 1000.
UINT64 HarnessWindowHz() {
  const UINT32 Start = In32(kPmTimerPort);
  const UINT64 TscStart = Tsc();
  for (UINT64 Turns = 0; Turns < 100000000ull; Turns++) {
    if (((Start + 3579 - In32(kPmTimerPort)) & 0x800000) != 0) {
      return (Tsc() - TscStart) * 1000;
    }
    __asm__ __volatile__("pause");
  }
  return 0;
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
  // The driver's window five times (median), then ten times as long with the
  // exact tick count.
  UINT64 Same[5];
  for (UINT64 &Hz : Same) {
    Hz = HarnessWindowHz();
  }
  for (UINTN I = 1; I < 5; I++) {
    for (UINTN J = I; J > 0 && Same[J - 1] > Same[J]; J--) {
      const UINT64 T = Same[J];
      Same[J] = Same[J - 1];
      Same[J - 1] = T;
    }
  }
  const UINT64 Median = Same[2];
  const UINT64 Long = HarnessTscHz(35795);
  Why.Text("driver ").Dec(Driver).Text(" Hz; harness, same window: ").Dec(Same[0]).Text(" to ").Dec(Same[4]);
  Why.Text(", median ").Dec(Median).Text("; 10 ms ").Dec(Long);
  if (Median == 0) {
    return EFI_NOT_READY;
  }
  if (Long == 0) {
    return EFI_NOT_READY;
  }
  // The reference is the long window with its exact tick count: under TCG
  // the 1 ms windows of the harness spread by a few percent.
  const UINT64 Diff = Driver > Long ? Driver - Long : Long - Driver;
  Why.Text("; driver off the 10 ms reference by ").Dec(Diff * 10000 / Long).Text(" in 10000");
  return Diff * 100 <= Long ? EFI_SUCCESS : EFI_COMPROMISED_DATA;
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

EFI_STATUS CheckConversionServiceRemoved(HARNESS &H, TEXT_LINE &Why) {
  if (mConversion == nullptr) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status =
      mAppBootServices->UninstallProtocolInterface(mConversionHandle, (EFI_GUID *)&kConversionGuid, mConversion);
  if (!EFI_ERROR(Status)) {
    mAppBootServices->FreePool(mConversion);
    mConversion = nullptr;
  }
  return Status;
}
