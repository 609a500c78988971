// SMM in the simulated firmware: the SMM base protocol, the SMST with its own
// protocol database and SMRAM pool, SMI handlers, and SMM images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/services/smm.h"
#include "support/fault_check.h"
#include "tests/modules/sim_test_module.h"

namespace {

// These tests drive the simulated SMM core through the tables firmware code would use, and compare
// the result with what the simulator objects report. The fixture builds a firmware and puts the
// SMM core on top of it, then keeps the boot services, the SMST and the base protocol at hand. A
// `sim::Smm::Scope` puts the code in its block inside SMM, and most SMST calls are made within
// one. `Trigger` is called from outside and enters SMM for the handlers itself. Misuse is recorded
// as a fault in the firmware object, so tests check both the returned status and the fault list.
constexpr EFI_GUID kBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kTestModuleGuid = SIM_TEST_MODULE_PROTOCOL_GUID;
// The three GUIDs differ in their last byte alone, so a comparison that stops early would confuse
// them. The first names a protocol or table, the other two name SMI handler types.
constexpr EFI_GUID kProtoA = EFI_GUID_INIT(0x5D3A0C11, 0x2B44, 0x4C55, 0x86, 0x77, 0x10, 0x20, 0x30, 0x40, 0x50, 0x01);
constexpr EFI_GUID kTypeA = EFI_GUID_INIT(0x5D3A0C11, 0x2B44, 0x4C55, 0x86, 0x77, 0x10, 0x20, 0x30, 0x40, 0x50, 0x02);
constexpr EFI_GUID kTypeB = EFI_GUID_INIT(0x5D3A0C11, 0x2B44, 0x4C55, 0x86, 0x77, 0x10, 0x20, 0x30, 0x40, 0x50, 0x03);

// The boot service and SMST prototypes used here take a non-const `EFI_GUID *`, hence the cast for
// constants that callees only read.
EFI_GUID *G(const EFI_GUID &Guid) { return const_cast<EFI_GUID *>(&Guid); }

class SimSmm : public ::testing::Test {
 protected:
  BOOLEAN AskInSmm() {
    // Starts at 2, neither TRUE nor FALSE, so a call that reports success without writing its
    // answer fails either comparison.
    BOOLEAN In = 2;
    EXPECT_EQ(Base2->InSmm(Base2, &In), EFI_SUCCESS);
    return In;
  }

  // Declaration order matters: members are built top to bottom, so the firmware exists before the
  // SMM core that refers to it, and both exist before the three pointers are fetched. Destruction
  // runs the other way round.
  sim::Firmware Fw;
  sim::Smm Smm{Fw};
  EFI_BOOT_SERVICES *Bs = Fw.BootServices();
  EFI_SMM_SYSTEM_TABLE2 *Smst = Smm.Smst();
  EFI_SMM_BASE2_PROTOCOL *Base2 = Smm.Base2();
};

TEST_F(SimSmm, Base2IsInTheBootServiceDatabaseAndReportsSmmExactlyInside) {
  VOID *Found = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(G(kBase2Guid), nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Base2);
  EXPECT_EQ(AskInSmm(), FALSE);
  EFI_SMM_SYSTEM_TABLE2 *Table = nullptr;
  EXPECT_EQ(Base2->GetSmstLocation(Base2, &Table), EFI_UNSUPPORTED);
  // The refused call must leave the output alone; the same variable receives the table once inside
  // SMM.
  EXPECT_EQ(Table, nullptr);
  {
    // SMM lasts as long as this object: its destructor leaves SMM at the closing brace, which the
    // checks after the block confirm.
    sim::Smm::Scope InSmm;
    EXPECT_EQ(AskInSmm(), TRUE);
    EXPECT_EQ(Base2->GetSmstLocation(Base2, &Table), EFI_SUCCESS);
    EXPECT_EQ(Table, Smst);
    EXPECT_EQ(Base2->GetSmstLocation(Base2, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Base2->InSmm(Base2, nullptr), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(AskInSmm(), FALSE);
  EXPECT_FALSE(Fw.InSmm());
}

TEST_F(SimSmm, TheSmstHasItsHeaderAndEveryUnprovidedSlotFailsByName) {
  EXPECT_EQ(Smst->Hdr.Signature, 0x54534D53u);
  EXPECT_EQ(Smst->Hdr.Revision, 0x0001000Au);
  EXPECT_EQ(Smst->Hdr.HeaderSize, 0xF0u);
  EXPECT_EQ(Smst->NumberOfCpus, 1u);
  ASSERT_NE(Smst->CpuSaveStateSize, nullptr);
  EXPECT_EQ(Smst->CpuSaveStateSize[0], 0x400u);
  // Every member holds a function, so nothing jumps through NULL.
  const auto *Slots = reinterpret_cast<void *const *>(&Smst->SmmInstallConfigurationTable);
  // Walks adjacent function pointers as an array. Ten is one for the configuration table function,
  // four inside the embedded `SmmIo` and five from `SmmAllocatePool` on. The data members that
  // follow, such as `NumberOfCpus`, are why the remaining functions need a second walk.
  for (size_t N = 0; N < 10; N++) {  // SmmInstallConfigurationTable .. SmmStartupThisAp
    EXPECT_NE(Slots[N], nullptr) << N;
  }
  const auto *Tail = reinterpret_cast<void *const *>(&Smst->SmmInstallProtocolInterface);
  for (size_t N = 0; N < 9; N++) {  // SmmInstallProtocolInterface .. SmiHandlerUnRegister
    EXPECT_NE(Tail[N], nullptr) << N;
  }

  sim::Smm::Scope InSmm;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINT32 Value = 0;
  EXPECT_EQ(Smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &Pages), EFI_UNSUPPORTED);
  EXPECT_EQ(Smst->SmmFreePages(0x1000, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(Smst->SmmStartupThisAp(nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Smst->SmmIo.Io.Read(&Smst->SmmIo, SMM_IO_UINT32, 0xCF8, 1, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Smst->SmmIo.Mem.Write(&Smst->SmmIo, SMM_IO_UINT32, 0x1000, 1, &Value), EFI_UNSUPPORTED);
  // The log keeps call order and spells nested members with their full path, so the order of the
  // five calls above has to match this list.
  EXPECT_EQ(Fw.UnimplementedCalls(),
            (std::vector<std::string>{"SMM.SmmAllocatePages", "SMM.SmmFreePages", "SMM.SmmStartupThisAp",
                                      "SMM.SmmIo.Io.Read", "SMM.SmmIo.Mem.Write"}));
}

TEST_F(SimSmm, PoolComesFromSmramAndOnlyInRuntimeTypes) {
  sim::Smm::Scope InSmm;
  const struct {
    EFI_MEMORY_TYPE Type;
    EFI_STATUS Expected;
  } Cases[] = {
      {EfiRuntimeServicesData, EFI_SUCCESS},        {EfiRuntimeServicesCode, EFI_SUCCESS},
      {EfiBootServicesData, EFI_INVALID_PARAMETER}, {EfiConventionalMemory, EFI_INVALID_PARAMETER},
      {EfiMaxMemoryType, EFI_INVALID_PARAMETER},
  };
  // Each accepted type goes through allocation and release within its own pass, so the block count
  // must go 0, 1, 0 and the next pass starts from an empty pool.
  for (const auto &C : Cases) {
    VOID *Block = nullptr;
    ASSERT_EQ(Smst->SmmAllocatePool(C.Type, 24, &Block), C.Expected) << C.Type;
    if (C.Expected != EFI_SUCCESS) {
      continue;
    }
    const uint64_t At = reinterpret_cast<uintptr_t>(Block);
    EXPECT_TRUE(Smm.OverlapsSmram(At, 24));
    // The first comparison guards the subtraction: an address below the arena would otherwise wrap
    // to a huge offset.
    EXPECT_FALSE(At >= Fw.ArenaBase() && At - Fw.ArenaBase() < Fw.ArenaBytes());  // not boot-service memory
    // The end of the block must lie below 4 GiB, not just its start.
    EXPECT_LT(At + 24, 1ull << 32);
    EXPECT_EQ(Smm.SmramPoolBlocks(), 1u);
    EXPECT_EQ(Smst->SmmFreePool(Block), EFI_SUCCESS);
    EXPECT_EQ(Smm.SmramPoolBlocks(), 0u);
  }
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  // The type and the output pointer are both valid here, so the 1 TiB size is what makes the
  // request fail. Running out of memory is an ordinary status and adds no fault, as the last check
  // shows.
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 1ull << 40, reinterpret_cast<VOID **>(&Smst)),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fw.Faults().empty()) << Fw.FaultReport();
}

TEST_F(SimSmm, BadSmramFreesAndCallsOutsideSmmAreFaults) {
  Fw.ExpectFault(sim::FaultKind::BadFree);
  Fw.ExpectFault(sim::FaultKind::CallerError);
  VOID *Block = nullptr;
  {
    sim::Smm::Scope InSmm;
    ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Block), EFI_SUCCESS);
    EXPECT_EQ(Smst->SmmFreePool(Block), EFI_SUCCESS);
    // First of two bad frees: the block has already gone back to the pool.
    EXPECT_EQ(Smst->SmmFreePool(Block), EFI_INVALID_PARAMETER);
    VOID *Dxe = nullptr;
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &Dxe), EFI_SUCCESS);
    // Second bad free: a live block, but from the boot-service pool. The refusal must not disturb
    // it, since its rightful owner frees it successfully on the next line.
    EXPECT_EQ(Smst->SmmFreePool(Dxe), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bs->FreePool(Dxe), EFI_SUCCESS);
  }
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::BadFree).size(), 2u);
  EXPECT_TRUE(Fw.FaultsOf(sim::FaultKind::CallerError).empty());
  VOID *Interface = nullptr;
  // Nothing installs this protocol here, so the status looks like an ordinary miss. Only the fault
  // record shows that the call came from outside SMM.
  EXPECT_EQ(Smst->SmmLocateProtocol(G(kProtoA), nullptr, &Interface), EFI_NOT_FOUND);
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError).size(), 1u);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError)[0].Message, "SMM.SmmLocateProtocol called outside SMM");
}

// SMM code may use boot services at its entry and at SMM ready-to-lock;
// once SMM is locked a boot service called from SMM is a fault, while code
// outside SMM goes on using them.
TEST_F(SimSmm, OnceLockedABootServiceCalledFromSmmIsAFault) {
  Fw.ExpectFault(sim::FaultKind::CallerError);
  VOID *Interface = nullptr;
  {
    sim::Smm::Scope InSmm;
    EXPECT_EQ(Bs->LocateProtocol(G(kBase2Guid), nullptr, &Interface), EFI_SUCCESS);
  }
  EXPECT_TRUE(Fw.FaultsOf(sim::FaultKind::CallerError).empty());
  Smm.Lock();
  EXPECT_TRUE(Smm.Locked());
  // Locking alone changes nothing for code outside SMM, so the fault list must still be empty
  // after this call.
  EXPECT_EQ(Bs->LocateProtocol(G(kBase2Guid), nullptr, &Interface), EFI_SUCCESS);
  EXPECT_TRUE(Fw.FaultsOf(sim::FaultKind::CallerError).empty());
  VOID *Block = nullptr;
  {
    sim::Smm::Scope InSmm;
    // The one call that breaks the rule. It still succeeds: the fault is recorded beside the
    // result and does not replace it, so a test that looked at the status alone would miss it.
    EXPECT_EQ(Bs->LocateProtocol(G(kBase2Guid), nullptr, &Interface), EFI_SUCCESS);
    ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Block), EFI_SUCCESS);  // SMM's own: fine
    EXPECT_EQ(Smst->SmmFreePool(Block), EFI_SUCCESS);
  }
  // Exactly one fault also proves that the two SMST pool calls after the lock were not counted.
  ASSERT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError).size(), 1u);
  EXPECT_EQ(Fw.FaultsOf(sim::FaultKind::CallerError)[0].Message,
            "LocateProtocol called from SMM code after SMM was locked");
}

// What the latest notification delivered, plus a running count of calls.
struct NotifySeen {
  int Calls = 0;
  EFI_GUID Protocol{};
  VOID *Interface = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool InSmm = false;
};
// Global because the notify function is a plain function pointer with no context argument. It
// outlives a single test, so a test using it has to reset it first.
NotifySeen gSeen;

EFI_STATUS EFIAPI RecordNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  gSeen.Calls++;
  // Copies the GUID itself, so the later comparison does not depend on how long the caller's
  // pointer stays valid.
  gSeen.Protocol = *Protocol;
  gSeen.Interface = Interface;
  gSeen.Handle = Handle;
  // A free function cannot reach the fixture's members, so it asks for the current firmware
  // instead.
  gSeen.InSmm = sim::Firmware::Current()->InSmm();
  return EFI_SUCCESS;
}

// The notify function runs when the protocol is installed, not for what was
// there before, and a NULL function unhooks the registration.
TEST_F(SimSmm, ProtocolNotifyRunsAtInstallationInSmm) {
  gSeen = {};
  // Only the addresses matter: three distinct pointers that stand for interfaces and are never
  // read through.
  static int Earlier, Later, Last;
  EFI_HANDLE First = nullptr;
  ASSERT_EQ(Smm.InstallProtocol(&First, kProtoA, &Earlier), EFI_SUCCESS);
  sim::Smm::Scope InSmm;
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&kProtoA, RecordNotify, &Registration), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 0);

  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H, G(kProtoA), EFI_NATIVE_INTERFACE, &Later), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 1);
  EXPECT_TRUE(sim::GuidEquals(gSeen.Protocol, kProtoA));
  EXPECT_EQ(gSeen.Interface, &Later);
  // `H` was null going in, so the installation created the handle, and the notification must
  // already carry that new value.
  EXPECT_EQ(gSeen.Handle, H);
  EXPECT_TRUE(gSeen.InSmm);
  // The registration also hands out what it saw installed, once.
  VOID *Found = nullptr;
  EXPECT_EQ(Smst->SmmLocateProtocol(G(kProtoA), Registration, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Later);
  EXPECT_EQ(Smst->SmmLocateProtocol(G(kProtoA), Registration, &Found), EFI_NOT_FOUND);
  // Without a registration the lookup searches the whole database and returns the oldest
  // installation, although the registration has nothing left to give.
  EXPECT_EQ(Smst->SmmLocateProtocol(G(kProtoA), nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Earlier);
  EXPECT_EQ(Smst->SmmHandleProtocol(H, G(kProtoA), &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Later);
  // Nothing of this is in the boot-service database.
  EXPECT_TRUE(Fw.HandlesWith(kProtoA).empty());
  // Handles are listed in installation order, including the one installed before the notification
  // was registered.
  EXPECT_EQ(Smm.HandlesWith(kProtoA), (std::vector<EFI_HANDLE>{First, H}));

  EXPECT_EQ(Smst->SmmRegisterProtocolNotify(&kProtoA, nullptr, &Registration), EFI_SUCCESS);
  // The first call removed the registration, so a second removal finds nothing.
  EXPECT_EQ(Smst->SmmRegisterProtocolNotify(&kProtoA, nullptr, &Registration), EFI_NOT_FOUND);
  EFI_HANDLE H2 = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&H2, G(kProtoA), EFI_NATIVE_INTERFACE, &Last), EFI_SUCCESS);
  // Still 1 after a third installation, which shows that the unhooked function was not called.
  EXPECT_EQ(gSeen.Calls, 1);
  EXPECT_EQ(Smst->SmmUninstallProtocolInterface(H2, G(kProtoA), &Last), EFI_SUCCESS);
  // This protocol was the only one on `H2`, so removing it ends the handle too, and the lookup
  // reports a bad handle, not a missing protocol.
  EXPECT_EQ(Smst->SmmHandleProtocol(H2, G(kProtoA), &Found), EFI_INVALID_PARAMETER);
}

struct HandlerCase {
  // Becomes part of the generated test name, so it must be unique and limited to letters, digits
  // and underscores.
  const char *Name;
  std::vector<EFI_STATUS> Results;  // of the type-A handlers, in registration order
  EFI_STATUS Expected;
  // How many type-A handlers are expected to run before dispatch ends.
  size_t Ran;
};

class SmiDispatch : public SimSmm, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(SmiDispatch, HandlersOfTheTypeRunInOrderUntilOneEndsIt) {
  std::vector<size_t> Ran;
  std::vector<bool> InSmm;
  for (size_t N = 0; N < GetParam().Results.size(); N++) {
    EFI_HANDLE Dispatch = nullptr;
    // `N` is captured by value because each handler needs its own index. The vectors are captured
    // by reference and are still alive when `Trigger` runs the handlers below.
    ASSERT_EQ(Smm.RegisterHandler(
                  &kTypeA,
                  [&, N](EFI_HANDLE, const VOID *, VOID *, UINTN *) {
                    Ran.push_back(N);
                    InSmm.push_back(Fw.InSmm());
                    return GetParam().Results[N];
                  },
                  &Dispatch),
              EFI_SUCCESS);
  }
  bool OtherRan = false;
  EFI_HANDLE Other = nullptr;
  // This handler would return success, so dispatch that ignored the type would show up both in the
  // flag and, with no type-A handler, in the status.
  ASSERT_EQ(Smm.RegisterHandler(
                &kTypeB,
                [&](EFI_HANDLE, const VOID *, VOID *, UINTN *) {
                  OtherRan = true;
                  return EFI_SUCCESS;
                },
                &Other),
            EFI_SUCCESS);
  UINTN Size = 0;
  EXPECT_EQ(Smm.Trigger(&kTypeA, nullptr, nullptr, &Size), GetParam().Expected);
  EXPECT_EQ(Ran.size(), GetParam().Ran);
  // Each recorded index must equal its position, which proves registration order with no gaps or
  // repeats.
  for (size_t N = 0; N < Ran.size(); N++) {
    EXPECT_EQ(Ran[N], N);
    EXPECT_TRUE(InSmm[N]);
  }
  EXPECT_FALSE(OtherRan);
  EXPECT_FALSE(Fw.InSmm());
}

// A pending warning means "not mine" and dispatch goes on: pending then success runs two handlers
// and gives success. Quiesced counts as handled but does not stop dispatch, so quiesced then
// pending also gives success after two. Success and `EFI_INTERRUPT_PENDING` end it at once, the
// latter being passed back to the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmiDispatch,
    ::testing::Values(
        HandlerCase{"NoHandler", {}, EFI_NOT_FOUND, 0},
        HandlerCase{"FirstHandles", {EFI_SUCCESS, EFI_SUCCESS}, EFI_SUCCESS, 1},
        HandlerCase{"PendingThenHandled", {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_SUCCESS}, EFI_SUCCESS, 2},
        HandlerCase{"QuiescedCarriesOn",
                    {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_WARN_INTERRUPT_SOURCE_PENDING},
                    EFI_SUCCESS,
                    2},
        HandlerCase{
            "NobodyHandles", {EFI_WARN_INTERRUPT_SOURCE_PENDING, EFI_WARN_INTERRUPT_SOURCE_PENDING}, EFI_NOT_FOUND, 2},
        HandlerCase{"InterruptPendingStops", {EFI_INTERRUPT_PENDING, EFI_SUCCESS}, EFI_INTERRUPT_PENDING, 1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Inverts the first byte so that each run is visible, and a second run would restore the old
// value. Without a usable buffer it declines, leaving the interrupt to other handlers.
EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize < 1) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  static_cast<uint8_t *>(CommBuffer)[0] ^= 0xFF;
  return EFI_SUCCESS;
}

// Handlers registered through the SMST run from SmiManage and from an SMI,
// also after ExitBootServices; unregistering stops them.
TEST_F(SimSmm, SmstHandlersRunThroughSmiManageAndAnSmi) {
  EFI_HANDLE Dispatch = nullptr;
  {
    sim::Smm::Scope InSmm;
    ASSERT_EQ(Smst->SmiHandlerRegister(EchoHandler, &kTypeA, &Dispatch), EFI_SUCCESS);
    // The failed registration must not overwrite `Dispatch`, because the handle from the
    // successful one is needed for unregistering below.
    EXPECT_EQ(Smst->SmiHandlerRegister(nullptr, &kTypeA, &Dispatch), EFI_INVALID_PARAMETER);
    uint8_t Byte = 0x0F;
    UINTN Size = 1;
    EXPECT_EQ(Smst->SmiManage(&kTypeA, nullptr, &Byte, &Size), EFI_SUCCESS);
    EXPECT_EQ(Byte, 0xF0);
    // A null type addresses root handlers only; the type-A handler is not a fallback.
    EXPECT_EQ(Smst->SmiManage(nullptr, nullptr, &Byte, &Size), EFI_NOT_FOUND);  // no root handler
  }
  ASSERT_EQ(Fw.ExitBootServicesNow(), EFI_SUCCESS);
  uint8_t Byte = 0x01;
  UINTN Size = 1;
  EXPECT_EQ(Smm.Trigger(&kTypeA, nullptr, &Byte, &Size), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0xFE);
  EXPECT_EQ(Smm.HandlerCount(&kTypeA), 1u);
  {
    sim::Smm::Scope InSmm;
    EXPECT_EQ(Smst->SmiHandlerUnRegister(Dispatch), EFI_SUCCESS);
    EXPECT_EQ(Smst->SmiHandlerUnRegister(Dispatch), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Smm.Trigger(&kTypeA, nullptr, &Byte, &Size), EFI_NOT_FOUND);
  // Unchanged from the previous SMI: had the handler run again, 0xFE would have turned back into
  // 0x01.
  EXPECT_EQ(Byte, 0xFE);
}

// A handler may unregister itself and the handlers after it while it runs.
TEST_F(SimSmm, AHandlerMayUnregisterWhileDispatching) {
  // Captured by reference, because neither handle has its final value when the first lambda is
  // created. Both are filled in by the time `Trigger` runs it.
  EFI_HANDLE First = nullptr, Second = nullptr;
  int SecondRan = 0;
  ASSERT_EQ(Smm.RegisterHandler(
                &kTypeA,
                [&](EFI_HANDLE Self, const VOID *, VOID *, UINTN *) {
                  EXPECT_EQ(Self, First);
                  EXPECT_EQ(Smm.UnregisterHandler(Self), EFI_SUCCESS);
                  // Removes a handler whose turn has not come yet. Returning pending afterwards
                  // keeps dispatch going, so only the removal can stop the second handler from
                  // running. With nobody claiming the interrupt, the result is `EFI_NOT_FOUND`.
                  EXPECT_EQ(Smm.UnregisterHandler(Second), EFI_SUCCESS);
                  return EFI_WARN_INTERRUPT_SOURCE_PENDING;
                },
                &First),
            EFI_SUCCESS);
  ASSERT_EQ(Smm.RegisterHandler(
                &kTypeA,
                [&](EFI_HANDLE, const VOID *, VOID *, UINTN *) {
                  SecondRan++;
                  return EFI_SUCCESS;
                },
                &Second),
            EFI_SUCCESS);
  EXPECT_EQ(Smm.Trigger(&kTypeA, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(SecondRan, 0);
  EXPECT_EQ(Smm.HandlerCount(&kTypeA), 0u);
}

TEST_F(SimSmm, OverlapsSmramNeverWraps) {
  const EFI_SMRAM_DESCRIPTOR Range = Smm.SmramRanges().at(0);
  const uint64_t Base = Range.PhysicalStart, Size = Range.PhysicalSize;
  EXPECT_EQ(Range.CpuStart, Base);
  EXPECT_GE(Size, 1ull << 20);
  // Ranges are half-open: 16 bytes from `Base - 16` stop just short, 17 touch the first byte. Zero
  // bytes at `Base` still count as overlapping. The huge lengths catch a plain end computation:
  // `Base - 1` plus `~0ull` wraps to `Base - 2`, which looks as if it ended below SMRAM, yet the
  // range covers it.
  const struct {
    uint64_t Address, Bytes;
    bool Overlaps;
  } Cases[] = {
      {Base - 16, 16, false},     {Base - 16, 17, true},   {Base, 0, true},
      {Base + Size - 1, 1, true}, {Base + Size, 1, false}, {Base + Size, ~0ull, false},
      {0, ~0ull, true},           {Base - 1, ~0ull, true}, {~0ull, ~0ull, false},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(Smm.OverlapsSmram(C.Address, C.Bytes), C.Overlaps) << std::hex << C.Address << " " << C.Bytes;
  }
}

TEST_F(SimSmm, ConfigurationTablesLiveInTheSmst) {
  sim::Smm::Scope InSmm;
  static int Table, Other;
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, &Table, sizeof Table), EFI_SUCCESS);
  ASSERT_EQ(Smst->NumberOfTableEntries, 1u);
  // The array of entries must lie in SMRAM, while each entry keeps the caller's own table pointer,
  // here to ordinary static data.
  EXPECT_TRUE(Smm.OverlapsSmram(reinterpret_cast<uintptr_t>(Smst->SmmConfigurationTable), 1));
  EXPECT_EQ(Smst->SmmConfigurationTable[0].VendorTable, &Table);
  // Installing under a GUID already present replaces the entry, so the count stays at 1. A null
  // table removes it, and removing it again finds nothing.
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, &Other, sizeof Other), EFI_SUCCESS);
  ASSERT_EQ(Smst->NumberOfTableEntries, 1u);
  EXPECT_EQ(Smst->SmmConfigurationTable[0].VendorTable, &Other);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(Smst->NumberOfTableEntries, 0u);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, &kProtoA, nullptr, 0), EFI_NOT_FOUND);
  EXPECT_EQ(Smst->SmmInstallConfigurationTable(Smst, nullptr, &Table, 4), EFI_INVALID_PARAMETER);
}

// The same module loaded twice, once as a boot-service driver and once as an
// SMM driver, sees InSmm as a combined driver on a real board does.
TEST_F(SimSmm, TheSameModuleLoadsAsADxeAndAsAnSmmImage) {
  // Loading and starting are separate steps because the load options have to be in place before
  // the entry point runs. The module's interface is then looked up on its image handle in the
  // boot-service database, for both kinds of image.
  auto LoadAs = [&](sim::ImageKind Kind) {
    sim::ModuleOptions Options;
    Options.Kind = Kind;
    EFI_HANDLE Image = nullptr;
    EXPECT_EQ(Fw.LoadDriverModule(ULD_SIM_TEST_MODULE_PATH, &Image, Options), EFI_SUCCESS);
    auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(Image, kLoadedImageGuid));
    Info->LoadOptions = const_cast<char16_t *>(u"smm");
    EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
    return static_cast<SIM_TEST_MODULE_PROTOCOL *>(Fw.InterfaceOf(Image, kTestModuleGuid));
  };
  SIM_TEST_MODULE_PROTOCOL *Dxe = LoadAs(sim::ImageKind::BootServiceDriver);
  SIM_TEST_MODULE_PROTOCOL *InSmm = LoadAs(sim::ImageKind::SmmDriver);
  ASSERT_NE(Dxe, nullptr);
  ASSERT_NE(InSmm, nullptr);
  EXPECT_EQ(*Dxe->Counter, 2u);
  EXPECT_EQ(*InSmm->Counter, 1u);
  EXPECT_NE(Dxe->Counter, InSmm->Counter);  // each copy has its own data
  // Only the SMM copy published its interface in the SMM database, and it is the same pointer that
  // the boot-service lookup returned.
  ASSERT_EQ(Smm.HandlesWith(kTestModuleGuid).size(), 1u);
  EXPECT_EQ(Smm.InterfaceOf(Smm.HandlesWith(kTestModuleGuid)[0], kTestModuleGuid), InSmm);
  EXPECT_FALSE(Fw.InSmm());
  // The call log tells which calls SMM code made.
  const auto Asks = Fw.Calls("SmmBase2.InSmm");
  // One entry per copy, in loading order, so the first comes from the boot-service driver and the
  // second from the SMM driver.
  ASSERT_EQ(Asks.size(), 2u);
  EXPECT_FALSE(Asks[0].InSmm);
  EXPECT_TRUE(Asks[1].InSmm);
}

// An SMM image that fails leaves its SMM interface behind: the firmware
// reports it, as for boot-service references.
TEST_F(SimSmm, WhatAFailedSmmImageLeavesInSmmIsDangling) {
  Fw.ExpectFault(sim::FaultKind::DanglingReference);
  sim::ModuleOptions Options;
  Options.Kind = sim::ImageKind::SmmDriver;
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Fw.LoadDriverModule(ULD_SIM_TEST_MODULE_PATH, &Image, Options), EFI_SUCCESS);
  auto *Info = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(Image, kLoadedImageGuid));
  // This option makes the module's entry point return an error, after it has installed its SMM
  // interface.
  Info->LoadOptions = const_cast<char16_t *>(u"smmfail");
  EXPECT_EQ(Bs->StartImage(Image, nullptr, nullptr), EFI_DEVICE_ERROR);
  const auto Dangling = Fw.FaultsOf(sim::FaultKind::DanglingReference);
  ASSERT_EQ(Dangling.size(), 1u) << Fw.FaultReport();
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the image
  // details that follow are not compared.
  EXPECT_EQ(Dangling[0].Message.rfind("SMM interface 3B4C9E12-7A55-4F0B-8D21-6E9014C75A3E points into image", 0), 0u);
}

// Does not use the fixture, since that would create the SMM core. Without one, an SMM driver is
// already refused at loading and the base protocol is absent from the boot-service database.
TEST(SimSmmAbsent, AnSmmImageNeedsAnSmmCore) {
  sim::Firmware Fw;
  sim::ModuleOptions Options;
  Options.Kind = sim::ImageKind::SmmDriver;
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(Fw.LoadDriverModule(ULD_SIM_TEST_MODULE_PATH, &Image, Options), EFI_UNSUPPORTED);
  VOID *Base2 = nullptr;
  EXPECT_EQ(Fw.BootServices()->LocateProtocol(G(kBase2Guid), nullptr, &Base2), EFI_NOT_FOUND);
}

}  // namespace
