// Registration of the driver's pointer variables with the platform's address
// conversion service: which image registers, when the service is found, what
// the tear-down and the unload withdraw, and what SetVirtualAddressMap makes
// of the registered variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "sim/services/address_conversion.h"
#include "support/driver_scenario.h"

namespace {

constexpr EFI_GUID kSmmBaseGuid = EFI_SMM_BASE2_PROTOCOL_GUID;

// A stand-in for the SMM base protocol where a test needs InSmm to answer.
BOOLEAN g_in_smm = FALSE;
// Reads g_in_smm at each call, so a test can set the flag before it starts the image and the entry
// gets that answer.
EFI_STATUS EFIAPI FakeInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = g_in_smm;
  return EFI_SUCCESS;
}
// Returns an error and leaves Smst unwritten, so a caller has to look at the status before it uses
// the pointer.
EFI_STATUS EFIAPI FakeGetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) { return EFI_UNSUPPORTED; }
EFI_SMM_BASE2_PROTOCOL g_smm_base = {FakeInSmm, FakeGetSmst};

// Copies eight bytes from a raw address with memcpy, which needs neither alignment nor a matching
// type. The address must still be mapped: a variable inside a driver image can be read only while
// that image is loaded.
uint64_t ReadVariable(uint64_t address) {
  uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof v);
  return v;
}

// Nothing installs the conversion service up front. Each test chooses whether InstallConversion
// runs before or after Start, and that order decides whether the driver finds the service in its
// entry or has to wait for a notification.
class RuntimeRegistration : public test::DriverScenario {
 protected:
  void InstallConversion() { ASSERT_EQ(conversion_.Install(Bs()), EFI_SUCCESS); }

  // Loads through the firmware directly so that the image kind can be set in ModuleOptions. A
  // failed load is recorded as a test failure here, while the status of the start is only
  // returned, since some tests expect EFI_ALREADY_STARTED.
  EFI_STATUS Start(sim::ImageKind kind, EFI_HANDLE *image) {
    sim::ModuleOptions options;
    options.Kind = kind;
    EFI_STATUS status = Fw().LoadDriverModule(ULD_DRIVER_MODULE_PATH, image, options);
    if (EFI_ERROR(status)) {
      ADD_FAILURE() << "LoadDriverModule: " << std::hex << status;
      return status;
    }
    return board_.StartDriver(*image);
  }

  EFI_LOADED_IMAGE_PROTOCOL *Loaded(EFI_HANDLE image) {
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Fw().InterfaceOf(image, test::kLoadedImageGuid));
  }

  // The registered variable holding Value, or 0.
  uint64_t RegisteredHolding(uint64_t value) {
    // The tests have no symbols for the driver's variables, so a variable is recognised by the
    // value it holds, and the first match wins. This works only until the address change rewrites
    // the values, so addresses needed afterwards must be fetched before it.
    for (uint64_t a : conversion_.Registered()) {
      if (ReadVariable(a) == value) return a;
    }
    return 0;
  }

  void TearDown() override {
    EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::CallerError).empty()) << Fw().FaultReport();
    ExpectNoDanglingReferences();
    // The flag is global and outlives the fixture; left TRUE, it would carry over into the next
    // test that installs the fake protocol.
    g_in_smm = FALSE;
  }

  sim::AddressConversion conversion_;
};

TEST_F(RuntimeRegistration, RuntimeImageRegistersTheServicePointerAndTheFixedRegister) {
  InstallConversion();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &image), EFI_SUCCESS);

  const uint64_t service = RegisteredHolding(reinterpret_cast<uintptr_t>(conversion_.Interface()));
  const uint64_t fixed = RegisteredHolding(0xFED30880);
  const uint64_t runtime = RegisteredHolding(reinterpret_cast<uintptr_t>(Fw().RuntimeServices()));
  ASSERT_NE(service, 0u);
  ASSERT_NE(fixed, 0u);
  ASSERT_NE(runtime, 0u);
  // All are module variables of this image.
  EFI_LOADED_IMAGE_PROTOCOL *loaded = Loaded(image);
  const uint64_t base = reinterpret_cast<uintptr_t>(loaded->ImageBase);
  // The range is half open: an address equal to base plus ImageSize already lies outside the
  // image.
  for (uint64_t a : {service, fixed, runtime}) {
    EXPECT_GE(a, base);
    EXPECT_LT(a, base + loaded->ImageSize);
  }
  // The service pointer is registered first, at step 4.
  EXPECT_EQ(conversion_.EverRegistered().front(), service);
  for (const auto &call : Fw().Calls("RegisterProtocolNotify")) {
    EXPECT_EQ(call.Args.find("AddressConversion"), std::string::npos) << "service was there: " << call.Args;
  }
}

TEST_F(RuntimeRegistration, BootServiceImageFindsTheServiceButRegistersNothing) {
  InstallConversion();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::BootServiceDriver, &image), EFI_SUCCESS);
  EXPECT_EQ(Fw().Count("AC.RegisterAddress"), 0u);
  EXPECT_TRUE(conversion_.Registered().empty());
  for (const auto &call : Fw().Calls("RegisterProtocolNotify")) {
    EXPECT_EQ(call.Args.find("AddressConversion"), std::string::npos) << call.Args;
  }
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Fw().Count("AC.UnregisterAddress"), 0u);
}

TEST_F(RuntimeRegistration, ServiceInstalledLaterRegistersOnlyItsOwnPointerAndClosesTheEvent) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &image), EFI_SUCCESS);
  // Taken after the start, so the count includes the driver's waiting event. Installing the
  // service adds one event and the driver closes one, so n + 1 - 1 gives n again.
  const size_t events_before = Fw().LiveEvents().size();
  InstallConversion();

  ASSERT_EQ(conversion_.Registered().size(), 1u);
  EXPECT_EQ(ReadVariable(conversion_.Registered()[0]), reinterpret_cast<uintptr_t>(conversion_.Interface()));
  EXPECT_EQ(RegisteredHolding(0xFED30880), 0u);  // step 7 ran before the service was there
  // The installation added the service's own event; the driver's closed.
  EXPECT_EQ(Fw().LiveEvents().size(), events_before);
  EXPECT_EQ(Fw().Count("CloseEvent"), 1u);

  // The unload withdraws the one registration and closes nothing twice.
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(conversion_.Registered().empty());
  EXPECT_EQ(conversion_.Unregistered().size(), 1u);
}

TEST_F(RuntimeRegistration, FailedEntryWithAPendingLookupClosesItAndWithdrawsNothing) {
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &first), EFI_SUCCESS);
  EXPECT_EQ(Start(sim::ImageKind::RuntimeDriver, &second), EFI_ALREADY_STARTED);
  // The second instance's lookup is gone with it; the first one's still waits.
  InstallConversion();
  // Two images were started but only the first still waits, so one registration appears.
  EXPECT_EQ(conversion_.Registered().size(), 1u);
  EXPECT_EQ(Fw().Count("AC.UnregisterAddress"), 0u);
  ASSERT_EQ(Bs()->UnloadImage(first), EFI_SUCCESS);
  EXPECT_TRUE(conversion_.Registered().empty());
}

TEST_F(RuntimeRegistration, UnloadAfterSuccessWithdrawsEveryRegistrationOnce) {
  InstallConversion();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &image), EFI_SUCCESS);
  // A copy, because the unload empties the service's own list and the count from before it is
  // needed below.
  const auto registered = conversion_.Registered();
  ASSERT_GE(registered.size(), 2u);
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_TRUE(conversion_.Registered().empty()) << "left registered in a freed image";
  // Together with the empty list above, equal counts mean that no variable was withdrawn twice:
  // three registrations must give three calls, not four.
  EXPECT_EQ(Fw().Count("AC.UnregisterAddress"), registered.size());
  for (const auto &call : Fw().Calls("AC.UnregisterAddress")) EXPECT_EQ(call.Status, EFI_SUCCESS) << call.Args;
}

TEST_F(RuntimeRegistration, InSmmNeitherLooksUpNorArmsANotification) {
  InstallConversion();
  // The flag and the protocol must both be in place before Start, because the entry decides by
  // them whether it looks for the service.
  g_in_smm = TRUE;
  EFI_HANDLE smm_handle = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&smm_handle, const_cast<EFI_GUID *>(&kSmmBaseGuid), EFI_NATIVE_INTERFACE,
                                           &g_smm_base),
            EFI_SUCCESS);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &image), EFI_SUCCESS);
  EXPECT_TRUE(conversion_.Registered().empty());
  for (const auto &call : Fw().Calls("LocateProtocol")) {
    EXPECT_EQ(call.Args.find("AddressConversion"), std::string::npos) << call.Args;
  }
  for (const auto &call : Fw().Calls("RegisterProtocolNotify")) {
    EXPECT_EQ(call.Args.find("AddressConversion"), std::string::npos) << call.Args;
  }
  // The image goes first, so the SMM base protocol is still installed while the driver's unload
  // runs.
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(smm_handle, const_cast<EFI_GUID *>(&kSmmBaseGuid), &g_smm_base),
            EFI_SUCCESS);
}

TEST_F(RuntimeRegistration, SetVirtualAddressMapConvertsWhatTheRuntimeImageRegistered) {
  InstallConversion();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Start(sim::ImageKind::RuntimeDriver, &image), EFI_SUCCESS);
  const uint64_t service = RegisteredHolding(reinterpret_cast<uintptr_t>(conversion_.Interface()));
  const uint64_t fixed = RegisteredHolding(0xFED30880);
  ASSERT_NE(service, 0u);
  ASSERT_NE(fixed, 0u);

  EFI_DXE_SERVICES *ds = Fw().DxeServices();
  // Adding the range only declares what it is capable of; the SetMemorySpaceAttributes call below
  // makes it runtime memory. The page spans 0xFED30000 to 0xFED30FFF and so covers the register at
  // 0xFED30880.
  ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFED30000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME),
            EFI_SUCCESS);
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFED30000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  constexpr uint64_t kOffset = 0xFFFF800000000000ull;
  // UEFI allows the virtual address map to be set only after boot services have ended, so the
  // memory space set-up has to come before this call and the address change after it.
  ASSERT_EQ(Fw().ExitBootServicesNow(), EFI_SUCCESS);
  ASSERT_EQ(Fw().SignalVirtualAddressChange(kOffset), EFI_SUCCESS);

  // Each registered variable must have one conversion record, whether or not its conversion
  // succeeded.
  ASSERT_EQ(conversion_.Conversions().size(), conversion_.Registered().size());
  for (const auto &c : conversion_.Conversions()) {
    if (c.Status == EFI_SUCCESS) {
      EXPECT_EQ(c.After, c.Before + kOffset) << std::hex << c.Variable;
      EXPECT_EQ(ReadVariable(c.Variable), c.After);
    } else {
      // Nothing maps it: the variable keeps its physical value.
      EXPECT_EQ(c.After, c.Before);
    }
  }
  // Looks a record up by the variable's address, which stays the same when its content is
  // converted. Pass only an address that has a record.
  auto conversion_of = [&](uint64_t variable) {
    return *std::find_if(conversion_.Conversions().begin(), conversion_.Conversions().end(),
                         [&](const auto &c) { return c.Variable == variable; });
  };
  EXPECT_EQ(conversion_of(service).Status, EFI_SUCCESS);  // the interface is runtime pool
  EXPECT_EQ(conversion_of(fixed).Before, 0xFED30880u);
  // The variable already holds its converted value here, so RegisteredHolding would no longer find
  // it by the physical pointer; the record's Before value still does.
  const uint64_t runtime =
      std::find_if(conversion_.Conversions().begin(), conversion_.Conversions().end(), [&](const auto &c) {
        return c.Before == reinterpret_cast<uintptr_t>(Fw().RuntimeServices());
      })->Variable;
  EXPECT_EQ(conversion_of(runtime).Status, EFI_SUCCESS);
  EXPECT_EQ(conversion_of(runtime).After, reinterpret_cast<uintptr_t>(Fw().RuntimeServices()) + kOffset);
  // The register page is runtime MMIO: the fixed pointer moves with it.
  EXPECT_EQ(conversion_of(fixed).Status, EFI_SUCCESS);
  // 0xFED30880 plus the offset 0xFFFF800000000000 gives 0xFFFF8000FED30880, read from the driver's
  // variable itself rather than from the record.
  EXPECT_EQ(ReadVariable(fixed), 0xFFFF8000FED30880ull);
}

}  // namespace
