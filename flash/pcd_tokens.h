// Every PCD the driver reads or writes: its token space, number, type and
// default. The driver confirms these tokens before it touches them, and the
// module tool declares the same list in the package's DEC file and the INF,
// so that a platform build puts them in its PCD database.
#pragma once

#include "bootscript/boot_script_format.h"
#include "flash/flash_device.h"
#include "platform/board_config.h"
#include "uefi/uefi.h"

// The package that declares the driver's PCDs.
#define UPDATE_LAUNCH_PACKAGE_GUID \
  EFI_GUID_INIT(0x19877BE7, 0x347D, 0x4BF7, 0x8F, 0x50, 0x68, 0xCA, 0xD7, 0x98, 0x55, 0x40)
// The space a DEC file needs for PcdFlashSelectedToken. The driver reads it
// from the default space, as local token PCD_FLASH_SELECTED_TOKEN.
#define UPDATE_LAUNCH_TOKEN_SPACE_GUID \
  EFI_GUID_INIT(0x7014037A, 0xE020, 0x4367, 0xA1, 0x6B, 0xCB, 0xF3, 0x73, 0xCF, 0xD5, 0xFF)

// Candidate tokens 1 to FLASH_CANDIDATE_SLOTS are declared for a platform to
// fill; the driver walks whatever tokens the part space holds.
inline constexpr UINTN FLASH_CANDIDATE_SLOTS = 4;

enum class PCD_DATUM : UINT8 { Uint32, Uint64, Pointer };
// How the driver uses a PCD, as an INF says it: read only; written when the
// driver makes what it names; read, then written every boot.
enum class PCD_USE : UINT8 { Consumes, SometimesProduces, Produces };

struct DRIVER_PCD {
  const char *Name;       // C name; a per-candidate PCD gets the slot number appended
  const char *SpaceName;  // C name of the token space GUID
  EFI_GUID Space;
  BOOLEAN DefaultSpace;  // reached through PCD_PROTOCOL, by token number alone
  UINTN Token;           // the first token; a per-candidate PCD has one per slot
  UINTN Slots;           // 1, or FLASH_CANDIDATE_SLOTS
  PCD_DATUM Datum;
  UINT32 Size;     // bytes of the value (a pointer's default and maximum)
  UINT64 Default;  // a number's default; a pointer's first byte, the others 0
  PCD_USE Use;
  const char *Help;
};

// Internal linkage: an inline variable would become a unique symbol that
// keeps the host module from unmapping.
constexpr DRIVER_PCD PCD_FLASH_SELECTED = {
    "PcdFlashSelectedToken",
    "gUpdateLaunchTokenSpaceGuid",
    UPDATE_LAUNCH_TOKEN_SPACE_GUID,
    TRUE,
    PCD_FLASH_SELECTED_TOKEN,
    1,
    PCD_DATUM::Uint32,
    4,
    0,
    PCD_USE::Produces,
    "Token number of the flash part found last; 0 when none. Read and written by number in the default space."};
constexpr DRIVER_PCD PCD_BOOT_SCRIPT_PRIVATE = {"PcdBootScriptPrivate",
                                                "gBootScriptTokenSpaceGuid",
                                                BOOT_SCRIPT_TOKEN_SPACE,
                                                FALSE,
                                                BOOT_SCRIPT_PRIVATE_TOKEN,
                                                1,
                                                PCD_DATUM::Uint64,
                                                8,
                                                0,
                                                PCD_USE::SometimesProduces,
                                                "Address of the shared boot script record; 0 until one is made."};
constexpr DRIVER_PCD PCD_SMM_BOOT_SCRIPT_PRIVATE = {
    "PcdSmmBootScriptPrivate",
    "gBootScriptTokenSpaceGuid",
    BOOT_SCRIPT_TOKEN_SPACE,
    FALSE,
    SMM_BOOT_SCRIPT_PRIVATE_TOKEN,
    1,
    PCD_DATUM::Uint64,
    8,
    0,
    PCD_USE::SometimesProduces,
    "Address of the SMM copy of the boot script record; 0 until SMM code makes one."};
// A part record whose Type is above 3 is refused before anything else of its
// candidate is read: an unfilled slot is no candidate.
constexpr DRIVER_PCD PCD_FLASH_PART = {"PcdFlashPart",
                                       "gFlashPartTokenSpaceGuid",
                                       FLASH_PART_TOKEN_SPACE_GUID,
                                       FALSE,
                                       1,
                                       FLASH_CANDIDATE_SLOTS,
                                       PCD_DATUM::Pointer,
                                       16,
                                       0xFF,
                                       PCD_USE::Consumes,
                                       "Part record of one candidate flash part (16 bytes)."};
constexpr DRIVER_PCD PCD_FLASH_ACCESS = {"PcdFlashAccess",
                                         "gFlashAccessTokenSpaceGuid",
                                         FLASH_ACCESS_TOKEN_SPACE_GUID,
                                         FALSE,
                                         1,
                                         FLASH_CANDIDATE_SLOTS,
                                         PCD_DATUM::Pointer,
                                         40,
                                         0,
                                         PCD_USE::Consumes,
                                         "Access record of the candidate (28 bytes mapped, 40 bytes SPI)."};
constexpr DRIVER_PCD PCD_FLASH_INFO_A = {"PcdFlashInfoA",
                                         "gFlashInfoATokenSpaceGuid",
                                         FLASH_INFO_A_TOKEN_SPACE_GUID,
                                         FALSE,
                                         1,
                                         FLASH_CANDIDATE_SLOTS,
                                         PCD_DATUM::Pointer,
                                         32,
                                         0,
                                         PCD_USE::Consumes,
                                         "Information block A of the candidate (up to 32 bytes)."};
constexpr DRIVER_PCD PCD_FLASH_INFO_B = {"PcdFlashInfoB",
                                         "gFlashInfoBTokenSpaceGuid",
                                         FLASH_INFO_B_TOKEN_SPACE_GUID,
                                         FALSE,
                                         1,
                                         FLASH_CANDIDATE_SLOTS,
                                         PCD_DATUM::Pointer,
                                         32,
                                         0,
                                         PCD_USE::Consumes,
                                         "Information block B of the candidate (up to 32 bytes)."};

constexpr const DRIVER_PCD *DRIVER_PCDS[] = {
    &PCD_FLASH_SELECTED, &PCD_BOOT_SCRIPT_PRIVATE, &PCD_SMM_BOOT_SCRIPT_PRIVATE, &PCD_FLASH_PART, &PCD_FLASH_ACCESS,
    &PCD_FLASH_INFO_A,   &PCD_FLASH_INFO_B};
