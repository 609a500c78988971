// Insertion of driver files into the DXE volume and the rebuild of what holds
// it. Volume sizes never change: the DXE volume takes the files into its free
// space, and the top-level volume takes the recompressed file into the room
// its old one and its free space leave.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/fvtool/fv_bytes.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {

namespace {

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(V));
  return Text;
}

void AppendSection(Bytes &Stream, uint8_t Type, ByteView Body) {
  Stream.resize(AlignUp(Stream.size(), EFI_SECTION_ALIGNMENT), 0);
  if (Body.size() + sizeof(EFI_COMMON_SECTION_HEADER) < EFI_SECTION_SIZE_EXTENDED) {
    EFI_COMMON_SECTION_HEADER H{};
    SetSize24(H.Size, static_cast<uint32_t>(Body.size() + sizeof H));
    H.Type = Type;
    AppendStruct(Stream, H);
  } else {
    EFI_COMMON_SECTION_HEADER2 H{};
    SetSize24(H.Size, EFI_SECTION_SIZE_EXTENDED);
    H.Type = Type;
    H.ExtendedSize = static_cast<uint32_t>(Body.size() + sizeof H);
    AppendStruct(Stream, H);
  }
  Stream.insert(Stream.end(), Body.begin(), Body.end());
}

// A complete file: header (the large form when the size needs it), header
// and data checksums, State as stored.
Bytes BuildFile(const EFI_GUID &Name, uint8_t Type, uint8_t Attributes, uint8_t StoredState, ByteView Sections) {
  Attributes &= static_cast<uint8_t>(~FFS_ATTRIB_LARGE_FILE);
  const bool Large = Sections.size() + sizeof(EFI_FFS_FILE_HEADER) > 0xFFFFFF;
  const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  EFI_FFS_FILE_HEADER2 H{};
  H.Name = Name;
  H.Type = Type;
  H.Attributes = static_cast<uint8_t>(Attributes | (Large ? FFS_ATTRIB_LARGE_FILE : 0));
  if (Large) {
    H.ExtendedSize = HeaderSize + Sections.size();
  } else {
    SetSize24(H.Size, static_cast<uint32_t>(HeaderSize + Sections.size()));
  }
  Bytes Out(HeaderSize + Sections.size());
  std::memcpy(Out.data(), &H, HeaderSize);
  std::copy(Sections.begin(), Sections.end(), Out.begin() + static_cast<ptrdiff_t>(HeaderSize));
  EFI_FFS_FILE_HEADER Short;
  std::memcpy(&Short, Out.data(), sizeof Short);
  Short.IntegrityCheck.Header = static_cast<uint8_t>(-FileHeaderChecksum(ByteView(Out).first(HeaderSize)));
  Short.IntegrityCheck.File = (Attributes & FFS_ATTRIB_CHECKSUM)
                                  ? static_cast<uint8_t>(-Checksum8(ByteView(Out).subspan(HeaderSize)))
                                  : static_cast<uint8_t>(FFS_FIXED_CHECKSUM);
  Short.State = StoredState;
  std::memcpy(Out.data(), &Short, sizeof Short);
  return Out;
}

uint8_t StoredValidState(uint8_t Erased) {
  const uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  return Erased ? static_cast<uint8_t>(~State) : State;
}

ByteView SectionBody(ByteView Stream, const Section &S) {
  return Stream.subspan(S.Offset + S.HeaderSize, S.Size - S.HeaderSize);
}

bool IsLiveFile(const File &F) {
  return F.Type != EFI_FV_FILETYPE_FFS_PAD && !(F.State & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID));
}

bool SameBytes(ByteView A, ByteView B) { return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin()); }

// The rebuilt image, parsed again, must be the input with the new files added
// and nothing else changed.
bool Verify(const Image &Old, const DxeLocation &OldLoc, ByteView Out, const Bytes *NewRaw,
            const std::vector<NewDriver> &Drivers, const std::vector<size_t> &Offsets, const ByteView NewDxe,
            const ParseLimits &Limits, std::string &Why) {
  std::string Inner;
  std::optional<Image> New = ParseImage(Out, Inner, Limits);
  if (!New) {
    Why = "the rebuilt image does not parse: " + Inner;
    return false;
  }
  std::optional<DxeLocation> Loc = FindDxeVolume(*New, Inner);
  if (!Loc || Loc->TopVolume != OldLoc.TopVolume || Loc->Compressed != OldLoc.Compressed || Loc->File != OldLoc.File ||
      Loc->Section != OldLoc.Section || Loc->Child != OldLoc.Child) {
    Why = "the rebuilt image has its DXE volume elsewhere";
    return false;
  }
  if (New->Volumes.size() != Old.Volumes.size()) {
    Why = "the rebuilt image has another number of volumes";
    return false;
  }
  for (size_t V = 0; V < Old.Volumes.size(); V++) {
    const Volume &A = Old.Volumes[V];
    const Volume &B = New->Volumes[V];
    if (A.Offset != B.Offset || A.Data.size() != B.Data.size() || !GuidEqual(A.FileSystem, B.FileSystem)) {
      Why = "volume " + std::to_string(V) + " moved or changed size";
      return false;
    }
    if (V != OldLoc.TopVolume && !SameBytes(A.Data, B.Data)) {
      Why = "volume " + std::to_string(V) + " changed";
      return false;
    }
  }
  if (NewRaw) {
    const Section &S = New->Volumes[Loc->TopVolume].Files[Loc->File].Sections[Loc->Section];
    if (!S.Decompressed || !SameBytes(*S.Decompressed, *NewRaw)) {
      Why = "the rebuilt LZMA section does not decompress to what was compressed";
      return false;
    }
  }
  const Volume &A = *OldLoc.Dxe;
  const Volume &B = *Loc->Dxe;
  if (A.Offset != B.Offset || !SameBytes(B.Data, NewDxe)) {
    Why = "the rebuilt DXE volume is not the one built";
    return false;
  }
  if (B.Files.size() != A.Files.size() + Drivers.size()) {
    Why = "the rebuilt DXE volume has " + std::to_string(B.Files.size()) + " files, not " +
          std::to_string(A.Files.size() + Drivers.size());
    return false;
  }
  for (size_t F = 0; F < A.Files.size(); F++) {
    const File &X = A.Files[F];
    const File &Y = B.Files[F];
    if (X.Offset != Y.Offset || X.Size != Y.Size ||
        !SameBytes(A.Data.subspan(X.Offset, X.Size), B.Data.subspan(Y.Offset, Y.Size))) {
      Why = "file " + GuidText(X.Name) + " changed in the rebuilt DXE volume";
      return false;
    }
  }
  for (size_t D = 0; D < Drivers.size(); D++) {
    const File &F = B.Files[A.Files.size() + D];
    const ByteView Whole = B.Data.subspan(F.Offset, F.Size);
    const bool Shape = F.Offset == Offsets[D] && GuidEqual(F.Name, Drivers[D].Guid) &&
                       F.Type == EFI_FV_FILETYPE_DRIVER && F.Sections.size() == 3 &&
                       F.Sections[0].Type == EFI_SECTION_DXE_DEPEX && F.Sections[1].Type == EFI_SECTION_PE32 &&
                       F.Sections[2].Type == EFI_SECTION_USER_INTERFACE;
    if (!Shape || !SameBytes(SectionBody(Whole, F.Sections[0]), Drivers[D].Depex) ||
        !SameBytes(SectionBody(Whole, F.Sections[1]), Drivers[D].Pe32) || F.Sections[2].UiName != Drivers[D].Name) {
      Why = "the rebuilt DXE volume does not hold file " + GuidText(Drivers[D].Guid) + " as built";
      return false;
    }
  }
  return true;
}

}  // namespace

Bytes BuildDriverFile(const NewDriver &Driver, uint8_t Erased) {
  Bytes Sections;
  AppendSection(Sections, EFI_SECTION_DXE_DEPEX, Driver.Depex);
  AppendSection(Sections, EFI_SECTION_PE32, Driver.Pe32);
  Bytes Ui;
  for (char16_t C : Driver.Name) {
    Ui.push_back(static_cast<uint8_t>(C));
    Ui.push_back(static_cast<uint8_t>(C >> 8));
  }
  Ui.push_back(0);
  Ui.push_back(0);
  AppendSection(Sections, EFI_SECTION_USER_INTERFACE, Ui);
  return BuildFile(Driver.Guid, EFI_FV_FILETYPE_DRIVER, 0, StoredValidState(Erased), Sections);
}

std::optional<InsertReport> InsertDrivers(ByteView In, const std::vector<NewDriver> &Drivers, std::string &Why,
                                          const InsertOptions &Options) {
  std::optional<Image> Img = ParseImage(In, Why, Options.Limits);
  if (!Img) return std::nullopt;
  std::optional<DxeLocation> Loc = FindDxeVolume(*Img, Why);
  if (!Loc) return std::nullopt;
  const Volume &Dxe = *Loc->Dxe;

  for (size_t D = 0; D < Drivers.size(); D++) {
    const NewDriver &N = Drivers[D];
    const std::string Who = "driver " + std::to_string(D + 1) + " (" + GuidText(N.Guid) + "): ";
    std::string Reason;
    if (!CheckPe32Plus(N.Pe32, Reason) || !CheckDepex(N.Depex, Reason)) {
      Why = Who + Reason;
      return std::nullopt;
    }
    if (N.Name.empty() || N.Name.find(u'\0') != std::u16string::npos) {
      Why = Who + "UI name is empty or holds a NUL character";
      return std::nullopt;
    }
    for (const File &F : Dxe.Files) {
      if (IsLiveFile(F) && GuidEqual(F.Name, N.Guid)) {
        Why = Who + "duplicate file GUID: the DXE volume already holds a file of that name at " + Hex(F.Offset);
        return std::nullopt;
      }
    }
    for (size_t E = 0; E < D; E++) {
      if (GuidEqual(Drivers[E].Guid, N.Guid)) {
        Why = Who + "duplicate file GUID: driver " + std::to_string(E + 1) + " has it too";
        return std::nullopt;
      }
    }
  }

  InsertReport Report;
  Bytes NewDxe(Dxe.Data.begin(), Dxe.Data.end());
  size_t At = Dxe.FreeOffset;
  for (const NewDriver &N : Drivers) {
    const Bytes F = BuildDriverFile(N, Dxe.Erased);
    if (F.size() > 0xFFFFFF && !Dxe.Ffs3) {
      Why = "driver " + GuidText(N.Guid) + ": a file of 16 MiB or more needs an FFS3 volume";
      return std::nullopt;
    }
    At = AlignUp(At, EFI_FFS_FILE_ALIGNMENT);
    if (!Fits(NewDxe.size(), At, F.size())) {
      Why = "no room in the DXE volume: file " + GuidText(N.Guid) + " needs " + Hex(F.size()) + " bytes at " + Hex(At) +
            ", the volume ends at " + Hex(NewDxe.size());
      return std::nullopt;
    }
    std::copy(F.begin(), F.end(), NewDxe.begin() + static_cast<ptrdiff_t>(At));
    Report.NewFileOffsets.push_back(At);
    Report.NewFileSizes.push_back(F.size());
    At += F.size();
  }
  Report.DxeFreeBefore = Dxe.Data.size() - Dxe.FreeOffset;
  Report.DxeFreeAfter = Dxe.Data.size() - std::min(Dxe.Data.size(), AlignUp(At, EFI_FFS_FILE_ALIGNMENT));

  Bytes Out(In.begin(), In.end());
  const Volume &Top = Img->Volumes[Loc->TopVolume];
  Bytes NewRaw;
  ParseLimits VerifyLimits = Options.Limits;
  if (!Loc->Compressed) {
    std::copy(NewDxe.begin(), NewDxe.end(), Out.begin() + static_cast<ptrdiff_t>(Top.Offset));
  } else {
    const File &F = Top.Files[Loc->File];
    const ByteView FileBytes = Top.Data.subspan(F.Offset, F.Size);
    const Section &S = F.Sections[Loc->Section];
    if (Loc->File + 1 != Top.Files.size()) {
      Why = "the file holding the DXE volume (" + GuidText(F.Name) +
            ") is not the last of its volume, and the files after it cannot move";
      return std::nullopt;
    }
    NewRaw = *S.Decompressed;
    std::copy(NewDxe.begin(), NewDxe.end(), NewRaw.begin() + static_cast<ptrdiff_t>(Dxe.Offset));
    const ByteView OldData = FileBytes.subspan(S.Offset + S.DataOffset, S.Size - S.DataOffset);
    std::optional<Bytes> Packed = LzmaCompress(NewRaw, OldData.first(5), Options.LzmaPreset, Why);
    if (!Packed) return std::nullopt;
    // The encoder rounds the dictionary size up, which may ask the decoder
    // for more memory than the input's stream did.
    VerifyLimits.MaxDecoderMemory = std::max(VerifyLimits.MaxDecoderMemory, LzmaDecoderMemory(*Packed));

    // The GUID-defined header keeps its fields and whatever lies between them
    // and the data; only the sizes change.
    const size_t FieldsEnd = S.HeaderSize + sizeof(EFI_GUID_DEFINED_SECTION_FIELDS);
    const ByteView Between = FileBytes.subspan(S.Offset + FieldsEnd, S.DataOffset - FieldsEnd);
    Bytes Body;
    EFI_GUID_DEFINED_SECTION_FIELDS Fields{S.DefinitionGuid, 0, S.GuidedAttributes};
    const bool Long = sizeof(EFI_GUID_DEFINED_SECTION) + Between.size() + Packed->size() >= EFI_SECTION_SIZE_EXTENDED;
    const size_t DataOffset =
        (Long ? sizeof(EFI_GUID_DEFINED_SECTION2) : sizeof(EFI_GUID_DEFINED_SECTION)) + Between.size();
    if (DataOffset > UINT16_MAX) {
      Why = "the rebuilt LZMA section's header would not fit its 16-bit data offset";
      return std::nullopt;
    }
    Fields.DataOffset = static_cast<uint16_t>(DataOffset);
    AppendStruct(Body, Fields);
    Body.insert(Body.end(), Between.begin(), Between.end());
    Body.insert(Body.end(), Packed->begin(), Packed->end());
    Bytes NewSection;
    AppendSection(NewSection, EFI_SECTION_GUID_DEFINED, Body);

    Bytes Stream;
    for (size_t K = 0; K < F.Sections.size(); K++) {
      const Section &Each = F.Sections[K];
      Stream.resize(AlignUp(Stream.size(), EFI_SECTION_ALIGNMENT), 0);
      if (K == Loc->Section) {
        Stream.insert(Stream.end(), NewSection.begin(), NewSection.end());
      } else {
        const ByteView Old = FileBytes.subspan(Each.Offset, Each.Size);
        Stream.insert(Stream.end(), Old.begin(), Old.end());
      }
    }
    const EFI_FFS_FILE_HEADER OldHeader = ReadStruct<EFI_FFS_FILE_HEADER>(FileBytes, 0);
    const Bytes NewFile = BuildFile(F.Name, F.Type, F.Attributes, OldHeader.State, Stream);
    if (NewFile.size() > 0xFFFFFF && !Top.Ffs3) {
      Why = "the rebuilt compressed file reaches 16 MiB, which needs an FFS3 volume";
      return std::nullopt;
    }
    if (!Fits(Top.Data.size(), F.Offset, NewFile.size())) {
      Why = "no room for the compressed section: the rebuilt file needs " + Hex(NewFile.size()) + " bytes, " +
            Hex(Top.Data.size() - F.Offset) + " are available";
      return std::nullopt;
    }
    Bytes NewTop(Top.Data.begin(), Top.Data.end());
    std::fill(NewTop.begin() + static_cast<ptrdiff_t>(F.Offset), NewTop.end(), Top.Erased);
    std::copy(NewFile.begin(), NewFile.end(), NewTop.begin() + static_cast<ptrdiff_t>(F.Offset));
    std::copy(NewTop.begin(), NewTop.end(), Out.begin() + static_cast<ptrdiff_t>(Top.Offset));
    Report.Compressed = true;
    Report.CompressedBefore = S.Size;
    Report.CompressedAfter = NewSection.size();
    Report.CompressedRoomAfter =
        Top.Data.size() - std::min(Top.Data.size(), AlignUp(F.Offset + NewFile.size(), EFI_FFS_FILE_ALIGNMENT));
  }

  if (!Verify(*Img, *Loc, Out, Loc->Compressed ? &NewRaw : nullptr, Drivers, Report.NewFileOffsets, NewDxe,
              VerifyLimits, Why)) {
    Why = "verification failed: " + Why;
    return std::nullopt;
  }
  Report.Image = std::move(Out);
  return Report;
}

}  // namespace fvtool
