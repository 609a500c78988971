// PE32+ parsing for the simulated loader and SHA-256 for host-binding keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/uefi_core/firmware.h"

namespace sim::detail {

inline constexpr uint64_t kMaxImageBytes = 64ull << 20;

struct PeSection {
  uint32_t VirtualAddress, VirtualSize, RawPointer, RawSize;
};
struct PeImage {
  uint16_t Machine = 0, Subsystem = 0;
  uint32_t SizeOfImage = 0, SizeOfHeaders = 0, EntryPoint = 0;
  std::vector<PeSection> Sections;
};

// The checks a loader makes before it maps an image:
//   EFI_LOAD_ERROR   the bytes are not a well-formed PE32+ image
//   EFI_UNSUPPORTED  a well-formed image of another machine or subsystem
EFI_STATUS CheckPe(const std::vector<uint8_t> &File, PeImage *Out);

// FIPS 180-4 SHA-256 of the bytes, as lower-case hex.
std::string Sha256Hex(const uint8_t *Data, size_t Size);
// The host-binding key of a PE file: its digest and its size.
std::string BindingKey(const std::vector<uint8_t> &Bytes);

}  // namespace sim::detail
