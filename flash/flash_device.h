// The board's flash part: candidate records from the PCD database, the
// descriptor built from the one tried, and its identification.
#pragma once

#include "uefi/uefi.h"

#define FLASH_PART_TOKEN_SPACE_GUID \
  EFI_GUID_INIT(0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2)
#define FLASH_ACCESS_TOKEN_SPACE_GUID \
  EFI_GUID_INIT(0xEC17A54E, 0xFEC1, 0x431B, 0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56)
#define FLASH_INFO_A_TOKEN_SPACE_GUID \
  EFI_GUID_INIT(0x2F779836, 0x610C, 0x4615, 0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92)
#define FLASH_INFO_B_TOKEN_SPACE_GUID \
  EFI_GUID_INIT(0xE9A68F2A, 0x13F1, 0x4505, 0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A)

// Type 3 DeviceId that asks for no identification cycle.
inline constexpr UINT32 FLASH_ID_ANY = 0x12345678;

enum FLASH_PART_TYPE : UINT8 {
  FlashMappedUnlockId = 0,  // memory-mapped, identified after the unlock sequence
  FlashMappedReadId = 1,    // memory-mapped, identified without unlock
  FlashNoIdentify = 2,      // converted, never identified
  FlashSpi = 3,             // behind the PCH SPI controller
};

#pragma pack(push, 1)
struct FLASH_PART_RECORD {
  UINT8 Type;
  UINT8 Reserved[3];
  UINT32 DeviceId;
  UINT32 PartData;
  UINT16 BlockSize;  // 256-byte units
  UINT16 BlockCount;
};
static_assert(sizeof(FLASH_PART_RECORD) == 16);

struct FLASH_MAPPED_ACCESS_RECORD {
  UINT32 Reserved;
  UINT64 IdAddress;
  UINT64 CommandAddress1;
  UINT64 CommandAddress2;
};
static_assert(sizeof(FLASH_MAPPED_ACCESS_RECORD) == 28);

struct FLASH_SPI_ACCESS_RECORD {
  UINT32 Reserved0;
  UINT8 OpcodeMenu[8];
  UINT16 OpcodeTypes;
  UINT16 PrefixOpcodes;
  UINT8 StatusWriteRequired;
  UINT8 Flag17;
  UINT8 Flag18;
  UINT8 WriteGranularity64;
  UINT8 IdLength;
  UINT8 Field21;
  UINT8 NoPrefixStatusBits;
  UINT8 Reserved23;
  UINT8 Carried[4];
  UINT32 Reserved28;
  UINT32 EraseBlockSize;
  UINT32 Carried36;
};
static_assert(sizeof(FLASH_SPI_ACCESS_RECORD) == 40);
static_assert(offsetof(FLASH_SPI_ACCESS_RECORD, StatusWriteRequired) == 16);
static_assert(offsetof(FLASH_SPI_ACCESS_RECORD, EraseBlockSize) == 32);

inline constexpr UINTN FLASH_INFO_BLOCK_SIZE = 32;
inline constexpr UINTN FLASH_MAPPED_ACCESS_BUFFER_SIZE = 32;
inline constexpr UINTN FLASH_SPI_ACCESS_BUFFER_SIZE = 48;

struct FLASH_CANDIDATE {
  UINT32 Size;  // the part record's PCD size plus 12
  UINT8 *AccessRecord;
  FLASH_PART_RECORD Part;
  UINT8 InfoBlockA[FLASH_INFO_BLOCK_SIZE];
  UINT8 InfoBlockB[FLASH_INFO_BLOCK_SIZE];
};
static_assert(offsetof(FLASH_CANDIDATE, Part) == 12);
static_assert(sizeof(FLASH_CANDIDATE) == 92);
#pragma pack(pop)

struct FLASH_MAPPED_SUBRECORD {
  UINT64 IdAddress;
  UINT64 CommandAddress1;
  UINT64 CommandAddress2;
};
static_assert(sizeof(FLASH_MAPPED_SUBRECORD) == 24);

// FLASH_SPI_FLAGS, packed from record bytes 16 to 22.
inline constexpr UINT32 FLASH_SPI_STATUS_WRITE_REQUIRED = 1u << 0;
inline constexpr UINT32 FLASH_SPI_WRITE_GRANULARITY_64 = 1u << 3;
inline constexpr unsigned FLASH_SPI_ID_LENGTH_SHIFT = 4;  // bits 6:4
inline constexpr UINT32 FLASH_SPI_NO_PREFIX_STATUS_BITS = 1u << 10;

struct FLASH_SPI_SUBRECORD {
  UINT8 OpcodeMenu[8];
  UINT16 OpcodeTypes;
  UINT16 PrefixOpcodes;
  UINT32 Flags;
  UINT8 Carried[4];
  UINT32 DeviceSize;
  UINT32 EraseBlockSize;
  UINT32 Carried36;
};
static_assert(sizeof(FLASH_SPI_SUBRECORD) == 32);

#pragma pack(push, 1)
struct FLASH_DEVICE_DESCRIPTOR {
  UINT32 Type;
  UINT32 DeviceId;
  UINT32 PartData;
  UINT8 SizeCode;
  UINT8 InfoBlockA[FLASH_INFO_BLOCK_SIZE];
  UINT8 InfoBlockB[FLASH_INFO_BLOCK_SIZE];
  UINT16 BlockSize;
  UINT16 BlockCount;
  UINT16 Reserved;  // 0xFFFF, not read here
  UINT8 Padding[5];
  VOID *SubRecord;  // FLASH_MAPPED_SUBRECORD or FLASH_SPI_SUBRECORD
};
static_assert(offsetof(FLASH_DEVICE_DESCRIPTOR, SizeCode) == 12);
static_assert(offsetof(FLASH_DEVICE_DESCRIPTOR, BlockSize) == 77);
static_assert(offsetof(FLASH_DEVICE_DESCRIPTOR, SubRecord) == 88);
#pragma pack(pop)

// ---- selection ----

// Initialisation step 13: selects the flash part; always EFI_SUCCESS.
EFI_STATUS FlashDeviceTableInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The candidate that identified, or NULL. Remembers its token in
// PcdFlashSelectedToken (0 when none did).
FLASH_CANDIDATE *SelectFlashDevice();
// The spaces that hold a candidate's token, as confirmed by the caller.
inline constexpr UINT32 FLASH_TOKEN_IN_PART = 1u << 0;
inline constexpr UINT32 FLASH_TOKEN_IN_ACCESS = 1u << 1;
inline constexpr UINT32 FLASH_TOKEN_IN_INFO_A = 1u << 2;
inline constexpr UINT32 FLASH_TOKEN_IN_INFO_B = 1u << 3;
// Gathers and identifies one candidate; NULL when it is rejected. Only the
// spaces named in Present are read: a token outside the part or access
// space rejects the candidate, one outside an info space leaves that block
// empty.
FLASH_CANDIDATE *TryFlashCandidate(UINTN &TokenNumber, UINT32 Present);

// ---- identification ----

extern FLASH_DEVICE_DESCRIPTOR *mFlashDescriptor;

// Size code of a total size in bytes: 0x20000 -> 1 ... 0x1000000 -> 8, else 255.
UINT8 FlashSizeCode(UINT32 Size);

//   EFI_SUCCESS  the part answers as described
//   otherwise    the status of the probe for its type
EFI_STATUS IdentifyFlashCandidate(FLASH_CANDIDATE *Candidate);
//   EFI_SUCCESS            converted
//   EFI_INVALID_PARAMETER  a NULL pointer
//   EFI_DEVICE_ERROR       Type above 3; SubRecord unchanged
EFI_STATUS ConvertFlashRecord(const FLASH_CANDIDATE *Candidate, FLASH_DEVICE_DESCRIPTOR *Descriptor);
//   EFI_SUCCESS            published in mFlashDescriptor
//   EFI_INVALID_PARAMETER  NULL
EFI_STATUS SetFlashDescriptor(FLASH_DEVICE_DESCRIPTOR *Descriptor);
//   EFI_SUCCESS      the part that mFlashDescriptor describes answered
//   EFI_UNSUPPORTED  it did not, no descriptor, or a type with no probe
//   EFI_TIMEOUT      the SPI controller did not finish (type 3)
EFI_STATUS ProbeFlashDevice();
//   EFI_SUCCESS      the identification word matches DeviceId's low 16 bits
//   EFI_UNSUPPORTED  it does not, or the descriptor is of another type
EFI_STATUS ProbeUnlockIdMapped(const FLASH_DEVICE_DESCRIPTOR *Descriptor);
EFI_STATUS ProbeReadIdMapped(const FLASH_DEVICE_DESCRIPTOR *Descriptor);

// Initialisation step 9 and tear-down step 4; both return EFI_SUCCESS.
EFI_STATUS FlashDescriptorPointerInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS FlashDescriptorPointerFini(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
