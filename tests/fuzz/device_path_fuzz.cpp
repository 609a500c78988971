// Device paths from outside: with the buffer's size as the limit, the
// well-formedness check must stay inside the buffer, and a path it accepts
// must measure no larger than the buffer. An accepted path is then cloned,
// joined to itself and given a file node, as the driver does with a volume's
// path: each result is well-formed, has the size the parts give, keeps the
// parts' bytes, and is freed without a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launch/device_path.h"
#include "core/driver_globals.h"
#include "entry/entry.h"
#include "core/primitives.h"
#include "sim/board/board.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Check;

sim::Board &TheBoard() {
  static sim::Board *Board = [] {
    auto *B = new sim::Board(sim::BoardOptions{});
    StoreServiceTables(B->Fw().FirmwareImageHandle(), B->Fw().SystemTable());
    return B;
  }();
  return *Board;
}

// Frees a path the driver built and checks it is what it should be.
void CheckBuilt(EFI_DEVICE_PATH_PROTOCOL *Built, UINTN Expected, const uint8_t *Head, UINTN HeadSize) {
  if (Built == nullptr) {
    return;  // only when the result would be too long to walk
  }
  Check(PathByteSize(Built) == Expected);
  Check(PathIsWellFormed(Built, Expected));
  Check(std::memcmp(Built, Head, HeadSize) == 0);
  Check(TheBoard().Fw().IsLivePool(Built));
  PoolRelease(Built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  // An exact-size heap copy, so any read past the end is caught.
  std::vector<uint8_t> path(data, data + size);
  auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  if (!PathIsWellFormed(p, size)) {
    return 0;
  }
  UINTN measured = PathByteSize(p);
  if (measured < 4 || measured > size) {
    abort();
  }
  sim::Board &Board = TheBoard();
  const size_t Live = Board.Fw().LiveAllocations().size();
  const UINTN Body = measured - 4;

  EFI_DEVICE_PATH_PROTOCOL *Clone = PathClone(p);
  Check(Clone != nullptr);
  CheckBuilt(Clone, measured, path.data(), measured);

  EFI_DEVICE_PATH_PROTOCOL *Twice = PathJoin(p, p);
  if (Twice != nullptr) {
    Check(std::memcmp(reinterpret_cast<uint8_t *>(Twice) + Body, path.data(), measured) == 0);
  }
  CheckBuilt(Twice, Body + measured, path.data(), Body);

  // The file node the driver appends: type 4, subtype 4, the name and its
  // NUL, then the end node.
  static const CHAR16 kName[] = u"biosupdatepkg.efi";
  static const uint8_t kEnd[4] = {0x7F, 0xFF, 4, 0};
  std::vector<uint8_t> File = {4, 4, 4 + sizeof(kName), 0};
  File.insert(File.end(), reinterpret_cast<const uint8_t *>(kName),
              reinterpret_cast<const uint8_t *>(kName) + sizeof(kName));
  File.insert(File.end(), kEnd, kEnd + 4);
  EFI_DEVICE_PATH_PROTOCOL *WithFile = PathJoin(p, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(File.data()));
  if (WithFile != nullptr) {
    Check(std::memcmp(reinterpret_cast<uint8_t *>(WithFile) + Body, File.data(), File.size()) == 0);
  }
  CheckBuilt(WithFile, Body + File.size(), path.data(), Body);

  Check(Board.Fw().LiveAllocations().size() == Live);
  Board.Fw().ClearCallLog();
  if (!Board.Fw().Faults().empty()) {
    std::fprintf(stderr, "%s\n", Board.Fw().FaultReport().c_str());
    std::abort();
  }
  return 0;
}
