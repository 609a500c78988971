// The driver's identity string package lists as the firmware's own HII
// database holds them after the first instance's entry: both lists present,
// list A's languages, and ids 13 to 15 against what the harness itself
// expects from the firmware information block at its flash address. Only
// en-US carries ids 13 to 15 at build time; a rewrite sets them in every
// language.
//
// GUIDs, addresses and source texts are written here again on purpose, so
// that a slip in the driver's copy shows up.
#include "identity/bootmaint_strings_data.h"
#include "identity/identity_strings_data.h"
#include "integration/harness/harness.h"
#include "integration/harness/hii_lists.h"

namespace {
constexpr EFI_GUID kHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
constexpr EFI_GUID kHiiStringGuid = EFI_HII_STRING_PROTOCOL_GUID;
constexpr EFI_GUID kListAGuid =
    EFI_GUID_INIT(0x3B4D9B23, 0x95AC, 0x44F6, 0x9F, 0xCD, 0x0E, 0x95, 0x94, 0x58, 0x6C, 0x72);
constexpr EFI_GUID kListBGuid =
    EFI_GUID_INIT(0x55F53162, 0x7301, 0x48A2, 0x89, 0x2D, 0x97, 0xEC, 0xEA, 0xD6, 0xC8, 0xF2);

constexpr UINTN kLanguageCount = 4;
constinit const CHAR8 *const kLanguages[kLanguageCount] = {"en-US", "fr-FR", "zh-TW", "ja-JP"};
constexpr CHAR8 kLanguageList[] = "en-US;fr-FR;zh-TW;ja-JP";

// The firmware information block, read in place; no text is followed past
// the end of the flash window at 4 GiB.
constexpr UINT64 kBlockAddress = 0xFFDAB000;
constexpr UINT64 kFlashWindowEnd = 0x100000000;
// The driver reads an item into 32 characters; a longer text keeps the id's
// build-time text.
constexpr UINTN kItemChars = 32;
constexpr UINTN kReadChars = 96;  // room for whatever the firmware hands back

// Ids 13 to 15 carry items 2 to 4 of the block.
struct IDENTITY_ID {
  EFI_STRING_ID Id;
  UINTN Offset;  // of the item's text in the block
  // As in identity/strings/identity_strings.uni, in en-US only.
  const CHAR16 *BuildTime;
};
constinit const IDENTITY_ID kIdentityIds[] = {
    {13, 0x0E, u"PLMRK.86A.0105.2015.0505"},
    {14, 0x27, u"Pelmarock Reference Board"},
    {15, 0x41, u"05.05.15"},
};
constexpr UINTN kIdentityIdCount = sizeof(kIdentityIds) / sizeof(kIdentityIds[0]);

// Ids the driver never rewrites, with their texts from
// identity/strings/identity_strings.uni, in kLanguages order.
struct SOURCE_TEXT {
  EFI_STRING_ID Id;
  const CHAR16 *Text[kLanguageCount];
};
constinit const SOURCE_TEXT kUntouched[] = {
    {1, {u"English", u"Français", u"中文（繁體）", u"日本語"}},
    {16, {u"Pelmarock Version", u"Version Pelmarock", u"Pelmarock 版本", u"Pelmarock バージョン"}},
};

struct EXPECTED_TEXT {
  CHAR16 Text[kItemChars];  // when FromBlock
  BOOLEAN FromBlock;
  BOOLEAN Terminated;  // a NUL before the window ends
  UINTN BlockChars;    // before the NUL, or up to the window's end
};

VOID ExpectIdentityText(const IDENTITY_ID &Entry, EXPECTED_TEXT &Out) {
  volatile const UINT8 *Text = (volatile const UINT8 *)(UINTN)(kBlockAddress + Entry.Offset);
  UINT64 Span = kFlashWindowEnd - (kBlockAddress + Entry.Offset);
  UINTN Length = 0;
  while (Length < Span && Text[Length] != 0) {
    Length++;
  }
  Out.Terminated = (Length < Span) ? TRUE : FALSE;
  Out.BlockChars = Length;
  Out.FromBlock = (Out.Terminated && Length + 1 <= kItemChars) ? TRUE : FALSE;
  if (Out.FromBlock) {
    for (UINTN Index = 0; Index < Length; Index++) {
      // Bytes from 0x80 up are sign-extended.
      Out.Text[Index] = (CHAR16)(UINT16)(INT16)(INT8)Text[Index];
    }
    Out.Text[Length] = 0;
    return;
  }
  Out.Text[0] = 0;
}

BOOLEAN AnyIdentityRewritten() {
  for (const IDENTITY_ID &Entry : kIdentityIds) {
    EXPECTED_TEXT Expected;
    ExpectIdentityText(Entry, Expected);
    if (Expected.FromBlock) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT32 ArrayLength(const UINT8 *Array) {
  return (UINT32)Array[0] | ((UINT32)Array[1] << 8) | ((UINT32)Array[2] << 16) | ((UINT32)Array[3] << 24);
}

EFI_STATUS NeedLists(const HARNESS &H, TEXT_LINE &Why) {
  if (H.HiiString == nullptr || H.IdentityList == nullptr || H.BootMaintList == nullptr) {
    Why.Text("lists A and B were not found");
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

// GetString into Text, which holds kReadChars characters.
EFI_STATUS ReadString(const HARNESS &H, EFI_HII_HANDLE List, const CHAR8 *Language, EFI_STRING_ID Id, CHAR16 *Text,
                      UINTN *Size) {
  FillBytes(Text, 0, kReadChars * sizeof(CHAR16));
  *Size = (kReadChars - 1) * sizeof(CHAR16);  // the last character stays NUL whatever comes back
  return H.HiiString->GetString(H.HiiString, Language, List, Id, Text, Size, nullptr);
}

// Rests on [q35.info-block-texts] in docs/ovmf-facts.md.
EFI_STATUS CheckIdentityId(HARNESS &H, TEXT_LINE &Why, const IDENTITY_ID &Entry) {
  EFI_STATUS Status = NeedLists(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EXPECTED_TEXT Expected;
  ExpectIdentityText(Entry, Expected);
  Status = CheckIdentityStringLanguages(H, H.IdentityList, Entry.Id, Expected.FromBlock ? Expected.Text : nullptr, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Why.Text("; ");
  if (Expected.FromBlock) {
    Why.Text("from the block (").Dec(Expected.BlockChars).Text(" chars)");
  } else if (Expected.Terminated) {
    Why.Text("build-time, block text is ").Dec(Expected.BlockChars).Text(" chars");
  } else {
    Why.Text("build-time, block text has no NUL before 4 GiB");
  }
  return EFI_SUCCESS;
}

// The packages of a string array (a UINT32 length, then packages), one
// after the other; *Offset starts at 0.
BOOLEAN NextArrayPackage(const UINT8 *Array, UINTN *Offset, PACKAGE_VIEW *Package) {
  UINTN Size = ArrayLength(Array);
  if (*Offset == 0) {
    *Offset = sizeof(UINT32);
  }
  if (*Offset > Size || Size - *Offset < sizeof(EFI_HII_PACKAGE_HEADER)) {
    return FALSE;
  }
  const UINT8 *Bytes = Array + *Offset;
  Package->Bytes = Bytes;
  Package->Length = (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16);
  Package->Type = Bytes[3];
  if (Package->Length < sizeof(EFI_HII_PACKAGE_HEADER) || Package->Length > Size - *Offset) {
    return FALSE;
  }
  *Offset += Package->Length;
  return TRUE;
}

// Exported list against the driver's array: the list header, the array's
// packages in order, END. The firmware ends a string package whose ids stop
// short of the list's highest id with one SKIP2 block up to that id (seen on
// OVMF); that is the one difference allowed, and the note names it.
EFI_STATUS CompareWithRegistered(const HARNESS &H, EFI_HII_HANDLE Handle, const EFI_GUID &Guid, const UINT8 *Array,
                                 const CHAR8 *Name, TEXT_LINE &Why) {
  UINTN HighestId = 0;
  UINTN Offset = 0;
  PACKAGE_VIEW Registered;
  while (NextArrayPackage(Array, &Offset, &Registered)) {
    UINTN Ids = 0;
    UINTN End = 0;
    if (!CountStringIds(Registered, &Ids, &End)) {
      Why.Text(Name).Text(": the driver's array has a package this check cannot read");
      return EFI_UNSUPPORTED;
    }
    HighestId = Ids > HighestId ? Ids : HighestId;
  }

  UINT8 *List = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ExportPackageList(H.HiiDatabase, Handle, &List, &Size);
  if (EFI_ERROR(Status)) {
    Why.Text(Name).Text(": export failed");
    return Status;
  }
  Why.Text(Name).Text(" ").Dec(Size).Text(" bytes");
  if (!GuidsEqual((const EFI_GUID *)List, &Guid)) {
    Why.Text(" under another GUID");
    mAppBootServices->FreePool(List);
    return EFI_COMPROMISED_DATA;
  }
  UINTN ExportOffset = 0;
  BOOLEAN Malformed = FALSE;
  BOOLEAN Padded = FALSE;
  PACKAGE_VIEW Exported;
  Offset = 0;
  Status = EFI_SUCCESS;
  while (Status == EFI_SUCCESS && NextArrayPackage(Array, &Offset, &Registered)) {
    if (!NextPackage(List, Size, &ExportOffset, &Exported, &Malformed)) {
      Why.Text(": fewer packages than registered");
      Status = EFI_COMPROMISED_DATA;
      break;
    }
    if (Exported.Length == Registered.Length && BytesEqual(Exported.Bytes, Registered.Bytes, Registered.Length)) {
      continue;
    }
    UINTN Ids = 0;
    UINTN End = 0;
    CountStringIds(Registered, &Ids, &End);
    UINTN Gap = HighestId - Ids;
    const UINT8 *Tail = Exported.Bytes + End;
    // Type and header after the 24-bit length, the blocks up to END, then
    // SKIP2 with the gap and END.
    if (Gap != 0 && Gap <= 0xFFFF && Exported.Length == Registered.Length + 3 &&
        BytesEqual(Exported.Bytes + 3, Registered.Bytes + 3, End - 3) && Tail[0] == EFI_HII_SIBT_SKIP2 &&
        Tail[1] == (UINT8)Gap && Tail[2] == (UINT8)(Gap >> 8) && Tail[3] == EFI_HII_SIBT_END) {
      Why.Text(Padded ? ", " : ": ").Text(StringPackageLanguage(Exported)).Text(" +SKIP2 ").Dec(Gap);
      Padded = TRUE;
      continue;
    }
    const CHAR8 *Language = StringPackageLanguage(Registered);
    UINTN At = 0;
    UINTN Shorter = Exported.Length < Registered.Length ? Exported.Length : Registered.Length;
    while (At < Shorter && Exported.Bytes[At] == Registered.Bytes[At]) {
      At++;
    }
    Why.Text(": ").Text(Language != nullptr ? Language : "a package").Text(" differs from byte ").Hex(At);
    Why.Text(" (").Dec(Exported.Length).Text(" bytes exported, ").Dec(Registered.Length).Text(" registered)");
    Status = EFI_COMPROMISED_DATA;
  }
  if (Status == EFI_SUCCESS && NextPackage(List, Size, &ExportOffset, &Exported, &Malformed)) {
    Why.Text(": more packages than registered, the next of type ").Hex(Exported.Type);
    Status = EFI_COMPROMISED_DATA;
  } else if (Status == EFI_SUCCESS && Malformed) {
    Why.Text(": the list does not close with its END package");
    Status = EFI_COMPROMISED_DATA;
  } else if (Status == EFI_SUCCESS && Padded) {
    Why.Text(" up to id ").Dec(HighestId);
  } else if (Status == EFI_SUCCESS) {
    Why.Text(", as registered");
  }
  mAppBootServices->FreePool(List);
  return Status;
}
}  // namespace

EFI_STATUS FindIdentityLists(const HARNESS &H, EFI_HII_HANDLE *Lists, UINTN Capacity, UINTN *Count) {
  return FindPackageLists(H.HiiDatabase, kListAGuid, Lists, Capacity, Count);
}

EFI_STATUS CheckIdentityStringLanguages(const HARNESS &H, EFI_HII_HANDLE List, EFI_STRING_ID Id,
                                        const CHAR16 *Rewritten, TEXT_LINE &Why) {
  const IDENTITY_ID *Entry = nullptr;
  for (const IDENTITY_ID &Candidate : kIdentityIds) {
    if (Candidate.Id == Id) {
      Entry = &Candidate;
    }
  }
  if (Entry == nullptr) {
    Why.Text("id ").Dec(Id).Text(" is not rewritten at load");
    return EFI_INVALID_PARAMETER;
  }
  Why.Text("id ").Dec(Id).Text(" ");
  for (UINTN Index = 0; Index < kLanguageCount; Index++) {
    const CHAR8 *Language = kLanguages[Index];
    const CHAR16 *Expected = Rewritten != nullptr ? Rewritten : (Index == 0 ? Entry->BuildTime : nullptr);
    CHAR16 Text[kReadChars];
    UINTN Size = 0;
    EFI_STATUS Status = ReadString(H, List, Language, Id, Text, &Size);
    if (Expected == nullptr) {
      // The language's package skips the id.
      if (Status != EFI_INVALID_LANGUAGE) {
        Why.Text(Language).Text(": GetString gave ").Status(Status);
        if (Status == EFI_SUCCESS) {
          Why.Text(" ").Quoted16(Text, kReadChars);
        }
        Why.Text(", expected EFI_INVALID_LANGUAGE");
        return EFI_ERROR(Status) ? Status : EFI_COMPROMISED_DATA;
      }
      continue;
    }
    if (Status != EFI_SUCCESS) {
      Why.Text(Language).Text(": GetString failed");
      return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
    }
    if (!Str16Equal(Text, Expected)) {
      Why.Text(Language).Text(" reads ").Quoted16(Text, kReadChars).Text(", expected ");
      Why.Quoted16(Expected, kReadChars);
      return EFI_COMPROMISED_DATA;
    }
    UINTN ExpectedSize = (Str16Length(Expected) + 1) * sizeof(CHAR16);
    if (Size != ExpectedSize) {
      Why.Text(Language).Text(": StringSize ").Dec(Size).Text(" for a text of ").Dec(ExpectedSize).Text(" bytes");
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  if (Rewritten != nullptr) {
    Why.Quoted16(Rewritten, kReadChars).Text(" in all four");
  } else {
    Why.Quoted16(Entry->BuildTime, kReadChars).Text(" in en-US, EFI_INVALID_LANGUAGE in the others");
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckIdentityListsRegistered(HARNESS &H, TEXT_LINE &Why) {
  H.IdentityList = nullptr;
  H.BootMaintList = nullptr;
  if (H.Driver == nullptr) {
    Why.Text("no driver instance");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kHiiDatabaseGuid, nullptr, (VOID **)&H.HiiDatabase);
  if (EFI_ERROR(Status)) {
    H.HiiDatabase = nullptr;
    Why.Text("no HII database protocol");
    return Status;
  }
  Status = mAppBootServices->LocateProtocol((EFI_GUID *)&kHiiStringGuid, nullptr, (VOID **)&H.HiiString);
  if (EFI_ERROR(Status)) {
    H.HiiString = nullptr;
    Why.Text("no HII string protocol");
    return Status;
  }

  EFI_HII_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  Status = ListAllPackageLists(H.HiiDatabase, &Handles, &Count);
  if (EFI_ERROR(Status)) {
    Why.Text("ListPackageLists failed");
    return Status;
  }
  UINTN FoundA = 0;
  UINTN FoundB = 0;
  EFI_HII_HANDLE ListA = nullptr;
  EFI_HII_HANDLE ListB = nullptr;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); Index++) {
    UINT8 *List = nullptr;
    UINTN Size = 0;
    Status = ExportPackageList(H.HiiDatabase, Handles[Index], &List, &Size);
    if (EFI_ERROR(Status)) {
      Why.Text("export of list ").Dec(Index).Text(" of ").Dec(Count).Text(" failed");
      break;
    }
    if (GuidsEqual((const EFI_GUID *)List, &kListAGuid)) {
      FoundA++;
      ListA = Handles[Index];
    } else if (GuidsEqual((const EFI_GUID *)List, &kListBGuid)) {
      FoundB++;
      ListB = Handles[Index];
    }
    mAppBootServices->FreePool(List);
  }
  mAppBootServices->FreePool(Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (FoundA != 1 || FoundB != 1) {
    Why.Text("of ").Dec(Count).Text(" lists, ").Dec(FoundA).Text(" are list A and ").Dec(FoundB).Text(" list B");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE OwnerA = nullptr;
  EFI_HANDLE OwnerB = nullptr;
  Status = H.HiiDatabase->GetPackageListHandle(H.HiiDatabase, ListA, &OwnerA);
  if (!EFI_ERROR(Status)) {
    Status = H.HiiDatabase->GetPackageListHandle(H.HiiDatabase, ListB, &OwnerB);
  }
  if (EFI_ERROR(Status)) {
    Why.Text("GetPackageListHandle failed");
    return Status;
  }
  if (OwnerA != H.Driver || OwnerB != H.Driver) {
    Why.Text("a list is registered for another driver handle than the image");
    return EFI_COMPROMISED_DATA;
  }
  H.IdentityList = ListA;
  H.BootMaintList = ListB;
  Why.Text("found among ").Dec(Count).Text(" lists");
  return EFI_SUCCESS;
}

EFI_STATUS CheckIdentityLanguages(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedLists(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // First the size, as the driver asks for it.
  UINTN Size = 0;
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, nullptr, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size != sizeof(kLanguageList)) {
    Why.Text("size 0 gave ").Status(Status).Text(" and ").Dec(Size).Text(" bytes");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  CHAR8 Languages[64];
  FillBytes(Languages, 0, sizeof(Languages));
  Size = sizeof(Languages) - 1;  // the last byte stays NUL whatever comes back
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, Languages, &Size);
  if (Status != EFI_SUCCESS) {
    Why.Text("GetLanguages failed");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  // The size that comes back with EFI_SUCCESS is left alone: OVMF keeps the
  // caller's capacity there (CheckHiiGetLanguagesSizes).
  if (!AsciiEqual(Languages, kLanguageList)) {
    Why.Text("list A has \"").Text(Languages).Text("\"");
    return EFI_COMPROMISED_DATA;
  }
  Why.Text("\"").Text(Languages).Text("\"; list B: ");
  FillBytes(Languages, 0, sizeof(Languages));
  Size = sizeof(Languages) - 1;
  Status = H.HiiString->GetLanguages(H.HiiString, H.BootMaintList, Languages, &Size);
  if (Status != EFI_SUCCESS || !AsciiEqual(Languages, kLanguageList)) {
    Why.Text("\"").Text(Languages).Text("\"");
    return EFI_ERROR(Status) ? Status : EFI_COMPROMISED_DATA;
  }
  Why.Text("the same");
  return EFI_SUCCESS;
}

EFI_STATUS CheckFirmwareVersionString(HARNESS &H, TEXT_LINE &Why) { return CheckIdentityId(H, Why, kIdentityIds[0]); }
EFI_STATUS CheckProductNameString(HARNESS &H, TEXT_LINE &Why) { return CheckIdentityId(H, Why, kIdentityIds[1]); }
EFI_STATUS CheckBuildDateString(HARNESS &H, TEXT_LINE &Why) { return CheckIdentityId(H, Why, kIdentityIds[2]); }
static_assert(kIdentityIdCount == 3);

EFI_STATUS CheckUntouchedStrings(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedLists(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (const SOURCE_TEXT &Source : kUntouched) {
    for (UINTN Index = 0; Index < kLanguageCount; Index++) {
      CHAR16 Text[kReadChars];
      UINTN Size = 0;
      Status = ReadString(H, H.IdentityList, kLanguages[Index], Source.Id, Text, &Size);
      if (Status != EFI_SUCCESS) {
        Why.Text("id ").Dec(Source.Id).Text(" in ").Text(kLanguages[Index]).Text(": GetString failed");
        return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
      }
      if (!Str16Equal(Text, Source.Text[Index])) {
        Why.Text("id ").Dec(Source.Id).Text(" in ").Text(kLanguages[Index]).Text(" reads ");
        Why.Quoted16(Text, kReadChars).Text(", expected ").Quoted16(Source.Text[Index], kReadChars);
        return EFI_COMPROMISED_DATA;
      }
    }
  }
  Why.Text("id 1 ");
  for (UINTN Index = 0; Index < kLanguageCount; Index++) {
    Why.Quoted16(kUntouched[0].Text[Index], 16).Text(" ");
  }
  Why.Text("and id 16 ").Quoted16(kUntouched[1].Text[0], 32).Text(" etc.");
  return EFI_SUCCESS;
}

EFI_STATUS CheckListsExportAsRegistered(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedLists(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (AnyIdentityRewritten()) {
    // SetString changes list A's packages; only list B stays as it was given.
    Why.Text("list A rewritten, not compared; ");
  } else {
    Status = CompareWithRegistered(H, H.IdentityList, kListAGuid, IdentityStringsArray, "list A", Why);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Why.Text("; ");
  }
  return CompareWithRegistered(H, H.BootMaintList, kListBGuid, BootMaintStringsArray, "list B", Why);
}
