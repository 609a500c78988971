#include "core/withdrawal.h"

#include "core/driver_globals.h"

namespace {
EFI_EVENT mWithdrawnEvents[MAX_WITHDRAWN_EVENTS];
WITHDRAW_FUNCTION mWithdrawFunctions[MAX_WITHDRAW_FUNCTIONS];

}  // namespace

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
    if (mWithdrawnEvents[I] == Event) {
      mWithdrawnEvents[I] = nullptr;
    }
  }
}

EFI_STATUS RegisterWithdrawFunction(WITHDRAW_FUNCTION Withdraw) {
  for (UINTN I = 0; I < MAX_WITHDRAW_FUNCTIONS; I++) {
    if (mWithdrawFunctions[I] == nullptr || mWithdrawFunctions[I] == Withdraw) {
      mWithdrawFunctions[I] = Withdraw;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

VOID WithdrawRegisteredEvents() {
  for (UINTN I = 0; I < MAX_WITHDRAW_FUNCTIONS; I++) {
    if (mWithdrawFunctions[I] != nullptr) {
      WITHDRAW_FUNCTION Withdraw = mWithdrawFunctions[I];
      mWithdrawFunctions[I] = nullptr;
      Withdraw();
    }
  }
  for (UINTN I = 0; I < MAX_WITHDRAWN_EVENTS; I++) {
    if (mWithdrawnEvents[I] != nullptr) {
      mBootServices->CloseEvent(mWithdrawnEvents[I]);
      mWithdrawnEvents[I] = nullptr;
    }
  }
}
