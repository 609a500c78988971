/*
 * PCD tokens live in a PcdStore, and each PcdDatabase works on its own copy of them for one boot.
 * Install publishes two protocol tables whose functions carry no instance pointer, so they find
 * the database through gInstalled. The table entries are thin wrappers that hand a name, a width
 * and a NULL-space rule to shared helpers such as GetNumber and SetPointer. A protocol write goes
 * through Impl::Write, which runs the callbacks, replaces the value and copies a persistent one
 * back to the store. The setters of PcdDatabase itself skip callbacks and access checks but
 * persist in the same way.
 */
#include "sim/services/pcd_database.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/uefi_core/firmware.h"

namespace sim {

// ---- the store ------------------------------------------------------------------

bool PcdStore::Key::operator<(const Key &Other) const {
  // The default space sorts before the named ones, and within a space tokens ascend. Each space is
  // thus one unbroken run in the map, which NextToken depends on. Comparing the raw GUID bytes is
  // enough, because the order among spaces only has to be consistent.
  if (Named != Other.Named) {
    return !Named;
  }
  const int Order = std::memcmp(&Space, &Other.Space, sizeof(EFI_GUID));
  if (Order != 0) {
    return Order < 0;
  }
  return Token < Other.Token;
}

// Without a space the GUID stays zeroed, so two keys for the same default-space token compare
// equal.
PcdStore::Key PcdStore::MakeKey(const EFI_GUID *Space, UINTN Token) {
  Key K{Space != nullptr, {}, Token};
  if (Space != nullptr) {
    K.Space = *Space;
  }
  return K;
}

namespace {
// Lowest byte first, and bits above Width are dropped: 0x1234 with Width 2 gives {0x34, 0x12},
// with Width 1 just {0x34}.
std::vector<uint8_t> NumberBytes(uint64_t Value, unsigned Width) {
  std::vector<uint8_t> Bytes(Width);
  for (unsigned Index = 0; Index < Width; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
  return Bytes;
}

// The inverse of NumberBytes. Width may be at most 8, since a larger shift would be undefined for
// a 64-bit value; callers therefore keep pointer tokens away from it.
uint64_t BytesNumber(const uint8_t *Bytes, size_t Width) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Width; Index++) {
    Value |= static_cast<uint64_t>(Bytes[Index]) << (8 * Index);
  }
  return Value;
}
}  // namespace

void PcdStore::Define(const EFI_GUID *Space, UINTN Token, Entry E) {
  if (Space != nullptr) {
    bool Known = false;
    for (const EFI_GUID &G : mSpaces) {
      Known = Known || GuidEquals(G, *Space);
    }
    // Each space is kept once, in the order of first definition, which is the order in which the
    // database later lists them.
    if (!Known) {
      mSpaces.push_back(*Space);
    }
  }
  // Defining a token again also throws away whatever value an earlier boot had persisted for it.
  E.Saved = E.Default;
  mEntries[MakeKey(Space, Token)] = std::move(E);
}

void PcdStore::DefineNumber(const EFI_GUID *Space, UINTN Token, unsigned Width, uint64_t Default, PcdAccess Access,
                            PcdLifetime Lifetime) {
  // A bad width leaves the store as it was, including any earlier definition of the token.
  if (Width != 1 && Width != 2 && Width != 4 && Width != 8) {
    std::fprintf(stderr, "sim::PcdStore: width %u is not a PCD width\n", Width);
    return;
  }
  Define(Space, Token, Entry{Kind::Number, Width, 0, Access, Lifetime, NumberBytes(Default, Width), {}});
}

void PcdStore::DefineBoolean(const EFI_GUID *Space, UINTN Token, bool Default, PcdAccess Access, PcdLifetime Lifetime) {
  Define(Space, Token, Entry{Kind::Boolean, 1, 0, Access, Lifetime, NumberBytes(Default ? 1 : 0, 1), {}});
}

void PcdStore::DefinePointer(const EFI_GUID *Space, UINTN Token, std::vector<uint8_t> Default, size_t MaxSize,
                             PcdAccess Access, PcdLifetime Lifetime) {
  // The limit is never below the default's own size: a 10-byte default with MaxSize 4 gets a limit
  // of 10.
  const size_t Max = MaxSize > Default.size() ? MaxSize : Default.size();
  Define(Space, Token, Entry{Kind::Pointer, 0, Max, Access, Lifetime, std::move(Default), {}});
}

// The space stays in mSpaces even when its last token goes; the PcdDatabase constructor leaves out
// spaces that have no tokens.
void PcdStore::Remove(const EFI_GUID *Space, UINTN Token) { mEntries.erase(MakeKey(Space, Token)); }

bool PcdStore::Defined(const EFI_GUID *Space, UINTN Token) const { return mEntries.count(MakeKey(Space, Token)) != 0; }

// This reads the saved value, so a running boot's change shows up here only for a persistent
// token. Pointer tokens have no number and give nullopt, like missing ones.
std::optional<uint64_t> PcdStore::Number(const EFI_GUID *Space, UINTN Token) const {
  auto It = mEntries.find(MakeKey(Space, Token));
  if (It == mEntries.end() || It->second.Type == Kind::Pointer) {
    return std::nullopt;
  }
  return BytesNumber(It->second.Saved.data(), It->second.Saved.size());
}

std::optional<std::vector<uint8_t>> PcdStore::Bytes(const EFI_GUID *Space, UINTN Token) const {
  auto It = mEntries.find(MakeKey(Space, Token));
  if (It == mEntries.end()) {
    return std::nullopt;
  }
  return It->second.Saved;
}

// ---- one boot's database ------------------------------------------------------------

namespace {
// The size of the arbitrary bytes an absent GetPtr points at; arbitrary
// sizes stay below it, so that a reader who trusts both stays inside.
constexpr size_t kArbitraryBytes = 0x10000;
}  // namespace

// The state of one boot. It is held by pointer, so its address stays fixed while gInstalled and
// the published protocol tables refer to it.
struct PcdDatabase::Impl {
  struct Value {
    PcdStore::Entry Def;  // a copy: the store may change under a running boot
    // Exactly Size bytes (at least one allocated), so a reader that goes past
    // the value's end is caught by the sanitizers.
    std::unique_ptr<uint8_t[]> Data;
    size_t Size = 0;
  };
  // One function registered for one token. The list is walked in order, so callbacks on the same
  // token run in the order they were registered.
  struct Callback {
    PcdStore::Key Key;
    PCD_PROTOCOL_CALLBACK Function;
  };

  // Not owned here: PcdDatabase holds the shared pointer that keeps the store alive.
  PcdStore *Store = nullptr;
  std::map<PcdStore::Key, Value> Values;
  std::vector<EFI_GUID> Spaces;  // named spaces holding tokens, first definition first
  std::vector<Callback> Callbacks;
  // Recorded by SetSku and reported by Sku(); no lookup in this code chooses a value by it.
  UINTN Sku = 0;
  // What absent tokens are answered with: bytes that change with every
  // answer, as OVMF's do with what was asked before.
  uint64_t Arbitrary = 0x9E3779B97F4A7C15ull;
  std::unique_ptr<uint8_t[]> ArbitraryBytes;
  PCD_PROTOCOL Pcd{};
  EFI_PCD_PROTOCOL EfiPcd{};
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;
  bool Installed = false;

  // Mixes the token into the state and then scrambles it with three xorshift steps. The starting
  // state is fixed, so the same sequence of calls gives the same answers in each run.
  uint64_t NextArbitrary(UINTN Token) {
    Arbitrary ^= Token + 0x632BE59BD9B4E019ull + (Arbitrary << 6) + (Arbitrary >> 2);
    Arbitrary ^= Arbitrary << 13;
    Arbitrary ^= Arbitrary >> 7;
    Arbitrary ^= Arbitrary << 17;
    return Arbitrary;
  }

  // Somewhere in the arbitrary bytes, never NULL.
  VOID *ArbitraryAt(UINTN Token) {
    // Filled on first use, since many boots may never ask for an absent pointer; filling it also
    // moves the arbitrary state on by one step per byte.
    if (!ArbitraryBytes) {
      ArbitraryBytes = std::make_unique<uint8_t[]>(kArbitraryBytes);
      for (size_t Index = 0; Index < kArbitraryBytes; Index++) {
        ArbitraryBytes[Index] = static_cast<uint8_t>(NextArbitrary(Index) >> 56);
      }
    }
    return ArbitraryBytes.get() + NextArbitrary(Token) % 256;
  }

  // The pointer stays good for the life of the database, because Values is filled in the
  // constructor and no token is added or removed afterwards.
  Value *Find(const EFI_GUID *Space, UINTN Token) {
    auto It = Values.find(PcdStore::MakeKey(Space, Token));
    return It != Values.end() ? &It->second : nullptr;
  }

  // A new block is allocated each time, even when the size is unchanged. A pointer that GetPointer
  // gave out earlier is therefore dead once the token is set again.
  static void Assign(Value &V, const uint8_t *Bytes, size_t Size) {
    V.Data = std::make_unique<uint8_t[]>(Size > 0 ? Size : 1);
    if (Size > 0) {
      std::memcpy(V.Data.get(), Bytes, Size);
    }
    V.Size = Size;
  }

  void Write(const PcdStore::Key &K, Value &V, const uint8_t *Bytes, size_t Size) {
    for (const Callback &C : Callbacks) {
      // Key has only operator<, so two keys are equal when neither sorts before the other.
      if (!(C.Key < K) && !(K < C.Key)) {
        // The callback sees the data being set, before it is stored.
        std::vector<uint8_t> Copy(Bytes, Bytes + Size);
        // The function gets a scratch copy, so changes it makes to the data do not reach the
        // stored value.
        C.Function(K.Named ? &K.Space : nullptr, K.Token, Copy.data(), Copy.size());
      }
    }
    // Because this comes after the callbacks, a callback that reads the token still gets the old
    // value.
    Assign(V, Bytes, Size);
    // Must follow Assign, as Persist copies the bytes out of V.
    Persist(K, V);
  }

  void Persist(const PcdStore::Key &K, const Value &V) {
    if (V.Def.Lifetime != PcdLifetime::Persistent) {
      return;
    }
    auto It = Store->mEntries.find(K);
    // A token removed from the store during the boot is not brought back. Only Saved changes; the
    // default stays what it was.
    if (It != Store->mEntries.end()) {
      It->second.Saved.assign(V.Data.get(), V.Data.get() + V.Size);
    }
  }
};

namespace {

// The one database that the protocol functions answer from, or null when none is installed.
// Install refuses a second one, so this never has to choose between two.
PcdDatabase::Impl *gInstalled = nullptr;

std::string Hex(uint64_t Value) {
  // Enough for the longest result: "0x", 16 digits and the terminator take 19 characters.
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

std::string SpaceText(const EFI_GUID *Space) {
  if (Space == nullptr) {
    return "default";
  }
  // The firmware's name for the GUID is used when a firmware is running; otherwise the text is the
  // plain GUID.
  Firmware *F = Firmware::Current();
  return F != nullptr ? F->GuidName(*Space) : GuidToString(*Space);
}

std::string Args(const EFI_GUID *Space, UINTN Token) { return "space=" + SpaceText(Space) + " token=" + Hex(Token); }

// With no current firmware there is nowhere to record the fault, and the message is dropped.
void CallerError(const std::string &Message) {
  if (Firmware *F = Firmware::Current()) {
    F->RecordFault(FaultKind::CallerError, Message);
  }
}

// OVMF does not refuse a token its database lacks: it answers from whatever
// its tables hold there, and its GetSize of an Ex token never returns. The
// fault makes every such call fail the test that caused it.
void AbsentToken(const char *Name, const EFI_GUID *Space, UINTN Token, const char *OnRealFirmware) {
  if (Firmware *F = Firmware::Current()) {
    F->RecordFault(FaultKind::AbsentPcdToken, std::string(Name) + " of " + Args(Space, Token) +
                                                  ", a token the database lacks (" + OnRealFirmware +
                                                  "); confirm it with GetNextToken first");
  }
}

// Getters cannot report a status: a refused call reads as absent.
template <typename T>
T GetNumber(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token, unsigned Width) {
  // The checks run in a fixed order: refused call or no database, NULL space, absent token, then
  // wrong type. A NULL space is an error for the forms that take a GUID, while the plain PCD calls
  // pass NULL to mean the default space.
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token));
  if (Call.Refused() || gInstalled == nullptr) {
    return 0;
  }
  if (NullSpaceIsError && Space == nullptr) {
    CallerError(std::string(Name) + " with a NULL token space");
    return 0;
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    AbsentToken(Name, Space, Token, "an arbitrary value");
    const uint64_t Value = gInstalled->NextArbitrary(Token);
    // The value is logged after narrowing to T, so the trace shows exactly what the caller
    // receives.
    Call.AppendArgs(" absent -> " + Hex(static_cast<T>(Value)));
    return static_cast<T>(Value);
  }
  // Only pointer tokens and other widths are turned away. A boolean has width 1, so an 8-bit get
  // may read it and yields 0 or 1 for a value set through SetBool; SetNumber is stricter and wants
  // the exact kind.
  if (V->Def.Type == PcdStore::Kind::Pointer || V->Def.Width != Width) {
    CallerError(std::string(Name) + " of " + Args(Space, Token) + ", a token of another width");
    return 0;
  }
  const uint64_t Value = BytesNumber(V->Data.get(), V->Size);
  Call.AppendArgs(" -> " + Hex(Value));
  return static_cast<T>(Value);
}

// Stricter than GetNumber about the kind: an 8-bit number token is a caller error here although it
// also holds one byte.
BOOLEAN GetBoolean(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token) {
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token));
  if (Call.Refused() || gInstalled == nullptr) {
    return FALSE;
  }
  if (NullSpaceIsError && Space == nullptr) {
    CallerError(std::string(Name) + " with a NULL token space");
    return FALSE;
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    AbsentToken(Name, Space, Token, "an arbitrary value");
    // The lowest bit of the arbitrary number decides, so an absent boolean may read either way
    // from one call to the next.
    const BOOLEAN Value = (gInstalled->NextArbitrary(Token) & 1) != 0 ? TRUE : FALSE;
    Call.AppendArgs(Value ? " absent -> TRUE" : " absent -> FALSE");
    return Value;
  }
  if (V->Def.Type != PcdStore::Kind::Boolean) {
    CallerError(std::string(Name) + " of " + Args(Space, Token) + ", a token that is not a boolean");
    return FALSE;
  }
  Call.AppendArgs(V->Data[0] != 0 ? " -> TRUE" : " -> FALSE");
  return V->Data[0] != 0 ? TRUE : FALSE;
}

// The token's kind is not checked, so a number token gives a pointer to its little-endian bytes.
// The result is the database's own buffer, not a copy, and lasts until the token is next set.
VOID *GetPointer(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token) {
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token));
  if (Call.Refused() || gInstalled == nullptr) {
    return nullptr;
  }
  if (NullSpaceIsError && Space == nullptr) {
    CallerError(std::string(Name) + " with a NULL token space");
    return nullptr;
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    AbsentToken(Name, Space, Token, "a non-NULL arbitrary pointer");
    Call.AppendArgs(" absent");
    return gInstalled->ArbitraryAt(Token);
  }
  Call.AppendArgs(" size=" + std::to_string(V->Size));
  return V->Data.get();
}

// Works for tokens of any kind: a 32-bit number gives 4, and a pointer token gives the size of its
// present value rather than its maximum.
UINTN GetSizeOf(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token) {
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token));
  if (Call.Refused() || gInstalled == nullptr) {
    return 0;
  }
  if (NullSpaceIsError && Space == nullptr) {
    CallerError(std::string(Name) + " with a NULL token space");
    return 0;
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    AbsentToken(Name, Space, Token, Space != nullptr ? "never returns" : "an arbitrary size");
    const UINTN Size = 1 + static_cast<UINTN>(gInstalled->NextArbitrary(Token) % (kArbitraryBytes - 1));
    Call.AppendArgs(" absent -> " + std::to_string(Size));
    return Size;
  }
  Call.AppendArgs(" -> " + std::to_string(V->Size));
  return V->Size;
}

//   EFI_SUCCESS            stored
//   EFI_INVALID_PARAMETER  NULL space where one is required, or another width
//   EFI_NOT_FOUND          no such token
//   EFI_WRITE_PROTECTED    the token is read-only
EFI_STATUS SetNumber(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token, unsigned Width,
                     uint64_t Value, bool Boolean) {
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token) + " value=" + Hex(Value));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (gInstalled == nullptr) {
    // With no database installed, setters report a missing token and record no fault.
    return Call.End(EFI_NOT_FOUND);
  }
  if (NullSpaceIsError && Space == nullptr) {
    CallerError(std::string(Name) + " with a NULL token space");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    // The PI status; what OVMF's tables would take in is not known.
    AbsentToken(Name, Space, Token, "EFI_NOT_FOUND, or a write into another token's data");
    return Call.End(EFI_NOT_FOUND);
  }
  const PcdStore::Kind Wanted = Boolean ? PcdStore::Kind::Boolean : PcdStore::Kind::Number;
  // Kind and width are tested before access, so a 16-bit set of a read-only 32-bit token gives
  // EFI_INVALID_PARAMETER, not EFI_WRITE_PROTECTED.
  if (V->Def.Type != Wanted || V->Def.Width != Width) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (V->Def.Access == PcdAccess::ReadOnly) {
    return Call.End(EFI_WRITE_PROTECTED);
  }
  const std::vector<uint8_t> Bytes = NumberBytes(Value, Width);
  // Write gets exactly Width bytes, so a number token keeps its size however often it is set.
  gInstalled->Write(PcdStore::MakeKey(Space, Token), *V, Bytes.data(), Bytes.size());
  return Call.End(EFI_SUCCESS);
}

//   EFI_SUCCESS            stored
//   EFI_INVALID_PARAMETER  NULL space where one is required, SizeOfValue NULL,
//                          Buffer NULL with a non-zero size, not a pointer
//                          token, or more than its maximum (written back)
//   EFI_NOT_FOUND          no such token
//   EFI_WRITE_PROTECTED    the token is read-only
EFI_STATUS SetPointer(const char *Name, bool NullSpaceIsError, const EFI_GUID *Space, UINTN Token, UINTN *SizeOfValue,
                      VOID *Buffer) {
  // The size goes into the trace before SizeOfValue has been checked, hence the NULL test inside
  // the expression.
  ServiceCall Call(Name, TPL_NOTIFY,
                   Args(Space, Token) + " size=" + (SizeOfValue ? std::to_string(*SizeOfValue) : "NULL"));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (gInstalled == nullptr) {
    return Call.End(EFI_NOT_FOUND);
  }
  if ((NullSpaceIsError && Space == nullptr) || SizeOfValue == nullptr) {
    CallerError(std::string(Name) + (SizeOfValue == nullptr ? " with no size" : " with a NULL token space"));
    return Call.End(EFI_INVALID_PARAMETER);
  }
  PcdDatabase::Impl::Value *V = gInstalled->Find(Space, Token);
  if (V == nullptr) {
    // The PI status; what OVMF's tables would take in is not known.
    AbsentToken(Name, Space, Token, "EFI_NOT_FOUND, or a write into another token's data");
    return Call.End(EFI_NOT_FOUND);
  }
  // A NULL Buffer is allowed with size 0, which leaves the token with an empty value.
  if (V->Def.Type != PcdStore::Kind::Pointer || (Buffer == nullptr && *SizeOfValue != 0)) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  // With a maximum of 16, a request for 20 bytes comes back with *SizeOfValue set to 16 and
  // nothing stored. This comes before the read-only test, so a caller can learn the maximum of a
  // read-only token too.
  if (*SizeOfValue > V->Def.MaxSize) {
    *SizeOfValue = V->Def.MaxSize;
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (V->Def.Access == PcdAccess::ReadOnly) {
    return Call.End(EFI_WRITE_PROTECTED);
  }
  gInstalled->Write(PcdStore::MakeKey(Space, Token), *V, static_cast<const uint8_t *>(Buffer), *SizeOfValue);
  return Call.End(EFI_SUCCESS);
}

//   EFI_SUCCESS            *TokenNumber is the next token
//   EFI_INVALID_PARAMETER  TokenNumber is NULL
//   EFI_NOT_FOUND          past the last token (*TokenNumber 0), or a token
//                          not in the space (*TokenNumber unchanged)
EFI_STATUS NextToken(const char *Name, const EFI_GUID *Space, UINTN *TokenNumber) {
  // Walks one space in ascending token order. With tokens 3 and 7 defined, starting from 0 gives
  // 3, then 7, then 0 with EFI_NOT_FOUND. A NULL Space walks the default space.
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, TokenNumber ? *TokenNumber : 0));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (TokenNumber == nullptr) {
    CallerError(std::string(Name) + " with no token number");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (gInstalled == nullptr) {
    return Call.End(EFI_NOT_FOUND);
  }
  const PcdStore::Key Start = PcdStore::MakeKey(Space, *TokenNumber);
  // The GUID is compared only for named keys; all default-space keys belong together.
  auto SameSpace = [&](const PcdStore::Key &K) {
    return K.Named == Start.Named && (!K.Named || GuidEquals(K.Space, Start.Space));
  };
  auto &Values = gInstalled->Values;
  // Zero is let through without a lookup because it means "start from the beginning". Any other
  // number has to be a token that exists, or the walk stops with the caller's number untouched.
  if (*TokenNumber != 0 && Values.find(Start) == Values.end()) {
    return Call.End(EFI_NOT_FOUND);
  }
  // Finds the first key strictly greater than Start. After the last token of a space that is the
  // first key of the next space, or the end of the map, which is why the space is tested next. An
  // unknown space started from 0 ends the same way.
  auto It = Values.upper_bound(Start);
  if (It == Values.end() || !SameSpace(It->first)) {
    // Past the last token, as OVMF answers: 0 and not found.
    *TokenNumber = 0;
    return Call.End(EFI_NOT_FOUND);
  }
  *TokenNumber = It->first.Token;
  Call.AppendArgs(" -> " + Hex(*TokenNumber));
  return Call.End(EFI_SUCCESS);
}

//   EFI_SUCCESS            *Guid is the next named space
//   EFI_INVALID_PARAMETER  Guid is NULL
//   EFI_NOT_FOUND          past the last space (*Guid set to NULL), or an
//                          unknown space
EFI_STATUS NextTokenSpace(const char *Name, const EFI_GUID **Guid) {
  ServiceCall Call(Name, TPL_NOTIFY, Guid && *Guid ? "space=" + SpaceText(*Guid) : "space=NULL");
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Guid == nullptr) {
    CallerError(std::string(Name) + " with no GUID pointer");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (gInstalled == nullptr) {
    return Call.End(EFI_NOT_FOUND);
  }
  // Callers receive pointers into this vector. It is filled only by the constructor, so they stay
  // valid as long as the database exists.
  const std::vector<EFI_GUID> &Spaces = gInstalled->Spaces;
  // A NULL *Guid asks for the first space. The default space has no GUID and is never part of this
  // walk.
  if (*Guid == nullptr) {
    if (Spaces.empty()) {
      return Call.End(EFI_NOT_FOUND);
    }
    *Guid = &Spaces.front();
    return Call.End(EFI_SUCCESS);
  }
  for (size_t Index = 0; Index < Spaces.size(); Index++) {
    // Matched by content, so the caller may pass its own copy of a GUID instead of the pointer it
    // was given.
    if (GuidEquals(Spaces[Index], **Guid)) {
      if (Index + 1 == Spaces.size()) {
        *Guid = nullptr;
        return Call.End(EFI_NOT_FOUND);
      }
      *Guid = &Spaces[Index + 1];
      return Call.End(EFI_SUCCESS);
    }
  }
  // A GUID that names no listed space leaves *Guid as it was, which tells this case from the end
  // of the walk, where it becomes NULL.
  return Call.End(EFI_NOT_FOUND);
}

//   EFI_SUCCESS            registered / withdrawn
//   EFI_INVALID_PARAMETER  no function, or a NULL token space
//   EFI_NOT_FOUND          no such token, or (cancel) no such registration
EFI_STATUS CallbackOnSet(const char *Name, bool Register, const EFI_GUID *Space, UINTN Token,
                         PCD_PROTOCOL_CALLBACK Function) {
  // Registering and cancelling share the checks and the search; Register picks what happens on a
  // match. Unlike the getters, this path records no fault for a NULL space or an absent token and
  // only returns a status.
  ServiceCall Call(Name, TPL_NOTIFY, Args(Space, Token));
  if (Call.Refused()) {
    return Call.Status();
  }
  // Since a NULL space is refused, tokens of the default space can't have callbacks.
  if (Function == nullptr || Space == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  if (gInstalled == nullptr || gInstalled->Find(Space, Token) == nullptr) {
    return Call.End(EFI_NOT_FOUND);
  }
  const PcdStore::Key K = PcdStore::MakeKey(Space, Token);
  auto &Callbacks = gInstalled->Callbacks;
  for (auto It = Callbacks.begin(); It != Callbacks.end(); ++It) {
    if (!(It->Key < K) && !(K < It->Key) && It->Function == Function) {
      if (Register) {
        // Registering the same function twice for a token succeeds but adds nothing, so the
        // function runs once per set and one cancel removes it.
        return Call.End(EFI_SUCCESS);
      }
      Callbacks.erase(It);
      // Returning at once matters, because erase has made the loop's iterator invalid.
      return Call.End(EFI_SUCCESS);
    }
  }
  if (!Register) {
    return Call.End(EFI_NOT_FOUND);
  }
  Callbacks.push_back({K, Function});
  return Call.End(EFI_SUCCESS);
}

// ---- EFI_PCD_PROTOCOL ----
VOID EFIAPI EfiSetSku(UINTN SkuId) {
  ServiceCall Call("EfiPcd.SetSku", TPL_NOTIFY, "sku=" + Hex(SkuId));
  if (!Call.Refused() && gInstalled != nullptr) {
    gInstalled->Sku = SkuId;
  }
}
// In the getters, the return type and the last argument must agree: the number is the token width
// in bytes that GetNumber insists on. The flag true makes a NULL GUID an error.
UINT8 EFIAPI EfiGet8(const EFI_GUID *G, UINTN T) { return GetNumber<UINT8>("EfiPcd.Get8", true, G, T, 1); }
UINT16 EFIAPI EfiGet16(const EFI_GUID *G, UINTN T) { return GetNumber<UINT16>("EfiPcd.Get16", true, G, T, 2); }
UINT32 EFIAPI EfiGet32(const EFI_GUID *G, UINTN T) { return GetNumber<UINT32>("EfiPcd.Get32", true, G, T, 4); }
UINT64 EFIAPI EfiGet64(const EFI_GUID *G, UINTN T) { return GetNumber<UINT64>("EfiPcd.Get64", true, G, T, 8); }
VOID *EFIAPI EfiGetPtr(const EFI_GUID *G, UINTN T) { return GetPointer("EfiPcd.GetPtr", true, G, T); }
BOOLEAN EFIAPI EfiGetBool(const EFI_GUID *G, UINTN T) { return GetBoolean("EfiPcd.GetBool", true, G, T); }
UINTN EFIAPI EfiGetSize(const EFI_GUID *G, UINTN T) { return GetSizeOf("EfiPcd.GetSize", true, G, T); }
EFI_STATUS EFIAPI EfiSet8(const EFI_GUID *G, UINTN T, UINT8 V) {
  return SetNumber("EfiPcd.Set8", true, G, T, 1, V, false);
}
EFI_STATUS EFIAPI EfiSet16(const EFI_GUID *G, UINTN T, UINT16 V) {
  return SetNumber("EfiPcd.Set16", true, G, T, 2, V, false);
}
EFI_STATUS EFIAPI EfiSet32(const EFI_GUID *G, UINTN T, UINT32 V) {
  return SetNumber("EfiPcd.Set32", true, G, T, 4, V, false);
}
EFI_STATUS EFIAPI EfiSet64(const EFI_GUID *G, UINTN T, UINT64 V) {
  return SetNumber("EfiPcd.Set64", true, G, T, 8, V, false);
}
EFI_STATUS EFIAPI EfiSetPtr(const EFI_GUID *G, UINTN T, UINTN *S, VOID *B) {
  return SetPointer("EfiPcd.SetPtr", true, G, T, S, B);
}
EFI_STATUS EFIAPI EfiSetBool(const EFI_GUID *G, UINTN T, BOOLEAN V) {
  // Any non-zero BOOLEAN is stored as 1, and the last argument asks for a boolean token, so an
  // 8-bit number token is refused.
  return SetNumber("EfiPcd.SetBool", true, G, T, 1, V ? 1 : 0, true);
}
EFI_STATUS EFIAPI EfiCallbackOnSet(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  return CallbackOnSet("EfiPcd.CallbackOnSet", true, G, T, F);
}
EFI_STATUS EFIAPI EfiCancelCallback(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  return CallbackOnSet("EfiPcd.CancelCallback", false, G, T, F);
}
// There is no NULL-space flag here, as a NULL GUID lists the default space's tokens.
EFI_STATUS EFIAPI EfiGetNextToken(const EFI_GUID *G, UINTN *T) { return NextToken("EfiPcd.GetNextToken", G, T); }
EFI_STATUS EFIAPI EfiGetNextTokenSpace(const EFI_GUID **G) { return NextTokenSpace("EfiPcd.GetNextTokenSpace", G); }

// ---- PCD_PROTOCOL: the default space by token number, and the Ex forms ----
VOID EFIAPI SetSku(UINTN SkuId) {
  ServiceCall Call("PCD.SetSku", TPL_NOTIFY, "sku=" + Hex(SkuId));
  if (!Call.Refused() && gInstalled != nullptr) {
    gInstalled->Sku = SkuId;
  }
}
// The plain forms pass false and a NULL space, which selects the default space without counting as
// a caller error.
UINT8 EFIAPI Get8(UINTN T) { return GetNumber<UINT8>("PCD.Get8", false, nullptr, T, 1); }
UINT16 EFIAPI Get16(UINTN T) { return GetNumber<UINT16>("PCD.Get16", false, nullptr, T, 2); }
UINT32 EFIAPI Get32(UINTN T) { return GetNumber<UINT32>("PCD.Get32", false, nullptr, T, 4); }
UINT64 EFIAPI Get64(UINTN T) { return GetNumber<UINT64>("PCD.Get64", false, nullptr, T, 8); }
VOID *EFIAPI GetPtr(UINTN T) { return GetPointer("PCD.GetPtr", false, nullptr, T); }
BOOLEAN EFIAPI GetBool(UINTN T) { return GetBoolean("PCD.GetBool", false, nullptr, T); }
UINTN EFIAPI GetSize(UINTN T) { return GetSizeOf("PCD.GetSize", false, nullptr, T); }
UINT8 EFIAPI Get8Ex(const EFI_GUID *G, UINTN T) { return GetNumber<UINT8>("PCD.Get8Ex", true, G, T, 1); }
UINT16 EFIAPI Get16Ex(const EFI_GUID *G, UINTN T) { return GetNumber<UINT16>("PCD.Get16Ex", true, G, T, 2); }
UINT32 EFIAPI Get32Ex(const EFI_GUID *G, UINTN T) { return GetNumber<UINT32>("PCD.Get32Ex", true, G, T, 4); }
UINT64 EFIAPI Get64Ex(const EFI_GUID *G, UINTN T) { return GetNumber<UINT64>("PCD.Get64Ex", true, G, T, 8); }
VOID *EFIAPI GetPtrEx(const EFI_GUID *G, UINTN T) { return GetPointer("PCD.GetPtrEx", true, G, T); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID *G, UINTN T) { return GetBoolean("PCD.GetBoolEx", true, G, T); }
UINTN EFIAPI GetSizeEx(const EFI_GUID *G, UINTN T) { return GetSizeOf("PCD.GetSizeEx", true, G, T); }
EFI_STATUS EFIAPI Set8(UINTN T, UINT8 V) { return SetNumber("PCD.Set8", false, nullptr, T, 1, V, false); }
EFI_STATUS EFIAPI Set16(UINTN T, UINT16 V) { return SetNumber("PCD.Set16", false, nullptr, T, 2, V, false); }
EFI_STATUS EFIAPI Set32(UINTN T, UINT32 V) { return SetNumber("PCD.Set32", false, nullptr, T, 4, V, false); }
EFI_STATUS EFIAPI Set64(UINTN T, UINT64 V) { return SetNumber("PCD.Set64", false, nullptr, T, 8, V, false); }
EFI_STATUS EFIAPI SetPtr(UINTN T, UINTN *S, VOID *B) { return SetPointer("PCD.SetPtr", false, nullptr, T, S, B); }
EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) {
  return SetNumber("PCD.SetBool", false, nullptr, T, 1, V ? 1 : 0, true);
}
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID *G, UINTN T, UINT8 V) {
  return SetNumber("PCD.Set8Ex", true, G, T, 1, V, false);
}
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID *G, UINTN T, UINT16 V) {
  return SetNumber("PCD.Set16Ex", true, G, T, 2, V, false);
}
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID *G, UINTN T, UINT32 V) {
  return SetNumber("PCD.Set32Ex", true, G, T, 4, V, false);
}
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID *G, UINTN T, UINT64 V) {
  return SetNumber("PCD.Set64Ex", true, G, T, 8, V, false);
}
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID *G, UINTN T, UINTN *S, VOID *B) {
  return SetPointer("PCD.SetPtrEx", true, G, T, S, B);
}
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID *G, UINTN T, BOOLEAN V) {
  return SetNumber("PCD.SetBoolEx", true, G, T, 1, V ? 1 : 0, true);
}
// Both protocols use the same callback list, so a function registered through one of them can be
// cancelled through the other.
EFI_STATUS EFIAPI PcdCallbackOnSet(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  return CallbackOnSet("PCD.CallbackOnSet", true, G, T, F);
}
EFI_STATUS EFIAPI PcdCancelCallback(const EFI_GUID *G, UINTN T, PCD_PROTOCOL_CALLBACK F) {
  return CallbackOnSet("PCD.CancelCallback", false, G, T, F);
}
EFI_STATUS EFIAPI PcdGetNextToken(const EFI_GUID *G, UINTN *T) { return NextToken("PCD.GetNextToken", G, T); }
EFI_STATUS EFIAPI PcdGetNextTokenSpace(const EFI_GUID **G) { return NextTokenSpace("PCD.GetNextTokenSpace", G); }

constexpr EFI_GUID kPcdGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kEfiPcdGuid = EFI_PCD_PROTOCOL_GUID;

}  // namespace

PcdDatabase::PcdDatabase(std::shared_ptr<PcdStore> Store) : mStore(std::move(Store)), mImpl(std::make_unique<Impl>()) {
  if (!mStore) {
    // Without a store the database gets an empty one of its own, so the rest of the code never
    // meets a null store.
    mStore = std::make_shared<PcdStore>();
  }
  mImpl->Store = mStore.get();
  for (const auto &[K, E] : mStore->mEntries) {
    Impl::Value V{E, nullptr, 0};
    // Persistent tokens carry on from the value the last boot left behind; the others start from
    // their default again.
    const std::vector<uint8_t> &Start = E.Lifetime == PcdLifetime::Persistent ? E.Saved : E.Default;
    Impl::Assign(V, Start.data(), Start.size());
    mImpl->Values.emplace(K, std::move(V));
  }
  // The outer loop keeps the order of definition, and the inner one admits a space only if a token
  // is still defined in it. The break adds the space once, however many tokens it has.
  for (const EFI_GUID &Space : mStore->mSpaces) {
    for (const auto &[K, E] : mStore->mEntries) {
      if (K.Named && GuidEquals(K.Space, Space)) {
        mImpl->Spaces.push_back(Space);
        break;
      }
    }
  }
  // The members are set by position, so the order must follow the protocol structure. Some
  // neighbours, such as the register and cancel callback functions, have the same signature, and
  // the compiler would not notice if they were swapped.
  mImpl->Pcd = PCD_PROTOCOL{SetSku,
                            Get8,
                            Get16,
                            Get32,
                            Get64,
                            GetPtr,
                            GetBool,
                            GetSize,
                            Get8Ex,
                            Get16Ex,
                            Get32Ex,
                            Get64Ex,
                            GetPtrEx,
                            GetBoolEx,
                            GetSizeEx,
                            Set8,
                            Set16,
                            Set32,
                            Set64,
                            SetPtr,
                            SetBool,
                            Set8Ex,
                            Set16Ex,
                            Set32Ex,
                            Set64Ex,
                            SetPtrEx,
                            SetBoolEx,
                            PcdCallbackOnSet,
                            PcdCancelCallback,
                            PcdGetNextToken,
                            PcdGetNextTokenSpace};
  // The same rule holds for this table: its order is that of EFI_PCD_PROTOCOL.
  mImpl->EfiPcd = EFI_PCD_PROTOCOL{
      EfiSetSku,  EfiGet8,    EfiGet16,         EfiGet32,          EfiGet64,        EfiGetPtr,
      EfiGetBool, EfiGetSize, EfiSet8,          EfiSet16,          EfiSet32,        EfiSet64,
      EfiSetPtr,  EfiSetBool, EfiCallbackOnSet, EfiCancelCallback, EfiGetNextToken, EfiGetNextTokenSpace};
}

PcdDatabase::~PcdDatabase() {
  if (mImpl->Installed) {
    EFI_STATUS Status = Uninstall();
    if (EFI_ERROR(Status)) {
      std::fprintf(stderr, "sim::PcdDatabase: uninstall at destruction failed (0x%llx)\n",
                   static_cast<unsigned long long>(Status));
      if (gInstalled == mImpl.get()) {
        // Even when the uninstall failed, gInstalled must not outlive the Impl it points to. A
        // caller that still reaches the protocol functions then gets their answers for no
        // installed database.
        gInstalled = nullptr;
      }
    }
  }
}

EFI_STATUS PcdDatabase::Install(EFI_BOOT_SERVICES *BootServices) {
  // Covers both a repeated call on this database and another database being installed at the
  // moment.
  if (mImpl->Installed || gInstalled != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  if (BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A null handle makes the boot service create a new one, which both protocols then share.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      BootServices->InstallMultipleProtocolInterfaces(&Handle, const_cast<EFI_GUID *>(&kPcdGuid), &mImpl->Pcd,
                                                      const_cast<EFI_GUID *>(&kEfiPcdGuid), &mImpl->EfiPcd, nullptr);
  if (EFI_ERROR(Status)) {
    // Nothing has been recorded yet, so after a failure the database counts as not installed and
    // Install may be called again.
    return Status;
  }
  mImpl->Bs = BootServices;
  mImpl->Handle = Handle;
  mImpl->Installed = true;
  gInstalled = mImpl.get();
  return EFI_SUCCESS;
}

EFI_STATUS PcdDatabase::Uninstall() {
  if (!mImpl->Installed) {
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status =
      mImpl->Bs->UninstallMultipleProtocolInterfaces(mImpl->Handle, const_cast<EFI_GUID *>(&kPcdGuid), &mImpl->Pcd,
                                                     const_cast<EFI_GUID *>(&kEfiPcdGuid), &mImpl->EfiPcd, nullptr);
  if (EFI_ERROR(Status)) {
    // On failure the database stays installed and gInstalled stays set, because the protocols may
    // still be in use.
    return Status;
  }
  mImpl->Installed = false;
  mImpl->Handle = nullptr;
  gInstalled = nullptr;
  return EFI_SUCCESS;
}

// Null before Install and again after a successful Uninstall.
EFI_HANDLE PcdDatabase::Handle() const { return mImpl->Handle; }
// The table can be fetched at any time, but its functions answer from gInstalled. Before Install a
// getter reads 0, FALSE or NULL, whatever this object holds.
PCD_PROTOCOL *PcdDatabase::Pcd() { return &mImpl->Pcd; }
EFI_PCD_PROTOCOL *PcdDatabase::EfiPcd() { return &mImpl->EfiPcd; }
UINTN PcdDatabase::Sku() const { return mImpl->Sku; }

// Looks straight into this database whether it is installed or not, and an absent token gives
// nullopt without a fault.
std::optional<uint64_t> PcdDatabase::Number(const EFI_GUID *Space, UINTN Token) const {
  Impl::Value *V = mImpl->Find(Space, Token);
  if (V == nullptr || V->Def.Type == PcdStore::Kind::Pointer) {
    return std::nullopt;
  }
  return BytesNumber(V->Data.get(), V->Size);
}

// Returns a copy of the value's bytes for any kind of token, so it stays good after the token is
// set again.
std::optional<std::vector<uint8_t>> PcdDatabase::Bytes(const EFI_GUID *Space, UINTN Token) const {
  Impl::Value *V = mImpl->Find(Space, Token);
  if (V == nullptr) {
    return std::nullopt;
  }
  return std::vector<uint8_t>(V->Data.get(), V->Data.get() + V->Size);
}

// Goes around the protocol path: read-only tokens can be changed and no callback runs. The value
// is cut to the token's width, so 0x1FF in a one-byte token becomes 0xFF.
bool PcdDatabase::SetNumber(const EFI_GUID *Space, UINTN Token, uint64_t Value) {
  Impl::Value *V = mImpl->Find(Space, Token);
  if (V == nullptr || V->Def.Type == PcdStore::Kind::Pointer) {
    return false;
  }
  const std::vector<uint8_t> Bytes = NumberBytes(Value, V->Def.Width);
  Impl::Assign(*V, Bytes.data(), Bytes.size());
  // A persistent token changed this way also reaches the store, and so the next database built on
  // it.
  mImpl->Persist(PcdStore::MakeKey(Space, Token), *V);
  return true;
}

// Takes pointer tokens only and, like SetNumber above, ignores the access mode and the callbacks.
bool PcdDatabase::SetBytes(const EFI_GUID *Space, UINTN Token, std::vector<uint8_t> Value) {
  Impl::Value *V = mImpl->Find(Space, Token);
  if (V == nullptr || V->Def.Type != PcdStore::Kind::Pointer) {
    return false;
  }
  Impl::Assign(*V, Value.data(), Value.size());
  mImpl->Persist(PcdStore::MakeKey(Space, Token), *V);
  return true;
}

}  // namespace sim
