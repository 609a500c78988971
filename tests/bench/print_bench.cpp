// The print engine against the host C library on the same formats, in the
// same run. The engine's "x" is upper case, so the C side uses "X".
#include <benchmark/benchmark.h>

#include <cstdio>

#include "print/print.h"

namespace {

// Loops come in pairs that format the same values into a stack buffer, one with PrintToAsciiBuffer
// and one with snprintf, so a time of the engine has a C library time beside it. DoNotOptimize
// keeps the returned value alive and ClobberMemory makes the buffer's bytes count as used, which
// stops the compiler from dropping the work. The produced text is not checked here.
constexpr CHAR8 kName[] = "firmware-volume";

void BM_PrintDecimal(benchmark::State &State) {
  CHAR8 Buffer[64];
  // The value is below 2^31, so the int of the C twin holds the same ten digits.
  UINT64 Value = 1234567890;
  for (auto _ : State) {
    benchmark::DoNotOptimize(PrintToAsciiBuffer(Buffer, sizeof(Buffer), "%d", Value));
    benchmark::ClobberMemory();
  }
}
void BM_SnprintfDecimal(benchmark::State &State) {
  char Buffer[64];
  int Value = 1234567890;
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%d", Value));
    benchmark::ClobberMemory();
  }
}

void BM_PrintDate(benchmark::State &State) {
  CHAR8 Buffer[32];
  for (auto _ : State) {
    // The casts make each variadic argument 64 bits wide; a bare literal would be passed as an
    // int.
    benchmark::DoNotOptimize(PrintToAsciiBuffer(Buffer, sizeof(Buffer), "%02d/%02d/%04d", static_cast<UINT64>(5),
                                                static_cast<UINT64>(5), static_cast<UINT64>(2015)));
    benchmark::ClobberMemory();
  }
}
void BM_SnprintfDate(benchmark::State &State) {
  char Buffer[32];
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%02d/%02d/%04d", 5, 5, 2015));
    benchmark::ClobberMemory();
  }
}

void BM_PrintMixed(benchmark::State &State) {
  CHAR8 Buffer[128];
  for (auto _ : State) {
    // The cast turns -42 into its 64-bit two's complement form, which the signed conversion reads
    // back as a negative number.
    benchmark::DoNotOptimize(PrintToAsciiBuffer(Buffer, sizeof(Buffer), "%-20a|%08X|%+.6d|%lx\n", kName,
                                                static_cast<UINT64>(0xBEEF), static_cast<UINT64>(-42),
                                                0x0123456789ABCDEFull));
    benchmark::ClobberMemory();
  }
}
void BM_SnprintfMixed(benchmark::State &State) {
  char Buffer[128];
  for (auto _ : State) {
    // The C format spells out what the engine's says more briefly: %s for %a, %llX for %lx, and
    // \r\n for \n. Here %+.6d gives -000042.
    benchmark::DoNotOptimize(
        std::snprintf(Buffer, sizeof(Buffer), "%-20s|%08X|%+.6d|%llX\r\n", kName, 0xBEEFu, -42, 0x0123456789ABCDEFull));
    benchmark::ClobberMemory();
  }
}

// A GUID: once a second pass of the engine, now written in its fixed shape.
void BM_PrintGuid(benchmark::State &State) {
  const EFI_GUID Guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  CHAR8 Buffer[64];
  for (auto _ : State) {
    // %g takes the GUID's address, while the C twin passes eleven separate fields for the same 36
    // characters.
    benchmark::DoNotOptimize(PrintToAsciiBuffer(Buffer, sizeof(Buffer), "%g", &Guid));
    benchmark::ClobberMemory();
  }
}
void BM_SnprintfGuid(benchmark::State &State) {
  const EFI_GUID Guid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  char Buffer[64];
  for (auto _ : State) {
    benchmark::DoNotOptimize(std::snprintf(Buffer, sizeof(Buffer), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                                           Guid.Data1, Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1],
                                           Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                                           Guid.Data4[7]));
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Registration order is run order, so each pair is reported on neighbouring lines.
BENCHMARK(BM_PrintDecimal);
BENCHMARK(BM_SnprintfDecimal);
BENCHMARK(BM_PrintDate);
BENCHMARK(BM_SnprintfDate);
BENCHMARK(BM_PrintMixed);
BENCHMARK(BM_SnprintfMixed);
BENCHMARK(BM_PrintGuid);
BENCHMARK(BM_SnprintfGuid);
