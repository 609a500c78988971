// Layouts of the S3 boot script table, its shared record and the lock boxes
// that keep it. The driver writes them; the simulated resume and the
// harness read them.
#pragma once

#include "uefi/uefi.h"

// Token space of the two records' addresses.
#define BOOT_SCRIPT_TOKEN_SPACE \
  EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC)
inline constexpr UINTN BOOT_SCRIPT_PRIVATE_TOKEN = 0x30000;
inline constexpr UINTN SMM_BOOT_SCRIPT_PRIVATE_TOKEN = 0x30001;

#define BOOT_SCRIPT_TABLE_BOX_GUID \
  EFI_GUID_INIT(0xAEA6B965, 0xDCF5, 0x4311, 0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2)
#define BOOT_SCRIPT_LOCKED_BOX_GUID \
  EFI_GUID_INIT(0xB5AF1D7A, 0xB8CF, 0x4EB3, 0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D)
#define BOOT_SCRIPT_BASE_BOX_GUID \
  EFI_GUID_INIT(0x1810AB4A, 0x2314, 0x4DF6, 0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91)

// Pages kept free behind the table for SMM code after the lock.
inline constexpr UINT16 BOOT_SCRIPT_RESERVE_PAGES = 2;
inline constexpr UINT32 BOOT_SCRIPT_PAGE_SIZE = 4096;

#pragma pack(push, 1)
struct BOOT_SCRIPT_PRIVATE {
  UINT64 TableBase;
  UINT32 TableLength;
  UINT16 TablePages;
  BOOLEAN Closed;
  BOOLEAN InSmm;
};
static_assert(sizeof(BOOT_SCRIPT_PRIVATE) == 16);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE, TableLength) == 8);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE, TablePages) == 12);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE, Closed) == 14);
static_assert(offsetof(BOOT_SCRIPT_PRIVATE, InSmm) == 15);

enum BOOT_SCRIPT_OPCODE : UINT16 {
  EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE = 0x0002,
  BOOT_SCRIPT_TABLE_HEADER_OPCODE = 0x00AA,
  BOOT_SCRIPT_TERMINATE_OPCODE = 0x00FF,
};

// Opcode and total length, at the start of every entry.
struct BOOT_SCRIPT_ENTRY_HEAD {
  UINT16 OpCode;
  UINT8 Length;
};
static_assert(sizeof(BOOT_SCRIPT_ENTRY_HEAD) == 3);

struct BOOT_SCRIPT_TABLE_HEADER {
  UINT16 OpCode;
  UINT8 Length;
  UINT16 Reserved1;
  UINT32 TableLength;  // with the terminate entry; 0 while the table is open
  UINT32 Reserved2;
};
static_assert(sizeof(BOOT_SCRIPT_TABLE_HEADER) == 13);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Length) == 2);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength) == 5);
static_assert(offsetof(BOOT_SCRIPT_TABLE_HEADER, Reserved2) == 9);

// Data follows the 19 bytes.
struct BOOT_SCRIPT_MEM_WRITE {
  UINT16 OpCode;
  UINT8 Length;
  UINT32 Width;
  UINT32 Count;
  UINT64 Address;
};
static_assert(sizeof(BOOT_SCRIPT_MEM_WRITE) == 19);
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE, Width) == 3);
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE, Count) == 7);
static_assert(offsetof(BOOT_SCRIPT_MEM_WRITE, Address) == 11);

struct BOOT_SCRIPT_TERMINATE {
  UINT16 OpCode;
  UINT8 Length;
};
static_assert(sizeof(BOOT_SCRIPT_TERMINATE) == 3);
#pragma pack(pop)

// The 8-bit length of an entry leaves this much room for data.
inline constexpr UINTN BOOT_SCRIPT_MAX_ENTRY_DATA = 255 - sizeof(BOOT_SCRIPT_MEM_WRITE);
static_assert(BOOT_SCRIPT_MAX_ENTRY_DATA == 236);
