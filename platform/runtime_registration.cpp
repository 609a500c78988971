#include "platform/runtime_registration.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/smm_context.h"

namespace {
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kAddressConversionGuid = ADDRESS_CONVERSION_PROTOCOL_GUID;

constinit BOOLEAN RuntimeRegistrationEnabled = FALSE;
constinit ADDRESS_CONVERSION_PROTOCOL *AddressConversion = nullptr;
constinit EFI_EVENT ConversionNotifyEvent = nullptr;
// A physical register address used at runtime; converted at the switch.
constinit UINT64 FixedRegisterPointer = 0xFED30880;
// What the service accepted, so that the tear-down withdraws only what was
// recorded, and only once.
constinit BOOLEAN mServicePointerRegistered = FALSE;
constinit BOOLEAN mFixedPointerRegistered = FALSE;
VOID *mConversionRegistration = nullptr;

VOID RegisterServicePointer() {
  if (RuntimeRegistrationEnabled && RegisterRuntimeAddress(&AddressConversion) == EFI_SUCCESS) {
    mServicePointerRegistered = TRUE;
  }
}
}  // namespace

EFI_STATUS RegisterRuntimeAddress(VOID *Address) {
  if (AddressConversion == nullptr || !RuntimeRegistrationEnabled) {
    return EFI_ABORTED;
  }
  return AddressConversion->RegisterAddress(Address);
}

EFI_STATUS UnregisterRuntimeAddress(VOID *Address) {
  if (AddressConversion == nullptr || !RuntimeRegistrationEnabled) {
    return EFI_ABORTED;
  }
  return AddressConversion->UnregisterAddress(Address);
}

EFI_STATUS RuntimeRegistrationInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (RunningInSmm()) {
    return EFI_SUCCESS;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = mBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&kLoadedImageGuid, (VOID **)&LoadedImage);
  RuntimeRegistrationEnabled =
      (!EFI_ERROR(Status) && LoadedImage != nullptr && LoadedImage->ImageCodeType == EfiRuntimeServicesCode) ? TRUE
                                                                                                             : FALSE;
  Status = mBootServices->LocateProtocol((EFI_GUID *)&kAddressConversionGuid, nullptr, (VOID **)&AddressConversion);
  if (!EFI_ERROR(Status) && AddressConversion != nullptr) {
    RegisterServicePointer();
    return EFI_SUCCESS;
  }
  AddressConversion = nullptr;
  // Armed whether or not registration is enabled.
  EFI_EVENT Event = nullptr;
  NotifyOnProtocolInstall(&kAddressConversionGuid, TPL_CALLBACK, ConversionProtocolNotify, nullptr,
                          &mConversionRegistration, &Event);
  // The first signal may already have found the service and closed the
  // event; a closed event is not kept for the tear-down.
  ConversionNotifyEvent = (AddressConversion != nullptr) ? nullptr : Event;
  return EFI_SUCCESS;
}

VOID EFIAPI ConversionProtocolNotify(EFI_EVENT Event, VOID *Context) {
  ADDRESS_CONVERSION_PROTOCOL *Found = nullptr;
  if (EFI_ERROR(mBootServices->LocateProtocol((EFI_GUID *)&kAddressConversionGuid, nullptr, (VOID **)&Found)) ||
      Found == nullptr) {
    return;
  }
  AddressConversion = Found;
  RegisterServicePointer();
  mBootServices->CloseEvent(Event);
  ConversionNotifyEvent = nullptr;
}

EFI_STATUS FixedRegisterPointerInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mFixedPointerRegistered = (RegisterRuntimeAddress(&FixedRegisterPointer) == EFI_SUCCESS) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeRegistrationExit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (ConversionNotifyEvent != nullptr) {
    mBootServices->CloseEvent(ConversionNotifyEvent);
    ConversionNotifyEvent = nullptr;
    return EFI_SUCCESS;
  }
  // The variable lives in this image: left registered, the service would
  // rewrite freed memory at the switch once the image is unloaded.
  if (mFixedPointerRegistered) {
    UnregisterRuntimeAddress(&FixedRegisterPointer);
    mFixedPointerRegistered = FALSE;
  }
  if (mServicePointerRegistered) {
    UnregisterRuntimeAddress(&AddressConversion);
    mServicePointerRegistered = FALSE;
  }
  return EFI_SUCCESS;
}
