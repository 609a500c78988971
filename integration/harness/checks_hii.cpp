// What the firmware's HII string and database services answer in the cases
// the driver and the simulated firmware (sim/services/hii_database.cpp) depend on:
// strings a language lacks, buffer sizes, registration, SetString and
// NewString. Each check prints what it saw; an answer other than the one
// written here is marked "[expected ...]" and fails the check. The mutating
// cases work on a list of the harness's own, never on the driver's.
#include "integration/harness/harness.h"
#include "integration/harness/hii_lists.h"

namespace {
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kProbeListGuid =
    EFI_GUID_INIT(0x7C1E5A2D, 0x4B39, 0x4E8F, 0xA6, 0xD1, 0x39, 0xB0, 0x5C, 0x72, 0xE1, 0x84);
constexpr UINTN kReadChars = 64;
constexpr UINTN kProbeListCapacity = 512;

// The probe list: en-US ids 1 to 3, fr-FR ids 1 and 3 with id 2 skipped.
constexpr const CHAR16 *kEnglishName = u"English";
UINTN WriteProbeList(UINT8 *Buffer) {
  PACKAGE_WRITER Writer(Buffer, kProbeListCapacity);
  Writer.BeginList(kProbeListGuid);
  Writer.BeginStrings("en-US");
  Writer.StringUcs2(kEnglishName);
  Writer.StringUcs2(u"two");
  Writer.StringUcs2(u"three");
  Writer.EndStrings();
  Writer.BeginStrings("fr-FR");
  Writer.StringUcs2(u"Français");
  Writer.Skip1(1);
  Writer.StringUcs2(u"trois");
  Writer.EndStrings();
  Writer.EndList();
  return Writer.Overflow() ? 0 : Writer.Length();
}

EFI_STATUS NeedHii(const HARNESS &H, TEXT_LINE &Why) {
  if (H.HiiString == nullptr || H.HiiDatabase == nullptr || H.IdentityList == nullptr || H.BootMaintList == nullptr) {
    Why.Text("the HII protocols or lists A and B were not found");
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS NeedProbeList(const HARNESS &H, TEXT_LINE &Why) {
  if (H.HiiString == nullptr || H.ProbeList == nullptr) {
    Why.Text("no probe list");
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Read(const HARNESS &H, EFI_HII_HANDLE List, const CHAR8 *Language, EFI_STRING_ID Id, CHAR16 *Text) {
  FillBytes(Text, 0, kReadChars * sizeof(CHAR16));
  UINTN Size = (kReadChars - 1) * sizeof(CHAR16);
  return H.HiiString->GetString(H.HiiString, Language, List, Id, Text, &Size, nullptr);
}

// GetString's status, and the text when there is one.
VOID ObserveRead(OBSERVATIONS &Seen, const HARNESS &H, EFI_HII_HANDLE List, const CHAR8 *Label, const CHAR8 *Language,
                 EFI_STRING_ID Id, EFI_STATUS Expected, const CHAR16 *ExpectedText) {
  CHAR16 Text[kReadChars];
  EFI_STATUS Status = Read(H, List, Language, Id, Text);
  Seen.Status(Label, Status, Expected);
  if (Status == EFI_SUCCESS) {
    Seen.Text(Text, ExpectedText);
  }
}

BOOLEAN ListHasHandle(const HARNESS &H, EFI_HII_HANDLE Handle) {
  EFI_HII_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(ListAllPackageLists(H.HiiDatabase, &Handles, &Count))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; Index++) {
    Found = (Found || Handles[Index] == Handle) ? TRUE : FALSE;
  }
  mAppBootServices->FreePool(Handles);
  return Found;
}

// Bytes of a device path up to and including its end node; 0 when it has
// no end node within Limit bytes.
UINTN DevicePathBytes(const UINT8 *Path, UINTN Limit) {
  UINTN Offset = 0;
  while (Limit - Offset >= 4) {
    UINTN Length = (UINTN)Path[Offset + 2] | ((UINTN)Path[Offset + 3] << 8);
    if (Length < 4 || Length > Limit - Offset) {
      return 0;
    }
    Offset += Length;
    if (Path[Offset - Length] == END_DEVICE_PATH_TYPE && Path[Offset - Length + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Offset;
    }
  }
  return 0;
}

// The blocks of the probe list's string packages as the firmware exports
// them (DescribeStringBlocks), against Expected.
VOID ObserveProbeBlocks(OBSERVATIONS &Seen, const HARNESS &H, const CHAR8 *Expected) {
  UINT8 *List = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ExportPackageList(H.HiiDatabase, H.ProbeList, &List, &Size);
  if (EFI_ERROR(Status)) {
    Seen.Status("export", Status, EFI_SUCCESS);
    return;
  }
  TEXT_LINE Blocks;
  UINTN Offset = 0;
  BOOLEAN Malformed = FALSE;
  PACKAGE_VIEW Package;
  while (NextPackage(List, Size, &Offset, &Package, &Malformed)) {
    const CHAR8 *Language = StringPackageLanguage(Package);
    Blocks.Text(Blocks.Length() > 0 ? "; " : "").Text(Language != nullptr ? Language : "?").Text(": ");
    DescribeStringBlocks(Package, Blocks);
  }
  if (Malformed) {
    Blocks.Text("; malformed");
  }
  mAppBootServices->FreePool(List);
  Seen.Ascii("exported", Blocks.Data(), Expected);
}
}  // namespace

EFI_STATUS CheckHiiMissingStrings(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedHii(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  struct MISSING_CASE {
    const CHAR8 *Label;
    const CHAR8 *Language;
    EFI_STRING_ID Id;
    EFI_STATUS Expected;
    BOOLEAN ListB;
  };
  // On list A: fr-FR skips ids 2 to 11, no language has id 27, no package is
  // de-DE; then en-US in other spellings. On list B: zh-TW's blocks end at
  // id 3 (the firmware adds a skip up to 175), and no language has id 176.
  static constexpr MISSING_CASE kCases[] = {
      {"fr-FR#2", "fr-FR", 2, EFI_INVALID_LANGUAGE, FALSE},
      {"en-US#27", "en-US", 27, EFI_NOT_FOUND, FALSE},
      {"en-US#0", "en-US", 0, EFI_INVALID_PARAMETER, FALSE},
      {"de-DE#1", "de-DE", 1, EFI_INVALID_LANGUAGE, FALSE},
      // Tags compare without regard to case, as RFC 4646 has it.
      {"en-us#1", "en-us", 1, EFI_SUCCESS, FALSE},
      {"en#1", "en", 1, EFI_INVALID_LANGUAGE, FALSE},
      {"B zh-TW#4", "zh-TW", 4, EFI_INVALID_LANGUAGE, TRUE},
      {"B zh-TW#176", "zh-TW", 176, EFI_NOT_FOUND, TRUE},
  };
  OBSERVATIONS Seen(Why);
  for (const MISSING_CASE &Case : kCases) {
    ObserveRead(Seen, H, Case.ListB ? H.BootMaintList : H.IdentityList, Case.Label, Case.Language, Case.Id,
                Case.Expected, Case.Expected == EFI_SUCCESS ? kEnglishName : nullptr);
  }
  return Seen.Result();
}

// Rests on [hii.get-string] in docs/ovmf-facts.md.
EFI_STATUS CheckHiiGetStringSizes(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedHii(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  OBSERVATIONS Seen(Why);
  const UINTN Need = (Str16Length(kEnglishName) + 1) * sizeof(CHAR16);  // list A's id 1 in en-US
  CHAR16 Text[kReadChars];
  UINT8 Pattern[sizeof(Text)];
  FillBytes(Pattern, 0xA5, sizeof(Pattern));

  UINTN Size = 0;
  Status = H.HiiString->GetString(H.HiiString, "en-US", H.IdentityList, 1, nullptr, &Size, nullptr);
  Seen.Status("size 0", Status, EFI_BUFFER_TOO_SMALL);
  Seen.Value("->", Size, Need);

  FillBytes(Text, 0xA5, sizeof(Text));
  Size = Need - 1;
  Status = H.HiiString->GetString(H.HiiString, "en-US", H.IdentityList, 1, Text, &Size, nullptr);
  Seen.Status("need-1", Status, EFI_BUFFER_TOO_SMALL);
  Seen.Value("->", Size, Need);
  Seen.Flag("buffer kept", BytesEqual(Text, Pattern, sizeof(Text)), TRUE);

  Size = Need;
  Status = H.HiiString->GetString(H.HiiString, "en-US", H.IdentityList, 1, nullptr, &Size, nullptr);
  Seen.Status("need, NULL buffer", Status, EFI_INVALID_PARAMETER);

  FillBytes(Text, 0xA5, sizeof(Text));
  Size = sizeof(Text);
  Status = H.HiiString->GetString(H.HiiString, "en-US", H.IdentityList, 1, Text, &Size, nullptr);
  Seen.Status("more", Status, EFI_SUCCESS);
  Seen.Value("->", Size, Need);
  Seen.Flag(
      "text and NUL only",
      (Str16Equal(Text, kEnglishName) && BytesEqual((UINT8 *)Text + Need, Pattern, sizeof(Text) - Need)) ? TRUE : FALSE,
      TRUE);
  return Seen.Result();
}

// Rests on [hii.get-languages] in docs/ovmf-facts.md.
EFI_STATUS CheckHiiGetLanguagesSizes(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedHii(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  OBSERVATIONS Seen(Why);
  static constexpr CHAR8 kLanguageList[] = "en-US;fr-FR;zh-TW;ja-JP";
  CHAR8 Languages[40];

  UINTN Size = 0;
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, nullptr, &Size);
  Seen.Status("size 0", Status, EFI_BUFFER_TOO_SMALL);
  Seen.Value("->", Size, sizeof(kLanguageList));

  FillBytes(Languages, 0, sizeof(Languages));
  Size = sizeof(kLanguageList) - 1;
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, Languages, &Size);
  Seen.Status("need-1", Status, EFI_BUFFER_TOO_SMALL);
  Seen.Value("->", Size, sizeof(kLanguageList));
  // The languages that fit are written, each with its separator.
  Seen.Ascii("buffer", Languages, "en-US;fr-FR;zh-TW;");

  FillBytes(Languages, 0, sizeof(Languages));
  Size = sizeof(Languages) - 1;
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, Languages, &Size);
  // With EFI_SUCCESS the size stays the caller's capacity.
  Seen.Status("size 39", Status, EFI_SUCCESS);
  Seen.Value("->", Size, sizeof(Languages) - 1);

  Size = 8;
  Status = H.HiiString->GetLanguages(H.HiiString, H.IdentityList, nullptr, &Size);
  Seen.Status("size 8, NULL buffer", Status, EFI_INVALID_PARAMETER);
  return Seen.Result();
}

EFI_STATUS CheckHiiProbeListRegistered(HARNESS &H, TEXT_LINE &Why) {
  H.ProbeList = nullptr;
  EFI_STATUS Status = NeedHii(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Written[kProbeListCapacity];
  UINTN WrittenSize = WriteProbeList(Written);
  if (WrittenSize == 0) {
    Why.Text("probe list does not fit its buffer");
    return EFI_BUFFER_TOO_SMALL;
  }
  // The harness's image handle carries no device path protocol (only the
  // loaded image's), so nothing is added to the list.
  Status = H.HiiDatabase->NewPackageList(H.HiiDatabase, (const EFI_HII_PACKAGE_LIST_HEADER *)Written, mAppImage,
                                         &H.ProbeList);
  if (EFI_ERROR(Status) || H.ProbeList == nullptr) {
    H.ProbeList = nullptr;
    Why.Text("NewPackageList of the probe list failed");
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  OBSERVATIONS Seen(Why);
  UINT8 *List = nullptr;
  UINTN Size = 0;
  Status = ExportPackageList(H.HiiDatabase, H.ProbeList, &List, &Size);
  Seen.Status("export", Status, EFI_SUCCESS);
  if (!EFI_ERROR(Status)) {
    Seen.Flag("byte for byte", (Size == WrittenSize && BytesEqual(List, Written, Size)) ? TRUE : FALSE, TRUE);
    mAppBootServices->FreePool(List);
  }
  EFI_HANDLE Owner = nullptr;
  Status = H.HiiDatabase->GetPackageListHandle(H.HiiDatabase, H.ProbeList, &Owner);
  Seen.Flag("owner is the image", (Status == EFI_SUCCESS && Owner == mAppImage) ? TRUE : FALSE, TRUE);

  // The same GUID for the same driver handle a second time.
  EFI_HII_HANDLE Again = nullptr;
  Status =
      H.HiiDatabase->NewPackageList(H.HiiDatabase, (const EFI_HII_PACKAGE_LIST_HEADER *)Written, mAppImage, &Again);
  Seen.Status("same GUID and driver again", Status, EFI_INVALID_PARAMETER);
  if (!EFI_ERROR(Status) && Again != nullptr) {
    Seen.Flag("new handle", Again != H.ProbeList ? TRUE : FALSE, TRUE);
    H.HiiDatabase->RemovePackageList(H.HiiDatabase, Again);
  }
  return Seen.Result();
}

EFI_STATUS CheckHiiDevicePathPackage(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedHii(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *BootPath = nullptr;
  Status = mAppBootServices->HandleProtocol(H.BootDevice, (EFI_GUID *)&kDevicePathGuid, (VOID **)&BootPath);
  UINTN BootPathBytes = EFI_ERROR(Status) ? 0 : DevicePathBytes(BootPath, 0x1000);
  if (BootPathBytes == 0) {
    Why.Text("the boot device has no well-formed device path");
    return EFI_ERROR(Status) ? Status : EFI_COMPROMISED_DATA;
  }
  UINT8 Written[kProbeListCapacity];
  UINTN WrittenSize = WriteProbeList(Written);
  EFI_HII_HANDLE Handle = nullptr;
  Status =
      H.HiiDatabase->NewPackageList(H.HiiDatabase, (const EFI_HII_PACKAGE_LIST_HEADER *)Written, H.BootDevice, &Handle);
  OBSERVATIONS Seen(Why);
  Seen.Status("probe list for the boot device", Status, EFI_SUCCESS);
  if (EFI_ERROR(Status)) {
    return Seen.Result();
  }
  UINT8 *List = nullptr;
  UINTN Size = 0;
  Status = ExportPackageList(H.HiiDatabase, Handle, &List, &Size);
  Seen.Status("export", Status, EFI_SUCCESS);
  if (!EFI_ERROR(Status)) {
    // Expected: the list as written, then one device-path package with the
    // handle's path, then END.
    UINTN Offset = 0;
    UINTN Index = 0;
    UINTN PathIndex = 0;
    BOOLEAN PathMatches = FALSE;
    BOOLEAN Malformed = FALSE;
    PACKAGE_VIEW Package;
    while (NextPackage(List, Size, &Offset, &Package, &Malformed)) {
      Index++;
      if (Package.Type == EFI_HII_PACKAGE_DEVICE_PATH) {
        PathIndex = Index;
        PathMatches = (Package.Length == 4 + BootPathBytes && BytesEqual(Package.Bytes + 4, BootPath, BootPathBytes))
                          ? TRUE
                          : FALSE;
      }
    }
    Seen.Flag("well-formed", Malformed ? FALSE : TRUE, TRUE);
    Seen.Value("packages", Index, 3);
    Seen.Value("device-path package at", PathIndex, 3);
    Seen.Flag("holds the handle's path", PathMatches, TRUE);
    Seen.Flag("written packages first",
              (Size >= WrittenSize && BytesEqual(List + 20, Written + 20, WrittenSize - 24)) ? TRUE : FALSE, TRUE);
    mAppBootServices->FreePool(List);
  }
  Seen.Status("remove", H.HiiDatabase->RemovePackageList(H.HiiDatabase, Handle), EFI_SUCCESS);
  return Seen.Result();
}

// Rests on [hii.set-string] in docs/ovmf-facts.md.
EFI_STATUS CheckHiiSetString(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_STRING_PROTOCOL *Strings = H.HiiString;
  OBSERVATIONS Seen(Why);
  Status = Strings->SetString(Strings, H.ProbeList, 3, "fr-FR", (EFI_STRING)u"TROIS", nullptr);
  Seen.Status("fr-FR#3", Status, EFI_SUCCESS);
  ObserveRead(Seen, H, H.ProbeList, "then", "fr-FR", 3, EFI_SUCCESS, u"TROIS");
  ObserveRead(Seen, H, H.ProbeList, "en-US#3", "en-US", 3, EFI_SUCCESS, u"three");

  Status = Strings->SetString(Strings, H.ProbeList, 2, "en-US", (EFI_STRING)u"two, now longer", nullptr);
  Seen.Status("en-US#2 longer", Status, EFI_SUCCESS);
  ObserveRead(Seen, H, H.ProbeList, "then", "en-US", 2, EFI_SUCCESS, u"two, now longer");

  // An id the language skips takes the text.
  Status = Strings->SetString(Strings, H.ProbeList, 2, "fr-FR", (EFI_STRING)u"deux", nullptr);
  Seen.Status("fr-FR#2 (skipped)", Status, EFI_SUCCESS);
  ObserveRead(Seen, H, H.ProbeList, "then", "fr-FR", 2, EFI_SUCCESS, u"deux");
  ObserveRead(Seen, H, H.ProbeList, "fr-FR#3", "fr-FR", 3, EFI_SUCCESS, u"TROIS");
  return Seen.Result();
}

EFI_STATUS CheckHiiSetStringMissing(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_STRING_PROTOCOL *Strings = H.HiiString;
  OBSERVATIONS Seen(Why);
  Status = Strings->SetString(Strings, H.ProbeList, 9, "en-US", (EFI_STRING)u"nine", nullptr);
  Seen.Status("en-US#9 (past the end)", Status, EFI_NOT_FOUND);
  Status = Strings->SetString(Strings, H.ProbeList, 1, "de-DE", (EFI_STRING)u"Deutsch", nullptr);
  Seen.Status("de-DE#1", Status, EFI_NOT_FOUND);
  Status = Strings->SetString(Strings, H.ProbeList, 0, "en-US", (EFI_STRING)u"zero", nullptr);
  Seen.Status("en-US#0", Status, EFI_INVALID_PARAMETER);

  // The skipped fr-FR id 2 now has a string of its own.
  ObserveProbeBlocks(Seen, H, "en-US: u u u e; fr-FR: u u u e");
  return Seen.Result();
}

EFI_STATUS CheckHiiNewString(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_STRING_PROTOCOL *Strings = H.HiiString;
  OBSERVATIONS Seen(Why);
  EFI_STRING_ID Id = 0;
  Status = Strings->NewString(Strings, H.ProbeList, &Id, "en-US", nullptr, (EFI_STRING)u"four", nullptr);
  Seen.Status("en-US", Status, EFI_SUCCESS);
  Seen.Value("id", Id, 4);
  ObserveRead(Seen, H, H.ProbeList, "en-US", "en-US", Id, EFI_SUCCESS, u"four");
  // The other languages get the id with an empty text.
  ObserveRead(Seen, H, H.ProbeList, "fr-FR", "fr-FR", Id, EFI_SUCCESS, u"");
  return Seen.Result();
}

// Rests on [hii.new-string] in docs/ovmf-facts.md.
EFI_STATUS CheckHiiNewStringUnnamedLanguage(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_STRING_PROTOCOL *Strings = H.HiiString;
  OBSERVATIONS Seen(Why);
  // A language without a package needs its name. The call fails, yet it
  // writes the id and appends an empty string block to the other packages,
  // which GetString then does not reach.
  EFI_STRING_ID Id = 0xFFFF;
  Status = Strings->NewString(Strings, H.ProbeList, &Id, "de-DE", nullptr, (EFI_STRING)u"fünf", nullptr);
  Seen.Status("de-DE", Status, EFI_INVALID_PARAMETER);
  Seen.Value("id", Id, 5);
  ObserveRead(Seen, H, H.ProbeList, "en-US#5", "en-US", 5, EFI_NOT_FOUND, nullptr);
  ObserveRead(Seen, H, H.ProbeList, "de-DE#1", "de-DE", 1, EFI_INVALID_LANGUAGE, nullptr);
  ObserveProbeBlocks(Seen, H, "en-US: u u u u u'' e; fr-FR: u u u u'' u'' e");
  return Seen.Result();
}

EFI_STATUS CheckHiiNewStringNamedLanguage(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HII_STRING_PROTOCOL *Strings = H.HiiString;
  OBSERVATIONS Seen(Why);
  EFI_STRING_ID Id = 0xFFFF;
  Status = Strings->NewString(Strings, H.ProbeList, &Id, "de-DE", u"Deutsch", (EFI_STRING)u"fünf", nullptr);
  Seen.Status("de-DE", Status, EFI_SUCCESS);
  Seen.Value("id", Id, 5);
  ObserveRead(Seen, H, H.ProbeList, "#5", "de-DE", 5, EFI_SUCCESS, u"fünf");
  ObserveRead(Seen, H, H.ProbeList, "#1", "de-DE", 1, EFI_SUCCESS, u"Deutsch");
  ObserveRead(Seen, H, H.ProbeList, "#2", "de-DE", 2, EFI_SUCCESS, u"");
  ObserveRead(Seen, H, H.ProbeList, "en-US#5", "en-US", 5, EFI_SUCCESS, u"");
  ObserveRead(Seen, H, H.ProbeList, "#6", "en-US", 6, EFI_NOT_FOUND, nullptr);

  CHAR8 Languages[48];
  FillBytes(Languages, 0, sizeof(Languages));
  UINTN Size = sizeof(Languages) - 1;
  Status = Strings->GetLanguages(Strings, H.ProbeList, Languages, &Size);
  Seen.Status("GetLanguages", Status, EFI_SUCCESS);
  Seen.Ascii("->", Languages, "en-US;fr-FR;de-DE");
  // The new package comes last: its name under id 1, empty strings up to the
  // new id. The other packages now end with two empty strings past id 4, one
  // from the failed call before and one from this; id 6 is out of reach.
  ObserveProbeBlocks(Seen, H, "en-US: u u u u u'' u'' e; fr-FR: u u u u'' u'' u'' e; de-DE: u u'' u'' u'' u e");
  return Seen.Result();
}

// Rests on [hii.remove] in docs/ovmf-facts.md.
EFI_STATUS CheckHiiRemoveProbeList(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedProbeList(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  OBSERVATIONS Seen(Why);
  EFI_HII_HANDLE Removed = H.ProbeList;
  Status = H.HiiDatabase->RemovePackageList(H.HiiDatabase, Removed);
  Seen.Status("remove", Status, EFI_SUCCESS);
  if (EFI_ERROR(Status)) {
    return Seen.Result();
  }
  H.ProbeList = nullptr;
  Seen.Flag("still listed", ListHasHandle(H, Removed), FALSE);
  ObserveRead(Seen, H, Removed, "GetString on the old handle", "en-US", 1, EFI_NOT_FOUND, nullptr);
  Seen.Status("remove again", H.HiiDatabase->RemovePackageList(H.HiiDatabase, Removed), EFI_NOT_FOUND);
  return Seen.Result();
}
