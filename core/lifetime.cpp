#include "core/lifetime.h"

#include "core/driver_globals.h"

namespace {
EFI_EVENT mWithdrawnEvents[MAX_WITHDRAWN_EVENTS];
}

EFI_STATUS RegisterEventForWithdrawal(EFI_EVENT Event) {
  for (UINTN I = 0; I < MAX_WITHDRAWN_EVENTS; I++) {
    if (mWithdrawnEvents[I] == nullptr) {
      mWithdrawnEvents[I] = Event;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

VOID ForgetEventForWithdrawal(EFI_EVENT Event) {
  for (UINTN I = 0; I < MAX_WITHDRAWN_EVENTS; I++) {
    // Freeing the slot keeps WithdrawRegisteredEvents from closing the event a second time.
    if (mWithdrawnEvents[I] == Event) {
      mWithdrawnEvents[I] = nullptr;
    }
  }
}

VOID WithdrawRegisteredEvents() {
  for (UINTN I = 0; I < MAX_WITHDRAWN_EVENTS; I++) {
    if (mWithdrawnEvents[I] != nullptr) {
      mBootServices->CloseEvent(mWithdrawnEvents[I]);
      mWithdrawnEvents[I] = nullptr;
    }
  }
}
