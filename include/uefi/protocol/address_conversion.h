// The platform's address conversion service: it records the addresses of
// 64-bit pointer variables and rewrites each one to its virtual address when
// the operating system calls SetVirtualAddressMap.
#pragma once

#include "uefi/base.h"

#define ADDRESS_CONVERSION_PROTOCOL_GUID \
  EFI_GUID_INIT(0x1C2E4602, 0xE3BA, 0x4B07, 0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A)

// Address is the address of a 64-bit pointer variable; the interface pointer
// is not passed.
typedef EFI_STATUS(EFIAPI *ADDRESS_CONVERSION_REGISTER)(VOID *Address);

struct ADDRESS_CONVERSION_PROTOCOL {
  VOID *Member1;  // the first two members are not used by this system
  VOID *Member2;
  ADDRESS_CONVERSION_REGISTER RegisterAddress;
  ADDRESS_CONVERSION_REGISTER UnregisterAddress;
};
static_assert(offsetof(ADDRESS_CONVERSION_PROTOCOL, RegisterAddress) == 16);
static_assert(offsetof(ADDRESS_CONVERSION_PROTOCOL, UnregisterAddress) == 24);
