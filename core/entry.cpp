#include "core/entry.h"

#include "bootscript/boot_script.h"
#include "core/driver_globals.h"
#include "core/launch_protocol.h"
#include "core/lifetime.h"
#include "identity/identity_strings.h"
#include "platform/board_config.h"
#include "platform/runtime_registration.h"
#include "platform/service_tables.h"

EFI_HANDLE mImageHandle;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_BOOT_SERVICES *mBootServices;
EFI_RUNTIME_SERVICES *mRuntimeServices;

EFI_STATUS StoreServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  return EFI_SUCCESS;
}

EFI_STATUS StoreRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mRuntimeServices = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

EFI_STATUS EmptyStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }

// Each subsystem puts its step in its numbered row; the order is fixed.
constinit const INIT_STEP gInitSteps[INIT_STEP_COUNT] = {
    {1, StoreServiceTables},
    {2, StoreRuntimeServices},
    {3, EmptyStep},
    {4, RuntimeRegistrationInit},
    {5, HiiProtocolsInit},
    {6, DxeServicesInit},
    {7, FixedRegisterPointerInit},
    {8, nullptr},
    {9, nullptr},
    {10, BootScriptInit},
    {11, HobListInit},
    {12, nullptr},
    {13, nullptr},
    {14, nullptr},
    {15, nullptr},
    {16, IdentityStringsInit},
    {17, BootMaintStringsInit},
};

// Counterparts of steps 16, 14, 12, 9 and 4, in that order.
constinit const INIT_STEP gTeardownSteps[TEARDOWN_STEP_COUNT] = {
    {1, IdentityStringsUnload}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {5, RuntimeRegistrationExit},
};

namespace {
// A requirement of 0 accepts every revision.
BOOLEAN RevisionTooOld(UINT32 Revision, UINT32 Required) {
  // The major version sits in the upper 16 bits, so a plain compare orders revisions: 0x00020000
  // is below 0x0002001F.
  return (Required != 0 && Revision < Required) ? TRUE : FALSE;
}
}  // namespace

VOID RunTeardownSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (const INIT_STEP &Step : gTeardownSteps) {
    if (Step.Run != nullptr) {
      Step.Run(ImageHandle, SystemTable);
    }
  }
  WithdrawRegisteredEvents();
}

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (RevisionTooOld(SystemTable->Hdr.Revision, REQUIRED_UEFI_REVISION)) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  // A failing step does not stop the sequence; its status is not looked at.
  for (const INIT_STEP &Step : gInitSteps) {
    if (Step.Run != nullptr) {
      Step.Run(ImageHandle, SystemTable);
    }
  }
  EFI_STATUS Status = LaunchDriverEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    RunTeardownSequence(ImageHandle, SystemTable);
  }
  return Status;
}
