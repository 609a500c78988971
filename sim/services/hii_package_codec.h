// HII package lists as bytes: parsing with the checks a database makes
// before it accepts a list, the string package's blocks (SCSU included), and
// serialising back. The HII protocols in hii_database.cpp work on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim::hii {

constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);                // 20
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);                  // 4
constexpr size_t kStringHeaderFixed = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);  // 46
constexpr uint32_t kMaxPackageLength = 0xFFFFFF;
constexpr uint32_t kMaxStringId = 0xFFFF;
constexpr size_t kMaxDevicePathBytes = 0x10000;

struct Font {
  uint16_t Size = 0;
  uint32_t Style = 0;
  std::u16string Name;
  bool operator==(const Font &) const = default;
};

struct Str {
  std::u16string Text;
  int FontId = -1;  // -1: no font information
};

struct StringPkg {
  std::string LanguageField;  // as in the header, secondary languages included
  std::string Primary;
  uint8_t Window[32] = {};
  uint16_t LanguageNameId = 0;
  std::map<uint16_t, Str> Strings;
  std::map<uint8_t, Font> Fonts;
  uint32_t NextId = 1;   // one past the last id the blocks account for
  uint32_t Orphans = 0;  // empty string blocks after NextId's place that are no id
  bool Dirty = false;
};

struct Package {
  uint8_t Type = 0;
  std::vector<uint8_t> Raw;  // as registered; stale for a dirty string package
  std::optional<StringPkg> Strings;
};

struct List {
  EFI_GUID Guid{};
  EFI_HANDLE Driver = nullptr;
  std::vector<Package> Packages;  // END not kept
  std::unique_ptr<uint8_t> Tag;   // its address is the EFI_HII_HANDLE
  EFI_HII_HANDLE Handle() const { return Tag.get(); }
};

bool GuidEq(const EFI_GUID &a, const EFI_GUID &b);
// Little-endian append.
void Put32(std::vector<uint8_t> &b, uint32_t v);
// An RFC 4646 language tag as a string package may carry.
bool ValidTag(std::string_view t);
bool SameLanguage(std::string_view a, std::string_view b);
std::u16string FromUcs2(const CHAR16 *s);
// Bytes of a device path with its end node; 0 when malformed or longer than max.
size_t DevicePathLength(const uint8_t *p, size_t max);
// A list the database accepts, split into its packages (END not kept).
bool ParseList(const EFI_HII_PACKAGE_LIST_HEADER *hdr, List &out);
bool PadStringPackages(List &l);
// The list as bytes again, dirty string packages re-encoded.
std::optional<std::vector<uint8_t>> Serialise(const List &l);

}  // namespace sim::hii
