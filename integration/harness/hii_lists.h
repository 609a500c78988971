// Reading package lists out of the firmware's HII database and writing small
// ones of the harness's own.
#pragma once

#include "integration/common/efi_app.h"

// ExportPackageLists of one list into pool (the caller frees *List). Sizes
// are negotiated the documented way: size 0 must give EFI_BUFFER_TOO_SMALL.
//   EFI_SUCCESS           *List and *Size hold the list; its PackageLength is *Size
//   EFI_PROTOCOL_ERROR    size 0 did not give EFI_BUFFER_TOO_SMALL, or the list
//                         is shorter than its header or its length field disagrees
//   other                 the failing export or AllocatePool status
EFI_STATUS ExportPackageList(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE Handle, UINT8 **List, UINTN *Size);

// The handles ListPackageLists gives for every list, in pool (the caller
// frees *Handles). Same statuses as ExportPackageList.
EFI_STATUS ListAllPackageLists(EFI_HII_DATABASE_PROTOCOL *Database, EFI_HII_HANDLE **Handles, UINTN *Count);

// The handles of the lists registered under Guid, in ListPackageLists order:
// the first Capacity of them go to Lists, *Count counts them all. Same
// statuses as ExportPackageList.
EFI_STATUS FindPackageLists(EFI_HII_DATABASE_PROTOCOL *Database, const EFI_GUID &Guid, EFI_HII_HANDLE *Lists,
                            UINTN Capacity, UINTN *Count);

// One package of an exported list.
struct PACKAGE_VIEW {
  const UINT8 *Bytes;  // its header first
  UINT32 Length;
  UINT8 Type;
};

// Steps through the packages of a list of Size bytes; *Offset starts at 0.
// FALSE at the END package, or when the next package does not fit the list
// (then *Malformed is set).
BOOLEAN NextPackage(const UINT8 *List, UINTN Size, UINTN *Offset, PACKAGE_VIEW *Package, BOOLEAN *Malformed);

// The language field of a string package, NUL-terminated inside its header;
// NULL when it is not.
const CHAR8 *StringPackageLanguage(const PACKAGE_VIEW &Package);

BOOLEAN AsciiEqual(const CHAR8 *A, const CHAR8 *B);

// Writes a package list into a fixed buffer; anything past the capacity is
// counted as overflow instead of written.
class PACKAGE_WRITER {
 public:
  PACKAGE_WRITER(UINT8 *Buffer, UINTN Capacity)
      : mBuffer(Buffer), mCapacity(Capacity), mLength(0), mPackageStart(0), mOverflow(FALSE) {}
  VOID BeginList(const EFI_GUID &Guid);
  // A string package header for Language; blocks follow.
  VOID BeginStrings(const CHAR8 *Language);
  VOID StringUcs2(const CHAR16 *Text);
  VOID Skip1(UINT8 Count);
  // The END block, and the package's length filled in.
  VOID EndStrings();
  // The END package, and the list's length filled in.
  VOID EndList();
  BOOLEAN Overflow() const { return mOverflow; }
  UINTN Length() const { return mLength; }
  const EFI_HII_PACKAGE_LIST_HEADER *List() const { return (const EFI_HII_PACKAGE_LIST_HEADER *)mBuffer; }

 private:
  VOID Byte(UINT8 Value);
  VOID Word(UINT16 Value);
  VOID Dword(UINT32 Value);
  VOID PatchDword(UINTN At, UINT32 Value);
  UINT8 *mBuffer;
  UINTN mCapacity;
  UINTN mLength;
  UINTN mPackageStart;
  BOOLEAN mOverflow;
};

// What a check saw of the firmware, written into its note one item after the
// other; an item that is not what the check expects is marked and counted.
class OBSERVATIONS {
 public:
  explicit OBSERVATIONS(TEXT_LINE &Note) : mNote(Note), mMismatches(0) {}
  VOID Status(const CHAR8 *Label, EFI_STATUS Seen, EFI_STATUS Expected);
  VOID Value(const CHAR8 *Label, UINT64 Seen, UINT64 Expected);
  VOID Flag(const CHAR8 *Label, BOOLEAN Seen, BOOLEAN Expected);
  // The text, quoted, behind the item before; Expected NULL takes any text.
  VOID Text(const CHAR16 *Seen, const CHAR16 *Expected);
  VOID Ascii(const CHAR8 *Label, const CHAR8 *Seen, const CHAR8 *Expected);
  TEXT_LINE &Note() { return mNote; }
  // EFI_SUCCESS when everything was as expected, else EFI_PROTOCOL_ERROR.
  EFI_STATUS Result() const { return mMismatches == 0 ? EFI_SUCCESS : EFI_PROTOCOL_ERROR; }

 private:
  VOID Separate();
  TEXT_LINE &mNote;
  UINTN mMismatches;
};

// The number of string ids a string package's blocks account for (UCS2
// strings and SKIP1/SKIP2 blocks, up to END), and the offset of its END
// block. FALSE for any other block or when the blocks overrun the package.
BOOLEAN CountStringIds(const PACKAGE_VIEW &Package, UINTN *Ids, UINTN *EndOffset);

// The blocks of a string package, compactly: "u" a UCS2 string (its text
// when it is empty: "u''"), "sN" a skip of N ids, "?XX" another block type
// (the rest is not read), then "e" for END.
VOID DescribeStringBlocks(const PACKAGE_VIEW &Package, TEXT_LINE &Note);
