// The firmware-image tool: its parser on small images built by the tests
// and on Debian's OVMF images, insertion and the checks of the rebuilt
// image, the inputs it refuses, and the command line's exit statuses and
// output files. File checksums are checked here with code of the test's own,
// not with the tool's parser, so a fault shared by the writer and the parser
// still shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fvtool/synthetic_image.h"
#include "tools/fvtool/fvtool.h"

namespace {

namespace fs = std::filesystem;
using fvtool::Bytes;
using fvtool::ByteView;
using synth::Guid;

Bytes ReadBytes(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path &Path, const Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

uint32_t Le32(ByteView B, size_t At) { return B[At] | B[At + 1] << 8 | B[At + 2] << 16 | uint32_t{B[At + 3]} << 24; }

// A file as the firmware checks it: the header sums to zero with the state
// and file checksum bytes taken as zero; the file checksum is the data's or
// 0xAA; the state says data valid (stored inverted when erased reads 0xFF).
void ExpectIntactFile(ByteView F, uint8_t Erased, const std::string &What) {
  SCOPED_TRACE(What);
  ASSERT_GE(F.size(), 24u);
  EXPECT_EQ(uint8_t(synth::Sum8(F.data(), 24) - F[17] - F[23]), 0) << "header checksum";
  EXPECT_EQ(F[20] | F[21] << 8 | F[22] << 16, F.size()) << "size field";
  if (F[19] & FFS_ATTRIB_CHECKSUM) {
    EXPECT_EQ(uint8_t(synth::Sum8(F.data() + 24, F.size() - 24) + F[17]), 0) << "data checksum";
  } else {
    EXPECT_EQ(F[17], FFS_FIXED_CHECKSUM);
  }
  EXPECT_EQ(F[23], Erased ? 0xF8 : 0x07) << "state";
}

// Everything that locates a file or volume, nested volumes included.
void Layout(const fvtool::Volume &V, const std::string &Indent, std::vector<std::string> &Out);
void Layout(const std::vector<fvtool::Section> &Sections, const std::string &Indent, std::vector<std::string> &Out) {
  for (const fvtool::Section &S : Sections) {
    for (const fvtool::Volume &V : S.Volumes) Layout(V, Indent + " ", Out);
    Layout(S.Children, Indent + " ", Out);
  }
}
void Layout(const fvtool::Volume &V, const std::string &Indent, std::vector<std::string> &Out) {
  Out.push_back(Indent + "volume " + std::to_string(V.Offset) + " " + std::to_string(V.Data.size()));
  for (const fvtool::File &F : V.Files) {
    // A file holding compressed data changes size when compressed again.
    const bool Compressed = std::any_of(F.Sections.begin(), F.Sections.end(),
                                        [](const fvtool::Section &S) { return S.Decompressed != nullptr; });
    Out.push_back(Indent + " file " + std::to_string(F.Offset) + " " +
                  (Compressed ? std::string("compressed") : std::to_string(F.Size)) + " " + fvtool::GuidText(F.Name) +
                  " " + std::to_string(F.Type));
    Layout(F.Sections, Indent + "  ", Out);
  }
}
std::vector<std::string> Layout(const fvtool::Image &Img) {
  std::vector<std::string> Out;
  for (const fvtool::Volume &V : Img.Volumes) Layout(V, "", Out);
  return Out;
}

fvtool::Image MustParse(ByteView Data) {
  std::string Why;
  std::optional<fvtool::Image> Img = fvtool::ParseImage(Data, Why);
  EXPECT_TRUE(Img.has_value()) << Why;
  return Img ? std::move(*Img) : fvtool::Image{};
}

const fvtool::Volume *Dxe(const fvtool::Image &Img, fvtool::DxeLocation *Where = nullptr) {
  std::string Why;
  std::optional<fvtool::DxeLocation> Loc = fvtool::FindDxeVolume(Img, Why);
  EXPECT_TRUE(Loc.has_value()) << Why;
  if (!Loc) return nullptr;
  if (Where) *Where = *Loc;
  return Loc->Dxe;
}

fvtool::NewDriver Driver(uint32_t Id, Bytes Depex, size_t PeSize = 0x400, std::u16string Name = u"NewDriver") {
  return {Guid(Id), std::move(Name), synth::PeImage(PeSize, Id), std::move(Depex)};
}

ByteView Body(ByteView File, const fvtool::Section &S) {
  return File.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
}

// After an insertion: the old files where they were and as they were, the
// new ones after them at 8-byte boundaries with their three sections, intact.
void ExpectInserted(const fvtool::Volume &Old, const fvtool::Volume &New,
                    const std::vector<fvtool::NewDriver> &Drivers) {
  ASSERT_EQ(New.Files.size(), Old.Files.size() + Drivers.size());
  ASSERT_EQ(New.Data.size(), Old.Data.size());
  for (size_t I = 0; I < Old.Files.size(); I++) {
    const fvtool::File &A = Old.Files[I];
    const fvtool::File &B = New.Files[I];
    ASSERT_EQ(A.Offset, B.Offset);
    ASSERT_EQ(A.Size, B.Size);
    EXPECT_TRUE(
        std::equal(A.Offset + Old.Data.begin(), A.Offset + A.Size + Old.Data.begin(), B.Offset + New.Data.begin()))
        << "file " << I << " changed";
  }
  size_t Expected = Old.FreeOffset;
  for (size_t D = 0; D < Drivers.size(); D++) {
    const fvtool::File &F = New.Files[Old.Files.size() + D];
    EXPECT_EQ(F.Offset % 8, 0u);
    EXPECT_EQ(F.Offset, Expected);
    // What lies between the previous file and this one reads as erased.
    for (size_t At = D ? New.Files[Old.Files.size() + D - 1].Offset + New.Files[Old.Files.size() + D - 1].Size
                       : Old.FreeOffset;
         At < F.Offset; At++) {
      EXPECT_EQ(New.Data[At], New.Erased);
    }
    const ByteView Whole = New.Data.subspan(F.Offset, F.Size);
    ExpectIntactFile(Whole, New.Erased, "new file " + std::to_string(D));
    EXPECT_TRUE(fvtool::GuidEqual(F.Name, Drivers[D].Guid));
    EXPECT_EQ(F.Type, EFI_FV_FILETYPE_DRIVER);
    ASSERT_EQ(F.Sections.size(), 3u);
    EXPECT_EQ(F.Sections[0].Type, EFI_SECTION_DXE_DEPEX);
    EXPECT_EQ(F.Sections[1].Type, EFI_SECTION_PE32);
    EXPECT_EQ(F.Sections[2].Type, EFI_SECTION_USER_INTERFACE);
    const ByteView Depex = Body(Whole, F.Sections[0]);
    const ByteView Pe = Body(Whole, F.Sections[1]);
    EXPECT_TRUE(std::equal(Depex.begin(), Depex.end(), Drivers[D].Depex.begin(), Drivers[D].Depex.end()));
    EXPECT_TRUE(std::equal(Pe.begin(), Pe.end(), Drivers[D].Pe32.begin(), Drivers[D].Pe32.end()));
    const ByteView Ui = Body(Whole, F.Sections[2]);
    const Bytes Want = synth::Ucs2(Drivers[D].Name);
    EXPECT_TRUE(std::equal(Ui.begin(), Ui.end(), Want.begin(), Want.end())) << "UI section holds the NUL-ended name";
    Expected = (F.Offset + F.Size + 7) / 8 * 8;
  }
  for (size_t At = Expected; At < New.Data.size(); At++) {
    if (New.Data[At] != New.Erased) {
      ADD_FAILURE() << "data after the new files at " << At;
      break;
    }
  }
}

// ---------------------------------------------------------------- parsing

TEST(FvtoolParse, OvmfShapedImageShowsItsNestedVolumes) {
  const Bytes Image = synth::OvmfLike();
  const fvtool::Image Img = MustParse(Image);
  ASSERT_EQ(Img.Volumes.size(), 2u);
  EXPECT_TRUE(Img.Gaps.empty());
  EXPECT_EQ(Img.Volumes[1].Offset, 0x8000u);
  const fvtool::Volume &Top = Img.Volumes[0];
  ASSERT_EQ(Top.Files.size(), 1u);
  ASSERT_EQ(Top.Files[0].Sections.size(), 1u);
  const fvtool::Section &Lzma = Top.Files[0].Sections[0];
  ASSERT_TRUE(Lzma.Decompressed);
  EXPECT_EQ(*Lzma.Decompressed, synth::MainPayload({}));
  ASSERT_EQ(Lzma.Children.size(), 3u);

  fvtool::DxeLocation Where;
  const fvtool::Volume *D = Dxe(Img, &Where);
  ASSERT_NE(D, nullptr);
  EXPECT_TRUE(Where.Compressed);
  EXPECT_EQ(Where.Child, 2u);
  ASSERT_EQ(D->Files.size(), 3u);
  const fvtool::File &Odd = D->Files[2];
  EXPECT_NE((Odd.Offset + Odd.Size) % 8, 0u);
  EXPECT_EQ(D->FreeOffset, (Odd.Offset + Odd.Size + 7) / 8 * 8);

  std::ostringstream List;
  fvtool::ListImage(Img, List);
  const std::string Text = List.str();
  for (const char *Want :
       {"volume at 0x8000 size 0x1000 FFS2", "(LZMA)", "DXE_CORE \"DxeCore\"",
        "DRIVER \"OddDriver1\" [DXE_DEPEX PE32 USER_INTERFACE]", "PEIM \"SomePeim\"", "SECURITY_CORE \"SecMain\""}) {
    EXPECT_NE(Text.find(Want), std::string::npos) << Want << " missing from\n" << Text;
  }
}

// Rewrites the 16-bit checksum of the volume header at Offset.
void FixVolumeChecksum(Bytes &B, size_t Offset) {
  B[Offset + 50] = B[Offset + 51] = 0;
  const uint16_t Length = static_cast<uint16_t>(B[Offset + 48] | B[Offset + 49] << 8);
  uint16_t Sum = 0;
  for (size_t I = 0; I < Length; I += 2) Sum = static_cast<uint16_t>(Sum + (B[Offset + I] | B[Offset + I + 1] << 8));
  B[Offset + 50] = static_cast<uint8_t>(-Sum);
  B[Offset + 51] = static_cast<uint8_t>(static_cast<uint16_t>(-Sum) >> 8);
}

void FixFileChecksum(Bytes &B, size_t Offset) {
  B[Offset + 16] = 0;
  B[Offset + 16] = static_cast<uint8_t>(-(synth::Sum8(B.data() + Offset, 24) - B[Offset + 17] - B[Offset + 23]));
}

// An OVMF-shaped image whose compressed payload is Payload.
Bytes WithPayload(const Bytes &Payload) {
  synth::VolumeSpec Top;
  Top.Size = 0x8000;
  Top.Files = {synth::File(
      {Guid(synth::kMainFile), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, synth::Stream({synth::LzmaSection(Payload)})})};
  return synth::Volume(Top);
}

Bytes WithLzmaData(const std::function<void(Bytes &)> &Edit) {
  Bytes Section = synth::LzmaSection(synth::MainPayload({}));
  Bytes Data(Section.begin() + 24, Section.end());
  Edit(Data);
  Bytes Body(Section.begin() + 4, Section.begin() + 24);
  Body.insert(Body.end(), Data.begin(), Data.end());
  synth::VolumeSpec Top;
  Top.Size = 0x8000;
  Top.Files = {synth::File(
      {Guid(synth::kMainFile), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, synth::Section(EFI_SECTION_GUID_DEFINED, Body)})};
  return synth::Volume(Top);
}

// Offsets in the SEC volume of the OVMF-shaped image (at 0x8000): its file at
// 0x60 (after the header and the extended header), the file's first section.
constexpr size_t kSec = 0x8000, kSecFile = kSec + 0x60, kSecSection = kSecFile + 24;

struct Corruption {
  const char *Name;
  std::function<Bytes()> Make;
  const char *Message;
};

TEST(FvtoolParse, DamagedImagesAreRefusedSayingWhatAndWhere) {
  auto Edited = [](const std::function<void(Bytes &)> &Edit) {
    return [Edit] {
      Bytes B = synth::OvmfLike();
      Edit(B);
      return B;
    };
  };
  const Corruption Cases[] = {
      {"volume header checksum", Edited([](Bytes &B) { B[kSec + 44] ^= 1; }),
       "volume at 0x8000: header checksum mismatch"},
      {"volume longer than the image", Edited([](Bytes &B) {
         B[kSec + 34] = 1;
         FixVolumeChecksum(B, kSec);
       }),
       "volume at 0x8000: volume length 0x11000 runs past the end"},
      {"block map short of the volume", Edited([](Bytes &B) {
         B[kSec + 60] = 0x10;  // one block of 0x10 bytes
         B[kSec + 61] = 0;
         FixVolumeChecksum(B, kSec);
       }),
       "block map does not cover"},
      {"extended header past the volume", Edited([](Bytes &B) {
         B[kSec + 52] = 0xF8;
         B[kSec + 53] = 0x0F;
         FixVolumeChecksum(B, kSec);
       }),
       "bad extended header offset"},
      {"file header checksum", Edited([](Bytes &B) { B[kSecFile + 18] = EFI_FV_FILETYPE_PEIM; }),
       "file at 0x60: header checksum mismatch"},
      {"data checksum with the attribute", Edited([](Bytes &B) {
         B[kSecFile + 19] = FFS_ATTRIB_CHECKSUM;
         FixFileChecksum(B, kSecFile);
       }),
       "file at 0x60: data checksum mismatch"},
      {"checksum byte without the attribute", Edited([](Bytes &B) { B[kSecFile + 17] = 0x55; }),
       "without the checksum attribute"},
      {"file larger than its volume", Edited([](Bytes &B) {
         B[kSecFile + 22] = 0x01;
         FixFileChecksum(B, kSecFile);
       }),
       "file at 0x60: size 0x1"},
      {"large file in an FFS2 volume", Edited([](Bytes &B) {
         B[kSecFile + 19] = FFS_ATTRIB_LARGE_FILE;
         FixFileChecksum(B, kSecFile);
       }),
       "large file in a volume that is not FFS3"},
      {"file only under construction", Edited([](Bytes &B) { B[kSecFile + 23] = 0xFE; }), "is not a complete file"},
      {"section larger than its file", Edited([](Bytes &B) { B[kSecSection + 1] = 0x40; }),
       "section at 0x0: size 0x40"},
      {"data in the free space", Edited([](Bytes &B) { B[kSec + 0xF00] = 0; }), "data in the free space at 0xf00"},
      {"LZMA data cut short", [] { return WithLzmaData([](Bytes &D) { D.resize(D.size() - 16); }); }, "cut short"},
      {"LZMA data corrupt", [] { return WithLzmaData([](Bytes &D) { std::fill(D.begin() + 20, D.end(), 0xA5); }); },
       "LZMA"},
      {"LZMA size unknown",
       [] { return WithLzmaData([](Bytes &D) { std::fill(D.begin() + 5, D.begin() + 13, 0xFF); }); },
       "without its uncompressed size"},
      {"LZMA size beyond the budget", [] { return WithLzmaData([](Bytes &D) { D[12] = 0x01; }); }, "more than the"},
      {"nested volume damaged",
       [] {
         Bytes Payload = synth::MainPayload({});
         Payload[16 + 44] ^= 1;  // the PEI volume's attributes: after a 12-byte raw section and a section header
         return WithPayload(Payload);
       },
       "LZMA payload: section at 0xc: volume at 0x10: header checksum mismatch"},
      {"nested volume shorter than its section",
       [] {
         Bytes Vol = synth::PeiVolume();
         Vol.resize(Vol.size() + 8, 0xFF);
         return WithPayload(synth::Stream({synth::FvSection(Vol)}));
       },
       "volume of 0x1000 bytes in a section body of 0x1008"},
  };
  for (const Corruption &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Image = C.Make();
    std::string Why;
    EXPECT_FALSE(fvtool::ParseImage(Image, Why).has_value());
    EXPECT_NE(Why.find(C.Message), std::string::npos) << Why;
  }
}

TEST(FvtoolParse, WhatIsNoFirmwareImageIsSaidSo) {
  const Bytes Cases[] = {{}, Bytes(4096, 0xFF), Bytes{'M', 'Z', 0, 0}, Bytes(100, '_')};
  for (const Bytes &Data : Cases) {
    std::string Why;
    EXPECT_FALSE(fvtool::ParseImage(Data, Why).has_value());
    EXPECT_NE(Why.find("not a firmware image"), std::string::npos) << Why;
  }
  // Bytes before and between volumes are kept as gaps, not mistaken for volumes.
  Bytes Spaced(0x18, 0xAB);
  const Bytes Sec = synth::SecVolume();
  Spaced.insert(Spaced.end(), Sec.begin(), Sec.end());
  Spaced.resize(Spaced.size() + 0x10, 0);
  std::string Why;
  std::optional<fvtool::Image> Img = fvtool::ParseImage(Spaced, Why);
  ASSERT_TRUE(Img) << Why;
  ASSERT_EQ(Img->Volumes.size(), 1u);
  EXPECT_EQ(Img->Volumes[0].Offset, 0x18u);
  ASSERT_EQ(Img->Gaps.size(), 2u);
  EXPECT_EQ(Img->Gaps[0].Size, 0x18u);
  EXPECT_EQ(Img->Gaps[1].Offset, 0x1018u);
}

TEST(FvtoolParse, LargeFileHeadersAreReadInFfs3Volumes) {
  const Bytes Sections = synth::DriverBody(synth::TrueDepex(), synth::PeImage(0x40), u"Large");
  Bytes F;
  const EFI_GUID Name = Guid(0x1A);
  synth::Put(F, &Name, 16);
  F.insert(F.end(), {0, FFS_FIXED_CHECKSUM, EFI_FV_FILETYPE_DRIVER, FFS_ATTRIB_LARGE_FILE, 0, 0, 0, 0});
  synth::Put64(F, 32 + Sections.size());
  F[16] = static_cast<uint8_t>(-(synth::Sum8(F.data(), 32) - F[17]));
  F[23] = 0xF8;
  F.insert(F.end(), Sections.begin(), Sections.end());
  synth::VolumeSpec V;
  V.Ffs3 = true;
  V.Files = {F};
  const fvtool::Image Img = MustParse(synth::Volume(V));
  ASSERT_EQ(Img.Volumes.size(), 1u);
  EXPECT_TRUE(Img.Volumes[0].Ffs3);
  ASSERT_EQ(Img.Volumes[0].Files.size(), 1u);
  const fvtool::File &Large = Img.Volumes[0].Files[0];
  EXPECT_EQ(Large.HeaderSize, 32u);
  EXPECT_EQ(Large.Size, 32 + Sections.size());
  ASSERT_EQ(Large.Sections.size(), 3u);
  EXPECT_EQ(Large.Sections[0].Offset, 32u) << "sections start after the long header";
  EXPECT_EQ(Large.Sections[2].UiName, u"Large");
}

// ---------------------------------------------------------------- inputs

TEST(FvtoolInputs, DepexIsCheckedOpcodeByOpcode) {
  auto Push = [](Bytes B, uint32_t Id) {
    B.push_back(EFI_DEP_PUSH);
    const EFI_GUID G = Guid(Id);
    synth::Put(B, &G, 16);
    return B;
  };
  const Bytes P = Push({}, 1);
  const Bytes PP = Push(P, 2);
  auto Plus = [](Bytes B, std::initializer_list<uint8_t> More) {
    B.insert(B.end(), More);
    return B;
  };
  Bytes Before = fvtool::BeforeDepex(Guid(3));
  Bytes After = Before;
  After[0] = EFI_DEP_AFTER;
  struct Case {
    const char *Name;
    Bytes Depex;
    const char *Error;  // nullptr: accepted
  } Cases[] = {
      {"push", Plus(P, {EFI_DEP_END}), nullptr},
      {"and of two", Plus(PP, {EFI_DEP_AND, EFI_DEP_END}), nullptr},
      {"or, not", Plus(PP, {EFI_DEP_OR, EFI_DEP_NOT, EFI_DEP_END}), nullptr},
      {"true", {EFI_DEP_TRUE, EFI_DEP_END}, nullptr},
      {"sor first", Plus(Plus({EFI_DEP_SOR}, {}), {EFI_DEP_TRUE, EFI_DEP_END}), nullptr},
      {"before", Before, nullptr},
      {"after", After, nullptr},
      {"empty", {}, "empty"},
      {"end alone", {EFI_DEP_END}, "0 values on the stack"},
      {"two values at end", Plus(PP, {EFI_DEP_END}), "2 values on the stack"},
      {"push cut short", Bytes(P.begin(), P.end() - 1), "PUSH without a whole GUID"},
      {"and of one", Plus(P, {EFI_DEP_AND, EFI_DEP_END}), "AND/OR needs two operands"},
      {"not of nothing", {EFI_DEP_NOT, EFI_DEP_TRUE, EFI_DEP_END}, "NOT needs an operand"},
      {"before with more", Plus(Bytes(Before.begin(), Before.end() - 1), {EFI_DEP_TRUE, EFI_DEP_END}),
       "BEFORE/AFTER must be followed"},
      {"before later", Plus({EFI_DEP_TRUE}, {EFI_DEP_BEFORE}), "must be the only opcode"},
      {"sor later", {EFI_DEP_TRUE, EFI_DEP_SOR, EFI_DEP_END}, "SOR must be the first"},
      {"bytes after end", {EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_END}, "bytes after END"},
      {"no end", {EFI_DEP_TRUE}, "no END"},
      {"unknown opcode", {EFI_DEP_TRUE, 0x0A, EFI_DEP_END}, "unknown opcode 10"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Why;
    EXPECT_EQ(fvtool::CheckDepex(C.Depex, Why), C.Error == nullptr) << Why;
    if (C.Error) {
      EXPECT_NE(Why.find(C.Error), std::string::npos) << Why;
    }
  }
  // BEFORE's encoding: the opcode, the GUID as stored, END.
  ASSERT_EQ(Before.size(), 18u);
  EXPECT_EQ(Before[0], EFI_DEP_BEFORE);
  EXPECT_EQ(Le32(Before, 1), 3u);
  EXPECT_EQ(Before[17], EFI_DEP_END);
}

TEST(FvtoolInputs, OnlyPe32PlusImagesForX64AreDrivers) {
  auto Edited = [](const std::function<void(Bytes &)> &Edit) {
    Bytes B = synth::PeImage(64);
    Edit(B);
    return B;
  };
  struct Case {
    const char *Name;
    Bytes Image;
    const char *Error;
  } Cases[] = {
      {"good", synth::PeImage(64), nullptr},
      {"empty", {}, "no MZ signature"},
      {"no MZ", Edited([](Bytes &B) { B[0] = 'X'; }), "no MZ signature"},
      {"DOS header cut", Bytes{'M', 'Z', 0, 0}, "truncated DOS header"},
      {"PE offset past the end", Edited([](Bytes &B) { B[0x3D] = 0x10; }), "no PE signature"},
      {"PE offset that would wrap", Edited([](Bytes &B) { B[0x3C] = 0xF0, B[0x3D] = B[0x3E] = B[0x3F] = 0xFF; }),
       "no PE signature"},
      {"no PE signature", Edited([](Bytes &B) { B[0x41] = 'X'; }), "no PE signature"},
      {"32-bit machine", Edited([](Bytes &B) { B[0x44] = 0x4C, B[0x45] = 0x01; }), "machine 332"},
      {"PE32, not PE32+", Edited([](Bytes &B) { B[0x58] = 0x0B, B[0x59] = 0x01; }), "magic is not 0x20B"},
      {"no optional header", Edited([](Bytes &B) { B[0x54] = B[0x55] = 0; }), "optional header missing"},
      {"optional header cut", Edited([](Bytes &B) { B.resize(0x100); }), "optional header missing or truncated"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Why;
    EXPECT_EQ(fvtool::CheckPe32Plus(C.Image, Why), C.Error == nullptr) << Why;
    if (C.Error) {
      EXPECT_NE(Why.find(C.Error), std::string::npos) << Why;
    }
  }
}

TEST(FvtoolInputs, GuidsAndNames) {
  const std::optional<EFI_GUID> G = fvtool::ParseGuid("82a58204-81CC-41f7-82FD-E86E097D1F43");
  ASSERT_TRUE(G);
  EXPECT_EQ(G->Data1, 0x82A58204u);
  EXPECT_EQ(G->Data2, 0x81CC);
  EXPECT_EQ(G->Data4[0], 0x82);
  EXPECT_EQ(G->Data4[7], 0x43);
  EXPECT_EQ(fvtool::GuidText(*G), "82A58204-81CC-41F7-82FD-E86E097D1F43");
  for (const char *Bad : {"", "82A58204-81CC-41F7-82FD-E86E097D1F4", "82A58204-81CC-41F7-82FD-E86E097D1F431",
                          "82A58204+81CC-41F7-82FD-E86E097D1F43", "82A58204-81CC-41F7-82FDE-86E097D1F43",
                          "G2A58204-81CC-41F7-82FD-E86E097D1F43", "{82A58204-81CC-41F7-82FD-E86E097D1F4}"}) {
    EXPECT_FALSE(fvtool::ParseGuid(Bad)) << Bad;
  }
  std::string Why;
  EXPECT_EQ(fvtool::UiName("Grüße", Why), std::u16string(u"Grüße"));
  for (const std::string &Bad :
       {std::string(""), std::string("a\0b", 3), std::string("\xF0\x9F\x98\x80"), std::string("\xC3")}) {
    EXPECT_FALSE(fvtool::UiName(Bad, Why)) << Bad;
  }
}

// ---------------------------------------------------------------- insertion

struct Shape {
  const char *Name;
  std::function<Bytes()> Make;
  bool Compressed;
  uint8_t Erased;
};

void PrintTo(const Shape &S, std::ostream *Out) { *Out << S.Name; }

class FvtoolInsert : public ::testing::TestWithParam<Shape> {};

TEST_P(FvtoolInsert, NewFilesLandInTheFreeSpaceAndNothingElseChanges) {
  const Bytes Image = GetParam().Make();
  const fvtool::Image Old = MustParse(Image);
  fvtool::DxeLocation Where;
  const fvtool::Volume *OldDxe = Dxe(Old, &Where);
  ASSERT_NE(OldDxe, nullptr);
  ASSERT_EQ(Where.Compressed, GetParam().Compressed);
  ASSERT_EQ(OldDxe->Erased, GetParam().Erased);

  const std::vector<fvtool::NewDriver> Drivers = {Driver(0xE1, synth::TrueDepex(), 0x333, u"First"),
                                                  Driver(0xE2, fvtool::BeforeDepex(Guid(0xE1)), 0x200, u"Second")};
  std::string Why;
  std::optional<fvtool::InsertReport> R = fvtool::InsertDrivers(Image, Drivers, Why);
  ASSERT_TRUE(R) << Why;
  ASSERT_EQ(R->Image.size(), Image.size());
  const fvtool::Image New = MustParse(R->Image);
  const fvtool::Volume *NewDxe = Dxe(New);
  ASSERT_NE(NewDxe, nullptr);
  ExpectInserted(*OldDxe, *NewDxe, Drivers);
  EXPECT_EQ(R->NewFileOffsets, (std::vector<size_t>{NewDxe->Files[3].Offset, NewDxe->Files[4].Offset}));
  EXPECT_EQ(R->NewFileSizes, (std::vector<size_t>{NewDxe->Files[3].Size, NewDxe->Files[4].Size}));
  EXPECT_EQ(R->Compressed, GetParam().Compressed);

  // Every volume keeps its place and size; the ones not holding the DXE
  // volume keep every byte.
  ASSERT_EQ(New.Volumes.size(), Old.Volumes.size());
  for (size_t V = 0; V < Old.Volumes.size(); V++) {
    EXPECT_EQ(New.Volumes[V].Offset, Old.Volumes[V].Offset);
    EXPECT_EQ(New.Volumes[V].Data.size(), Old.Volumes[V].Data.size());
    if (V != Where.TopVolume) {
      EXPECT_TRUE(std::equal(Old.Volumes[V].Data.begin(), Old.Volumes[V].Data.end(), New.Volumes[V].Data.begin()));
    }
  }
  if (GetParam().Compressed) {
    const fvtool::Volume &Top = New.Volumes[Where.TopVolume];
    const fvtool::File &Main = Top.Files[Where.File];
    ExpectIntactFile(Top.Data.subspan(Main.Offset, Main.Size), Top.Erased, "rebuilt compressed file");
    EXPECT_EQ(Main.Attributes, Old.Volumes[Where.TopVolume].Files[Where.File].Attributes);
    const fvtool::Section &S = Main.Sections[Where.Section];
    EXPECT_EQ(S.Size, R->CompressedAfter);
    // The header's size is the real one; the properties are the old stream's.
    const ByteView Data = Top.Data.subspan(Main.Offset + S.Offset + S.DataOffset);
    uint64_t Size = 0;
    for (int I = 0; I < 8; I++) Size |= uint64_t{Data[5 + I]} << (8 * I);
    EXPECT_EQ(Size, S.Decompressed->size());
    const fvtool::File &OldMain = Old.Volumes[Where.TopVolume].Files[Where.File];
    const ByteView OldData = Old.Volumes[Where.TopVolume].Data.subspan(OldMain.Offset + S.Offset + S.DataOffset);
    EXPECT_TRUE(std::equal(Data.begin(), Data.begin() + 5, OldData.begin()));
    // The other volumes of the payload are untouched.
    const auto &OldPei = OldMain.Sections[Where.Section].Children[1].Volumes.at(0).Data;
    const auto &NewPei = S.Children[1].Volumes.at(0).Data;
    EXPECT_TRUE(std::equal(OldPei.begin(), OldPei.end(), NewPei.begin(), NewPei.end()));
    // The rest of the top-level volume is erased.
    for (size_t At = Main.Offset + Main.Size; At < Top.Data.size(); At++) {
      if (Top.Data[At] != Top.Erased) {
        ADD_FAILURE() << "data after the compressed file at " << At;
        break;
      }
    }
  }
}

Bytes UncompressedDxe() {
  Bytes B = synth::DxeVolume({});
  const Bytes Sec = synth::SecVolume();
  B.insert(B.end(), Sec.begin(), Sec.end());
  return B;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FvtoolInsert,
                         ::testing::Values(Shape{"OvmfShaped", [] { return synth::OvmfLike(); }, true, 0xFF},
                                           Shape{"ErasedToZero",
                                                 [] {
                                                   synth::OvmfShape S;
                                                   S.DxeErased = 0;
                                                   return synth::OvmfLike(S);
                                                 },
                                                 true, 0x00},
                                           Shape{"MainFileWithDataChecksum",
                                                 [] {
                                                   synth::OvmfShape S;
                                                   S.MainFileAttributes = FFS_ATTRIB_CHECKSUM;
                                                   return synth::OvmfLike(S);
                                                 },
                                                 true, 0xFF},
                                           Shape{"UncompressedDxeVolume", UncompressedDxe, false, 0xFF}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(FvtoolRebuild, NoNewFileKeepsTheSyntheticImagesLayout) {
  const Bytes Image = synth::OvmfLike();
  std::string Why;
  std::optional<fvtool::InsertReport> R = fvtool::InsertDrivers(Image, {}, Why);
  ASSERT_TRUE(R) << Why;
  const fvtool::Image Old = MustParse(Image), New = MustParse(R->Image);
  EXPECT_EQ(Layout(Old), Layout(New));
  EXPECT_EQ(*New.Volumes[0].Files[0].Sections[0].Decompressed, *Old.Volumes[0].Files[0].Sections[0].Decompressed);
}

TEST(FvtoolInsert, RefusesWhatCannotBeInserted) {
  synth::OvmfShape Followed;
  Followed.FilesAfterMain = {synth::File({Guid(0x77), EFI_FV_FILETYPE_RAW, Bytes(16, 1)})};
  // A main volume with only a little room after its compressed file.
  synth::OvmfShape Tight;
  {
    const fvtool::Image Img = MustParse(synth::OvmfLike());
    const fvtool::File &Main = Img.Volumes[0].Files[0];
    Tight.TopSize = (Main.Offset + Main.Size + 0x100 + 7) / 8 * 8;
  }
  synth::OvmfShape SmallDxe;
  SmallDxe.DxeSize = 0x1000;
  Bytes NoDxe = synth::SecVolume();
  struct Case {
    const char *Name;
    Bytes Image;
    std::vector<fvtool::NewDriver> Drivers;
    const char *Error;
  } Cases[] = {
      {"no DXE volume", NoDxe, {Driver(0xE1, synth::TrueDepex())}, "no DXE volume"},
      {"no room in the DXE volume",
       synth::OvmfLike(SmallDxe),
       {Driver(0xE1, synth::TrueDepex(), 0x800)},
       "no room in the DXE volume"},
      {"no room for the compressed section",
       synth::OvmfLike(Tight),
       {Driver(0xE1, synth::TrueDepex(), 0x400)},
       "no room for the compressed section"},
      {"files after the compressed file",
       synth::OvmfLike(Followed),
       {Driver(0xE1, synth::TrueDepex())},
       "is not the last of its volume"},
      {"GUID already in the volume",
       synth::OvmfLike(),
       {Driver(synth::kOldDriver, synth::TrueDepex())},
       "duplicate file GUID: the DXE volume already holds"},
      {"GUID twice",
       synth::OvmfLike(),
       {Driver(0xE1, synth::TrueDepex()), Driver(0xE1, synth::TrueDepex())},
       "duplicate file GUID: driver 1 has it too"},
      {"bad depex", synth::OvmfLike(), {Driver(0xE1, {EFI_DEP_AND, EFI_DEP_END})}, "depex does not parse"},
      {"not PE32+", synth::OvmfLike(), {{Guid(0xE1), u"X", Bytes(512, 0), synth::TrueDepex()}}, "not a PE32+ image"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ASSERT_FALSE(C.Image.empty());
    std::string Why;
    EXPECT_FALSE(fvtool::InsertDrivers(C.Image, C.Drivers, Why).has_value());
    EXPECT_NE(Why.find(C.Error), std::string::npos) << Why;
  }
  // A GUID that only a deleted file or a pad file has is free to use.
  synth::VolumeSpec V;
  V.Size = 0x2000;
  Bytes Deleted = synth::File(
      {Guid(0xE1), EFI_FV_FILETYPE_DRIVER, synth::DriverBody(synth::TrueDepex(), synth::PeImage(16), u"Gone")});
  Deleted[23] = static_cast<uint8_t>(
      ~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_DELETED));
  V.Files = {synth::File({Guid(synth::kDxeCore), EFI_FV_FILETYPE_DXE_CORE, synth::Stream({synth::Ui(u"Core")})}),
             Deleted, synth::File({Guid(0xE2), EFI_FV_FILETYPE_FFS_PAD, Bytes(8, 0)})};
  std::string Why;
  EXPECT_TRUE(fvtool::InsertDrivers(synth::Volume(V),
                                    {Driver(0xE1, synth::TrueDepex()), Driver(0xE2, synth::TrueDepex())}, Why))
      << Why;
}

// ---------------------------------------------------------------- command line

class FvtoolCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/fvtool_test_XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    WriteBytes(Dir / "image.fd", synth::OvmfLike());
    WriteBytes(Dir / "driver.efi", synth::PeImage(0x300));
    WriteBytes(Dir / "true.depex", synth::TrueDepex());
  }
  void TearDown() override { fs::remove_all(Dir); }

  struct Run {
    int Exit;
    std::string Out, Err;
  };
  Run Tool(const std::vector<std::string> &Args) {
    std::ostringstream Out, Err;
    const int Exit = fvtool::RunFvtool(Args, Out, Err);
    return {Exit, Out.str(), Err.str()};
  }
  std::string P(const char *Name) { return (Dir / Name).string(); }
  std::vector<std::string> Names() {
    std::vector<std::string> Out;
    for (const auto &E : fs::directory_iterator(Dir)) Out.push_back(E.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  }
  std::vector<std::string> InsertArgs(const std::string &Image, const std::string &DriverFile,
                                      const std::vector<std::string> &More) {
    std::vector<std::string> A = {"insert", "--in", Image, "--out", P("out.fd"), "--driver", DriverFile};
    A.insert(A.end(), More.begin(), More.end());
    return A;
  }
  fs::path Dir;
};

TEST_F(FvtoolCli, InsertWritesTheImageAndListShowsTheFiles) {
  const Run R =
      Tool(InsertArgs(P("image.fd"), P("driver.efi"),
                      {"--guid", "82A58204-81CC-41F7-82FD-E86E097D1F43", "--name", "UpdateLaunchDxe", "--depex",
                       P("true.depex"), "--driver", P("driver.efi"), "--guid", "11111111-2222-3333-4444-555555555555",
                       "--name", "Board", "--before", "82A58204-81CC-41F7-82FD-E86E097D1F43"}));
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_NE(R.Out.find("inserted 82A58204-81CC-41F7-82FD-E86E097D1F43 \"UpdateLaunchDxe\" at 0x"), std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("inserted 11111111-2222-3333-4444-555555555555 \"Board\""), std::string::npos) << R.Out;
  EXPECT_EQ(Names(), (std::vector<std::string>{"driver.efi", "image.fd", "out.fd", "true.depex"}));
  EXPECT_EQ(fs::status(P("out.fd")).permissions() & fs::perms::others_read, fs::perms::others_read);
  const Run L = Tool({"--list", P("out.fd")});
  ASSERT_EQ(L.Exit, 0) << L.Err;
  const size_t First =
      L.Out.find("82A58204-81CC-41F7-82FD-E86E097D1F43 DRIVER \"UpdateLaunchDxe\" [DXE_DEPEX PE32 USER_INTERFACE]");
  const size_t Second = L.Out.find("11111111-2222-3333-4444-555555555555 DRIVER \"Board\"");
  EXPECT_NE(First, std::string::npos) << L.Out;
  EXPECT_NE(Second, std::string::npos) << L.Out;
  EXPECT_LT(First, Second) << "files are inserted in the order given";
  const Run H = Tool({"--help"});
  EXPECT_EQ(H.Exit, 0);
  EXPECT_NE(H.Out.find("usage: fvtool --list IMAGE"), std::string::npos);
}

TEST_F(FvtoolCli, BadInputExitsOneAndWritesNothing) {
  WriteBytes(Dir / "text.fd", Bytes(5000, 'x'));
  WriteBytes(Dir / "bad.depex", Bytes{EFI_DEP_TRUE});
  WriteBytes(Dir / "not_pe.efi", Bytes(1024, 0x90));
  {
    synth::OvmfShape Small;
    Small.DxeSize = 0x1000;
    WriteBytes(Dir / "small.fd", synth::OvmfLike(Small));
    WriteBytes(Dir / "nodxe.fd", synth::SecVolume());
    WriteBytes(Dir / "big.efi", synth::PeImage(0x2000));
  }
  const std::string Guid1 = "82A58204-81CC-41F7-82FD-E86E097D1F43";
  const std::string Old = fvtool::GuidText(Guid(synth::kOldDriver));
  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    const char *Error;
  } Cases[] = {
      {"not a firmware image",
       InsertArgs(P("text.fd"), P("driver.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("true.depex")}),
       "not a firmware image"},
      {"missing image",
       InsertArgs(P("absent.fd"), P("driver.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("true.depex")}),
       "cannot open"},
      {"no DXE volume",
       InsertArgs(P("nodxe.fd"), P("driver.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("true.depex")}),
       "no DXE volume"},
      {"no room", InsertArgs(P("small.fd"), P("big.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("true.depex")}),
       "no room in the DXE volume"},
      {"GUID in the volume",
       InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", Old, "--name", "A", "--before", Guid1}),
       "duplicate file GUID"},
      {"GUID twice",
       InsertArgs(P("image.fd"), P("driver.efi"),
                  {"--guid", Guid1, "--name", "A", "--depex", P("true.depex"), "--driver", P("driver.efi"), "--guid",
                   Guid1, "--name", "B", "--depex", P("true.depex")}),
       "duplicate file GUID"},
      {"depex", InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("bad.depex")}),
       "depex does not parse"},
      {"not PE32+",
       InsertArgs(P("image.fd"), P("not_pe.efi"), {"--guid", Guid1, "--name", "A", "--depex", P("true.depex")}),
       "not a PE32+ image"},
      {"bad GUID",
       InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", "82A58204", "--name", "A", "--depex", P("true.depex")}),
       "is not a GUID"},
      {"bad BEFORE GUID", InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", Guid1, "--name", "A", "--before", "x"}),
       "is not a GUID"},
      {"list of a text", {"--list", P("text.fd")}, "not a firmware image"},
  };
  const std::vector<std::string> Before = Names();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Run R = Tool(C.Args);
    EXPECT_EQ(R.Exit, 1);
    EXPECT_NE(R.Err.find(C.Error), std::string::npos) << R.Err;
    EXPECT_EQ(Names(), Before) << "an output or temporary file was left";
  }
}

TEST_F(FvtoolCli, BadCommandLinesExitTwo) {
  const std::string G = "82A58204-81CC-41F7-82FD-E86E097D1F43";
  const std::string D = P("true.depex");
  struct Case {
    std::vector<std::string> Args;
    const char *Error;
  } Cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"--list"}, "--list takes one image"},
      {{"insert", "--in", P("image.fd"), "--out", P("out.fd")}, "at least one --driver"},
      {{"insert", "--in", P("image.fd"), "--driver", P("driver.efi"), "--guid", G, "--name", "A", "--depex", D},
       "needs --in and --out"},
      {{"insert", "--guid", G}, "--guid before any --driver"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--depex", D}), "needs --guid and --name"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--name", "A"}), "one of --depex and --before"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--name", "A", "--depex", D, "--before", G}),
       "one of --depex and --before"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--guid", G}), "--guid given twice"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--name"}), "--name needs a value"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--guid", G, "--name", "A", "--depex", D, "--lzma-preset", "10"}),
       "--lzma-preset takes 0 to 9"},
      {InsertArgs(P("image.fd"), P("driver.efi"), {"--frob", "1"}), "unknown option --frob"},
  };
  for (const Case &C : Cases) {
    const Run R = Tool(C.Args);
    EXPECT_EQ(R.Exit, 2) << C.Error;
    EXPECT_NE(R.Err.find(C.Error), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("usage:"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(P("out.fd")));
}

// ---------------------------------------------------------------- Debian's OVMF

class FvtoolOvmf : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    Path = std::string("/usr/share/OVMF/") + GetParam();
    if (!fs::exists(Path)) GTEST_SKIP() << Path << " is not installed (Debian package ovmf)";
    Image = ReadBytes(Path);
  }
  std::string Path;
  Bytes Image;
};

// The measured layout: the compressed main volume at 0 (0x348000 bytes), the
// SEC volume after it; the payload's PEI and DXE volumes.
void ExpectOvmfLayout(const fvtool::Image &Img) {
  ASSERT_EQ(Img.Size, 3653632u);
  ASSERT_EQ(Img.Volumes.size(), 2u);
  EXPECT_EQ(Img.Volumes[0].Data.size(), 0x348000u);
  EXPECT_EQ(Img.Volumes[1].Offset, 0x348000u);
  fvtool::DxeLocation Where;
  const fvtool::Volume *D = Dxe(Img, &Where);
  ASSERT_NE(D, nullptr);
  EXPECT_TRUE(Where.Compressed);
  EXPECT_EQ(D->Data.size(), 12u << 20);
  const fvtool::Section &S = Img.Volumes[0].Files[Where.File].Sections[Where.Section];
  EXPECT_EQ(S.Decompressed->size(), 13500560u);
}

TEST_P(FvtoolOvmf, RebuiltWithoutChangeKeepsItsLayout) {
  const fvtool::Image Old = MustParse(Image);
  ExpectOvmfLayout(Old);
  std::string Why;
  std::optional<fvtool::InsertReport> R = fvtool::InsertDrivers(Image, {}, Why);
  ASSERT_TRUE(R) << Why;
  const fvtool::Image New = MustParse(R->Image);
  ExpectOvmfLayout(New);
  EXPECT_EQ(Layout(New), Layout(Old));
  const fvtool::Section &A = Old.Volumes[0].Files[0].Sections[0];
  const fvtool::Section &B = New.Volumes[0].Files[0].Sections[0];
  EXPECT_TRUE(*A.Decompressed == *B.Decompressed) << "the decompressed volumes are byte-identical";
  EXPECT_TRUE(std::equal(Old.Volumes[1].Data.begin(), Old.Volumes[1].Data.end(), New.Volumes[1].Data.begin()));
  const fvtool::File &Main = New.Volumes[0].Files[0];
  ExpectIntactFile(New.Volumes[0].Data.subspan(Main.Offset, Main.Size), 0xFF, "rebuilt main file");
  // The stream keeps the properties 5d 00 00 00 01 and carries the real size.
  const ByteView Data = New.Volumes[0].Data.subspan(Main.Offset + B.Offset + B.DataOffset);
  EXPECT_EQ(Bytes(Data.begin(), Data.begin() + 13), (Bytes{0x5D, 0, 0, 0, 0x01, 0x90, 0x00, 0xCE, 0x00, 0, 0, 0, 0}));
}

TEST_P(FvtoolOvmf, InsertedDriverParsesBackWithEverythingElseUnchanged) {
  const fvtool::Image Old = MustParse(Image);
  const fvtool::Volume *OldDxe = Dxe(Old);
  ASSERT_NE(OldDxe, nullptr);
  fvtool::NewDriver Real = Driver(0xE1, synth::TrueDepex(), 52000, u"UpdateLaunchDxe");
#ifdef ULD_EFI_IMAGE_DIR
  if (fs::exists(ULD_EFI_IMAGE_DIR "/efi/UpdateLaunchDxe.efi")) {
    Real.Pe32 = ReadBytes(ULD_EFI_IMAGE_DIR "/efi/UpdateLaunchDxe.efi");
    Real.Depex = ReadBytes(ULD_EFI_IMAGE_DIR "/efi/UpdateLaunchDxe.depex");
  }
#endif
  Real.Guid = *fvtool::ParseGuid("82A58204-81CC-41F7-82FD-E86E097D1F43");
  const std::vector<fvtool::NewDriver> Drivers = {Driver(0xB0, fvtool::BeforeDepex(Real.Guid), 0x800, u"BoardDriver"),
                                                  Real};
  std::string Why;
  std::optional<fvtool::InsertReport> R = fvtool::InsertDrivers(Image, Drivers, Why);
  ASSERT_TRUE(R) << Why;
  const fvtool::Image New = MustParse(R->Image);
  ExpectOvmfLayout(New);
  const fvtool::Volume *NewDxe = Dxe(New);
  ASSERT_NE(NewDxe, nullptr);
  ExpectInserted(*OldDxe, *NewDxe, Drivers);
  EXPECT_EQ(R->NewFileOffsets.front(), OldDxe->FreeOffset);
  EXPECT_TRUE(std::equal(Old.Volumes[1].Data.begin(), Old.Volumes[1].Data.end(), New.Volumes[1].Data.begin()));
  const fvtool::Section &A = Old.Volumes[0].Files[0].Sections[0];
  const fvtool::Section &B = New.Volumes[0].Files[0].Sections[0];
  const ByteView OldPei = A.Children[1].Volumes.at(0).Data, NewPei = B.Children[1].Volumes.at(0).Data;
  EXPECT_TRUE(std::equal(OldPei.begin(), OldPei.end(), NewPei.begin(), NewPei.end()));
  // Outside the DXE volume the payload is what it was.
  const size_t DxeStart = OldDxe->Offset, DxeEnd = DxeStart + OldDxe->Data.size();
  EXPECT_TRUE(std::equal(A.Decompressed->begin(), A.Decompressed->begin() + DxeStart, B.Decompressed->begin()));
  EXPECT_TRUE(std::equal(A.Decompressed->begin() + DxeEnd, A.Decompressed->end(), B.Decompressed->begin() + DxeEnd));
  const fvtool::File &Main = New.Volumes[0].Files[0];
  ExpectIntactFile(New.Volumes[0].Data.subspan(Main.Offset, Main.Size), 0xFF, "rebuilt main file");
  EXPECT_GT(R->CompressedAfter, R->CompressedBefore);
}

INSTANTIATE_TEST_SUITE_P(Debian, FvtoolOvmf,
                         ::testing::Values("OVMF_CODE_4M.fd", "OVMF_CODE_4M.secboot.fd", "OVMF_CODE_4M.snakeoil.fd"),
                         [](const auto &Info) {
                           std::string Name = Info.param;
                           for (char &C : Name) {
                             if (!isalnum(static_cast<unsigned char>(C))) C = '_';
                           }
                           return Name;
                         });

}  // namespace
