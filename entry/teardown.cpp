#include "entry/teardown.h"

#include "core/withdrawal.h"
#include "flash/flash_device.h"
#include "flash/spi_access.h"
#include "identity/identity_strings.h"
#include "platform/runtime_registration.h"
#include "platform/variable_service.h"

namespace {
// The counterparts of initialisation steps 16, 14, 12, 9 and 4, in that order.
constexpr TEARDOWN_STEP TEARDOWN_STEPS[] = {
    {1, IdentityStringsUnload, 16},  // the watched-protocol event, string lists A and B
    {2, VariableServiceExit, 14},
    {3, SpiAccessFini, 12},
    {4, FlashDescriptorPointerFini, 9},
    {5, RuntimeRegistrationExit, 4},
};
static_assert(sizeof(TEARDOWN_STEPS) / sizeof(TEARDOWN_STEPS[0]) == TEARDOWN_STEP_COUNT);
static_assert(StepsNumberedInOrder(TEARDOWN_STEPS));

constexpr bool MirrorsStepsInReverse() {
  constexpr UINT32 MIRRORED[TEARDOWN_STEP_COUNT] = {16, 14, 12, 9, 4};
  for (UINTN Index = 0; Index < TEARDOWN_STEP_COUNT; Index++) {
    if (TEARDOWN_STEPS[Index].Mirrors != MIRRORED[Index]) {
      return false;
    }
  }
  return true;
}
static_assert(MirrorsStepsInReverse(), "tear-down rows undo steps 16, 14, 12, 9 and 4, in that order");
}  // namespace

VOID RunTeardownSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (const TEARDOWN_STEP &Step : TEARDOWN_STEPS) {
    if (Step.Run != nullptr) {
      Step.Run(ImageHandle, SystemTable);
    }
  }
  WithdrawRegisteredEvents();
}
