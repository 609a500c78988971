// Variable service selection and the shared list, called directly on the
// simulated firmware: the SMM paths with a small SMM system table of the
// test's own, ExitBootServices, and the failure paths of the shared list.
#include <gtest/gtest.h>

#include <vector>

#include "core/driver_globals.h"
#include "entry/entry.h"
#include "platform/shared_list.h"
#include "platform/variable_service.h"
#include "sim/uefi_core/firmware.h"

namespace {

// Held as constexpr objects because the GUID macros only give initializers, while the calls below
// need an address or a reference. The EFI prototypes take a non-const EFI_GUID *, hence the
// const_casts.
constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE2_PROTOCOL_GUID;
constexpr EFI_GUID kSmmVariableGuid = SMM_VARIABLE_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kSharedListGuid = SHARED_LIST_PROTOCOL_GUID;

// SMM as the variable step sees it: InSmm, GetSmstLocation and the two SMST
// services it calls.
struct SmmWorld {
  // The services below are plain static functions that get no SmmWorld argument, so they reach the
  // test's state through this pointer. One SmmWorld may exist at a time: the constructor sets it
  // and the destructor clears it.
  static SmmWorld *current;
  bool variable_installed = false;
  // Stands for the service by address only; SmmLocate hands out &variable_service and nothing here
  // reads the int.
  int variable_service = 0;
  std::vector<std::pair<EFI_SMM_NOTIFY_FN, VOID *>> notifies;  // live registrations
  unsigned unhooks = 0;
  // Zeroed, so an SMST service other than the two set in the constructor is a null function
  // pointer.
  EFI_SMM_SYSTEM_TABLE2 smst{};
  EFI_SMM_BASE2_PROTOCOL base{InSmm, GetSmst};

  SmmWorld() {
    current = this;
    smst.SmmLocateProtocol = SmmLocate;
    smst.SmmRegisterProtocolNotify = SmmNotify;
  }
  ~SmmWorld() { current = nullptr; }

  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
    *InSmram = TRUE;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
    *Smst = &current->smst;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SmmLocate(EFI_GUID *Protocol, VOID *, VOID **Interface) {
    // Both must hold, the right GUID and the installed flag. A test can therefore start with the
    // service missing and turn it up later through InstallVariableService.
    if (!sim::GuidEquals(*Protocol, kSmmVariableGuid) || !current->variable_installed) {
      *Interface = nullptr;
      return EFI_NOT_FOUND;
    }
    *Interface = &current->variable_service;
    return EFI_SUCCESS;
  }
  // The PI rule: a NULL function with a known registration unhooks it.
  static EFI_STATUS EFIAPI SmmNotify(const EFI_GUID *, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
    // Registration works both ways: with a function it receives a new token, with a NULL function
    // it is read to find the entry to remove. An unknown token gives EFI_NOT_FOUND and leaves
    // unhooks as it was, so the counter shows successful removals only.
    auto &n = current->notifies;
    if (Function == nullptr) {
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (it->second == *Registration) {
          n.erase(it);
          current->unhooks++;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    // Only the addresses serve as tokens. The first registration gets &tokens[0] because the list
    // is still empty when the index is taken, before push_back.
    static int tokens[8];
    *Registration = &tokens[n.size() % 8];
    n.push_back({Function, *Registration});
    return EFI_SUCCESS;
  }
  // Installs the variable service and runs the notifications, as SMM does.
  void InstallVariableService() {
    // Set before the notifications run, so a handler that calls SmmLocate already finds the
    // service. The loop goes over a copy, which lets a handler register or unhook without
    // invalidating the iteration.
    variable_installed = true;
    for (auto [fn, reg] : std::vector(notifies))
      EXPECT_EQ(fn(&kSmmVariableGuid, &variable_service, nullptr), EFI_SUCCESS);
  }
};
SmmWorld *SmmWorld::current = nullptr;

class PlatformState : public ::testing::Test {
 protected:
  // Each test gets a new fixture and with it new firmware tables, so the stored ones have to be
  // replaced before the code under test runs.
  void SetUp() override { StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable()); }
  void TearDown() override { EXPECT_TRUE(fw_.Faults().empty()) << fw_.FaultReport(); }
  // Publishing the SMM base protocol is what puts a test in SMM; without this call the lookup
  // finds no such protocol. It must come before VariableServiceInit or SharedListInit. A failed
  // ASSERT here ends only this helper, not the calling test.
  void EnterSmm() {
    ASSERT_EQ(fw_.BootServices()->InstallProtocolInterface(&smm_handle_, const_cast<EFI_GUID *>(&kSmmBaseGuid),
                                                           EFI_NATIVE_INTERFACE, &smm_.base),
              EFI_SUCCESS);
  }
  // Counts live events of the ExitBootServices group that the driver side created. The Group
  // pointer is tested before it is dereferenced, as events may have no group.
  size_t GroupEvents() {
    size_t n = 0;
    for (const auto &e : fw_.LiveEvents()) {
      if (!e.FirmwareOwned && e.Group && sim::GuidEquals(*e.Group, sim::kEventGroupExitBootServices)) n++;
    }
    return n;
  }
  sim::Firmware fw_;
  SmmWorld smm_;
  EFI_HANDLE smm_handle_ = nullptr;
};

TEST_F(PlatformState, OutsideSmmExitBootServicesMarksRuntimeAndTheTearDownClosesNothingTwice) {
  EXPECT_EQ(VariableServiceInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(GroupEvents(), 1u);
  EXPECT_EQ(VariableServiceAtRuntime(), FALSE);
  ASSERT_EQ(fw_.ExitBootServicesNow(), EFI_SUCCESS);
  EXPECT_EQ(VariableServiceAtRuntime(), TRUE);
  // VariableServiceExit is not called in this test, so the single CloseEvent happened on the way
  // through ExitBootServices: one live event before, none after.
  EXPECT_EQ(GroupEvents(), 0u);
  EXPECT_EQ(fw_.Count("CloseEvent"), 1u);
}

TEST_F(PlatformState, TheTearDownClosesTheEventAndASecondRunDoesNothing) {
  EXPECT_EQ(VariableServiceInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(VariableServiceExit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  // The second call must notice that the event is already closed. It still returns success, and
  // the CloseEvent count stays at 1.
  EXPECT_EQ(VariableServiceExit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(GroupEvents(), 0u);
  EXPECT_EQ(fw_.Count("CloseEvent"), 1u);
  // Boot-service image in this process: nothing is registered for conversion.
  EXPECT_EQ(fw_.Count("AC.RegisterAddress"), 0u);
}

TEST_F(PlatformState, InSmmAMissingVariableServiceIsPickedUpByTheNotification) {
  EnterSmm();
  // A missing service is no error for the initialization; it leaves one notification behind and
  // succeeds. The ExitBootServices event belongs to the path outside SMM, so neither a live group
  // event nor a CreateEventEx call may show up.
  EXPECT_EQ(VariableServiceInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(smm_.notifies.size(), 1u);
  EXPECT_EQ(GroupEvents(), 0u);
  EXPECT_EQ(fw_.Count("CreateEventEx"), 0u);
  smm_.InstallVariableService();
  EXPECT_EQ(smm_.notifies.size(), 1u);  // stays registered
  // The tear-down unhooks it, so nothing calls into an unloaded image.
  EXPECT_EQ(VariableServiceExit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(smm_.notifies.empty());
  EXPECT_EQ(smm_.unhooks, 1u);
  EXPECT_EQ(VariableServiceExit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(smm_.unhooks, 1u);
}

TEST_F(PlatformState, InSmmWithTheServiceInstalledNoNotificationIsRegistered) {
  EnterSmm();
  // Has to be set before the initialization: SmmLocate then succeeds at once, no notification is
  // needed, and the tear-down has nothing to unhook.
  smm_.variable_installed = true;
  EXPECT_EQ(VariableServiceInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_TRUE(smm_.notifies.empty());
  EXPECT_EQ(VariableServiceExit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(smm_.unhooks, 0u);
}

TEST_F(PlatformState, InSmmTheSharedListIsNeitherLookedUpNorPublished) {
  EnterSmm();
  // Drops the calls logged so far, so the LocateProtocol count of 1 below belongs to
  // SharedListInit alone.
  fw_.ClearCallLog();
  // Success with a null SharedListHead is a valid outcome in SMM, so users of the head cannot take
  // a good status as proof of a list.
  EXPECT_EQ(SharedListInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(SharedListHead, nullptr);
  EXPECT_EQ(fw_.Count("LocateProtocol"), 1u);  // the SMM base protocol only
  EXPECT_TRUE(fw_.HandlesWith(kSharedListGuid).empty());
}

TEST_F(PlatformState, SharedListFailuresPublishNothingAndKeepNoBlock) {
  fw_.FailAllocation(1);
  EXPECT_EQ(SharedListInit(nullptr, fw_.SystemTable()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SharedListHead, nullptr);
  // The allocation succeeds this time and the publishing fails, so the block already exists and
  // must be given back. The empty leak report below is what proves that.
  fw_.FailService("InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SharedListInit(nullptr, fw_.SystemTable()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SharedListHead, nullptr);
  EXPECT_TRUE(fw_.HandlesWith(kSharedListGuid).empty());
  EXPECT_EQ(fw_.LeakReport(), "");
  // Then it works, and the next call shares the published head.
  EXPECT_EQ(SharedListInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  SHARED_LIST_HEAD *head = SharedListHead;
  ASSERT_NE(head, nullptr);
  // An empty list is circular: the head's forward link points at the head itself.
  EXPECT_EQ(head->ForwardLink, head);
  EXPECT_EQ(SharedListInit(nullptr, fw_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(SharedListHead, head);
  EXPECT_EQ(fw_.HandlesWith(kSharedListGuid).size(), 1u);
  // The published interface is the pool block itself, so it is uninstalled before it is freed; the
  // other order would leave a handle pointing at released memory.
  EXPECT_EQ(fw_.BootServices()->UninstallProtocolInterface(fw_.HandlesWith(kSharedListGuid)[0],
                                                           const_cast<EFI_GUID *>(&kSharedListGuid), head),
            EFI_SUCCESS);
  EXPECT_EQ(fw_.BootServices()->FreePool(head), EFI_SUCCESS);
}

}  // namespace
