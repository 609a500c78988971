// Checks of what a new driver file is made of: the PE32+ image, the
// dependency expression and the UI name.
#include <string>

#include "tools/common/unicode.h"
#include "tools/fvtool/fv_bytes.h"
#include "tools/fvtool/fvtool.h"

namespace fvtool {

namespace {

uint16_t Read16(ByteView Data, size_t At) { return static_cast<uint16_t>(Data[At] | Data[At + 1] << 8); }
uint32_t Read32(ByteView Data, size_t At) {
  return static_cast<uint32_t>(Data[At]) | static_cast<uint32_t>(Data[At + 1]) << 8 |
         static_cast<uint32_t>(Data[At + 2]) << 16 | static_cast<uint32_t>(Data[At + 3]) << 24;
}

constexpr uint16_t kImageDosSignature = 0x5A4D;  // "MZ"
constexpr size_t kDosLfanew = 0x3C;
constexpr uint32_t kImageNtSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kCoffSizeOfOptionalHeader = 16;  // within the COFF header
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;

constexpr size_t kGuidOperandSize = sizeof(EFI_GUID);

}  // namespace

bool CheckPe32Plus(ByteView Image, std::string &Why) {
  if (Image.size() < 2 || Read16(Image, 0) != kImageDosSignature) {
    Why = "not a PE32+ image: no MZ signature";
    return false;
  }
  if (!Fits(Image.size(), kDosLfanew, 4)) {
    Why = "not a PE32+ image: truncated DOS header";
    return false;
  }
  const size_t Pe = Read32(Image, kDosLfanew);
  if (!Fits(Image.size(), Pe, 4 + kCoffHeaderSize) || Read32(Image, Pe) != kImageNtSignature) {
    Why = "not a PE32+ image: no PE signature at the DOS header's offset";
    return false;
  }
  const size_t Coff = Pe + 4;
  const uint16_t Machine = Read16(Image, Coff);
  if (Machine != kMachineX64) {
    Why = "not a PE32+ image for x64: machine " + std::to_string(Machine);
    return false;
  }
  const size_t Optional = Coff + kCoffHeaderSize;
  const uint16_t OptionalSize = Read16(Image, Coff + kCoffSizeOfOptionalHeader);
  if (OptionalSize < 2 || !Fits(Image.size(), Optional, OptionalSize)) {
    Why = "not a PE32+ image: optional header missing or truncated";
    return false;
  }
  if (Read16(Image, Optional) != kOptionalMagicPe32Plus) {
    Why = "not a PE32+ image: optional header magic is not 0x20B";
    return false;
  }
  return true;
}

bool CheckDepex(ByteView Depex, std::string &Why) {
  auto Fail = [&](size_t At, const std::string &What) {
    Why = "depex does not parse at byte " + std::to_string(At) + ": " + What;
    return false;
  };
  if (Depex.empty()) return Fail(0, "empty");
  size_t Stack = 0;
  size_t At = 0;
  while (At < Depex.size()) {
    const uint8_t Op = Depex[At];
    switch (Op) {
      case EFI_DEP_BEFORE:
      case EFI_DEP_AFTER:
        // BEFORE and AFTER stand alone: the opcode, its GUID, END.
        if (At != 0) return Fail(At, "BEFORE/AFTER must be the only opcode");
        if (Depex.size() != 1 + kGuidOperandSize + 1 || Depex[1 + kGuidOperandSize] != EFI_DEP_END) {
          return Fail(At, "BEFORE/AFTER must be followed by a GUID and END only");
        }
        return true;
      case EFI_DEP_SOR:
        if (At != 0) return Fail(At, "SOR must be the first opcode");
        At++;
        break;
      case EFI_DEP_PUSH:
        if (!Fits(Depex.size(), At + 1, kGuidOperandSize)) return Fail(At, "PUSH without a whole GUID");
        Stack++;
        At += 1 + kGuidOperandSize;
        break;
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        Stack++;
        At++;
        break;
      case EFI_DEP_AND:
      case EFI_DEP_OR:
        if (Stack < 2) return Fail(At, "AND/OR needs two operands");
        Stack--;
        At++;
        break;
      case EFI_DEP_NOT:
        if (Stack < 1) return Fail(At, "NOT needs an operand");
        At++;
        break;
      case EFI_DEP_END:
        if (At + 1 != Depex.size()) return Fail(At, "bytes after END");
        if (Stack != 1) return Fail(At, "END with " + std::to_string(Stack) + " values on the stack instead of one");
        return true;
      default:
        return Fail(At, "unknown opcode " + std::to_string(Op));
    }
  }
  return Fail(Depex.size(), "no END");
}

Bytes BeforeDepex(const EFI_GUID &Guid) {
  Bytes Out;
  Out.push_back(EFI_DEP_BEFORE);
  AppendStruct(Out, Guid);
  Out.push_back(EFI_DEP_END);
  return Out;
}

std::optional<std::u16string> UiName(std::string_view Utf8, std::string &Why) {
  std::optional<std::u16string> Name = unicode::Utf8ToUtf16(Utf8);
  if (!Name) {
    Why = "UI name is not valid UTF-8";
    return std::nullopt;
  }
  if (Name->empty()) {
    Why = "UI name is empty";
    return std::nullopt;
  }
  for (char16_t C : *Name) {
    if (C == 0) {
      Why = "UI name holds a NUL character";
      return std::nullopt;
    }
    if (unicode::IsHighSurrogate(C) || unicode::IsLowSurrogate(C)) {
      Why = "UI name holds a character outside UCS-2";
      return std::nullopt;
    }
  }
  return Name;
}

}  // namespace fvtool
