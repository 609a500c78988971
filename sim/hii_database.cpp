/*
 * Implements the UEFI HII database and string protocols in memory. A registered package list is
 * checked and split into packages; string packages are also unpacked into maps by id, while the
 * raw bytes are kept for export. Protocol callbacks get from their This pointer back to the shared
 * Impl, count the call, and find the list by its handle. String edits work on a draft copy that
 * replaces the packages only if it can still be serialised, so a refused edit leaves the list as
 * it was. Export returns the registered bytes of an unedited package and encodes an edited string
 * package anew.
 */
#include "sim/hii_database.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <type_traits>

namespace sim {

namespace {

EFI_GUID gHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;
EFI_GUID gHiiStringGuid = EFI_HII_STRING_PROTOCOL_GUID;
EFI_GUID gDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

constexpr size_t kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);                // 20
constexpr size_t kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);                  // 4
constexpr size_t kStringHeaderFixed = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);  // 46
constexpr uint32_t kMaxPackageLength = 0xFFFFFF;
constexpr uint32_t kMaxStringId = 0xFFFF;
constexpr size_t kMaxDevicePathBytes = 0x10000;

// Reads byte by byte, so p needs no alignment and the value is little-endian on any host. The
// caller must have checked that the bytes are there.
uint16_t Rd16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Rd32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Overwrites four bytes that already exist; it is used to fill in length fields once the final
// size is known.
void Set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

bool GuidEq(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Explicit ASCII ranges keep the result independent of the C locale. An empty tag is invalid,
// which also makes ValidLanguageField refuse stray semicolons.
bool ValidTag(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Language tags compare without regard to ASCII case.
bool SameLanguage(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Checks each tag between semicolons. "en-US;fr" passes, while "en-US;" fails because the piece
// after the last semicolon is empty.
bool ValidLanguageField(std::string_view f) {
  size_t i = 0;
  while (true) {
    size_t j = f.find(';', i);
    if (!ValidTag(f.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

// The text must be non-null and end with a zero character, since nothing else stops the loop.
std::u16string FromUcs2(const CHAR16 *s) {
  std::u16string r;
  while (*s) r.push_back(*s++);
  return r;
}

// Standard Compression Scheme for Unicode (UTS #6), decoded to UCS-2. Fails
// on reserved tags, truncated sequences and anything outside the BMP.
std::optional<std::u16string> DecodeScsu(const uint8_t *s, size_t n) {
  static constexpr uint32_t kStatic[8] = {0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000};
  // The windows are local, so every string starts from these positions whatever an earlier string
  // defined.
  uint32_t dyn[8] = {0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00};
  unsigned active = 0;
  bool unicode = false;
  std::u16string out;
  auto emit = [&](uint32_t cp) {
    // Surrogates are refused as well, so each unit in the output is a complete character.
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(char16_t(cp));
    return true;
  };
  auto windowOffset = [](uint8_t x) -> std::optional<uint32_t> {
    // Maps a window definition byte to its start: 0x08 gives 0x0400, and 0x68 gives 0x3400 +
    // 0xAC00 = 0xE000. Bytes 0xA8 to 0xF8 have no window and make the text invalid.
    if (x >= 0x01 && x <= 0x67) return uint32_t(x) * 0x80;
    if (x >= 0x68 && x <= 0xA7) return uint32_t(x) * 0x80 + 0xAC00;
    static constexpr uint32_t kFixed[7] = {0x00C0, 0x0250, 0x0370, 0x0530, 0x3040, 0x30A0, 0xFF60};
    if (x >= 0xF9) return kFixed[x - 0xF9];
    return std::nullopt;
  };
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i++];
    if (!unicode) {
      if (b >= 0x80) {
        // The upper half of the byte range indexes the active window: with window 2 at 0x0400,
        // byte 0xC1 becomes 0x0400 + 0x41 = 0x0441.
        if (!emit(dyn[active] + (b - 0x80))) return std::nullopt;
      } else if (b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20) {
        if (!emit(b)) return std::nullopt;
      } else if (b >= 0x01 && b <= 0x08) {  // SQn: quote one character from window n
        if (i >= n) return std::nullopt;
        uint8_t x = s[i++];
        // Quoting leaves the active window unchanged. A low byte uses the static window and a high
        // byte the dynamic one: 0x05 0x14 gives 0x2000 + 0x14 = 0x2014.
        uint32_t cp = x < 0x80 ? kStatic[b - 1] + x : dyn[b - 1] + (x - 0x80);
        if (!emit(cp)) return std::nullopt;
      } else if (b == 0x0B) {  // SDX: extended window, beyond the BMP
        if (n - i < 2) return std::nullopt;
        uint8_t hi = s[i], lo = s[i + 1];
        i += 2;
        active = hi >> 5;
        // The top three bits of hi choose the window and the other 13 bits its position. Defining
        // such a window succeeds; the text fails only when a character from it reaches emit. ASCII
        // bytes still decode while it is active.
        dyn[active] = 0x10000 + ((uint32_t(hi & 0x1F) << 8 | lo) << 7);
      } else if (b == 0x0E) {  // SQU
        if (n - i < 2) return std::nullopt;
        uint32_t cp = uint32_t(s[i]) << 8 | s[i + 1];
        i += 2;
        if (!emit(cp)) return std::nullopt;
      } else if (b == 0x0F) {  // SCU
        unicode = true;
      } else if (b >= 0x10 && b <= 0x17) {  // SCn
        active = b - 0x10;
      } else if (b >= 0x18 && b <= 0x1F) {  // SDn
        if (i >= n) return std::nullopt;
        auto off = windowOffset(s[i++]);
        if (!off) return std::nullopt;
        active = b - 0x18;
        dyn[active] = *off;
      } else {  // 0x0C reserved (0x00 ends the text before we get here)
        return std::nullopt;
      }
    } else {
      // In Unicode mode the bytes 0xE0 to 0xF2 are tags, so they are tested before a byte is taken
      // as the high half of a character.
      if (b >= 0xE0 && b <= 0xE7) {  // UCn
        active = b - 0xE0;
        unicode = false;
      } else if (b >= 0xE8 && b <= 0xEF) {  // UDn
        if (i >= n) return std::nullopt;
        auto off = windowOffset(s[i++]);
        if (!off) return std::nullopt;
        active = b - 0xE8;
        dyn[active] = *off;
        unicode = false;
      } else if (b == 0xF0) {  // UQU
        if (n - i < 2) return std::nullopt;
        // Quoting lets through a character whose high byte would otherwise read as a tag, such as
        // 0xE000.
        uint32_t cp = uint32_t(s[i]) << 8 | s[i + 1];
        i += 2;
        if (!emit(cp)) return std::nullopt;
      } else if (b == 0xF1) {  // UDX
        if (n - i < 2) return std::nullopt;
        uint8_t hi = s[i], lo = s[i + 1];
        i += 2;
        active = hi >> 5;
        dyn[active] = 0x10000 + ((uint32_t(hi & 0x1F) << 8 | lo) << 7);
        unicode = false;
      } else if (b == 0xF2) {
        return std::nullopt;
      } else {
        if (i >= n) return std::nullopt;
        // Plain characters come high byte first, the reverse of the UCS-2 string blocks: 0x04 0x41
        // is 0x0441.
        uint32_t cp = uint32_t(b) << 8 | s[i++];
        if (!emit(cp)) return std::nullopt;
      }
    }
  }
  return out;
}

// The defaulted comparison covers size, style and name, which is how FontIdFor recognises a font
// the package already has.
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

// The unpacked form of a string package. An id below NextId that is missing from Strings was
// skipped: lookups do not find it, and encoding writes a skip block for it. A FontId in Strings
// must have an entry in Fonts, because GetString looks it up with at().
struct StringPkg {
  std::string LanguageField;  // as in the header, secondary languages included
  std::string Primary;
  uint8_t Window[32] = {};
  uint16_t LanguageNameId = 0;
  std::map<uint16_t, Str> Strings;
  std::map<uint8_t, Font> Fonts;
  uint32_t NextId = 1;   // one past the last id the blocks account for
  uint32_t Orphans = 0;  // empty string blocks after NextId's place that are no id
  // Must be set after a change to the strings, fonts or orphans; otherwise PackageBytes goes on
  // returning the old raw bytes.
  bool Dirty = false;
};

struct Package {
  uint8_t Type = 0;
  std::vector<uint8_t> Raw;  // as registered; stale for a dirty string package
  std::optional<StringPkg> Strings;
};

// Moving a List keeps its handle, because the tag byte stays where it is on the heap. The
// unique_ptr also means a List cannot be copied, so edits go through Draft.
struct List {
  EFI_GUID Guid{};
  EFI_HANDLE Driver = nullptr;
  std::vector<Package> Packages;  // END not kept
  std::unique_ptr<uint8_t> Tag;   // its address is the EFI_HII_HANDLE
  EFI_HII_HANDLE Handle() const { return Tag.get(); }
};

// ---- parsing -----------------------------------------------------------------

class BlockReader {
 public:
  // Offsets count from p, and off must not exceed end: Has subtracts them as unsigned values, so a
  // larger offset would look like a huge remainder.
  BlockReader(const uint8_t *p, size_t end, size_t off) : mP(p), mEnd(end), mOff(off) {}
  bool Has(size_t n) const { return n <= mEnd - mOff; }
  bool U8(uint8_t &v) {
    if (!Has(1)) return false;
    v = mP[mOff++];
    return true;
  }
  bool U16(uint16_t &v) {
    if (!Has(2)) return false;
    v = Rd16(mP + mOff);
    mOff += 2;
    return true;
  }
  // Advances only when the terminator is found; on failure the offset stays at the start of the
  // text. The terminating zero is consumed but not stored.
  bool Ucs2(std::u16string &s) {
    s.clear();
    for (size_t i = mOff; mEnd - i >= 2; i += 2) {
      char16_t c = char16_t(Rd16(mP + i));
      if (!c) {
        mOff = i + 2;
        return true;
      }
      s.push_back(c);
    }
    return false;
  }
  // SCSU text ends at its first zero byte.
  bool Scsu(std::u16string &s) {
    const void *z = std::memchr(mP + mOff, 0, mEnd - mOff);
    if (!z) return false;
    // The terminator is located before decoding, so DecodeScsu never sees a zero byte; the extra 1
    // added to the offset below steps over it.
    size_t len = size_t(static_cast<const uint8_t *>(z) - (mP + mOff));
    auto d = DecodeScsu(mP + mOff, len);
    if (!d) return false;
    s = *d;
    mOff += len + 1;
    return true;
  }
  size_t Offset() const { return mOff; }
  size_t End() const { return mEnd; }
  // Does no check of its own, so callers must first establish that n bytes remain.
  void Skip(size_t n) { mOff += n; }
  const uint8_t *At() const { return mP + mOff; }

 private:
  const uint8_t *mP;
  size_t mEnd;
  size_t mOff;
};

// Checks the header, then walks the string blocks with a running id that starts at 1. String
// blocks take the next id, skip blocks advance it, and extension blocks leave it alone. Any
// malformed block rejects the whole package, so a returned package has been read through to its
// END block.
std::optional<StringPkg> ParseStringPackage(const uint8_t *p, size_t len) {
  if (len < kStringHeaderFixed + 1) return std::nullopt;
  uint32_t hdrSize = Rd32(p + 4);
  uint32_t infoOffset = Rd32(p + 8);
  // The header must have room for the fixed part and at least a terminator for the language field.
  // The memchr below is limited to hdrSize, so the language cannot run into the string blocks.
  if (hdrSize < kStringHeaderFixed + 1 || hdrSize > len) return std::nullopt;
  // The blocks may start after the header ends, but not inside it.
  if (infoOffset < hdrSize || infoOffset > len) return std::nullopt;
  const void *nul = std::memchr(p + kStringHeaderFixed, 0, hdrSize - kStringHeaderFixed);
  if (!nul) return std::nullopt;
  StringPkg pkg;
  pkg.LanguageField.assign(reinterpret_cast<const char *>(p + kStringHeaderFixed),
                           static_cast<const uint8_t *>(nul) - (p + kStringHeaderFixed));
  if (!ValidLanguageField(pkg.LanguageField)) return std::nullopt;
  // With no semicolon, find returns npos and the whole field becomes the primary language.
  pkg.Primary = pkg.LanguageField.substr(0, pkg.LanguageField.find(';'));
  std::memcpy(pkg.Window, p + 12, sizeof pkg.Window);
  pkg.LanguageNameId = Rd16(p + 44);

  BlockReader r(p, len, infoOffset);
  uint32_t id = 1;
  auto assign = [&](std::u16string text, int font) {
    // The id is 32 bits wide so that it can reach 0x10000 after the last valid string; a 16-bit
    // counter would wrap to 0.
    if (id > kMaxStringId) return false;
    pkg.Strings[uint16_t(id)] = Str{std::move(text), font};
    ++id;
    return true;
  };
  // A font has to be declared before the first string that uses it, which is why
  // EncodeStringPackage writes the fonts first.
  auto fontKnown = [&](uint8_t f) { return pkg.Fonts.count(f) != 0; };
  std::u16string text;
  while (true) {
    uint8_t type;
    if (!r.U8(type)) return std::nullopt;  // no END block
    switch (type) {
      case EFI_HII_SIBT_END:
        // END has to be the last byte of the package. PadStringPackages relies on this when it
        // inserts in front of the final byte.
        if (r.Offset() != r.End()) return std::nullopt;
        pkg.NextId = id;
        return pkg;
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        bool ok = type == EFI_HII_SIBT_STRING_UCS2 ? r.Ucs2(text) : r.Scsu(text);
        if (!ok || !assign(text, -1)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT: {
        uint8_t font;
        if (!r.U8(font) || !fontKnown(font)) return std::nullopt;
        bool ok = type == EFI_HII_SIBT_STRING_UCS2_FONT ? r.Ucs2(text) : r.Scsu(text);
        if (!ok || !assign(text, font)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU:
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT: {
        int font = -1;
        if (type == EFI_HII_SIBT_STRINGS_UCS2_FONT || type == EFI_HII_SIBT_STRINGS_SCSU_FONT) {
          uint8_t f;
          if (!r.U8(f) || !fontKnown(f)) return std::nullopt;
          font = f;
        }
        uint16_t count;
        if (!r.U16(count)) return std::nullopt;
        bool ucs2 = type == EFI_HII_SIBT_STRINGS_UCS2 || type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (unsigned i = 0; i < count; ++i) {
          bool ok = ucs2 ? r.Ucs2(text) : r.Scsu(text);
          if (!ok || !assign(text, font)) return std::nullopt;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        uint16_t ref;
        if (!r.U16(ref)) return std::nullopt;
        auto it = pkg.Strings.find(ref);
        // A duplicate may refer only to an earlier id that holds text; a skipped id is refused
        // because it has no entry in the map.
        if (ref == 0 || ref >= id || it == pkg.Strings.end()) return std::nullopt;
        Str copy = it->second;
        if (!assign(copy.Text, copy.FontId)) return std::nullopt;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
      case EFI_HII_SIBT_SKIP2: {
        uint16_t count;
        if (type == EFI_HII_SIBT_SKIP1) {
          uint8_t c;
          if (!r.U8(c)) return std::nullopt;
          count = c;
        } else if (!r.U16(count)) {
          return std::nullopt;
        }
        // Lets the id reach 0x10000 at most. With id 5 the largest accepted count is 0xFFFB.
        if (count > kMaxStringId + 1 - id) return std::nullopt;
        id += count;
        break;
      }
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // The length counts the whole block, its header included.
        size_t start = r.Offset() - 1;
        uint8_t type2;
        if (!r.U8(type2)) return std::nullopt;
        uint32_t blockLen;
        size_t headerLen;
        if (type == EFI_HII_SIBT_EXT1) {
          uint8_t l;
          if (!r.U8(l)) return std::nullopt;
          blockLen = l;
          headerLen = 3;
        } else if (type == EFI_HII_SIBT_EXT2) {
          uint16_t l;
          if (!r.U16(l)) return std::nullopt;
          blockLen = l;
          headerLen = 4;
        } else {
          if (!r.Has(4)) return std::nullopt;
          blockLen = Rd32(r.At());
          r.Skip(4);
          headerLen = 6;
        }
        // Checked before the subtraction in the Skip below, which would wrap if the block were
        // shorter than its own header.
        if (blockLen < headerLen || blockLen > len - start) return std::nullopt;
        if (type == EFI_HII_SIBT_EXT2 && type2 == EFI_HII_SIBT_FONT) {
          // The second reader ends where the block ends, so an unterminated font name fails
          // instead of running on into the next block.
          BlockReader f(p, start + blockLen, start + headerLen);
          uint8_t fontId;
          uint16_t size;
          Font font;
          if (!f.U8(fontId) || !f.U16(size) || !f.Has(4)) return std::nullopt;
          font.Size = size;
          font.Style = Rd32(f.At());
          f.Skip(4);
          if (!f.Ucs2(font.Name)) return std::nullopt;
          // A later block with the same font id replaces the earlier font.
          pkg.Fonts[fontId] = font;
        }
        // Jumps to the end of the block whatever its type, which passes over unknown extensions
        // and any bytes after a font name.
        r.Skip(start + blockLen - r.Offset());
        break;
      }
      default:
        return std::nullopt;
    }
  }
}

bool ValidForms(const uint8_t *p, size_t len) {
  // IFR opcodes: OpCode, then Length (low 7 bits) counting the whole opcode.
  for (size_t off = kPackageHeaderSize; off < len;) {
    if (len - off < 2) return false;
    size_t l = p[off + 1] & 0x7F;
    // A length below 2 would not even cover the opcode's own header, and a length of 0 would keep
    // the loop in place forever.
    if (l < 2 || l > len - off) return false;
    off += l;
  }
  return true;
}

// Length of a device path ending with an end-of-entire node, or 0.
size_t DevicePathLength(const uint8_t *p, size_t max) {
  for (size_t off = 0;;) {
    if (max - off < 4) return 0;
    size_t l = Rd16(p + off + 2);
    if (l < 4 || l > max - off) return 0;
    if (p[off] == END_DEVICE_PATH_TYPE && p[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return off + l;
    off += l;
  }
}

// The 16-bit count at offset 4 says how many layouts follow, and each starts with its own total
// length. Bytes after the last layout are accepted.
bool ValidKeyboard(const uint8_t *p, size_t len) {
  if (len < 6) return false;
  unsigned count = Rd16(p + 4);
  size_t off = 6;
  for (unsigned i = 0; i < count; ++i) {
    if (len - off < 2) return false;
    size_t l = Rd16(p + off);
    if (l < 2 || l > len - off) return false;
    off += l;
  }
  return true;
}

// Fills in the type and raw bytes before validating, so out is meaningful only when the result is
// true. How deep the check goes depends on the type: strings are fully parsed, some kinds are
// walked by length, and fonts, images and animations are accepted as they are.
bool ValidPackage(uint8_t type, const uint8_t *p, size_t len, Package &out) {
  out.Type = type;
  out.Raw.assign(p, p + len);
  switch (type) {
    case EFI_HII_PACKAGE_TYPE_GUID:
      return len >= kPackageHeaderSize + sizeof(EFI_GUID);
    case EFI_HII_PACKAGE_FORMS:
      return ValidForms(p, len);
    case EFI_HII_PACKAGE_STRINGS:
      out.Strings = ParseStringPackage(p, len);
      return out.Strings.has_value();
    case EFI_HII_PACKAGE_SIMPLE_FONTS: {
      if (len < 8) return false;
      // Counts of 2 and 1 need 8 + 44 + 44 = 96 bytes; a longer package is accepted.
      uint64_t need = 8 + uint64_t(Rd16(p + 4)) * 22 + uint64_t(Rd16(p + 6)) * 44;
      return need <= len;
    }
    case EFI_HII_PACKAGE_DEVICE_PATH:
      // The path must fill the package exactly, so bytes after its end node are refused.
      return DevicePathLength(p + kPackageHeaderSize, len - kPackageHeaderSize) == len - kPackageHeaderSize;
    case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
      return ValidKeyboard(p, len);
    case EFI_HII_PACKAGE_FONTS:
    case EFI_HII_PACKAGE_IMAGES:
    case EFI_HII_PACKAGE_ANIMATIONS:
      return true;
    default:
      // Types from the system range upward are accepted unexamined; other unlisted types are
      // refused.
      return type >= EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN;
  }
}

// Splits the list at the package headers. On failure out may already hold some packages, so
// callers parse into a temporary list and drop it.
bool ParseList(const EFI_HII_PACKAGE_LIST_HEADER *hdr, List &out) {
  auto *p = reinterpret_cast<const uint8_t *>(hdr);
  std::memcpy(&out.Guid, p, sizeof(EFI_GUID));
  uint32_t len = Rd32(p + 16);
  // The smallest valid list is 24 bytes: the list header and an END package.
  if (len < kListHeaderSize + kPackageHeaderSize) return false;
  for (size_t off = kListHeaderSize;;) {
    if (len - off < kPackageHeaderSize) return false;
    uint32_t h = Rd32(p + off);
    // The low 24 bits are the package length, header included, and the top 8 bits the type.
    // 0x04000030 is a package of type 4 and 48 bytes.
    uint32_t plen = h & kMaxPackageLength;
    uint8_t type = uint8_t(h >> 24);
    if (plen < kPackageHeaderSize || plen > len - off) return false;
    // END must close the list exactly where the list's own length says it ends.
    if (type == EFI_HII_PACKAGE_END) return plen == kPackageHeaderSize && off + plen == len;
    Package pkg;
    if (!ValidPackage(type, p + off, plen, pkg)) return false;
    out.Packages.push_back(std::move(pkg));
    off += plen;
  }
}

// Ends every string package whose ids stop short of the list's highest id
// with a SKIP2 block up to it, the rest of its bytes kept. False when a
// package would outgrow its length field.
bool PadStringPackages(List &l) {
  uint32_t next = 1;
  for (auto &p : l.Packages)
    if (p.Strings) next = std::max(next, p.Strings->NextId);
  for (auto &p : l.Packages) {
    if (!p.Strings || p.Strings->NextId >= next) continue;
    uint32_t gap = next - p.Strings->NextId;  // at most 0xFFFF: ids stop at 0xFFFF
    if (p.Raw.size() > kMaxPackageLength - 3) return false;
    const uint8_t skip[3] = {EFI_HII_SIBT_SKIP2, uint8_t(gap), uint8_t(gap >> 8)};
    p.Raw.insert(p.Raw.end() - 1, skip, skip + 3);  // the END block is the package's last byte
    // The three added bytes change the package length, so its header has to be rewritten.
    Set32(p.Raw, 0, uint32_t(p.Raw.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24));
    p.Strings->NextId = next;
  }
  return true;
}

// ---- serialising ---------------------------------------------------------------

std::vector<uint8_t> EncodeStringPackage(const StringPkg &s) {
  std::vector<uint8_t> b;
  uint32_t hdrSize = uint32_t(kStringHeaderFixed + s.LanguageField.size() + 1);
  Put32(b, 0);  // length and type, set below
  Put32(b, hdrSize);
  // The same value serves as header size and as offset of the string blocks, so the blocks follow
  // the language field directly.
  Put32(b, hdrSize);
  b.insert(b.end(), s.Window, s.Window + sizeof s.Window);
  Put16(b, s.LanguageNameId);
  b.insert(b.end(), s.LanguageField.begin(), s.LanguageField.end());
  b.push_back(0);
  for (auto &[id, f] : s.Fonts) {
    b.push_back(EFI_HII_SIBT_EXT2);
    b.push_back(EFI_HII_SIBT_FONT);
    // Counts the whole block: block header, font id, size, style, and the name with its
    // terminator. A five-character name gives 11 + 12 = 23.
    Put16(b, uint16_t(4 + 1 + 2 + 4 + (f.Name.size() + 1) * 2));
    b.push_back(id);
    Put16(b, f.Size);
    Put32(b, f.Style);
    for (char16_t c : f.Name) Put16(b, c);
    Put16(b, 0);
  }
  // Writes nothing for a gap of 0. A gap of 200 takes a two-byte SKIP1 block, and one of 300 a
  // three-byte SKIP2 block.
  auto skip = [&](uint32_t gap) {
    while (gap) {
      if (gap <= 0xFF) {
        b.push_back(EFI_HII_SIBT_SKIP1);
        b.push_back(uint8_t(gap));
        return;
      }
      uint16_t n = uint16_t(std::min<uint32_t>(gap, 0xFFFF));
      b.push_back(EFI_HII_SIBT_SKIP2);
      Put16(b, n);
      gap -= n;
    }
  };
  uint32_t next = 1;
  for (auto &[id, str] : s.Strings) {
    // The map is ordered, so id is never below next and the subtraction cannot wrap.
    skip(id - next);
    if (str.FontId >= 0) {
      b.push_back(EFI_HII_SIBT_STRING_UCS2_FONT);
      b.push_back(uint8_t(str.FontId));
    } else {
      b.push_back(EFI_HII_SIBT_STRING_UCS2);
    }
    for (char16_t c : str.Text) Put16(b, c);
    Put16(b, 0);
    next = uint32_t(id) + 1;
  }
  // Keeps skipped ids at the end of the package; without this, parsing the result would give a
  // smaller NextId.
  if (s.NextId > next) skip(s.NextId - next);
  for (uint32_t i = 0; i < s.Orphans; ++i) {
    b.push_back(EFI_HII_SIBT_STRING_UCS2);
    Put16(b, 0);
  }
  b.push_back(EFI_HII_SIBT_END);
  return b;
}

std::vector<uint8_t> PackageBytes(const Package &p) {
  // An unedited package is returned byte for byte. One created by NewString has no raw bytes at
  // all, so it depends on Dirty being set.
  if (!p.Strings || !p.Strings->Dirty) return p.Raw;
  std::vector<uint8_t> b = EncodeStringPackage(*p.Strings);
  Set32(b, 0, uint32_t(b.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24));
  return b;
}

// Nullopt when a package or the list would outgrow its length field.
std::optional<std::vector<uint8_t>> Serialise(const List &l) {
  std::vector<uint8_t> b(kListHeaderSize, 0);
  std::memcpy(b.data(), &l.Guid, sizeof(EFI_GUID));
  for (auto &p : l.Packages) {
    std::vector<uint8_t> pb = PackageBytes(p);
    // A longer package would spill into the type bits of its header word.
    if (pb.size() > kMaxPackageLength) return std::nullopt;
    b.insert(b.end(), pb.begin(), pb.end());
  }
  Put32(b, kPackageHeaderSize | (uint32_t(EFI_HII_PACKAGE_END) << 24));
  if (b.size() > 0xFFFFFFFFu) return std::nullopt;
  Set32(b, 16, uint32_t(b.size()));
  return b;
}

}  // namespace

// ---- the database ------------------------------------------------------------------

struct HiiDbHost {
  EFI_HII_DATABASE_PROTOCOL Proto;  // first: This maps back
  HiiDatabase::Impl *Db;
};
struct HiiStrHost {
  EFI_HII_STRING_PROTOCOL Proto;  // first: This maps back
  HiiDatabase::Impl *Db;
};
// The callbacks receive a pointer to Proto and cast it to the host struct, which works only while
// Proto sits at offset 0 of a standard-layout type.
static_assert(std::is_standard_layout_v<HiiDbHost> && offsetof(HiiDbHost, Proto) == 0);
static_assert(std::is_standard_layout_v<HiiStrHost> && offsetof(HiiStrHost, Proto) == 0);

struct HiiDatabase::Impl {
  HiiDbHost DbHost{};
  HiiStrHost StrHost{};
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Installed = false;
  std::vector<List> Lists;
  // A handle is the address of a heap byte. While the byte stays allocated, no new list can be
  // given the same address, so a stale handle fails to match instead of finding another list.
  std::vector<std::unique_ptr<uint8_t>> RetiredTags;  // keeps removed handles from being reused
  CallCounts Calls;
  // EFI_SUCCESS means no fault is set. A fault without a GUID applies to every list.
  EFI_STATUS NewFault = EFI_SUCCESS;
  std::optional<EFI_GUID> NewFaultGuid;
  struct SetFault {
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::optional<std::string> Language;
  };
  std::vector<SetFault> SetFaults;

  // The pointer goes into the Lists vector, so adding or removing a list invalidates it. No stored
  // list has a null handle, so null finds nothing.
  List *Find(EFI_HII_HANDLE h) {
    for (auto &l : Lists)
      if (l.Handle() == h) return &l;
    return nullptr;
  }
  const List *Find(EFI_HII_HANDLE h) const { return const_cast<Impl *>(this)->Find(h); }

  // A device-path package for a driver handle that carries a device path.
  std::optional<Package> DevicePathPackage(EFI_HANDLE Driver) {
    // Without boot services or a driver handle there is nowhere to look for a path, and the list
    // simply goes without one.
    if (!Bs || !Driver || !Bs->HandleProtocol) return std::nullopt;
    VOID *dp = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Driver, &gDevicePathGuid, &dp)) || !dp) return std::nullopt;
    // The path comes with no size, so the walk is capped. A path with no end node within the cap,
    // or with a malformed node, counts as no path.
    size_t n = DevicePathLength(static_cast<const uint8_t *>(dp), kMaxDevicePathBytes);
    if (!n) return std::nullopt;
    Package p;
    p.Type = EFI_HII_PACKAGE_DEVICE_PATH;
    Put32(p.Raw, uint32_t(kPackageHeaderSize + n) | (uint32_t(EFI_HII_PACKAGE_DEVICE_PATH) << 24));
    auto *bytes = static_cast<const uint8_t *>(dp);
    p.Raw.insert(p.Raw.end(), bytes, bytes + n);
    return p;
  }
};

namespace {

// Valid only for a This that points into an HiiDbHost; null is passed on as null for the callers
// to test.
HiiDatabase::Impl *DbOf(const EFI_HII_DATABASE_PROTOCOL *This) {
  return This ? reinterpret_cast<const HiiDbHost *>(This)->Db : nullptr;
}
HiiDatabase::Impl *StrOf(const EFI_HII_STRING_PROTOCOL *This) {
  return This ? reinterpret_cast<const HiiStrHost *>(This)->Db : nullptr;
}

EFI_STATUS NotProvided(HiiDatabase::Impl *db, const char *name) {
  // A null This is not counted, but the message and status are the same.
  if (db) db->Calls.Unsupported++;
  std::fprintf(stderr, "sim::HiiDatabase: %s is not provided\n", name);
  return EFI_UNSUPPORTED;
}

// The common size protocol: a buffer that is too small is left untouched and the size is set to
// what is needed; on success the size becomes the bytes written. With nothing to copy, Buffer may
// be null.
EFI_STATUS CopyOut(const void *data, size_t size, UINTN *BufferSize, void *Buffer) {
  if (*BufferSize < size) {
    *BufferSize = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (size) std::memcpy(Buffer, data, size);
  *BufferSize = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.NewPackageList++;
  if (!PackageList || !Handle) return EFI_INVALID_PARAMETER;
  // The injected fault comes before parsing, so it also answers for a malformed list, though not
  // for null arguments.
  if (db->NewFault != EFI_SUCCESS && (!db->NewFaultGuid || GuidEq(*db->NewFaultGuid, PackageList->PackageListGuid)))
    return db->NewFault;
  List l;
  if (!ParseList(PackageList, l)) return EFI_INVALID_PARAMETER;
  for (auto &other : db->Lists)
    if (GuidEq(other.Guid, l.Guid) && other.Driver == DriverHandle) return EFI_INVALID_PARAMETER;
  if (!PadStringPackages(l)) return EFI_OUT_OF_RESOURCES;
  l.Driver = DriverHandle;
  bool hasPath = std::any_of(l.Packages.begin(), l.Packages.end(),
                             [](const Package &p) { return p.Type == EFI_HII_PACKAGE_DEVICE_PATH; });
  // A list that brings its own device path keeps it, and the driver's path is not added.
  if (!hasPath)
    if (auto dp = db->DevicePathPackage(DriverHandle)) l.Packages.push_back(std::move(*dp));
  // Only the address of this byte matters, never its value. It moves with the list into the
  // vector, so the handle taken below stays correct.
  l.Tag = std::make_unique<uint8_t>(0);
  *Handle = l.Handle();
  db->Lists.push_back(std::move(l));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.RemovePackageList++;
  auto it = std::find_if(db->Lists.begin(), db->Lists.end(), [&](const List &l) { return l.Handle() == Handle; });
  if (!Handle || it == db->Lists.end()) return EFI_NOT_FOUND;
  // Has to happen before the erase, which would otherwise free the byte and let its address be
  // handed out again.
  db->RetiredTags.push_back(std::move(it->Tag));
  db->Lists.erase(it);
  return EFI_SUCCESS;
}

bool SameKind(const Package &a, const Package &b) {
  if (a.Type != b.Type) return false;
  if (a.Type != EFI_HII_PACKAGE_TYPE_GUID) return true;
  // ValidPackage has required room for the GUID after the header, so both comparisons stay inside
  // the raw bytes.
  return std::memcmp(a.Raw.data() + kPackageHeaderSize, b.Raw.data() + kPackageHeaderSize, sizeof(EFI_GUID)) == 0;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.UpdatePackageList++;
  if (!PackageList) return EFI_INVALID_PARAMETER;
  List *l = db->Find(Handle);
  if (!Handle || !l) return EFI_NOT_FOUND;
  List incoming;
  // Parsing into a separate list means a malformed update changes nothing. The GUID of the
  // incoming list is not used: the stored list keeps its GUID, driver and handle.
  if (!ParseList(PackageList, incoming)) return EFI_INVALID_PARAMETER;
  // Packages of every kind the new list carries are replaced by its packages.
  auto &old = l->Packages;
  // One incoming string package therefore removes the string packages of every language, while
  // GUID packages go only when their GUIDs match.
  old.erase(std::remove_if(old.begin(), old.end(),
                           [&](const Package &p) {
                             return std::any_of(incoming.Packages.begin(), incoming.Packages.end(),
                                                [&](const Package &n) { return SameKind(p, n); });
                           }),
            old.end());
  for (auto &p : incoming.Packages) old.push_back(std::move(p));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                   const EFI_GUID *PackageGuid, UINTN *HandleBufferLength, EFI_HII_HANDLE *Handle) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.ListPackageLists++;
  if (!HandleBufferLength || (*HandleBufferLength && !Handle)) return EFI_INVALID_PARAMETER;
  // A GUID must be given exactly when GUID packages are asked for; either one without the other is
  // refused.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (auto &l : db->Lists) {
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL ||
                 std::any_of(l.Packages.begin(), l.Packages.end(), [&](const Package &p) {
                   if (p.Type != PackageType) return false;
                   return PackageType != EFI_HII_PACKAGE_TYPE_GUID ||
                          std::memcmp(p.Raw.data() + kPackageHeaderSize, PackageGuid, sizeof(EFI_GUID)) == 0;
                 });
    // A list is reported once, however many of its packages match.
    if (match) found.push_back(l.Handle());
  }
  if (found.empty()) return EFI_NOT_FOUND;
  return CopyOut(found.data(), found.size() * sizeof(EFI_HII_HANDLE), HandleBufferLength, Handle);
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.ExportPackageLists++;
  if (!BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> out;
  for (auto &l : db->Lists) {
    // A null handle selects every list, and the exports are placed one after another in
    // registration order.
    if (Handle && l.Handle() != Handle) continue;
    auto b = Serialise(l);
    if (!b) return EFI_OUT_OF_RESOURCES;
    out.insert(out.end(), b->begin(), b->end());
  }
  // An unknown handle matches nothing in the loop and ends here. A null handle on an empty
  // database instead succeeds with a size of 0.
  if (Handle && !db->Find(Handle)) return EFI_NOT_FOUND;
  return CopyOut(out.data(), out.size(), BufferSize, Buffer);
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, UINT8, const EFI_GUID *,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  return NotProvided(DbOf(This), "RegisterPackageNotify");
}
EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HANDLE) {
  return NotProvided(DbOf(This), "UnregisterPackageNotify");
}
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This, UINT16 *, EFI_GUID *) {
  return NotProvided(DbOf(This), "FindKeyboardLayouts");
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *, UINT16 *,
                                    EFI_HII_KEYBOARD_LAYOUT *) {
  return NotProvided(DbOf(This), "GetKeyboardLayout");
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This, const EFI_GUID *) {
  return NotProvided(DbOf(This), "SetKeyboardLayout");
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This, EFI_HII_HANDLE PackageListHandle,
                                       EFI_HANDLE *DriverHandle) {
  auto *db = DbOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.GetPackageListHandle++;
  if (!DriverHandle || !PackageListHandle) return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageListHandle);
  // An unknown handle gives EFI_INVALID_PARAMETER here, where the removal, update and export calls
  // return EFI_NOT_FOUND.
  if (!l) return EFI_INVALID_PARAMETER;
  *DriverHandle = l->Driver;
  return EFI_SUCCESS;
}

// ---- EFI_HII_STRING_PROTOCOL ---------------------------------------------------------

std::vector<StringPkg *> StringPackages(List &l) {
  std::vector<StringPkg *> r;
  for (auto &p : l.Packages)
    if (p.Strings) r.push_back(&*p.Strings);
  return r;
}

// Several packages may share a language; the first that holds the id wins. Only the primary
// language is compared, and skipped ids are not found.
const Str *FindString(List &l, std::string_view lang, EFI_STRING_ID id) {
  for (StringPkg *s : StringPackages(l)) {
    if (!SameLanguage(s->Primary, lang)) continue;
    auto it = s->Strings.find(id);
    if (it != s->Strings.end()) return &it->second;
  }
  return nullptr;
}

// Reuses an equal font, otherwise takes the lowest free id from 0 to 255. Null means all 256 are
// taken. It may add to the package, so callers use it on a draft.
std::optional<uint8_t> FontIdFor(StringPkg &s, const Font &f) {
  for (auto &[id, known] : s.Fonts)
    if (known == f) return id;
  for (unsigned id = 0; id <= 0xFF; ++id)
    if (!s.Fonts.count(uint8_t(id))) {
      s.Fonts[uint8_t(id)] = f;
      return uint8_t(id);
    }
  return std::nullopt;
}

Font FontOf(const EFI_FONT_INFO *info) {
  Font f;
  f.Style = info->FontStyle;
  f.Size = info->FontSize;
  f.Name = FromUcs2(info->FontName);
  return f;
}

// Commits Changed in place of L when every package still fits its length field.
EFI_STATUS Commit(List &L, List &Changed) {
  // The bytes are thrown away; only the size check counts. Just the packages move over, so the
  // list keeps its handle, GUID and driver.
  if (!Serialise(Changed)) return EFI_OUT_OF_RESOURCES;
  L.Packages = std::move(Changed.Packages);
  return EFI_SUCCESS;
}

// Copies what an edit needs. Tag and Driver stay empty, so a draft has no handle and must never be
// put into Lists itself.
List Draft(const List &l) {
  List d;
  d.Guid = l.Guid;
  d.Packages = l.Packages;
  return d;
}

StringPkg *PackageFor(List &l, std::string_view lang) {
  for (StringPkg *s : StringPackages(l))
    if (SameLanguage(s->Primary, lang)) return s;
  return nullptr;
}

// Adds one string under an id that is new to every language of the list. The text goes to the
// package of the given language, which is created if LanguageName is supplied, and the other
// packages get an empty string under the same id. All of this happens on the draft.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                            const CHAR8 *Language, const CHAR16 *LanguageName, const EFI_STRING String,
                            const EFI_FONT_INFO *StringFontInfo) {
  auto *db = StrOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.NewString++;
  if (!PackageList || !StringId || !Language || !String) return EFI_INVALID_PARAMETER;
  if (!ValidTag(Language)) return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  List d = Draft(*l);
  uint32_t id = 1;
  // The highest NextId of all packages is used, so the new id is free in each of them even when
  // they differ.
  for (StringPkg *s : StringPackages(d)) id = std::max(id, s->NextId);
  StringPkg *target = PackageFor(d, Language);

  if (!target && !LanguageName) {
    // Refused, yet the id is handed out and every other package gets an
    // empty block past its last id, as the firmware does.
    if (id > kMaxStringId) return EFI_OUT_OF_RESOURCES;
    for (StringPkg *s : StringPackages(d)) {
      // NextId is not moved, so the next call works out the same id again.
      s->Orphans++;
      s->Dirty = true;
    }
    EFI_STATUS st = Commit(*l, d);
    if (EFI_ERROR(st)) return st;
    *StringId = EFI_STRING_ID(id);
    return EFI_INVALID_PARAMETER;
  }

  bool newPackage = !target;
  if (newPackage) id = std::max<uint32_t>(id, 2);  // id 1 holds the language name
  // An existing package without a language name gets one now, under the id after the new string.
  bool addName = LanguageName && !newPackage && target->LanguageNameId == 0;
  if (id > kMaxStringId || (addName && id + 1 > kMaxStringId)) return EFI_OUT_OF_RESOURCES;
  if (newPackage) {
    Package p;
    p.Type = EFI_HII_PACKAGE_STRINGS;
    p.Strings.emplace();
    StringPkg &n = *p.Strings;
    n.LanguageField = Language;
    n.Primary = Language;
    n.LanguageNameId = 1;
    n.Strings[1] = Str{FromUcs2(LanguageName), -1};
    // Fills the ids that other languages already use. If the list is at id 7, the new package
    // holds its name at 1, empty strings at 2 to 6 and the text at 7.
    for (uint32_t i = 2; i < id; ++i) n.Strings[uint16_t(i)] = Str{};
    d.Packages.push_back(std::move(p));
    // Taken only after the push, which may have moved the packages in memory.
    target = &*d.Packages.back().Strings;
  }
  int fontId = -1;
  if (StringFontInfo) {
    auto f = FontIdFor(*target, FontOf(StringFontInfo));
    if (!f) return EFI_OUT_OF_RESOURCES;
    fontId = *f;
  }
  for (StringPkg *s : StringPackages(d)) {
    s->Strings[uint16_t(id)] = s == target ? Str{FromUcs2(String), fontId} : Str{};
    // A package that was behind jumps ahead here, and the ids it never had are encoded as skips.
    s->NextId = id + 1;
    s->Dirty = true;
  }
  if (addName) {
    target->Strings[uint16_t(id + 1)] = Str{FromUcs2(LanguageName), -1};
    target->LanguageNameId = uint16_t(id + 1);
    // Only the target counts the name. With id 7 it goes on to 9 and the others stay at 8; the
    // next new string then takes 9 everywhere, and the others skip 8.
    target->NextId = id + 2;
  }
  EFI_STATUS st = Commit(*l, d);
  if (EFI_ERROR(st)) return st;
  *StringId = EFI_STRING_ID(id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **StringFontInfo) {
  auto *db = StrOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.GetString++;
  // A null String is allowed with a size of 0, which is how a caller asks for the needed size.
  if (!Language || !StringSize || !PackageList || (*StringSize && !String) || StringId == 0)
    return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  const Str *s = FindString(*l, Language, StringId);
  if (!s) {
    // Tells an id that exists only in other languages from one that no package holds.
    for (StringPkg *p : StringPackages(*l))
      if (p->Strings.count(StringId)) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  }
  // The size is in bytes and includes the terminator: "Setup" needs 12.
  size_t need = (s->Text.size() + 1) * sizeof(CHAR16);
  if (*StringSize < need) {
    *StringSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Done after the size check, so a size query allocates nothing, and before the text is copied,
  // so a failed allocation leaves String and StringSize untouched.
  if (StringFontInfo) {
    *StringFontInfo = nullptr;
    if (s->FontId >= 0) {
      const StringPkg *owner = nullptr;
      // Font ids are local to a package. This repeats the search rule of FindString, so it arrives
      // at the package the string came from.
      for (StringPkg *p : StringPackages(*l))
        if (SameLanguage(p->Primary, Language) && p->Strings.count(StringId)) {
          owner = p;
          break;
        }
      const Font &f = owner->Fonts.at(uint8_t(s->FontId));
      size_t size = offsetof(EFI_FONT_INFO, FontName) + (f.Name.size() + 1) * sizeof(CHAR16);
      VOID *mem = nullptr;
      // The block comes from the boot services pool and is handed to the caller; the database
      // keeps no reference to it.
      if (!db->Bs || EFI_ERROR(db->Bs->AllocatePool(EfiBootServicesData, size, &mem)) || !mem)
        return EFI_OUT_OF_RESOURCES;
      auto *info = static_cast<EFI_FONT_INFO *>(mem);
      info->FontStyle = f.Style;
      info->FontSize = f.Size;
      std::memcpy(info->FontName, f.Name.data(), f.Name.size() * sizeof(CHAR16));
      info->FontName[f.Name.size()] = 0;
      *StringFontInfo = info;
    }
  }
  std::memcpy(String, s->Text.data(), s->Text.size() * sizeof(CHAR16));
  String[s->Text.size()] = 0;
  *StringSize = need;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                            const CHAR8 *Language, const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo) {
  auto *db = StrOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.SetString++;
  if (!PackageList || !Language || !String || StringId == 0) return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  // The first matching fault in the order they were added decides, and a fault without a language
  // matches them all. The list is not changed.
  for (auto &f : db->SetFaults)
    if (f.Id == StringId && (!f.Language || SameLanguage(*f.Language, Language))) return f.Status;
  List d = Draft(*l);
  StringPkg *s = PackageFor(d, Language);
  // A skipped id is the package's too: the text takes its place.
  if (!s || StringId >= s->NextId) return EFI_NOT_FOUND;
  // Creates the entry if the id was skipped until now, with empty text and no font.
  Str &str = s->Strings[StringId];
  // Without font information the string keeps the font it had.
  if (StringFontInfo) {
    auto f = FontIdFor(*s, FontOf(StringFontInfo));
    if (!f) return EFI_OUT_OF_RESOURCES;
    str.FontId = *f;
  }
  str.Text = FromUcs2(String);
  s->Dirty = true;
  return Commit(*l, d);
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  auto *db = StrOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.GetLanguages++;
  if (!PackageList || !LanguagesSize || (*LanguagesSize && !Languages)) return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  std::vector<std::string> tags;
  // Packages that share a primary language are listed once, in the spelling of the first.
  for (StringPkg *s : StringPackages(*l))
    if (std::none_of(tags.begin(), tags.end(), [&](const std::string &t) { return SameLanguage(t, s->Primary); }))
      tags.push_back(s->Primary);
  if (tags.empty()) return EFI_NOT_FOUND;
  size_t need = 0;
  for (auto &t : tags) need += t.size() + 1;  // each with its ";" or the closing NUL
  // Each tag that fits is written with its terminator; on success the size
  // is left as the caller gave it, as the firmware does.
  size_t at = 0;
  for (size_t i = 0; i < tags.size(); ++i) {
    const std::string &t = tags[i];
    // For "en-US" and "fr" the need is 6 + 3 = 9. A buffer of 8 receives "en-US;" and the call
    // reports 9. With a size of 0 the loop stops at once, so a null buffer is not touched.
    if (*LanguagesSize - at < t.size() + 1) break;
    std::memcpy(Languages + at, t.data(), t.size());
    at += t.size();
    Languages[at++] = i + 1 < tags.size() ? ';' : '\0';
  }
  if (*LanguagesSize < need) {
    *LanguagesSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                        const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                        UINTN *SecondaryLanguagesSize) {
  auto *db = StrOf(This);
  if (!db) return EFI_INVALID_PARAMETER;
  db->Calls.GetSecondaryLanguages++;
  if (!PackageList || !PrimaryLanguage || !SecondaryLanguagesSize || (*SecondaryLanguagesSize && !SecondaryLanguages))
    return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  for (StringPkg *s : StringPackages(*l)) {
    if (!SameLanguage(s->Primary, PrimaryLanguage)) continue;
    size_t semi = s->LanguageField.find(';');
    // A field of "en-US;fr;de" yields "fr;de". A language without secondaries yields an empty
    // string, which still needs one byte for its terminator. The first package with this primary
    // language decides.
    std::string rest = semi == std::string::npos ? std::string() : s->LanguageField.substr(semi + 1);
    return CopyOut(rest.c_str(), rest.size() + 1, SecondaryLanguagesSize, SecondaryLanguages);
  }
  return EFI_INVALID_LANGUAGE;
}

}  // namespace

// ---- HiiDatabase -----------------------------------------------------------------

HiiDatabase::HiiDatabase(EFI_BOOT_SERVICES *BootServices) : mImpl(std::make_unique<Impl>()) {
  mImpl->Bs = BootServices;
  mImpl->DbHost.Db = mImpl.get();
  mImpl->DbHost.Proto =
      EFI_HII_DATABASE_PROTOCOL{NewPackageList,     RemovePackageList,     UpdatePackageList,       ListPackageLists,
                                ExportPackageLists, RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
                                GetKeyboardLayout,  SetKeyboardLayout,     GetPackageListHandle};
  mImpl->StrHost.Db = mImpl.get();
  mImpl->StrHost.Proto = EFI_HII_STRING_PROTOCOL{NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
}

// The installed interfaces point into Impl, so they have to be withdrawn before it is freed. The
// boot services table must therefore outlive this object while it is installed.
HiiDatabase::~HiiDatabase() {
  if (mImpl->Installed) {
    EFI_STATUS s = Uninstall();
    if (EFI_ERROR(s))
      std::fprintf(stderr, "sim::HiiDatabase: uninstall at destruction failed (0x%llx)\n", (unsigned long long)s);
  }
}

EFI_HII_DATABASE_PROTOCOL *HiiDatabase::Database() { return &mImpl->DbHost.Proto; }
EFI_HII_STRING_PROTOCOL *HiiDatabase::Strings() { return &mImpl->StrHost.Proto; }

EFI_STATUS HiiDatabase::Install(EFI_BOOT_SERVICES *BootServices) {
  if (mImpl->Installed) return EFI_ALREADY_STARTED;
  if (!BootServices) return EFI_INVALID_PARAMETER;
  // A null handle asks the boot services to create a new one for the two protocols.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BootServices->InstallMultipleProtocolInterfaces(&handle, &gHiiDatabaseGuid, &mImpl->DbHost.Proto,
                                                                 &gHiiStringGuid, &mImpl->StrHost.Proto, nullptr);
  // Nothing is recorded on failure, so Install may be tried again. On success these boot services
  // replace the ones given to the constructor.
  if (EFI_ERROR(s)) return s;
  mImpl->Bs = BootServices;
  mImpl->Handle = handle;
  mImpl->Installed = true;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::Uninstall() {
  if (!mImpl->Installed) return EFI_NOT_STARTED;
  EFI_STATUS s = mImpl->Bs->UninstallMultipleProtocolInterfaces(mImpl->Handle, &gHiiDatabaseGuid, &mImpl->DbHost.Proto,
                                                                &gHiiStringGuid, &mImpl->StrHost.Proto, nullptr);
  // On failure the database still counts as installed and keeps its handle. After success Bs is
  // kept, so calls made directly through the protocol pointers still have boot services.
  if (EFI_ERROR(s)) return s;
  mImpl->Installed = false;
  mImpl->Handle = nullptr;
  return EFI_SUCCESS;
}

EFI_HANDLE HiiDatabase::Handle() const { return mImpl->Handle; }

// Returns a snapshot that later changes do not affect. Languages has one entry per string package,
// repeats included, so its positions do not line up with PackageTypes.
std::vector<HiiDatabase::PackageListInfo> HiiDatabase::PackageLists() const {
  std::vector<PackageListInfo> r;
  for (auto &l : mImpl->Lists) {
    PackageListInfo info{l.Handle(), l.Guid, l.Driver, {}, {}};
    for (auto &p : l.Packages) {
      info.PackageTypes.push_back(p.Type);
      if (p.Strings) info.Languages.push_back(p.Strings->Primary);
    }
    r.push_back(std::move(info));
  }
  return r;
}

// Returns the first match in registration order; the same GUID may also be present for another
// driver.
std::optional<HiiDatabase::PackageListInfo> HiiDatabase::FindPackageList(const EFI_GUID &Guid) const {
  for (auto &info : PackageLists())
    if (GuidEq(info.Guid, Guid)) return info;
  return std::nullopt;
}

// Reads the text without passing through the protocol, so the call counters do not change. An
// empty string is returned as empty text, while an unknown or skipped id gives null.
std::optional<std::u16string> HiiDatabase::String(EFI_HII_HANDLE Handle, std::string_view Language,
                                                  EFI_STRING_ID Id) const {
  List *l = const_cast<Impl *>(mImpl.get())->Find(Handle);
  if (!l) return std::nullopt;
  const Str *s = FindString(*l, Language, Id);
  if (!s) return std::nullopt;
  return s->Text;
}

// Gives the same bytes as ExportPackageLists for one list, without counting a call. Null means an
// unknown handle or a list that outgrows a length field.
std::optional<std::vector<uint8_t>> HiiDatabase::Export(EFI_HII_HANDLE Handle) const {
  const List *l = mImpl->Find(Handle);
  if (!l) return std::nullopt;
  return Serialise(*l);
}

const HiiDatabase::CallCounts &HiiDatabase::Calls() const { return mImpl->Calls; }
void HiiDatabase::ResetCalls() { mImpl->Calls = CallCounts{}; }

// Stays in force for every later registration until it is replaced or cleared. There is one slot,
// so a second call overrides the first, and EFI_SUCCESS switches it off.
void HiiDatabase::FailNewPackageList(EFI_STATUS Status, std::optional<EFI_GUID> Guid) {
  mImpl->NewFault = Status;
  mImpl->NewFaultGuid = Guid;
}

// Faults add up, and the earliest match wins, so a second fault for the same id and language has
// no effect until ClearFaults.
void HiiDatabase::FailSetString(EFI_STRING_ID Id, EFI_STATUS Status, std::optional<std::string> Language) {
  mImpl->SetFaults.push_back({Id, Status, std::move(Language)});
}

// Resets the injected faults only; call counters and registered lists stay.
void HiiDatabase::ClearFaults() {
  mImpl->NewFault = EFI_SUCCESS;
  mImpl->NewFaultGuid.reset();
  mImpl->SetFaults.clear();
}

}  // namespace sim
