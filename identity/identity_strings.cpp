/*
 * Registers two HII string package lists on the driver's image handle and overwrites three strings
 * of the identity list with texts read from the firmware information block. HiiProtocolsInit has
 * to run first, because the helpers work through the protocol pointers it caches and give up with
 * NULL or 0 when the one they need is missing. IdentityStringsInit then adds its list, patches the
 * strings through GetFirmwareInfoString and HiiSetStringAllLanguages, and starts watching for a
 * protocol. IdentityStringsUnload closes that watch if it is still open and removes both lists.
 */
#include "identity/identity_strings.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "identity/bootmaint_strings_data.h"
#include "identity/firmware_info.h"
#include "identity/identity_strings_data.h"

EFI_HII_STRING_PROTOCOL *mHiiString;
EFI_HII_DATABASE_PROTOCOL *mHiiDatabase;
VOID *mHiiConfigRouting;
VOID *mHiiFont;
VOID *mHiiImage;
EFI_HII_HANDLE mIdentityHiiHandle;
EFI_HII_HANDLE mBootMaintHiiHandle;
// Non-NULL only while the event still has to be closed at unload.
EFI_EVENT mWatchedProtocolEvent;
VOID *mWatchedProtocolInterface;

namespace {
constexpr UINTN PACKAGE_LIST_HEADER_SIZE = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN END_PACKAGE_SIZE = sizeof(EFI_HII_PACKAGE_HEADER);

VOID *mWatchedProtocolRegistration;
// Set by the notification when it closes its event: the interface it found
// may be NULL, so the interface cannot tell.
BOOLEAN mWatchedProtocolEventClosed;

struct IDENTITY_ITEM {
  EFI_STRING_ID StringId;
  FIRMWARE_INFO_ITEM Item;
};
constexpr IDENTITY_ITEM IDENTITY_ITEMS[] = {
    {STR_FIRMWARE_VERSION, FIRMWARE_INFO_VERSION},
    {STR_PRODUCT_NAME, FIRMWARE_INFO_PRODUCT},
    {STR_BUILD_DATE, FIRMWARE_INFO_BUILD_DATE_TEXT},
};
// SetString addresses strings by number, so a renumbering stops the build here instead of
// overwriting other strings.
static_assert(STR_FIRMWARE_VERSION == 13 && STR_PRODUCT_NAME == 14 && STR_BUILD_DATE == 15);

VOID EFIAPI OnWatchedProtocol(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  // A signal can arrive before the protocol exists; returning with the event open lets a later
  // installation signal it again.
  if (EFI_ERROR(mBootServices->LocateProtocol(FirmwareGuid(gWatchedProtocolGuid), nullptr, &Interface))) {
    return;
  }
  mWatchedProtocolInterface = Interface;
  mBootServices->CloseEvent(Event);
  mWatchedProtocolEventClosed = TRUE;
  // The unload step must not close it a second time.
  if (mWatchedProtocolEvent == Event) {
    mWatchedProtocolEvent = nullptr;
  }
}
}  // namespace

// A missing protocol is not an error here: the result is EFI_SUCCESS regardless, and users of a
// cache must test it for NULL.
EFI_STATUS HiiProtocolsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // In this order; a failed lookup leaves its cache NULL.
  LocateProtocol(mBootServices, &mHiiString);
  LocateProtocol(mBootServices, &mHiiDatabase);
  // Only the GUIDs of these three are known here; their interfaces stay untyped.
  const struct {
    const EFI_GUID *Guid;
    VOID **Cache;
  } Untyped[] = {
      {&gEfiHiiConfigRoutingProtocolGuid, &mHiiConfigRouting},
      {&gEfiHiiFontProtocolGuid, &mHiiFont},
      {&gEfiHiiImageProtocolGuid, &mHiiImage},
  };
  for (const auto &Lookup : Untyped) {
    if (EFI_ERROR(mBootServices->LocateProtocol(FirmwareGuid(*Lookup.Guid), nullptr, Lookup.Cache))) {
      *Lookup.Cache = nullptr;
    }
  }
  return EFI_SUCCESS;
}

// Each variadic argument points to a UINT32 length that counts itself, followed by package bytes.
// The arguments must end with a pointer-sized NULL. The first pass sums the sizes, the second
// copies the packages between a list header and an end package. Returns NULL on any failure.
EFI_HII_HANDLE EFIAPI HiiAddPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  if (mHiiDatabase == nullptr) {
    return nullptr;
  }
  UINTN Sum = 0;
  EFI_VA_LIST Arrays;
  EFI_VA_START(Arrays, DeviceHandle);
  for (const UINT8 *Array = EFI_VA_ARG(Arrays, const UINT8 *); Array != nullptr;
       Array = EFI_VA_ARG(Arrays, const UINT8 *)) {
    // An array whose length field is 0x104 adds 0x100 bytes; alone it gives a ListSize of 0x100 +
    // 20 + 4 = 0x118.
    Sum += ReadU32(Array) - sizeof(UINT32);
  }
  EFI_VA_END(Arrays);
  if (Sum == 0) {
    return nullptr;
  }

  UINTN ListSize = Sum + PACKAGE_LIST_HEADER_SIZE + END_PACKAGE_SIZE;
  auto *List = (UINT8 *)PoolAllocBoot(ListSize);
  if (List == nullptr) {
    return nullptr;
  }
  auto *Header = (EFI_HII_PACKAGE_LIST_HEADER *)List;
  GuidCopy(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = (UINT32)ListSize;
  UINT8 *Out = List + PACKAGE_LIST_HEADER_SIZE;
  EFI_VA_START(Arrays, DeviceHandle);
  for (const UINT8 *Array = EFI_VA_ARG(Arrays, const UINT8 *); Array != nullptr;
       Array = EFI_VA_ARG(Arrays, const UINT8 *)) {
    UINTN Bytes = ReadU32(Array) - sizeof(UINT32);
    MemCopy(Out, Array + sizeof(UINT32), Bytes);
    Out += Bytes;
  }
  EFI_VA_END(Arrays);
  auto *End = (EFI_HII_PACKAGE_HEADER *)Out;
  End->Length = END_PACKAGE_SIZE;
  End->Type = EFI_HII_PACKAGE_END;

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      mHiiDatabase->NewPackageList(mHiiDatabase, (EFI_HII_PACKAGE_LIST_HEADER *)List, DeviceHandle, &Handle);
  // The database keeps its own copy of the packages, so the buffer is released on success and
  // failure alike.
  PoolRelease(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

// Returns a pool buffer with the semicolon-separated language list, which the caller must release,
// or NULL.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  if (mHiiString == nullptr) {
    return nullptr;
  }
  UINTN Size = 0;
  // With no buffer and size 0, only EFI_BUFFER_TOO_SMALL means that Size now holds the bytes
  // needed.
  if (mHiiString->GetLanguages(mHiiString, HiiHandle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  auto *Languages = (CHAR8 *)PoolAllocBoot(Size);
  if (Languages == nullptr) {
    return nullptr;
  }
  if (EFI_ERROR(mHiiString->GetLanguages(mHiiString, HiiHandle, Languages, &Size))) {
    PoolRelease(Languages);
    return nullptr;
  }
  return Languages;
}

// Id 0 creates a string, any other Id replaces that one; NULL Languages means every language of
// the list. Returns the Id, or 0 on failure, when languages handled earlier keep the new text.
EFI_STRING_ID HiiSetStringAllLanguages(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String,
                                       const CHAR8 *Languages) {
  if (mHiiString == nullptr) {
    return 0;
  }
  // A private copy is needed because the loop writes NULs over the separators.
  CHAR8 *List = Languages != nullptr ? (CHAR8 *)PoolAllocBootCopy(AsciiByteSize(Languages), Languages)
                                     : HiiGetSupportedLanguages(HiiHandle);
  if (List == nullptr) {
    return 0;
  }
  EFI_STRING_ID Id = StringId;
  BOOLEAN Failed = (List[0] == 0) ? TRUE : FALSE;
  for (CHAR8 *Language = List; !Failed && *Language != 0;) {
    CHAR8 *Next = Language;
    while (*Next != 0 && *Next != ';') {
      Next++;
    }
    // Must be noted before the separator is overwritten, or every language would look like the
    // last.
    BOOLEAN Last = (*Next == 0) ? TRUE : FALSE;
    *Next = 0;
    // For "en-US;fr-FR" and Id 0, NewString stores the new Id for en-US, and fr-FR then goes
    // through SetString under that same Id.
    EFI_STATUS Status =
        Id != 0 ? mHiiString->SetString(mHiiString, HiiHandle, Id, Language, (EFI_STRING)String, nullptr)
                : mHiiString->NewString(mHiiString, HiiHandle, &Id, Language, nullptr, (EFI_STRING)String, nullptr);
    Failed = EFI_ERROR(Status) ? TRUE : FALSE;
    Language = Last ? Next : Next + 1;
  }
  PoolRelease(List);
  return Failed ? 0 : Id;
}

VOID UpdateIdentityStrings() {
  for (const IDENTITY_ITEM &Entry : IDENTITY_ITEMS) {
    CHAR16 Text[IDENTITY_ITEM_CHARS];
    // Counted in characters, and set anew for each item because the call overwrites it. An item
    // that is absent or too long keeps its packaged string.
    UINTN Size = IDENTITY_ITEM_CHARS;
    if (GetFirmwareInfoString(Entry.Item, &Size, Text) == EFI_SUCCESS) {
      HiiSetStringAllLanguages(mIdentityHiiHandle, Entry.StringId, Text, nullptr);
    }
  }
}

EFI_STATUS IdentityStringsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mIdentityHiiHandle = HiiAddPackageList(&gIdentityPackageListGuid, ImageHandle, IdentityStringsArray, (VOID *)nullptr);
  // Nothing has been registered yet at this point, so there is nothing to undo.
  if (mIdentityHiiHandle == nullptr) {
    return EFI_ABORTED;
  }
  UpdateIdentityStrings();
  EFI_EVENT Event = nullptr;
  NotifyOnProtocolInstall(&gWatchedProtocolGuid, TPL_CALLBACK, OnWatchedProtocol, nullptr,
                          &mWatchedProtocolRegistration, &Event);
  // The first signal may already have found the protocol and closed the
  // event; a closed event is not kept for the unload step.
  mWatchedProtocolEvent = mWatchedProtocolEventClosed ? nullptr : Event;
  return EFI_SUCCESS;
}

EFI_STATUS IdentityStringsUnload(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Closed first, so that the notification cannot run once the image is gone.
  if (mWatchedProtocolEvent != nullptr) {
    mBootServices->CloseEvent(mWatchedProtocolEvent);
    mWatchedProtocolEvent = nullptr;
  }
  // The lists are registered to this image's handle, which goes with it; a
  // refused second instance or a reload must not leave copies behind.
  EFI_HII_HANDLE *const Lists[] = {&mIdentityHiiHandle, &mBootMaintHiiHandle};
  for (EFI_HII_HANDLE *List : Lists) {
    if (*List != nullptr && mHiiDatabase != nullptr) {
      mHiiDatabase->RemovePackageList(mHiiDatabase, *List);
    }
    *List = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS BootMaintStringsInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // A failed add is tolerated: the handle stays NULL and the unload step skips it.
  mBootMaintHiiHandle =
      HiiAddPackageList(&gBootMaintPackageListGuid, ImageHandle, BootMaintStringsArray, (VOID *)nullptr);
  return EFI_SUCCESS;
}
