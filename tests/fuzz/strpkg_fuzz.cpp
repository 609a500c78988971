// Fuzzes the string-package compiler with its sources: the input is a
// source file. Checks: a refused source names a line inside the input; an
// accepted one gives an array whose packages decode back to the source's
// texts (every id in its place, skips where a language lacks a text), and
// generated C++ whose every line is one the compiler means to write, so no
// text can end a comment or splice a line.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/strpkg/strpkg.h"
#include "uefi/protocol/hii.h"

namespace {

using fuzz::Check;

uint32_t Read32(const std::vector<uint8_t> &B, size_t At) {
  Check(At + 4 <= B.size());
  return B[At] | B[At + 1] << 8 | B[At + 2] << 16 | static_cast<uint32_t>(B[At + 3]) << 24;
}

uint16_t Read16(const std::vector<uint8_t> &B, size_t At) {
  Check(At + 2 <= B.size());
  return static_cast<uint16_t>(B[At] | B[At + 1] << 8);
}

// Walks one language's string blocks from At to its end block; Texts[i]
// gets id i + 1, a skipped id stays empty.
size_t DecodeBlocks(const std::vector<uint8_t> &B, size_t At, size_t End,
                    std::vector<std::optional<std::u16string>> &Texts) {
  while (true) {
    Check(At < End);
    uint8_t Kind = B[At++];
    if (Kind == EFI_HII_SIBT_END) {
      return At;
    }
    if (Kind == EFI_HII_SIBT_SKIP2) {
      uint16_t Count = Read16(B, At);
      At += 2;
      Check(Count != 0);
      Texts.resize(Texts.size() + Count);
      continue;
    }
    Check(Kind == EFI_HII_SIBT_STRING_UCS2);
    std::u16string Text;
    for (;;) {
      Check(At + 2 <= End);
      char16_t C = Read16(B, At);
      At += 2;
      if (C == 0) {
        break;
      }
      Text.push_back(C);
    }
    Texts.emplace_back(Text);
  }
}

void CheckArray(const strpkg::StringSource &Source, const std::vector<uint8_t> &B) {
  Check(Read32(B, 0) == B.size());
  size_t At = 4;
  for (size_t Lang = 0; Lang < Source.Languages.size(); Lang++) {
    const std::string &Code = Source.Languages[Lang].Code;
    uint32_t Head = Read32(B, At);
    Check(Head >> 24 == EFI_HII_PACKAGE_STRINGS);
    const size_t End = At + (Head & 0xFFFFFF);
    Check(End <= B.size());
    const uint32_t HdrSize = Read32(B, At + 4);
    Check(HdrSize == HII_STRING_PACKAGE_FIXED_HEADER_SIZE + Code.size() + 1);
    Check(Read32(B, At + 8) == HdrSize);
    Check(Read16(B, At + 44) == strpkg::kLanguageNameStringId);
    Check(std::string_view(reinterpret_cast<const char *>(B.data() + At + 46), Code.size()) == Code);
    Check(B[At + 46 + Code.size()] == 0);

    std::vector<std::optional<std::u16string>> Texts;
    Check(DecodeBlocks(B, At + HdrSize, End, Texts) == End);
    Check(Texts.size() <= Source.Strings.size());
    for (size_t Id = 0; Id < Source.Strings.size(); Id++) {
      const std::optional<std::u16string> &Want = Source.Strings[Id].Texts[Lang];
      if (Id < Texts.size()) {
        Check(Texts[Id] == Want);
      } else {
        Check(!Want.has_value());  // only trailing missing texts go unwritten
      }
    }
    // Every string has its primary-language text.
    if (Lang == 0) {
      Check(Texts.size() == Source.Strings.size());
    }
    At = End;
  }
  Check(At == B.size());
}

// The generated files hold only lines the compiler writes itself; a text
// shows up in a comment, which must not end with a line splice.
void CheckGenerated(const std::string &Text) {
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    Check(End != std::string::npos);  // every line is terminated
    std::string_view Line(Text.data() + Start, End - Start);
    Check(Line.empty() || Line.back() != '\\');
    Check(Line.find('\r') == std::string_view::npos);
    static constexpr std::string_view kStarts[] = {"// ",         "#pragma once", "#include \"", "inline constexpr ",
                                                   "alignas(4) ", "  ",           "};"};
    bool Known = Line.empty();
    for (std::string_view S : kStarts) {
      Known = Known || Line.substr(0, S.size()) == S;
    }
    Check(Known);
    Start = End + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  std::string_view Text(reinterpret_cast<const char *>(Data), Size);
  strpkg::Diagnostic Error;
  std::optional<strpkg::StringSource> Source = strpkg::ParseStringSource(Text, "fuzz.uni", Error);
  if (!Source) {
    Check(!Error.Message.empty());
    Check(Error.File == "fuzz.uni");
    // Line 0 stands for the file as a whole (a missing primary language).
    size_t Lines = 1;
    for (char C : Text) {
      Lines += C == '\n';
    }
    Check(Error.Line >= 0 && static_cast<size_t>(Error.Line) <= Lines);
    return 0;
  }
  Check(!Source->Languages.empty());
  for (size_t Id = 0; Id < Source->Strings.size(); Id++) {
    Check(Source->IdOf(Source->Strings[Id].Name) == Id + 1);
    Check(Source->Strings[Id].Texts.size() == Source->Languages.size());
  }
  std::string Why;
  std::optional<strpkg::GeneratedFiles> Files =
      strpkg::GenerateFiles(*Source, "FuzzArray", "fuzz_data.h", "fuzz.uni", Why);
  if (!Files) {
    Check(!Why.empty());
    return 0;
  }
  CheckArray(*Source, Files->Bytes);
  CheckGenerated(Files->Header);
  CheckGenerated(Files->Source);
  return 0;
}
