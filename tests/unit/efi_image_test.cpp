// The built .efi images as a UEFI loader sees them: x86-64 PE32+, the right
// subsystem, page-aligned sections, nothing imported, and base relocations
// that a loader can apply when the preferred base is taken. The PE headers
// are parsed here with every read bounds-checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr uint32_t kPageSize = 4096;
// The directory constants are positions in the optional header's data directory table.
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint16_t kRelocAbsolute = 0;  // padding entry
constexpr uint16_t kRelocDir64 = 10;

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct PeImage {
  uint16_t Machine = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t SectionAlignment = 0;
  uint32_t SizeOfImage = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;

  // An index past the table gives a zero entry, so an image with a short table reads the same as
  // one whose entry is empty.
  DataDirectory Directory(uint32_t Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectory{};
  }
  // A section may be larger in memory than in the file, or padded in the file beyond its memory
  // size, so the larger extent counts. The start is compared first and then subtracted, which
  // avoids an end address that could wrap. The pointer refers into Sections and lasts only as long
  // as this image.
  const Section *SectionOf(uint32_t Rva) const {
    for (const Section &S : Sections) {
      uint32_t Span = std::max(S.VirtualSize, S.SizeOfRawData);
      if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < Span) {
        return &S;
      }
    }
    return nullptr;
  }
};

// Reads that fail instead of running past the buffer.
class ByteReader {
 public:
  // Keeps a reference, so the buffer must outlive the reader.
  explicit ByteReader(const std::vector<uint8_t> &Bytes) : mBytes(Bytes) {}
  // Never adds Offset and Length, whose sum could wrap. With 10 bytes, a 2-byte read at 0xFFFFFFFF
  // compares that offset with 8 and is refused. Testing Length first keeps the subtraction from
  // going below zero.
  bool Has(uint64_t Offset, uint64_t Length) const {
    return Length <= mBytes.size() && Offset <= mBytes.size() - Length;
  }
  std::optional<uint16_t> U16(uint64_t Offset) const {
    if (!Has(Offset, 2)) return std::nullopt;
    return static_cast<uint16_t>(mBytes[Offset] | mBytes[Offset + 1] << 8);
  }
  std::optional<uint32_t> U32(uint64_t Offset) const {
    if (!Has(Offset, 4)) return std::nullopt;
    // The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 does
    // not fit a signed int.
    return static_cast<uint32_t>(mBytes[Offset] | mBytes[Offset + 1] << 8 | mBytes[Offset + 2] << 16 |
                                 static_cast<uint32_t>(mBytes[Offset + 3]) << 24);
  }

 private:
  const std::vector<uint8_t> &mBytes;
};

// Offsets in the PE32+ optional header.
constexpr uint32_t kOptEntry = 16;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptSubsystem = 68;
constexpr uint32_t kOptNumberOfRvaAndSizes = 108;
// The directories start where the fixed fields end, so this is also the smallest optional header
// ParsePe accepts.
constexpr uint32_t kOptDirectories = 112;

// Goes from header to header, checking each range before reading from it. Error is written only on
// failure, so callers should look at the returned optional and not at the text.
std::optional<PeImage> ParsePe(const std::vector<uint8_t> &Bytes, std::string *Error) {
  ByteReader R(Bytes);
  auto Fail = [Error](const char *Why) -> std::optional<PeImage> {
    *Error = Why;
    return std::nullopt;
  };
  // An empty optional compares unequal to any value, so a file too short for the read is refused
  // by the same test.
  if (R.U16(0) != 0x5A4D) return Fail("no MZ header");
  std::optional<uint32_t> PeOffset = R.U32(0x3C);
  if (!PeOffset || R.U32(*PeOffset) != 0x00004550u) return Fail("no PE signature");
  // Widened to 64 bits, so that sums starting from a 32-bit file offset cannot wrap.
  uint64_t Coff = uint64_t{*PeOffset} + 4;
  std::optional<uint16_t> Machine = R.U16(Coff);
  std::optional<uint16_t> SectionCount = R.U16(Coff + 2);
  std::optional<uint16_t> OptionalSize = R.U16(Coff + 16);
  if (!Machine || !SectionCount || !OptionalSize) return Fail("truncated COFF header");
  uint64_t Opt = Coff + 20;
  // This check is what allows the unguarded dereferences below: the last fixed field ends at
  // offset 112, inside the range just verified.
  if (*OptionalSize < kOptDirectories || !R.Has(Opt, *OptionalSize)) return Fail("truncated optional header");

  PeImage Image;
  Image.Machine = *Machine;
  Image.Magic = *R.U16(Opt);
  Image.AddressOfEntryPoint = *R.U32(Opt + kOptEntry);
  Image.SectionAlignment = *R.U32(Opt + kOptSectionAlignment);
  Image.SizeOfImage = *R.U32(Opt + kOptSizeOfImage);
  Image.Subsystem = *R.U16(Opt + kOptSubsystem);
  uint32_t DirectoryCount = *R.U32(Opt + kOptNumberOfRvaAndSizes);
  // Divides the room instead of multiplying the count, which could overflow. An optional header of
  // 240 bytes has room for (240 - 112) / 8 = 16 entries.
  if (DirectoryCount > (*OptionalSize - kOptDirectories) / 8) return Fail("directories beyond the optional header");
  for (uint32_t I = 0; I < DirectoryCount; I++) {
    Image.Directories.push_back({*R.U32(Opt + kOptDirectories + 8 * I), *R.U32(Opt + kOptDirectories + 8 * I + 4)});
  }
  // The section table follows the declared size of the optional header, whatever the number of
  // directories.
  uint64_t Table = Opt + *OptionalSize;
  for (uint32_t I = 0; I < *SectionCount; I++) {
    uint64_t Header = Table + 40ull * I;
    if (!R.Has(Header, 40)) return Fail("truncated section table");
    Section S;
    // A name that fills all 8 bytes has no terminator, so the count must stop the loop as well.
    for (int C = 0; C < 8 && Bytes[Header + C] != 0; C++) S.Name += static_cast<char>(Bytes[Header + C]);
    S.VirtualSize = *R.U32(Header + 8);
    S.VirtualAddress = *R.U32(Header + 12);
    S.SizeOfRawData = *R.U32(Header + 16);
    S.PointerToRawData = *R.U32(Header + 20);
    S.Characteristics = *R.U32(Header + 36);
    // Later reads of section contents rely on this range being inside the file.
    if (!R.Has(S.PointerToRawData, S.SizeOfRawData)) return Fail("section data beyond the file");
    Image.Sections.push_back(S);
  }
  return Image;
}

// Walks the base relocation blocks. Empty string when they are sound.
std::string CheckRelocations(const std::vector<uint8_t> &Bytes, const PeImage &Image) {
  DataDirectory Dir = Image.Directory(kDirBaseReloc);
  if (Dir.Size == 0) return "no base relocation directory";
  const Section *Holder = Image.SectionOf(Dir.Rva);
  if (Holder == nullptr || Holder->Name != ".reloc") return "relocation directory not in a .reloc section";
  uint32_t Start = Dir.Rva - Holder->VirtualAddress;
  // SectionOf also accepts addresses that exist only in memory, so being inside the section does
  // not mean there is file data behind it. The size is tested first to keep the subtraction from
  // wrapping.
  if (Dir.Size > Holder->SizeOfRawData || Start > Holder->SizeOfRawData - Dir.Size) {
    return "relocation directory beyond its section's data";
  }
  ByteReader R(Bytes);
  uint64_t Offset = uint64_t{Holder->PointerToRawData} + Start;
  uint64_t Left = Dir.Size;
  size_t Applied = 0;
  while (Left > 0) {
    std::optional<uint32_t> Page = R.U32(Offset);
    std::optional<uint32_t> BlockSize = R.U32(Offset + 4);
    // A block size below 8 has to be refused, since zero would keep the loop from advancing, and
    // one above Left would make the remaining count wrap. An odd size would split the last 2-byte
    // entry.
    if (Left < 8 || !Page || !BlockSize || *BlockSize < 8 || *BlockSize > Left || *BlockSize % 2 != 0) {
      return "malformed relocation block";
    }
    for (uint64_t E = 8; E < *BlockSize; E += 2) {
      // Cannot be empty: the block lies within the directory, the directory within the section's
      // data, and ParsePe has checked that data against the file.
      uint16_t Entry = *R.U16(Offset + E);
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA010 on page 0x1000
      // is type 10 at 0x1010.
      uint16_t Type = Entry >> 12;
      uint32_t Target = *Page + (Entry & 0xFFF);
      // Padding is skipped before it is counted, so a directory of nothing but padding is still
      // reported as holding no relocation.
      if (Type == kRelocAbsolute) continue;
      if (Type != kRelocDir64) return "relocation of type " + std::to_string(Type) + " in an x86-64 image";
      // The patch is 8 bytes wide, so all of them must fit in the image, not just the first.
      if (Target > Image.SizeOfImage || Image.SizeOfImage - Target < 8) return "relocation outside the image";
      Applied++;
    }
    Offset += *BlockSize;
    Left -= *BlockSize;
  }
  return Applied == 0 ? "relocation directory holds no relocation" : "";
}

// Returns an empty vector when the file cannot be opened; the fixture treats empty as a failure.
[[maybe_unused]] std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

struct ImageCase {
  const char *File;  // relative to the efi build
  uint16_t Subsystem;
};

// Googletest finds this by its name and argument types and prints the file name in place of the
// struct's raw bytes.
void PrintTo(const ImageCase &Case, std::ostream *Out) { *Out << Case.File; }

constexpr ImageCase kImages[] = {
    {"efi/UpdateLaunchDxe.efi", kSubsystemEfiBootServiceDriver},
    {"efi/UpdateLaunchDxeQemu.efi", kSubsystemEfiBootServiceDriver},
    {"efi/UpdateLaunchDxeQemuRt.efi", kSubsystemEfiRuntimeDriver},
    {"integration/UldHarness.efi", kSubsystemEfiApplication},
    {"integration/UldSamplePackage.efi", kSubsystemEfiApplication},
    {"integration/UldBoardDxe.efi", kSubsystemEfiRuntimeDriver},
};

class EfiImageTest : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
#ifndef ULD_EFI_IMAGE_DIR
    GTEST_SKIP() << "the .efi images are not built in this configuration";
#else
    Path = std::string(ULD_EFI_IMAGE_DIR) + "/" + GetParam().File;
    Bytes = ReadFile(Path);
    // A fatal failure in SetUp keeps the test body from running, so the tests can count on having
    // bytes to parse.
    ASSERT_FALSE(Bytes.empty()) << "cannot read " << Path;
#endif
  }
  std::string Path;
  std::vector<uint8_t> Bytes;
};

TEST_P(EfiImageTest, LoaderCanPlaceAndRelocateIt) {
  std::string Error;
  std::optional<PeImage> Image = ParsePe(Bytes, &Error);
  ASSERT_TRUE(Image.has_value()) << Path << ": " << Error;
  EXPECT_EQ(Image->Machine, kMachineAmd64);
  EXPECT_EQ(Image->Magic, kPe32PlusMagic);
  EXPECT_EQ(Image->Subsystem, GetParam().Subsystem);
  EXPECT_EQ(Image->SectionAlignment, kPageSize);
  for (const Section &S : Image->Sections) {
    EXPECT_EQ(S.VirtualAddress % kPageSize, 0u) << "section " << S.Name;
  }
  DataDirectory Imports = Image->Directory(kDirImport);
  EXPECT_EQ(Imports.Size, 0u) << "the image imports something";
  EXPECT_EQ(Imports.Rva, 0u);
  EXPECT_EQ(CheckRelocations(Bytes, *Image), "");
  // The entry point is an offset from the image base, so it has to be mapped to a section before
  // its execute flag can be checked.
  const Section *EntrySection = Image->SectionOf(Image->AddressOfEntryPoint);
  ASSERT_NE(EntrySection, nullptr) << "entry point outside every section";
  EXPECT_NE(EntrySection->Characteristics & kScnMemExecute, 0u) << "entry point in " << EntrySection->Name;
}

// The parser itself must refuse damaged headers rather than read past them.
TEST_P(EfiImageTest, DamagedHeadersAreRefusedNotOverrun) {
  std::string Error;
  std::optional<PeImage> Whole = ParsePe(Bytes, &Error);
  ASSERT_TRUE(Whole.has_value()) << Error;
  // Every cut before the first section's data loses part of the headers or
  // of a section, and must be refused.
  size_t HeaderEnd = 0;
  // Finds the lowest file offset among sections that have data; 0 stands for none found yet.
  // Sections without file data are passed over, as their offset says nothing about where the
  // headers end.
  for (const Section &S : Whole->Sections) {
    if (S.SizeOfRawData != 0 && (HeaderEnd == 0 || S.PointerToRawData < HeaderEnd)) HeaderEnd = S.PointerToRawData;
  }
  for (size_t Length = 0; Length < std::min(HeaderEnd, Bytes.size()); Length++) {
    std::vector<uint8_t> Cut(Bytes.begin(), Bytes.begin() + Length);
    EXPECT_FALSE(ParsePe(Cut, &Error).has_value()) << "accepted " << Length << " bytes";
  }
  // The first two offsets would wrap if 4 were added in 32 bits: 0xFFFFFFFC would land on 0. The
  // third leaves 2 bytes for a 4-byte signature.
  for (uint32_t PeOffset : {0xFFFFFFFFu, 0xFFFFFFFCu, static_cast<uint32_t>(Bytes.size()) - 2}) {
    std::vector<uint8_t> Bad = Bytes;
    for (int I = 0; I < 4; I++) Bad[0x3C + I] = static_cast<uint8_t>(PeOffset >> (8 * I));
    EXPECT_FALSE(ParsePe(Bad, &Error).has_value()) << "e_lfanew " << PeOffset;
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltImages, EfiImageTest, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ImageCase> &Info) {
                           // Test names cannot contain slashes or dots, so the directory and
                           // extension go: "efi/UpdateLaunchDxe.efi" becomes "UpdateLaunchDxe".
                           // What is left must stay unique across kImages.
                           std::string Name = Info.param.File;
                           Name = Name.substr(Name.find('/') + 1);
                           return Name.substr(0, Name.find('.'));
                         });

}  // namespace
