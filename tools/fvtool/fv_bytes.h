// Byte-level helpers of the firmware-image tool: bounds that cannot wrap,
// unaligned structure copies, the checksums of volumes, files and sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "uefi/firmware_volume.h"

namespace fvtool {

// Length bytes at Offset lie inside Size bytes.
inline bool Fits(size_t Size, size_t Offset, size_t Length) { return Length <= Size && Offset <= Size - Length; }

inline size_t AlignUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// The caller has checked Fits(Data.size(), Offset, sizeof(T)).
template <typename T>
T ReadStruct(std::span<const uint8_t> Data, size_t Offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  T Value;
  std::memcpy(&Value, Data.data() + Offset, sizeof Value);
  return Value;
}

template <typename T>
void WriteStruct(std::vector<uint8_t> &Data, size_t Offset, const T &Value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(Data.data() + Offset, &Value, sizeof Value);
}

template <typename T>
void AppendStruct(std::vector<uint8_t> &Data, const T &Value) {
  const size_t At = Data.size();
  Data.resize(At + sizeof Value);
  WriteStruct(Data, At, Value);
}

inline uint32_t Size24(const uint8_t (&Size)[3]) {
  return static_cast<uint32_t>(Size[0]) | static_cast<uint32_t>(Size[1]) << 8 | static_cast<uint32_t>(Size[2]) << 16;
}

inline void SetSize24(uint8_t (&Size)[3], uint32_t Value) {
  Size[0] = static_cast<uint8_t>(Value);
  Size[1] = static_cast<uint8_t>(Value >> 8);
  Size[2] = static_cast<uint8_t>(Value >> 16);
}

// Sum of the bytes, modulo 256.
inline uint8_t Checksum8(std::span<const uint8_t> Data) {
  uint8_t Sum = 0;
  for (uint8_t B : Data) Sum = static_cast<uint8_t>(Sum + B);
  return Sum;
}

// Sum of the little-endian 16-bit words, modulo 2^16 (a volume header has an
// even length).
inline uint16_t Checksum16(std::span<const uint8_t> Data) {
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Data.size(); I += 2) Sum = static_cast<uint16_t>(Sum + (Data[I] | Data[I + 1] << 8));
  return Sum;
}

// A file header sums to zero with its state and file checksum bytes taken as
// zero (both change after the header checksum is written).
inline uint8_t FileHeaderChecksum(std::span<const uint8_t> Header) {
  constexpr size_t kFileChecksum =
      offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + offsetof(EFI_FFS_INTEGRITY_CHECK, File);
  constexpr size_t kState = offsetof(EFI_FFS_FILE_HEADER, State);
  return static_cast<uint8_t>(Checksum8(Header) - Header[kFileChecksum] - Header[kState]);
}

inline bool AllBytes(std::span<const uint8_t> Data, uint8_t Value) {
  for (uint8_t B : Data) {
    if (B != Value) return false;
  }
  return true;
}

// The index of the first byte that is not Value, SIZE_MAX when there is none.
inline size_t FirstOther(std::span<const uint8_t> Data, uint8_t Value) {
  for (size_t I = 0; I < Data.size(); I++) {
    if (Data[I] != Value) return I;
  }
  return SIZE_MAX;
}

}  // namespace fvtool
