// The simulated HII database and string protocols: package-list validation,
// string block decoding, the string services' statuses and the export of
// what they changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/uefi_core/device_path_builder.h"
#include "sim/uefi_core/firmware.h"
#include "sim/services/hii_database.h"
#include "sim/services/volume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A second list with the same GUID from the same driver handle is refused, as
// DriverHandlesAndDuplicates checks, so tests that keep two different lists side by side give one
// of them kOtherGuid. kOtherGuid also serves as the GUID inside GUID packages, which is a
// different thing from the GUID of the list around them.
const EFI_GUID kListGuid = EFI_GUID_INIT(0x3B4D9B23, 0x95AC, 0x44F6, 0x9F, 0xCD, 0x0E, 0x95, 0x94, 0x58, 0x6C, 0x72);
const EFI_GUID kOtherGuid = EFI_GUID_INIT(0x55F53162, 0x7301, 0x48A2, 0x89, 0x2D, 0x97, 0xEC, 0xEA, 0xD6, 0xC8, 0xF2);

// ---- package builders ------------------------------------------------------------

void Put16(Bytes &b, uint16_t v) {
  // Low byte first: 0x1234 becomes 34 12. HII structures are packed and little-endian, so values
  // are appended bytewise and alignment plays no part.
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes &b, uint32_t v) {
  // One insert, not four push_backs: g++ 12 at -O3 reports false bounds
  // warnings for the growth in the loop.
  const uint8_t Le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  b.insert(b.end(), Le, Le + 4);
}
void PutStr(Bytes &b, std::u16string_view s) {
  // The terminator is part of the text, so a string of n characters takes 2n + 2 bytes and an
  // empty one still takes two.
  for (char16_t c : s) Put16(b, c);
  Put16(b, 0);
}

// Chained writer for the string blocks of one package. String ids are not stored: they follow from
// the order of the blocks, starting at 1, with one id for each text or duplicate and n for a skip
// of n. Nothing is checked here, so the same methods build malformed packages too; the low-level
// ones (Op, U8, U16, Text, Raw) allow a block to be cut off at any byte.
struct Blocks {
  Bytes b;
  Blocks &Ucs2(std::u16string_view s) { return Op(EFI_HII_SIBT_STRING_UCS2).Text(s); }
  Blocks &Ucs2Font(uint8_t font, std::u16string_view s) { return Op(EFI_HII_SIBT_STRING_UCS2_FONT).U8(font).Text(s); }
  Blocks &Ucs2s(std::initializer_list<std::u16string_view> v) {
    // The count precedes the texts and comes from the list itself, so the two agree here.
    // StringsCountPastPackage writes the block by hand to claim three texts and supply two.
    Op(EFI_HII_SIBT_STRINGS_UCS2).U16(uint16_t(v.size()));
    for (auto s : v) Text(s);
    return *this;
  }
  Blocks &Ucs2sFont(uint8_t font, std::initializer_list<std::u16string_view> v) {
    Op(EFI_HII_SIBT_STRINGS_UCS2_FONT).U8(font).U16(uint16_t(v.size()));
    for (auto s : v) Text(s);
    return *this;
  }
  // SCSU text is a byte stream and ends in a single zero byte, where UCS-2 text ends in two. The
  // caller passes the encoded bytes, tags included, without the terminator.
  Blocks &Scsu(const Bytes &t) { return Op(EFI_HII_SIBT_STRING_SCSU).Raw(t).U8(0); }
  Blocks &ScsuFont(uint8_t font, const Bytes &t) { return Op(EFI_HII_SIBT_STRING_SCSU_FONT).U8(font).Raw(t).U8(0); }
  Blocks &Scsus(std::initializer_list<Bytes> v) {
    Op(EFI_HII_SIBT_STRINGS_SCSU).U16(uint16_t(v.size()));
    for (auto &t : v) Raw(t).U8(0);
    return *this;
  }
  Blocks &ScsusFont(uint8_t font, std::initializer_list<Bytes> v) {
    Op(EFI_HII_SIBT_STRINGS_SCSU_FONT).U8(font).U16(uint16_t(v.size()));
    for (auto &t : v) Raw(t).U8(0);
    return *this;
  }
  Blocks &Skip1(uint8_t n) { return Op(EFI_HII_SIBT_SKIP1).U8(n); }
  Blocks &Skip2(uint16_t n) { return Op(EFI_HII_SIBT_SKIP2).U16(n); }
  Blocks &Dup(uint16_t id) { return Op(EFI_HII_SIBT_DUPLICATE).U16(id); }
  Blocks &Ext1(uint8_t type2, const Bytes &payload) {
    // The length covers the whole block: 3 bytes for type, second type and the length byte itself,
    // plus the payload. {1, 2} gives 5. It is one byte wide, so a payload over 252 bytes would
    // wrap it.
    return Op(EFI_HII_SIBT_EXT1).U8(type2).U8(uint8_t(3 + payload.size())).Raw(payload);
  }
  Blocks &Ext4(uint8_t type2, const Bytes &payload) {
    Op(EFI_HII_SIBT_EXT4).U8(type2);
    // Same rule as Ext1 with a four-byte length: 1 + 1 + 4 = 6 bytes of header, so a payload of
    // {1, 2, 3} gives 9. The width lets one block fill nearly a whole package, which
    // PaddingPastThePackageLengthFieldIsRefused relies on.
    Put32(b, uint32_t(6 + payload.size()));
    return Raw(payload);
  }
  Blocks &Font(uint8_t id, uint16_t size, uint32_t style, std::u16string_view name) {
    // The length counts the 4-byte EXT2 header, font id (1), size (2), style (4) and the name with
    // its terminator. For "sys" that is 11 + 8 = 19. The block takes no string id, and it has to
    // come before the first block that uses its font id.
    Op(EFI_HII_SIBT_EXT2).U8(EFI_HII_SIBT_FONT).U16(uint16_t(4 + 1 + 2 + 4 + (name.size() + 1) * 2));
    U8(id).U16(size);
    Put32(b, style);
    return Text(name);
  }
  // END is never added automatically, so a test can leave it out or put bytes after it.
  Blocks &End() { return Op(EFI_HII_SIBT_END); }

  Blocks &Op(uint8_t t) { return U8(t); }
  Blocks &U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Blocks &U16(uint16_t v) {
    Put16(b, v);
    return *this;
  }
  Blocks &Text(std::u16string_view s) {
    PutStr(b, s);
    return *this;
  }
  Blocks &Raw(const Bytes &r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
};

// Builds one complete string package around the blocks. The language is written as given, without
// a check, so that empty or badly formed tags can be tested; languageName is the string id under
// which the package gives its language's name, 0 for none.
Bytes StringPackage(const std::string &language, const Blocks &blocks, uint16_t languageName = 0) {
  Bytes p;
  // 46 is the fixed part: 4 (package header) + 4 (header size) + 4 (string offset) + 32 (window
  // table) + 2 (language name id). The tag and its NUL follow, so "en-US" gives 52. The value is
  // written twice because the blocks begin right where the header ends.
  uint32_t hdr = uint32_t(46 + language.size() + 1);
  Put32(p, 0);
  Put32(p, hdr);
  Put32(p, hdr);
  p.resize(p.size() + 32, 0);  // language window
  Put16(p, languageName);
  p.insert(p.end(), language.begin(), language.end());
  p.push_back(0);
  p.insert(p.end(), blocks.b.begin(), blocks.b.end());
  // A package header packs the length into the low 24 bits and the type into the top 8. It can
  // only be filled in now that the size is known, which is why four zero bytes were reserved at
  // the start. A package over 0xFFFFFF bytes would spill into the type.
  uint32_t h = uint32_t(p.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
  std::memcpy(p.data(), &h, 4);
  return p;
}

// Wraps a payload of any type. The length includes the 4-byte header, so an empty payload gives a
// package of length 4, the smallest there can be.
Bytes Package(uint8_t type, const Bytes &payload) {
  Bytes p;
  Put32(p, uint32_t(4 + payload.size()) | (uint32_t(type) << 24));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The GUID comes first in the payload and the data follows: with {1, 2} the package is 4 + 16 + 2
// = 22 bytes long.
Bytes GuidPackage(const EFI_GUID &g, const Bytes &data = {}) {
  Bytes payload(sizeof g);
  std::memcpy(payload.data(), &g, sizeof g);
  payload.insert(payload.end(), data.begin(), data.end());
  return Package(EFI_HII_PACKAGE_TYPE_GUID, payload);
}

// Joins packages behind a 20-byte list header: the 16-byte GUID, then the total length at offset
// 16. With end set to false the closing END package is left out, for tests that want none or
// supply their own.
Bytes List(const EFI_GUID &guid, std::initializer_list<Bytes> packages, bool end = true) {
  Bytes l(20, 0);
  std::memcpy(l.data(), &guid, sizeof guid);
  for (auto &p : packages) l.insert(l.end(), p.begin(), p.end());
  if (end) Put32(l, 4u | (uint32_t(EFI_HII_PACKAGE_END) << 24));
  // Taken after END has been appended, because the list's length covers the header, all packages
  // and the END package.
  uint32_t len = uint32_t(l.size());
  std::memcpy(l.data() + 16, &len, 4);
  return l;
}

// Only a view: the bytes must outlive the call it is passed to. A temporary does, since it lives
// to the end of the full expression. Tests register temporaries and read their strings afterwards,
// so they depend on the database keeping its own copy.
const EFI_HII_PACKAGE_LIST_HEADER *AsList(const Bytes &b) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(b.data());
}

// en-US has ids 1-3; fr-FR has 1-2 and skips 3.
Bytes EnglishPackage() {
  // The final 1 makes string 1 the language's own name, a layout that NewString also follows when
  // it creates a package for a new language.
  return StringPackage("en-US", Blocks().Ucs2(u"English").Ucs2(u"Hello").Ucs2(u"Only English").End(), 1);
}
// The skip reserves id 3 so that both packages span ids 1 to 3. Without it fr-FR would be shorter
// than en-US and its export would gain padding, which would upset the tests that compare bytes or
// block layouts.
Bytes FrenchPackage() { return StringPackage("fr-FR", Blocks().Ucs2(u"Francais").Ucs2(u"Bonjour").Skip1(1).End(), 1); }
Bytes TwoLanguageList() { return List(kListGuid, {EnglishPackage(), FrenchPackage()}); }

// Gives each test a fresh firmware and an empty database, and wraps the protocol calls. Register,
// Get, Set and New return the raw status, for tests of refusals; the Must helpers, Languages and
// Export expect success themselves. They use EXPECT, so after a failure the test carries on with a
// null handle or an empty text.
class HiiTest : public ::testing::Test {
 protected:
  EFI_STATUS Register(const Bytes &list, EFI_HII_HANDLE *h, EFI_HANDLE driver = nullptr) {
    return db.Database()->NewPackageList(db.Database(), AsList(list), driver, h);
  }
  EFI_HII_HANDLE MustRegister(const Bytes &list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(Register(list, &h, driver), EFI_SUCCESS);
    return h;
  }
  // size is in bytes, as in the protocol. The call overwrites it, and sizeOut passes that value on
  // whatever the status, so a test can check the size asked for by EFI_BUFFER_TOO_SMALL. out is
  // written on success only.
  EFI_STATUS Get(EFI_HII_HANDLE h, const char *lang, EFI_STRING_ID id, std::u16string *out = nullptr, UINTN size = 512,
                 UINTN *sizeOut = nullptr) {
    // One element more than the size needs, so that data() is not null even for size 0. The 0xFFFF
    // filler makes a missing terminator visible: the text read back would then be too long.
    std::vector<CHAR16> buf(size / 2 + 1, 0xFFFF);
    // The null last argument asks for no font information, so there is no pool block to free
    // afterwards.
    EFI_STATUS s = str()->GetString(str(), lang, h, id, buf.data(), &size, nullptr);
    if (s == EFI_SUCCESS && out) *out = buf.data();
    if (sizeOut) *sizeOut = size;
    return s;
  }
  std::u16string MustGet(EFI_HII_HANDLE h, const char *lang, EFI_STRING_ID id) {
    std::u16string s;
    EXPECT_EQ(Get(h, lang, id, &s), EFI_SUCCESS) << lang << " " << id;
    return s;
  }
  EFI_STATUS Set(EFI_HII_HANDLE h, const char *lang, EFI_STRING_ID id, const std::u16string &text) {
    // The prototype takes a non-const string, hence the cast. c_str() supplies the terminator, the
    // only thing that marks the end, since no length is passed.
    return str()->SetString(str(), h, id, lang, const_cast<CHAR16 *>(text.c_str()), nullptr);
  }
  EFI_STATUS New(EFI_HII_HANDLE h, const char *lang, const char16_t *name, const std::u16string &text,
                 EFI_STRING_ID *id) {
    // The protocol takes the id pointer before the language; New takes it last. A null name is
    // accepted only if the language already has a package in the list.
    return str()->NewString(str(), h, id, lang, name, const_cast<CHAR16 *>(text.c_str()), nullptr);
  }
  // GetString's answer for every language and id given: status, and the text on success.
  using Reads = std::map<std::pair<std::string, int>, std::pair<EFI_STATUS, std::u16string>>;
  // Failures are recorded as well, with an empty text, so comparing two results also reveals an id
  // that appeared, vanished or now fails with another status. maxId should go past the last id in
  // use for that to cover the end of the package.
  Reads ReadAll(EFI_HII_HANDLE h, std::initializer_list<const char *> langs, int maxId) {
    Reads r;
    for (const char *lang : langs)
      for (int id = 1; id <= maxId; ++id) {
        std::u16string text;
        EFI_STATUS s = Get(h, lang, EFI_STRING_ID(id), &text);
        r[{lang, id}] = {s, text};
      }
    return r;
  }
  std::string Languages(EFI_HII_HANDLE h) {
    // First call for the size, second for the bytes. The size includes the closing NUL:
    // "en-US;fr-FR" needs 12. The 0xFF fill proves that the NUL came from the call before it is
    // dropped. The list must hold a string package, since the service answers EFI_NOT_FOUND
    // without one.
    UINTN n = 0;
    EXPECT_EQ(str()->GetLanguages(str(), h, nullptr, &n), EFI_BUFFER_TOO_SMALL);
    std::string s(n, '\xFF');
    EXPECT_EQ(str()->GetLanguages(str(), h, s.data(), &n), EFI_SUCCESS);
    EXPECT_EQ(s.back(), '\0');
    s.pop_back();
    return s;
  }
  Bytes Export(EFI_HII_HANDLE h) {
    // Size query first, then the copy. A null handle exports all lists one after another, each
    // with its own header and END package.
    UINTN n = 0;
    EXPECT_EQ(db.Database()->ExportPackageLists(db.Database(), h, &n, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes b(n);
    EXPECT_EQ(db.Database()->ExportPackageLists(db.Database(), h, &n,
                                                reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(b.data())),
              EFI_SUCCESS);
    return b;
  }
  // The exported string packages' blocks, one word each: "u" a UCS2 string,
  // "u''" an empty one, "s<n>" a skip, "e" END; "?" for anything else.
  std::string Layout(EFI_HII_HANDLE h) {
    Bytes b = Export(h);
    std::string out;
    // Starts behind the 20-byte list header and steps from package to package. off never passes
    // the end, because a length greater than what is left returns below; the unsigned subtraction
    // therefore cannot wrap.
    for (size_t off = 20; b.size() - off >= 4;) {
      uint32_t hdr;
      std::memcpy(&hdr, &b[off], 4);
      size_t len = hdr & 0xFFFFFF;
      // A length under 4 would let the walk stall or step into the middle of a header. The "!"
      // makes the comparison in the test fail and shows how far the walk got.
      if (len < 4 || len > b.size() - off) return out + "!";
      if ((hdr >> 24) == EFI_HII_PACKAGE_STRINGS) {
        const uint8_t *p = &b[off];
        uint32_t at;
        // The offset at byte 8 counts from the start of the package and tells where the blocks
        // begin. The language tag is read from byte 46, right after the fixed header, and ends at
        // its NUL.
        std::memcpy(&at, p + 8, 4);
        out += (out.empty() ? "" : "; ") + std::string(reinterpret_cast<const char *>(p + 46)) + ":";
        while (at < len) {
          uint8_t t = p[at];
          if (t == EFI_HII_SIBT_END) {
            out += " e";
            break;
          } else if (t == EFI_HII_SIBT_SKIP1) {
            out += " s" + std::to_string(p[at + 1]);
            at += 2;
          } else if (t == EFI_HII_SIBT_SKIP2) {
            out += " s" + std::to_string(p[at + 1] | p[at + 2] << 8);
            at += 3;
          } else if (t == EFI_HII_SIBT_STRING_UCS2) {
            // Skips the type byte, then advances two bytes at a time to the zero character. If at
            // has not moved the text is empty, which is shown apart from real texts because
            // NewString fills the other languages with empty ones. The last step passes the
            // terminator.
            size_t start = ++at;
            while (len - at >= 2 && (p[at] || p[at + 1])) at += 2;
            out += at == start ? " u''" : " u";
            at += 2;
          } else {
            // The sizes of other block types are not known here, so the walk of this package ends;
            // the next package is still reached through its length.
            out += " ?";
            break;
          }
        }
      }
      off += len;
    }
    return out;
  }
  EFI_HII_STRING_PROTOCOL *str() { return db.Strings(); }
  EFI_BOOT_SERVICES *bs() { return fw.BootServices(); }

  // Font information is the only pool the database hands out, and callers free it.
  void TearDown() override {
    // Runs while db still exists, so lists that a test leaves registered must not show up as
    // leaks. What would show up is font information that a test got from GetString and did not
    // free.
    EXPECT_EQ(fw.LeakReport(), "");
    EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
  }

  sim::Firmware fw;  // declared first: the database must go before the firmware does
  // With boot services passed in, font information can come from this firmware's pool without
  // Install, which most tests never call. Databases built without them are used below just to read
  // an export back.
  sim::HiiDatabase db{fw.BootServices()};
};

// ---- validation -------------------------------------------------------------------

struct BadList {
  const char *name;
  std::function<Bytes()> make;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of dumping the
// object's bytes.
void PrintTo(const BadList &c, std::ostream *os) { *os << c.name; }

Bytes WithByte(Bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}
Bytes WithU32(Bytes b, size_t at, uint32_t v) {
  // at(at + 3) checks the last of the four bytes, so a write that would overrun throws; stepping
  // back 3 then gives the first one. For offset 16 the checked index is 19.
  std::memcpy(&b.at(at + 3) - 3, &v, 4);
  return b;
}
Bytes StringList(const Bytes &pkg) { return List(kListGuid, {pkg}); }
// Puts blocks into an en-US package, alone in its list, so that a case differs from a valid list
// in its blocks only.
Bytes Blk(const Blocks &b) { return StringList(StringPackage("en-US", b)); }

// Offsets in StringList() of an en-US package: the package starts at 20, its blocks at 20 + 46 + 6.
constexpr size_t kPkg = 20;
// Comes to 72. The byte before it, at 71, is the NUL of "en-US", which LanguageUnterminated
// overwrites; the byte at 72 is the type of the first block.
constexpr size_t kBlocks = kPkg + 46 + 6;

// Each case breaks one rule in an otherwise valid list, so that a refusal points to that rule. The
// first uses 23 because a 20-byte header and a 4-byte END make 24 the smallest possible length. In
// the later cases, a skip of 0xFFFF after one string would reach id 65536, one more than a 16-bit
// id can hold.
const BadList kBadLists[] = {
    {"ListShorterThanHeaderAndEnd", [] { return WithU32(TwoLanguageList(), 16, 23); }},
    {"ListLengthCutsEnd",
     [] {
       Bytes b = TwoLanguageList();
       // All the bytes are still there; only the stated length drops by 2, so the END package runs
       // past the end of the list.
       return WithU32(b, 16, uint32_t(b.size() - 2));
     }},
    {"ListLengthBeyondEnd",
     [] {
       Bytes b = TwoLanguageList();
       // The length matches the bytes, but four zeros now follow END. END is no longer last, and
       // the zeros would read as a package of length 0.
       b.resize(b.size() + 4, 0);
       return WithU32(b, 16, uint32_t(b.size()));
     }},
    {"NoEndPackage", [] { return List(kListGuid, {EnglishPackage()}, false); }},
    {"EndPackageNotLast",
     [] {
       // List still appends its own END, so the list closes correctly and the one in the middle is
       // the only fault.
       return List(kListGuid, {EnglishPackage(), Package(EFI_HII_PACKAGE_END, {}), FrenchPackage()});
     }},
    {"EndPackageLong",
     [] {
       // The END package is 8 bytes long instead of 4. List's own END is left out so that this one
       // is the last package.
       return List(kListGuid, {EnglishPackage(), Package(EFI_HII_PACKAGE_END, {0, 0, 0, 0})}, false);
     }},
    {"PackageLengthZero", [] { return WithU32(TwoLanguageList(), kPkg, uint32_t(EFI_HII_PACKAGE_STRINGS) << 24); }},
    {"PackageLengthPastList",
     [] { return WithU32(TwoLanguageList(), kPkg, 0x00FFFFFFu | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24)); }},
    {"PackageTypeAll", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_ALL, {})}); }},
    {"PackageTypeReserved03", [] { return List(kListGuid, {Package(0x03, {})}); }},
    {"PackageTypeReserved0B", [] { return List(kListGuid, {Package(0x0B, {})}); }},
    {"GuidPackageShort", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_TYPE_GUID, Bytes(15, 1))}); }},
    {"FormsOpcodeLengthZero",
     [] {
       // The second byte of an opcode holds its length. With 0 a walk over the opcodes would never
       // move on.
       return List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x00})});
     }},
    {"FormsOpcodePastPackage",
     [] {
       // The opcode claims 6 bytes but the payload holds 4.
       return List(kListGuid, {Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x06, 0, 0})});
     }},
    {"DevicePathUnterminated",
     [] {
       // The node is complete, with a length of 6 that matches its bytes, but no end node follows
       // it.
       return List(kListGuid, {Package(EFI_HII_PACKAGE_DEVICE_PATH, {1, 1, 6, 0, 0, 0})});
     }},
    {"SimpleFontGlyphsPastPackage",
     [] {
       // The header announces one narrow glyph and no wide ones, and the package ends before any
       // glyph data.
       return List(kListGuid, {Package(EFI_HII_PACKAGE_SIMPLE_FONTS, {1, 0, 0, 0})});
     }},
    {"StringHeaderTruncated", [] { return List(kListGuid, {Package(EFI_HII_PACKAGE_STRINGS, Bytes(30, 0))}); }},
    {"HdrSizeTooSmall", [] { return WithU32(StringList(EnglishPackage()), kPkg + 4, 46); }},
    {"HdrSizePastPackage", [] { return WithU32(StringList(EnglishPackage()), kPkg + 4, 0x1000); }},
    {"StringInfoBeforeHeaderEnd", [] { return WithU32(StringList(EnglishPackage()), kPkg + 8, 50); }},
    {"StringInfoPastPackage", [] { return WithU32(StringList(EnglishPackage()), kPkg + 8, 0x1000); }},
    {"LanguageUnterminated", [] { return WithByte(StringList(EnglishPackage()), kBlocks - 1, 'X'); }},
    {"LanguageEmpty", [] { return StringList(StringPackage("", Blocks().Ucs2(u"a").End())); }},
    {"LanguageBadCharacter", [] { return StringList(StringPackage("en US", Blocks().Ucs2(u"a").End())); }},
    {"LanguageEmptySecondary", [] { return StringList(StringPackage("en-US;", Blocks().Ucs2(u"a").End())); }},
    {"NoEndBlock", [] { return Blk(Blocks().Ucs2(u"a")); }},
    {"BytesAfterEndBlock", [] { return Blk(Blocks().Ucs2(u"a").End().U8(0)); }},
    {"UnknownBlockType", [] { return Blk(Blocks().Ucs2(u"a").U8(0x01).End()); }},
    {"PlainFontBlockType", [] { return Blk(Blocks().U8(EFI_HII_SIBT_FONT).End()); }},
    {"Ucs2Unterminated", [] { return Blk(Blocks().Op(EFI_HII_SIBT_STRING_UCS2).U16('a').U16('b')); }},
    {"Ucs2OddTail", [] { return Blk(Blocks().Op(EFI_HII_SIBT_STRING_UCS2).U16('a').U8(0)); }},
    {"StringsCountPastPackage",
     [] { return Blk(Blocks().Op(EFI_HII_SIBT_STRINGS_UCS2).U16(3).Text(u"a").Text(u"b").End()); }},
    {"FontIdUndefined", [] { return Blk(Blocks().Ucs2Font(7, u"a").End()); }},
    {"FontIdDefinedLater", [] { return Blk(Blocks().Ucs2Font(1, u"a").Font(1, 19, 0, u"sys").End()); }},
    {"StringsFontIdUndefined", [] { return Blk(Blocks().Ucs2sFont(2, {u"a"}).End()); }},
    {"Skip2Truncated", [] { return Blk(Blocks().Op(EFI_HII_SIBT_SKIP2).U8(1)); }},
    {"SkipPastLastId", [] { return Blk(Blocks().Ucs2(u"a").Skip2(0xFFFF).End()); }},
    {"StringPastLastId", [] { return Blk(Blocks().Skip2(0xFFFF).Ucs2(u"a").End()); }},
    {"DuplicateOfLaterId", [] { return Blk(Blocks().Ucs2(u"a").Dup(3).End()); }},
    {"DuplicateOfSkippedId", [] { return Blk(Blocks().Skip1(1).Ucs2(u"a").Dup(1).End()); }},
    {"DuplicateOfItself", [] { return Blk(Blocks().Ucs2(u"a").Dup(2).End()); }},
    {"Ext1LengthShort", [] { return Blk(Blocks().Op(EFI_HII_SIBT_EXT1).U8(0x50).U8(2).End()); }},
    {"Ext2LengthPastPackage", [] { return Blk(Blocks().Op(EFI_HII_SIBT_EXT2).U8(0x50).U16(0x100).End()); }},
    {"Ext4LengthPastPackage",
     [] {
       Blocks b;
       b.Op(EFI_HII_SIBT_EXT4).U8(0x50);
       // Written by hand because Ext4 always computes a correct length. This is the largest 32-bit
       // value: adding it to a 32-bit offset would wrap round to one byte before the block, so it
       // tells a comparison with the bytes left from a plain addition.
       Put32(b.b, 0xFFFFFFFF);
       return Blk(b.End());
     }},
    {"Ext4HeaderTruncated", [] { return Blk(Blocks().Op(EFI_HII_SIBT_EXT4).U8(0x50).U16(6)); }},
    {"FontNameUnterminated",
     [] {
       // 13 is 4 + 1 + 2 + 4 + 2, so the block ends right after the "x" and its name has no
       // terminator within the stated length. The two zero words are the 32-bit style.
       return Blk(
           Blocks().Op(EFI_HII_SIBT_EXT2).U8(EFI_HII_SIBT_FONT).U16(13).U8(1).U16(19).U16(0).U16(0).U16('x').End());
     }},
    {"ScsuUnterminated", [] { return Blk(Blocks().Op(EFI_HII_SIBT_STRING_SCSU).U8('a')); }},
    {"ScsuReservedTag",
     [] {
       // 0x0C is a reserved tag in SCSU's single-byte mode.
       return Blk(Blocks().Scsu({'a', 0x0C, 'b'}).End());
     }},
    {"ScsuQuoteTruncated",
     [] {
       // 0x0E (SQU) quotes one UTF-16 unit and needs two bytes, but only one stands before the
       // terminator.
       return Blk(Blocks().Scsu({'a', 0x0E, 0x41}).End());
     }},
    {"ScsuOutsideBmp",
     [] {
       // 0x0B (SDX) defines a window beyond the BMP. Its bytes 01 01 give the offset 0x10000 +
       // 0x101 * 0x80 = 0x18080, and 0x80 is the first character there. A CHAR16 cannot hold
       // U+18080.
       return Blk(Blocks().Scsu({0x0B, 0x01, 0x01, 0x80}).End());
     }},
    {"ScsuSurrogate",
     [] {
       // SQU quotes 0xD801, half of a surrogate pair, which is no character in UCS-2.
       return Blk(Blocks().Scsu({0x0E, 0xD8, 0x01}).End());
     }},
    {"ScsuReservedWindow",
     [] {
       // 0x18 (SD0) defines window 0 by an index, and 0xA8 lies in the range that SCSU reserves.
       return Blk(Blocks().Scsu({0x18, 0xA8, 0x80}).End());
     }},
};

class MalformedListTest : public HiiTest, public ::testing::WithParamInterface<BadList> {};

TEST_P(MalformedListTest, IsRefusedAndRegistersNothing) {
  Bytes list = GetParam().make();
  // An arbitrary non-null value, to show that a refused registration leaves the caller's handle
  // variable as it was.
  EFI_HII_HANDLE h = reinterpret_cast<EFI_HII_HANDLE>(uintptr_t(0x1234));
  EXPECT_EQ(Register(list, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(h, reinterpret_cast<EFI_HII_HANDLE>(uintptr_t(0x1234)));
  EXPECT_TRUE(db.PackageLists().empty());
}

INSTANTIATE_TEST_SUITE_P(Hii, MalformedListTest, ::testing::ValuesIn(kBadLists),
                         [](const auto &info) { return std::string(info.param.name); });

// Counterpart of MalformedListTest: if a builder itself produced something invalid, the cases
// above would pass without testing their rule. Some lists sit right on a limit: one string and a
// skip of 0xFFFE end at id 1 + 65534 = 65535, the last valid id, and Dup(1) in second place names
// an earlier text where DuplicateOfItself names its own id.
TEST_F(HiiTest, CorruptionsAreNotRefusedForTheWrongReason) {
  // The well-formed originals of the corrupted lists above do register.
  for (const Bytes &ok : {TwoLanguageList(), StringList(EnglishPackage()), Blk(Blocks().Ucs2(u"a").End()),
                          Blk(Blocks().Ucs2(u"a").Skip2(0xFFFE).End()), Blk(Blocks().Skip2(0xFFFE).Ucs2(u"a").End()),
                          Blk(Blocks().Font(1, 19, 0, u"sys").Ucs2Font(1, u"a").End()),
                          Blk(Blocks().Ucs2(u"a").Dup(1).End()), Blk(Blocks().Scsu({'a', 'b'}).End()),
                          List(kOtherGuid, {Package(EFI_HII_PACKAGE_FORMS, {0x0E, 0x02, 0x0F, 0x82})}),
                          List(kOtherGuid, {GuidPackage(kOtherGuid)}),
                          List(kOtherGuid, {Package(EFI_HII_PACKAGE_DEVICE_PATH, {0x7F, 0xFF, 4, 0})}),
                          List(kOtherGuid, {Package(0xE0, {9, 9, 9})})}) {
    EFI_HII_HANDLE h;
    EXPECT_EQ(Register(ok, &h), EFI_SUCCESS);
    // Each list is removed before the next one is registered, so lists with the same GUID never
    // meet and a refusal can only come from the list's contents.
    EXPECT_EQ(db.Database()->RemovePackageList(db.Database(), h), EFI_SUCCESS);
  }
}

TEST_F(HiiTest, EveryStringBlockTypeIsDecoded) {
  Blocks b;
  // The font must be defined first, since blocks with font id 3 are refused otherwise. It takes no
  // id, so the first text is still 1. The numbers beside the blocks are the running count that the
  // expectations below rely on.
  b.Font(3, 19, 0x1, u"sysfont")
      .Ucs2(u"one")                                            // 1
      .Ucs2Font(3, u"two")                                     // 2
      .Ucs2s({u"three", u"four"})                              // 3, 4
      .Ucs2sFont(3, {u"five"})                                 // 5
      .Skip1(2)                                                // 6, 7
      .Dup(2)                                                  // 8
      .Ext1(0x77, {1, 2})                                      // no id
      .Ext4(0x77, {1, 2, 3})                                   // no id
      .Scsu({'A', 0xE9})                                       // 9: window 0 is Latin-1
      .ScsuFont(3, {0x12, 0x9B, 'x'})                          // 10: SC2, Cyrillic window
      .Scsus({{0x0F, 0x4E, 0x2D}, {0x03, 0x41}})               // 11: SCU to UCS-2; 12: SQ2 from the static window
      .ScsusFont(3, {{0x19, 0x20, 0x81}, {0x0E, 0x20, 0xAC}})  // 13: SD1 defines a window; 14: SQU
      .Scsu({0x18, 0x68, 0x80})  // 15: SD0 with a window index from the 0xAC00-offset range
      .Skip2(300)                // 16..315
      .Ucs2(u"last")             // 316
      .End();
  EFI_HII_HANDLE h = MustRegister(StringList(StringPackage("en-US", b)));
  // SCSU examples: in 10, window 2 starts at 0x0400, so 0x9B gives 0x0400 + 0x1B = U+041B. In 12,
  // static window 2 starts at 0x0100, and 0x41 gives U+0141. In 13, index 0x20 sets the window to
  // 0x20 * 0x80 = 0x1000, and 0x81 is its second character. In 15, 0x68 * 0x80 + 0xAC00 = 0xE000.
  const std::pair<EFI_STRING_ID, std::u16string> want[] = {
      {1, u"one"},     {2, u"two"},     {3, u"three"},    {4, u"four"},    {5, u"five"},
      {8, u"two"},     {9, u"A\u00E9"}, {10, u"\u041Bx"}, {11, u"\u4E2D"}, {12, u"\u0141"},
      {13, u"\u1001"}, {14, u"\u20AC"}, {15, u"\uE000"},  {316, u"last"}};
  for (auto &[id, text] : want) EXPECT_EQ(MustGet(h, "en-US", id), text) << id;
  // Both ends of the long skip, the short skip and the first id past the end. All are
  // EFI_NOT_FOUND because no other language in the list has these ids; otherwise the answer would
  // be EFI_INVALID_LANGUAGE.
  for (EFI_STRING_ID id : {6, 7, 16, 315, 317}) EXPECT_EQ(Get(h, "en-US", id), EFI_NOT_FOUND) << id;

  // Font strings hand their font information to the caller in pool memory.
  std::vector<CHAR16> buf(16);
  UINTN size = buf.size() * 2;
  EFI_FONT_INFO *font = nullptr;
  // Id 8 is the duplicate of id 2, so this also checks that a duplicate passes on the font of the
  // block it refers to, not just its text.
  ASSERT_EQ(str()->GetString(str(), "en-US", h, 8, buf.data(), &size, &font), EFI_SUCCESS);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->FontSize, 19);
  EXPECT_EQ(font->FontStyle, 1u);
  EXPECT_EQ(std::u16string(font->FontName), u"sysfont");
  EXPECT_TRUE(fw.IsLivePool(font));
  EXPECT_EQ(bs()->FreePool(font), EFI_SUCCESS);
  // The previous call replaced size with the bytes it used, so it has to be set back to the full
  // buffer.
  size = buf.size() * 2;
  // A non-null start value shows that the call itself writes null for a string without a font.
  font = reinterpret_cast<EFI_FONT_INFO *>(1);
  ASSERT_EQ(str()->GetString(str(), "en-US", h, 1, buf.data(), &size, &font), EFI_SUCCESS);
  EXPECT_EQ(font, nullptr);
  // The one font block was freed above, and the reads that asked for no font must not have
  // allocated any.
  EXPECT_EQ(fw.TotalUsage().PoolBlocks, 0u) << fw.LeakReport();
}

// ---- strings --------------------------------------------------------------------

struct GetCase {
  const char *name;
  const char *lang;
  EFI_STRING_ID id;
  UINTN size;
  EFI_STATUS expect;
  UINTN sizeAfter;
};
void PrintTo(const GetCase &c, std::ostream *os) { *os << c.name; }

class GetStringTest : public HiiTest, public ::testing::WithParamInterface<GetCase> {};

// The sizes follow from the texts: "Hello" needs 5 * 2 + 2 = 12 bytes, "Bonjour" 16 and "Only
// English" 26. The statuses have an order: an id that no language has is EFI_NOT_FOUND even for an
// unknown language, while an id that some other language has gives EFI_INVALID_LANGUAGE.
TEST_P(GetStringTest, StatusAndSize) {
  const GetCase &c = GetParam();
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());
  UINTN after = 0;
  std::u16string text;
  EXPECT_EQ(Get(h, c.lang, c.id, &text, c.size, &after), c.expect);
  EXPECT_EQ(after, c.sizeAfter);
  if (c.expect == EFI_SUCCESS) {
    // The reported size must match the text that was really written, counted up to its terminator.
    EXPECT_EQ(text.size() * 2 + 2, c.sizeAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(Hii, GetStringTest,
                         ::testing::Values(GetCase{"Found", "fr-FR", 2, 64, EFI_SUCCESS, 16},
                                           GetCase{"ExactSize", "en-US", 2, 12, EFI_SUCCESS, 12},
                                           GetCase{"OneCharShort", "en-US", 2, 10, EFI_BUFFER_TOO_SMALL, 12},
                                           GetCase{"ZeroSize", "en-US", 3, 0, EFI_BUFFER_TOO_SMALL, 26},
                                           GetCase{"LanguageLowerCase", "en-us", 2, 64, EFI_SUCCESS, 12},
                                           GetCase{"LanguageMixedCase", "FR-fr", 2, 64, EFI_SUCCESS, 16},
                                           GetCase{"SkippedButInAnotherLanguage", "fr-FR", 3, 64, EFI_INVALID_LANGUAGE,
                                                   64},
                                           GetCase{"LanguageWithoutPackage", "de-DE", 1, 64, EFI_INVALID_LANGUAGE, 64},
                                           GetCase{"NoPrefixFallback", "en", 1, 64, EFI_INVALID_LANGUAGE, 64},
                                           GetCase{"IdNowhere", "en-US", 4, 64, EFI_NOT_FOUND, 64},
                                           GetCase{"IdNowhereOtherLanguage", "de-DE", 4, 64, EFI_NOT_FOUND, 64},
                                           GetCase{"IdZero", "en-US", 0, 64, EFI_INVALID_PARAMETER, 64}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HiiTest, GetStringRefusesBadArguments) {
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());
  CHAR16 buf[32];
  UINTN size = sizeof buf;
  EXPECT_EQ(str()->GetString(str(), nullptr, h, 1, buf, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->GetString(str(), "en-US", h, 1, buf, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->GetString(str(), "en-US", h, 1, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->GetString(str(), "en-US", nullptr, 1, buf, &size, nullptr), EFI_INVALID_PARAMETER);
  // The address of a local is a non-null handle that the database never gave out. It yields
  // EFI_NOT_FOUND, whereas a null handle is an invalid parameter.
  EXPECT_EQ(str()->GetString(str(), "en-US", reinterpret_cast<EFI_HII_HANDLE>(&size), 1, buf, &size, nullptr),
            EFI_NOT_FOUND);
  // Refused calls count as well: all five above were.
  EXPECT_EQ(db.Calls().GetString, 5u);
}

// lang is what the caller passes and readAs the tag of the package expected to change; they differ
// where the case of the letters does. readAs is null for refusals, which return before it is used.
struct SetCase {
  const char *name;
  const char *lang;
  EFI_STRING_ID id;
  EFI_STATUS expect;
  const char *readAs;  // the package that takes the text on success
};
void PrintTo(const SetCase &c, std::ostream *os) { *os << c.name; }

class SetStringTest : public HiiTest, public ::testing::WithParamInterface<SetCase> {};

// en-US has ids 1-4; fr-FR has 1 and 4 and skips 2 and 3.
Bytes SkippingList() {
  // The en-US texts share one STRINGS_UCS2 block, so changing one of them must not disturb its
  // neighbours. The skip of two in fr-FR gives a first and a last skipped id to write to.
  return List(kListGuid, {StringPackage("en-US", Blocks().Ucs2s({u"One", u"Two", u"Three", u"Four"}).End(), 1),
                          StringPackage("fr-FR", Blocks().Ucs2(u"Un").Skip1(2).Ucs2(u"Quatre").End(), 1)});
}

TEST_P(SetStringTest, ChangesOnlyTheIdInThatLanguage) {
  const SetCase &c = GetParam();
  Bytes registered = SkippingList();
  EFI_HII_HANDLE h = MustRegister(registered);
  // Six ids, two more than the packages have, so that an id added at the end by mistake would show
  // up.
  Reads before = ReadAll(h, {"en-US", "fr-FR"}, 6);
  ASSERT_EQ(Set(h, c.lang, c.id, u"New"), c.expect);
  Reads after = ReadAll(h, {"en-US", "fr-FR"}, 6);
  if (c.expect != EFI_SUCCESS) {
    EXPECT_EQ(after, before);
    // A refused call must leave even the encoding alone, so the export still equals the registered
    // bytes.
    EXPECT_EQ(Export(h), registered);
    return;
  }
  Reads want = before;
  // The only expected difference. Everything else, including the ids that fail to read, has to
  // match the earlier result.
  want[{c.readAs, c.id}] = {EFI_SUCCESS, u"New"};
  EXPECT_EQ(after, want);
  // A skip split by the new text keeps the ids around it, in the export too.
  sim::HiiDatabase other;
  // Registering the export elsewhere checks ids as they are encoded, not as the first database
  // remembers them. Writing fr-FR id 2, for example, must leave a skip for id 3 alone, or "Quatre"
  // would no longer be id 4.
  EFI_HII_HANDLE ho = nullptr;
  ASSERT_EQ(other.Database()->NewPackageList(other.Database(), AsList(Export(h)), nullptr, &ho), EFI_SUCCESS);
  // String() returns no value for any id without a text, so EFI_NOT_FOUND and EFI_INVALID_LANGUAGE
  // both become nullopt here.
  for (auto &[key, read] : want)
    EXPECT_EQ(other.String(ho, key.first, EFI_STRING_ID(key.second)),
              read.first == EFI_SUCCESS ? std::optional<std::u16string>(read.second) : std::nullopt)
        << key.first << " " << key.second;
}

// A skipped id inside the package takes the text, as the firmware does.
INSTANTIATE_TEST_SUITE_P(Hii, SetStringTest,
                         ::testing::Values(SetCase{"OwnId", "fr-FR", 1, EFI_SUCCESS, "fr-FR"},
                                           SetCase{"LastId", "en-US", 4, EFI_SUCCESS, "en-US"},
                                           SetCase{"FirstSkippedId", "fr-FR", 2, EFI_SUCCESS, "fr-FR"},
                                           SetCase{"LastSkippedId", "fr-FR", 3, EFI_SUCCESS, "fr-FR"},
                                           SetCase{"LanguageMixedCase", "FR-fr", 2, EFI_SUCCESS, "fr-FR"},
                                           SetCase{"PastTheEnd", "fr-FR", 5, EFI_NOT_FOUND, nullptr},
                                           SetCase{"FarPastTheEnd", "en-US", 0xFFFF, EFI_NOT_FOUND, nullptr},
                                           SetCase{"LanguageWithoutPackage", "de-DE", 1, EFI_NOT_FOUND, nullptr},
                                           SetCase{"NoPrefixFallback", "fr", 1, EFI_NOT_FOUND, nullptr},
                                           SetCase{"IdZero", "en-US", 0, EFI_INVALID_PARAMETER, nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HiiTest, SetStringFaultsAndBadArguments) {
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());
  EXPECT_EQ(str()->SetString(str(), h, 1, "en-US", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->SetString(str(), h, 1, nullptr, const_cast<CHAR16 *>(u"x"), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->SetString(str(), nullptr, 1, "en-US", const_cast<CHAR16 *>(u"x"), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(reinterpret_cast<EFI_HII_HANDLE>(&h), "en-US", 1, u"x"), EFI_NOT_FOUND);

  // The injected failure applies to this id in this language and stays until ClearFaults: the next
  // two calls both fail, while another id or another language goes through.
  db.FailSetString(2, EFI_OUT_OF_RESOURCES, "en-US");
  EXPECT_EQ(Set(h, "en-US", 2, u"x"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(h, "en-us", 2, u"x"), EFI_OUT_OF_RESOURCES);  // the same language
  EXPECT_EQ(Set(h, "en-US", 1, u"Anglais"), EFI_SUCCESS);
  EXPECT_EQ(Set(h, "fr-FR", 2, u"Coucou"), EFI_SUCCESS);
  // The failed calls must not have changed the text.
  EXPECT_EQ(*db.String(h, "en-US", 2), u"Hello");
  EXPECT_EQ(*db.String(h, "en-US", 1), u"Anglais");
  db.ClearFaults();
  EXPECT_EQ(Set(h, "en-US", 2, u"x"), EFI_SUCCESS);
}

TEST_F(HiiTest, NewStringGivesTheOtherLanguagesAnEmptyString) {
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());
  EFI_STRING_ID id = 0;
  // fr-FR already has a package, so no name is needed. Ids are shared by the whole list: the
  // highest is 3, which fr-FR merely skips, so both languages get id 4.
  ASSERT_EQ(New(h, "fr-FR", nullptr, u"Nouveau", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 4);  // after the highest id of any language
  EXPECT_EQ(MustGet(h, "fr-FR", 4), u"Nouveau");
  EXPECT_EQ(MustGet(h, "en-US", 4), u"");

  ASSERT_EQ(New(h, "EN-us", nullptr, u"Next", &id), EFI_SUCCESS);  // en-US's package, not a new one
  EXPECT_EQ(id, 5);
  EXPECT_EQ(MustGet(h, "en-US", 5), u"Next");
  EXPECT_EQ(MustGet(h, "fr-FR", 5), u"");
  EXPECT_EQ(db.PackageLists()[0].Languages, (std::vector<std::string>{"en-US", "fr-FR"}));

  // The package's header names its language already: LanguageName takes no id.
  ASSERT_EQ(New(h, "en-US", u"ignored", u"Last", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(Get(h, "en-US", 7), EFI_NOT_FOUND);
  // After the three registered ids, en-US holds an empty text from the first call and then its own
  // two; fr-FR holds its own text and then two empty ones. Its original skip is still there as s1.
  EXPECT_EQ(Layout(h), "en-US: u u u u'' u u e; fr-FR: u u s1 u u'' u'' e");

  EXPECT_EQ(New(h, nullptr, nullptr, u"x", &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(New(h, "en US", nullptr, u"x", &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(New(h, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(New(reinterpret_cast<EFI_HII_HANDLE>(&id), "en-US", nullptr, u"x", &id), EFI_NOT_FOUND);
  // None of the four refused calls may have used up an id.
  EXPECT_EQ(Get(h, "en-US", 7), EFI_NOT_FOUND);
}

TEST_F(HiiTest, NewStringInANewLanguage) {
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());

  // Without a name the call fails, yet hands out the id and leaves an empty
  // block past the end of each package, which is no id, as the firmware does.
  EFI_STRING_ID id = 0xFFFF;
  EXPECT_EQ(New(h, "ja-JP", nullptr, u"\u65B0", &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(id, 4);
  // EFI_NOT_FOUND, not EFI_INVALID_LANGUAGE: after the failed call no language has id 4, although
  // the layout below shows a fourth block in en-US.
  EXPECT_EQ(Get(h, "en-US", 4), EFI_NOT_FOUND);
  EXPECT_EQ(Get(h, "ja-JP", 1), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Set(h, "en-US", 4, u"x"), EFI_NOT_FOUND);
  EXPECT_EQ(Languages(h), "en-US;fr-FR");
  EXPECT_EQ(Layout(h), "en-US: u u u u'' e; fr-FR: u u s1 u'' e");

  // With a name: a package of its own, last, the name under id 1.
  ASSERT_EQ(New(h, "ja-JP", u"Japanese", u"\u65B0", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 4);  // the failed call took no id
  EXPECT_EQ(Languages(h), "en-US;fr-FR;ja-JP");
  EXPECT_EQ(MustGet(h, "ja-JP", 1), u"Japanese");
  // Ids 2 and 3 exist in the other languages, so the new package fills them with empty texts to
  // place its own text at id 4.
  EXPECT_EQ(MustGet(h, "ja-JP", 2), u"");
  EXPECT_EQ(MustGet(h, "ja-JP", 3), u"");
  EXPECT_EQ(MustGet(h, "ja-JP", 4), u"\u65B0");
  EXPECT_EQ(MustGet(h, "en-US", 4), u"");
  EXPECT_EQ(Get(h, "ja-JP", 5), EFI_NOT_FOUND);
  // en-US and fr-FR end in two empty blocks, one from each call, yet id 5 does not exist. After a
  // failed call the number of blocks is thus one more than the number of ids, and ids cannot be
  // counted from the export's blocks alone.
  EXPECT_EQ(Layout(h), "en-US: u u u u'' u'' e; fr-FR: u u s1 u'' u'' e; ja-JP: u u'' u'' u e");

  // A list without strings: the name still takes id 1, the text the next.
  EFI_HII_HANDLE bare = MustRegister(List(kOtherGuid, {GuidPackage(kOtherGuid)}));
  ASSERT_EQ(New(bare, "de-DE", u"Deutsch", u"x", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(MustGet(bare, "de-DE", 1), u"Deutsch");
  EXPECT_EQ(MustGet(bare, "de-DE", 2), u"x");
}

TEST_F(HiiTest, SetAndNewStringLeaveTheFirmwaresBlockLayout) {
  // en-US ids 1-3; fr-FR ids 1 and 3, id 2 skipped.
  EFI_HII_HANDLE h = MustRegister(
      List(kListGuid, {StringPackage("en-US", Blocks().Ucs2(u"English").Ucs2(u"two").Ucs2(u"three").End()),
                       StringPackage("fr-FR", Blocks().Ucs2(u"Fran\u00E7ais").Skip1(1).Ucs2(u"trois").End())}));
  EXPECT_EQ(Set(h, "fr-FR", 3, u"TROIS"), EFI_SUCCESS);
  EXPECT_EQ(Set(h, "en-US", 2, u"two, now longer"), EFI_SUCCESS);
  // Writes into the skipped id. The skip covered just that id, so a text replaces it entirely and
  // no skip is left in the layout below.
  EXPECT_EQ(Set(h, "fr-FR", 2, u"deux"), EFI_SUCCESS);
  EXPECT_EQ(MustGet(h, "fr-FR", 2), u"deux");
  EXPECT_EQ(MustGet(h, "fr-FR", 3), u"TROIS");
  EXPECT_EQ(Set(h, "en-US", 9, u"nine"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(h, "de-DE", 1, u"Deutsch"), EFI_NOT_FOUND);
  EXPECT_EQ(Set(h, "en-US", 0, u"zero"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Layout(h), "en-US: u u u e; fr-FR: u u u e");

  EFI_STRING_ID id = 0;
  ASSERT_EQ(New(h, "en-US", nullptr, u"four", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 4);
  EXPECT_EQ(MustGet(h, "fr-FR", 4), u"");

  id = 0xFFFF;
  // de-DE has no package and no name is given, so the call fails after writing the id; the 0xFFFF
  // set before shows that the 5 comes from this call.
  EXPECT_EQ(New(h, "de-DE", nullptr, u"f\u00FCnf", &id), EFI_INVALID_PARAMETER);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(Get(h, "en-US", 5), EFI_NOT_FOUND);
  EXPECT_EQ(Layout(h), "en-US: u u u u u'' e; fr-FR: u u u u'' u'' e");

  id = 0xFFFF;
  ASSERT_EQ(New(h, "de-DE", u"Deutsch", u"f\u00FCnf", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 5);
  EXPECT_EQ(MustGet(h, "de-DE", 5), u"f\u00FCnf");
  EXPECT_EQ(MustGet(h, "de-DE", 1), u"Deutsch");
  EXPECT_EQ(MustGet(h, "en-US", 5), u"");
  // en-US now has six blocks but only five ids, because the failed call left a block that carries
  // none.
  EXPECT_EQ(Get(h, "en-US", 6), EFI_NOT_FOUND);
  EXPECT_EQ(Languages(h), "en-US;fr-FR;de-DE");
  // The new de-DE package has its name at id 1, empty texts for 2 to 4 and the text at 5.
  EXPECT_EQ(Layout(h), "en-US: u u u u u'' u'' e; fr-FR: u u u u'' u'' u'' e; de-DE: u u'' u'' u'' u e");
}

TEST_F(HiiTest, NewStringThenSetStringInEveryLanguage) {
  // The driver's pattern: NewString in the first language, SetString in the rest.
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList());
  EFI_STRING_ID id = 0;
  ASSERT_EQ(New(h, "en-US", nullptr, u"v1.0", &id), EFI_SUCCESS);
  // This works because NewString has just given fr-FR an empty text under the same id. SetString
  // never extends a package; an id past its end would be EFI_NOT_FOUND.
  EXPECT_EQ(Set(h, "fr-FR", id, u"v1.0 fr"), EFI_SUCCESS);
  EXPECT_EQ(MustGet(h, "en-US", id), u"v1.0");
  EXPECT_EQ(MustGet(h, "fr-FR", id), u"v1.0 fr");
}

Bytes FourLanguageList() {
  // Each language appears in the output by its first tag only, so "en-US;en-GB" contributes just
  // "en-US". The four tags of 5 characters, three separators and the NUL make 24 bytes.
  return List(kListGuid,
              {StringPackage("en-US;en-GB", Blocks().Ucs2(u"a").End()), FrenchPackage(),
               StringPackage("zh-TW", Blocks().Ucs2(u"c").End()), StringPackage("ja-JP", Blocks().Ucs2(u"d").End())});
}

// written is what the buffer must begin with. The successful cases give its length as 24
// explicitly, to keep the closing NUL that a view made from the literal alone would drop.
struct LanguagesCase {
  const char *name;
  UINTN size;
  EFI_STATUS expect;
  UINTN sizeAfter;
  std::string_view written;  // the bytes written from the start; the rest is untouched
};
void PrintTo(const LanguagesCase &c, std::ostream *os) { *os << c.name; }

class GetLanguagesTest : public HiiTest, public ::testing::WithParamInterface<LanguagesCase> {};

TEST_P(GetLanguagesTest, WritesWhatFits) {
  const LanguagesCase &c = GetParam();
  EFI_HII_HANDLE h = MustRegister(FourLanguageList());
  // Always 64 bytes, however small the size passed in, so that a write past that size lands in the
  // filler and is caught by the comparison.
  std::string buf(64, '\xFF');
  UINTN n = c.size;
  // Size 0 goes with a null buffer, the usual way to ask for the size. A null buffer with any
  // other size is an invalid parameter, as LanguageLists checks.
  EXPECT_EQ(str()->GetLanguages(str(), h, c.size ? buf.data() : nullptr, &n), c.expect);
  EXPECT_EQ(n, c.sizeAfter);
  std::string want(c.written);
  want.resize(buf.size(), '\xFF');
  EXPECT_EQ(buf, want);
}

// The whole list is 24 bytes. A short buffer gets each tag that fits with its
// ";", and no NUL; on success the size stays as given; as the firmware does.
INSTANTIATE_TEST_SUITE_P(
    Hii, GetLanguagesTest,
    ::testing::Values(LanguagesCase{"SizeZero", 0, EFI_BUFFER_TOO_SMALL, 24, ""},
                      LanguagesCase{"ShorterThanTheFirstTag", 5, EFI_BUFFER_TOO_SMALL, 24, ""},
                      LanguagesCase{"FirstTagAndItsSeparator", 6, EFI_BUFFER_TOO_SMALL, 24, "en-US;"},
                      LanguagesCase{"LastTagWithoutRoomForItsNul", 23, EFI_BUFFER_TOO_SMALL, 24, "en-US;fr-FR;zh-TW;"},
                      LanguagesCase{"Exact", 24, EFI_SUCCESS, 24, std::string_view("en-US;fr-FR;zh-TW;ja-JP", 24)},
                      LanguagesCase{"Larger", 39, EFI_SUCCESS, 39, std::string_view("en-US;fr-FR;zh-TW;ja-JP", 24)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HiiTest, LanguageLists) {
  EFI_HII_HANDLE h = MustRegister(FourLanguageList());
  EXPECT_EQ(Languages(h), "en-US;fr-FR;zh-TW;ja-JP");
  EXPECT_EQ(MustGet(h, "en-US", 1), u"a");
  EXPECT_EQ(Get(h, "en-GB", 1), EFI_INVALID_LANGUAGE);  // secondary languages are not matched

  char buf[64];
  UINTN n = 5;
  EXPECT_EQ(str()->GetLanguages(str(), h, buf, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->GetLanguages(str(), nullptr, buf, &n), EFI_INVALID_PARAMETER);
  n = 4;
  EXPECT_EQ(str()->GetLanguages(str(), h, nullptr, &n), EFI_INVALID_PARAMETER);
  EXPECT_EQ(str()->GetLanguages(str(), reinterpret_cast<EFI_HII_HANDLE>(buf), buf, &n), EFI_NOT_FOUND);

  n = sizeof buf;
  // The primary language is matched without regard to case. Unlike GetLanguages, which leaves the
  // size as given on success, this call sets it to the bytes written: "en-GB" and its NUL make 6.
  ASSERT_EQ(str()->GetSecondaryLanguages(str(), h, "EN-US", buf, &n), EFI_SUCCESS);
  EXPECT_STREQ(buf, "en-GB");
  EXPECT_EQ(n, 6u);
  n = sizeof buf;
  ASSERT_EQ(str()->GetSecondaryLanguages(str(), h, "fr-FR", buf, &n), EFI_SUCCESS);
  // A language without secondary ones succeeds with an empty string; only an unknown primary
  // language is an error.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(str()->GetSecondaryLanguages(str(), h, "de-DE", buf, &n), EFI_INVALID_LANGUAGE);

  EFI_HII_HANDLE noStrings = MustRegister(List(kOtherGuid, {GuidPackage(kOtherGuid)}));
  n = sizeof buf;
  EXPECT_EQ(str()->GetLanguages(str(), noStrings, buf, &n), EFI_NOT_FOUND);
}

// ---- export -------------------------------------------------------------------------

TEST_F(HiiTest, ExportIsByteExactUntilAStringChanges) {
  // The fr-FR package uses one block for two texts and a SKIP2 for a single id. Other encodings
  // would give the same ids, so equal bytes show that an untouched package is exported as it was
  // registered.
  Bytes a = List(kListGuid, {GuidPackage(kOtherGuid, {1, 2}), EnglishPackage(),
                             StringPackage("fr-FR", Blocks().Ucs2s({u"Francais", u"Bonjour"}).Skip2(1).End())});
  Bytes b = List(kOtherGuid, {StringPackage("en-US", Blocks().Ucs2(u"B").End())});
  EFI_HII_HANDLE ha = MustRegister(a);
  EFI_HII_HANDLE hb = MustRegister(b);
  EXPECT_EQ(Export(ha), a);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(Export(nullptr), all);  // every list, in registration order

  EFI_STRING_ID id;
  ASSERT_EQ(Set(ha, "fr-FR", 2, u"Salut"), EFI_SUCCESS);
  // A new language and so a new package at the end. Its text gets id 4, its name id 1, and ids 2
  // and 3 are empty; fr-FR gains an empty text at 4.
  ASSERT_EQ(New(ha, "zh-TW", u"Chinese", u"\u65B0", &id), EFI_SUCCESS);
  Bytes changed = Export(ha);
  // The database's own Export must agree with the one reached through the protocol.
  EXPECT_EQ(db.Export(ha), changed);

  // The export is a valid list that another database reads back the same.
  sim::HiiDatabase other;
  EFI_HII_HANDLE ho = nullptr;
  ASSERT_EQ(other.Database()->NewPackageList(other.Database(), AsList(changed), nullptr, &ho), EFI_SUCCESS);
  auto info = other.PackageLists().at(0);
  EXPECT_EQ(info.Languages, (std::vector<std::string>{"en-US", "fr-FR", "zh-TW"}));
  EXPECT_EQ(info.PackageTypes, (Bytes{EFI_HII_PACKAGE_TYPE_GUID, EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_STRINGS,
                                      EFI_HII_PACKAGE_STRINGS}));
  EXPECT_EQ(*other.String(ho, "fr-FR", 1), u"Francais");
  EXPECT_EQ(*other.String(ho, "fr-FR", 2), u"Salut");
  // Id 3 was skipped and still has no text, while id 4 has an empty one. Re-encoding must keep the
  // two apart.
  EXPECT_EQ(other.String(ho, "fr-FR", 3), std::nullopt);
  EXPECT_EQ(*other.String(ho, "fr-FR", 4), u"");
  EXPECT_EQ(*other.String(ho, "zh-TW", 4), u"\u65B0");
  EXPECT_EQ(*other.String(ho, "zh-TW", 1), u"Chinese");
  EXPECT_EQ(*other.String(ho, "zh-TW", 3), u"");
  EXPECT_EQ(*other.String(ho, "en-US", 3), u"Only English");
  // The re-encoded packages keep their id count: the next new id is the same in both.
  EFI_STRING_ID next1, next2;
  // Called directly because the fixture's New works on db only.
  ASSERT_EQ(
      other.Strings()->NewString(other.Strings(), ho, &next1, "en-US", nullptr, const_cast<CHAR16 *>(u"n"), nullptr),
      EFI_SUCCESS);
  ASSERT_EQ(str()->NewString(str(), ha, &next2, "en-US", nullptr, const_cast<CHAR16 *>(u"n"), nullptr), EFI_SUCCESS);
  EXPECT_EQ(next1, next2);

  // Untouched packages stay byte for byte: the GUID package leading list a, and all of list b.
  size_t prefix = 20 + GuidPackage(kOtherGuid, {1, 2}).size();
  // The comparison starts at 20 because the list header holds the total length, which has changed.
  // The GUID package is 22 bytes long, so it ends at 42.
  EXPECT_TRUE(std::equal(a.begin() + 20, a.begin() + prefix, changed.begin() + 20));
  EXPECT_EQ(Export(hb), b);

  UINTN n = 3;
  // A size that is not 0 promises a buffer, so null is an invalid parameter here rather than a
  // size query.
  EXPECT_EQ(db.Database()->ExportPackageLists(db.Database(), hb, &n, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Database()->ExportPackageLists(db.Database(), hb, nullptr, nullptr), EFI_INVALID_PARAMETER);
  n = 0;
  EXPECT_EQ(db.Database()->ExportPackageLists(db.Database(), reinterpret_cast<EFI_HII_HANDLE>(&n), &n, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(HiiTest, ReencodedPackageKeepsItsTrailingSkips) {
  // French reserves ids 2 and 3 without texts; after a change its export must still account for them.
  EFI_HII_HANDLE h = MustRegister(List(kListGuid, {StringPackage("en-US", Blocks().Ucs2(u"a").End()),
                                                   StringPackage("fr-FR", Blocks().Ucs2(u"b").Skip1(2).End())}));
  // Writing a text makes the database encode the package anew; without a change the export would
  // just repeat the registered bytes.
  ASSERT_EQ(Set(h, "fr-FR", 1, u"c"), EFI_SUCCESS);
  Bytes exported = Export(h);
  sim::HiiDatabase other;
  EFI_HII_HANDLE ho = nullptr;
  ASSERT_EQ(other.Database()->NewPackageList(other.Database(), AsList(exported), nullptr, &ho), EFI_SUCCESS);
  EFI_STRING_ID id = 0;
  ASSERT_EQ(other.Strings()->NewString(other.Strings(), ho, &id, "en-US", nullptr, const_cast<CHAR16 *>(u"n"), nullptr),
            EFI_SUCCESS);
  // The next id after the reserved 2 and 3. New ids are counted past skipped ones, not just past
  // the last text.
  EXPECT_EQ(id, 4);
  EXPECT_EQ(*other.String(ho, "fr-FR", 1), u"c");
}

TEST_F(HiiTest, ShortStringPackagesArePaddedToTheListsHighestId) {
  // en-US reaches id 175, fr-FR too through a skip; zh-TW and ja-JP stop at 3.
  Bytes en = StringPackage("en-US", Blocks().Ucs2s({u"a", u"b", u"c", u"d", u"e"}).Skip2(169).Ucs2(u"last").End());
  Bytes fr = StringPackage("fr-FR", Blocks().Ucs2(u"x").Skip2(174).End());
  // Builds both forms of a short package: as registered, and as expected in the export, where 3 +
  // 172 = 175.
  auto shortPackage = [](const char *lang, bool padded) {
    Blocks b;
    b.Ucs2s({u"1", u"2", u"3"});
    if (padded) b.Skip2(172);
    return StringPackage(lang, b.End());
  };
  Bytes guid = GuidPackage(kOtherGuid, {7});
  Bytes registered = List(kListGuid, {guid, en, fr, shortPackage("zh-TW", false), shortPackage("ja-JP", false)});
  EFI_HII_HANDLE h = MustRegister(registered);

  // One SKIP2 before END, even for a gap SKIP1 could hold, as the firmware does.
  Bytes exported = Export(h);
  // One SKIP2 block takes 3 bytes, a type and a 16-bit count, and two packages need one.
  EXPECT_EQ(exported.size(), registered.size() + 6);
  EXPECT_EQ(exported, List(kListGuid, {guid, en, fr, shortPackage("zh-TW", true), shortPackage("ja-JP", true)}));

  // The padding makes id 4 part of the package without giving it a text. en-US has a text there,
  // hence EFI_INVALID_LANGUAGE; id 176 exists nowhere.
  EXPECT_EQ(Get(h, "zh-TW", 4), EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Get(h, "zh-TW", 176), EFI_NOT_FOUND);
  EXPECT_EQ(Set(h, "zh-TW", 175, u"pad"), EFI_SUCCESS);  // the padding's ids are the package's
  EXPECT_EQ(MustGet(h, "zh-TW", 175), u"pad");
  EXPECT_EQ(Set(h, "ja-JP", 176, u"x"), EFI_NOT_FOUND);
  EFI_STRING_ID id = 0;
  ASSERT_EQ(New(h, "ja-JP", nullptr, u"n", &id), EFI_SUCCESS);
  EXPECT_EQ(id, 176);
}

TEST_F(HiiTest, PaddingPastThePackageLengthFieldIsRefused) {
  // An en-US package of `length` bytes, most of them one EXT4 block, and one
  // id, beside a French one with two: en-US needs three bytes of padding.
  Bytes fr = StringPackage("fr-FR", Blocks().Ucs2(u"1").Ucs2(u"2").End());
  // A package length has 24 bits, so 0xFFFFFF is the most. 0xFFFFFC + 3 reaches exactly that and
  // is accepted; 0xFFFFFE + 3 = 0x1000001 does not fit, so the registration itself fails, not a
  // later export.
  for (auto [length, expect] : {std::pair<uint32_t, EFI_STATUS>{0xFFFFFC, EFI_SUCCESS},
                                std::pair<uint32_t, EFI_STATUS>{0xFFFFFE, EFI_OUT_OF_RESOURCES}}) {
    // Size of the package with an empty EXT4 payload. Filling the payload with length - fixed
    // bytes then makes the package exactly length bytes long.
    size_t fixed = StringPackage("en-US", Blocks().Ext4(0x77, {}).Ucs2(u"a").End()).size();
    Bytes en = StringPackage("en-US", Blocks().Ext4(0x77, Bytes(length - fixed, 0xEE)).Ucs2(u"a").End());
    Bytes list = List(kListGuid, {en, fr});
    EFI_HII_HANDLE h = nullptr;
    EXPECT_EQ(Register(list, &h), expect) << length;
    if (expect == EFI_SUCCESS) {
      EXPECT_EQ(Export(h).size(), list.size() + 3);
      // Removed so that the check below holds after both rounds, accepted or refused.
      EXPECT_EQ(db.Database()->RemovePackageList(db.Database(), h), EFI_SUCCESS);
    }
    EXPECT_TRUE(db.PackageLists().empty());
  }
}

// ---- the database --------------------------------------------------------------------

TEST_F(HiiTest, ListsAreFoundByTypeAndGuid) {
  EFI_HII_HANDLE a = MustRegister(TwoLanguageList());
  EFI_HII_HANDLE b = MustRegister(List(kOtherGuid, {GuidPackage(kOtherGuid), Package(EFI_HII_PACKAGE_FORMS, {})}));
  // Asks for the size, then for the handles. If the first call gives anything but
  // EFI_BUFFER_TOO_SMALL that status is returned and out keeps its old contents, so only the
  // status counts in those cases.
  auto list = [&](UINT8 type, const EFI_GUID *guid, std::vector<EFI_HII_HANDLE> *out) {
    UINTN n = 0;
    EFI_STATUS s = db.Database()->ListPackageLists(db.Database(), type, guid, &n, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL) return s;
    EXPECT_EQ(n % sizeof(EFI_HII_HANDLE), 0u);
    out->assign(n / sizeof(EFI_HII_HANDLE), nullptr);
    return db.Database()->ListPackageLists(db.Database(), type, guid, &n, out->data());
  };
  std::vector<EFI_HII_HANDLE> found;
  EXPECT_EQ(list(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, (std::vector<EFI_HII_HANDLE>{a, b}));
  EXPECT_EQ(list(EFI_HII_PACKAGE_STRINGS, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, (std::vector<EFI_HII_HANDLE>{a}));
  EXPECT_EQ(list(EFI_HII_PACKAGE_TYPE_GUID, &kOtherGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, (std::vector<EFI_HII_HANDLE>{b}));
  // The GUID is compared with those of the GUID packages, not with the list's own: list a is
  // registered under kListGuid but holds no GUID package.
  EXPECT_EQ(list(EFI_HII_PACKAGE_TYPE_GUID, &kListGuid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(list(EFI_HII_PACKAGE_FONTS, nullptr, &found), EFI_NOT_FOUND);
  // A GUID is required for the GUID package type and must be null for the other types, as the next
  // check shows.
  EXPECT_EQ(list(EFI_HII_PACKAGE_TYPE_GUID, nullptr, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(list(EFI_HII_PACKAGE_STRINGS, &kOtherGuid, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Database()->ListPackageLists(db.Database(), 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(db.Database()->RemovePackageList(db.Database(), a), EFI_SUCCESS);
  EXPECT_EQ(db.Database()->RemovePackageList(db.Database(), a), EFI_NOT_FOUND);
  // A removed handle is treated like one that never existed.
  EXPECT_EQ(Get(a, "en-US", 1), EFI_NOT_FOUND);
  EFI_HII_HANDLE again = MustRegister(TwoLanguageList());
  EXPECT_NE(again, a);  // a removed handle is not handed out again
}

TEST_F(HiiTest, DriverHandlesAndDuplicates) {
  EFI_HANDLE image1 = fw.NewAgentHandle(), image2 = fw.NewAgentHandle();
  EFI_HII_HANDLE a = MustRegister(TwoLanguageList(), image1);
  EFI_HII_HANDLE dup = nullptr;
  EXPECT_EQ(Register(TwoLanguageList(), &dup, image1), EFI_INVALID_PARAMETER);  // same GUID, same driver
  EFI_HII_HANDLE b = MustRegister(TwoLanguageList(), image2);                   // a second instance of the driver
  EFI_HANDLE driver = nullptr;
  EXPECT_EQ(db.Database()->GetPackageListHandle(db.Database(), a, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, image1);
  EXPECT_EQ(db.Database()->GetPackageListHandle(db.Database(), b, &driver), EFI_SUCCESS);
  EXPECT_EQ(driver, image2);
  EXPECT_EQ(db.Database()->GetPackageListHandle(db.Database(), a, nullptr), EFI_INVALID_PARAMETER);
  // Here an unknown handle is an invalid parameter, whereas the string services and the export
  // answer EFI_NOT_FOUND.
  EXPECT_EQ(db.Database()->GetPackageListHandle(db.Database(), &driver, &driver), EFI_INVALID_PARAMETER);
  auto lists = db.PackageLists();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(std::memcmp(&lists[1].Guid, &kListGuid, sizeof kListGuid), 0);
  EXPECT_EQ(lists[1].DriverHandle, image2);
  EXPECT_EQ(db.Database()->NewPackageList(db.Database(), nullptr, nullptr, &dup), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.Database()->NewPackageList(db.Database(), AsList(TwoLanguageList()), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HiiTest, DriverDevicePathBecomesAPackage) {
  sim::Volume carrier;  // any handle with a device path will do
  Bytes path = sim::DevicePathBuilder().PciRoot().Pci(2, 0).End().Bytes();
  ASSERT_EQ(carrier.Install(bs(), path), EFI_SUCCESS);
  EFI_HII_HANDLE h = MustRegister(TwoLanguageList(), carrier.Handle());
  // The path is copied from the driver handle into a package of its own, placed after the
  // registered ones.
  EXPECT_EQ(db.PackageLists()[0].PackageTypes,
            (Bytes{EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_STRINGS, EFI_HII_PACKAGE_DEVICE_PATH}));
  Bytes exported = Export(h);
  // The last 4 bytes of the list are the END package. Right before them must stand the whole path,
  // including its end node, as the device path package's payload.
  Bytes tail(exported.end() - 4 - path.size(), exported.end() - 4);
  EXPECT_EQ(tail, path);
  std::vector<EFI_HII_HANDLE> found(1);
  // Room for one handle is offered at once, so a single call is enough if exactly one list
  // matches.
  UINTN n = sizeof(EFI_HII_HANDLE);
  EXPECT_EQ(db.Database()->ListPackageLists(db.Database(), EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &n, found.data()),
            EFI_SUCCESS);
  EXPECT_EQ(found[0], h);
  EXPECT_EQ(db.Database()->RemovePackageList(db.Database(), h), EFI_SUCCESS);
}

TEST_F(HiiTest, UpdateReplacesPackagesOfTheSameKind) {
  EFI_HII_HANDLE h = MustRegister(List(kListGuid, {GuidPackage(kOtherGuid), EnglishPackage(), FrenchPackage()}));
  Bytes update = List(kListGuid, {StringPackage("de-DE", Blocks().Ucs2(u"Deutsch").End())});
  // Packages are replaced by type: the one string package supersedes both en-US and fr-FR, while
  // the GUID package, a type the update does not contain, stays.
  EXPECT_EQ(db.Database()->UpdatePackageList(db.Database(), h, AsList(update)), EFI_SUCCESS);
  EXPECT_EQ(Languages(h), "de-DE");
  EXPECT_EQ(db.PackageLists()[0].PackageTypes, (Bytes{EFI_HII_PACKAGE_TYPE_GUID, EFI_HII_PACKAGE_STRINGS}));
  // Overwrites the type byte of the first block with an unknown type. kBlocks was computed for
  // en-US and holds here because the tags have the same length.
  Bytes bad = WithByte(update, kBlocks, 0x01);  // de-DE is as long as en-US
  EXPECT_EQ(db.Database()->UpdatePackageList(db.Database(), h, AsList(bad)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MustGet(h, "de-DE", 1), u"Deutsch");  // a refused update changes nothing
}

TEST_F(HiiTest, InstallsBothProtocolsAndInjectsFaults) {
  ASSERT_EQ(db.Install(bs()), EFI_SUCCESS);
  EXPECT_EQ(db.Install(bs()), EFI_ALREADY_STARTED);
  EFI_GUID dbGuid = EFI_HII_DATABASE_PROTOCOL_GUID, strGuid = EFI_HII_STRING_PROTOCOL_GUID;
  void *iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(db.Handle(), &dbGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, db.Database());
  ASSERT_EQ(bs()->HandleProtocol(db.Handle(), &strGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, db.Strings());
  EXPECT_EQ(fw.HandlesWith(dbGuid), std::vector<EFI_HANDLE>{db.Handle()});  // one handle carries both
  EXPECT_EQ(fw.HandlesWith(strGuid), std::vector<EFI_HANDLE>{db.Handle()});

  // The failure applies to lists with this GUID only and lasts until ClearFaults; the list under
  // kOtherGuid registers in the meantime.
  db.FailNewPackageList(EFI_OUT_OF_RESOURCES, kListGuid);
  EFI_HII_HANDLE h = nullptr;
  EXPECT_EQ(Register(TwoLanguageList(), &h), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(db.PackageLists().empty());
  MustRegister(List(kOtherGuid, {EnglishPackage()}));
  EXPECT_TRUE(db.FindPackageList(kOtherGuid).has_value());
  EXPECT_FALSE(db.FindPackageList(kListGuid).has_value());
  db.ClearFaults();
  MustRegister(TwoLanguageList());
  // The failed call counts too: one injected failure and two registrations.
  EXPECT_EQ(db.Calls().NewPackageList, 3u);

  EXPECT_EQ(db.Database()->RegisterPackageNotify(db.Database(), 0, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(db.Calls().Unsupported, 1u);
  // Copied while the protocols are installed, because the checks after Uninstall need the old
  // handle value.
  EFI_HANDLE handle = db.Handle();
  EXPECT_EQ(db.Uninstall(), EFI_SUCCESS);
  // Both protocols leave, and the handle goes with its last one.
  EXPECT_TRUE(fw.HandlesWith(dbGuid).empty());
  EXPECT_TRUE(fw.HandlesWith(strGuid).empty());
  EXPECT_FALSE(fw.IsHandleAlive(handle));
  EXPECT_EQ(bs()->HandleProtocol(handle, &dbGuid, &iface), EFI_INVALID_PARAMETER);
}

// Does without the fixture: this database is built without boot services and gets them from
// Install, as a driver would meet it. The calls go through the located interfaces, so it also
// shows that these work with the pool of the firmware they were installed on.
TEST(HiiOnFirmware, ProtocolsAndFontInformationComeFromTheFirmware) {
  sim::Firmware fw;
  EFI_BOOT_SERVICES *bs = fw.BootServices();
  sim::HiiDatabase db;
  ASSERT_EQ(db.Install(bs), EFI_SUCCESS);
  EFI_GUID dbGuid = EFI_HII_DATABASE_PROTOCOL_GUID, strGuid = EFI_HII_STRING_PROTOCOL_GUID;
  EFI_HII_DATABASE_PROTOCOL *hiiDb = nullptr;
  EFI_HII_STRING_PROTOCOL *hiiStr = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&dbGuid, nullptr, reinterpret_cast<VOID **>(&hiiDb)), EFI_SUCCESS);
  ASSERT_EQ(bs->LocateProtocol(&strGuid, nullptr, reinterpret_cast<VOID **>(&hiiStr)), EFI_SUCCESS);
  EXPECT_EQ(hiiDb, db.Database());
  EXPECT_EQ(hiiStr, db.Strings());

  // Font id 0 is valid like any other, as long as a FONT block defines it first.
  Bytes list = List(kListGuid, {StringPackage("en-US", Blocks().Font(0, 16, 0, u"f").Ucs2Font(0, u"x").End())});
  EFI_HII_HANDLE h = nullptr;
  ASSERT_EQ(hiiDb->NewPackageList(hiiDb, AsList(list), fw.FirmwareImageHandle(), &h), EFI_SUCCESS);
  CHAR16 buf[8];
  UINTN size = sizeof buf;
  EFI_FONT_INFO *font = nullptr;
  ASSERT_EQ(hiiStr->GetString(hiiStr, "en-US", h, 1, buf, &size, &font), EFI_SUCCESS);
  ASSERT_NE(font, nullptr);
  EXPECT_TRUE(fw.IsLivePool(font));
  EXPECT_EQ(bs->FreePool(font), EFI_SUCCESS);
  // Checked before Uninstall, so neither the installed protocols nor the registered list may count
  // as a leak.
  EXPECT_EQ(fw.LeakReport(), "");
  EXPECT_EQ(db.Uninstall(), EFI_SUCCESS);
  EXPECT_TRUE(fw.HandlesWith(dbGuid).empty());
  EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
}

}  // namespace
