// The parser and the listing. Every range check is written so that it cannot
// wrap (Length > Size || Offset > Size - Length): the sizes come from the
// input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "tools/common/unicode.h"
#include "tools/fvtool/fv_bytes.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {

bool GuidEqual(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

std::optional<EFI_GUID> ParseGuid(std::string_view Text) {
  if (Text.size() != 36) return std::nullopt;
  uint8_t Nibbles[32] = {};  // 36 characters less 4 dashes fill all 32
  size_t N = 0;
  for (size_t I = 0; I < Text.size(); I++) {
    const char C = Text[I];
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (C != '-') return std::nullopt;
      continue;
    }
    if (C >= '0' && C <= '9') {
      Nibbles[N++] = static_cast<uint8_t>(C - '0');
    } else if (C >= 'a' && C <= 'f') {
      Nibbles[N++] = static_cast<uint8_t>(C - 'a' + 10);
    } else if (C >= 'A' && C <= 'F') {
      Nibbles[N++] = static_cast<uint8_t>(C - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  auto Value = [&](size_t First, size_t Count) {
    uint32_t V = 0;
    for (size_t I = 0; I < Count; I++) V = V << 4 | Nibbles[First + I];
    return V;
  };
  EFI_GUID G{};
  G.Data1 = Value(0, 8);
  G.Data2 = static_cast<uint16_t>(Value(8, 4));
  G.Data3 = static_cast<uint16_t>(Value(12, 4));
  for (size_t I = 0; I < 8; I++) G.Data4[I] = static_cast<uint8_t>(Value(16 + 2 * I, 2));
  return G;
}

namespace {

constexpr EFI_GUID kFfs2 = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
constexpr EFI_GUID kFfs3 = EFI_FIRMWARE_FILE_SYSTEM3_GUID;

std::string Hex(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llx", static_cast<unsigned long long>(V));
  return Text;
}

struct Parser {
  const ParseLimits &Limits;
  std::string &Why;
  uint64_t DecompressedSoFar = 0;

  bool Fail(std::string Message) {
    Why = std::move(Message);
    return false;
  }

  bool ParseVolumeAt(ByteView Stream, size_t Offset, unsigned Depth, Volume &V, const std::string &Where);
  bool ParseFiles(Volume &V, unsigned Depth, const std::string &Where);
  bool ParseSections(ByteView Stream, size_t Begin, size_t End, unsigned Depth, std::vector<Section> &Out,
                     const std::string &Where);
  bool ParseSectionBody(ByteView Stream, Section &S, unsigned Depth, const std::string &Where);
};

// The highest set bit of a normalised state byte is the file's state.
uint8_t HighestStateBit(uint8_t State) {
  for (int Bit = 7; Bit >= 0; Bit--) {
    if (State & (1u << Bit)) return static_cast<uint8_t>(1u << Bit);
  }
  return 0;
}

bool HasSectionStream(uint8_t Type) {
  return Type >= EFI_FV_FILETYPE_FREEFORM && Type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

bool Parser::ParseVolumeAt(ByteView Stream, size_t Offset, unsigned Depth, Volume &V, const std::string &Where) {
  const std::string At = Where + "volume at " + Hex(Offset);
  if (Depth > Limits.MaxDepth) return Fail(At + ": nested too deeply");
  if (!Fits(Stream.size(), Offset, sizeof(EFI_FIRMWARE_VOLUME_HEADER))) {
    return Fail(At + ": truncated volume header");
  }
  const EFI_FIRMWARE_VOLUME_HEADER H = ReadStruct<EFI_FIRMWARE_VOLUME_HEADER>(Stream, Offset);
  if (H.Signature != EFI_FVH_SIGNATURE) return Fail(At + ": no volume signature");
  if (H.FvLength > Stream.size() - Offset) {
    return Fail(At + ": volume length " + Hex(H.FvLength) + " runs past the end (" + Hex(Stream.size() - Offset) +
                " bytes left)");
  }
  // The header ends with a zero block-map entry after at least one real one.
  if (H.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY) || H.HeaderLength % 2 != 0 ||
      H.HeaderLength > H.FvLength) {
    return Fail(At + ": bad header length " + Hex(H.HeaderLength));
  }
  V.Offset = Offset;
  V.Data = Stream.subspan(Offset, static_cast<size_t>(H.FvLength));
  if (Checksum16(V.Data.first(H.HeaderLength)) != 0) return Fail(At + ": header checksum mismatch");
  if (H.Revision != EFI_FVH_REVISION) return Fail(At + ": unknown header revision " + std::to_string(H.Revision));
  uint64_t Blocks = 0;
  bool Ended = false;
  for (size_t Entry = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       Entry + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= H.HeaderLength; Entry += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    const EFI_FV_BLOCK_MAP_ENTRY B = ReadStruct<EFI_FV_BLOCK_MAP_ENTRY>(V.Data, Entry);
    if (B.NumBlocks == 0 && B.Length == 0) {
      Ended = true;
      break;
    }
    const uint64_t Bytes = static_cast<uint64_t>(B.NumBlocks) * B.Length;  // both 32-bit: no wrap
    if (Bytes > H.FvLength - Blocks) {
      Blocks = H.FvLength + 1;  // more than the volume: reported below
      break;
    }
    Blocks += Bytes;
  }
  if (!Ended) return Fail(At + ": block map has no end entry");
  if (Blocks != H.FvLength) return Fail(At + ": block map does not cover the volume's " + Hex(H.FvLength) + " bytes");
  V.FileSystem = H.FileSystemGuid;
  V.Attributes = H.Attributes;
  V.HeaderLength = H.HeaderLength;
  V.Erased = (H.Attributes & EFI_FVB2_ERASE_POLARITY) ? 0xFF : 0x00;
  size_t FilesStart = H.HeaderLength;
  if (H.ExtHeaderOffset != 0) {
    if (H.ExtHeaderOffset < H.HeaderLength ||
        !Fits(V.Data.size(), H.ExtHeaderOffset, sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) {
      return Fail(At + ": bad extended header offset " + Hex(H.ExtHeaderOffset));
    }
    const EFI_FIRMWARE_VOLUME_EXT_HEADER E = ReadStruct<EFI_FIRMWARE_VOLUME_EXT_HEADER>(V.Data, H.ExtHeaderOffset);
    if (E.ExtHeaderSize < sizeof E || !Fits(V.Data.size(), H.ExtHeaderOffset, E.ExtHeaderSize)) {
      return Fail(At + ": bad extended header size " + Hex(E.ExtHeaderSize));
    }
    V.Name = E.FvName;
    FilesStart = static_cast<size_t>(H.ExtHeaderOffset) + E.ExtHeaderSize;
  }
  V.FilesStart = AlignUp(FilesStart, EFI_FFS_FILE_ALIGNMENT);
  V.Ffs3 = GuidEqual(H.FileSystemGuid, kFfs3);
  V.Ffs = V.Ffs3 || GuidEqual(H.FileSystemGuid, kFfs2);
  V.FreeOffset = V.Data.size();
  if (!V.Ffs) return true;
  return ParseFiles(V, Depth, At + ": ");
}

bool Parser::ParseFiles(Volume &V, unsigned Depth, const std::string &Where) {
  const size_t Length = V.Data.size();
  size_t Offset = V.FilesStart;
  while (Offset < Length) {
    const std::string At = Where + "file at " + Hex(Offset);
    const size_t Left = Length - Offset;
    // An erased header starts the free space, which then runs to the end.
    const size_t Probe = std::min(Left, sizeof(EFI_FFS_FILE_HEADER));
    if (AllBytes(V.Data.subspan(Offset, Probe), V.Erased)) {
      const size_t Bad = FirstOther(V.Data.subspan(Offset), V.Erased);
      if (Bad != SIZE_MAX) return Fail(Where + "data in the free space at " + Hex(Offset + Bad));
      V.FreeOffset = Offset;
      return true;
    }
    if (Left < sizeof(EFI_FFS_FILE_HEADER)) return Fail(At + ": truncated file header");
    const EFI_FFS_FILE_HEADER H = ReadStruct<EFI_FFS_FILE_HEADER>(V.Data, Offset);
    File F;
    F.Offset = Offset;
    F.Name = H.Name;
    F.Type = H.Type;
    F.Attributes = H.Attributes;
    F.State = V.Erased ? static_cast<uint8_t>(~H.State) : H.State;
    F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER);
    F.Size = Size24(H.Size);
    if (H.Attributes & FFS_ATTRIB_LARGE_FILE) {
      if (!V.Ffs3) return Fail(At + ": large file in a volume that is not FFS3");
      if (Left < sizeof(EFI_FFS_FILE_HEADER2)) return Fail(At + ": truncated file header");
      F.HeaderSize = sizeof(EFI_FFS_FILE_HEADER2);
      F.Size = ReadStruct<EFI_FFS_FILE_HEADER2>(V.Data, Offset).ExtendedSize;
    }
    if (F.Size < F.HeaderSize || F.Size > Left) {
      return Fail(At + ": size " + Hex(F.Size) + " does not fit the volume (" + Hex(Left) + " bytes left)");
    }
    const uint8_t State = HighestStateBit(F.State);
    if (State != EFI_FILE_DATA_VALID && State != EFI_FILE_MARKED_FOR_UPDATE && State != EFI_FILE_DELETED) {
      return Fail(At + ": file state " + Hex(F.State) + " is not a complete file");
    }
    const ByteView Whole = V.Data.subspan(Offset, static_cast<size_t>(F.Size));
    if (FileHeaderChecksum(Whole.first(F.HeaderSize)) != 0) return Fail(At + ": header checksum mismatch");
    if (H.Attributes & FFS_ATTRIB_CHECKSUM) {
      if (Checksum8(Whole.subspan(F.HeaderSize)) != static_cast<uint8_t>(-H.IntegrityCheck.File)) {
        return Fail(At + ": data checksum mismatch");
      }
    } else if (H.IntegrityCheck.File != FFS_FIXED_CHECKSUM) {
      return Fail(At + ": data checksum byte " + Hex(H.IntegrityCheck.File) + " without the checksum attribute");
    }
    F.HasSections = HasSectionStream(F.Type) && State != EFI_FILE_DELETED;
    if (F.HasSections &&
        !ParseSections(Whole, F.HeaderSize, Whole.size(), Depth + 1, F.Sections, At + " " + GuidText(F.Name) + ": ")) {
      return false;
    }
    V.Files.push_back(std::move(F));
    const size_t Next = Offset + static_cast<size_t>(V.Files.back().Size);
    if (Next == Length) break;
    Offset = AlignUp(Next, EFI_FFS_FILE_ALIGNMENT);
  }
  V.FreeOffset = Length;
  return true;
}

bool Parser::ParseSections(ByteView Stream, size_t Begin, size_t End, unsigned Depth, std::vector<Section> &Out,
                           const std::string &Where) {
  if (Depth > Limits.MaxDepth) return Fail(Where + "sections nested too deeply");
  size_t Offset = Begin;
  while (Offset < End) {
    // Alignment counts from the start of the stream.
    const size_t Aligned = Begin + AlignUp(Offset - Begin, EFI_SECTION_ALIGNMENT);
    if (Aligned >= End) break;
    Offset = Aligned;
    const std::string At = Where + "section at " + Hex(Offset - Begin);
    const size_t Left = End - Offset;
    if (Left < sizeof(EFI_COMMON_SECTION_HEADER)) return Fail(At + ": truncated section header");
    const EFI_COMMON_SECTION_HEADER H = ReadStruct<EFI_COMMON_SECTION_HEADER>(Stream, Offset);
    Section S;
    S.Offset = Offset;
    S.Type = H.Type;
    S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    S.Size = Size24(H.Size);
    if (S.Size == EFI_SECTION_SIZE_EXTENDED) {
      if (Left < sizeof(EFI_COMMON_SECTION_HEADER2)) return Fail(At + ": truncated section header");
      S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
      S.Size = ReadStruct<EFI_COMMON_SECTION_HEADER2>(Stream, Offset).ExtendedSize;
    }
    if (S.Size < S.HeaderSize || S.Size > Left) {
      return Fail(At + ": size " + Hex(S.Size) + " does not fit (" + Hex(Left) + " bytes left)");
    }
    if (!ParseSectionBody(Stream.first(Offset + S.Size), S, Depth, At + ": ")) return false;
    Offset += S.Size;
    Out.push_back(std::move(S));
  }
  return true;
}

bool Parser::ParseSectionBody(ByteView Stream, Section &S, unsigned Depth, const std::string &Where) {
  const size_t BodyStart = S.Offset + S.HeaderSize;
  const size_t End = S.Offset + S.Size;
  switch (S.Type) {
    case EFI_SECTION_GUID_DEFINED: {
      if (S.Size - S.HeaderSize < sizeof(EFI_GUID_DEFINED_SECTION_FIELDS)) {
        return Fail(Where + "truncated GUID-defined header");
      }
      const auto G = ReadStruct<EFI_GUID_DEFINED_SECTION_FIELDS>(Stream, BodyStart);
      S.DefinitionGuid = G.SectionDefinitionGuid;
      S.DataOffset = G.DataOffset;
      S.GuidedAttributes = G.Attributes;
      if (G.DataOffset < S.HeaderSize + sizeof G || G.DataOffset > S.Size) {
        return Fail(Where + "bad data offset " + Hex(G.DataOffset));
      }
      const size_t DataStart = S.Offset + G.DataOffset;
      if (GuidEqual(G.SectionDefinitionGuid, kLzmaSectionGuid)) {
        if (Limits.MaxDecompressed < DecompressedSoFar) return Fail(Where + "decompression budget spent");
        std::optional<Bytes> Raw = LzmaDecompress(Stream.subspan(DataStart, End - DataStart), Limits,
                                                  Limits.MaxDecompressed - DecompressedSoFar, Why);
        if (!Raw) {
          Why = Where + Why;
          return false;
        }
        DecompressedSoFar += Raw->size();
        S.Decompressed = std::make_shared<const Bytes>(std::move(*Raw));
        return ParseSections(ByteView(*S.Decompressed), 0, S.Decompressed->size(), Depth + 1, S.Children,
                             Where + "LZMA payload: ");
      }
      // A payload that needs no processing is a section stream itself.
      if (!(G.Attributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED)) {
        return ParseSections(Stream, DataStart, End, Depth + 1, S.Children, Where);
      }
      return true;
    }
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
      Volume V;
      if (!ParseVolumeAt(Stream.first(End), BodyStart, Depth + 1, V, Where)) return false;
      if (V.Data.size() != End - BodyStart) {
        return Fail(Where + "volume of " + Hex(V.Data.size()) + " bytes in a section body of " + Hex(End - BodyStart));
      }
      S.Volumes.push_back(std::move(V));
      return true;
    }
    case EFI_SECTION_USER_INTERFACE: {
      std::u16string Name;
      for (size_t At = BodyStart; At + 2 <= End; At += 2) {
        const char16_t C = static_cast<char16_t>(Stream[At] | Stream[At + 1] << 8);
        if (C == 0) break;
        Name.push_back(C);
      }
      S.UiName = std::move(Name);
      return true;
    }
    default:
      return true;
  }
}

// A volume header at Offset: the signature, then a full parse.
bool LooksLikeVolume(ByteView Data, size_t Offset) {
  return Fits(Data.size(), Offset, sizeof(EFI_FIRMWARE_VOLUME_HEADER)) &&
         ReadStruct<EFI_FIRMWARE_VOLUME_HEADER>(Data, Offset).Signature == EFI_FVH_SIGNATURE;
}

const char *FileTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_RAW:
      return "RAW";
    case EFI_FV_FILETYPE_FREEFORM:
      return "FREEFORM";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "SECURITY_CORE";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "PEI_CORE";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "DXE_CORE";
    case EFI_FV_FILETYPE_PEIM:
      return "PEIM";
    case EFI_FV_FILETYPE_DRIVER:
      return "DRIVER";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "COMBINED_PEIM_DRIVER";
    case EFI_FV_FILETYPE_APPLICATION:
      return "APPLICATION";
    case EFI_FV_FILETYPE_MM:
      return "MM";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "COMBINED_MM_DXE";
    case EFI_FV_FILETYPE_MM_CORE:
      return "MM_CORE";
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return "MM_STANDALONE";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return "MM_CORE_STANDALONE";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "PAD";
    default:
      return nullptr;
  }
}

const char *SectionTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_SECTION_COMPRESSION:
      return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED:
      return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE:
      return "DISPOSABLE";
    case EFI_SECTION_PE32:
      return "PE32";
    case EFI_SECTION_PIC:
      return "PIC";
    case EFI_SECTION_TE:
      return "TE";
    case EFI_SECTION_DXE_DEPEX:
      return "DXE_DEPEX";
    case EFI_SECTION_VERSION:
      return "VERSION";
    case EFI_SECTION_USER_INTERFACE:
      return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16:
      return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW:
      return "RAW";
    case EFI_SECTION_PEI_DEPEX:
      return "PEI_DEPEX";
    case EFI_SECTION_MM_DEPEX:
      return "MM_DEPEX";
    default:
      return nullptr;
  }
}

std::string TypeText(const char *Name, uint8_t Type) { return Name ? Name : "type " + Hex(Type); }

// The first UI name of a file, also inside encapsulating sections.
const std::u16string *FindUiName(const std::vector<Section> &Sections) {
  for (const Section &S : Sections) {
    if (S.Type == EFI_SECTION_USER_INTERFACE) return &S.UiName;
    if (const std::u16string *Inner = FindUiName(S.Children)) return Inner;
  }
  return nullptr;
}

void ListVolume(const Volume &V, unsigned Indent, std::ostream &Out);

void ListSections(const std::vector<Section> &Sections, unsigned Indent, std::ostream &Out) {
  const std::string Pad(Indent, ' ');
  for (const Section &S : Sections) {
    // Only what holds something worth seeing gets a line: encapsulations and volumes.
    if (S.Type == EFI_SECTION_GUID_DEFINED) {
      Out << Pad << "section GUID_DEFINED " << GuidText(S.DefinitionGuid);
      if (S.Decompressed) {
        Out << " (LZMA) size " << Hex(S.Size) << ", decompressed " << Hex(S.Decompressed->size());
      } else {
        Out << " size " << Hex(S.Size);
      }
      Out << "\n";
      ListSections(S.Children, Indent + 2, Out);
    } else if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      Out << Pad << "section FIRMWARE_VOLUME_IMAGE at " << Hex(S.Offset) << " size " << Hex(S.Size) << "\n";
      for (const Volume &V : S.Volumes) ListVolume(V, Indent + 2, Out);
    }
  }
}

void ListVolume(const Volume &V, unsigned Indent, std::ostream &Out) {
  const std::string Pad(Indent, ' ');
  Out << Pad << "volume at " << Hex(V.Offset) << " size " << Hex(V.Data.size()) << " "
      << (V.Ffs3  ? "FFS3"
          : V.Ffs ? "FFS2"
                  : GuidText(V.FileSystem));
  if (V.Name) Out << " name " << GuidText(*V.Name);
  if (V.Ffs) {
    Out << ", " << V.Files.size() << " files, free " << Hex(V.Data.size() - V.FreeOffset) << " at "
        << Hex(V.FreeOffset);
  }
  Out << "\n";
  for (const File &F : V.Files) {
    Out << Pad << "  file at " << Hex(F.Offset) << " size " << Hex(F.Size) << " " << GuidText(F.Name) << " "
        << TypeText(FileTypeName(F.Type), F.Type);
    if (const std::u16string *Name = FindUiName(F.Sections)) Out << " \"" << unicode::Utf16ToUtf8(*Name) << "\"";
    if (HighestStateBit(F.State) == EFI_FILE_DELETED) Out << " (deleted)";
    if (!F.Sections.empty()) {
      Out << " [";
      for (size_t S = 0; S < F.Sections.size(); S++) {
        Out << (S ? " " : "") << TypeText(SectionTypeName(F.Sections[S].Type), F.Sections[S].Type);
      }
      Out << "]";
    }
    Out << "\n";
    ListSections(F.Sections, Indent + 4, Out);
  }
}

bool HoldsDxeCore(const Volume &V) {
  return std::any_of(V.Files.begin(), V.Files.end(), [](const File &F) {
    return F.Type == EFI_FV_FILETYPE_DXE_CORE && HighestStateBit(F.State) != EFI_FILE_DELETED;
  });
}

}  // namespace

std::optional<Image> ParseImage(ByteView Data, std::string &Why, const ParseLimits &Limits) {
  Parser P{Limits, Why};
  Image Img;
  Img.Size = Data.size();
  size_t Offset = 0;
  while (Offset < Data.size()) {
    if (LooksLikeVolume(Data, Offset)) {
      Volume V;
      if (!P.ParseVolumeAt(Data, Offset, 0, V, "")) return std::nullopt;
      if (V.Data.empty()) {
        Why = "volume at " + Hex(Offset) + ": empty";
        return std::nullopt;
      }
      Offset += V.Data.size();
      Img.Volumes.push_back(std::move(V));
      continue;
    }
    // Bytes that belong to no volume, up to the next 8-byte aligned header.
    size_t Next = AlignUp(Offset + 1, EFI_FFS_FILE_ALIGNMENT);
    while (Next < Data.size() && !LooksLikeVolume(Data, Next)) Next += EFI_FFS_FILE_ALIGNMENT;
    Next = std::min(Next, Data.size());
    if (!Img.Gaps.empty() && Img.Gaps.back().Offset + Img.Gaps.back().Size == Offset) {
      Img.Gaps.back().Size += Next - Offset;
    } else {
      Img.Gaps.push_back({Offset, Next - Offset});
    }
    Offset = Next;
  }
  if (Img.Volumes.empty()) {
    Why = "not a firmware image: no firmware volume header found";
    return std::nullopt;
  }
  return Img;
}

void ListImage(const Image &Img, std::ostream &Out) {
  Out << "image size " << Hex(Img.Size) << ", " << Img.Volumes.size() << " volumes\n";
  size_t G = 0;
  for (const Volume &V : Img.Volumes) {
    for (; G < Img.Gaps.size() && Img.Gaps[G].Offset < V.Offset; G++) {
      Out << "gap at " << Hex(Img.Gaps[G].Offset) << " size " << Hex(Img.Gaps[G].Size) << "\n";
    }
    ListVolume(V, 0, Out);
  }
  for (; G < Img.Gaps.size(); G++) {
    Out << "gap at " << Hex(Img.Gaps[G].Offset) << " size " << Hex(Img.Gaps[G].Size) << "\n";
  }
}

std::optional<DxeLocation> FindDxeVolume(const Image &Img, std::string &Why) {
  for (size_t T = 0; T < Img.Volumes.size(); T++) {
    const Volume &Top = Img.Volumes[T];
    if (HoldsDxeCore(Top)) return DxeLocation{T, false, 0, 0, 0, &Top};
    for (size_t F = 0; F < Top.Files.size(); F++) {
      const std::vector<Section> &Sections = Top.Files[F].Sections;
      for (size_t S = 0; S < Sections.size(); S++) {
        if (!Sections[S].Decompressed) continue;
        const std::vector<Section> &Children = Sections[S].Children;
        for (size_t C = 0; C < Children.size(); C++) {
          for (const Volume &V : Children[C].Volumes) {
            if (HoldsDxeCore(V)) return DxeLocation{T, true, F, S, C, &V};
          }
        }
      }
    }
  }
  Why = "no DXE volume: no volume holds a DXE core file, at the top level or in an LZMA section";
  return std::nullopt;
}

}  // namespace fvtool
