/*
 * Reads HII package lists out of the firmware's database, takes them apart, builds new ones byte
 * by byte and notes how observed values compare with expected ones. FindPackageLists gets the
 * handles from ListAllPackageLists and exports each list to compare its GUID. NextPackage walks an
 * exported list and yields views that point into its buffer, so the buffer must outlive them and
 * whatever the string package helpers return. PACKAGE_WRITER needs its calls in list order,
 * because BeginList and BeginStrings leave length fields that EndStrings and EndList patch.
 * OBSERVATIONS appends to a note and counts mismatches instead of stopping at the first.
 */
#include "integration/harness/hii_lists.h"

#include "integration/common/efi_app.h"

namespace {
constexpr UINTN kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);
// 4 bytes of package header, 4 of HdrSize, 4 of StringInfoOffset, 32 of LanguageWindow and 2 of
// LanguageName. The structure's sizeof would also count its Language array.
constexpr UINTN kStringHeaderFixed = 46;  // EFI_HII_STRING_PACKAGE_HDR up to Language

// Assembled from single bytes because packages follow each other without padding, so a field may
// sit at any address.
UINT32 ReadU32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}
}  // namespace

// Asks for the size first, then exports into a pool buffer of that size. On EFI_SUCCESS the caller
// owns *List and frees it with FreePool; on an error *List is null and *Size is 0.
EFI_STATUS ExportPackageList(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE Handle, UINT8 **List, UINTN *Size) {
  *List = nullptr;
  *Size = 0;
  UINTN Need = 0;
  EFI_STATUS Status = Database->ExportPackageLists(Database, Handle, &Need, nullptr);
  // A zero-sized buffer cannot hold a list, so even a success here is unexpected and is turned
  // into EFI_PROTOCOL_ERROR.
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  if (Need < kListHeaderSize + kPackageHeaderSize) {
    return EFI_PROTOCOL_ERROR;
  }
  UINT8 *Buffer = nullptr;
  Status = mAppBootServices->AllocatePool(EfiBootServicesData, Need, (VOID **)&Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Got = Need;
  Status = Database->ExportPackageLists(Database, Handle, &Got, (EFI_HII_PACKAGE_LIST_HEADER *)Buffer);
  // Offset 16, right behind the GUID, holds the list's own PackageLength. It must equal the
  // exported size, which later walks rely on as their bound.
  if (Status == EFI_SUCCESS && (Got != Need || ReadU32(Buffer + 16) != Need)) {
    Status = EFI_PROTOCOL_ERROR;
  }
  if (EFI_ERROR(Status)) {
    mAppBootServices->FreePool(Buffer);
    return Status;
  }
  *List = Buffer;
  *Size = Need;
  return EFI_SUCCESS;
}

// Works in the same two calls as ExportPackageList, and the caller frees *Handles. An error from
// the size query, such as EFI_NOT_FOUND, is passed on, so a success comes with at least one
// handle.
EFI_STATUS ListAllPackageLists(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE **Handles, UINTN *Count) {
  *Handles = nullptr;
  *Count = 0;
  UINTN Need = 0;
  EFI_STATUS Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Need, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_PROTOCOL_ERROR;
  }
  if (Need == 0 || Need % sizeof(EFI_HII_HANDLE) != 0) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_HII_HANDLE *Buffer = nullptr;
  Status = mAppBootServices->AllocatePool(EfiBootServicesData, Need, (VOID **)&Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Got = Need;
  Status = Database->ListPackageLists(Database, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Got, Buffer);
  if (Status == EFI_SUCCESS && Got != Need) {
    Status = EFI_PROTOCOL_ERROR;
  }
  if (EFI_ERROR(Status)) {
    mAppBootServices->FreePool(Buffer);
    return Status;
  }
  *Handles = Buffer;
  *Count = Need / sizeof(EFI_HII_HANDLE);
  return EFI_SUCCESS;
}

// *Count goes on past Capacity while only the first Capacity handles are stored: two matches with
// a Capacity of 1 give *Count 2 and one entry in Lists. Callers must therefore bound their reads
// of Lists by Capacity.
EFI_STATUS FindPackageLists(EFI_HII_DATABASE_PROTOCOL *Database, const EFI_GUID &Guid, EFI_HII_HANDLE *Lists,
                            UINTN Capacity, UINTN *Count) {
  *Count = 0;
  EFI_HII_HANDLE *Handles = nullptr;
  UINTN All = 0;
  EFI_STATUS Status = ListAllPackageLists(Database, &Handles, &All);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < All; Index++) {
    UINT8 *List = nullptr;
    UINTN Size = 0;
    Status = ExportPackageList(Database, Handles[Index], &List, &Size);
    // Ends the search with the error; *Count then covers only the lists looked at so far.
    if (EFI_ERROR(Status)) {
      break;
    }
    if (GuidsEqual((const EFI_GUID *)List, &Guid)) {
      if (*Count < Capacity) {
        Lists[*Count] = Handles[Index];
      }
      (*Count)++;
    }
    mAppBootServices->FreePool(List);
  }
  mAppBootServices->FreePool(Handles);
  return Status;
}

// Start with *Offset at 0 and call until FALSE, then look at *Malformed to tell the regular end
// from a broken list. The END package does not advance *Offset.
BOOLEAN NextPackage(const UINT8 *List, UINTN Size, UINTN *Offset, PACKAGE_VIEW *Package, BOOLEAN *Malformed) {
  *Malformed = FALSE;
  if (*Offset == 0) {
    *Offset = kListHeaderSize;
  }
  // The first comparison keeps the subtraction in the second from wrapping.
  if (*Offset > Size || Size - *Offset < kPackageHeaderSize) {
    *Malformed = TRUE;
    return FALSE;
  }
  UINT32 Header = ReadU32(List + *Offset);
  Package->Bytes = List + *Offset;
  // The low 24 bits are the length and the top 8 the type: 0x0400003C is a string package of 60
  // bytes.
  Package->Length = Header & 0xFFFFFF;
  Package->Type = (UINT8)(Header >> 24);
  // A length below the header size could keep the walk from advancing, and one beyond the rest of
  // the list would lead readers outside the buffer.
  if (Package->Length < kPackageHeaderSize || Package->Length > Size - *Offset) {
    *Malformed = TRUE;
    return FALSE;
  }
  if (Package->Type == EFI_HII_PACKAGE_END) {
    // The END package closes the list exactly.
    *Malformed = (Package->Length != kPackageHeaderSize || *Offset + kPackageHeaderSize != Size) ? TRUE : FALSE;
    return FALSE;
  }
  *Offset += Package->Length;
  return TRUE;
}

const CHAR8 *StringPackageLanguage(const PACKAGE_VIEW &Package) {
  if (Package.Type != EFI_HII_PACKAGE_STRINGS || Package.Length <= kStringHeaderFixed) {
    return nullptr;
  }
  UINT32 HdrSize = ReadU32(Package.Bytes + 4);
  if (HdrSize > Package.Length || HdrSize <= kStringHeaderFixed) {
    return nullptr;
  }
  // The search for the terminator stays inside the header, so a returned pointer can be read as an
  // ordinary C string.
  for (UINTN Index = kStringHeaderFixed; Index < HdrSize; Index++) {
    if (Package.Bytes[Index] == 0) {
      return (const CHAR8 *)(Package.Bytes + kStringHeaderFixed);
    }
  }
  return nullptr;
}

BOOLEAN AsciiEqual(const CHAR8 *A, const CHAR8 *B) {
  for (; *A != '\0' && *A == *B; A++, B++) {
  }
  return *A == *B ? TRUE : FALSE;
}

// mLength keeps counting after the buffer is full, so it ends up as the size that was needed,
// while the surplus bytes are dropped and mOverflow stays set until the next BeginList.
VOID PACKAGE_WRITER::Byte(UINT8 Value) {
  if (mLength < mCapacity) {
    mBuffer[mLength] = Value;
  } else {
    mOverflow = TRUE;
  }
  mLength++;
}

VOID PACKAGE_WRITER::Word(UINT16 Value) {
  Byte((UINT8)Value);
  Byte((UINT8)(Value >> 8));
}

VOID PACKAGE_WRITER::Dword(UINT32 Value) {
  Word((UINT16)Value);
  Word((UINT16)(Value >> 16));
}

VOID PACKAGE_WRITER::PatchDword(UINTN At, UINT32 Value) {
  for (UINTN Index = 0; Index < 4; Index++) {
    if (At + Index < mCapacity) {
      mBuffer[At + Index] = (UINT8)(Value >> (8 * Index));
    }
  }
}

VOID PACKAGE_WRITER::BeginList(const EFI_GUID &Guid) {
  mLength = 0;
  mOverflow = FALSE;
  const UINT8 *Bytes = (const UINT8 *)&Guid;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    Byte(Bytes[Index]);
  }
  Dword(0);  // PackageLength, filled in by EndList
}

// mPackageStart remembers one package only, so EndStrings must close it before the next
// BeginStrings. For "en-US" HdrSize is 46 + 5 + 1 = 52.
VOID PACKAGE_WRITER::BeginStrings(const CHAR8 *Language) {
  mPackageStart = mLength;
  UINTN LanguageBytes = 0;
  while (Language[LanguageBytes] != '\0') {
    LanguageBytes++;
  }
  UINT32 HdrSize = (UINT32)(kStringHeaderFixed + LanguageBytes + 1);
  Dword(0);        // length and type, filled in by EndStrings
  Dword(HdrSize);  // HdrSize
  Dword(HdrSize);  // StringInfoOffset: the blocks follow the header
  for (UINTN Index = 0; Index < 16; Index++) {
    Word(0);  // LanguageWindow
  }
  Word(1);  // LanguageName: id 1 holds the language's name
  for (UINTN Index = 0; Index <= LanguageBytes; Index++) {
    Byte((UINT8)Language[Index]);
  }
}

// Blocks carry no id; position decides it. The first block of a package becomes id 1 and so has to
// be the language's name.
VOID PACKAGE_WRITER::StringUcs2(const CHAR16 *Text) {
  Byte(EFI_HII_SIBT_STRING_UCS2);
  for (; *Text != 0; Text++) {
    Word(*Text);
  }
  Word(0);
}

VOID PACKAGE_WRITER::Skip1(UINT8 Count) {
  Byte(EFI_HII_SIBT_SKIP1);
  Byte(Count);
}

// END is written before the patch so that the length includes it. With "en-US" and the single
// string "AB" that is 52 + 7 + 1 = 60 bytes. The length must fit in 24 bits, or it would run into
// the type.
VOID PACKAGE_WRITER::EndStrings() {
  Byte(EFI_HII_SIBT_END);
  PatchDword(mPackageStart, (UINT32)(mLength - mPackageStart) | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24));
}

// Must come last, since mLength is taken as the whole list including the END package: the 60-byte
// package above gives 20 + 60 + 4 = 84.
VOID PACKAGE_WRITER::EndList() {
  Dword(kPackageHeaderSize | ((UINT32)EFI_HII_PACKAGE_END << 24));
  PatchDword(16, (UINT32)mLength);
}

VOID OBSERVATIONS::Separate() {
  if (mNote.Length() > 0) {
    mNote.Text(", ");
  }
}

VOID OBSERVATIONS::Status(const CHAR8 *Label, EFI_STATUS Seen, EFI_STATUS Expected) {
  Separate();
  mNote.Text(Label).Text(" ").Status(Seen);
  if (Seen != Expected) {
    mNote.Text(" [expected ").Status(Expected).Text("]");
    mMismatches++;
  }
}

VOID OBSERVATIONS::Value(const CHAR8 *Label, UINT64 Seen, UINT64 Expected) {
  Separate();
  mNote.Text(Label).Text(" ").Dec(Seen);
  if (Seen != Expected) {
    mNote.Text(" [expected ").Dec(Expected).Text("]");
    mMismatches++;
  }
}

// The raw values are compared, so both must be exactly TRUE or FALSE; another non-zero value would
// print as yes and still count as a mismatch.
VOID OBSERVATIONS::Flag(const CHAR8 *Label, BOOLEAN Seen, BOOLEAN Expected) {
  Separate();
  mNote.Text(Label).Text(Seen ? " yes" : " no");
  if (Seen != Expected) {
    mNote.Text(Expected ? " [expected yes]" : " [expected no]");
    mMismatches++;
  }
}

// Counts the ids the blocks cover, skipped ones included, which also makes it the highest id. A
// string, a skip of 3 and another string give 5. *Ids and *EndOffset are written only when END is
// found inside the package.
BOOLEAN CountStringIds(const PACKAGE_VIEW &Package, UINTN *Ids, UINTN *EndOffset) {
  if (StringPackageLanguage(Package) == nullptr) {
    return FALSE;
  }
  UINTN Offset = ReadU32(Package.Bytes + 8);  // StringInfoOffset
  UINTN Count = 0;
  while (Offset < Package.Length) {
    UINT8 Type = Package.Bytes[Offset];
    if (Type == EFI_HII_SIBT_END) {
      *Ids = Count;
      *EndOffset = Offset;
      return TRUE;
    }
    if (Type == EFI_HII_SIBT_SKIP1) {
      if (Package.Length - Offset < 2) {
        return FALSE;
      }
      Count += Package.Bytes[Offset + 1];
      Offset += 2;
    } else if (Type == EFI_HII_SIBT_SKIP2) {
      if (Package.Length - Offset < 3) {
        return FALSE;
      }
      Count += (UINTN)Package.Bytes[Offset + 1] | ((UINTN)Package.Bytes[Offset + 2] << 8);
      Offset += 3;
    } else if (Type == EFI_HII_SIBT_STRING_UCS2) {
      Offset++;
      // A character ends the text only when both of its bytes are zero, as one zero byte is normal
      // in UCS-2.
      while (Package.Length - Offset >= 2 && (Package.Bytes[Offset] != 0 || Package.Bytes[Offset + 1] != 0)) {
        Offset += 2;
      }
      if (Package.Length - Offset < 2) {
        return FALSE;
      }
      Offset += 2;
      Count++;
    } else {
      // The size of other block types is not worked out here, so the walk cannot continue past
      // one.
      return FALSE;
    }
  }
  return FALSE;
}

// Adds no separator or label, so it continues the entry noted before it. A null Expected only
// shows the text. The comparison covers the whole strings, so a difference past the 40-character
// limit counts too.
VOID OBSERVATIONS::Text(const CHAR16 *Seen, const CHAR16 *Expected) {
  constexpr UINTN kShownChars = 40;
  mNote.Text(" ").Quoted16(Seen, kShownChars);
  if (Expected != nullptr && !Str16Equal(Seen, Expected)) {
    mNote.Text(" [expected ").Quoted16(Expected, kShownChars).Text("]");
    mMismatches++;
  }
}

// Writes a compact trace: u for a string, u'' for an empty one, s with the number of ids skipped,
// e for END. A string, a skip of 3 and END read "u s3 e".
VOID DescribeStringBlocks(const PACKAGE_VIEW &Package, TEXT_LINE &Note) {
  if (StringPackageLanguage(Package) == nullptr) {
    Note.Text("?");
    return;
  }
  UINTN Offset = ReadU32(Package.Bytes + 8);
  while (Offset < Package.Length) {
    UINT8 Type = Package.Bytes[Offset];
    if (Type == EFI_HII_SIBT_END) {
      Note.Text("e");
      return;
    }
    if (Type == EFI_HII_SIBT_SKIP1 && Package.Length - Offset >= 2) {
      Note.Text("s").Dec(Package.Bytes[Offset + 1]);
      Offset += 2;
    } else if (Type == EFI_HII_SIBT_SKIP2 && Package.Length - Offset >= 3) {
      Note.Text("s").Dec((UINTN)Package.Bytes[Offset + 1] | ((UINTN)Package.Bytes[Offset + 2] << 8));
      Offset += 3;
    } else if (Type == EFI_HII_SIBT_STRING_UCS2) {
      Offset++;
      UINTN Start = Offset;
      while (Package.Length - Offset >= 2 && (Package.Bytes[Offset] != 0 || Package.Bytes[Offset + 1] != 0)) {
        Offset += 2;
      }
      Note.Text(Offset == Start ? "u''" : "u");
      // Without a terminator this may step past the package; the loop then ends and the note
      // closes with "!".
      Offset += 2;
    } else {
      Note.Text("?").Hex(Type);
      return;
    }
    Note.Text(" ");
  }
  Note.Text("!");  // no END inside the package
}

// Neither string may be null, so a result of StringPackageLanguage has to be tested before it is
// passed in.
VOID OBSERVATIONS::Ascii(const CHAR8 *Label, const CHAR8 *Seen, const CHAR8 *Expected) {
  Separate();
  mNote.Text(Label).Text(" \"").Text(Seen).Text("\"");
  if (!AsciiEqual(Seen, Expected)) {
    mNote.Text(" [expected \"").Text(Expected).Text("\"]");
    mMismatches++;
  }
}
