// Fuzzes the print engine's format strings and numeric arguments. Pointer
// conversions get only objects made here (or NULL), so the engine never
// sees a pointer it may not read. Checks: nothing is written outside the
// buffer, the result is always terminated, and a smaller buffer yields a
// prefix of what a larger one holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "print/print.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kSlots = 32;
constexpr size_t kGuardSize = 32;
constexpr uint8_t kGuard = 0xC3;
constexpr size_t kLargeSize = 4096;

using fuzz::Check;

UINTN Print(CHAR8 *Buffer, UINTN Size, const char *Format, const std::array<UINT64, kSlots> &A) {
  return PrintToAsciiBuffer(Buffer, Size, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7], A[8], A[9], A[10],
                            A[11], A[12], A[13], A[14], A[15], A[16], A[17], A[18], A[19], A[20], A[21], A[22], A[23],
                            A[24], A[25], A[26], A[27], A[28], A[29], A[30], A[31]);
}

// Prints into a buffer with guard bytes on both sides and checks them.
std::string PrintGuarded(UINTN Size, const char *Format, const std::array<UINT64, kSlots> &Slots, UINTN *Count) {
  std::vector<uint8_t> Storage(Size + 2 * kGuardSize, kGuard);
  CHAR8 *Buffer = reinterpret_cast<CHAR8 *>(Storage.data() + kGuardSize);
  *Count = Print(Buffer, Size, Format, Slots);
  for (size_t I = 0; I < kGuardSize; I++) {
    Check(Storage[I] == kGuard);
    Check(Storage[kGuardSize + Size + I] == kGuard);
  }
  if (Size == 0) {
    Check(*Count == 0);
    for (size_t I = 0; I < kGuardSize; I++) {
      Check(Storage[kGuardSize + I] == kGuard);
    }
    return {};
  }
  Check(*Count < Size);
  Check(Buffer[*Count] == '\0');
  return std::string(Buffer, *Count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Length) {
  FuzzedDataProvider Input(Data, Length);
  UINTN Size = Input.ConsumeIntegralInRange<UINTN>(0, 300);
  std::string Format = Input.ConsumeRandomLengthString(512);
  Format.resize(std::strlen(Format.c_str()));

  // Objects for pointer conversions, their contents fuzzed as well.
  std::string Ascii = Input.ConsumeRandomLengthString(64);
  std::u16string Wide;
  for (size_t Count = Input.ConsumeIntegralInRange<size_t>(0, 32); Count > 0; Count--) {
    Wide.push_back(Input.ConsumeIntegral<CHAR16>());
  }
  EFI_GUID Guid;
  EFI_TIME Time;
  Input.ConsumeData(&Guid, sizeof(Guid));
  Input.ConsumeData(&Time, sizeof(Time));

  // Walk the directives as the engine does, to know which slot each one
  // reads and whether it is a pointer; the format is cut before the first
  // directive that would need more slots than there are.
  std::array<UINT64, kSlots> Slots{};
  size_t Used = 0;
  bool Full = false;
  auto Numeric = [&]() {
    if (Used == kSlots) {
      Full = true;
      return;
    }
    Slots[Used++] = Input.ConsumeIntegral<UINT64>();
  };
  auto Pointer = [&](const void *Object) {
    if (Used == kSlots) {
      Full = true;
      return;
    }
    bool Null = Input.ConsumeIntegralInRange<int>(0, 7) == 0;
    Slots[Used++] = Null ? 0 : static_cast<UINT64>(reinterpret_cast<uintptr_t>(Object));
  };
  for (size_t I = 0; I < Format.size() && !Full;) {
    if (Format[I] != '%') {
      I++;
      continue;
    }
    size_t Start = I++;
    while (I < Format.size() && std::strchr("-+ ,.*0123456789lL", Format[I]) != nullptr) {
      if (Format[I] == '*') {
        Numeric();
      }
      I++;
    }
    if (I < Format.size()) {
      switch (Format[I]) {
        case 'd':
        case 'x':
        case 'X':
        case 'p':
        case 'c':
        case 'r':
          Numeric();
          break;
        case 'a':
          Pointer(Ascii.c_str());
          break;
        case 's':
        case 'S':
          Pointer(Wide.c_str());
          break;
        case 'g':
          Pointer(&Guid);
          break;
        case 't':
          Pointer(&Time);
          break;
        default:
          break;
      }
      I++;
    }
    if (Full) {
      Format.resize(Start);
    }
  }

  UINTN Count;
  std::string Text = PrintGuarded(Size, Format.c_str(), Slots, &Count);
  UINTN LargeCount;
  std::string Large = PrintGuarded(kLargeSize, Format.c_str(), Slots, &LargeCount);
  Check(Large.compare(0, Text.size(), Text) == 0);
  if (Size != 0) {
    Check(Count == std::min<UINTN>(Size - 1, LargeCount));
  }
  return 0;
}
