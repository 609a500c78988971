// The simulated firmware is as strict as UEFI: each rule as a row, with the
// status the caller gets and the fault the firmware records.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "support/fault_check.h"

namespace {

// Used as the event group in CreateEventEx below, so that signalling the group on exit runs the
// test's notification.
constexpr EFI_GUID kGroupExit =
    EFI_GUID_INIT(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// One row per rule. Status and fault are checked apart because a call can break a rule and still
// succeed: SetTimer at TPL_HIGH_LEVEL returns EFI_SUCCESS and yet leaves a TplMisuse record.
struct RuleCase {
  const char *Name;
  EFI_TPL Tpl;  // the TPL the call is made at (ignored when AfterExit)
  bool AfterExit;
  std::function<EFI_STATUS(sim::Board &, EFI_BOOT_SERVICES *)> Call;  // Bs: a copy kept from before
  EFI_STATUS Expected;
  sim::FaultKind Fault;
};

// Asks only for the needed size (zero size, null buffer). It reaches the HII protocol through the
// board and not through boot services, so the same helper serves the TPL row and the after-exit
// row.
EFI_STATUS Languages(sim::Board &B, EFI_BOOT_SERVICES *) {
  UINTN Size = 0;
  return B.Hii().Strings()->GetLanguages(B.Hii().Strings(), nullptr, nullptr, &Size);
}

// The board's volume, found without boot services (they may be gone).
EFI_STATUS OpenVolume(sim::Board &B, EFI_BOOT_SERVICES *) {
  constexpr EFI_GUID kFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  // at(0) throws when no handle carries the protocol, so the board must have its volume before
  // this runs; the test body adds it first.
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(
      B.Fw().InterfaceOf(B.Fw().HandlesWith(kFileSystemGuid).at(0), kFileSystemGuid));
  EFI_FILE_PROTOCOL *Root = nullptr;
  // One call, one record: the root stays open until the volume goes.
  return Fs->OpenVolume(Fs, &Root);
}

class TplAndExitRules : public ::testing::TestWithParam<RuleCase> {};

// Runs the row's call either after exit or at the row's TPL, then checks the returned status and
// that the fault was recorded exactly once.
TEST_P(TplAndExitRules, BreakingTheRuleIsRecorded) {
  sim::Board Board;
  Board.AddMarkedVolume();
  sim::Firmware &Fw = Board.Fw();
  // Registered before anything in the row can raise the fault.
  Fw.ExpectFault(GetParam().Fault);
  EFI_BOOT_SERVICES *Bs = Board.Bs();
  EFI_STATUS Status;
  // After ExitBootServices the table is gone; callers that kept its pointers
  // still reach the services.
  EFI_BOOT_SERVICES Kept = *Bs;
  // Only one of the two paths runs. An after-exit row never touches the TPL, which is why those
  // rows give 0 for it.
  if (GetParam().AfterExit) {
    ASSERT_EQ(Fw.ExitBootServicesNow(), EFI_SUCCESS);
    // Bs is not used from here on; a row that needs boot services has to go through the copy.
    Status = GetParam().Call(Board, &Kept);
  } else {
    // Raising to the current level is legal and changes nothing. The SetTimer row relies on that:
    // it names TPL_APPLICATION and raises the level itself.
    const EFI_TPL Old = Bs->RaiseTPL(GetParam().Tpl);
    Status = GetParam().Call(Board, &Kept);
    // The ExitBootServices row really leaves boot services, and restoring the TPL afterwards would
    // be a boot service call after exit, adding a fault of its own.
    if (!Fw.BootServicesExited()) {
      Bs->RestoreTPL(Old);
    }
  }
  EXPECT_EQ(Status, GetParam().Expected);
  // Exactly one record: zero means that the rule is not enforced, two that one call was reported
  // twice or that the row broke the rule in another place as well.
  ASSERT_EQ(Fw.FaultsOf(GetParam().Fault).size(), 1u) << Fw.FaultReport();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TplAndExitRules,
    ::testing::Values(
        RuleCase{"ExitBootServicesAboveApplication", TPL_CALLBACK, false,
                 [](sim::Board &B, EFI_BOOT_SERVICES *) {
                   // Size 0 makes the first GetMemoryMap call report how large the map is; the
                   // second call fills the buffer.
                   UINTN Size = 0, Key = 0, DescriptorSize = 0;
                   UINT32 Version = 0;
                   B.Bs()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
                   // The buffer is ordinary host memory and not a firmware allocation, so making
                   // it leaves the simulated memory map, and with it the key, unchanged.
                   std::vector<uint8_t> Map(Size);
                   B.Bs()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key,
                                        &DescriptorSize, &Version);
                   // The key from the second call is current, so the exit itself is valid and the
                   // TPL is the only rule broken.
                   return B.Bs()->ExitBootServices(B.Fw().FirmwareImageHandle(), Key);
                 },
                 EFI_SUCCESS, sim::FaultKind::TplMisuse},
        RuleCase{"SetTimerAtHighLevel", TPL_APPLICATION, false,
                 [](sim::Board &B, EFI_BOOT_SERVICES *) {
                   EFI_EVENT E = nullptr;
                   // The event is created before the level goes up, which leaves SetTimer as the
                   // only service besides the TPL calls that runs at TPL_HIGH_LEVEL.
                   B.Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &E);
                   const EFI_TPL Old = B.Bs()->RaiseTPL(TPL_HIGH_LEVEL);
                   // The time is in units of 100 ns, so 10 means one microsecond.
                   const EFI_STATUS Status = B.Bs()->SetTimer(E, TimerRelative, 10);
                   // Back to the level the test body raised to, because the body restores its own
                   // saved level next.
                   B.Bs()->RestoreTPL(Old);
                   return Status;
                 },
                 EFI_SUCCESS, sim::FaultKind::TplMisuse},
        RuleCase{"SetWatchdogTimerAtCallback", TPL_CALLBACK, false,
                 [](sim::Board &B, EFI_BOOT_SERVICES *) { return B.Bs()->SetWatchdogTimer(0, 0, 0, nullptr); },
                 EFI_SUCCESS, sim::FaultKind::TplMisuse},
        RuleCase{"HiiAboveCallback", TPL_NOTIFY, false, Languages, EFI_INVALID_PARAMETER, sim::FaultKind::TplMisuse},
        RuleCase{"HiiAfterExitBootServices", 0, true, Languages, EFI_UNSUPPORTED,
                 sim::FaultKind::AfterExitBootServices},
        RuleCase{"FileSystemAboveCallback", TPL_NOTIFY, false, OpenVolume, EFI_SUCCESS, sim::FaultKind::TplMisuse},
        RuleCase{"FileSystemAfterExitBootServices", 0, true, OpenVolume, EFI_UNSUPPORTED,
                 sim::FaultKind::AfterExitBootServices},
        RuleCase{"LocateProtocolAfterExitBootServices", 0, true,
                 [](sim::Board &, EFI_BOOT_SERVICES *Kept) {
                   VOID *I = nullptr;
                   // The cast is needed because the UEFI prototype takes a non-const GUID pointer.
                   // The interface pointer is not looked at; the status and the fault decide.
                   return Kept->LocateProtocol(const_cast<EFI_GUID *>(&kLoadedImageGuid), nullptr, &I);
                 },
                 EFI_UNSUPPORTED, sim::FaultKind::AfterExitBootServices}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Services that hand back an allocated buffer change the memory map, which an
// ExitBootServices notification must not do.
struct AllocatingCase {
  const char *Name;
  // Returns nothing: the test judges a row by the recorded fault and not by the status of the
  // service. Each row picks the arguments it needs and ignores the others.
  std::function<void(EFI_BOOT_SERVICES *, EFI_DXE_SERVICES *, EFI_HANDLE)> Call;
};

// An event notification receives a single pointer, so everything the row needs is bundled here. It
// owns nothing, and it must stay alive until the exit has run the notification.
struct NotifyContext {
  const AllocatingCase *Case;
  EFI_BOOT_SERVICES *Bs;
  EFI_DXE_SERVICES *Ds;
  EFI_HANDLE Image;
};

// Unpacks the context and makes the row's call from inside the exit notification, which is the
// situation under test.
VOID EFIAPI CallFromExitNotify(EFI_EVENT, VOID *Context) {
  auto *C = static_cast<NotifyContext *>(Context);
  C->Case->Call(C->Bs, C->Ds, C->Image);
}

class AllocatingInExitNotify : public ::testing::TestWithParam<AllocatingCase> {};

// Registers a notification on the exit group, exits, and expects one fault from the call made
// inside it. The exit itself still has to succeed, so the fault is a record and not an abort.
TEST_P(AllocatingInExitNotify, IsAFault) {
  sim::Board Board;
  sim::Firmware &Fw = Board.Fw();
  Fw.ExpectFault(sim::FaultKind::ExitBootServicesNotify);
  // A local is enough here: the notification runs inside ExitBootServicesNow, before this frame
  // ends.
  NotifyContext Context{&GetParam(), Board.Bs(), Fw.DxeServices(), Fw.FirmwareImageHandle()};
  EFI_EVENT E = nullptr;
  // The group GUID is what ties the event to the exit; the type is a plain EVT_NOTIFY_SIGNAL, not
  // EVT_SIGNAL_EXIT_BOOT_SERVICES.
  ASSERT_EQ(Board.Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CallFromExitNotify, &Context, &kGroupExit, &E),
            EFI_SUCCESS);
  ASSERT_EQ(Fw.ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::ExitBootServicesNotify).size(), 1u) << Fw.FaultReport();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatingInExitNotify,
    ::testing::Values(AllocatingCase{"LocateHandleBuffer",
                                     [](EFI_BOOT_SERVICES *Bs, EFI_DXE_SERVICES *, EFI_HANDLE) {
                                       UINTN Count = 0;
                                       EFI_HANDLE *Buffer = nullptr;
                                       // AllHandles needs neither a protocol nor a search key, so
                                       // both are null and the search covers every handle.
                                       Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer);
                                     }},
                      AllocatingCase{"ProtocolsPerHandle",
                                     [](EFI_BOOT_SERVICES *Bs, EFI_DXE_SERVICES *, EFI_HANDLE Image) {
                                       EFI_GUID **Guids = nullptr;
                                       UINTN Count = 0;
                                       Bs->ProtocolsPerHandle(Image, &Guids, &Count);
                                     }},
                      AllocatingCase{"OpenProtocolInformation",
                                     [](EFI_BOOT_SERVICES *Bs, EFI_DXE_SERVICES *, EFI_HANDLE Image) {
                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
                                       UINTN Count = 0;
                                       Bs->OpenProtocolInformation(Image, const_cast<EFI_GUID *>(&kLoadedImageGuid),
                                                                   &Entries, &Count);
                                     }},
                      AllocatingCase{"GetMemorySpaceMap",
                                     [](EFI_BOOT_SERVICES *, EFI_DXE_SERVICES *Ds, EFI_HANDLE) {
                                       UINTN Count = 0;
                                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
                                       // This service sits in the DXE services table and not in
                                       // boot services, so the rule has to hold across both
                                       // tables.
                                       Ds->GetMemorySpaceMap(&Count, &Map);
                                     }},
                      AllocatingCase{"AllocatePool",
                                     [](EFI_BOOT_SERVICES *Bs, EFI_DXE_SERVICES *, EFI_HANDLE) {
                                       VOID *Buffer = nullptr;
                                       Bs->AllocatePool(EfiBootServicesData, 8, &Buffer);
                                     }}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Each row is one type and notify TPL pair. The accepted rows cover the valid combinations first;
// the refused ones each break one condition, such as wait and signal together or TPL 40, which
// lies between the defined levels.
TEST(SimStrict, CreateEventAcceptsOnlyTheDefinedTypesAndNotifyTpls) {
  sim::Firmware Fw;
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  // Every row passes a real notify function, so no refusal can come from a null one.
  static const EFI_EVENT_NOTIFY Notify = [](EFI_EVENT, VOID *) EFIAPI {};
  const struct {
    const char *What;
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_STATUS Expected;
  } Cases[] = {
      {"plain", 0, 0, EFI_SUCCESS},
      {"timer", EVT_TIMER, 0, EFI_SUCCESS},
      {"signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EFI_SUCCESS},
      {"wait at notify", EVT_NOTIFY_WAIT, TPL_NOTIFY, EFI_SUCCESS},
      {"timer and signal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EFI_SUCCESS},
      {"exit boot services", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, EFI_SUCCESS},
      {"virtual address change", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, EFI_SUCCESS},
      {"wait and signal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EFI_INVALID_PARAMETER},
      {"signal at application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, EFI_INVALID_PARAMETER},
      {"signal at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, EFI_INVALID_PARAMETER},
      {"signal at an undefined TPL", EVT_NOTIFY_SIGNAL, 40, EFI_INVALID_PARAMETER},
      {"unknown type bit", 0x00001000, 0, EFI_INVALID_PARAMETER},
      {"exit boot services with a timer", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_TIMER, TPL_NOTIFY, EFI_INVALID_PARAMETER},
  };
  for (const auto &C : Cases) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(Bs->CreateEvent(C.Type, C.Tpl, Notify, nullptr, &E), C.Expected) << C.What;
    // The handle must agree with the status: set on success, still null after a refusal.
    EXPECT_EQ(E != nullptr, C.Expected == EFI_SUCCESS) << C.What;
  }
}

// The interrupt flag follows TPL_HIGH_LEVEL on the bus the platform seam reads.
TEST(SimStrict, HighLevelTplTurnsInterruptsOffUntilItIsLeft) {
  sim::Board Board;
  EFI_BOOT_SERVICES *Bs = Board.Bs();
  sim::Bus &Bus = Board.Machine();
  ASSERT_TRUE(Bus.InterruptsEnabled());
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_TRUE(Bus.InterruptsEnabled());
  // RaiseTPL returns the level it left, TPL_NOTIFY here, so the first restore leaves
  // TPL_HIGH_LEVEL without going all the way down. That alone must turn interrupts back on.
  const EFI_TPL Notify = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(Bus.InterruptsEnabled());
  Bs->RestoreTPL(Notify);
  EXPECT_TRUE(Bus.InterruptsEnabled());
  Bs->RestoreTPL(Old);
  // The same change in one jump, from the starting level straight to the top and back.
  Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_FALSE(Bus.InterruptsEnabled());
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(Bus.InterruptsEnabled());
  // Below TPL_HIGH_LEVEL the flag stays as the caller set it.
  Bus.SetInterruptsEnabled(false);
  // A restore that does not come from TPL_HIGH_LEVEL must not switch interrupts on, or it would
  // undo what the caller turned off.
  Old = Bs->RaiseTPL(TPL_CALLBACK);
  Bs->RestoreTPL(Old);
  EXPECT_FALSE(Bus.InterruptsEnabled());
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro and Clang through __has_feature. The Clang test is
// nested because a compiler without __has_feature could not parse the call in the same condition.
#define STRICT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRICT_ASAN 1
#endif
#endif
#if defined(STRICT_ASAN)
// With AddressSanitizer the process dies with the sanitizer's own report, so the death test looks
// for its wording.
constexpr const char *kUseAfterExit = "use-after-poison";
#else
// A regular expression, hence the escaped bracket; the address after 0x is left open since it
// differs between runs.
constexpr const char *kUseAfterExit = "AfterExitBootServices\\]: access to 0x";
#endif

// Writes a marker into a pool block, exits boot services and reads the marker back. A failed setup
// step returns 0, which fails both kinds of check: nothing dies, and 0 is not 0x5C.
uint8_t ReadAfterExit(EFI_MEMORY_TYPE Type) {
  sim::Firmware Fw;
  VOID *Block = nullptr;
  if (Fw.BootServices()->AllocatePool(Type, 16, &Block) != EFI_SUCCESS) {
    return 0;
  }
  static_cast<uint8_t *>(Block)[3] = 0x5C;
  if (Fw.ExitBootServicesNow() != EFI_SUCCESS) {
    return 0;
  }
  // The volatile read keeps the compiler from replacing the access with the known 0x5C. It happens
  // while Fw is still alive, so the exit is what decides whether the block can be reached, not the
  // firmware's destruction.
  const uint8_t Value = static_cast<volatile uint8_t *>(Block)[3];
  return Value;
}

// Boot-services and loader memory is gone after ExitBootServices: a use
// stops the test with a message naming it. Runtime memory stays.
TEST(SimStrictDeathTest, BootServicesMemoryIsInaccessibleAfterExitBootServices) {
  // This style starts the test program afresh for each death check instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each call dies in a child process and builds its own firmware, so the later checks are
  // unaffected.
  EXPECT_DEATH(ReadAfterExit(EfiBootServicesData), kUseAfterExit);
  EXPECT_DEATH(ReadAfterExit(EfiLoaderData), kUseAfterExit);
  // These two run in the test process itself: surviving memory must still hold the marker.
  EXPECT_EQ(ReadAfterExit(EfiRuntimeServicesData), 0x5C);
  EXPECT_EQ(ReadAfterExit(EfiACPIMemoryNVS), 0x5C);
}

}  // namespace
