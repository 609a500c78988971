// Board data for the driver under test. OVMF's PCD services know nothing of
// this board's tokens and answer them with unrelated values, and the driver
// must never write the firmware's own PCDs. While a test runs, the harness
// puts tables of its own in place of the interfaces of PCD_PROTOCOL and
// EFI_PCD_PROTOCOL:
//   - tokens listed in the board database are served from it; a listed token
//     accepts writes only when marked writable and of its own width;
//   - any other token of an owned token space reads as absent (0, NULL,
//     size 0) and refuses writes;
//   - any other token elsewhere is read from the firmware's originals, and
//     every write to it is refused (or, with ForwardWrites, passed on to the
//     firmware and counted);
//   - GetNextToken of a space the board does not own walks the firmware's
//     tokens and the board's rows of that space together, in ascending order;
//   - every refusal is counted, so a check can tell that the driver tried.
// Later checks extend the database by adding rows.
#pragma once

#include "uefi/uefi.h"

struct BOARD_PCD_TOKEN {
  const EFI_GUID *TokenSpace;  // NULL: the default token space
  UINTN TokenNumber;
  UINTN Size;  // 1, 2, 4 or 8 for numbers (1 for booleans); current byte count for pointer values
  BOOLEAN IsPointer;
  BOOLEAN Writable;
  UINT64 Value;   // numbers and booleans
  UINT8 *Data;    // pointer values: MaxSize bytes of room
  UINTN MaxSize;  // pointer values: the most a SetPtr may store
};

struct BOARD_PCD_DATABASE {
  BOARD_PCD_TOKEN *Tokens;
  UINTN TokenCount;
  const EFI_GUID *const *OwnedSpaces;
  UINTN OwnedSpaceCount;
  // FALSE at boot-manager time (the harness): foreign writes are refused.
  // TRUE in the DXE phase (the board driver), where the firmware's own
  // drivers still set their PCDs through whatever interface they find.
  BOOLEAN ForwardWrites = FALSE;
  // Called for every forwarded write before it is made; may be NULL.
  VOID (*OnForwardedWrite)(const EFI_GUID *Space, UINTN Token) = nullptr;
};

struct BOARD_PCD_COUNTERS {
  UINTN BoardReads;
  UINTN BoardWrites;
  UINTN ForwardedReads;
  UINTN RefusedWrites;
  UINTN ForwardedWrites;
};

// EFI_SUCCESS: both protocols now answer from Database (kept by reference).
// EFI_ALREADY_STARTED: already installed. Otherwise the failing boot
// service's status, with whatever had been replaced put back.
EFI_STATUS BoardPcdInstall(BOARD_PCD_DATABASE *Database);
// Puts the firmware's interfaces back. EFI_NOT_STARTED when not installed;
// the failing boot service's status otherwise.
EFI_STATUS BoardPcdRestore();

BOARD_PCD_COUNTERS *BoardPcdCounters();
// The firmware's own interfaces as found at install; NULL when absent.
const PCD_PROTOCOL *BoardPcdFirmwarePcd();
const EFI_PCD_PROTOCOL *BoardPcdFirmwarePiPcd();
// The harness's replacement tables.
const PCD_PROTOCOL *BoardPcdTable();
const EFI_PCD_PROTOCOL *BoardPcdPiTable();
