// HII database and string protocols, the package formats they carry, and the
// GUIDs of the configuration routing, font and image protocols.
#pragma once

#include "uefi/base.h"

#define EFI_HII_DATABASE_PROTOCOL_GUID \
  EFI_GUID_INIT(0xEF9FC172, 0xA1B2, 0x4693, 0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42)
#define EFI_HII_STRING_PROTOCOL_GUID \
  EFI_GUID_INIT(0x0FD96974, 0x23AA, 0x4CDC, 0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A)
#define EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID \
  EFI_GUID_INIT(0x587E72D7, 0xCC50, 0x4F79, 0x82, 0x09, 0xCA, 0x29, 0x1F, 0xC1, 0xA1, 0x0F)
#define EFI_HII_FONT_PROTOCOL_GUID \
  EFI_GUID_INIT(0xE9CA4775, 0x8657, 0x47FC, 0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24)
#define EFI_HII_IMAGE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x31A6406A, 0x6BDF, 0x4E46, 0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20)

// No interface structure of these three is used here; their GUIDs are.
inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiHiiFontProtocolGuid = EFI_HII_FONT_PROTOCOL_GUID;
inline constexpr EFI_GUID gEfiHiiImageProtocolGuid = EFI_HII_IMAGE_PROTOCOL_GUID;

// Opaque: it is obtained from NewPackageList and handed back to the database, never dereferenced
// by the caller.
typedef VOID *EFI_HII_HANDLE;
// Ids are meaningful only together with a package list handle. 0 is not a valid id, which lets it
// serve as a failure value.
typedef UINT16 EFI_STRING_ID;
typedef CHAR16 *EFI_STRING;

#pragma pack(push, 1)
// Both fields share one 32-bit word with Length in the low bits: a string package (type 0x04) of
// 0x100 bytes is 0x04000100. Length includes this header. Packing lowers the alignment to 1, so a
// header may follow a package that ends on an odd byte.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;
  UINT32 Type : 8;
};
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // Covers the entire list: these 20 header bytes, the packages and the closing end package.
  UINT32 PackageLength;
};
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  // Size of the header with its language code and terminator. For "en-US" that is 46 + 6 = 52.
  UINT32 HdrSize;
  // Distance in bytes from the start of the package to its first string block.
  UINT32 StringInfoOffset;
  // Window table for strings compressed with SCSU; UCS-2 string blocks do not depend on it.
  CHAR16 LanguageWindow[16];
  // Id of the string, within this package, that holds the readable name of the language.
  EFI_STRING_ID LanguageName;
  // First byte of a NUL-terminated ASCII code of variable length. sizeof the structure counts one
  // byte of it, so header sizes are better built from HII_STRING_PACKAGE_FIXED_HEADER_SIZE plus
  // the code's length and terminator.
  CHAR8 Language[1];
};
// BlockType tells how the bytes after it are laid out. Blocks carry no id of their own: a reader
// counts from 1 while walking them, so inserting or dropping a block renumbers the strings behind
// it.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
// The largest package the 24-bit Length field can describe.
inline constexpr UINT32 HII_PACKAGE_MAX_LENGTH = 0xFFFFFF;
// The fixed part of a string package header, before its language code.
inline constexpr UINTN HII_STRING_PACKAGE_FIXED_HEADER_SIZE = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);
// 4 bytes of package header, two 4-byte fields and 16 characters of 2 bytes: 4 + 8 + 32 = 44.
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// A filter value for listing and export-style queries, not the type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Marks the end of a package list. Such a package is just the 4-byte header, with Length 4.
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
// One NUL-terminated CHAR16 string follows the type byte, and it takes up one id.
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
// A UINT16 count and that many strings follow, so the block uses up several ids.
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
// Followed by the id of an earlier string whose text this id shares.
#define EFI_HII_SIBT_DUPLICATE 0x20
// The skip blocks move the id counter without defining strings; SKIP2 holds a UINT16 count and
// SKIP1 a UINT8 count. With the counter at 5, a SKIP1 of 3 makes the next string id 8.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
// The extension blocks hold their own length, in 1, 2 or 4 bytes respectively, so a reader can
// step over a kind it does not know.
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

typedef UINT32 EFI_HII_FONT_STYLE;
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // First character of a NUL-terminated name that runs past the structure, so the allocation must
  // be larger than sizeof for a non-empty name.
  CHAR16 FontName[1];
};

// The values below are single bits.
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x01
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x02
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x04
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x08

// Left incomplete because it is used only through a pointer in the layout calls.
struct EFI_HII_KEYBOARD_LAYOUT;
struct EFI_HII_DATABASE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID *PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER *Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);
// DriverHandle becomes the owner recorded for the list, which GetPackageListHandle later reports.
// Handle receives the key for the other calls.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle);
// Works by package type: existing packages of a type found in the new list are replaced, and types
// absent from it stay.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength is in bytes, not handles. When the buffer is too small the call returns
// EFI_BUFFER_TOO_SMALL and stores the size needed, so callers usually ask twice.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                        const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                                        EFI_HII_HANDLE *Handle);
// Follows the same two-call size pattern. A NULL Handle exports every list in the database.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                                          UINTN *BufferSize, EFI_HII_PACKAGE_LIST_HEADER *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                                             const EFI_GUID *PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                               EFI_HANDLE NotificationHandle);
// The length here is a pointer to UINT16, while the list and export calls use UINTN; passing the
// wrong width would corrupt or misread the value.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                          UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid,
                                                        UINT16 *KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL *This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE *DriverHandle);

// Eleven pointers, 88 bytes, in the order fixed by the UEFI specification. Reordering them would
// still compile at the same size but call the wrong function.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
// Ties the interface type to its GUID for typed lookup. The trait holds a reference, so the GUID
// variable has to be declared before this line.
EFI_PROTOCOL_GUID_OF(EFI_HII_DATABASE_PROTOCOL, gEfiHiiDatabaseProtocolGuid);

struct EFI_HII_STRING_PROTOCOL;
// const EFI_STRING means CHAR16 *const: the pointer is const, not the text, so passing a const
// CHAR16 * needs a cast. The new id is returned through StringId.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName, const EFI_STRING String,
                                               const EFI_FONT_INFO *StringFontInfo);
// StringSize is in bytes and includes the terminator: a buffer of 32 characters is passed as 64.
// On EFI_BUFFER_TOO_SMALL it receives the size required.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize, EFI_FONT_INFO **StringFontInfo);
// Changes the text of an existing id in one language, so updating a string everywhere takes one
// call per language.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8 *Language, const EFI_STRING String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Returns ASCII codes separated by ";" with one terminator. "en-US;fr-FR" needs a LanguagesSize of
// 12.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                  CHAR8 *Languages, UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                      const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                      UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = EFI_HII_STRING_PROTOCOL_GUID;
EFI_PROTOCOL_GUID_OF(EFI_HII_STRING_PROTOCOL, gEfiHiiStringProtocolGuid);
