// The platform's address conversion service on the simulated board: it
// records the addresses of 64-bit pointer variables (RegisterAddress) and,
// when the operating system calls SetVirtualAddressMap, rewrites each
// recorded variable through the firmware's ConvertPointer, that is by the
// virtual map of the runtime range that holds the pointed-to address.
//
// Log names: "AC.RegisterAddress", "AC.UnregisterAddress" (sim::ServiceCall,
// so FailService works by these names). Statuses:
//   RegisterAddress    EFI_SUCCESS; EFI_INVALID_PARAMETER for NULL;
//                      EFI_ALREADY_STARTED when the address is recorded
//   UnregisterAddress  EFI_SUCCESS; EFI_INVALID_PARAMETER for NULL;
//                      EFI_NOT_FOUND when the address is not recorded
// Both run at or below TPL_NOTIFY during boot services only.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class AddressConversion {
 public:
  struct Conversion {
    uint64_t Variable;  // address of the pointer variable
    uint64_t Before;    // its value at SetVirtualAddressMap
    uint64_t After;
    EFI_STATUS Status;  // what ConvertPointer returned for it
  };

  AddressConversion() = default;
  ~AddressConversion();
  AddressConversion(const AddressConversion &) = delete;
  AddressConversion &operator=(const AddressConversion &) = delete;

  // Installs the protocol on a new handle and joins the virtual address
  // change group. EFI_SUCCESS or the firmware's status.
  EFI_STATUS Install(EFI_BOOT_SERVICES *Bs);
  EFI_HANDLE Handle() const { return mHandle; }
  // Runtime-services pool, as a runtime driver's interface is.
  ADDRESS_CONVERSION_PROTOCOL *Interface() { return mProtocol; }

  // Addresses recorded now, in registration order.
  const std::vector<uint64_t> &Registered() const { return mRegistered; }
  bool IsRegistered(const void *Variable) const;
  // Every RegisterAddress / UnregisterAddress that succeeded, in order.
  const std::vector<uint64_t> &EverRegistered() const { return mEverRegistered; }
  const std::vector<uint64_t> &Unregistered() const { return mUnregistered; }
  // What SetVirtualAddressMap did to each recorded variable.
  const std::vector<Conversion> &Conversions() const { return mConversions; }

 private:
  static EFI_STATUS EFIAPI RegisterAddress(VOID *Address);
  static EFI_STATUS EFIAPI UnregisterAddress(VOID *Address);
  static VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context);

  ADDRESS_CONVERSION_PROTOCOL *mProtocol = nullptr;
  EFI_HANDLE mHandle = nullptr;
  EFI_EVENT mVirtualEvent = nullptr;
  EFI_BOOT_SERVICES *mBs = nullptr;
  std::vector<uint64_t> mRegistered;
  std::vector<uint64_t> mEverRegistered;
  std::vector<uint64_t> mUnregistered;
  std::vector<Conversion> mConversions;
};

}  // namespace sim
