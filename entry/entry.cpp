#include "entry/entry.h"

#include "bootscript/boot_script.h"
#include "core/driver_globals.h"
#include "entry/launch_protocol.h"
#include "entry/teardown.h"
#include "flash/flash_device.h"
#include "flash/spi_access.h"
#include "identity/identity_strings.h"
#include "platform/board_config.h"
#include "platform/runtime_registration.h"
#include "platform/service_tables.h"
#include "platform/shared_list.h"
#include "platform/tsc_frequency.h"
#include "platform/variable_service.h"

EFI_STATUS EmptyStep(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) { return EFI_SUCCESS; }

namespace {
// Each subsystem puts its step in its numbered row; the order is fixed.
constexpr INIT_STEP INIT_STEPS[] = {
    {1, StoreServiceTables},
    {2, StoreRuntimeServices},
    {3, EmptyStep},
    {4, RuntimeRegistrationInit},
    {5, HiiProtocolsInit},
    {6, DxeServicesInit},
    {7, FixedRegisterPointerInit},
    {8, TscFrequencyInit},
    {9, FlashDescriptorPointerInit},
    {10, BootScriptInit},
    {11, HobListInit},
    {12, SpiAccessInit},
    {13, FlashDeviceTableInit},
    {14, VariableServiceInit},
    {15, SharedListInit},
    {16, IdentityStringsInit},
    {17, BootMaintStringsInit},
};

static_assert(sizeof(INIT_STEPS) / sizeof(INIT_STEPS[0]) == INIT_STEP_COUNT);
static_assert(StepsNumberedInOrder(INIT_STEPS), "initialisation rows are numbered 1 to 17 in order");

// A requirement of 0 accepts every revision.
BOOLEAN RevisionTooOld(UINT32 Revision, UINT32 Required) {
  return (Required != 0 && Revision < Required) ? TRUE : FALSE;
}
}  // namespace

EFI_STATUS EFIAPI DriverEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (RevisionTooOld(SystemTable->Hdr.Revision, REQUIRED_UEFI_REVISION)) {
    return EFI_INCOMPATIBLE_VERSION;
  }
  // A failing step does not stop the sequence; its status is not looked at.
  for (const INIT_STEP &Step : INIT_STEPS) {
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
