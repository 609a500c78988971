// The firmware-image tool's library: a parser for PI firmware volumes (files,
// sections, LZMA-compressed sections and the volumes nested in them), the
// listing, and the insertion of DXE driver files into the DXE volume of an
// image with the compressed section rebuilt. The program (main.cpp) and the
// tests run the same code through RunFvtool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/text_format.h"
#include "uefi/firmware_volume.h"

namespace fvtool {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The GUID of the LZMA-compressed GUID-defined section.
inline constexpr EFI_GUID kLzmaSectionGuid =
    EFI_GUID_INIT(0xEE4E5898, 0x3914, 0x4259, 0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF);
// The 5 property bytes and the 8-byte uncompressed size before the LZMA data.
inline constexpr size_t kLzmaHeaderSize = 13;

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B);
// Registry format, upper case: 8C8CE578-8A3D-4F1C-9935-896185C32DD3.
using text_format::GuidText;
// Accepts the registry format in either case; nothing else.
std::optional<EFI_GUID> ParseGuid(std::string_view Text);

// Bounds for what a parse may spend on an input it does not trust.
struct ParseLimits {
  unsigned MaxDepth = 8;                     // volumes and sections nested in each other
  uint64_t MaxDecompressed = 256ull << 20;   // bytes all LZMA sections of one image may expand to
  uint64_t MaxDecoderMemory = 256ull << 20;  // liblzma's memory limit per section
};

struct Volume;

// A section inside a file or inside an encapsulating section's payload.
// Offsets count from the start of the file, or of the decompressed payload
// for the sections in it.
struct Section {
  size_t Offset = 0;
  size_t HeaderSize = 0;
  size_t Size = 0;
  uint8_t Type = 0;
  // GUID-defined sections.
  EFI_GUID DefinitionGuid{};
  uint16_t DataOffset = 0;
  uint16_t GuidedAttributes = 0;
  // LZMA sections: the decompressed payload, which Children and the volumes
  // under them point into.
  std::shared_ptr<const Bytes> Decompressed;
  std::vector<Section> Children;
  // Firmware-volume image sections: the volume.
  std::vector<Volume> Volumes;
  // User-interface sections: the name.
  std::u16string UiName;
};

struct File {
  size_t Offset = 0;  // from the start of the volume
  size_t HeaderSize = 0;
  uint64_t Size = 0;  // header included
  EFI_GUID Name{};
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;  // as an erase polarity of zero would store it
  bool HasSections = false;
  std::vector<Section> Sections;
};

struct Volume {
  size_t Offset = 0;  // in the stream the volume lives in
  ByteView Data;      // the whole volume, FvLength bytes
  EFI_GUID FileSystem{};
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  std::optional<EFI_GUID> Name;
  bool Ffs = false;  // an FFS2 or FFS3 volume, whose files were parsed
  bool Ffs3 = false;
  uint8_t Erased = 0xFF;  // what free space reads as
  size_t FilesStart = 0;
  size_t FreeOffset = 0;  // first byte of the erased tail; the volume length when full
  std::vector<File> Files;
};

struct Gap {
  size_t Offset;
  size_t Size;
};

struct Image {
  size_t Size = 0;
  std::vector<Volume> Volumes;
  std::vector<Gap> Gaps;  // bytes between volumes that belong to none
};

// Parses every volume of Data; the result refers into Data, so Data must
// outlive it. On failure Why says what and where.
std::optional<Image> ParseImage(ByteView Data, std::string &Why, const ParseLimits &Limits = {});

// Volumes, files (offsets, sizes, GUIDs, types, UI names) and nested volumes.
void ListImage(const Image &Img, std::ostream &Out);

// Where the DXE volume (the FFS volume that holds the DXE core) sits: in a
// top-level volume, or in a firmware-volume image section inside the LZMA
// section of a top-level volume's file.
struct DxeLocation {
  size_t TopVolume = 0;
  bool Compressed = false;
  size_t File = 0;     // in the top-level volume
  size_t Section = 0;  // the LZMA section among the file's sections
  size_t Child = 0;    // the volume image section among its children
  const Volume *Dxe = nullptr;
};
std::optional<DxeLocation> FindDxeVolume(const Image &Img, std::string &Why);

// ---- Inputs of a new driver file -----------------------------------------------
// A PE32+ image for x64: MZ, the PE signature, machine x64, optional header
// magic 0x20B, each inside the file.
bool CheckPe32Plus(ByteView Image, std::string &Why);
// A dependency expression a DXE dispatcher evaluates: known opcodes, whole
// GUID operands, BEFORE/AFTER alone, SOR only first, one value on the stack
// at END, END last.
bool CheckDepex(ByteView Depex, std::string &Why);
// BEFORE <guid> END.
Bytes BeforeDepex(const EFI_GUID &Guid);
// A UI name: UTF-8 without NUL and within UCS-2 (no characters above U+FFFF).
std::optional<std::u16string> UiName(std::string_view Utf8, std::string &Why);

struct NewDriver {
  EFI_GUID Guid{};
  std::u16string Name;
  Bytes Pe32;
  Bytes Depex;
};

// The FFS file of a DRIVER: DXE_DEPEX, PE32 and USER_INTERFACE sections,
// both checksums, state valid as a volume of the given erase polarity stores it.
Bytes BuildDriverFile(const NewDriver &Driver, uint8_t Erased);

struct InsertOptions {
  uint32_t LzmaPreset = 6;
  ParseLimits Limits;  // for the input and for the parse of the result
};

struct InsertReport {
  Bytes Image;
  bool Compressed = false;
  size_t CompressedBefore = 0;  // LZMA section sizes, header included
  size_t CompressedAfter = 0;
  size_t CompressedRoomAfter = 0;  // erased bytes left in the top-level volume
  size_t DxeFreeBefore = 0;
  size_t DxeFreeAfter = 0;
  std::vector<size_t> NewFileOffsets;  // in the DXE volume
  std::vector<size_t> NewFileSizes;
};

// Adds Drivers, in order, at the start of the DXE volume's free space, then
// rebuilds what holds the volume (the LZMA section, its file, the top-level
// volume) with every size and checksum, parses the result and checks it
// against the input before returning it. No driver at all rebuilds the
// image unchanged.
std::optional<InsertReport> InsertDrivers(ByteView Image, const std::vector<NewDriver> &Drivers, std::string &Why,
                                          const InsertOptions &Options = {});

// ---- LZMA ("alone" format: 5 property bytes, 8-byte size, data) -------------
std::optional<Bytes> LzmaDecompress(ByteView Stream, const ParseLimits &Limits, uint64_t Budget, std::string &Why);
// Compresses with the properties (lc, lp, pb, dictionary size) of Props, the
// 5 property bytes of the stream being replaced, and writes the real size.
std::optional<Bytes> LzmaCompress(ByteView Raw, ByteView Props, uint32_t Preset, std::string &Why);
// What liblzma needs to decode a stream with the 5 property bytes Props.
uint64_t LzmaDecoderMemory(ByteView Props);

// ---- The program ------------------------------------------------------------
// Runs the command line Args (without the program name); exit status 0 on
// success, 1 on bad input, 2 on a usage error.
int RunFvtool(const std::vector<std::string> &Args, std::ostream &Out, std::ostream &Err);

}  // namespace fvtool
