#include "sim/services/hii_package_codec.h"

#include <algorithm>
#include <cstring>

namespace sim::hii {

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
void Set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

bool GuidEq(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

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

bool ValidLanguageField(std::string_view f) {
  size_t i = 0;
  while (true) {
    size_t j = f.find(';', i);
    if (!ValidTag(f.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::u16string FromUcs2(const CHAR16 *s) {
  std::u16string r;
  while (*s) r.push_back(*s++);
  return r;
}

// Standard Compression Scheme for Unicode (UTS #6), decoded to UCS-2. Fails
// on reserved tags, truncated sequences and anything outside the BMP.
std::optional<std::u16string> DecodeScsu(const uint8_t *s, size_t n) {
  static constexpr uint32_t kStatic[8] = {0x0000, 0x0080, 0x0100, 0x0300, 0x2000, 0x2080, 0x2100, 0x3000};
  uint32_t dyn[8] = {0x0080, 0x00C0, 0x0400, 0x0600, 0x0900, 0x3040, 0x30A0, 0xFF00};
  unsigned active = 0;
  bool unicode = false;
  std::u16string out;
  auto emit = [&](uint32_t cp) {
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(char16_t(cp));
    return true;
  };
  auto windowOffset = [](uint8_t x) -> std::optional<uint32_t> {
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
        if (!emit(dyn[active] + (b - 0x80))) return std::nullopt;
      } else if (b == 0x09 || b == 0x0A || b == 0x0D || b >= 0x20) {
        if (!emit(b)) return std::nullopt;
      } else if (b >= 0x01 && b <= 0x08) {  // SQn: quote one character from window n
        if (i >= n) return std::nullopt;
        uint8_t x = s[i++];
        uint32_t cp = x < 0x80 ? kStatic[b - 1] + x : dyn[b - 1] + (x - 0x80);
        if (!emit(cp)) return std::nullopt;
      } else if (b == 0x0B) {  // SDX: extended window, beyond the BMP
        if (n - i < 2) return std::nullopt;
        uint8_t hi = s[i], lo = s[i + 1];
        i += 2;
        active = hi >> 5;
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
        uint32_t cp = uint32_t(b) << 8 | s[i++];
        if (!emit(cp)) return std::nullopt;
      }
    }
  }
  return out;
}

// ---- parsing -----------------------------------------------------------------

class BlockReader {
 public:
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
    size_t len = size_t(static_cast<const uint8_t *>(z) - (mP + mOff));
    auto d = DecodeScsu(mP + mOff, len);
    if (!d) return false;
    s = *d;
    mOff += len + 1;
    return true;
  }
  size_t Offset() const { return mOff; }
  size_t End() const { return mEnd; }
  void Skip(size_t n) { mOff += n; }
  const uint8_t *At() const { return mP + mOff; }

 private:
  const uint8_t *mP;
  size_t mEnd;
  size_t mOff;
};

std::optional<StringPkg> ParseStringPackage(const uint8_t *p, size_t len) {
  if (len < kStringHeaderFixed + 1) return std::nullopt;
  uint32_t hdrSize = Rd32(p + 4);
  uint32_t infoOffset = Rd32(p + 8);
  if (hdrSize < kStringHeaderFixed + 1 || hdrSize > len) return std::nullopt;
  if (infoOffset < hdrSize || infoOffset > len) return std::nullopt;
  const void *nul = std::memchr(p + kStringHeaderFixed, 0, hdrSize - kStringHeaderFixed);
  if (!nul) return std::nullopt;
  StringPkg pkg;
  pkg.LanguageField.assign(reinterpret_cast<const char *>(p + kStringHeaderFixed),
                           static_cast<const uint8_t *>(nul) - (p + kStringHeaderFixed));
  if (!ValidLanguageField(pkg.LanguageField)) return std::nullopt;
  pkg.Primary = pkg.LanguageField.substr(0, pkg.LanguageField.find(';'));
  std::memcpy(pkg.Window, p + 12, sizeof pkg.Window);
  pkg.LanguageNameId = Rd16(p + 44);

  BlockReader r(p, len, infoOffset);
  uint32_t id = 1;
  auto assign = [&](std::u16string text, int font) {
    if (id > kMaxStringId) return false;
    pkg.Strings[uint16_t(id)] = Str{std::move(text), font};
    ++id;
    return true;
  };
  auto fontKnown = [&](uint8_t f) { return pkg.Fonts.count(f) != 0; };
  std::u16string text;
  while (true) {
    uint8_t type;
    if (!r.U8(type)) return std::nullopt;  // no END block
    switch (type) {
      case EFI_HII_SIBT_END:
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
        if (blockLen < headerLen || blockLen > len - start) return std::nullopt;
        if (type == EFI_HII_SIBT_EXT2 && type2 == EFI_HII_SIBT_FONT) {
          BlockReader f(p, start + blockLen, start + headerLen);
          uint8_t fontId;
          uint16_t size;
          Font font;
          if (!f.U8(fontId) || !f.U16(size) || !f.Has(4)) return std::nullopt;
          font.Size = size;
          font.Style = Rd32(f.At());
          f.Skip(4);
          if (!f.Ucs2(font.Name)) return std::nullopt;
          pkg.Fonts[fontId] = font;
        }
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
      uint64_t need = 8 + uint64_t(Rd16(p + 4)) * 22 + uint64_t(Rd16(p + 6)) * 44;
      return need <= len;
    }
    case EFI_HII_PACKAGE_DEVICE_PATH:
      return DevicePathLength(p + kPackageHeaderSize, len - kPackageHeaderSize) == len - kPackageHeaderSize;
    case EFI_HII_PACKAGE_KEYBOARD_LAYOUT:
      return ValidKeyboard(p, len);
    case EFI_HII_PACKAGE_FONTS:
    case EFI_HII_PACKAGE_IMAGES:
    case EFI_HII_PACKAGE_ANIMATIONS:
      return true;
    default:
      return type >= EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN;
  }
}

bool ParseList(const EFI_HII_PACKAGE_LIST_HEADER *hdr, List &out) {
  auto *p = reinterpret_cast<const uint8_t *>(hdr);
  std::memcpy(&out.Guid, p, sizeof(EFI_GUID));
  uint32_t len = Rd32(p + 16);
  if (len < kListHeaderSize + kPackageHeaderSize) return false;
  for (size_t off = kListHeaderSize;;) {
    if (len - off < kPackageHeaderSize) return false;
    uint32_t h = Rd32(p + off);
    uint32_t plen = h & kMaxPackageLength;
    uint8_t type = uint8_t(h >> 24);
    if (plen < kPackageHeaderSize || plen > len - off) return false;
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
  Put32(b, hdrSize);
  b.insert(b.end(), s.Window, s.Window + sizeof s.Window);
  Put16(b, s.LanguageNameId);
  b.insert(b.end(), s.LanguageField.begin(), s.LanguageField.end());
  b.push_back(0);
  for (auto &[id, f] : s.Fonts) {
    b.push_back(EFI_HII_SIBT_EXT2);
    b.push_back(EFI_HII_SIBT_FONT);
    Put16(b, uint16_t(4 + 1 + 2 + 4 + (f.Name.size() + 1) * 2));
    b.push_back(id);
    Put16(b, f.Size);
    Put32(b, f.Style);
    for (char16_t c : f.Name) Put16(b, c);
    Put16(b, 0);
  }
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
  if (s.NextId > next) skip(s.NextId - next);
  for (uint32_t i = 0; i < s.Orphans; ++i) {
    b.push_back(EFI_HII_SIBT_STRING_UCS2);
    Put16(b, 0);
  }
  b.push_back(EFI_HII_SIBT_END);
  return b;
}

std::vector<uint8_t> PackageBytes(const Package &p) {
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
    if (pb.size() > kMaxPackageLength) return std::nullopt;
    b.insert(b.end(), pb.begin(), pb.end());
  }
  Put32(b, kPackageHeaderSize | (uint32_t(EFI_HII_PACKAGE_END) << 24));
  if (b.size() > 0xFFFFFFFFu) return std::nullopt;
  Set32(b, 16, uint32_t(b.size()));
  return b;
}

}  // namespace sim::hii
