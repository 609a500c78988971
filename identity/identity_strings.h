// The identity string package lists: registered at load, with the version,
// product and build-date strings of list A rewritten from the firmware
// information block.
#pragma once

#include "uefi/uefi.h"

#define IDENTITY_PACKAGE_LIST_GUID \
  EFI_GUID_INIT(0x3B4D9B23, 0x95AC, 0x44F6, 0x9F, 0xCD, 0x0E, 0x95, 0x94, 0x58, 0x6C, 0x72)
#define BOOT_MAINT_PACKAGE_LIST_GUID \
  EFI_GUID_INIT(0x55F53162, 0x7301, 0x48A2, 0x89, 0x2D, 0x97, 0xEC, 0xEA, 0xD6, 0xC8, 0xF2)
#define WATCHED_PROTOCOL_GUID EFI_GUID_INIT(0x8BFFF2C1, 0x0BB8, 0x47FD, 0x9F, 0x6A, 0xAE, 0xC1, 0x01, 0xAC, 0xBE, 0x6E)

inline constexpr EFI_GUID gIdentityPackageListGuid = IDENTITY_PACKAGE_LIST_GUID;
inline constexpr EFI_GUID gBootMaintPackageListGuid = BOOT_MAINT_PACKAGE_LIST_GUID;
inline constexpr EFI_GUID gWatchedProtocolGuid = WATCHED_PROTOCOL_GUID;

// Capacity, in characters, of the buffer an identity item is read into.
inline constexpr UINTN IDENTITY_ITEM_CHARS = 32;

extern EFI_HII_STRING_PROTOCOL *mHiiString;
extern EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;
extern VOID *mHiiConfigRouting;
extern VOID *mHiiFont;
extern VOID *mHiiImage;
extern EFI_HII_HANDLE mIdentityHiiHandle;
extern EFI_HII_HANDLE mBootMaintHiiHandle;
extern EFI_EVENT mWatchedProtocolEvent;
extern VOID *mWatchedProtocolInterface;

// Always EFI_SUCCESS; a protocol not found leaves its cache NULL.
EFI_STATUS HiiProtocolsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// EFI_ABORTED when list A cannot be registered (nothing is rewritten);
// EFI_SUCCESS otherwise.
EFI_STATUS IdentityStringsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Rewrites ids 13 to 15 of list A in every language it carries.
VOID UpdateIdentityStrings();
// Always EFI_SUCCESS; closes the watched-protocol event if it is still open
// and removes lists A and B if this instance registered them.
EFI_STATUS IdentityStringsUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Always EFI_SUCCESS; the handle of list B stays NULL when it is refused.
EFI_STATUS BootMaintStringsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Arrays are string arrays (a leading UINT32 length, then packages), the
// list ends with NULL. Returns NULL on any failure.
EFI_HII_HANDLE EFIAPI HiiAddPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
// Languages: ASCII, ";"-separated, or NULL for every language of the list.
// Returns the id set or created, 0 on failure.
EFI_STRING_ID HiiSetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String,
                                       const CHAR8 *Languages);
// A pool copy of the list's languages, or NULL; the caller frees it.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle);
