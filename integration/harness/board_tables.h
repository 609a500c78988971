// The QEMU board's PCD data, one definition for every user: the harness
// serves it from its board tables at boot-manager time, and the board driver
// (board_driver/) answers it in the DXE phase as this board's platform
// database would. Rows are copied into a caller's array because users write
// to them (the flash part found last, the boot-script records).
#pragma once

#include "integration/harness/board_pcd.h"

// The QEMU board's token spaces and numbers.
extern const EFI_GUID gQemuFlashPartSpace;
extern const EFI_GUID gQemuFlashAccessSpace;
extern const EFI_GUID gQemuFlashInfoASpace;
extern const EFI_GUID gQemuFlashInfoBSpace;
extern const EFI_GUID gQemuBootScriptSpace;
inline constexpr UINTN QEMU_FLASH_SELECTED_TOKEN = 154;  // default space: the part found last
inline constexpr UINTN QEMU_BOOT_SCRIPT_TOKEN = 0x30000;
inline constexpr UINTN QEMU_SMM_BOOT_SCRIPT_TOKEN = 0x30001;

// The five spaces the driver reads; the four flash spaces hold nothing of
// OVMF's own, the boot-script space holds OVMF's 0x30004-0x30006.
extern const EFI_GUID *const gQemuBoardSpaces[5];
extern const EFI_GUID *const gQemuFlashSpaces[4];

// Flash candidates, each under its own token number in the part and access
// spaces. QEMU models no SPI part: a candidate with a DeviceId can never be
// identified, a FLASH_ID_ANY one needs no cycle; the mapped one reads the
// identifier from QEMU's CFI flash.
enum QEMU_CANDIDATE : UINT32 {
  QEMU_CANDIDATE_SPI_WITH_ID = 1u << 0,  // token 1
  QEMU_CANDIDATE_SPI_ANY = 1u << 1,      // token 2
  QEMU_CANDIDATE_MAPPED = 1u << 2,       // token 3
};

// The records those candidates serve (writable: a check may change them).
struct FLASH_PART_RECORD;
struct FLASH_SPI_ACCESS_RECORD;
struct FLASH_MAPPED_ACCESS_RECORD;
FLASH_PART_RECORD *QemuPartWithId();
FLASH_PART_RECORD *QemuPartAny();
FLASH_SPI_ACCESS_RECORD *QemuSpiAccess();
FLASH_PART_RECORD *QemuPartMapped();
FLASH_MAPPED_ACCESS_RECORD *QemuMappedAccess();

// Writes the board's rows into Rows: token 154 (0), the two boot-script
// records (0), then two rows per candidate in Candidates. Returns the count,
// or 0 when Capacity is too small.
UINTN QemuBoardRows(UINT32 Candidates, BOARD_PCD_TOKEN *Rows, UINTN Capacity);
inline constexpr UINTN QEMU_BOARD_MAX_ROWS = 9;
