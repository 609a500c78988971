#include "sim/services/address_conversion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/uefi_core/firmware.h"

namespace sim {
namespace {
constexpr EFI_GUID kAddressConversionGuid = ADDRESS_CONVERSION_PROTOCOL_GUID;
// The interface's members take no This pointer, so the calls find their
// instance here; one board, one service.
AddressConversion *g_service = nullptr;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}
}  // namespace

AddressConversion::~AddressConversion() {
  if (g_service == this) {
    g_service = nullptr;
  }
  Firmware *Fw = Firmware::Current();
  if (Fw == nullptr || Fw->BootServicesExited() || mBs == nullptr) {
    return;
  }
  if (mHandle != nullptr) {
    mBs->UninstallProtocolInterface(mHandle, const_cast<EFI_GUID *>(&kAddressConversionGuid), mProtocol);
  }
  if (mVirtualEvent != nullptr) {
    mBs->CloseEvent(mVirtualEvent);
  }
  if (mProtocol != nullptr) {
    mBs->FreePool(mProtocol);
  }
}

EFI_STATUS AddressConversion::Install(EFI_BOOT_SERVICES *Bs) {
  mBs = Bs;
  EFI_STATUS Status = Bs->AllocatePool(EfiRuntimeServicesData, sizeof(ADDRESS_CONVERSION_PROTOCOL),
                                       reinterpret_cast<VOID **>(&mProtocol));
  if (EFI_ERROR(Status)) {
    mProtocol = nullptr;
    return Status;
  }
  *mProtocol = ADDRESS_CONVERSION_PROTOCOL{nullptr, nullptr, RegisterAddress, UnregisterAddress};
  g_service = this;
  Status = Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnVirtualAddressChange, this,
                             &kEventGroupVirtualAddressChange, &mVirtualEvent);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Firmware *Fw = Firmware::Current();
  if (Fw != nullptr) {
    Fw->RegisterGuidName(kAddressConversionGuid, "AddressConversion");
  }
  return Bs->InstallProtocolInterface(&mHandle, const_cast<EFI_GUID *>(&kAddressConversionGuid), EFI_NATIVE_INTERFACE,
                                      mProtocol);
}

bool AddressConversion::IsRegistered(const void *Variable) const {
  const uint64_t A = reinterpret_cast<uintptr_t>(Variable);
  return std::find(mRegistered.begin(), mRegistered.end(), A) != mRegistered.end();
}

EFI_STATUS EFIAPI AddressConversion::RegisterAddress(VOID *Address) {
  const uint64_t A = reinterpret_cast<uintptr_t>(Address);
  ServiceCall Call("AC.RegisterAddress", TPL_NOTIFY, Hex(A));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Address == nullptr || g_service == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (g_service->IsRegistered(Address)) {
    return Call.End(EFI_ALREADY_STARTED);
  }
  g_service->mRegistered.push_back(A);
  g_service->mEverRegistered.push_back(A);
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI AddressConversion::UnregisterAddress(VOID *Address) {
  const uint64_t A = reinterpret_cast<uintptr_t>(Address);
  ServiceCall Call("AC.UnregisterAddress", TPL_NOTIFY, Hex(A));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Address == nullptr || g_service == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  auto &R = g_service->mRegistered;
  auto It = std::find(R.begin(), R.end(), A);
  if (It == R.end()) {
    return Call.End(EFI_NOT_FOUND);
  }
  R.erase(It);
  g_service->mUnregistered.push_back(A);
  return Call.End(EFI_SUCCESS);
}

// Runs inside SetVirtualAddressMap, where ConvertPointer answers.
VOID EFIAPI AddressConversion::OnVirtualAddressChange(EFI_EVENT Event, VOID *Context) {
  auto *Self = static_cast<AddressConversion *>(Context);
  Firmware *Fw = Firmware::Current();
  if (Fw == nullptr) {
    return;
  }
  for (uint64_t A : Self->mRegistered) {
    auto **Variable = reinterpret_cast<VOID **>(static_cast<uintptr_t>(A));
    Conversion C = {A, reinterpret_cast<uintptr_t>(*Variable), 0, EFI_SUCCESS};
    C.Status = Fw->RuntimeServices()->ConvertPointer(0, Variable);
    C.After = reinterpret_cast<uintptr_t>(*Variable);
    Self->mConversions.push_back(C);
  }
}

}  // namespace sim
