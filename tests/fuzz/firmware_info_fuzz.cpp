// Fuzzes the firmware information block: the input becomes the block's
// first bytes in the simulated flash window, and every item is read with a
// fuzzed capacity. Checks: a known status, no write past the capacity, the
// buffer untouched unless the text was copied, a size need that agrees
// between calls, and no read outside the flash window.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "identity/firmware_info.h"
#include "platform/board_config.h"
#include "sim/devices/sim_bus.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint64_t kBlockOffset = FIRMWARE_INFO_BLOCK_ADDRESS - FLASH_WINDOW_BASE;
// The block's bytes that come from the input; the bytes behind them are
// NUL, so that texts end before the erased flash (the window's end is
// covered by the unit tests, one scan of it is too slow to fuzz).
constexpr size_t kFuzzedBytes = 0x280;
constexpr size_t kClearedBytes = 0x300;
constexpr CHAR16 kGuard = 0xA5A5;

using fuzz::Check;

struct Machine {
  sim::Bus Bus;
  std::shared_ptr<sim::MemoryRegion> Flash = Bus.MapFlash(FLASH_WINDOW_BASE, FLASH_WINDOW_SIZE);
};

EFI_STATUS Read(INT32 Item, UINTN Capacity, UINTN *Size, std::vector<CHAR16> &Buffer) {
  Buffer.assign(Capacity + 8, kGuard);
  *Size = Capacity;
  EFI_STATUS Status = GetFirmwareInfoString(Item, Size, Buffer.data());
  for (size_t I = Capacity; I < Buffer.size(); I++) {
    Check(Buffer[I] == kGuard);
  }
  if (Status == EFI_SUCCESS) {
    Check(*Size >= 1 && *Size <= Capacity);
    Check(Buffer[*Size - 1] == 0);
  } else {
    for (size_t I = 0; I < Capacity; I++) {
      Check(Buffer[I] == kGuard);
    }
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Check(*Size > Capacity);
    } else {
      Check(Status == EFI_NOT_FOUND);
      Check(*Size == Capacity);
    }
  }
  return Status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Length) {
  static Machine *Board = new Machine;
  FuzzedDataProvider Input(Data, Length);
  std::vector<uint8_t> Capacities = Input.ConsumeBytes<uint8_t>(9);
  Capacities.resize(9, 64);
  std::vector<uint8_t> Block = Input.ConsumeRemainingBytes<uint8_t>();
  if (Block.size() > kFuzzedBytes) {
    Block.resize(kFuzzedBytes);
  }

  uint8_t *Flash = Board->Flash->Bytes().data() + kBlockOffset;
  std::memset(Flash, 0, kClearedBytes);
  std::copy(Block.begin(), Block.end(), Flash);

  std::vector<CHAR16> Buffer;
  for (INT32 Item = 0; Item <= 8; Item++) {
    UINTN Size;
    EFI_STATUS Status = Read(Item, Capacities[Item], &Size, Buffer);
    if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
      // The need does not depend on the capacity offered.
      UINTN Need = Size;
      UINTN Again;
      Check(Read(Item, Need, &Again, Buffer) == EFI_SUCCESS && Again == Need);
      if (Need > 0) {
        Check(Read(Item, Need - 1, &Again, Buffer) == EFI_BUFFER_TOO_SMALL && Again == Need);
      }
    }
  }
  Check(Board->Bus.Unclaimed().empty());
  return 0;
}
