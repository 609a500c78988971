// The simulated firmware checked against UEFI semantics: it is the oracle of
// every other test, so its own behaviour must be the firmware's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/uefi_core/firmware.h"
#include "sim/services/volume.h"
#include "tests/modules/sim_test_module.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this macro, while Clang answers a __has_feature query.
// The query sits in a nested #if because a preprocessor without __has_feature could not parse the
// call if it shared one condition with the defined() test.
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The three test GUIDs differ only in their last byte, so a comparison that stops short of the
// full 16 bytes would mix them up and break the lookups below.
constexpr EFI_GUID kGuidA = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01);
constexpr EFI_GUID kGuidB = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02);
constexpr EFI_GUID kGroup = EFI_GUID_INIT(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03);
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kDxeServicesGuid = EFI_DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
constexpr EFI_GUID kTestModuleGuid = SIM_TEST_MODULE_PROTOCOL_GUID;

// The service prototypes take a non-const EFI_GUID pointer although the GUIDs here are constants.
// The cast is valid as long as the callee only reads, since writing through it to a constexpr
// object would be undefined behaviour.
EFI_GUID *G(const EFI_GUID &Guid) { return const_cast<EFI_GUID *>(&Guid); }

// What a notify function saw: its name and the TPL it ran at.
struct Probe {
  // Points at the fixture's Trace, so several probes append to one list and their relative order
  // is what a test compares.
  std::vector<std::string> *Trace;
  std::string Name;
  EFI_BOOT_SERVICES *Bs = nullptr;
  // When set, the notify closes this event after recording itself. A test fills it in after the
  // event exists, because the event has to be created with the probe's address first.
  EFI_EVENT CloseMe = nullptr;
  VOID *Registration = nullptr;
};

// Appends "name@tpl" with the TPL in decimal, so TPL_CALLBACK shows as 8 and TPL_NOTIFY as 16. The
// context is a raw Probe pointer, so the probe must still be alive whenever its event can fire.
VOID EFIAPI TraceNotify(EFI_EVENT, VOID *Context) {
  auto *P = static_cast<Probe *>(Context);
  P->Trace->push_back(P->Name + "@" + std::to_string(sim::Firmware::Current()->CurrentTpl()));
  if (P->CloseMe != nullptr) {
    P->Bs->CloseEvent(P->CloseMe);
  }
}

// Gives each test a fresh simulated firmware together with its tables and an empty trace. The
// helpers check success with EXPECT rather than ASSERT because gtest's ASSERT macros need a
// function that returns void, and these return a value.
class SimFirmware : public ::testing::Test {
 protected:
  // Creates an event whose notify is TraceNotify with P as context. A null P passes no notify
  // function at all, so it suits only types without a notify bit, such as 0 or EVT_TIMER. A null
  // Group makes an ordinary ungrouped event.
  EFI_EVENT Event(UINT32 Type, EFI_TPL Tpl, Probe *P, const EFI_GUID *Group = nullptr) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(Bs->CreateEventEx(Type, Tpl, P != nullptr ? TraceNotify : nullptr, P, Group, &E), EFI_SUCCESS);
    return E;
  }
  // Returns the probe by value. Callers keep it in a named local, because Event() hands its
  // address to the firmware as the notify context.
  Probe P(const std::string &Name) { return Probe{&Trace, Name, Bs}; }
  // With a null Handle the service creates a new handle and writes it into the by-value parameter,
  // so the return value is the one place a caller can learn it. Passing an existing handle adds
  // the protocol to it.
  EFI_HANDLE Install(const EFI_GUID &Guid, VOID *Interface, EFI_HANDLE Handle = nullptr) {
    EXPECT_EQ(Bs->InstallProtocolInterface(&Handle, G(Guid), EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    return Handle;
  }

  // Must stay declared ahead of Bs and St: members are initialised in declaration order, and both
  // initialisers call into Fw.
  sim::Firmware Fw;
  // Captured once at construction. The tests can therefore still call through it after
  // ExitBootServices has cleared the pointer in the system table.
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_SYSTEM_TABLE *St = Fw.SystemTable();
  std::vector<std::string> Trace;
};

// Device-path bytes: a PCI root, PCI nodes, file-path nodes, the end node.
struct PathBytes {
  std::vector<uint8_t> B;
  PathBytes &Node(uint8_t Type, uint8_t Sub, std::vector<uint8_t> Data) {
    // The length field counts the 4-byte node header as well as the data and is stored low byte
    // first. A PCI node with 2 data bytes is therefore 6 long, and the root node with 8 data bytes
    // is 12.
    const size_t Length = 4 + Data.size();
    B.insert(B.end(), {Type, Sub, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)});
    B.insert(B.end(), Data.begin(), Data.end());
    return *this;
  }
  // Eight data bytes follow the header: the 32-bit _HID 0x0A0341D0 in little-endian order, then a
  // zero 32-bit _UID.
  PathBytes &Root() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
  // The data holds the function number first and the device number second, so Pci(2) means device
  // 2, function 0.
  PathBytes &Pci(uint8_t Device) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, Device}); }
  PathBytes &File(const std::u16string &Name) {
    std::vector<uint8_t> Data;
    // Iterating a u16string does not visit its terminator, so one is appended explicitly. The node
    // must carry it: "a.efi" becomes 6 characters, 12 data bytes and a 16-byte node.
    for (char16_t C : Name + u'\0') {
      Data.push_back(static_cast<uint8_t>(C));
      Data.push_back(static_cast<uint8_t>(C >> 8));
    }
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Data);
  }
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }
  // The pointer goes into the vector's storage, so adding another node afterwards may reallocate
  // and leave it dangling. Call this once the path is finished with End().
  EFI_DEVICE_PATH_PROTOCOL *Path() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(B.data()); }
};

// ---- tables ------------------------------------------------------------------------------
// CRC-32 bit by bit, independent of the firmware's table-driven one.
UINT32 SlowCrc32(const uint8_t *Data, size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  for (size_t N = 0; N < Size; N++) {
    Crc ^= Data[N];
    for (int Bit = 0; Bit < 8; Bit++) {
      // The inner term is a mask made without a branch: 0 - 1 is all ones and selects the
      // polynomial when the low bit is set, and 0 - 0 selects nothing. The polynomial is in its
      // bit-reversed form, matching the right shift.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

// A table's CRC is computed with its own CRC32 field taken as zero, so the check zeroes that field
// in a copy and leaves the live table alone. HeaderSize spans the whole table and not just the
// header, so a change to any covered field without a recomputed CRC shows up here.
bool HeaderCrcValid(const EFI_TABLE_HEADER *Header) {
  std::vector<uint8_t> Copy(reinterpret_cast<const uint8_t *>(Header),
                            reinterpret_cast<const uint8_t *>(Header) + Header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER *>(Copy.data())->CRC32 = 0;
  return SlowCrc32(Copy.data(), Copy.size()) == Header->CRC32;
}

TEST_F(SimFirmware, TablesCarryHeadersCrcsAndEverySlot) {
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(Bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(Bs->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(St->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(Fw.DxeServices()->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  for (const EFI_TABLE_HEADER *H : {&St->Hdr, &Bs->Hdr, &St->RuntimeServices->Hdr, &Fw.DxeServices()->Hdr}) {
    EXPECT_TRUE(HeaderCrcValid(H));
  }
  // Treats what follows the header as an array of 8-byte pointers, so an unfilled service is
  // reported by its slot number. The count relies on 64-bit pointers.
  const auto *Slots =
      reinterpret_cast<const uintptr_t *>(reinterpret_cast<const uint8_t *>(Bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t N = 0; N < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / 8; N++) {
    EXPECT_NE(Slots[N], 0u) << "boot services slot " << N;
  }
  EXPECT_EQ(Fw.FindConfigurationTable(kDxeServicesGuid), Fw.DxeServices());
  // The standard CRC-32 test input is nine characters long. The size passed is 9 and not sizeof,
  // which would add the string terminator and change the result.
  char Check[] = "123456789";
  UINT32 Crc = 0;
  ASSERT_EQ(Bs->CalculateCrc32(Check, 9, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(Bs->CalculateCrc32(Check, 0, &Crc), EFI_INVALID_PARAMETER);

  // The HOB list: a handoff HOB first, an end HOB last, nothing malformed between.
  const auto *Hob = static_cast<const uint8_t *>(Fw.FindConfigurationTable(kHobListGuid));
  ASSERT_NE(Hob, nullptr);
  sim::EFI_HOB_HANDOFF_INFO_TABLE Phit;
  // The HOBs are copied out with memcpy, so the raw bytes need no particular alignment or type for
  // the read to be valid.
  std::memcpy(&Phit, Hob, sizeof Phit);
  EXPECT_EQ(Phit.Header.HobType, sim::kHobTypeHandoff);
  sim::EFI_HOB_GENERIC_HEADER End;
  std::memcpy(&End, reinterpret_cast<const void *>(Phit.EfiEndOfHobList), sizeof End);
  EXPECT_EQ(End.HobType, sim::kHobTypeEndOfHobList);
  // The handoff HOB's own length leads exactly to the address it names as the end of the list,
  // which means that no other HOB lies between the two.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Hob) + Phit.Header.HobLength, Phit.EfiEndOfHobList);
}

TEST_F(SimFirmware, ServicesNotProvidedFailByName) {
  UINTN Size = 0;
  EXPECT_EQ(St->RuntimeServices->GetVariable(const_cast<CHAR16 *>(u"X"), G(kGuidA), nullptr, &Size, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.DxeServices()->Schedule(nullptr, &kGuidA), EFI_UNSUPPORTED);
  // Reserved is a data pointer in the table, so it is cast to a function type before the call. It
  // must hold a callable stub, because a stray call through it should be answered with a status
  // and a record instead of a crash.
  EXPECT_EQ(reinterpret_cast<EFI_STATUS(EFIAPI *)()>(Bs->Reserved)(), EFI_UNSUPPORTED);
  // The log keeps call order. Runtime services carry the prefix RT., DXE services carry DS., and a
  // boot services slot has no prefix.
  EXPECT_EQ(Fw.UnimplementedCalls(), (std::vector<std::string>{"RT.GetVariable", "DS.Schedule", "Reserved"}));
}

TEST_F(SimFirmware, ConsoleAndTimeAndReset) {
  St->ConOut->OutputString(St->ConOut, const_cast<CHAR16 *>(u"hello \u00e9"));
  // The console takes UTF-16 and the captured text is UTF-8, so the single character U+00E9 is
  // expected as the two bytes C3 A9.
  EXPECT_EQ(Fw.ConsoleOutput(), "hello \xc3\xa9");
  EFI_TIME Set{2031, 7, 4, 12, 30, 0, 0, 0, 0, 0, 0};
  Fw.SetTime(Set);
  EFI_TIME Got{};
  ASSERT_EQ(St->RuntimeServices->GetTime(&Got, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Got.Year, 2031);
  EXPECT_EQ(Got.Minute, 30);
  // On a real machine this call does not return. Here it records the request and comes back, so a
  // test can inspect the type afterwards.
  St->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  ASSERT_EQ(Fw.Resets().size(), 1u);
  EXPECT_EQ(Fw.Resets()[0].Type, EfiResetShutdown);
}

TEST_F(SimFirmware, ConfigurationTablesAddReplaceDelete) {
  // The firmware starts with tables of its own, the DXE services and the HOB list among them, so
  // counts are compared with this baseline and not with zero.
  const UINTN Before = St->NumberOfTableEntries;
  int A = 1, B = 2;
  ASSERT_EQ(Bs->InstallConfigurationTable(G(kGuidA), &A), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Before + 1);
  // Installing under a GUID that is already present swaps the pointer in place, so the count stays
  // put and the lookup yields B.
  ASSERT_EQ(Bs->InstallConfigurationTable(G(kGuidA), &B), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(Fw.FindConfigurationTable(kGuidA), &B);
  // The entry count lies inside the CRC-covered system table, so each change to it must be
  // followed by a new CRC. The same check is repeated after the delete.
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  // A null table pointer means delete. Repeating it once the entry is gone finds nothing to remove
  // and reports EFI_NOT_FOUND.
  ASSERT_EQ(Bs->InstallConfigurationTable(G(kGuidA), nullptr), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, Before);
  EXPECT_EQ(Fw.FindConfigurationTable(kGuidA), nullptr);
  EXPECT_EQ(Bs->InstallConfigurationTable(G(kGuidA), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->InstallConfigurationTable(nullptr, &A), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  // Many tables: the array may move, the entries stay.
  std::vector<EFI_GUID> Guids(40, kGuidB);
  for (size_t N = 0; N < Guids.size(); N++) {
    // Gives each copy of kGuidB its own Data1, 0 to 39. Each element's address doubles as its
    // table pointer, so the lookup below can tell exactly which entry came back; the vector must
    // not be resized meanwhile.
    Guids[N].Data1 = static_cast<UINT32>(N);
    ASSERT_EQ(Bs->InstallConfigurationTable(&Guids[N], &Guids[N]), EFI_SUCCESS);
  }
  for (const EFI_GUID &Guid : Guids) {
    EXPECT_EQ(Fw.FindConfigurationTable(Guid), &Guid);
  }
  EXPECT_EQ(Fw.FindConfigurationTable(kDxeServicesGuid), Fw.DxeServices());
}

TEST_F(SimFirmware, InstallConfigurationTableSignalsItsGroup) {
  Probe Seen = P("table");
  // The event's group is the GUID of the table itself, which is how code can learn that a
  // configuration table was installed or changed.
  Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Seen, &kGuidA);
  int Table = 0;
  Bs->InstallConfigurationTable(G(kGuidA), &Table);
  EXPECT_EQ(Trace, (std::vector<std::string>{"table@8"}));
}

// ---- TPL and events ----------------------------------------------------------------------------
TEST_F(SimFirmware, RestoreTplRunsHighestTplFirstAndFifoWithinOne) {
  Probe A = P("A"), B = P("B"), C = P("C"), D = P("D");
  EFI_EVENT Ea = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A);
  EFI_EVENT Eb = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &B);
  EFI_EVENT Ec = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &C);
  EFI_EVENT Ed = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &D);
  const EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Old, TPL_APPLICATION);
  // Signals A, B, C, D and A again while TPL_HIGH_LEVEL holds everything back. On restore, the TPL
  // 16 notifies run first in signal order, B then D, followed by A and C at 8. The second signal
  // of A finds it already pending, so A runs once.
  for (EFI_EVENT E : {Ea, Eb, Ec, Ed, Ea}) {
    Bs->SignalEvent(E);
  }
  EXPECT_TRUE(Trace.empty());
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Trace, (std::vector<std::string>{"B@16", "D@16", "A@8", "C@8"}));
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimFirmware, SignalRunsNotifyAboveCurrentTplAtOnce) {
  Probe High = P("notify"), Low = P("callback");
  EFI_EVENT Eh = Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &High);
  EFI_EVENT El = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Low);
  // At TPL_CALLBACK, a notify of the same level has to wait, while one at TPL_NOTIFY runs inside
  // SignalEvent itself. Afterwards the TPL must be back at 8, and the waiting callback runs when
  // the level drops.
  Bs->RaiseTPL(TPL_CALLBACK);
  Bs->SignalEvent(El);
  Bs->SignalEvent(Eh);
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify@16"}));
  EXPECT_EQ(Fw.CurrentTpl(), TPL_CALLBACK);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Trace, (std::vector<std::string>{"notify@16", "callback@8"}));
  // Dispatched once, the event can be signaled again.
  Bs->SignalEvent(El);
  // The TPL is now TPL_APPLICATION, so this signal runs the callback at once and adds the third
  // entry.
  EXPECT_EQ(Trace.size(), 3u);
}

TEST_F(SimFirmware, TplMisuseIsAFaultAndChangesNothing) {
  // Declares a fault kind the test provokes on purpose. An undeclared fault is reported by the
  // end-of-run check, and so is a declared kind that was never recorded, so a test should declare
  // exactly the kinds it causes.
  Fw.ExpectFault(sim::FaultKind::TplMisuse);
  Bs->RaiseTPL(TPL_NOTIFY);
  // Raising to 8 while at 16 would lower the level. The call still returns the current TPL, as
  // RaiseTPL has no status to report the misuse with, and the level is left as it was.
  EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  // The mirror case: restoring to a level above the current one. It is the second recorded misuse.
  Bs->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::TplMisuse).size(), 2u);
  // A service used above its TPL limit is recorded too.
  Bs->RaiseTPL(TPL_HIGH_LEVEL);
  // The raise from 16 to 31 just above is legal and adds no fault, so the third one comes from
  // AllocatePool alone, which may not be called at TPL_HIGH_LEVEL.
  VOID *Buffer = nullptr;
  Bs->AllocatePool(EfiBootServicesData, 8, &Buffer);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::TplMisuse).size(), 3u);
}

TEST_F(SimFirmware, CreateEventChecksItsParameters) {
  // One row per parameter combination. Refused are a notify type without a function, a notify TPL
  // outside the permitted band (3, TPL_APPLICATION or TPL_HIGH_LEVEL), signal and wait combined,
  // an unknown type bit, and the ExitBootServices type given together with a group. Events without
  // a notify accept TPL 0 because their TPL has no use.
  struct Case {
    UINT32 Type;
    EFI_TPL Tpl;
    bool Notify;
    const EFI_GUID *Group;
    EFI_STATUS Expected;
  } Cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_WAIT, 3, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER},
      {0x00000001, TPL_CALLBACK, true, nullptr, EFI_INVALID_PARAMETER},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, &kGroup, EFI_INVALID_PARAMETER},
      {0, 0, false, nullptr, EFI_SUCCESS},
      {EVT_TIMER, 0, false, nullptr, EFI_SUCCESS},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
      {EVT_NOTIFY_WAIT, 6, true, &kGroup, EFI_SUCCESS},
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, nullptr, EFI_SUCCESS},
  };
  Probe Unused = P("x");
  for (const Case &C : Cases) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(Bs->CreateEventEx(C.Type, C.Tpl, C.Notify ? TraceNotify : nullptr, &Unused, C.Group, &E), C.Expected)
        << std::hex << C.Type << " tpl " << C.Tpl;
  }
  // A call without a place to store the new event is refused even though its type and TPL are
  // valid.
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, CloseEventWithdrawsPendingNotifyAndRejectsUnknownEvents) {
  Fw.ExpectFault(sim::FaultKind::CallerError);
  Probe A = P("A");
  EFI_EVENT E = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A);
  // Keeps the callback pending, so that CloseEvent has a queued notify to withdraw. Restoring the
  // TPL afterwards must run nothing.
  Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(E);
  EXPECT_EQ(Bs->CloseEvent(E), EFI_SUCCESS);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_TRUE(Trace.empty());
  int NotAnEvent = 0;
  // An address that was never an event is refused but adds no CallerError fault. Use of an event
  // that was closed earlier is both refused and recorded, which is why the count below is 2 and
  // not 3.
  EXPECT_EQ(Bs->CloseEvent(&NotAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SignalEvent(E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError).size(), 2u);  // the closed event used twice
}

TEST_F(SimFirmware, NotifyMayCloseItsOwnEvent) {
  Probe A = P("A"), B = P("B");
  EFI_EVENT Ea = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A);
  // A second event exists but is not signaled, so its name must stay out of the trace while the
  // first one is being closed.
  Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &B);
  // The notify closes the event it is running for, so the dispatcher must not rely on that event
  // still existing once the notify returns.
  A.CloseMe = Ea;
  Bs->RaiseTPL(TPL_NOTIFY);
  Bs->SignalEvent(Ea);
  Bs->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Trace, (std::vector<std::string>{"A@8"}));
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimFirmware, CheckEventFollowsTheSignalState) {
  EFI_EVENT Plain = Event(0, 0, nullptr);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);
  Bs->SignalEvent(Plain);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);  // checking cleared it
  Probe S = P("S");
  // An event of the signal type is consumed by its notify and has no state to poll, so checking it
  // is an error and not merely "not ready".
  EXPECT_EQ(Bs->CheckEvent(Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &S)), EFI_INVALID_PARAMETER);
  // A wait event's notify runs on CheckEvent while it is not signaled.
  Probe W = P("W");
  EFI_EVENT Wait = Event(EVT_NOTIFY_WAIT, TPL_CALLBACK, &W);
  // The notify gets its chance to signal the event but only records itself, so the event is still
  // unsignaled and the answer is EFI_NOT_READY.
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Trace, (std::vector<std::string>{"W@8"}));
}

TEST_F(SimFirmware, EventGroupSignalsEveryMember) {
  Probe A = P("A"), B = P("B"), Other = P("other");
  EFI_EVENT Ea = Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &A, &kGroup);
  Event(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &B, &kGroup);
  Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Other, &kGuidA);
  // Signaling one member signals the whole group, and dispatch order still follows the TPL: B at
  // 16 runs before A at 8 although A's event was the one signaled. The third event belongs to
  // another group and stays silent.
  Bs->SignalEvent(Ea);
  EXPECT_EQ(Trace, (std::vector<std::string>{"B@16", "A@8"}));
}

TEST_F(SimFirmware, TimersFireOnlyWhenVirtualTimePasses) {
  Probe Once = P("once"), Tick = P("tick");
  EFI_EVENT Relative = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Once);
  EFI_EVENT Periodic = Event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Tick);
  // SetTimer counts in units of 100 ns, whereas AdvanceTime takes nanoseconds. 50 units are 5000
  // ns and 20 units are 2000 ns.
  ASSERT_EQ(Bs->SetTimer(Relative, TimerRelative, 50), EFI_SUCCESS);  // 5 us
  ASSERT_EQ(Bs->SetTimer(Periodic, TimerPeriodic, 20), EFI_SUCCESS);  // every 2 us
  // Stops 1 ns short of the relative timer. The periodic one has fired at 2000 and 4000 ns, giving
  // two ticks, and the last nanosecond then brings the single "once".
  Fw.AdvanceTime(4999);
  EXPECT_EQ(Trace, (std::vector<std::string>{"tick@8", "tick@8"}));
  Fw.AdvanceTime(1);
  EXPECT_EQ(Trace.size(), 3u);
  EXPECT_EQ(Trace.back(), "once@8");
  Bs->SetTimer(Periodic, TimerCancel, 0);
  Fw.AdvanceTime(100000);
  EXPECT_EQ(Trace.size(), 3u);
  // The clock is the sum of the advances, 4999 + 1 + 100000 ns. It does not depend on how long the
  // test really takes.
  EXPECT_EQ(Fw.NowNs(), 105000u);
  EXPECT_EQ(Bs->SetTimer(Event(0, 0, nullptr), TimerRelative, 1), EFI_INVALID_PARAMETER);
  // Stall lets time pass too.
  Bs->SetTimer(Relative, TimerRelative, 10);
  // The timer was re-armed with 10 units, or 1000 ns, which is exactly the one microsecond stalled
  // here, so it fires by the time Stall returns.
  Bs->Stall(1);
  EXPECT_EQ(Trace.size(), 4u);
}

TEST_F(SimFirmware, WaitForEventAdvancesToTheTimerAndNeverHangs) {
  Fw.ExpectFault(sim::FaultKind::WouldBlockForever);
  Fw.ExpectFault(sim::FaultKind::TplMisuse);
  EFI_EVENT Never = Event(0, 0, nullptr);
  EFI_EVENT Timer = Event(EVT_TIMER, 0, nullptr);
  Bs->SetTimer(Timer, TimerRelative, 10000);  // 1 ms
  // The event that stays unsignaled comes first, so a correct wait has to pass over it and report
  // index 1.
  EFI_EVENT List[] = {Never, Timer};
  UINTN Index = 99;
  ASSERT_EQ(Bs->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  // 10000 units of 100 ns make 1000000 ns. The wait moved virtual time straight to the timer's due
  // time instead of spinning.
  EXPECT_EQ(Fw.NowNs(), 1000000u);
  // With one event and nothing armed to signal it, real firmware would wait forever. The
  // simulation records a fault and returns EFI_NOT_READY, so the test run goes on.
  EXPECT_EQ(Bs->WaitForEvent(1, List, &Index), EFI_NOT_READY);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::WouldBlockForever).size(), 1u);
  Bs->RaiseTPL(TPL_CALLBACK);
  // Waiting is permitted at TPL_APPLICATION alone. The refusal here is also what records the
  // TplMisuse fault declared at the top of the test.
  EXPECT_EQ(Bs->WaitForEvent(1, List, &Index), EFI_UNSUPPORTED);
  Bs->RestoreTPL(TPL_APPLICATION);
  Probe S = P("S");
  // A signal-type event cannot be waited on. The call is refused and Index must name its position
  // in the list, which is 1.
  EFI_EVENT SignalType[] = {Never, Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &S)};
  EXPECT_EQ(Bs->WaitForEvent(2, SignalType, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
}

// ---- ExitBootServices and virtual addressing ---------------------------------------------------
TEST_F(SimFirmware, ExitBootServicesChecksTheKeySignalsTheGroupAndEndsBootServices) {
  Fw.ExpectFault(sim::FaultKind::AfterExitBootServices);
  Probe Old = P("type"), New = P("group");
  Event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &Old);
  Event(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &New, &sim::kEventGroupExitBootServices);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  ASSERT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(
      Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version),
      EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Page = 0;
  Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page);  // the map changes
  EXPECT_EQ(Bs->ExitBootServices(Fw.FirmwareImageHandle(), Key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Trace.empty());
  // The table itself becomes inaccessible; a caller that kept a service
  // pointer is refused.
  const EFI_ALLOCATE_POOL KeptAllocatePool = Bs->AllocatePool;
  ASSERT_EQ(Fw.ExitBootServicesNow(), EFI_SUCCESS);
  EXPECT_EQ(Trace, (std::vector<std::string>{"type@16", "group@8"}));
  EXPECT_EQ(St->BootServices, nullptr);
  EXPECT_TRUE(HeaderCrcValid(&St->Hdr));
  VOID *Buffer = nullptr;
  EXPECT_EQ(KeptAllocatePool(EfiBootServicesData, 8, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::AfterExitBootServices).size(), 1u);
  EFI_TIME Time;
  EXPECT_EQ(St->RuntimeServices->GetTime(&Time, nullptr), EFI_SUCCESS);  // runtime services stay
}

// Takes the firmware from Firmware::Current() because it is registered without a context. The
// block is never freed. It serves both the ExitBootServices test and the call log test.
VOID EFIAPI AllocateInNotify(EFI_EVENT, VOID *) {
  VOID *Buffer = nullptr;
  sim::Firmware::Current()->BootServices()->AllocatePool(EfiBootServicesData, 16, &Buffer);
}

TEST_F(SimFirmware, MemoryServicesInExitBootServicesNotifyAreFaults) {
  Fw.ExpectFault(sim::FaultKind::ExitBootServicesNotify);
  EFI_EVENT E = nullptr;
  // The notify allocates while ExitBootServices is under way. That could alter the memory map
  // whose key the caller has already presented, so it counts as a fault of its own kind.
  Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, AllocateInNotify, nullptr, &E);
  Fw.ExitBootServicesNow();
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::ExitBootServicesNotify).size(), 1u);
}

// Carries a pointer into the notify and the result out of it. Pointer is converted in place, so
// the original value must be kept elsewhere for comparison.
struct Converted {
  VOID *Pointer;
  EFI_STATUS Status;
};

VOID EFIAPI ConvertInNotify(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<Converted *>(Context);
  C->Status = sim::Firmware::Current()->RuntimeServices()->ConvertPointer(0, &C->Pointer);
}

TEST_F(SimFirmware, VirtualAddressChangeConvertsRuntimePointers) {
  VOID *Runtime = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 32, &Runtime), EFI_SUCCESS);
  // The initial EFI_NOT_STARTED would remain if the notify never ran, which keeps that case apart
  // from a conversion that succeeded.
  Converted C{Runtime, EFI_NOT_STARTED};
  EFI_EVENT E = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertInNotify, &C, &E), EFI_SUCCESS);
  EXPECT_EQ(Fw.SignalVirtualAddressChange(0x100000000ull), EFI_UNSUPPORTED);  // not at runtime yet
  // Works on a copy, so Runtime keeps the original address. Outside the address change
  // notification ConvertPointer has no mapping to apply and must refuse.
  VOID *Outside = Runtime;
  EXPECT_EQ(St->RuntimeServices->ConvertPointer(0, &Outside), EFI_UNSUPPORTED);
  ASSERT_EQ(Fw.ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(Fw.SignalVirtualAddressChange(0x100000000ull), EFI_SUCCESS);
  EXPECT_EQ(C.Status, EFI_SUCCESS);
  // The argument of the address change is the offset added to runtime addresses, here 4 GiB, so
  // the converted pointer is the old one plus that amount.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(C.Pointer), reinterpret_cast<uintptr_t>(Runtime) + 0x100000000ull);
  EXPECT_TRUE(Fw.VirtualMode());
  EXPECT_EQ(Fw.SignalVirtualAddressChange(0), EFI_UNSUPPORTED);  // once only
}

// ---- protocol database ---------------------------------------------------------------------------
TEST_F(SimFirmware, HandlesKeepCreationOrderAndProtocolsInstallationOrder) {
  // H1 is created first but receives kGuidA last. The two orders therefore differ: all handles are
  // listed as H1, H2, while those carrying kGuidA are listed as H2, H1.
  int X = 0, Y = 0;
  const size_t Baseline = Fw.Handles().size();
  EFI_HANDLE H1 = Install(kGuidB, &X);
  EFI_HANDLE H2 = Install(kGuidA, &X);
  Install(kGuidA, &Y, H1);  // kGuidA reaches H1 after H2
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(H1, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(sim::GuidEquals(*Guids[0], kGuidB));
  EXPECT_TRUE(sim::GuidEquals(*Guids[1], kGuidA));
  // The returned array is a pool block that now belongs to the caller. The leak check at the end
  // of the test holds only if each of these arrays is freed.
  EXPECT_TRUE(Fw.IsLivePool(Guids));
  EXPECT_EQ(Bs->FreePool(Guids), EFI_SUCCESS);

  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, Baseline + 2);
  // Handles that existed before the test come first in creation order, so the new ones start at
  // index Baseline.
  EXPECT_EQ(Handles[Baseline], H1);
  EXPECT_EQ(Handles[Baseline + 1], H2);
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, G(kGuidA), nullptr, &Count, &Handles), EFI_SUCCESS);
  EXPECT_EQ(std::vector<EFI_HANDLE>(Handles, Handles + Count), (std::vector<EFI_HANDLE>{H2, H1}));
  EXPECT_EQ(Bs->FreePool(Handles), EFI_SUCCESS);

  // LocateHandle: the caller's buffer, BUFFER_TOO_SMALL with the size needed.
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Two[2];
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &Size, Two), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, G(kGroup), nullptr, &Count, &Handles), EFI_NOT_FOUND);
  // Starts as a non-null value to prove that a failed LocateProtocol clears the caller's pointer
  // and does not leave a stale one behind.
  VOID *Found = &X;
  EXPECT_EQ(Bs->LocateProtocol(G(kGroup), nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(Fw.LeakReport(), "");
}

TEST_F(SimFirmware, InstallRefusesDuplicatesAndBadHandles) {
  int X = 0;
  EFI_HANDLE H = Install(kGuidA, &X);
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, G(kGuidA), EFI_NATIVE_INTERFACE, &X), EFI_INVALID_PARAMETER);
  // The address of a local variable stands for a handle the database has never issued. It must be
  // recognised as unknown, not dereferenced.
  EFI_HANDLE Bogus = &X;
  EXPECT_EQ(Bs->InstallProtocolInterface(&Bogus, G(kGuidB), EFI_NATIVE_INTERFACE, &X), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(nullptr, G(kGuidB), EFI_NATIVE_INTERFACE, &X), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, InstallMultipleIsAllOrNothing) {
  int X = 0, Y = 0;
  const size_t Baseline = Fw.Handles().size();
  EFI_HANDLE H = nullptr;
  // The third pair repeats kGuidA on the handle being built and fails. The two installs before it
  // must be undone along with the new handle itself, so H stays null and the handle count returns
  // to the baseline.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &X, &kGuidB, &Y, &kGuidA, &Y, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(Fw.Handles().size(), Baseline);
  EXPECT_TRUE(Fw.HandlesWith(kGuidA).empty());
  EXPECT_TRUE(Fw.HandlesWith(kGuidB).empty());

  EFI_HANDLE Existing = Install(kGuidA, &X);
  // kGuidB goes on first and kGuidA then collides with the one already there, so the rollback must
  // remove kGuidB but leave the protocol that existed before the call.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Existing, &kGuidB, &Y, &kGuidA, &Y, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.ProtocolsOn(Existing).size(), 1u);

  // A device path already present in full is refused.
  PathBytes Path;
  Path.Root().Pci(2).End();
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&First, &kDevicePathGuid, Path.Path(), nullptr), EFI_SUCCESS);
  // A copy holds the same bytes at another address, so the refusal shows that device paths are
  // compared by content and not by pointer.
  PathBytes Same = Path;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Second, &kDevicePathGuid, Same.Path(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Second, nullptr);
}

TEST_F(SimFirmware, UninstallRefusedWhileADriverHoldsTheInterface) {
  int X = 0;
  EFI_HANDLE H = Install(kGuidA, &X);
  EFI_HANDLE Agent = Fw.NewAgentHandle();
  VOID *Got = nullptr;
  // HandleProtocol leaves an open record with the firmware image as agent. Unlike the BY_DRIVER
  // open on the next line, such a record does not hold up an uninstall.
  ASSERT_EQ(Bs->HandleProtocol(H, G(kGuidA), &Got), EFI_SUCCESS);
  ASSERT_EQ(Fw.OpenBy(H, kGuidA, Agent, EFI_OPEN_PROTOCOL_BY_DRIVER, Agent), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, G(kGuidA), &X), EFI_ACCESS_DENIED);
  // The refused uninstall must leave the interface in place and reachable.
  EXPECT_EQ(Fw.InterfaceOf(H, kGuidA), &X);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(H, G(kGuidA), &Info, &Count), EFI_SUCCESS);
  // Two opens are listed in the order they were made: the HandleProtocol one, then the driver's.
  // The array is a pool block for the caller to free.
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Info[0].AgentHandle, Fw.FirmwareImageHandle());
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  EXPECT_EQ(Info[1].AgentHandle, Agent);
  Bs->FreePool(Info);

  ASSERT_EQ(Fw.CloseBy(H, kGuidA, Agent, Agent), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, G(kGuidA), Got), EFI_SUCCESS);  // the HandleProtocol open is dropped
  // Removing the last protocol from a handle destroys the handle, so later calls that name it are
  // refused as bad parameters.
  EXPECT_FALSE(Fw.IsHandleAlive(H));
  EXPECT_EQ(Bs->HandleProtocol(H, G(kGuidA), &Got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, G(kGuidA), &X), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, UninstallMultipleChangesNothingWhenOnePairIsWrong) {
  int X = 0, Y = 0;
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &X, &kGuidB, &Y, nullptr), EFI_SUCCESS);
  // The first pair is right and the second names the wrong interface, &X where &Y was installed.
  // Both protocols must still be there afterwards, not just the mismatched one.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &kGuidA, &X, &kGuidB, &X, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fw.ProtocolsOn(H).size(), 2u);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &kGuidA, &X, &kGuidB, &Y, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.IsHandleAlive(H));
}

TEST_F(SimFirmware, OpenProtocolAttributeRules) {
  int X = 0;
  EFI_HANDLE H = Install(kGuidA, &X);
  EFI_HANDLE One = Fw.NewAgentHandle(), Two = Fw.NewAgentHandle(), Ctl = Fw.NewAgentHandle();
  VOID *I = nullptr;
  // Fixes the handle, protocol and interface pointer, so that each line below varies just the
  // agent, the controller and the attributes.
  auto Open = [&](EFI_HANDLE Agent, EFI_HANDLE Controller, UINT32 Attributes) {
    return Bs->OpenProtocol(H, G(kGuidA), &I, Agent, Controller, Attributes);
  };
  EXPECT_EQ(Open(One, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // The same agent and controller asking again are told the open already exists, and the interface
  // is still delivered. A different agent asking for the same thing is denied instead.
  EXPECT_EQ(Open(One, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(I, &X);
  EXPECT_EQ(Open(Two, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  EXPECT_EQ(Open(Two, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_ACCESS_DENIED);
  // A plain GET_PROTOCOL open does not compete for ownership, so it is granted while the driver
  // holds the interface.
  EXPECT_EQ(Open(Two, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(Open(Two, H, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER);  // child == handle
  // A driver open needs both an agent and a controller. This line omits the first and the next
  // omits the second.
  EXPECT_EQ(Open(nullptr, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Open(Two, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Open(Two, Ctl, EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  // TEST_PROTOCOL just asks whether the protocol is present, so it works without an interface
  // pointer. The GET_PROTOCOL attempt below, also without one, is refused.
  EXPECT_EQ(Bs->OpenProtocol(H, G(kGuidA), nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(H, G(kGuidB), nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->OpenProtocol(H, G(kGuidA), nullptr, One, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // Closing needs the agent and controller of an existing open. Two did open the interface, but
  // with a null controller, so this pair matches nothing.
  EXPECT_EQ(Bs->CloseProtocol(H, G(kGuidA), Two, Ctl), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(H, G(kGuidA), One, Ctl), EFI_SUCCESS);
  // With the driver gone, an exclusive open by the other agent is granted and blocks drivers.
  EXPECT_EQ(Open(Two, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(Open(One, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
}

// Shared between a test and its notify. Registration is filled in after the event exists, and the
// notify reads it through the pointer to this struct, so the struct must not move.
struct NotifyState {
  EFI_BOOT_SERVICES *Bs;
  VOID *Registration;
  std::vector<VOID *> Seen;
  // How many handles carried kGuidB when the notify last ran. It stays as it was if there were
  // none.
  size_t ProtocolsVisible = 0;
};

VOID EFIAPI CollectNew(EFI_EVENT, VOID *Context) {
  auto *S = static_cast<NotifyState *>(Context);
  VOID *Interface = nullptr;
  // One signal can stand for several installs, so the loop drains the registration until nothing
  // new is left. Each LocateProtocol call with a registration moves past the interface it returns;
  // without that the loop would not end.
  while (S->Bs->LocateProtocol(G(kGuidA), S->Registration, &Interface) == EFI_SUCCESS) {
    S->Seen.push_back(Interface);
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (S->Bs->LocateHandleBuffer(ByProtocol, G(kGuidB), nullptr, &Count, &Handles) == EFI_SUCCESS) {
    S->ProtocolsVisible = Count;
    S->Bs->FreePool(Handles);
  }
}

TEST_F(SimFirmware, ProtocolNotifyHandsOutEachNewInterfaceOnce) {
  NotifyState S{Bs, nullptr, {}};
  EFI_EVENT E = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CollectNew, &S, &E), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(G(kGuidA), E, &S.Registration), EFI_SUCCESS);
  VOID *Interface = nullptr;
  // Asked before anything was installed, the registration has nothing new to hand out.
  EXPECT_EQ(Bs->LocateProtocol(G(kGuidA), S.Registration, &Interface), EFI_NOT_FOUND);
  int X = 0, Y = 0, Z = 0;
  Install(kGuidA, &X);
  EFI_HANDLE Hy = Install(kGuidA, &Y);
  EXPECT_EQ(S.Seen, (std::vector<VOID *>{&X, &Y}));
  // Reinstalling replaces &Y with &Z and counts as a new interface, so the notify runs again and
  // sees Z.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(Hy, G(kGuidA), &Y, &Z), EFI_SUCCESS);
  EXPECT_EQ(S.Seen, (std::vector<VOID *>{&X, &Y, &Z}));
  // At a raised TPL the two installs of one call are seen together once it drops.
  Bs->RaiseTPL(TPL_NOTIFY);
  Install(kGuidA, &X);
  Install(kGuidA, &Y);
  Bs->RestoreTPL(TPL_APPLICATION);
  // Three interfaces were seen before and the two held-back installs add two more. The event was
  // pending once, so this total depends on the notify draining the registration in a loop.
  EXPECT_EQ(S.Seen.size(), 5u);
  EXPECT_EQ(Fw.ProtocolNotifies().size(), 1u);
  // Closing the event also drops the registration tied to it, leaving no notification that could
  // signal a closed event.
  Bs->CloseEvent(E);
  EXPECT_TRUE(Fw.ProtocolNotifies().empty());
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimFirmware, InstallMultipleNotifiesOnlyAfterEverythingIsInstalled) {
  NotifyState S{Bs, nullptr, {}};
  EFI_EVENT E = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CollectNew, &S, &E);
  Bs->RegisterProtocolNotify(G(kGuidA), E, &S.Registration);
  int X = 0, Y = 0;
  EFI_HANDLE H = nullptr;
  // The test runs at TPL_APPLICATION, so a signal sent right after kGuidA went on would run the
  // notify at once, with kGuidB still absent. Seeing one kGuidB handle proves that the signal came
  // after both installs.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &X, &kGuidB, &Y, nullptr), EFI_SUCCESS);
  EXPECT_EQ(S.Seen, (std::vector<VOID *>{&X}));
  EXPECT_EQ(S.ProtocolsVisible, 1u);
}

TEST_F(SimFirmware, LocateHandleByRegisterNotifyReturnsOneNewHandleAtATime) {
  // The event has no notify function. The registration still keeps track of new handles, which are
  // fetched here by polling.
  EFI_EVENT E = Event(0, 0, nullptr);
  VOID *Registration = nullptr;
  ASSERT_EQ(Bs->RegisterProtocolNotify(G(kGuidA), E, &Registration), EFI_SUCCESS);
  int X = 0;
  EFI_HANDLE H1 = Install(kGuidA, &X);
  EFI_HANDLE H2 = Install(kGuidA, &X);
  EFI_HANDLE Got[2] = {};
  UINTN Size = sizeof Got;
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Got), EFI_SUCCESS);
  // There is room for two handles but one is returned, so Size shrinks from 16 to 8 bytes. That is
  // still enough for the next call, which reuses it.
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Got[0], H1);
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Got), EFI_SUCCESS);
  EXPECT_EQ(Got[0], H2);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, Got), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, &X, &Size, Got), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, LocateDevicePathTakesTheLongestPrefixOnNodeBoundaries) {
  PathBytes Root, Bridge;
  Root.Root().End();
  Bridge.Root().Pci(1).End();
  int X = 0;
  EFI_HANDLE Hr = nullptr, Hb = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Hr, &kDevicePathGuid, Root.Path(), &kGuidA, &X, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Hb, &kDevicePathGuid, Bridge.Path(), &kGuidA, &X, nullptr),
            EFI_SUCCESS);
  PathBytes Deeper;  // carries no kGuidA, so it never matches
  Deeper.Root().Pci(1).Pci(3).End();
  // This path matches more of the path looked up below than the bridge does. Choosing it would
  // mean the search had ignored which protocol was asked for.
  Install(kDevicePathGuid, Deeper.Path());

  PathBytes Below;
  Below.Root().Pci(1).Pci(3).File(u"a.efi").End();
  EFI_DEVICE_PATH_PROTOCOL *Rest = Below.Path();
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(G(kGuidA), &Rest, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Hb);
  // The remaining path starts after the root node of 12 bytes and the bridge node of 6, at the
  // Pci(3) node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Rest) - Below.B.data(), 12 + 6);
  PathBytes Beside;
  // Device 2 is not below the device 1 bridge, so only the root matches and the remaining path
  // begins at the PCI node.
  Beside.Root().Pci(2).End();
  Rest = Beside.Path();
  ASSERT_EQ(Bs->LocateDevicePath(G(kGuidA), &Rest, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, Hr);
  EXPECT_EQ(Rest->Type, HARDWARE_DEVICE_PATH);
  PathBytes Elsewhere;
  // The path has no root node, so no installed path is a prefix of it.
  Elsewhere.Pci(1).End();
  Rest = Elsewhere.Path();
  EXPECT_EQ(Bs->LocateDevicePath(G(kGuidA), &Rest, &Device), EFI_NOT_FOUND);
  PathBytes Broken;
  // Byte 2 is the low byte of the length field. A length of 2 cannot even cover the 4-byte header,
  // so a walk that trusted it would land inside the node.
  Broken.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {}).B[2] = 2;  // a node shorter than its header
  Rest = Broken.Path();
  EXPECT_EQ(Bs->LocateDevicePath(G(kGuidA), &Rest, &Device), EFI_INVALID_PARAMETER);
}

// ---- ConnectController and Dispatch ---------------------------------------------------------------
TEST_F(SimFirmware, ConnectAndDispatchCanMakeHandlesAppear) {
  int X = 0;
  EFI_HANDLE H = Install(kGuidA, &X);
  // Even a call that finds no driver is logged, which is why the recursive entry is at index 0
  // below and the successful call at index 1.
  EXPECT_EQ(Bs->ConnectController(H, nullptr, nullptr, TRUE), EFI_NOT_FOUND);  // no driver at all
  // Stands in for the drivers that would bind to the controller. Installing a protocol from inside
  // it is how a test makes handles appear as a side effect of ConnectController.
  Fw.SetConnectHandler([&](EFI_HANDLE Controller, bool Recursive) {
    Install(kGuidB, &X);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Bs->ConnectController(H, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Fw.HandlesWith(kGuidB).size(), 1u);
  ASSERT_EQ(Fw.ConnectCalls().size(), 2u);
  EXPECT_TRUE(Fw.ConnectCalls()[0].Recursive);
  EXPECT_FALSE(Fw.ConnectCalls()[1].Recursive);
  EXPECT_EQ(Fw.ConnectCalls()[1].Controller, H);
  EXPECT_EQ(Bs->ConnectController(&X, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);

  EFI_DXE_SERVICES *Ds = Fw.DxeServices();
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);
  // Provides two rounds of work. Each successful Dispatch consumes one and installs one kGroup
  // protocol, and the third call finds none left.
  Fw.SetDispatchWork(2, [&](unsigned Round) { Install(kGroup, &X); });
  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Ds->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Ds->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.HandlesWith(kGroup).size(), 2u);
}

// ---- memory -----------------------------------------------------------------------------------------
TEST_F(SimFirmware, PoolIsAccountedByTypeAndLeaksAreReported) {
  VOID *A = nullptr, *B = nullptr, *C = nullptr;
  // Empties the log so that entries 0, 1 and 2 are exactly the three allocations below.
  Fw.ClearCallLog();
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 24, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 1000, &B), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiRuntimeServicesData, 7, &C), EFI_SUCCESS);
  for (VOID *P : {A, B, C}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % 8, 0u);
    EXPECT_GE(reinterpret_cast<uintptr_t>(P), 1ull << 32);  // pool comes from above 4 GiB first
  }
  EXPECT_EQ(static_cast<uint8_t *>(A)[0], 0xA5);  // fresh pool is not zeroed
  const sim::MemoryUsage Boot = Fw.Usage(EfiBootServicesData);
  // 24 + 1000 bytes. The accounting uses the sizes requested, without rounding or bookkeeping
  // overhead, as the lone 7-byte runtime block confirms.
  EXPECT_EQ(Boot.PoolBytes, 1024u);
  EXPECT_EQ(Boot.PoolBlocks, 2u);
  EXPECT_EQ(Fw.Usage(EfiRuntimeServicesData).PoolBytes, 7u);

  ASSERT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  const std::vector<sim::Allocation> Live = Fw.LiveAllocations();
  ASSERT_EQ(Live.size(), 2u);
  EXPECT_EQ(Live[0].Address, reinterpret_cast<uintptr_t>(A));
  // Each live allocation remembers the sequence number of the call that made it. With B freed, the
  // second live block is C, made by the third logged call.
  EXPECT_EQ(Live[0].CallSeq, Fw.CallLog()[0].Seq);
  EXPECT_EQ(Live[1].CallSeq, Fw.CallLog()[2].Seq);
  EXPECT_EQ(Live[1].Type, EfiRuntimeServicesData);
  EXPECT_NE(Fw.LeakReport().find("EfiRuntimeServicesData 7 bytes"), std::string::npos) << Fw.LeakReport();
  Bs->FreePool(A);
  Bs->FreePool(C);
  EXPECT_EQ(Fw.LeakReport(), "");
  EXPECT_EQ(Fw.TotalUsage().PoolBlocks, 0u);
}

TEST_F(SimFirmware, BadFreePoolIsRefusedAndRecorded) {
  Fw.ExpectFault(sim::FaultKind::BadFree);
  VOID *Block = nullptr;
  EFI_PHYSICAL_ADDRESS Page = 0;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &Block), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page), EFI_SUCCESS);
  int OnStack = 0;
  VOID *Freed = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Freed), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(Freed), EFI_SUCCESS);
  // Five ways to pass a wrong pointer: null, the inside of a live block, a stack address, memory
  // from AllocatePages, and a block already freed. Each one is refused and adds one BadFree fault.
  VOID *Bad[] = {nullptr, static_cast<uint8_t *>(Block) + 8, &OnStack, reinterpret_cast<VOID *>(Page), Freed};
  for (VOID *P : Bad) {
    EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER) << P;
  }
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::BadFree).size(), 5u);
  EXPECT_NE(Fw.FaultReport().find("already freed"), std::string::npos) << Fw.FaultReport();
  // The attempt to free an address inside the block must not have released the block itself.
  EXPECT_TRUE(Fw.IsLivePool(Block));
  // The page after the single allocated one is aligned but not allocated, so it is not found. An
  // address that is not page aligned is a bad parameter instead.
  EXPECT_EQ(Bs->FreePages(Page + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(Page + 1, 1), EFI_INVALID_PARAMETER);
  // The firmware's own blocks are not the caller's to free.
  EXPECT_EQ(Bs->FreePool(St), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, FreedPoolIsPoisoned) {
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 32, &Block), EFI_SUCCESS);
  ASSERT_EQ(Bs->FreePool(Block), EFI_SUCCESS);
#if defined(TEST_ASAN)
  // Reading the freed block would make AddressSanitizer stop the test, so its state is queried.
  // Without the sanitizer the fill byte is read back directly.
  EXPECT_TRUE(__asan_address_is_poisoned(Block));
#else
  EXPECT_EQ(static_cast<uint8_t *>(Block)[5], 0xDF);
#endif
}

// The end-of-run check: what it reports decides whether a test that ran the
// firmware passes.
TEST_F(SimFirmware, EndOfRunCheckNamesUndeclaredAndMissingFaults) {
  EXPECT_EQ(Fw.UndeclaredFaults(), "");
  // Records a fault directly instead of provoking one, so the texts expected below depend on the
  // check alone.
  Fw.RecordFault(sim::FaultKind::CallerError, "closed twice");
  Fw.ClearFaults();  // hides nothing from the check
  EXPECT_EQ(Fw.UndeclaredFaults(), "undeclared fault CallerError: closed twice\n");
  // A declaration made after the fault was recorded still covers it, so the order of the two does
  // not matter by the time of the check.
  Fw.ExpectFault(sim::FaultKind::CallerError);
  EXPECT_EQ(Fw.UndeclaredFaults(), "");
  // An expectation that is never met is itself a complaint. Otherwise a test could go on passing
  // after the fault it is about had stopped occurring.
  Fw.ExpectFault(sim::FaultKind::BadFree);
  EXPECT_EQ(Fw.UndeclaredFaults(), "expected fault BadFree was never recorded\n");
  Fw.RecordFault(sim::FaultKind::BadFree, "freed twice");
  EXPECT_EQ(Fw.UndeclaredFaults(), "");
}

#if !defined(TEST_ASAN)
TEST_F(SimFirmware, WritingPastAPoolBlockIsFoundAtFree) {
  Fw.ExpectFault(sim::FaultKind::PoolCorruption);
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 10, &Block), EFI_SUCCESS);
  // Offset 10 is the first byte after a 10-byte block. The size is not a multiple of 8, so the
  // check has to cover the bytes directly behind the requested size and not begin at the next
  // aligned address.
  static_cast<uint8_t *>(Block)[10] = 0;
  Bs->FreePool(Block);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::PoolCorruption).size(), 1u);
}

// An overrun of a block nobody frees is found by the end-of-run check, once.
TEST_F(SimFirmware, WritingPastALiveBlockIsFoundAtTheEnd) {
  Fw.ExpectFault(sim::FaultKind::PoolCorruption);
  VOID *Block = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 12, &Block), EFI_SUCCESS);
  // Skips offset 12 and damages offset 13, so the message has to name the damaged byte and not
  // simply the end of the block.
  static_cast<uint8_t *>(Block)[13] = 0;
  // Run twice on purpose: the damaged block is still there the second time and must not be counted
  // again.
  Fw.UndeclaredFaults();
  Fw.UndeclaredFaults();
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::PoolCorruption).size(), 1u);
  EXPECT_NE(Fw.FaultsOf(sim::FaultKind::PoolCorruption)[0].Message.find("at offset 13"), std::string::npos);
}
#endif

TEST_F(SimFirmware, PoolTypesOutsideTheSpecifiedRangesAreInvalid) {
  // Pool and page allocation must apply the same rule to each row. EfiMaxMemoryType up to
  // 0x6FFFFFFF is reserved, while the values from 0x70000000 and from 0x80000000 are open to OEMs
  // and OS loaders. Conventional, persistent and unaccepted memory are defined types that a caller
  // may not allocate.
  const struct {
    UINT32 Type;
    EFI_STATUS Expected;
  } Cases[] = {{EfiBootServicesData, EFI_SUCCESS},
               {EfiACPIMemoryNVS, EFI_SUCCESS},
               {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
               {0x6FFFFFFF, EFI_INVALID_PARAMETER},
               {EfiPersistentMemory, EFI_INVALID_PARAMETER},
               {EfiConventionalMemory, EFI_INVALID_PARAMETER},
               {EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER},
               {0x70000000, EFI_SUCCESS},
               {0x80000000, EFI_SUCCESS}};
  for (const auto &C : Cases) {
    VOID *Block = nullptr;
    EXPECT_EQ(Bs->AllocatePool(static_cast<EFI_MEMORY_TYPE>(C.Type), 8, &Block), C.Expected) << std::hex << C.Type;
    EFI_PHYSICAL_ADDRESS Page = 0;
    EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(C.Type), 1, &Page), C.Expected);
  }
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SimFirmware, PagesHonourTheAllocationTypes) {
  // The last permitted address, 8 MiB above the arena's start less one byte. For
  // AllocateMaxAddress it bounds the last byte of the allocation and not its first, which is what
  // the comparison below checks.
  const uint64_t Limit = Fw.ArenaBase() + (8u << 20) - 1;
  EFI_PHYSICAL_ADDRESS Low = Limit;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 3, &Low), EFI_SUCCESS);
  EXPECT_LE(Low + 3 * EFI_PAGE_SIZE - 1, Limit);
  EXPECT_EQ(Low % EFI_PAGE_SIZE, 0u);
  EFI_PHYSICAL_ADDRESS Same = Low;
  // The first page of that address is in use, so a fixed-address request cannot have it, whatever
  // type it asks for.
  EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &Same), EFI_NOT_FOUND);
  EXPECT_EQ(Fw.Usage(EfiACPIMemoryNVS).Pages, 3u);
  // Part of an allocation can be given back and then taken at its address.
  ASSERT_EQ(Bs->FreePages(Low + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(Fw.Usage(EfiACPIMemoryNVS).Pages, 2u);
  // The middle page is now a hole of one page between two NVS pages, and a fixed-address request
  // of another type can fill it.
  Same = Low + EFI_PAGE_SIZE;
  ASSERT_EQ(Bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &Same), EFI_SUCCESS);
  EXPECT_EQ(Same, Low + EFI_PAGE_SIZE);
  EFI_PHYSICAL_ADDRESS TooLow = Fw.ArenaBase() - 1;
  EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &TooLow), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS Huge = 0;
  // Asks for one page more than both arenas hold together.
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData,
                              (Fw.ArenaBytes() + Fw.HighArenaBytes()) / EFI_PAGE_SIZE + 1, &Huge),
            EFI_OUT_OF_RESOURCES);
  VOID *Big = nullptr;
  // The largest size there is. Adding padding or rounding it up would wrap to a small number, so
  // the size has to be rejected before such arithmetic can make it look satisfiable.
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, ~UINTN{0}, &Big), EFI_OUT_OF_RESOURCES);

  // The memory map shows the NVS pages and covers the arena without gaps.
  bool SawNvs = false;
  uint64_t Covered = 0;
  for (const EFI_MEMORY_DESCRIPTOR &D : Fw.MemoryMap()) {
    SawNvs |= D.Type == EfiACPIMemoryNVS && D.PhysicalStart == Low;
    // Adds up the descriptors. A gap would make the total smaller than the two arenas and an
    // overlap would make it larger.
    Covered += D.NumberOfPages * EFI_PAGE_SIZE;
  }
  EXPECT_TRUE(SawNvs);
  EXPECT_EQ(Covered, Fw.ArenaBytes() + Fw.HighArenaBytes());
}

// Where memory comes from: above 4 GiB for AnyPages and pool unless the board
// keeps everything low; below 4 GiB whenever the caller asks for it.
TEST(SimFirmwareMemory, AnyPagesAndPoolLieAbove4GiBUnlessTheBoardKeepsThemLow) {
  // A plain TEST and not the fixture, because the options have to go into the firmware's
  // constructor. Each pass builds its own instance.
  for (bool Above : {true, false}) {
    sim::FirmwareOptions Options;
    Options.MemoryAbove4GiB = Above;
    sim::Firmware Fw(Options);
    EFI_BOOT_SERVICES *Bs = Fw.BootServices();
    EFI_PHYSICAL_ADDRESS Any = 0, Low = 0xFFFFFFFF;
    ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Any), EFI_SUCCESS);
    ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &Low), EFI_SUCCESS);
    VOID *Pool = nullptr;
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &Pool), EFI_SUCCESS);
    EXPECT_EQ(Any >= (1ull << 32), Above);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Pool) >= (1ull << 32), Above);
    // Both pages must end at or below 4 GiB, with or without memory above that line, because
    // AllocateMaxAddress was given 0xFFFFFFFF.
    EXPECT_LE(Low + 2 * EFI_PAGE_SIZE, 1ull << 32);
    EXPECT_EQ(Fw.HighArenaBytes() != 0, Above);
    // A pointer cut to 32 bits is no longer the block.
    if (Above) {
      // Declared only on the pass that causes it, since an expected fault that is never recorded
      // is reported too.
      Fw.ExpectFault(sim::FaultKind::BadFree);
      VOID *Truncated =
          reinterpret_cast<VOID *>(static_cast<uintptr_t>(static_cast<UINT32>(reinterpret_cast<uintptr_t>(Pool))));
      EXPECT_EQ(Bs->FreePool(Truncated), EFI_INVALID_PARAMETER);
    }
    EXPECT_EQ(Bs->FreePool(Pool), EFI_SUCCESS);
    EXPECT_EQ(Bs->FreePages(Any, 2), EFI_SUCCESS);
    EXPECT_EQ(Bs->FreePages(Low, 2), EFI_SUCCESS);
  }
}

TEST_F(SimFirmware, MemorySpaceAttributesNeedAnAddedRangeWithTheCapability) {
  EFI_DXE_SERVICES *Ds = Fw.DxeServices();
  const EFI_PHYSICAL_ADDRESS Base = 0xFED1C000;
  // The range has not been added to the memory space yet, so there is nothing whose attributes
  // could be set.
  EXPECT_EQ(Ds->SetMemorySpaceAttributes(Base, 0x4000, EFI_MEMORY_RUNTIME), EFI_UNSUPPORTED);
  ASSERT_EQ(Ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base, 0x4000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  // Lies wholly inside the range just added, so the overlap is denied.
  EXPECT_EQ(Ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, Base + 0x1000, 0x1000, EFI_MEMORY_UC),
            EFI_ACCESS_DENIED);
  // Write-back was not among the capabilities given when the range was added, and attributes can
  // only be chosen from those.
  EXPECT_EQ(Ds->SetMemorySpaceAttributes(Base, 0x4000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(Ds->SetMemorySpaceAttributes(Base, 0, EFI_MEMORY_UC), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Ds->SetMemorySpaceAttributes(Base, 0x4000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
  // The address asked for is 0x3000 into the range, yet the descriptor describes the whole range
  // from its base.
  ASSERT_EQ(Ds->GetMemorySpaceDescriptor(Base + 0x3000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, Base);
  EXPECT_EQ(D.Length, 0x4000u);
  EXPECT_EQ(D.Attributes, EFI_MEMORY_RUNTIME);
  // A runtime MMIO range is part of the UEFI memory map.
  bool InMap = false;
  for (const EFI_MEMORY_DESCRIPTOR &M : Fw.MemoryMap()) {
    InMap |= M.Type == EfiMemoryMappedIO && M.PhysicalStart == Base && (M.Attribute & EFI_MEMORY_RUNTIME) != 0;
  }
  EXPECT_TRUE(InMap);
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  ASSERT_EQ(Ds->GetMemorySpaceMap(&Count, &Map), EFI_SUCCESS);
  EXPECT_GE(Count, 4u);
  EXPECT_EQ(Bs->FreePool(Map), EFI_SUCCESS);
}

// The steps the OVMF harness probes on the RCBA block, with OVMF's answers
// (docs/ovmf-facts.md), and what the PI rule makes of the same calls.
TEST(SimFirmwareMemory, SetMemorySpaceAttributesKeepsWhatOvmfKeepsOrSetsExactlyUnderThePiRule) {
  constexpr UINT64 Rt = EFI_MEMORY_RUNTIME, Uc = EFI_MEMORY_UC, Xp = EFI_MEMORY_XP;
  const struct {
    UINT64 given, ovmf, pi;
  } kSteps[] = {
      {Uc, Uc, Uc},
      {Rt, Rt | Uc, Rt},
      {Uc | Xp, Uc | Xp, Uc | Xp},
      {Rt, Rt | Uc | Xp, Rt},
      {Xp, Xp, Xp},
      {0, Xp, 0},
      {Rt | Uc, Rt | Uc, Rt | Uc},
      {Rt | EFI_MEMORY_RO, Rt | EFI_MEMORY_RO, Rt | EFI_MEMORY_RO},
  };
  for (const sim::GcdAttributeRule rule :
       {sim::GcdAttributeRule::KeepsCacheAndProtection, sim::GcdAttributeRule::AsGiven}) {
    const bool ovmf = rule == sim::GcdAttributeRule::KeepsCacheAndProtection;
    SCOPED_TRACE(ovmf ? "OVMF's rule" : "PI rule");
    sim::FirmwareOptions options;
    options.GcdAttributes = rule;
    sim::Firmware fw(options);
    EFI_DXE_SERVICES *ds = fw.DxeServices();
    const EFI_PHYSICAL_ADDRESS base = 0xFED1C000;
    ASSERT_EQ(
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, 0x4000, Uc | EFI_MEMORY_RP | Xp | EFI_MEMORY_RO | Rt),
        EFI_SUCCESS);
    for (const auto &step : kSteps) {
      SCOPED_TRACE(step.given);
      EXPECT_EQ(ds->SetMemorySpaceAttributes(base, 0x4000, step.given), EFI_SUCCESS);
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
      ASSERT_EQ(ds->GetMemorySpaceDescriptor(base, &d), EFI_SUCCESS);
      EXPECT_EQ(d.Attributes, ovmf ? step.ovmf : step.pi);
      EXPECT_EQ(d.Length, 0x4000u);
    }
    // An attribute outside the range's capabilities is refused under either rule.
    EXPECT_EQ(ds->SetMemorySpaceAttributes(base, 0x4000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  }
}

// ---- fault injection and the call log ------------------------------------------------------------
TEST_F(SimFirmware, InjectedFailuresHitExactlyTheChosenCalls) {
  VOID *Block = nullptr;
  // Counts pool and page allocations together from this point, so the second one, AllocatePages,
  // fails and those around it succeed. The log marks the failed call as injected, which sets it
  // apart from a genuine shortage.
  Fw.FailAllocation(2);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Page = 0;
  EXPECT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Block), EFI_SUCCESS);
  EXPECT_TRUE(Fw.Calls("AllocatePages").back().Injected);

  int X = 0;
  Install(kGuidA, &X);
  // Lets 1 call through and fails the next 2. The four calls below therefore give success, error,
  // error, success.
  Fw.FailService("LocateProtocol", EFI_DEVICE_ERROR, 1, 2);
  VOID *Got = nullptr;
  std::vector<EFI_STATUS> Statuses;
  for (int N = 0; N < 4; N++) {
    Statuses.push_back(Bs->LocateProtocol(G(kGuidA), nullptr, &Got));
  }
  EXPECT_EQ(Statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  Fw.FailService("DS.Dispatch", EFI_ABORTED, 0, sim::Firmware::kAlways);
  // There is work waiting, so without the injection Dispatch would succeed. Both calls failing
  // shows that kAlways does not run out.
  Fw.SetDispatchWork(5);
  EXPECT_EQ(Fw.DxeServices()->Dispatch(), EFI_ABORTED);
  EXPECT_EQ(Fw.DxeServices()->Dispatch(), EFI_ABORTED);
}

TEST_F(SimFirmware, CallLogKeepsOrderNestingAndNotifyMarks) {
  Fw.ClearCallLog();
  EFI_EVENT E = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocateInNotify, nullptr, &E);
  // Runs the notify inside this call, so the allocation is logged as nested: depth 1, marked as in
  // a notify, at TPL_CALLBACK. SignalEvent itself carries no such mark, and the log holds three
  // entries in all.
  Bs->SignalEvent(E);
  const auto &Log = Fw.CallLog();
  ASSERT_EQ(Log.size(), 3u);
  EXPECT_LT(Fw.IndexOf("CreateEvent"), Fw.IndexOf("SignalEvent"));
  const sim::CallRecord &Alloc = Log[Fw.IndexOf("AllocatePool")];
  EXPECT_TRUE(Alloc.InNotify);
  EXPECT_EQ(Alloc.Depth, 1u);
  EXPECT_EQ(Alloc.Tpl, TPL_CALLBACK);
  EXPECT_FALSE(Log[Fw.IndexOf("SignalEvent")].InNotify);
  EXPECT_EQ(Fw.IndexOf("FreePool"), sim::Firmware::npos);
  Fw.ClearCallLog();
  EXPECT_EQ(Fw.Count("SignalEvent"), 0u);
}

// ---- images ---------------------------------------------------------------------------------------
std::vector<uint8_t> Patched(std::vector<uint8_t> Bytes, size_t Offset, std::vector<uint8_t> With) {
  std::copy(With.begin(), With.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(Offset));
  return Bytes;
}

TEST_F(SimFirmware, LoadImageChecksThePeBytesAsALoaderDoes) {
  const std::vector<uint8_t> Good = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {1, 2, 3});
  // The optional header follows the 4-byte PE signature and the 20-byte file header. With a PE32+
  // optional header of 240 bytes, the section table starts at Opt + 240.
  const size_t Pe = 0x80, Opt = Pe + 24;
  // Each row after the first two damages one field or cuts the file. The fields are little endian,
  // so {0, 0x10, 0, 0} puts the section data at 0x1000, past the end of the file. The all-ones
  // e_lfanew would wrap if the loader added header sizes to it in 32 bits before comparing.
  const struct {
    const char *What;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Expected;
  } Cases[] = {
      {"well formed", Good, EFI_SUCCESS},
      {"driver", sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemBootServiceDriver, {}), EFI_SUCCESS},
      {"truncated", std::vector<uint8_t>(Good.begin(), Good.begin() + 40), EFI_LOAD_ERROR},
      {"no MZ", Patched(Good, 0, {'Z', 'M'}), EFI_LOAD_ERROR},
      {"e_lfanew past the end", Patched(Good, 0x3C, {0xF0, 0xFF, 0, 0}), EFI_LOAD_ERROR},
      {"e_lfanew wraps", Patched(Good, 0x3C, {0xFF, 0xFF, 0xFF, 0xFF}), EFI_LOAD_ERROR},
      {"no PE signature", Patched(Good, Pe, {'P', 'F'}), EFI_LOAD_ERROR},
      {"IA32 machine", Patched(Good, Pe + 4, {0x4C, 0x01}), EFI_UNSUPPORTED},
      {"PE32 magic on x64", Patched(Good, Opt, {0x0B, 0x01}), EFI_LOAD_ERROR},
      {"console subsystem", Patched(Good, Opt + 68, {3, 0}), EFI_UNSUPPORTED},
      {"optional header too small", Patched(Good, Pe + 20, {0x10, 0}), EFI_LOAD_ERROR},
      {"headers larger than the file", Patched(Good, Opt + 60, {0, 0, 1, 0}), EFI_LOAD_ERROR},
      {"section data past the end", Patched(Good, Opt + 240 + 20, {0, 0x10, 0, 0}), EFI_LOAD_ERROR},
      {"section beyond SizeOfImage", Patched(Good, Opt + 240 + 12, {0, 0, 0, 1}), EFI_LOAD_ERROR},
  };
  for (const auto &C : Cases) {
    EFI_HANDLE Image = nullptr;
    std::vector<uint8_t> Copy = C.Bytes;
    EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Copy.data(), Copy.size(), &Image), C.Expected)
        << C.What;
    // A handle comes back exactly when loading succeeds, so a failed load must leave nothing for
    // the caller to unload.
    EXPECT_EQ(Image != nullptr, C.Expected == EFI_SUCCESS) << C.What;
  }
  EFI_HANDLE Image = nullptr;
  std::vector<uint8_t> Copy = Good;
  // The parent must be a real image handle, and the address of a local variable is not one. The
  // next line has a valid parent but neither a buffer nor a path to load from.
  EXPECT_EQ(Bs->LoadImage(FALSE, &Image, nullptr, Copy.data(), Copy.size(), &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, nullptr, 0, &Image), EFI_NOT_FOUND);
}

// Secure Boot refusals: a violation leaves a loaded image that never runs and
// must be unloaded; a denial loads nothing.
TEST_F(SimFirmware, LoadImageRefusesImagesAsSecureBootDoes) {
  // The two images differ only in their payload byte, and that is what the refusal predicate
  // compares.
  const std::vector<uint8_t> Refused = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {1});
  const std::vector<uint8_t> Signed = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {2});
  const struct {
    EFI_STATUS Policy;
    bool HandleCreated;
  } Cases[] = {{EFI_SECURITY_VIOLATION, true}, {EFI_ACCESS_DENIED, false}};
  for (const auto &C : Cases) {
    bool Ran = false;
    // Binds a host function to the refused bytes, so if StartImage did run the image, Ran would
    // show it.
    Fw.BindHostImage(Refused, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      Ran = true;
      return EFI_SUCCESS;
    });
    Fw.RefuseImages(C.Policy, [&](const std::vector<uint8_t> &Bytes) { return Bytes == Refused; });
    const sim::MemoryUsage Before = Fw.TotalUsage();
    const size_t Handles = Fw.Handles().size();
    EFI_HANDLE Image = nullptr;
    std::vector<uint8_t> Copy = Refused;
    EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Copy.data(), Copy.size(), &Image), C.Policy);
    EXPECT_EQ(Image != nullptr, C.HandleCreated);
    EXPECT_EQ(Fw.Handles().size(), Handles + (C.HandleCreated ? 1 : 0));
    if (C.HandleCreated) {
      EXPECT_NE(Fw.InterfaceOf(Image, kLoadedImageGuid), nullptr);
      // The status matches that of the load. The image exists as a handle with a loaded image
      // protocol, but it may not be executed.
      EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
      EXPECT_FALSE(Ran);
      EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
      EXPECT_FALSE(Fw.IsHandleAlive(Image));
    }
    // The page count must return to its starting value on both routes: after the explicit unload,
    // and after a denial that kept nothing.
    EXPECT_EQ(Fw.TotalUsage().Pages, Before.Pages);
    // Images the policy accepts load as before.
    EFI_HANDLE Good = nullptr;
    Copy = Signed;
    EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Copy.data(), Copy.size(), &Good), EFI_SUCCESS);
    EXPECT_EQ(Bs->UnloadImage(Good), EFI_SUCCESS);
  }
  Fw.AcceptImages();
  EFI_HANDLE Image = nullptr;
  std::vector<uint8_t> Copy = Refused;
  EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Copy.data(), Copy.size(), &Image), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(Image), EFI_SUCCESS);
}

// The caller must unload an image refused with EFI_SECURITY_VIOLATION; the
// end of the run finds one that was left behind.
TEST_F(SimFirmware, ARefusedImageLeftLoadedIsAFault) {
  Fw.ExpectFault(sim::FaultKind::CallerError);
  Fw.RefuseImages(EFI_SECURITY_VIOLATION);
  std::vector<uint8_t> App = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {3});
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, App.data(), App.size(), &Image),
            EFI_SECURITY_VIOLATION);
  // Triggers the final checks early, so the fault they add can be examined within the test.
  Fw.EndOfRun();
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError).size(), 1u);
  EXPECT_NE(Fw.FaultsOf(sim::FaultKind::CallerError)[0].Message.find("never unloaded"), std::string::npos);
}

TEST_F(SimFirmware, LoadedImageDescribesTheImage) {
  std::vector<uint8_t> App = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {0xC3});
  std::vector<uint8_t> Driver = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemBootServiceDriver, {0xC3});
  EFI_HANDLE A = nullptr, D = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, App.data(), App.size(), &A), EFI_SUCCESS);
  // The application serves as parent, so ParentHandle can be told apart from the firmware's own
  // handle.
  ASSERT_EQ(Bs->LoadImage(FALSE, A, nullptr, Driver.data(), Driver.size(), &D), EFI_SUCCESS);
  auto *La = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(A, kLoadedImageGuid));
  auto *Ld = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(D, kLoadedImageGuid));
  ASSERT_NE(La, nullptr);
  ASSERT_NE(Ld, nullptr);
  EXPECT_EQ(La->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(La->ImageDataType, EfiLoaderData);
  EXPECT_EQ(Ld->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Ld->ParentHandle, A);
  EXPECT_EQ(La->SystemTable, St);
  EXPECT_EQ(La->ImageSize, 0x2000u);
  EXPECT_EQ(static_cast<uint8_t *>(La->ImageBase)[0x1000], 0xC3);  // the section sits at its RVA
  EXPECT_EQ(Bs->UnloadImage(A), EFI_SUCCESS);                      // not started: just freed
  EXPECT_FALSE(Fw.IsHandleAlive(A));
}

TEST_F(SimFirmware, StartImageRunsTheHostBindingOfExactlyTheseBytes) {
  Fw.ExpectFault(sim::FaultKind::NoHostBinding);
  std::vector<uint8_t> App = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {1});
  std::vector<uint8_t> Other = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {2});
  EFI_HANDLE Seen = nullptr;
  // The binding is keyed by the image's bytes. Other differs from App in one payload byte and has
  // no binding, so starting it must fail and not run App's function.
  Fw.BindHostImage(App, [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *Table) {
    Seen = Image;
    EXPECT_EQ(Table, St);
    return EFI_SUCCESS;
  });
  EFI_HANDLE A = nullptr, O = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, App.data(), App.size(), &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Other.data(), Other.size(), &O), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(A, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Seen, A);
  EXPECT_FALSE(Fw.IsHandleAlive(A));  // an application is unloaded when it returns
  EXPECT_EQ(Bs->StartImage(A, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->StartImage(O, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::NoHostBinding).size(), 1u);
  // O is gone as well although it never ran: a failed start must not leave the image loaded.
  EXPECT_TRUE(Fw.LoadedImages().empty());
  EXPECT_EQ(Fw.LeakReport(), "");
}

TEST_F(SimFirmware, ExitLeavesTheImageFromDeepInsideWithItsData) {
  Fw.ExpectFault(sim::FaultKind::TplMisuse);
  std::vector<uint8_t> App = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {7});
  bool After = false;
  Fw.BindHostImage(App, [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *Table) {
    Table->BootServices->RaiseTPL(TPL_CALLBACK);  // Exit restores what the image changed
    CHAR16 *Data = nullptr;
    // Ten bytes hold the four characters of "gone" and their terminator. The block passes through
    // Exit to the caller of StartImage, who frees it.
    Table->BootServices->AllocatePool(EfiBootServicesData, 10, reinterpret_cast<VOID **>(&Data));
    std::memcpy(Data, u"gone", 10);
    // Called from a nested lambda to show that Exit leaves every frame down to StartImage, not
    // just the innermost one. The assignment to After must not be reached.
    [&] { Table->BootServices->Exit(Image, EFI_ACCESS_DENIED, 10, Data); }();
    After = true;
    return EFI_SUCCESS;
  });
  EFI_HANDLE A = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, App.data(), App.size(), &A), EFI_SUCCESS);
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  EXPECT_EQ(Bs->StartImage(A, &Size, &Data), EFI_ACCESS_DENIED);
  EXPECT_FALSE(After);
  EXPECT_EQ(Size, 10u);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(std::u16string(Data), u"gone");
  EXPECT_EQ(Bs->FreePool(Data), EFI_SUCCESS);
  EXPECT_EQ(Fw.CurrentTpl(), TPL_APPLICATION);
  // The image left with its TPL still raised. The firmware puts the level back to TPL_APPLICATION
  // and records the one misuse.
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::TplMisuse).size(), 1u);
  ASSERT_EQ(Fw.ImageRuns().size(), 1u);
  EXPECT_TRUE(Fw.ImageRuns()[0].Exited);
  EXPECT_TRUE(Fw.ImageRuns()[0].Unloaded);
  EXPECT_EQ(Fw.ImageRuns()[0].ExitString, u"gone");
  // Exit of an image that is not running is refused; of one not started, it unloads it.
  EFI_HANDLE B = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, App.data(), App.size(), &B), EFI_SUCCESS);
  EXPECT_EQ(Bs->Exit(B, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.IsHandleAlive(B));
  EXPECT_EQ(Fw.LeakReport(), "");
}

// Two unload handlers for the test below, one that vetoes the unload and one that permits it.
EFI_STATUS EFIAPI RefuseUnload(EFI_HANDLE) { return EFI_ACCESS_DENIED; }
EFI_STATUS EFIAPI AcceptUnload(EFI_HANDLE) { return EFI_SUCCESS; }

TEST_F(SimFirmware, DriversStayUntilTheirUnloadAgrees) {
  Fw.ExpectFault(sim::FaultKind::TplMisuse);
  std::vector<uint8_t> Driver = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemBootServiceDriver, {9});
  std::vector<uint8_t> Failing = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemBootServiceDriver, {10});
  Fw.BindHostImage(Driver, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  Fw.BindHostImage(Failing, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_DEVICE_ERROR; });
  EFI_HANDLE D = nullptr, F = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Driver.data(), Driver.size(), &D), EFI_SUCCESS);
  ASSERT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), nullptr, Failing.data(), Failing.size(), &F), EFI_SUCCESS);
  // A driver stays resident only if its entry point succeeds; this one returns an error and is
  // removed.
  EXPECT_EQ(Bs->StartImage(F, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Fw.IsHandleAlive(F));  // a failed driver is unloaded
  Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Bs->StartImage(D, nullptr, nullptr), EFI_UNSUPPORTED);  // above TPL_CALLBACK
  Bs->RestoreTPL(TPL_APPLICATION);
  ASSERT_EQ(Bs->StartImage(D, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Fw.IsHandleAlive(D));
  EXPECT_EQ(Bs->UnloadImage(D), EFI_UNSUPPORTED);  // no Unload
  auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(D, kLoadedImageGuid));
  // Set by the test through the loaded image protocol, where a driver would normally set it
  // itself. UnloadImage passes the handler's refusal on and keeps the image.
  Info->Unload = RefuseUnload;
  EXPECT_EQ(Bs->UnloadImage(D), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Fw.IsHandleAlive(D));
  Info->Unload = AcceptUnload;
  EXPECT_EQ(Bs->UnloadImage(D), EFI_SUCCESS);
  EXPECT_FALSE(Fw.IsHandleAlive(D));
}

TEST_F(SimFirmware, LoadImageReadsTheFileThroughTheFileSystem) {
  std::vector<uint8_t> App = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {4, 5});
  sim::Volume Volume;
  Volume.PutFile("\\EFI\\tools\\app.efi", App);
  PathBytes Disk;
  // The volume sits at this path, and the file paths below must start with the same two nodes to
  // reach it. Pci(5) at the end of the test leads to no volume.
  Disk.Root().Pci(4).End();
  ASSERT_EQ(Volume.Install(Bs, Disk.B), EFI_SUCCESS);
  bool Ran = false;
  Fw.BindHostImage(App, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Ran = true;
    return EFI_SUCCESS;
  });
  PathBytes File;
  // The file name is split over two nodes, the first without a trailing backslash and the second
  // without a leading one, so the loader has to join them with a separator.
  File.Root().Pci(4).File(u"\\EFI").File(u"tools\\app.efi").End();
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Bs->LoadImage(TRUE, Fw.FirmwareImageHandle(), File.Path(), nullptr, 0, &Image), EFI_SUCCESS);
  auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(Image, kLoadedImageGuid));
  EXPECT_EQ(Info->DeviceHandle, Volume.Handle());
  // FilePath holds what is left after the device part, so it begins with a media node and not with
  // the root.
  EXPECT_EQ(Info->FilePath->Type, MEDIA_DEVICE_PATH);
  // The loader must close the files it opened on the volume. The same is checked again after the
  // failed loads.
  EXPECT_EQ(Volume.OpenHandleCount(), 0u);
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Ran);
  PathBytes Missing;
  Missing.Root().Pci(4).File(u"\\nothing.efi").End();
  EXPECT_EQ(Bs->LoadImage(FALSE, Fw.FirmwareImageHandle(), Missing.Path(), nullptr, 0, &Image), EFI_NOT_FOUND);
  PathBytes NoVolume;
  NoVolume.Root().Pci(5).File(u"\\EFI\\tools\\app.efi").End();
  EXPECT_EQ(Bs->LoadImage(TRUE, Fw.FirmwareImageHandle(), NoVolume.Path(), nullptr, 0, &Image), EFI_NOT_FOUND);
  EXPECT_EQ(Volume.OpenHandleCount(), 0u);
}

// ---- host modules -------------------------------------------------------------------------------
class SimFirmwareModule : public SimFirmware {
 protected:
  // Loads the test module and passes its command through LoadOptions, which must be set before
  // StartImage for the module to see it. The pointer is stored and not copied here, so Command has
  // to outlive the image's run; the tests pass literals.
  EFI_HANDLE Load(const char16_t *Command) {
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw.LoadDriverModule(ULD_SIM_TEST_MODULE_PATH, &Image), EFI_SUCCESS);
    auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(Image, kLoadedImageGuid));
    Info->LoadOptions = const_cast<char16_t *>(Command);
    return Image;
  }
};

TEST_F(SimFirmwareModule, EveryLoadedCopyHasItsOwnData) {
  // Both handles come from the same module file. If the copies shared their static data, the two
  // bumps on A would show in B's counter and B's first bump would return 3 and not 1.
  EFI_HANDLE A = Load(u"install"), B = Load(u"install");
  ASSERT_EQ(Bs->StartImage(A, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->StartImage(B, nullptr, nullptr), EFI_SUCCESS);
  auto *Pa = static_cast<SIM_TEST_MODULE_PROTOCOL *>(Fw.InterfaceOf(A, kTestModuleGuid));
  auto *Pb = static_cast<SIM_TEST_MODULE_PROTOCOL *>(Fw.InterfaceOf(B, kTestModuleGuid));
  ASSERT_NE(Pa, nullptr);
  ASSERT_NE(Pb, nullptr);
  EXPECT_NE(Pa->Counter, Pb->Counter);
  Pa->Bump();
  Pa->Bump();
  EXPECT_EQ(Pb->Bump(), 1u);
  EXPECT_EQ(*Pa->Counter, 2u);
  auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(A, kLoadedImageGuid));
  const auto Base = reinterpret_cast<uintptr_t>(Info->ImageBase);
  // The function's address must fall inside the image range reported for A, which ties the
  // protocol to A's own mapping and makes ImageBase and ImageSize usable for such checks.
  EXPECT_GE(reinterpret_cast<uintptr_t>(Pa->Bump), Base);
  EXPECT_LT(reinterpret_cast<uintptr_t>(Pa->Bump), Base + Info->ImageSize);
  EXPECT_EQ(Info->ImageCodeType, EfiBootServicesCode);
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimFirmwareModule, ExitFromAModuleReturnsItsStatusAndData) {
  EFI_HANDLE A = Load(u"exit");
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  // Exit is called from within a loaded module here, so control has to get back to StartImage
  // across the module's own frames, with status and data intact.
  EXPECT_EQ(Bs->StartImage(A, &Size, &Data), EFI_ABORTED);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(std::u16string(Data), u"bye");
  Bs->FreePool(Data);
  EXPECT_FALSE(Fw.IsHandleAlive(A));
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimFirmwareModule, WhatAFailedImageLeavesBehindIsDanglingAndNeverCalled) {
  Fw.ExpectFault(sim::FaultKind::DanglingReference);
  Fw.ExpectFault(sim::FaultKind::DeadNotify);
  EFI_HANDLE A = Load(u"event");
  EXPECT_EQ(Bs->StartImage(A, nullptr, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::DanglingReference).size(), 1u) << Fw.FaultReport();
  EFI_EVENT Left = nullptr;
  // The failed module left an event behind. Its notify function lies in memory that is gone, and
  // the firmware marks the event as dead so that it can be found here.
  for (const sim::EventInfo &E : Fw.LiveEvents()) {
    if (E.Dead) {
      Left = E.Event;
    }
  }
  ASSERT_NE(Left, nullptr);
  EXPECT_EQ(Bs->SignalEvent(Left), EFI_SUCCESS);  // must not jump into the unmapped module
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::DeadNotify).size(), 1u);

  EFI_HANDLE B = Load(u"fail");
  EXPECT_EQ(Bs->StartImage(B, nullptr, nullptr), EFI_DEVICE_ERROR);
  // The fault count is cumulative: one from the first module and one from this one, which left a
  // protocol installed.
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::DanglingReference).size(), 2u) << Fw.FaultReport();
  EXPECT_TRUE(Fw.IsHandleAlive(B));  // the test protocol is still on the image handle
  EXPECT_TRUE(Fw.FaultsOf(sim::FaultKind::ModuleLoad).empty()) << Fw.FaultReport();
}

#if defined(ULD_DRIVER_MODULE_PATH)
TEST_F(SimFirmwareModule, TwoCopiesOfTheDriverModuleMapPrivately) {
  EFI_HANDLE A = nullptr, B = nullptr;
  ASSERT_EQ(Fw.LoadDriverModule(ULD_DRIVER_MODULE_PATH, &A), EFI_SUCCESS) << Fw.FaultReport();
  ASSERT_EQ(Fw.LoadDriverModule(ULD_DRIVER_MODULE_PATH, &B), EFI_SUCCESS) << Fw.FaultReport();
  auto *Ia = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(A, kLoadedImageGuid));
  auto *Ib = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(B, kLoadedImageGuid));
  const auto Ba = reinterpret_cast<uintptr_t>(Ia->ImageBase), Bb = reinterpret_cast<uintptr_t>(Ib->ImageBase);
  // The ranges do not overlap, whichever copy was mapped lower.
  EXPECT_TRUE(Ba + Ia->ImageSize <= Bb || Bb + Ib->ImageSize <= Ba);
  // Symbols the module would take from elsewhere would make its data shared.
  EXPECT_TRUE(Fw.FaultsOf(sim::FaultKind::ModuleLoad).empty()) << Fw.FaultReport();
  EXPECT_EQ(Bs->UnloadImage(A), EFI_SUCCESS);
  EXPECT_EQ(Bs->UnloadImage(B), EFI_SUCCESS);
}
#endif

}  // namespace
