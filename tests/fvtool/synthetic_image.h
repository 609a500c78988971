// Small firmware images built byte by byte for the firmware-image tool's
// tests, independently of the tool's own writer: volumes with and without an
// extended header, either erase polarity, files with both checksums, LZMA
// sections made with liblzma directly, and an image shaped like OVMF's (a
// compressed main volume holding a PEI and a DXE volume, then a SEC volume).
#pragma once

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/firmware_volume.h"

namespace synth {

using Bytes = std::vector<uint8_t>;

inline EFI_GUID Guid(uint32_t N) {
  return EFI_GUID{N, 0x5A5A, 0x1234, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
}

inline void Put(Bytes &Out, const void *Data, size_t Size) {
  const auto *P = static_cast<const uint8_t *>(Data);
  Out.insert(Out.end(), P, P + Size);
}

inline void Put16(Bytes &Out, uint16_t V) { Put(Out, &V, 2); }
inline void Put32(Bytes &Out, uint32_t V) { Put(Out, &V, 4); }
inline void Put64(Bytes &Out, uint64_t V) { Put(Out, &V, 8); }
inline void Put24(Bytes &Out, uint32_t V) {
  Out.push_back(static_cast<uint8_t>(V));
  Out.push_back(static_cast<uint8_t>(V >> 8));
  Out.push_back(static_cast<uint8_t>(V >> 16));
}

inline Bytes Section(uint8_t Type, const Bytes &Body) {
  const uint32_t Size = static_cast<uint32_t>(4 + Body.size());
  Bytes Out(Size);
  Out[0] = static_cast<uint8_t>(Size);
  Out[1] = static_cast<uint8_t>(Size >> 8);
  Out[2] = static_cast<uint8_t>(Size >> 16);
  Out[3] = Type;
  std::copy(Body.begin(), Body.end(), Out.begin() + 4);
  return Out;
}

// Sections one after another, each on a 4-byte boundary.
inline Bytes Stream(const std::vector<Bytes> &Sections) {
  Bytes Out;
  for (const Bytes &S : Sections) {
    Out.resize((Out.size() + 3) / 4 * 4, 0);
    Out.insert(Out.end(), S.begin(), S.end());
  }
  return Out;
}

inline Bytes Ucs2(const std::u16string &Text) {
  Bytes Out;
  for (char16_t C : Text) Put16(Out, C);
  Put16(Out, 0);
  return Out;
}

inline Bytes Ui(const std::u16string &Text) { return Section(EFI_SECTION_USER_INTERFACE, Ucs2(Text)); }

inline Bytes TrueDepex() { return Bytes{EFI_DEP_TRUE, EFI_DEP_END}; }

// A PE32+ header for x64 followed by Size bytes of a fixed pseudo-random
// pattern (incompressible, so it shows in the compressed size).
inline Bytes PeImage(size_t Size, uint32_t Seed = 1) {
  Bytes Out(0x40, 0);
  Out[0] = 'M';
  Out[1] = 'Z';
  Out[0x3C] = 0x40;
  Put32(Out, 0x00004550);
  Put16(Out, 0x8664);  // machine
  Put16(Out, 1);       // sections
  Put32(Out, 0);
  Put32(Out, 0);
  Put32(Out, 0);
  Put16(Out, 0xF0);  // optional header size
  Put16(Out, 0x2022);
  Put16(Out, 0x20B);  // PE32+
  Out.resize(0x40 + 24 + 0xF0, 0);
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t I = 0; I < Size; I++) {
    X ^= X << 13;
    X ^= X >> 17;
    X ^= X << 5;
    Out.push_back(static_cast<uint8_t>(X));
  }
  return Out;
}

struct FileSpec {
  EFI_GUID Name;
  uint8_t Type;
  Bytes Body;  // the section stream, or raw contents
  uint8_t Attributes = 0;
};

inline uint8_t Sum8(const uint8_t *P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; I++) S = static_cast<uint8_t>(S + P[I]);
  return S;
}

inline Bytes File(const FileSpec &F, uint8_t Erased = 0xFF) {
  Bytes Out;
  Put(Out, &F.Name, 16);
  Out.push_back(0);  // header checksum
  Out.push_back(0);  // file checksum
  Out.push_back(F.Type);
  Out.push_back(F.Attributes);
  Put24(Out, static_cast<uint32_t>(24 + F.Body.size()));
  Out.push_back(0);  // state, after the checksum
  Out.insert(Out.end(), F.Body.begin(), F.Body.end());
  Out[16] = static_cast<uint8_t>(-Sum8(Out.data(), 24));
  Out[17] = (F.Attributes & FFS_ATTRIB_CHECKSUM) ? static_cast<uint8_t>(-Sum8(Out.data() + 24, F.Body.size()))
                                                 : uint8_t{FFS_FIXED_CHECKSUM};
  const uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  Out[23] = Erased ? static_cast<uint8_t>(~State) : State;
  return Out;
}

struct VolumeSpec {
  size_t Size = 0x2000;
  std::vector<Bytes> Files;
  uint8_t Erased = 0xFF;
  bool Ffs3 = false;
  bool ExtHeader = true;
  EFI_GUID Name = Guid(0xF0);
};

inline Bytes Volume(const VolumeSpec &V) {
  Bytes Out(16, 0);
  const EFI_GUID Ffs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID, Ffs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;
  const EFI_GUID &Fs = V.Ffs3 ? Ffs3 : Ffs2;
  Put(Out, &Fs, 16);
  Put64(Out, V.Size);
  Put32(Out, EFI_FVH_SIGNATURE);
  Put32(Out, 0x0004FEFFu & (V.Erased ? ~0u : ~EFI_FVB2_ERASE_POLARITY));
  Put16(Out, 72);  // header length: one block-map entry and the end entry
  Put16(Out, 0);   // checksum
  Put16(Out, V.ExtHeader ? 72 : 0);
  Out.push_back(0);
  Out.push_back(EFI_FVH_REVISION);
  Put32(Out, 1);
  Put32(Out, static_cast<uint32_t>(V.Size));
  Put32(Out, 0);
  Put32(Out, 0);
  uint16_t Sum = 0;
  for (size_t I = 0; I < 72; I += 2) Sum = static_cast<uint16_t>(Sum + (Out[I] | Out[I + 1] << 8));
  const uint16_t Check = static_cast<uint16_t>(-Sum);
  std::memcpy(Out.data() + 50, &Check, 2);
  if (V.ExtHeader) {
    Put(Out, &V.Name, 16);
    Put32(Out, 20);
  }
  for (const Bytes &F : V.Files) {
    Out.resize((Out.size() + 7) / 8 * 8, V.Erased);
    Out.insert(Out.end(), F.begin(), F.end());
  }
  if (Out.size() > V.Size) return {};  // the caller's sizes are wrong
  Out.resize(V.Size, V.Erased);
  return Out;
}

// "Alone" LZMA with the firmware's properties (lc 3, lp 0, pb 2) and the real
// size patched into the header.
inline Bytes Lzma(const Bytes &Raw) {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 0);
  Options.dict_size = 1u << 20;
  lzma_stream S = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&S, &Options) != LZMA_OK) return {};
  Bytes Out(Raw.size() * 2 + 1024);
  S.next_in = Raw.data();
  S.avail_in = Raw.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  const lzma_ret Ret = lzma_code(&S, LZMA_FINISH);
  Out.resize(S.total_out);
  lzma_end(&S);
  if (Ret != LZMA_STREAM_END) return {};
  for (int I = 0; I < 8; I++) Out[5 + I] = static_cast<uint8_t>(static_cast<uint64_t>(Raw.size()) >> (8 * I));
  return Out;
}

inline constexpr EFI_GUID kLzmaGuid =
    EFI_GUID_INIT(0xEE4E5898, 0x3914, 0x4259, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF);

inline Bytes LzmaSection(const Bytes &SectionStream) {
  Bytes Body;
  Put(Body, &kLzmaGuid, 16);
  Put16(Body, 24);
  Put16(Body, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  const Bytes Packed = Lzma(SectionStream);
  Body.insert(Body.end(), Packed.begin(), Packed.end());
  return Section(EFI_SECTION_GUID_DEFINED, Body);
}

inline Bytes FvSection(const Bytes &Volume) { return Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume); }

inline Bytes DriverBody(const Bytes &Depex, const Bytes &Pe, const std::u16string &Name) {
  return Stream({Section(EFI_SECTION_DXE_DEPEX, Depex), Section(EFI_SECTION_PE32, Pe), Ui(Name)});
}

// GUIDs of the OVMF-shaped image's files.
inline constexpr uint32_t kDxeCore = 0xD0, kOldDriver = 0xD1, kOddDriver = 0xD2, kPeim = 0xB1, kMainFile = 0xA1,
                          kSecCore = 0xC1;

struct OvmfShape {
  size_t TopSize = 0x8000;
  size_t DxeSize = 0x10000;
  uint8_t DxeErased = 0xFF;
  uint8_t MainFileAttributes = 0;
  std::vector<Bytes> FilesAfterMain;  // files in the main volume after the compressed one
};

inline Bytes DxeVolume(const OvmfShape &Shape) {
  const uint8_t E = Shape.DxeErased;
  VolumeSpec Dxe;
  Dxe.Size = Shape.DxeSize;
  Dxe.Erased = E;
  Dxe.Name = Guid(0xDF);
  Dxe.Files = {
      File({Guid(kDxeCore), EFI_FV_FILETYPE_DXE_CORE,
            Stream({Section(EFI_SECTION_PE32, PeImage(0x300, 2)), Ui(u"DxeCore")})},
           E),
      File({Guid(kOldDriver), EFI_FV_FILETYPE_DRIVER, DriverBody(TrueDepex(), PeImage(0x200, 3), u"OldDriver")}, E),
      // Its size is not a multiple of 8, so the free space starts after padding.
      File({Guid(kOddDriver), EFI_FV_FILETYPE_DRIVER, DriverBody(TrueDepex(), PeImage(0x101, 4), u"OddDriver1")}, E),
  };
  return Volume(Dxe);
}

inline Bytes PeiVolume() {
  VolumeSpec Pei;
  Pei.Size = 0x1000;
  Pei.Name = Guid(0xBF);
  Pei.Files = {File({Guid(kPeim), EFI_FV_FILETYPE_PEIM,
                     Stream({Section(EFI_SECTION_PEI_DEPEX, TrueDepex()), Section(EFI_SECTION_PE32, PeImage(0x80, 5)),
                             Ui(u"SomePeim")})})};
  return Volume(Pei);
}

// The decompressed payload: a raw pad section, the PEI volume, the DXE volume.
inline Bytes MainPayload(const OvmfShape &Shape) {
  return Stream({Section(EFI_SECTION_RAW, Bytes(8, 0)), FvSection(PeiVolume()), FvSection(DxeVolume(Shape))});
}

inline Bytes SecVolume() {
  VolumeSpec Sec;
  Sec.Size = 0x1000;
  Sec.Name = Guid(0xCF);
  Sec.Files = {File({Guid(kSecCore), EFI_FV_FILETYPE_SECURITY_CORE,
                     Stream({Section(EFI_SECTION_PE32, PeImage(0x100, 6)), Ui(u"SecMain")})})};
  return Volume(Sec);
}

inline Bytes OvmfLike(const OvmfShape &Shape = {}) {
  VolumeSpec Top;
  Top.Size = Shape.TopSize;
  Top.Name = Guid(0xAF);
  Top.Files = {File({Guid(kMainFile), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Stream({LzmaSection(MainPayload(Shape))}),
                     Shape.MainFileAttributes})};
  Top.Files.insert(Top.Files.end(), Shape.FilesAfterMain.begin(), Shape.FilesAfterMain.end());
  Bytes Out = Volume(Top);
  const Bytes Sec = SecVolume();
  Out.insert(Out.end(), Sec.begin(), Sec.end());
  return Out;
}

}  // namespace synth
