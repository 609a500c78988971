// Fuzzes the flash candidate records: the input becomes the part record, the
// access record and both info blocks of one candidate (any size, any bytes)
// in the simulated PCD database, and the selection runs over it on the stock
// board. Checks: no overrun (the sanitizers), a selected candidate only of a
// known type with its recorded size, info blocks cut or zero-filled, and a
// published descriptor only for a type that reached identification.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/driver_globals.h"
#include "entry/entry.h"
#include "flash/flash_device.h"
#include "flash/flash_internal.h"
#include "flash/spi_access.h"
#include "flash/spi_controller.h"
#include "platform/board_config.h"
#include "sim/board/board.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const EFI_GUID kPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
const EFI_GUID kAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
const EFI_GUID kInfoASpace = FLASH_INFO_A_TOKEN_SPACE_GUID;
const EFI_GUID kInfoBSpace = FLASH_INFO_B_TOKEN_SPACE_GUID;
constexpr UINTN kToken = 1;

using fuzz::Check;

// One board for the whole run: the candidate's values change per input.
sim::Board &TheBoard() {
  static sim::Board *Board = [] {
    auto Store = std::make_shared<sim::PcdStore>();
    Store->DefineNumber(nullptr, 154, 4, 0, sim::PcdAccess::ReadWrite, sim::PcdLifetime::Persistent);
    for (const EFI_GUID *Space : {&kPartSpace, &kAccessSpace, &kInfoASpace, &kInfoBSpace}) {
      Store->DefinePointer(Space, kToken, {});
    }
    sim::BoardOptions Options;
    Options.pcd = Store;
    auto *B = new sim::Board(Options);
    // A stuck wait ends after a few polls instead of millions.
    B->Machine().SetPauseNs(500'000'000);
    // No access trace: over millions of inputs it would fill the memory.
    B->Machine().EnableLog(false);
    // A fuzzed address may point at nothing; that is the input's business.
    B->Machine().AllowUndecoded(true);
    StoreServiceTables(B->Fw().FirmwareImageHandle(), B->Fw().SystemTable());
    mSpiBase = 0xFED1F800;
    return B;
  }();
  return *Board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  sim::Board &Board = TheBoard();
  FuzzedDataProvider In(Data, Size);
  const std::vector<uint8_t> Part = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 40));
  std::vector<uint8_t> Access = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 80));
  // The platform's records put a mapped part's command addresses in its
  // flash window; a fuzzed one elsewhere would only reprogram the chipset
  // (the LPC bridge's RCBA, say) under the board's feet.
  if (!Part.empty() && Part[0] <= 2) {
    for (size_t Offset = 4; Offset + 8 <= Access.size() && Offset <= 20; Offset += 8) {
      UINT64 Address = 0;
      std::memcpy(&Address, &Access[Offset], 8);
      Address = FLASH_MAPPED_WINDOW_BASE + Address % (0x100000000ull - FLASH_MAPPED_WINDOW_BASE);
      std::memcpy(&Access[Offset], &Address, 8);
    }
  }
  const std::vector<uint8_t> InfoA = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 48));
  const UINT32 Remembered = In.ConsumeBool() ? kToken : 0;
  const std::vector<uint8_t> InfoB = In.ConsumeRemainingBytes<uint8_t>();
  Board.Pcd().SetBytes(&kPartSpace, kToken, Part);
  Board.Pcd().SetBytes(&kAccessSpace, kToken, Access);
  Board.Pcd().SetBytes(&kInfoASpace, kToken, InfoA);
  Board.Pcd().SetBytes(&kInfoBSpace, kToken, InfoB);
  Board.Pcd().SetNumber(nullptr, 154, Remembered);
  mFlashDescriptor = nullptr;
  // Each input is a load of its own: a controller an earlier one gave up on
  // is waited on again.
  mSpiTimedOut = FALSE;

  FLASH_CANDIDATE *Found = SelectFlashDevice();
  if (Found != nullptr) {
    Check(Part.size() <= 16 && Found->Size == Part.size() + 12);
    Check(Found->Part.Type <= 3);
    Check(Access.size() <= (Found->Part.Type == 3 ? 48u : 32u));
    const size_t CutA = InfoA.size() < 32 ? InfoA.size() : 32;
    Check(CutA == 0 || std::memcmp(Found->InfoBlockA, InfoA.data(), CutA) == 0);
    for (size_t I = CutA; I < 32; I++) {
      Check(Found->InfoBlockA[I] == 0);
    }
    Check(*Board.Pcd().Number(nullptr, 154) == kToken);
  } else {
    Check(*Board.Pcd().Number(nullptr, 154) == 0);
  }
  if (mFlashDescriptor != nullptr) {
    Check(!Part.empty() && Part.size() <= 16 && Part[0] <= 3);
    Check(mFlashDescriptor->SubRecord != nullptr);
  }
  Board.Fw().ClearCallLog();
  // Fuzzed addresses may point at nothing; that is the input's business.
  Board.Machine().ClearUnclaimed();
  if (!Board.Fw().Faults().empty()) {
    std::fprintf(stderr, "%s\n", Board.Fw().FaultReport().c_str());
    std::abort();
  }
  return 0;
}
