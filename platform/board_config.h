// Board constants of the shipped board. A test platform that needs other
// values defines them before this header is read (for example with -D in its
// build configuration); driver code never hard-codes them elsewhere.
#pragma once

#include "uefi/base.h"

#ifndef FIRMWARE_INFO_BLOCK_ADDRESS
#define FIRMWARE_INFO_BLOCK_ADDRESS 0xFFDAB000ULL
#endif

// Memory-mapped window of the boot flash, ending at 4 GiB.
#ifndef FLASH_WINDOW_BASE
#define FLASH_WINDOW_BASE 0xFF000000ULL
#endif
#ifndef FLASH_WINDOW_SIZE
#define FLASH_WINDOW_SIZE 0x01000000ULL
#endif

// The 8 MiB flash window below 4 GiB that the flash support registers for
// runtime conversion. On the shipped board it is the upper half of
// FLASH_WINDOW_BASE/SIZE, the whole decoded window that bounds the
// information block reader.
#ifndef FLASH_MAPPED_WINDOW_BASE
#define FLASH_MAPPED_WINDOW_BASE 0xFF800000ULL
#endif

#ifndef PCI_EXPRESS_BASE_ADDRESS
#define PCI_EXPRESS_BASE_ADDRESS 0x80000000ULL
#endif

// Default-space PCD that remembers the token number of the flash part found
// last (0: none).
#ifndef PCD_FLASH_SELECTED_TOKEN
#define PCD_FLASH_SELECTED_TOKEN 154u
#endif

// Lowest SystemTable->Hdr.Revision accepted; 0 means no requirement.
#ifndef REQUIRED_UEFI_REVISION
#define REQUIRED_UEFI_REVISION 0u
#endif

// I/O base programmed into PMBASE when ACPI decode is found off.
#ifndef ACPI_BASE_DEFAULT
#define ACPI_BASE_DEFAULT 0x400u
#endif
