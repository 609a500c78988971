// The platform's dynamic PCD database behind PCD_PROTOCOL and
// EFI_PCD_PROTOCOL.
//
// A PcdStore is the board's PCD storage: the token definitions with their
// defaults, and the values of persistent tokens as the last boot left them.
// It outlives one Board and Firmware; hand the same store to the next Board
// to boot the same machine again. A PcdDatabase is one boot's view of a
// store: it starts with the store's values (persistent tokens as last
// written, the others at their defaults) and writes persistent tokens through
// to the store.
//
// Behaviour a caller sees (every member goes through sim::ServiceCall, named
// "PCD.<member>" for PCD_PROTOCOL and "EfiPcd.<member>" for
// EFI_PCD_PROTOCOL, at most TPL_NOTIFY, refused after ExitBootServices):
//   - a token that is not defined is answered as OVMF answers it: Get* an
//     arbitrary value, GetPtr a non-NULL pointer to arbitrary bytes, GetSize
//     an arbitrary size (below 64 KiB; on OVMF the Ex form never returns),
//     each answer changing with what was asked before; Set* EFI_NOT_FOUND.
//     Every such call records an AbsentPcdToken fault: a caller confirms a
//     token with GetNextToken before it reads, sizes or writes it;
//   - Get8/16/32/64/Bool of a defined token of another width, and any Get or
//     Set of a token space given as NULL, is a caller error (a CallerError
//     fault; the call reads 0 or returns EFI_INVALID_PARAMETER);
//   - GetSize is the width of a number (1 for a boolean) or the current byte
//     count of a pointer value; GetPtr points at the value's bytes (for a
//     number, at its little-endian bytes) and stays valid until that token is
//     written again;
//   - Set: EFI_INVALID_PARAMETER for a width that is not the token's
//     (SetPtr: more than the token's maximum size, which is written back to
//     *SizeOfValue), EFI_WRITE_PROTECTED for a read-only token; callbacks
//     registered on the token run with the new data before it is stored;
//   - GetNextToken walks a space in ascending token order: 0 gives the first
//     token; after the last, and for an empty or unknown space, *TokenNumber
//     becomes 0 with EFI_NOT_FOUND; a token that is not in the space gives
//     EFI_NOT_FOUND and leaves *TokenNumber as it was (all three as OVMF
//     answers). A NULL space is the default one;
//   - GetNextTokenSpace walks the named spaces in the order they were first
//     defined: NULL gives the first, the last gives EFI_NOT_FOUND with *Guid
//     set to NULL, an unknown one EFI_NOT_FOUND.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "uefi/protocol/pcd.h"
#include "uefi/uefi.h"

namespace sim {

enum class PcdAccess { ReadWrite, ReadOnly };

// Survives from one boot to the next only when Persistent.
enum class PcdLifetime { Volatile, Persistent };

class PcdStore {
 public:
  PcdStore() = default;
  PcdStore(const PcdStore &) = delete;
  PcdStore &operator=(const PcdStore &) = delete;

  // Space nullptr is the default token space. Width is 1, 2, 4 or 8; Boolean
  // tokens are 1 byte wide and read TRUE for any non-zero value. Defining a
  // token again replaces it.
  void DefineNumber(const EFI_GUID *Space, UINTN Token, unsigned Width, uint64_t Default,
                    PcdAccess Access = PcdAccess::ReadWrite, PcdLifetime Lifetime = PcdLifetime::Volatile);
  void DefineBoolean(const EFI_GUID *Space, UINTN Token, bool Default, PcdAccess Access = PcdAccess::ReadWrite,
                     PcdLifetime Lifetime = PcdLifetime::Volatile);
  // MaxSize is the most a SetPtr may store; at least the default's size.
  void DefinePointer(const EFI_GUID *Space, UINTN Token, std::vector<uint8_t> Default, size_t MaxSize = 0,
                     PcdAccess Access = PcdAccess::ReadOnly, PcdLifetime Lifetime = PcdLifetime::Volatile);
  void Remove(const EFI_GUID *Space, UINTN Token);

  // What the next boot starts with (persistent tokens as last written).
  bool Defined(const EFI_GUID *Space, UINTN Token) const;
  std::optional<uint64_t> Number(const EFI_GUID *Space, UINTN Token) const;
  std::optional<std::vector<uint8_t>> Bytes(const EFI_GUID *Space, UINTN Token) const;

  struct Key {
    bool Named;
    EFI_GUID Space;
    UINTN Token;
    bool operator<(const Key &Other) const;
  };
  enum class Kind { Number, Boolean, Pointer };
  struct Entry {
    Kind Type;
    unsigned Width;  // numbers; 1 for booleans
    size_t MaxSize;  // pointers
    PcdAccess Access;
    PcdLifetime Lifetime;
    std::vector<uint8_t> Default;  // little-endian bytes of a number
    std::vector<uint8_t> Saved;    // persistent tokens: the last value written
  };
  static Key MakeKey(const EFI_GUID *Space, UINTN Token);

 private:
  friend class PcdDatabase;
  void Define(const EFI_GUID *Space, UINTN Token, Entry E);
  std::map<Key, Entry> mEntries;
  // Named spaces in the order they were first defined.
  std::vector<EFI_GUID> mSpaces;
};

class PcdDatabase {
 public:
  explicit PcdDatabase(std::shared_ptr<PcdStore> Store);
  ~PcdDatabase();  // uninstalls if still installed; must go before the firmware does
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  // Both protocols on one new handle. Only one database may be installed at
  // a time (the members carry no This pointer).
  //   EFI_ALREADY_STARTED  this or another database is installed
  //   other                the status of InstallMultipleProtocolInterfaces
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  EFI_STATUS Uninstall();  // EFI_NOT_STARTED when not installed
  EFI_HANDLE Handle() const;
  PCD_PROTOCOL *Pcd();
  EFI_PCD_PROTOCOL *EfiPcd();
  PcdStore &Store() { return *mStore; }

  // ---- test-side access (no call log, no faults) ----
  std::optional<uint64_t> Number(const EFI_GUID *Space, UINTN Token) const;
  std::optional<std::vector<uint8_t>> Bytes(const EFI_GUID *Space, UINTN Token) const;
  // Changes a defined token's value in this boot (and in the store when
  // persistent) whatever its access; false when undefined or of another kind.
  bool SetNumber(const EFI_GUID *Space, UINTN Token, uint64_t Value);
  bool SetBytes(const EFI_GUID *Space, UINTN Token, std::vector<uint8_t> Value);
  UINTN Sku() const;

  struct Impl;

 private:
  std::shared_ptr<PcdStore> mStore;
  std::unique_ptr<Impl> mImpl;
};

}  // namespace sim
