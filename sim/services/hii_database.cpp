#include "sim/services/hii_database.h"

#include "sim/uefi_core/firmware.h"
#include "sim/services/hii_package_codec.h"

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
}  // namespace

using namespace hii;

// ---- the database ------------------------------------------------------------------

struct HiiDbHost {
  EFI_HII_DATABASE_PROTOCOL Proto;  // first: This maps back
  HiiDatabase::Impl *Db;
};
struct HiiStrHost {
  EFI_HII_STRING_PROTOCOL Proto;  // first: This maps back
  HiiDatabase::Impl *Db;
};
static_assert(std::is_standard_layout_v<HiiDbHost> && offsetof(HiiDbHost, Proto) == 0);
static_assert(std::is_standard_layout_v<HiiStrHost> && offsetof(HiiStrHost, Proto) == 0);

struct HiiDatabase::Impl {
  HiiDbHost DbHost{};
  HiiStrHost StrHost{};
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Installed = false;
  std::vector<List> Lists;
  std::vector<std::unique_ptr<uint8_t>> RetiredTags;  // keeps removed handles from being reused
  CallCounts Calls;
  EFI_STATUS NewFault = EFI_SUCCESS;
  std::optional<EFI_GUID> NewFaultGuid;
  struct SetFault {
    EFI_STRING_ID Id;
    EFI_STATUS Status;
    std::optional<std::string> Language;
  };
  std::vector<SetFault> SetFaults;

  List *Find(EFI_HII_HANDLE h) {
    for (auto &l : Lists)
      if (l.Handle() == h) return &l;
    return nullptr;
  }
  const List *Find(EFI_HII_HANDLE h) const { return const_cast<Impl *>(this)->Find(h); }

  // A device-path package for a driver handle that carries a device path.
  std::optional<Package> DevicePathPackage(EFI_HANDLE Driver) {
    if (!Bs || !Driver || !Bs->HandleProtocol) return std::nullopt;
    VOID *dp = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Driver, &gDevicePathGuid, &dp)) || !dp) return std::nullopt;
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

HiiDatabase::Impl *DbOf(const EFI_HII_DATABASE_PROTOCOL *This) {
  return This ? reinterpret_cast<const HiiDbHost *>(This)->Db : nullptr;
}
HiiDatabase::Impl *StrOf(const EFI_HII_STRING_PROTOCOL *This) {
  return This ? reinterpret_cast<const HiiStrHost *>(This)->Db : nullptr;
}

EFI_STATUS NotProvided(HiiDatabase::Impl *db, const char *name) {
  if (db) db->Calls.Unsupported++;
  std::fprintf(stderr, "sim::HiiDatabase: %s is not provided\n", name);
  return EFI_UNSUPPORTED;
}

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
  if (!hasPath)
    if (auto dp = db->DevicePathPackage(DriverHandle)) l.Packages.push_back(std::move(*dp));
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
  db->RetiredTags.push_back(std::move(it->Tag));
  db->Lists.erase(it);
  return EFI_SUCCESS;
}

bool SameKind(const Package &a, const Package &b) {
  if (a.Type != b.Type) return false;
  if (a.Type != EFI_HII_PACKAGE_TYPE_GUID) return true;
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
  if (!ParseList(PackageList, incoming)) return EFI_INVALID_PARAMETER;
  // Packages of every kind the new list carries are replaced by its packages.
  auto &old = l->Packages;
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
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (auto &l : db->Lists) {
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL ||
                 std::any_of(l.Packages.begin(), l.Packages.end(), [&](const Package &p) {
                   if (p.Type != PackageType) return false;
                   return PackageType != EFI_HII_PACKAGE_TYPE_GUID ||
                          std::memcmp(p.Raw.data() + kPackageHeaderSize, PackageGuid, sizeof(EFI_GUID)) == 0;
                 });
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
    if (Handle && l.Handle() != Handle) continue;
    auto b = Serialise(l);
    if (!b) return EFI_OUT_OF_RESOURCES;
    out.insert(out.end(), b->begin(), b->end());
  }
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

const Str *FindString(List &l, std::string_view lang, EFI_STRING_ID id) {
  for (StringPkg *s : StringPackages(l)) {
    if (!SameLanguage(s->Primary, lang)) continue;
    auto it = s->Strings.find(id);
    if (it != s->Strings.end()) return &it->second;
  }
  return nullptr;
}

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
  if (!Serialise(Changed)) return EFI_OUT_OF_RESOURCES;
  L.Packages = std::move(Changed.Packages);
  return EFI_SUCCESS;
}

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
  for (StringPkg *s : StringPackages(d)) id = std::max(id, s->NextId);
  StringPkg *target = PackageFor(d, Language);

  if (!target && !LanguageName) {
    // Refused, yet the id is handed out and every other package gets an
    // empty block past its last id, as the firmware does.
    if (id > kMaxStringId) return EFI_OUT_OF_RESOURCES;
    for (StringPkg *s : StringPackages(d)) {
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
    for (uint32_t i = 2; i < id; ++i) n.Strings[uint16_t(i)] = Str{};
    d.Packages.push_back(std::move(p));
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
    s->NextId = id + 1;
    s->Dirty = true;
  }
  if (addName) {
    target->Strings[uint16_t(id + 1)] = Str{FromUcs2(LanguageName), -1};
    target->LanguageNameId = uint16_t(id + 1);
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
  if (!Language || !StringSize || !PackageList || (*StringSize && !String) || StringId == 0)
    return EFI_INVALID_PARAMETER;
  List *l = db->Find(PackageList);
  if (!l) return EFI_NOT_FOUND;
  const Str *s = FindString(*l, Language, StringId);
  if (!s) {
    for (StringPkg *p : StringPackages(*l))
      if (p->Strings.count(StringId)) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  }
  size_t need = (s->Text.size() + 1) * sizeof(CHAR16);
  if (*StringSize < need) {
    *StringSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (StringFontInfo) {
    *StringFontInfo = nullptr;
    if (s->FontId >= 0) {
      const StringPkg *owner = nullptr;
      for (StringPkg *p : StringPackages(*l))
        if (SameLanguage(p->Primary, Language) && p->Strings.count(StringId)) {
          owner = p;
          break;
        }
      const Font &f = owner->Fonts.at(uint8_t(s->FontId));
      size_t size = offsetof(EFI_FONT_INFO, FontName) + (f.Name.size() + 1) * sizeof(CHAR16);
      VOID *mem = nullptr;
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
  for (auto &f : db->SetFaults)
    if (f.Id == StringId && (!f.Language || SameLanguage(*f.Language, Language))) return f.Status;
  List d = Draft(*l);
  StringPkg *s = PackageFor(d, Language);
  // A skipped id is the package's too: the text takes its place.
  if (!s || StringId >= s->NextId) return EFI_NOT_FOUND;
  Str &str = s->Strings[StringId];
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
    std::string rest = semi == std::string::npos ? std::string() : s->LanguageField.substr(semi + 1);
    return CopyOut(rest.c_str(), rest.size() + 1, SecondaryLanguagesSize, SecondaryLanguages);
  }
  return EFI_INVALID_LANGUAGE;
}

}  // namespace

namespace {
// Each protocol member runs as a firmware service: in the call log as
// "HII.<member>", at or below TPL_CALLBACK, refused after ExitBootServices.
constexpr char kNameNewPackageList[] = "HII.NewPackageList";
constexpr char kNameRemovePackageList[] = "HII.RemovePackageList";
constexpr char kNameUpdatePackageList[] = "HII.UpdatePackageList";
constexpr char kNameListPackageLists[] = "HII.ListPackageLists";
constexpr char kNameExportPackageLists[] = "HII.ExportPackageLists";
constexpr char kNameRegisterPackageNotify[] = "HII.RegisterPackageNotify";
constexpr char kNameUnregisterPackageNotify[] = "HII.UnregisterPackageNotify";
constexpr char kNameFindKeyboardLayouts[] = "HII.FindKeyboardLayouts";
constexpr char kNameGetKeyboardLayout[] = "HII.GetKeyboardLayout";
constexpr char kNameSetKeyboardLayout[] = "HII.SetKeyboardLayout";
constexpr char kNameGetPackageListHandle[] = "HII.GetPackageListHandle";
constexpr char kNameNewString[] = "HII.NewString";
constexpr char kNameGetString[] = "HII.GetString";
constexpr char kNameSetString[] = "HII.SetString";
constexpr char kNameGetLanguages[] = "HII.GetLanguages";
constexpr char kNameGetSecondaryLanguages[] = "HII.GetSecondaryLanguages";
}  // namespace

// ---- HiiDatabase -----------------------------------------------------------------

HiiDatabase::HiiDatabase(EFI_BOOT_SERVICES *BootServices) : mImpl(std::make_unique<Impl>()) {
  mImpl->Bs = BootServices;
  mImpl->DbHost.Db = mImpl.get();
  mImpl->DbHost.Proto = EFI_HII_DATABASE_PROTOCOL{
      ProviderService<decltype(&NewPackageList)>::Call<kNameNewPackageList, NewPackageList>,
      ProviderService<decltype(&RemovePackageList)>::Call<kNameRemovePackageList, RemovePackageList>,
      ProviderService<decltype(&UpdatePackageList)>::Call<kNameUpdatePackageList, UpdatePackageList>,
      ProviderService<decltype(&ListPackageLists)>::Call<kNameListPackageLists, ListPackageLists>,
      ProviderService<decltype(&ExportPackageLists)>::Call<kNameExportPackageLists, ExportPackageLists>,
      ProviderService<decltype(&RegisterPackageNotify)>::Call<kNameRegisterPackageNotify, RegisterPackageNotify>,
      ProviderService<decltype(&UnregisterPackageNotify)>::Call<kNameUnregisterPackageNotify, UnregisterPackageNotify>,
      ProviderService<decltype(&FindKeyboardLayouts)>::Call<kNameFindKeyboardLayouts, FindKeyboardLayouts>,
      ProviderService<decltype(&GetKeyboardLayout)>::Call<kNameGetKeyboardLayout, GetKeyboardLayout>,
      ProviderService<decltype(&SetKeyboardLayout)>::Call<kNameSetKeyboardLayout, SetKeyboardLayout>,
      ProviderService<decltype(&GetPackageListHandle)>::Call<kNameGetPackageListHandle, GetPackageListHandle>};
  mImpl->StrHost.Db = mImpl.get();
  mImpl->StrHost.Proto = EFI_HII_STRING_PROTOCOL{
      ProviderService<decltype(&NewString)>::Call<kNameNewString, NewString>,
      ProviderService<decltype(&GetString)>::Call<kNameGetString, GetString>,
      ProviderService<decltype(&SetString)>::Call<kNameSetString, SetString>,
      ProviderService<decltype(&GetLanguages)>::Call<kNameGetLanguages, GetLanguages>,
      ProviderService<decltype(&GetSecondaryLanguages)>::Call<kNameGetSecondaryLanguages, GetSecondaryLanguages>};
}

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
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = BootServices->InstallMultipleProtocolInterfaces(&handle, &gHiiDatabaseGuid, &mImpl->DbHost.Proto,
                                                                 &gHiiStringGuid, &mImpl->StrHost.Proto, nullptr);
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
  if (EFI_ERROR(s)) return s;
  mImpl->Installed = false;
  mImpl->Handle = nullptr;
  return EFI_SUCCESS;
}

EFI_HANDLE HiiDatabase::Handle() const { return mImpl->Handle; }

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

std::optional<HiiDatabase::PackageListInfo> HiiDatabase::FindPackageList(const EFI_GUID &Guid) const {
  for (auto &info : PackageLists())
    if (GuidEq(info.Guid, Guid)) return info;
  return std::nullopt;
}

std::optional<std::u16string> HiiDatabase::String(EFI_HII_HANDLE Handle, std::string_view Language,
                                                  EFI_STRING_ID Id) const {
  List *l = const_cast<Impl *>(mImpl.get())->Find(Handle);
  if (!l) return std::nullopt;
  const Str *s = FindString(*l, Language, Id);
  if (!s) return std::nullopt;
  return s->Text;
}

std::optional<std::vector<uint8_t>> HiiDatabase::Export(EFI_HII_HANDLE Handle) const {
  const List *l = mImpl->Find(Handle);
  if (!l) return std::nullopt;
  return Serialise(*l);
}

const HiiDatabase::CallCounts &HiiDatabase::Calls() const { return mImpl->Calls; }
void HiiDatabase::ResetCalls() { mImpl->Calls = CallCounts{}; }

void HiiDatabase::FailNewPackageList(EFI_STATUS Status, std::optional<EFI_GUID> Guid) {
  mImpl->NewFault = Status;
  mImpl->NewFaultGuid = Guid;
}

void HiiDatabase::FailSetString(EFI_STRING_ID Id, EFI_STATUS Status, std::optional<std::string> Language) {
  mImpl->SetFaults.push_back({Id, Status, std::move(Language)});
}

void HiiDatabase::ClearFaults() {
  mImpl->NewFault = EFI_SUCCESS;
  mImpl->NewFaultGuid.reset();
  mImpl->SetFaults.clear();
}

}  // namespace sim
