/*
 * Prepares access to UEFI variables for the context the image runs in. In SMM the path leads from
 * the SMM base protocol to the SMST and on to the variable service, which a notification fills in
 * later if it is not installed yet. Outside SMM the runtime services pointer is registered for
 * address conversion, and an event records when boot services end. RuntimeRegistrationInit must
 * run first, or that registration is refused.
 */
#include "platform/variable_service.h"

#include "core/driver_globals.h"
#include "platform/runtime_registration.h"
#include "platform/smm_context.h"

namespace {
constexpr EFI_GUID kSmmVariableGuid = SMM_VARIABLE_SERVICE_PROTOCOL_GUID;
constexpr EFI_GUID kExitBootServicesGroup =
    EFI_GUID_INIT(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);

// Read by variable access built on this state, not by this driver.
constinit EFI_SMM_SYSTEM_TABLE2 *VariableSmst = nullptr;
constinit VOID *SmmVariable = nullptr;
constinit EFI_RUNTIME_SERVICES *VariableRuntimeServices = nullptr;
constinit BOOLEAN VariableAtRuntime = FALSE;
constinit EFI_EVENT VariableExitBootServicesEvent = nullptr;
// Whether the conversion service took VariableRuntimeServices, so that the
// tear-down withdraws only what was recorded.
constinit BOOLEAN mRuntimeServicesRegistered = FALSE;
constinit VOID *mSmmVariableRegistration = nullptr;
}  // namespace

EFI_STATUS VariableServiceInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (RunningInSmm()) {
    EFI_SMM_BASE2_PROTOCOL *SmmBase = LocateSmmBase2();
    if (SmmBase == nullptr) {
      return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = SmmBase->GetSmstLocation(SmmBase, &VariableSmst);
    if (EFI_ERROR(Status) || VariableSmst == nullptr) {
      VariableSmst = nullptr;
      // A NULL table with a success status becomes EFI_NOT_FOUND, so EFI_SUCCESS is not returned
      // without an SMST.
      return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
    }
    if (!EFI_ERROR(VariableSmst->SmmLocateProtocol((EFI_GUID *)&kSmmVariableGuid, nullptr, &SmmVariable))) {
      return EFI_SUCCESS;
    }
    SmmVariable = nullptr;
    return VariableSmst->SmmRegisterProtocolNotify(&kSmmVariableGuid, OnSmmVariableInstalled,
                                                   &mSmmVariableRegistration);
  }
  VariableRuntimeServices = SystemTable->RuntimeServices;
  // The variable's own address is passed because the service rewrites the pointer in place. A
  // refusal, such as EFI_ABORTED when this is not runtime code, does not fail the step.
  mRuntimeServicesRegistered = (RegisterRuntimeAddress(&VariableRuntimeServices) == EFI_SUCCESS) ? TRUE : FALSE;
  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVariableExitBootServices, nullptr,
                                                   &kExitBootServicesGroup, &VariableExitBootServicesEvent);
  if (EFI_ERROR(Status)) {
    VariableExitBootServicesEvent = nullptr;
  }
  return Status;
}

VOID EFIAPI OnVariableExitBootServices(EFI_EVENT Event, VOID *Context) {
  VariableAtRuntime = TRUE;
  mBootServices->CloseEvent(Event);
  // Stops the tear-down from closing the same event again.
  VariableExitBootServicesEvent = nullptr;
}

BOOLEAN VariableServiceAtRuntime() { return VariableAtRuntime; }

// Repeats the lookup instead of using Interface, filling the same SmmVariable as the immediate
// path. VariableSmst is already set, since the registration went through it.
EFI_STATUS EFIAPI OnSmmVariableInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  return VariableSmst->SmmLocateProtocol((EFI_GUID *)&kSmmVariableGuid, nullptr, &SmmVariable);
}

EFI_STATUS VariableServiceExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (VariableExitBootServicesEvent != nullptr) {
    mBootServices->CloseEvent(VariableExitBootServicesEvent);
    VariableExitBootServicesEvent = nullptr;
  }
  if (VariableRuntimeServices != nullptr && mRuntimeServicesRegistered) {
    UnregisterRuntimeAddress(&VariableRuntimeServices);
    mRuntimeServicesRegistered = FALSE;
  }
  // An SMM notification left behind would call into the unloaded image;
  // a NULL function unhooks the registration.
  if (mSmmVariableRegistration != nullptr && VariableSmst != nullptr) {
    VariableSmst->SmmRegisterProtocolNotify(&kSmmVariableGuid, nullptr, &mSmmVariableRegistration);
    mSmmVariableRegistration = nullptr;
  }
  return EFI_SUCCESS;
}
