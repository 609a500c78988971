// The rewrite of list A's ids 13 to 15 on real firmware. OVMF's flash holds
// compressed code where the block would be, so UpdateLaunchDxeQemu.efi, the
// same driver built for the QEMU board, reads its block from RAM instead: the
// harness allocates that board's flash window at its fixed address, writes a
// block there, starts the image and reads back the list A it registered.
#include "identity/firmware_info_layout.h"
#include "integration/harness/harness.h"
#include "integration/harness/hii_lists.h"

#if !defined(QEMU_FLASH_WINDOW_BASE) || !defined(QEMU_FLASH_WINDOW_SIZE) || !defined(QEMU_FIRMWARE_INFO_BLOCK_ADDRESS)
#error "the QEMU board's constants come from efi/CMakeLists.txt (ULD_QEMU_BOARD)"
#endif

namespace {
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;

constexpr EFI_PHYSICAL_ADDRESS kWindowBase = QEMU_FLASH_WINDOW_BASE;
constexpr UINTN kWindowSize = QEMU_FLASH_WINDOW_SIZE;
constexpr EFI_PHYSICAL_ADDRESS kBlockAddress = QEMU_FIRMWARE_INFO_BLOCK_ADDRESS;
constexpr UINTN kWindowPages = EFI_SIZE_TO_PAGES(kWindowSize);
// Offsets 0 to 0x1FF, the last one searched for "$RDATE".
constexpr UINTN kBlockSize = 0x200;
static_assert(kWindowBase % EFI_PAGE_SIZE == 0 && kWindowSize % EFI_PAGE_SIZE == 0);
static_assert(kBlockAddress >= kWindowBase && kBlockAddress - kWindowBase <= kWindowSize - kBlockSize,
              "the whole block must lie in the window the harness owns");

constexpr UINTN kBuildDateOffset = FIRMWARE_INFO_BUILD_DATE_OFFSET;
constexpr UINTN kBuildTimeOffset = FIRMWARE_INFO_BUILD_TIME_OFFSET;
constexpr UINTN kVersionOffset = FIRMWARE_INFO_VERSION_OFFSET;
constexpr UINTN kProductOffset = FIRMWARE_INFO_PRODUCT_OFFSET;
constexpr UINTN kBuildDateTextOffset = FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET;
constexpr UINTN kTaggedEntriesOffset = FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET;

constexpr UINT8 kBuildDateBcd[] = {0x24, 0x06, 0x11};
constexpr UINT8 kBuildTimeBcd[] = {0x13, 0x45, 0x30};
// "$VEREX", "$PRODEX" and "$CCBVEX" entries, then "$RDATE" and its BCD date.
constexpr CHAR8 kTaggedEntries[] = "$VEREXQ35.86A.0042\0$PRODEXQEMU q35\0$CCBVEX0042\0$RDATE\x24\x06\x11";

constexpr EFI_STRING_ID kIdentityIds[] = {13, 14, 15};

// A block's texts, written in this order, and what ids 13 to 15 must read
// back in all four languages; NULL: the id keeps its build-time text.
struct BLOCK_TEXTS {
  const CHAR8 *Version;
  const CHAR8 *Product;
  const CHAR8 *BuildDateText;  // NULL: not written
  const CHAR16 *Expected[3];
};

// Bytes from 0x80 up are widened by sign extension: 0xE9 reads as U+FFE9.
constexpr BLOCK_TEXTS kShortTexts = {
    "Q35.86A.0042.2024.0611",
    "QEMU q35 R\xE9"
    "f\xE9"
    "rence",
    "06/11/2024",
    {u"Q35.86A.0042.2024.0611", u"QEMU q35 R\uFFE9f\uFFE9rence", u"06/11/2024"},
};

// One character too many for the driver's 32-character buffer. It runs on
// over 0x41, so the build-date text there is its last six characters.
constexpr CHAR8 kLongProduct[] = "QEMU q35 Pelmarock Board, rev 07";
static_assert(sizeof(kLongProduct) - 1 == 32);
constexpr BLOCK_TEXTS kLongProductTexts = {
    "Q35.86A.0043.2024.0612",
    kLongProduct,
    nullptr,
    {u"Q35.86A.0043.2024.0612", nullptr, u"rev 07"},
};

UINTN AsciiSize(const CHAR8 *Text) {
  UINTN Size = 1;
  while (Text[Size - 1] != '\0') {
    Size++;
  }
  return Size;
}

// The memory-map descriptor that holds Address, for the note: what OVMF had
// there before the harness asked for it.
VOID DescribeMemoryAt(EFI_PHYSICAL_ADDRESS Address, TEXT_LINE &Note) {
  UINTN Size = 0;
  UINTN Key = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  if (mAppBootServices->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    Note.Text("no memory map; ");
    return;
  }
  Size += 4 * DescriptorSize;  // the pool allocation below may split a descriptor
  UINT8 *Map = nullptr;
  if (EFI_ERROR(mAppBootServices->AllocatePool(EfiBootServicesData, Size, (VOID **)&Map))) {
    Note.Text("no memory map; ");
    return;
  }
  if (EFI_ERROR(mAppBootServices->GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Map, &Key, &DescriptorSize, &Version))) {
    Note.Text("no memory map; ");
    mAppBootServices->FreePool(Map);
    return;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Offset = 0; Size - Offset >= DescriptorSize; Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *Entry = (const EFI_MEMORY_DESCRIPTOR *)(Map + Offset);
    if (Address >= Entry->PhysicalStart && (Address - Entry->PhysicalStart) / EFI_PAGE_SIZE < Entry->NumberOfPages) {
      Note.Text("map: ").Hex(Entry->PhysicalStart).Text("+").Hex(Entry->NumberOfPages).Text(" pages of type ");
      Note.Dec(Entry->Type).Text("; ");
      Found = TRUE;
      break;
    }
  }
  if (!Found) {
    Note.Text("not in the memory map; ");
  }
  mAppBootServices->FreePool(Map);
}

VOID WriteBlock(const BLOCK_TEXTS &Texts) {
  UINT8 *Window = (UINT8 *)(UINTN)kWindowBase;
  UINT8 *Block = (UINT8 *)(UINTN)kBlockAddress;
  FillBytes(Window, 0xFF, kWindowSize);
  CopyBytes(Block + kBuildDateOffset, kBuildDateBcd, sizeof(kBuildDateBcd));
  CopyBytes(Block + kBuildTimeOffset, kBuildTimeBcd, sizeof(kBuildTimeBcd));
  CopyBytes(Block + kVersionOffset, Texts.Version, AsciiSize(Texts.Version));
  CopyBytes(Block + kProductOffset, Texts.Product, AsciiSize(Texts.Product));
  if (Texts.BuildDateText != nullptr) {
    CopyBytes(Block + kBuildDateTextOffset, Texts.BuildDateText, AsciiSize(Texts.BuildDateText));
  }
  CopyBytes(Block + kTaggedEntriesOffset, kTaggedEntries, sizeof(kTaggedEntries));
}

// Writes the block, starts the QEMU board's image and finds the list A that
// it registered: the one list A that was not there before, whose driver
// handle must be the new image's. An image handle of an unloaded instance
// may be handed out again, so the handle alone would not tell them apart.
EFI_STATUS StartOverBlock(HARNESS &H, const BLOCK_TEXTS &Texts, TEXT_LINE &Why) {
  constexpr UINTN kMaxLists = 16;
  if (H.QemuWindow == 0 || H.HiiDatabase == nullptr || H.HiiString == nullptr) {
    Why.Text(H.QemuWindow == 0 ? "no flash window" : "no HII protocols");
    return EFI_NOT_STARTED;
  }
  if (H.Driver != nullptr || H.QemuDriver != nullptr || CountHandles(&kLaunchGuid) != 0) {
    Why.Text("another driver instance still runs");
    return EFI_NOT_STARTED;
  }
  WriteBlock(Texts);
  EFI_HII_HANDLE Before[kMaxLists];
  UINTN BeforeCount = 0;
  EFI_STATUS Status = FindIdentityLists(H, Before, kMaxLists, &BeforeCount);
  if (EFI_ERROR(Status) || BeforeCount >= kMaxLists) {
    Why.Text("cannot list the list A registrations before the start (").Dec(BeforeCount).Text(")");
    return EFI_ERROR(Status) ? Status : EFI_BUFFER_TOO_SMALL;
  }

  EFI_HANDLE Image = nullptr;
  Status = LoadAndStartImage(H, QEMU_DRIVER_FILE, &Image);
  if (Status != EFI_SUCCESS) {
    Why.Text(Image == nullptr ? "LoadImage failed" : "StartImage did not return EFI_SUCCESS");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  H.QemuDriver = Image;

  EFI_HII_HANDLE After[kMaxLists];
  UINTN AfterCount = 0;
  Status = FindIdentityLists(H, After, kMaxLists, &AfterCount);
  if (EFI_ERROR(Status) || AfterCount > kMaxLists) {
    Why.Text("cannot list the list A registrations after the start");
    return EFI_ERROR(Status) ? Status : EFI_BUFFER_TOO_SMALL;
  }
  EFI_HII_HANDLE Added = nullptr;
  UINTN AddedCount = 0;
  UINTN AddedAt = 0;
  for (UINTN Index = 0; Index < AfterCount; Index++) {
    BOOLEAN Known = FALSE;
    for (UINTN Old = 0; Old < BeforeCount; Old++) {
      Known = (Known || After[Index] == Before[Old]) ? TRUE : FALSE;
    }
    if (!Known) {
      Added = After[Index];
      AddedAt = Index;
      AddedCount++;
    }
  }
  if (AddedCount != 1 || AfterCount != BeforeCount + 1) {
    Why.Text("list A registrations went from ").Dec(BeforeCount).Text(" to ").Dec(AfterCount);
    Why.Text(", ").Dec(AddedCount).Text(" of them new");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Owner = nullptr;
  Status = H.HiiDatabase->GetPackageListHandle(H.HiiDatabase, Added, &Owner);
  if (EFI_ERROR(Status)) {
    Why.Text("GetPackageListHandle failed");
    return Status;
  }
  if (Owner != Image) {
    Why.Text("the new list A is registered for another driver handle than the image");
    return EFI_COMPROMISED_DATA;
  }
  H.QemuIdentityList = Added;
  Why.Text("its list A is registration ").Dec(AddedAt + 1).Text(" of ").Dec(AfterCount).Text(" in list order");
  return EFI_SUCCESS;
}

EFI_STATUS ReadBack(HARNESS &H, const BLOCK_TEXTS &Texts, TEXT_LINE &Why) {
  if (H.QemuIdentityList == nullptr) {
    Why.Text("no list A of the QEMU board's image");
    return EFI_NOT_STARTED;
  }
  for (UINTN Index = 0; Index < sizeof(kIdentityIds) / sizeof(kIdentityIds[0]); Index++) {
    if (Index > 0) {
      Why.Text("; ");
    }
    EFI_STATUS Status =
        CheckIdentityStringLanguages(H, H.QemuIdentityList, kIdentityIds[Index], Texts.Expected[Index], Why);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}
}  // namespace

// Rests on [q35.memory-map] in docs/ovmf-facts.md.
EFI_STATUS CheckQemuWindowAllocated(HARNESS &H, TEXT_LINE &Why) {
  DescribeMemoryAt(kWindowBase, Why);
  EFI_PHYSICAL_ADDRESS Address = kWindowBase;
  EFI_STATUS Status = mAppBootServices->AllocatePages(AllocateAddress, EfiBootServicesData, kWindowPages, &Address);
  if (EFI_ERROR(Status)) {
    Why.Text("AllocatePages(AllocateAddress) of ").Dec(kWindowPages).Text(" pages at ").Hex(kWindowBase);
    Why.Text(" failed");
    return Status;
  }
  if (Address != kWindowBase) {
    mAppBootServices->FreePages(Address, kWindowPages);
    Why.Text("AllocatePages(AllocateAddress) gave ").Hex(Address);
    return EFI_PROTOCOL_ERROR;
  }
  H.QemuWindow = Address;
  Why.Dec(kWindowPages).Text(" pages at ").Hex(Address);
  Why.Text(", block at ").Hex(kBlockAddress);
  return EFI_SUCCESS;
}

EFI_STATUS CheckQemuShortTextsStart(HARNESS &H, TEXT_LINE &Why) { return StartOverBlock(H, kShortTexts, Why); }
EFI_STATUS CheckQemuShortTextsRead(HARNESS &H, TEXT_LINE &Why) { return ReadBack(H, kShortTexts, Why); }
EFI_STATUS CheckQemuLongProductStart(HARNESS &H, TEXT_LINE &Why) { return StartOverBlock(H, kLongProductTexts, Why); }
EFI_STATUS CheckQemuLongProductRead(HARNESS &H, TEXT_LINE &Why) { return ReadBack(H, kLongProductTexts, Why); }

EFI_STATUS CheckQemuUnload(HARNESS &H, TEXT_LINE &Why) {
  if (H.QemuDriver == nullptr) {
    Why.Text("no instance of the QEMU board's image");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->UnloadImage(H.QemuDriver);
  if (EFI_ERROR(Status)) {
    Why.Text("UnloadImage failed");
    return Status;
  }
  H.QemuDriver = nullptr;
  H.QemuIdentityList = nullptr;
  if (CountHandles(&kLaunchGuid) != 0) {
    Why.Text("launch protocol still installed after unload");
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckQemuWindowFreed(HARNESS &H, TEXT_LINE &Why) {
  if (H.QemuWindow == 0) {
    Why.Text("no flash window");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->FreePages(H.QemuWindow, kWindowPages);
  if (EFI_ERROR(Status)) {
    Why.Text("FreePages failed");
    return Status;
  }
  H.QemuWindow = 0;
  return EFI_SUCCESS;
}
