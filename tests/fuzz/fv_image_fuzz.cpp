// Fuzzes the firmware-image tool's parser with whole images: volumes, files,
// sections, LZMA sections and the volumes nested in them. Checks: a refused
// image says why; an accepted one has every volume inside its stream, every
// file inside its volume on an 8-byte boundary and after the one before,
// the free space after the last file, every section inside its file; the
// listing runs; and where there is a DXE volume, an insertion either fails
// with a reason or gives an image of the same size that parses with the new
// file in its DXE volume.
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tools/fvtool/fvtool.h"

namespace {

using fuzz::Check;
using fvtool::ByteView;

bool Inside(ByteView Outer, ByteView Inner) {
  return Inner.data() >= Outer.data() && Inner.size() <= Outer.size() &&
         static_cast<size_t>(Inner.data() - Outer.data()) <= Outer.size() - Inner.size();
}

void CheckVolume(ByteView Stream, const fvtool::Volume &V);

void CheckSections(ByteView Stream, size_t Begin, size_t End, const std::vector<fvtool::Section> &Sections) {
  size_t Previous = Begin;
  for (const fvtool::Section &S : Sections) {
    Check(S.Offset >= Previous && S.Offset < End);
    Check(S.HeaderSize <= S.Size && S.Size <= End - S.Offset);
    Previous = S.Offset + S.Size;
    if (S.Decompressed) {
      const ByteView Raw(*S.Decompressed);
      CheckSections(Raw, 0, Raw.size(), S.Children);
    } else {
      CheckSections(Stream, S.Offset, S.Offset + S.Size, S.Children);
    }
    Check(S.Volumes.size() <= 1);
    for (const fvtool::Volume &V : S.Volumes) {
      Check(V.Offset == S.Offset + S.HeaderSize && V.Data.size() == S.Size - S.HeaderSize);
      CheckVolume(Stream, V);
    }
  }
}

void CheckVolume(ByteView Stream, const fvtool::Volume &V) {
  Check(Inside(Stream, V.Data));
  Check(static_cast<size_t>(V.Data.data() - Stream.data()) == V.Offset);
  Check(V.FreeOffset <= V.Data.size());
  size_t Previous = V.FilesStart;
  for (const fvtool::File &F : V.Files) {
    Check(V.Ffs);
    Check(F.Offset % 8 == 0 && F.Offset >= Previous);
    Check(F.HeaderSize <= F.Size && F.Size <= V.Data.size() - F.Offset);
    Previous = F.Offset + static_cast<size_t>(F.Size);
    CheckSections(V.Data.subspan(F.Offset, static_cast<size_t>(F.Size)), F.HeaderSize, static_cast<size_t>(F.Size),
                  F.Sections);
  }
  Check(V.FreeOffset >= Previous || V.Files.empty());
}

struct NullBuffer : std::streambuf {
  int overflow(int C) override { return C; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const ByteView In(Data, Size);
  fvtool::ParseLimits Limits;
  Limits.MaxDecompressed = 256 << 10;
  Limits.MaxDecoderMemory = 16 << 20;
  std::string Why;
  std::optional<fvtool::Image> Img = fvtool::ParseImage(In, Why, Limits);
  if (!Img) {
    Check(!Why.empty());
    return 0;
  }
  Check(!Img->Volumes.empty());
  for (const fvtool::Volume &V : Img->Volumes) CheckVolume(In, V);
  NullBuffer Null;
  std::ostream Out(&Null);
  fvtool::ListImage(*Img, Out);

  if (!fvtool::FindDxeVolume(*Img, Why)) return 0;
  // A small PE32+ header is all the driver needs to be taken.
  fvtool::NewDriver Driver;
  Driver.Guid = EFI_GUID{0x0F0F0F0F, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  Driver.Name = u"Fuzz";
  Driver.Pe32.assign(0x40 + 24 + 2, 0);
  Driver.Pe32[0] = 'M';
  Driver.Pe32[1] = 'Z';
  Driver.Pe32[0x3C] = 0x40;
  Driver.Pe32[0x40] = 'P';
  Driver.Pe32[0x41] = 'E';
  Driver.Pe32[0x44] = 0x64;
  Driver.Pe32[0x45] = 0x86;
  Driver.Pe32[0x54] = 2;  // optional header: the magic only
  Driver.Pe32[0x58] = 0x0B;
  Driver.Pe32[0x59] = 0x02;
  Driver.Depex = {EFI_DEP_TRUE, EFI_DEP_END};
  fvtool::InsertOptions Options;
  Options.LzmaPreset = 0;
  Options.Limits = Limits;
  std::optional<fvtool::InsertReport> R = fvtool::InsertDrivers(In, {Driver}, Why, Options);
  if (!R) {
    Check(!Why.empty());
    // Whatever the image, the tool's own result always verifies.
    Check(Why.find("verification failed") == std::string::npos);
    return 0;
  }
  Check(R->Image.size() == Size);
  // liblzma rounds the dictionary size up, so the new stream may need a
  // little more decoder memory than the one it replaces.
  fvtool::ParseLimits Rebuilt = Limits;
  Rebuilt.MaxDecoderMemory = 4 * Limits.MaxDecoderMemory;
  std::optional<fvtool::Image> New = fvtool::ParseImage(R->Image, Why, Rebuilt);
  Check(New.has_value());
  std::optional<fvtool::DxeLocation> Loc = fvtool::FindDxeVolume(*New, Why);
  Check(Loc.has_value());
  Check(!Loc->Dxe->Files.empty() && fvtool::GuidEqual(Loc->Dxe->Files.back().Name, Driver.Guid));
  return 0;
}
