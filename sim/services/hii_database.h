// The HII database and string protocols over package lists that are parsed,
// not just stored.
//
// NewPackageList accepts a list only when every part of it is well formed:
// the list header's PackageLength, each package's 24-bit Length inside the
// list, a known package type (GUID, forms, strings, fonts, images, simple
// fonts, device path, keyboard layout, animations, system 0xE0-0xFF), an END
// package of 4 bytes ending exactly at PackageLength; string packages with
// HdrSize/StringInfoOffset inside the package, a NUL-terminated language list
// inside the header (";"-separated RFC 4646 tags, the first the primary
// language), and string blocks read one by one up to an END block that closes
// the package: UCS2, UCS2_FONT, STRINGS_UCS2(_FONT), SCSU, SCSU_FONT,
// STRINGS_SCSU(_FONT) (decoded; a text outside UCS-2 or a reserved SCSU tag is
// refused), SKIP1, SKIP2, DUPLICATE (of an earlier id), EXT1/EXT2/EXT4 (skipped
// by length; EXT2 FONT blocks define font ids that font strings must refer to
// earlier). Anything else gives EFI_INVALID_PARAMETER and registers nothing.
// A list whose GUID is already registered for the same driver handle is
// refused with EFI_INVALID_PARAMETER too. When the driver handle carries a
// device path, a device-path package with it is added to the list. A string
// package whose ids stop short of the list's highest id is ended with a SKIP2
// block up to that id (inserted before its END block; the rest of its bytes
// stay as registered).
//
// Strings:
//   - languages match on the primary tag without regard to ASCII case, with
//     no prefix fallback;
//   - StringId 0 is EFI_INVALID_PARAMETER for GetString and SetString;
//   - GetString of an id the language lacks: EFI_INVALID_LANGUAGE when some
//     other language of the list has the id, EFI_NOT_FOUND when none has;
//   - GetLanguages leaves *LanguagesSize as given on success. With a short
//     buffer it writes each tag that fits together with its terminator (";",
//     or the NUL after the last), stops at the first that does not, and
//     writes no other NUL: a short buffer never receives a terminated list;
//   - NewString takes the id after the highest id of any string package of
//     the list; the text goes to the language's package and an empty string
//     under that id to every other string package. For a language without a
//     package it needs a LanguageName: with one, a new package is appended
//     last holding the name under id 1 (so the new id is at least 2), empty
//     strings up to the new id and the text; without one the call fails with
//     EFI_INVALID_PARAMETER but still writes *StringId and appends an empty
//     string block past the last id of every other package, which exports
//     but is not an id (GetString/SetString do not reach it, the next
//     NewString hands out the same id and puts its string before it). A
//     LanguageName given for an existing package whose header has none is
//     stored under the id after the new string's id in that package alone;
//   - SetString stores the text under any id the language's package accounts
//     for, a skipped one included; EFI_NOT_FOUND for an id past the end of
//     that package or a language without a package.
// Other packages are exported as registered (padding included); a package changed by
// NewString/SetString is exported re-encoded (font blocks, then one UCS2 or
// UCS2_FONT block per id, SKIP1/SKIP2 over gaps, the empty blocks past the
// last id, END).
// RegisterPackageNotify, UnregisterPackageNotify and the three keyboard-layout
// members print their name and return EFI_UNSUPPORTED.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class HiiDatabase {
 public:
  struct CallCounts {
    unsigned NewPackageList = 0, RemovePackageList = 0, UpdatePackageList = 0, ListPackageLists = 0,
             ExportPackageLists = 0, GetPackageListHandle = 0, NewString = 0, GetString = 0, SetString = 0,
             GetLanguages = 0, GetSecondaryLanguages = 0, Unsupported = 0;
  };

  struct PackageListInfo {
    EFI_HII_HANDLE Handle;
    EFI_GUID Guid;
    EFI_HANDLE DriverHandle;
    std::vector<uint8_t> PackageTypes;   // in list order, END not included
    std::vector<std::string> Languages;  // primary tags of the string packages, in order
  };

  // BootServices serves the pool for font information handed to callers and
  // the device-path lookup of driver handles; it may be null (then neither).
  explicit HiiDatabase(EFI_BOOT_SERVICES *BootServices = nullptr);
  ~HiiDatabase();  // uninstalls if still installed; must go before the firmware does
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  EFI_HII_DATABASE_PROTOCOL *Database();
  EFI_HII_STRING_PROTOCOL *Strings();

  // Puts both protocols on a new handle.
  //   EFI_ALREADY_STARTED  already installed
  //   other                the status of InstallMultipleProtocolInterfaces
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  EFI_STATUS Uninstall();  // EFI_NOT_STARTED when not installed
  EFI_HANDLE Handle() const;

  // ---- test-side access (no counters, no faults) ----
  std::vector<PackageListInfo> PackageLists() const;
  std::optional<PackageListInfo> FindPackageList(const EFI_GUID &Guid) const;
  std::optional<std::u16string> String(EFI_HII_HANDLE Handle, std::string_view Language, EFI_STRING_ID Id) const;
  // The list as ExportPackageLists would write it.
  std::optional<std::vector<uint8_t>> Export(EFI_HII_HANDLE Handle) const;
  const CallCounts &Calls() const;
  void ResetCalls();

  // ---- faults ----
  // NewPackageList returns Status without looking at the list; with Guid,
  // only for lists of that GUID. EFI_SUCCESS turns it off.
  void FailNewPackageList(EFI_STATUS Status, std::optional<EFI_GUID> Guid = std::nullopt);
  // SetString of Id returns Status and changes nothing; with Language, only
  // in that language.
  void FailSetString(EFI_STRING_ID Id, EFI_STATUS Status, std::optional<std::string> Language = std::nullopt);
  void ClearFaults();

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

}  // namespace sim
