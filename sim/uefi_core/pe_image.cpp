// PE32+ files as a loader sees them, and the SHA-256 digest that keys host
// bindings of PE images.
#include "sim/uefi_core/pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace detail {
namespace {

// Validates PE32+ files before they are loaded, builds minimal ones, and derives a key from a
// file's contents. CheckPe works from the DOS header through the COFF and optional headers to the
// section table, and proves each range lies in the file before reading it. BuildPeImage writes the
// same fields at the same offsets, so a change to the layout in one has to be matched in the
// other. Both use the byte helpers here, which handle little-endian values at any alignment on any
// host.
uint16_t Rd16(const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Rd32(const uint8_t *P) {
  return uint32_t{P[0]} | (uint32_t{P[1]} << 8) | (uint32_t{P[2]} << 16) | (uint32_t{P[3]} << 24);
}
void Wr16(uint8_t *P, uint16_t V) { P[0] = static_cast<uint8_t>(V), P[1] = static_cast<uint8_t>(V >> 8); }
void Wr32(uint8_t *P, uint32_t V) {
  for (int N = 0; N < 4; N++) {
    P[N] = static_cast<uint8_t>(V >> (8 * N));
  }
}

constexpr uint32_t kCoffHeaderBytes = 20;
// Also the smallest optional header CheckPe accepts, which is what makes its fixed-offset reads up
// to byte 111 valid.
constexpr uint32_t kOptionalDirectoriesOffset = 112;  // PE32+: data directories follow NumberOfRvaAndSizes
constexpr uint32_t kSectionHeaderBytes = 40;

}  // namespace

std::string Sha256Hex(const uint8_t *Data, size_t Size) {
  static const uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // N must be from 1 to 31, since a shift by 32 is undefined for a 32-bit value.
  auto Rotr = [](uint32_t X, int N) { return (X >> N) | (X << (32 - N)); };
  std::vector<uint8_t> Message(Data, Data + Size);
  Message.push_back(0x80);
  // Leaves exactly 8 bytes of the last block for the length. A 3-byte input becomes 4 bytes with
  // the marker, is padded to 56 and ends as one 64-byte block. A 56-byte input no longer fits in
  // one and takes two.
  while (Message.size() % 64 != 56) {
    Message.push_back(0);
  }
  const uint64_t Bits = static_cast<uint64_t>(Size) * 8;
  // The length is counted in bits and stored high byte first, so a 3-byte input ends in seven zero
  // bytes and 0x18.
  for (int Shift = 56; Shift >= 0; Shift -= 8) {
    Message.push_back(static_cast<uint8_t>(Bits >> Shift));
  }
  for (size_t Block = 0; Block < Message.size(); Block += 64) {
    uint32_t W[64];
    for (int T = 0; T < 16; T++) {
      // Message words are big-endian, unlike the PE fields, so Rd32 cannot be used here.
      W[T] = (uint32_t{Message[Block + 4 * T]} << 24) | (uint32_t{Message[Block + 4 * T + 1]} << 16) |
             (uint32_t{Message[Block + 4 * T + 2]} << 8) | uint32_t{Message[Block + 4 * T + 3]};
    }
    for (int T = 16; T < 64; T++) {
      const uint32_t S0 = Rotr(W[T - 15], 7) ^ Rotr(W[T - 15], 18) ^ (W[T - 15] >> 3);
      const uint32_t S1 = Rotr(W[T - 2], 17) ^ Rotr(W[T - 2], 19) ^ (W[T - 2] >> 10);
      W[T] = W[T - 16] + S0 + W[T - 7] + S1;
    }
    uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], Hh = H[7];
    for (int T = 0; T < 64; T++) {
      const uint32_t T1 = Hh + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + K[T] + W[T];
      const uint32_t T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
      // The order of these moves matters: each variable must be copied onward before it is
      // overwritten. All sums wrap modulo 2^32, as the algorithm requires.
      Hh = G;
      G = F;
      F = E;
      E = D + T1;
      D = C;
      C = B;
      B = A;
      A = T1 + T2;
    }
    H[0] += A, H[1] += B, H[2] += C, H[3] += D, H[4] += E, H[5] += F, H[6] += G, H[7] += Hh;
  }
  char Text[65];
  for (int N = 0; N < 8; N++) {
    // Each call writes 8 digits and a null, and the next call overwrites that null. The last one
    // lands in Text[64], hence the 65 bytes.
    std::snprintf(Text + 8 * N, 9, "%08x", H[N]);
  }
  return Text;
}

// The key is 64 hex digits, a colon and the decimal size, so changing a single byte of the file
// gives a different key.
std::string BindingKey(const std::vector<uint8_t> &Bytes) {
  return Sha256Hex(Bytes.data(), Bytes.size()) + ":" + std::to_string(Bytes.size());
}

// Out is filled in as the checks proceed, so its contents count only when EFI_SUCCESS is returned.
// Sections are appended without clearing the vector first, so pass a fresh PeImage.
EFI_STATUS CheckPe(const std::vector<uint8_t> &File, PeImage *Out) {
  const uint8_t *B = File.data();
  const uint64_t N = File.size();
  if (N < 64 || B[0] != 'M' || B[1] != 'Z') {
    return EFI_LOAD_ERROR;
  }
  const uint32_t PeOffset = Rd32(B + 0x3C);
  // Comparing PeOffset with N first keeps the unsigned subtraction from wrapping. The same pattern
  // of testing one value and then subtracting it guards the section checks below.
  if (PeOffset > N || N - PeOffset < 4 + kCoffHeaderBytes) {
    return EFI_LOAD_ERROR;
  }
  if (std::memcmp(B + PeOffset, "PE\0\0", 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  const uint8_t *Coff = B + PeOffset + 4;
  Out->Machine = Rd16(Coff);
  const uint16_t SectionCount = Rd16(Coff + 2);
  const uint16_t OptionalBytes = Rd16(Coff + 16);
  // Tested before the optional header, whose layout depends on the machine. A file for another
  // machine thus yields EFI_UNSUPPORTED even if its later headers are malformed.
  if (Out->Machine != kPeMachineX64) {
    return EFI_UNSUPPORTED;
  }
  const uint64_t OptionalOffset = uint64_t{PeOffset} + 4 + kCoffHeaderBytes;
  if (OptionalBytes < kOptionalDirectoriesOffset || OptionalBytes > N - OptionalOffset) {
    return EFI_LOAD_ERROR;
  }
  const uint8_t *Opt = B + OptionalOffset;
  if (Rd16(Opt) != 0x20B) {
    return EFI_LOAD_ERROR;  // an x64 image must carry the PE32+ optional header
  }
  const uint32_t Directories = Rd32(Opt + 108);
  // The directory count must fit in the declared header size. With 240 bytes, (240 - 112) / 8
  // allows 16 directories.
  if (Directories > (OptionalBytes - kOptionalDirectoriesOffset) / 8) {
    return EFI_LOAD_ERROR;
  }
  Out->EntryPoint = Rd32(Opt + 16);
  Out->SizeOfImage = Rd32(Opt + 56);
  Out->SizeOfHeaders = Rd32(Opt + 60);
  Out->Subsystem = Rd16(Opt + 68);
  if (Out->Subsystem != kPeSubsystemApplication && Out->Subsystem != kPeSubsystemBootServiceDriver &&
      Out->Subsystem != kPeSubsystemRuntimeDriver) {
    return EFI_UNSUPPORTED;
  }
  if (Out->SizeOfImage == 0 || Out->SizeOfImage > kMaxImageBytes || Out->SizeOfHeaders > Out->SizeOfImage ||
      Out->SizeOfHeaders > N || Out->EntryPoint >= Out->SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  const uint64_t SectionTable = OptionalOffset + OptionalBytes;
  if (uint64_t{SectionCount} * kSectionHeaderBytes > N - SectionTable) {
    return EFI_LOAD_ERROR;
  }
  for (uint16_t S = 0; S < SectionCount; S++) {
    const uint8_t *H = B + SectionTable + uint64_t{S} * kSectionHeaderBytes;
    // The struct's order differs from the file's: address, virtual size, raw pointer, raw size are
    // read from offsets 12, 8, 20 and 16.
    PeSection Section{Rd32(H + 12), Rd32(H + 8), Rd32(H + 20), Rd32(H + 16)};
    if (Section.RawSize > N || Section.RawPointer > N - Section.RawSize) {
      return EFI_LOAD_ERROR;
    }
    // Uses the larger of the two sizes, so the section fits the image whether a loader goes by its
    // memory size or copies all of its raw data.
    const uint32_t Span = std::max(Section.VirtualSize, Section.RawSize);
    if (Span > Out->SizeOfImage || Section.VirtualAddress > Out->SizeOfImage - Span) {
      return EFI_LOAD_ERROR;
    }
    Out->Sections.push_back(Section);
  }
  return EFI_SUCCESS;
}

}  // namespace detail

// Machine and Subsystem are written unchecked, so a test can also build images that CheckPe
// refuses. A 5-byte payload gives a RawSize of 0x200, a file of 0x400 bytes and a SizeOfImage of
// 0x2000. An empty payload still reserves one page, which keeps the entry point at 0x1000 below
// SizeOfImage.
std::vector<uint8_t> BuildPeImage(UINT16 Machine, UINT16 Subsystem, const std::vector<uint8_t> &Payload) {
  // The headers end at 0x80 + 4 + 20 + 240 + 40 = 0x1B0, which fits in the 0x200 bytes reserved
  // for them. A second section header would end at 0x1D8 and a third would not fit.
  constexpr uint32_t kPeOffset = 0x80, kFileAlign = 0x200, kSectionAlign = 0x1000, kHeaders = 0x200;
  const uint32_t RawSize = static_cast<uint32_t>((Payload.size() + kFileAlign - 1) / kFileAlign * kFileAlign);
  const uint32_t VirtualSpan =
      static_cast<uint32_t>((std::max<size_t>(Payload.size(), 1) + kSectionAlign - 1) / kSectionAlign * kSectionAlign);
  // Header fields that are not written below stay zero, as does the padding after the payload.
  std::vector<uint8_t> F(kHeaders + RawSize, 0);
  F[0] = 'M';
  F[1] = 'Z';
  detail::Wr32(&F[0x3C], kPeOffset);
  std::memcpy(&F[kPeOffset], "PE\0\0", 4);
  uint8_t *Coff = &F[kPeOffset + 4];
  detail::Wr16(Coff, Machine);
  detail::Wr16(Coff + 2, 1);        // NumberOfSections
  detail::Wr16(Coff + 16, 240);     // SizeOfOptionalHeader
  detail::Wr16(Coff + 18, 0x0022);  // EXECUTABLE_IMAGE | LARGE_ADDRESS_AWARE
  uint8_t *Opt = Coff + 20;
  detail::Wr16(Opt, 0x20B);
  detail::Wr32(Opt + 4, RawSize);                       // SizeOfCode
  detail::Wr32(Opt + 16, kSectionAlign);                // AddressOfEntryPoint
  detail::Wr32(Opt + 20, kSectionAlign);                // BaseOfCode
  detail::Wr32(Opt + 32, kSectionAlign);                // SectionAlignment
  detail::Wr32(Opt + 36, kFileAlign);                   // FileAlignment
  detail::Wr32(Opt + 56, kSectionAlign + VirtualSpan);  // SizeOfImage
  detail::Wr32(Opt + 60, kHeaders);                     // SizeOfHeaders
  detail::Wr16(Opt + 68, Subsystem);
  detail::Wr32(Opt + 108, 16);  // NumberOfRvaAndSizes
  uint8_t *Section = Opt + 240;
  std::memcpy(Section, ".text\0\0\0", 8);
  detail::Wr32(Section + 8, static_cast<uint32_t>(Payload.size()));  // VirtualSize
  detail::Wr32(Section + 12, kSectionAlign);                         // VirtualAddress
  detail::Wr32(Section + 16, RawSize);                               // SizeOfRawData
  detail::Wr32(Section + 20, RawSize != 0 ? kHeaders : 0);           // PointerToRawData
  detail::Wr32(Section + 36, 0x60000020);                            // CODE | EXECUTE | READ
  std::copy(Payload.begin(), Payload.end(), F.begin() + kHeaders);
  return F;
}

}  // namespace sim
