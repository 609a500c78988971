// PI firmware volume, firmware file system (FFS) file and section layouts,
// and the dependency expression opcodes, written for this project from the
// published PI specification. Freestanding: only <stdint.h>/<stddef.h>.
// Every structure is packed and checked, since volumes are byte streams that
// a reader copies headers out of at any offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi/base.h"

#pragma pack(push, 1)

// ---- Firmware volume -------------------------------------------------------
#define EFI_FVH_SIGNATURE 0x4856465Fu  // "_FVH"
#define EFI_FVH_REVISION 0x02

// Attribute bits this project reads: erased flash reads as ones when set.
#define EFI_FVB2_ERASE_POLARITY 0x00000800u

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY layout");

// The block map is a list of entries that ends with a zero entry; the header
// declares the first one and HeaderLength covers them all.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64, "EFI_FIRMWARE_VOLUME_HEADER layout");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "Checksum offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52, "ExtHeaderOffset offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "Revision offset");
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "BlockMap offset");

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "EFI_FIRMWARE_VOLUME_EXT_HEADER layout");

// File systems whose files this project reads.
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  EFI_GUID_INIT(0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3)
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  EFI_GUID_INIT(0x5473C07A, 0x3DCB, 0x4DCA, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A)

// ---- Firmware file system files ---------------------------------------------
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40

// Without FFS_ATTRIB_CHECKSUM the file checksum byte holds this value.
#define FFS_FIXED_CHECKSUM 0xAA

// State bits as written on a volume whose erase polarity is zero; with an
// erase polarity of one they are stored inverted. The highest set bit is the
// file's state.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

// Files start on 8-byte boundaries from the start of the volume.
#define EFI_FFS_FILE_ALIGNMENT 8

struct EFI_FFS_INTEGRITY_CHECK {
  UINT8 Header;
  UINT8 File;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2, "EFI_FFS_INTEGRITY_CHECK layout");

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20, "Size offset");
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23, "State offset");

// Files of 16 MiB and more, in FFS3 volumes only: Size is zero and the
// attribute FFS_ATTRIB_LARGE_FILE is set.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32, "EFI_FFS_FILE_HEADER2 layout");
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "ExtendedSize offset");

// ---- Sections -------------------------------------------------------------
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C

// Sections start on 4-byte boundaries from the start of their stream.
#define EFI_SECTION_ALIGNMENT 4

// A Size of 0xFFFFFF means the 32-bit ExtendedSize of the second form holds it.
#define EFI_SECTION_SIZE_EXTENDED 0xFFFFFFu

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER layout");

struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  UINT8 Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8, "EFI_COMMON_SECTION_HEADER2 layout");

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// What follows the common header of a GUID-defined section; DataOffset counts
// from the start of the section.
struct EFI_GUID_DEFINED_SECTION_FIELDS {
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION_FIELDS) == 20, "EFI_GUID_DEFINED_SECTION_FIELDS layout");

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID_DEFINED_SECTION_FIELDS Fields;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "EFI_GUID_DEFINED_SECTION layout");

struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID_DEFINED_SECTION_FIELDS Fields;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28, "EFI_GUID_DEFINED_SECTION2 layout");

// ---- Dependency expressions -------------------------------------------------
#define EFI_DEP_BEFORE 0x00
#define EFI_DEP_AFTER 0x01
#define EFI_DEP_PUSH 0x02
#define EFI_DEP_AND 0x03
#define EFI_DEP_OR 0x04
#define EFI_DEP_NOT 0x05
#define EFI_DEP_TRUE 0x06
#define EFI_DEP_FALSE 0x07
#define EFI_DEP_END 0x08
#define EFI_DEP_SOR 0x09

#pragma pack(pop)
