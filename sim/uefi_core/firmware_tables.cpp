// The system table, its console, runtime services, the DXE services table,
// the HOB list and the configuration tables.
#include <cstdio>
#include <cstdlib>

#include "sim/uefi_core/firmware_internal.h"
#include "tools/common/unicode.h"

namespace sim {
namespace detail {
namespace {

// Builds the tables that a UEFI program starts from and keeps their checksums, configuration
// entries and HOB list consistent while a test runs. BuildTables allocates and fills the tables
// once, and the handlers above it then reach the same state through Fw(), while a test reaches it
// through the Firmware accessors at the end. Changes to configuration entries go through
// Impl::InstallConfigurationTable, which also refreshes the system table's CRC and signals an
// event group. A HOB added later causes a new list to be built and published along that same path.
// Code that edits a checksummed table directly has to call RecomputeCrcs afterwards.
constexpr EFI_GUID kDxeServicesTableGuid = EFI_DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
// The major number sits in the upper 16 bits and the minor in the lower 16, so this is 0x00010046.
constexpr UINT32 kPiRevision = (1u << 16) | 70u;
constexpr UINT32 kHandoffVersion = 0x0009;

// Counts up to the terminating null, or to 1 << 20 code units if none has been met by then. Longer
// text is therefore cut at that length, not rejected. The result is appended, so successive calls
// build one running transcript.
void AppendUtf8(std::string &Out, const CHAR16 *Text) {
  size_t Length = 0;
  while (Text[Length] != 0 && Length < (1u << 20)) {
    Length++;
  }
  Out += unicode::Utf16ToUtf8(std::u16string_view(Text, Length));
}

// ---- console ---------------------------------------------------------------------
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// Only the transcript grows here. The cursor fields in Mode do not follow the text, so they show
// the last explicit cursor call and not where the output ended.
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String) {
  if (String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  AppendUtf8(Fw().Console, String);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }
// Mode 0 is the only mode, and its 80 by 25 size must agree with the limits in OutSetCursor and
// with the mode count of 1 that BuildTables puts in ConOutMode. The mode is tested before the
// pointers, so a bad mode with null pointers yields EFI_UNSUPPORTED.
EFI_STATUS EFIAPI OutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode, UINTN *Columns, UINTN *Rows) {
  if (Mode != 0) {
    return EFI_UNSUPPORTED;
  }
  if (Columns == nullptr || Rows == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN Mode) {
  return Mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI OutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  This->Mode->Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}
// Moves the cursor home but leaves the captured text alone, so a test still sees what was printed
// before the clear.
EFI_STATUS EFIAPI OutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  This->Mode->CursorColumn = 0;
  This->Mode->CursorRow = 0;
  return EFI_SUCCESS;
}
// Positions are zero-based: column 79, row 24 is the last one accepted. A rejected position leaves
// both cursor fields as they were.
EFI_STATUS EFIAPI OutSetCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  if (Column >= 80 || Row >= 25) {
    return EFI_UNSUPPORTED;
  }
  This->Mode->CursorColumn = static_cast<INT32>(Column);
  This->Mode->CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
// No keystroke is ever delivered. A caller that polls gets EFI_NOT_READY each time, so a loop that
// waits for a key by polling alone does not end.
EFI_STATUS EFIAPI InReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) {
  return Key == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_READY;
}

// ---- runtime services ---------------------------------------------------------------
#define SIM_RT_ENTER(NAME, LIMIT, ARGS)                \
  ::sim::detail::Impl &I = ::sim::detail::Fw();        \
  const uint64_t Seq = I.Begin(NAME, LIMIT, ARGS);     \
  {                                                    \
    EFI_STATUS RefusedStatus;                          \
    if (I.Refused(Seq, NAME, &RefusedStatus, false)) { \
      return RefusedStatus;                            \
    }                                                  \
  }

EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  SIM_RT_ENTER("RT.GetTime", TPL_CALLBACK, "");
  if (Time == nullptr) {
    return I.End(Seq, EFI_INVALID_PARAMETER);
  }
  *Time = I.Time;
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;  // 50 ppm, in units of 1e-6 ppm
    Capabilities->SetsToZero = FALSE;
  }
  return I.End(Seq, EFI_SUCCESS);
}

// Does not use SIM_RT_ENTER: the function returns VOID, so it has no status with which to pass on
// a refusal. Each call adds one record, and repeated resets stay in call order.
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("RT.ResetSystem", TPL_HIGH_LEVEL, std::to_string(Type) + " " + Impl::Hex(Status));
  ResetRecord R{Type, Status, {}};
  // The payload is copied because the caller's buffer may be gone by the time a test reads the
  // record. With a null pointer, a zero size or a size of 1 MiB or more, the reset is still
  // recorded but its Data stays empty.
  if (Data != nullptr && DataSize != 0 && DataSize < (1u << 20)) {
    const auto *Bytes = static_cast<const uint8_t *>(Data);
    R.Data.assign(Bytes, Bytes + DataSize);
  }
  I.ResetList.push_back(std::move(R));
  // A real reset does not return; the simulation records it and returns so
  // the test can look at the state the caller left.
  I.End(Seq, EFI_SUCCESS);
}

// This and the similar stubs below exist so that their table slots are not null, which CheckFilled
// would abort on. Each passes its own service name to Unimplemented and returns the status it gets
// back, without touching its arguments.
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *) { return Fw().Unimplemented("RT.SetTime"); }
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return Fw().Unimplemented("RT.GetWakeupTime"); }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return Fw().Unimplemented("RT.SetWakeupTime"); }
EFI_STATUS EFIAPI RtGetVariable(CHAR16 *, EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  return Fw().Unimplemented("RT.GetVariable");
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
  return Fw().Unimplemented("RT.GetNextVariableName");
}
EFI_STATUS EFIAPI RtSetVariable(CHAR16 *, EFI_GUID *, UINT32, UINTN, VOID *) {
  return Fw().Unimplemented("RT.SetVariable");
}
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *) { return Fw().Unimplemented("RT.GetNextHighMonotonicCount"); }
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return Fw().Unimplemented("RT.UpdateCapsule");
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return Fw().Unimplemented("RT.QueryCapsuleCapabilities");
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return Fw().Unimplemented("RT.QueryVariableInfo");
}

// ---- DXE services that are not provided -----------------------------------------------
EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                        EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return Fw().Unimplemented("DS.AllocateMemorySpace");
}
EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS, UINT64) { return Fw().Unimplemented("DS.FreeMemorySpace"); }
EFI_STATUS EFIAPI DsAddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  return Fw().Unimplemented("DS.AddIoSpace");
}
EFI_STATUS EFIAPI DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64, EFI_PHYSICAL_ADDRESS *,
                                    EFI_HANDLE, EFI_HANDLE) {
  return Fw().Unimplemented("DS.AllocateIoSpace");
}
EFI_STATUS EFIAPI DsFreeIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return Fw().Unimplemented("DS.FreeIoSpace"); }
EFI_STATUS EFIAPI DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS, UINT64) { return Fw().Unimplemented("DS.RemoveIoSpace"); }
EFI_STATUS EFIAPI DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  return Fw().Unimplemented("DS.GetIoSpaceDescriptor");
}
EFI_STATUS EFIAPI DsGetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) {
  return Fw().Unimplemented("DS.GetIoSpaceMap");
}
EFI_STATUS EFIAPI DsSchedule(EFI_HANDLE, const EFI_GUID *) { return Fw().Unimplemented("DS.Schedule"); }
EFI_STATUS EFIAPI DsTrust(EFI_HANDLE, const EFI_GUID *) { return Fw().Unimplemented("DS.Trust"); }
EFI_STATUS EFIAPI DsProcessFirmwareVolume(const VOID *, UINTN, EFI_HANDLE *) {
  return Fw().Unimplemented("DS.ProcessFirmwareVolume");
}

// Every member after the header must be filled: a NULL slot would be a jump
// through a null pointer instead of a named failure.
void CheckFilled(const char *Table, const void *Start, size_t Bytes) {
  // Views everything after the header as pointer-sized slots, which holds only for tables whose
  // remaining members are all function pointers. The system table mixes in other fields and must
  // not be passed here. The slot number printed on failure counts from the first member after the
  // header, so slot 0 of the runtime table is GetTime.
  const auto *Slots =
      reinterpret_cast<const uintptr_t *>(static_cast<const uint8_t *>(Start) + sizeof(EFI_TABLE_HEADER));
  const size_t Count = (Bytes - sizeof(EFI_TABLE_HEADER)) / sizeof(uintptr_t);
  for (size_t Index = 0; Index < Count; Index++) {
    if (Slots[Index] == 0) {
      std::fprintf(stderr, "sim::Firmware: %s slot %zu is not filled\n", Table, Index);
      std::abort();
    }
  }
}

// Assignment through operator[] means that a GUID already in the map takes the name given here,
// and that of two equal GUIDs in the list the later one would win.
void RegisterKnownGuids(std::map<EFI_GUID, std::string, GuidLess> &Names) {
  const struct {
    EFI_GUID Guid;
    const char *Name;
  } Known[] = {
      {EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath"},
      {EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage"},
      {EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, "LoadedImageDevicePath"},
      {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "SimpleFileSystem"},
      {EFI_FILE_INFO_ID, "FileInfo"},
      {EFI_FILE_SYSTEM_INFO_ID, "FileSystemInfo"},
      {EFI_HII_DATABASE_PROTOCOL_GUID, "HiiDatabase"},
      {EFI_HII_STRING_PROTOCOL_GUID, "HiiString"},
      {EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "HiiConfigRouting"},
      {EFI_HII_FONT_PROTOCOL_GUID, "HiiFont"},
      {EFI_HII_IMAGE_PROTOCOL_GUID, "HiiImage"},
      {EFI_PCD_PROTOCOL_GUID, "EfiPcd"},
      {PCD_PROTOCOL_GUID, "Pcd"},
      {EFI_SMM_BASE2_PROTOCOL_GUID, "SmmBase2"},
      {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "SmmCommunication"},
      {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "DxeSmmReadyToLock"},
      {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "SmmReadyToLock"},
      {EFI_DXE_SERVICES_TABLE_GUID, "DxeServicesTable"},
      {EFI_HOB_LIST_GUID, "HobList"},
      {kEventGroupExitBootServices, "ExitBootServicesGroup"},
      {kEventGroupBeforeExitBootServices, "BeforeExitBootServicesGroup"},
      {kEventGroupVirtualAddressChange, "VirtualAddressChangeGroup"},
      {kEventGroupMemoryMapChange, "MemoryMapChangeGroup"},
      {kEventGroupReadyToBoot, "ReadyToBootGroup"},
      {kSimpleTextInProtocolGuid, "SimpleTextIn"},
      {kSimpleTextOutProtocolGuid, "SimpleTextOut"},
  };
  for (const auto &K : Known) {
    Names[K.Guid] = K.Name;
  }
}
}  // namespace

// The CRC field lies inside the bytes being summed, so it has to be zero while the sum is taken.
// HeaderSize sets the range and must already be filled in. BuildTables sets it to the size of the
// whole table, so a change to any member makes the stored CRC stale.
void Impl::UpdateCrc(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

// The four sums are independent. The system table holds only the addresses of the boot and runtime
// tables, so editing a slot in one of those does not alter the system table's CRC.
void Impl::RecomputeCrcs() {
  UpdateCrc(&St->Hdr);
  UpdateCrc(&Bs->Hdr);
  UpdateCrc(&Rt->Hdr);
  UpdateCrc(&Ds->Hdr);
}

// The order matters: the service tables are filled and checked first, then the console and the
// system table's fields, then the configuration entries, and the checksums last.
// InstallConfigurationTable works on St, so St must be zeroed and have its header before the first
// call to it.
void Impl::BuildTables() {
  RegisterKnownGuids(GuidNames);

  // The system table, the runtime table and the vendor string use runtime memory because they stay
  // in use after ExitBootServices. The boot and DXE service tables use boot services memory, which
  // the operating system may reclaim then.
  St = static_cast<EFI_SYSTEM_TABLE *>(InternalPool(EfiRuntimeServicesData, sizeof(EFI_SYSTEM_TABLE)));
  Rt = static_cast<EFI_RUNTIME_SERVICES *>(InternalPool(EfiRuntimeServicesData, sizeof(EFI_RUNTIME_SERVICES)));
  Bs = static_cast<EFI_BOOT_SERVICES *>(InternalPool(EfiBootServicesData, sizeof(EFI_BOOT_SERVICES)));
  Ds = static_cast<EFI_DXE_SERVICES *>(InternalPool(EfiBootServicesData, sizeof(EFI_DXE_SERVICES)));
  // Zeroing is relied on twice: CheckFilled takes a zero slot as unfilled, and
  // InstallConfigurationTable needs St to begin with no entries and a null array.
  std::memset(St, 0, sizeof *St);
  std::memset(Rt, 0, sizeof *Rt);
  std::memset(Bs, 0, sizeof *Bs);
  std::memset(Ds, 0, sizeof *Ds);

  // The fourth value is the CRC. It stays 0 in the service tables until RecomputeCrcs runs at the
  // end of this method.
  Bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, Options.SystemTableRevision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  FillBootServices(Bs);
  CheckFilled("EFI_BOOT_SERVICES", Bs, sizeof *Bs);

  Rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, Options.SystemTableRevision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt->GetTime = RtGetTime;
  Rt->SetTime = RtSetTime;
  Rt->GetWakeupTime = RtGetWakeupTime;
  Rt->SetWakeupTime = RtSetWakeupTime;
  // Supplies the runtime slots that are not assigned by name here. If it missed one, the check
  // below would abort and print the slot's index.
  FillRuntimeEventServices(Rt);
  Rt->GetVariable = RtGetVariable;
  Rt->GetNextVariableName = RtGetNextVariableName;
  Rt->SetVariable = RtSetVariable;
  Rt->GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt->ResetSystem = RtResetSystem;
  Rt->UpdateCapsule = RtUpdateCapsule;
  Rt->QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  Rt->QueryVariableInfo = RtQueryVariableInfo;
  CheckFilled("EFI_RUNTIME_SERVICES", Rt, sizeof *Rt);

  Ds->Hdr = {DXE_SERVICES_SIGNATURE, kPiRevision, sizeof(EFI_DXE_SERVICES), 0, 0};
  // These two calls fill the DXE slots that are implemented, and the assignments after them put
  // stubs in the others. A service that gains a real implementation must lose its stub line, since
  // the later assignment wins.
  FillMemorySpaceServices(Ds);
  FillDispatchServices(Ds);
  Ds->AllocateMemorySpace = DsAllocateMemorySpace;
  Ds->FreeMemorySpace = DsFreeMemorySpace;
  Ds->AddIoSpace = DsAddIoSpace;
  Ds->AllocateIoSpace = DsAllocateIoSpace;
  Ds->FreeIoSpace = DsFreeIoSpace;
  Ds->RemoveIoSpace = DsRemoveIoSpace;
  Ds->GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  Ds->GetIoSpaceMap = DsGetIoSpaceMap;
  Ds->Schedule = DsSchedule;
  Ds->Trust = DsTrust;
  Ds->ProcessFirmwareVolume = DsProcessFirmwareVolume;
  CheckFilled("EFI_DXE_SERVICES", Ds, sizeof *Ds);

  // The extra unit is the terminating null, which c_str() provides. A vendor name of 5 units takes
  // 6 units, or 12 bytes.
  const size_t VendorChars = Options.Vendor.size() + 1;
  Vendor = static_cast<CHAR16 *>(InternalPool(EfiRuntimeServicesData, VendorChars * sizeof(CHAR16)));
  std::memcpy(Vendor, Options.Vendor.c_str(), VendorChars * sizeof(CHAR16));

  // One mode, mode 0 current, then the attribute, the cursor at column 0 and row 0, and a visible
  // cursor. ConOut keeps a pointer to this object, and the handlers above write their state
  // through it.
  ConOutMode = {1, 0, 0x07, 0, 0, TRUE};
  ConOut = {OutReset,        OutString,      OutTestString, OutQueryMode,    OutSetMode,
            OutSetAttribute, OutClearScreen, OutSetCursor,  OutEnableCursor, &ConOutMode};
  ConIn.Reset = InReset;
  ConIn.ReadKeyStroke = InReadKey;
  CreateEvent(0, 0, nullptr, nullptr, nullptr, &ConIn.WaitForKey, true);

  St->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, Options.SystemTableRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St->FirmwareVendor = Vendor;
  St->FirmwareRevision = Options.FirmwareRevision;
  St->RuntimeServices = Rt;
  St->BootServices = Bs;

  // The firmware's own image: the agent of HandleProtocol's opens.
  auto *Core =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(InternalPool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  std::memset(Core, 0, sizeof *Core);
  Core->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Core->SystemTable = St;
  Core->ImageCodeType = EfiBootServicesCode;
  Core->ImageDataType = EfiBootServicesData;
  Interface *Added = nullptr;
  bool Created = false;
  // Core is filled in before it is installed because the handle database exposes the interface by
  // address from then on.
  InstallOne(&CoreImage, &kLoadedImageGuid, Core, &Added, &Created);

  // Both protocols go on the one ConsoleHandle, and the handle is copied into St only after the
  // installs. Standard error shares ConOut, so its text lands in the same transcript as normal
  // output.
  InstallOne(&ConsoleHandle, &kSimpleTextInProtocolGuid, &ConIn, &Added, &Created);
  InstallOne(&ConsoleHandle, &kSimpleTextOutProtocolGuid, &ConOut, &Added, &Created);
  St->ConsoleInHandle = ConsoleHandle;
  St->ConIn = &ConIn;
  St->ConsoleOutHandle = ConsoleHandle;
  St->ConOut = &ConOut;
  St->StandardErrorHandle = ConsoleHandle;
  St->StdErr = &ConOut;

  // Starting value for RtGetTime, which Firmware::SetTime replaces as a whole. The seventh and the
  // last value fill padding members, so they must stay in place for the time zone to land in its
  // own field.
  Time = {2024, 1, 1, 0, 0, 0, 0, 0, 0x07FF /* EFI_UNSPECIFIED_TIMEZONE */, 0, 0};

  InstallConfigurationTable(&kDxeServicesTableGuid, Ds);
  RebuildHobList();
  // This is the first time the boot, runtime and DXE tables get a CRC. Any table member set after
  // this point needs another call.
  RecomputeCrcs();
}

// Lays the list out afresh as the handoff HOB, the bytes collected in GuidHobs, and an end marker.
// With a 56-byte handoff HOB, one 32-byte GUID HOB and the 8-byte marker, the block is 96 bytes
// long.
void Impl::RebuildHobList() {
  const size_t Bytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + GuidHobs.size() + sizeof(EFI_HOB_GENERIC_HEADER);
  auto *List = static_cast<uint8_t *>(InternalPool(EfiBootServicesData, Bytes));
  EFI_HOB_HANDOFF_INFO_TABLE Phit{};
  Phit.Header = {kHobTypeHandoff, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Phit.Version = kHandoffVersion;
  Phit.BootMode = 0;  // BOOT_WITH_FULL_CONFIGURATION
  Phit.EfiMemoryBottom = ArenaBase;
  Phit.EfiMemoryTop = ArenaBase + ArenaBytes;
  Phit.EfiFreeMemoryBottom = ArenaBase;
  Phit.EfiFreeMemoryTop = ArenaBase + ArenaBytes;
  // Holds the address of the end marker itself, not of the byte after it. In the 96-byte example
  // this is List + 88.
  Phit.EfiEndOfHobList = reinterpret_cast<uintptr_t>(List) + Bytes - sizeof(EFI_HOB_GENERIC_HEADER);
  std::memcpy(List, &Phit, sizeof Phit);
  if (!GuidHobs.empty()) {
    std::memcpy(List + sizeof Phit, GuidHobs.data(), GuidHobs.size());
  }
  const EFI_HOB_GENERIC_HEADER End{kHobTypeEndOfHobList, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(List + Bytes - sizeof End, &End, sizeof End);
  // The old block is freed only after the configuration entry points to the new one, so the entry
  // does not refer to freed memory while event handlers run. Pointers a caller took from the
  // earlier list become stale here.
  VOID *Old = Hob;
  Hob = List;
  InstallConfigurationTable(&kHobListGuid, Hob);
  if (Old != nullptr) {
    FreeInternal(Old);
  }
}

// A null Table removes the entry for the GUID, a known GUID has its pointer replaced, and a new
// GUID is appended. The two error returns come before anything is changed, so a failed call
// neither updates the CRC nor signals the group.
EFI_STATUS Impl::InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Index = 0;
  // Index ends either on the matching entry or equal to the entry count, and Found is derived from
  // that.
  while (Index < St->NumberOfTableEntries && !GuidEquals(St->ConfigurationTable[Index].VendorGuid, *Guid)) {
    Index++;
  }
  const bool Found = Index < St->NumberOfTableEntries;
  if (Table == nullptr) {
    if (!Found) {
      return EFI_NOT_FOUND;
    }
    // Closes the gap and keeps the order of the rest. Removing entry 1 of 4 moves entry 2 to 1 and
    // entry 3 to 2, and leaves a count of 3. The array keeps its capacity.
    for (UINTN Next = Index + 1; Next < St->NumberOfTableEntries; Next++) {
      St->ConfigurationTable[Next - 1] = St->ConfigurationTable[Next];
    }
    St->NumberOfTableEntries--;
  } else if (Found) {
    St->ConfigurationTable[Index].VendorTable = Table;
  } else {
    if (St->NumberOfTableEntries == ConfigCapacity) {
      // The array moves when it grows, as on real firmware: callers must not
      // keep a pointer into it.
      const UINTN Capacity = ConfigCapacity + 16;
      auto *Grown = static_cast<EFI_CONFIGURATION_TABLE *>(
          InternalPool(EfiRuntimeServicesData, Capacity * sizeof(EFI_CONFIGURATION_TABLE)));
      // The first growth has no old array, so both the copy and the free are skipped.
      if (St->NumberOfTableEntries != 0) {
        std::memcpy(Grown, St->ConfigurationTable, St->NumberOfTableEntries * sizeof(EFI_CONFIGURATION_TABLE));
      }
      if (St->ConfigurationTable != nullptr) {
        FreeInternal(St->ConfigurationTable);
      }
      St->ConfigurationTable = Grown;
      ConfigCapacity = Capacity;
    }
    // The GUID is copied into the array, but the table is kept by address only. Whoever installs a
    // table must keep it alive for as long as the entry exists.
    St->ConfigurationTable[St->NumberOfTableEntries].VendorGuid = *Guid;
    St->ConfigurationTable[St->NumberOfTableEntries].VendorTable = Table;
    St->NumberOfTableEntries++;
  }
  // The entry count and the array pointer are covered by the system table's CRC, while the entries
  // themselves lie outside it. The sum is brought up to date before the signal so that a notified
  // handler finds a matching CRC.
  UpdateCrc(&St->Hdr);
  // UEFI signals the event group named by the table's GUID on every change.
  SignalGroup(*Guid);
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

namespace {
// The entry point for callers of the boot service, which adds the ServiceCall bookkeeping.
// BuildTables and RebuildHobList call the Impl method directly, so their changes are not treated
// as service calls here.
EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  Impl &I = Fw();
  ServiceCall Call("InstallConfigurationTable", TPL_NOTIFY,
                   I.Name(Guid) + " " + Impl::Hex(reinterpret_cast<uintptr_t>(Table)));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.InstallConfigurationTable(Guid, Table));
}
}  // namespace

// The handler has internal linkage, so this function is how code elsewhere gets it into the table.
// It has to run before BuildTables checks the boot services for empty slots.
void FillConfigurationTableService(EFI_BOOT_SERVICES *Bs) {
  Bs->InstallConfigurationTable = BsInstallConfigurationTable;
}

}  // namespace detail

// These accessors return the live tables and not copies. A test that patches a slot through them
// must call RecomputeCrcs, or the stored checksum no longer matches.
EFI_SYSTEM_TABLE *Firmware::SystemTable() { return mImpl->St; }
EFI_BOOT_SERVICES *Firmware::BootServices() { return mImpl->Bs; }
EFI_RUNTIME_SERVICES *Firmware::RuntimeServices() { return mImpl->Rt; }
EFI_DXE_SERVICES *Firmware::DxeServices() { return mImpl->Ds; }
EFI_HANDLE Firmware::FirmwareImageHandle() const { return mImpl->CoreImage; }
void Firmware::RecomputeCrcs() { mImpl->RecomputeCrcs(); }

// The DXE services table is left out because its revision follows kPiRevision and not the UEFI
// revision.
void Firmware::SetSystemTableRevision(UINT32 Revision) {
  mImpl->St->Hdr.Revision = Revision;
  mImpl->Bs->Hdr.Revision = Revision;
  mImpl->Rt->Hdr.Revision = Revision;
  mImpl->RecomputeCrcs();
}

// Length covers the 8-byte header, the 16-byte GUID and the data, rounded up to a multiple of 8.
// With 5 bytes of data, 29 becomes 32. Data is read only when Size is not zero, so it may be null
// for an empty HOB.
void Firmware::AddGuidHob(const EFI_GUID &Guid, const void *Data, size_t Size) {
  // GUID extension HOBs are 8-byte multiples.
  const size_t Length = (sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(EFI_GUID) + Size + 7) & ~size_t{7};
  // The largest multiple of 8 that fits is 65528, which leaves room for 65504 bytes of data.
  if (Length > 0xFFFF) {
    std::fprintf(stderr, "sim::Firmware: a GUID HOB of %zu bytes does not fit its 16-bit length\n", Size);
    std::abort();
  }
  // The zero fill gives the padding after the data a defined value. A consumer that derives the
  // data size from the HOB length sees that padding too.
  std::vector<uint8_t> Hob(Length, 0);
  const EFI_HOB_GENERIC_HEADER Header{kHobTypeGuidExtension, static_cast<UINT16>(Length), 0};
  std::memcpy(Hob.data(), &Header, sizeof Header);
  std::memcpy(Hob.data() + sizeof Header, &Guid, sizeof Guid);
  if (Size != 0) {
    std::memcpy(Hob.data() + sizeof Header + sizeof Guid, Data, Size);
  }
  // HOBs accumulate in call order, and a repeated GUID adds a second HOB without replacing the
  // first. The rebuild then moves the whole list, so HobList() must be read again.
  mImpl->GuidHobs.insert(mImpl->GuidHobs.end(), Hob.begin(), Hob.end());
  mImpl->RebuildHobList();
}

VOID *Firmware::HobList() const { return mImpl->Hob; }

// Returns null when no entry has the GUID. This is unambiguous because InstallConfigurationTable
// treats a null table as a removal and so never stores one.
VOID *Firmware::FindConfigurationTable(const EFI_GUID &Guid) const {
  const EFI_SYSTEM_TABLE *St = mImpl->St;
  for (UINTN Index = 0; Index < St->NumberOfTableEntries; Index++) {
    if (GuidEquals(St->ConfigurationTable[Index].VendorGuid, Guid)) {
      return St->ConfigurationTable[Index].VendorTable;
    }
  }
  return nullptr;
}

// The reference is to the live transcript: it shows later output as well, and ClearConsoleOutput
// empties it. Copy the string to keep a snapshot.
const std::string &Firmware::ConsoleOutput() const { return mImpl->Console; }
void Firmware::ClearConsoleOutput() { mImpl->Console.clear(); }
void Firmware::SetTime(const EFI_TIME &Time) { mImpl->Time = Time; }
const std::vector<ResetRecord> &Firmware::Resets() const { return mImpl->ResetList; }

}  // namespace sim
