// The one UTF-8 <-> UTF-16 converter of the host programs: the string-package
// compiler, the board simulator and the simulated firmware. Header-only, so
// the compiler can still be built on its own.
//   - UTF-16 to UTF-8: a surrogate pair is one character of four bytes; a
//     lone surrogate becomes U+FFFD, so the output is always valid UTF-8.
//   - UTF-8 to UTF-16: overlong forms, encoded surrogates, code points above
//     U+10FFFF and cut sequences are malformed; characters above U+FFFF
//     become surrogate pairs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

inline bool IsHighSurrogate(char32_t C) { return C >= 0xD800 && C <= 0xDBFF; }
inline bool IsLowSurrogate(char32_t C) { return C >= 0xDC00 && C <= 0xDFFF; }

// Appends CodePoint (a Unicode scalar value) as UTF-8.
inline void AppendUtf8(std::string &Out, char32_t CodePoint) {
  if (CodePoint > 0x10FFFF || IsHighSurrogate(CodePoint) || IsLowSurrogate(CodePoint)) {
    CodePoint = kReplacement;
  }
  if (CodePoint < 0x80) {
    Out += static_cast<char>(CodePoint);
  } else if (CodePoint < 0x800) {
    Out += static_cast<char>(0xC0 | (CodePoint >> 6));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else if (CodePoint < 0x10000) {
    Out += static_cast<char>(0xE0 | (CodePoint >> 12));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (CodePoint >> 18));
    Out += static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (CodePoint & 0x3F));
  }
}

// Decodes the sequence at Text[Pos] and steps Pos over it; nullopt (Pos
// unchanged) when it is malformed.
inline std::optional<char32_t> DecodeUtf8(std::string_view Text, size_t &Pos) {
  if (Pos >= Text.size()) {
    return std::nullopt;
  }
  const unsigned char Lead = static_cast<unsigned char>(Text[Pos]);
  size_t Length;
  char32_t Min;
  char32_t CodePoint;
  if (Lead < 0x80) {
    ++Pos;
    return Lead;
  } else if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2, Min = 0x80, CodePoint = Lead & 0x1F;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3, Min = 0x800, CodePoint = Lead & 0x0F;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4, Min = 0x10000, CodePoint = Lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (Length > Text.size() - Pos) {
    return std::nullopt;
  }
  for (size_t Index = 1; Index < Length; ++Index) {
    const unsigned char Next = static_cast<unsigned char>(Text[Pos + Index]);
    if ((Next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    CodePoint = (CodePoint << 6) | (Next & 0x3F);
  }
  if (CodePoint < Min || CodePoint > 0x10FFFF || IsHighSurrogate(CodePoint) || IsLowSurrogate(CodePoint)) {
    return std::nullopt;
  }
  Pos += Length;
  return CodePoint;
}

inline std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string Out;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    char32_t C = Text[Index];
    if (IsHighSurrogate(C) && Index + 1 < Text.size() && IsLowSurrogate(Text[Index + 1])) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[Index + 1] - 0xDC00);
      ++Index;
    }
    AppendUtf8(Out, C);  // a lone surrogate becomes U+FFFD there
  }
  return Out;
}

inline std::optional<std::u16string> Utf8ToUtf16(std::string_view Text) {
  std::u16string Out;
  for (size_t Pos = 0; Pos < Text.size();) {
    const std::optional<char32_t> C = DecodeUtf8(Text, Pos);
    if (!C) {
      return std::nullopt;
    }
    if (*C < 0x10000) {
      Out += static_cast<char16_t>(*C);
    } else {
      Out += static_cast<char16_t>(0xD800 + ((*C - 0x10000) >> 10));
      Out += static_cast<char16_t>(0xDC00 + ((*C - 0x10000) & 0x3FF));
    }
  }
  return Out;
}

}  // namespace unicode
