#include "tools/strpkg/strpkg.h"

#include "tools/common/unicode.h"
#include "uefi/protocol/hii.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace strpkg {

std::string Diagnostic::ToString() const { return File + ":" + std::to_string(Line) + ": " + Message; }

uint16_t StringSource::IdOf(std::string_view Name) const {
  for (size_t Index = 0; Index < Strings.size(); ++Index) {
    if (Strings[Index].Name == Name) {
      return static_cast<uint16_t>(Index + 1);
    }
  }
  return 0;
}

bool IsCIdentifier(std::string_view Name) {
  if (Name.empty()) {
    return false;
  }
  for (size_t Index = 0; Index < Name.size(); ++Index) {
    const char C = Name[Index];
    const bool Alpha = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || C == '_';
    const bool Digit = C >= '0' && C <= '9';
    if (!Alpha && !(Digit && Index > 0)) {
      return false;
    }
  }
  return true;
}

namespace {

constexpr std::string_view kStringNamePrefix = "STR_";

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// The escapes a quoted text may use.
std::optional<char16_t> Unescape(char C) {
  switch (C) {
    case '\\':
      return u'\\';
    case '"':
      return u'"';
    case 'n':
      return u'\n';
    case 'r':
      return u'\r';
    case 't':
      return u'\t';
    default:
      return std::nullopt;
  }
}

// STR_ followed by upper-case letters, digits and underscores: the ids become
// global constants, so lower-case names would invite clashes with code.
bool IsStringName(std::string_view Name) {
  if (Name.size() <= kStringNamePrefix.size() || Name.substr(0, kStringNamePrefix.size()) != kStringNamePrefix) {
    return false;
  }
  for (char C : Name) {
    if (!((C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_')) {
      return false;
    }
  }
  return true;
}

// Language tags as RFC 4646 spells them: a 2-8 letter primary subtag, then
// subtags of 1-8 letters or digits separated by '-'.
bool IsLanguageCode(std::string_view Code) {
  size_t Start = 0;
  bool First = true;
  while (true) {
    size_t End = Code.find('-', Start);
    if (End == std::string_view::npos) {
      End = Code.size();
    }
    const std::string_view Sub = Code.substr(Start, End - Start);
    if (Sub.empty() || Sub.size() > 8 || (First && Sub.size() < 2)) {
      return false;
    }
    for (char C : Sub) {
      const bool Letter = (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
      const bool Digit = C >= '0' && C <= '9';
      if (!Letter && !(Digit && !First)) {
        return false;
      }
    }
    if (End == Code.size()) {
      return true;
    }
    Start = End + 1;
    First = false;
  }
}

// Walks one source line. Tokens are separated by blanks.
class LineCursor {
 public:
  explicit LineCursor(std::string_view Line) : mLine(Line) {}

  bool AtEnd() const { return mPos >= mLine.size(); }
  char Peek() const { return mLine[mPos]; }
  std::string_view Rest() const { return mLine.substr(mPos); }

  size_t SkipBlanks() {
    const size_t Start = mPos;
    while (!AtEnd() && IsBlank(mLine[mPos])) {
      ++mPos;
    }
    return mPos - Start;
  }

  // A run of characters up to a blank, a quote or the end of the line.
  std::string_view Word() {
    const size_t Start = mPos;
    while (!AtEnd() && !IsBlank(mLine[mPos]) && mLine[mPos] != '"') {
      ++mPos;
    }
    return mLine.substr(Start, mPos - Start);
  }

  // Parses a quoted text starting at the opening quote into UCS-2.
  std::optional<std::u16string> Quoted(std::string &Error) {
    std::u16string Out;
    ++mPos;  // opening quote
    while (true) {
      if (AtEnd()) {
        Error = "missing closing quote";
        return std::nullopt;
      }
      const unsigned char C = static_cast<unsigned char>(mLine[mPos]);
      if (C == '"') {
        ++mPos;
        return Out;
      }
      if (C == '\\') {
        if (mPos + 1 >= mLine.size()) {
          Error = "missing closing quote";
          return std::nullopt;
        }
        const char E = mLine[mPos + 1];
        const std::optional<char16_t> Escaped = Unescape(E);
        if (!Escaped) {
          Error = std::string("unknown escape '\\") + (IsPrintableAscii(E) ? std::string(1, E) : HexByte(E)) + "'";
          return std::nullopt;
        }
        Out.push_back(*Escaped);
        mPos += 2;
        continue;
      }
      if (C < 0x20 || C == 0x7F) {
        Error = "control character " + HexByte(static_cast<char>(C)) + " in text; write it as an escape";
        return std::nullopt;
      }
      if (C < 0x80) {
        Out.push_back(static_cast<char16_t>(C));
        ++mPos;
        continue;
      }
      uint32_t CodePoint = 0;
      if (!DecodeUtf8(CodePoint, Error)) {
        return std::nullopt;
      }
      Out.push_back(static_cast<char16_t>(CodePoint));
    }
  }

 private:
  static bool IsPrintableAscii(char C) { return C > 0x20 && C < 0x7F; }

  static std::string HexByte(char C) {
    char Buffer[8];
    std::snprintf(Buffer, sizeof(Buffer), "0x%02X", static_cast<unsigned char>(C));
    return Buffer;
  }

  // Decodes one multi-byte UTF-8 sequence at mPos into a BMP code point.
  bool DecodeUtf8(uint32_t &CodePoint, std::string &Error) {
    const std::optional<char32_t> Decoded = unicode::DecodeUtf8(mLine, mPos);
    if (!Decoded) {
      Error = "invalid UTF-8";
      return false;
    }
    if (*Decoded > 0xFFFF) {
      char Buffer[16];
      std::snprintf(Buffer, sizeof(Buffer), "U+%X", static_cast<unsigned>(*Decoded));
      Error = std::string("character ") + Buffer + " is outside the Basic Multilingual Plane (UCS-2 cannot hold it)";
      return false;
    }
    CodePoint = *Decoded;
    return true;
  }

  std::string_view mLine;
  size_t mPos = 0;
};

class Parser {
 public:
  Parser(std::string_view FileName, Diagnostic &Error) : mFileName(FileName), mError(Error) {}

  bool ParseLine(std::string_view Line, int LineNumber) {
    mLineNumber = LineNumber;
    LineCursor Cursor(Line);
    Cursor.SkipBlanks();
    if (Cursor.AtEnd() || Cursor.Rest().substr(0, 2) == "//") {
      return true;
    }
    if (Cursor.Peek() != '#') {
      return Fail("expected a directive or a // comment");
    }
    const std::string_view Keyword = Cursor.Word();
    if (Keyword == "#langname") {
      return LangName(Cursor);
    }
    if (Keyword == "#langdef") {
      return LangDef(Cursor);
    }
    if (Keyword == "#string") {
      return String(Cursor);
    }
    if (Keyword == "#language") {
      if (mCurrent < 0) {
        return Fail("#language before any #string");
      }
      return LanguageText(Cursor, static_cast<size_t>(mCurrent));
    }
    return Fail("unknown directive '" + std::string(Keyword) + "'");
  }

  bool Finish(int LastLine) {
    mLineNumber = LastLine < 1 ? 1 : LastLine;
    if (mSource.Languages.empty()) {
      return Fail("no #langdef in the file");
    }
    // The primary language is the one every consumer can fall back on, so
    // each string must exist there.
    for (const StringDef &Def : mSource.Strings) {
      if (!Def.Texts[0].has_value()) {
        mLineNumber = Def.Line;
        return Fail(Def.Name + " has no " + mSource.Languages[0].Code + " text (the primary language)");
      }
    }
    return true;
  }

  StringSource Take() { return std::move(mSource); }

 private:
  bool Fail(std::string Message) {
    mError.File = std::string(mFileName);
    mError.Line = mLineNumber;
    mError.Message = std::move(Message);
    return false;
  }

  // Requires at least one blank, then returns the next word.
  bool NextWord(LineCursor &Cursor, std::string_view What, std::string_view &Word) {
    if (Cursor.SkipBlanks() == 0 || Cursor.AtEnd()) {
      return Fail("expected " + std::string(What));
    }
    Word = Cursor.Word();
    if (Word.empty()) {
      return Fail("expected " + std::string(What));
    }
    return true;
  }

  bool EndOfLine(LineCursor &Cursor) {
    Cursor.SkipBlanks();
    if (!Cursor.AtEnd()) {
      return Fail("unexpected text '" + std::string(Cursor.Rest()) + "' after the closing quote");
    }
    return true;
  }

  bool QuotedText(LineCursor &Cursor, std::u16string &Text) {
    Cursor.SkipBlanks();
    if (Cursor.AtEnd() || Cursor.Peek() != '"') {
      return Fail("expected a quoted text");
    }
    std::string Message;
    std::optional<std::u16string> Parsed = Cursor.Quoted(Message);
    if (!Parsed) {
      return Fail(Message);
    }
    Text = std::move(*Parsed);
    return EndOfLine(Cursor);
  }

  bool LanguageCode(LineCursor &Cursor, size_t &Index) {
    std::string_view Code;
    if (!NextWord(Cursor, "a language code", Code)) {
      return false;
    }
    for (Index = 0; Index < mSource.Languages.size(); ++Index) {
      if (mSource.Languages[Index].Code == Code) {
        return true;
      }
    }
    return Fail("unknown language '" + std::string(Code) + "' (not declared by #langdef)");
  }

  bool LangName(LineCursor &Cursor) {
    if (!mSource.Strings.empty()) {
      return Fail("#langname given twice");
    }
    std::string_view Name;
    if (!NextWord(Cursor, "a string name after #langname", Name)) {
      return false;
    }
    if (!IsStringName(Name)) {
      return Fail("invalid string name '" + std::string(Name) + "' (STR_ then A-Z, 0-9, _)");
    }
    Cursor.SkipBlanks();
    if (!Cursor.AtEnd()) {
      return Fail("unexpected text '" + std::string(Cursor.Rest()) + "' after the string name");
    }
    mSource.Strings.push_back(StringDef{std::string(Name), mLineNumber, {}});
    mIds.emplace(std::string(Name), 0);
    return true;
  }

  bool LangDef(LineCursor &Cursor) {
    if (mSource.Strings.empty()) {
      return Fail("#langdef before #langname");
    }
    if (mSource.Strings.size() > 1) {
      return Fail("#langdef after the first #string");
    }
    std::string_view Code;
    if (!NextWord(Cursor, "a language code", Code)) {
      return false;
    }
    if (!IsLanguageCode(Code)) {
      return Fail("invalid language code '" + std::string(Code) + "'");
    }
    for (const Language &Lang : mSource.Languages) {
      if (Lang.Code == Code) {
        return Fail("language " + std::string(Code) + " already declared at line " + std::to_string(Lang.Line));
      }
    }
    std::u16string Name;
    if (!QuotedText(Cursor, Name)) {
      return false;
    }
    mSource.Languages.push_back(Language{std::string(Code), mLineNumber});
    mSource.Strings[0].Texts.push_back(std::move(Name));
    return true;
  }

  bool String(LineCursor &Cursor) {
    if (mSource.Languages.empty()) {
      return Fail("#string before any #langdef");
    }
    std::string_view Name;
    if (!NextWord(Cursor, "a string name", Name)) {
      return false;
    }
    if (!IsStringName(Name)) {
      return Fail("invalid string name '" + std::string(Name) + "' (STR_ then A-Z, 0-9, _)");
    }
    std::string_view Keyword;
    if (!NextWord(Cursor, "#language after the string name", Keyword)) {
      return false;
    }
    if (Keyword != "#language") {
      return Fail("expected #language after the string name, found '" + std::string(Keyword) + "'");
    }
    size_t Index;
    auto It = mIds.find(std::string(Name));
    if (It != mIds.end()) {
      Index = It->second;
    } else {
      if (mSource.Strings.size() >= 0xFFFF) {
        return Fail("more than 65535 string ids");
      }
      Index = mSource.Strings.size();
      StringDef Def{std::string(Name), mLineNumber, {}};
      Def.Texts.resize(mSource.Languages.size());
      mSource.Strings.push_back(std::move(Def));
      mIds.emplace(std::string(Name), Index);
    }
    mCurrent = static_cast<long>(Index);
    return LanguageText(Cursor, Index);
  }

  bool LanguageText(LineCursor &Cursor, size_t StringIndex) {
    size_t LanguageIndex;
    if (!LanguageCode(Cursor, LanguageIndex)) {
      return false;
    }
    std::u16string Text;
    if (!QuotedText(Cursor, Text)) {
      return false;
    }
    StringDef &Def = mSource.Strings[StringIndex];
    if (Def.Texts[LanguageIndex].has_value()) {
      return Fail("duplicate " + mSource.Languages[LanguageIndex].Code + " text for " + Def.Name + " (id " +
                  std::to_string(StringIndex + 1) + ")");
    }
    Def.Texts[LanguageIndex] = std::move(Text);
    return true;
  }

  std::string_view mFileName;
  Diagnostic &mError;
  int mLineNumber = 0;
  StringSource mSource;
  std::unordered_map<std::string, size_t> mIds;
  long mCurrent = -1;  // string that #language continues
};

void Put8(std::vector<uint8_t> &Out, uint8_t Value) { Out.push_back(Value); }

void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back(static_cast<uint8_t>(Value));
  Out.push_back(static_cast<uint8_t>(Value >> 8));
}

void Put32(std::vector<uint8_t> &Out, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back(static_cast<uint8_t>(Value >> Shift));
  }
}

void Patch32(std::vector<uint8_t> &Out, size_t Offset, uint32_t Value) {
  for (int Index = 0; Index < 4; ++Index) {
    Out[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

// A short, escaped rendering of a text for a // comment: no backslash may end
// the line (it would splice the next line into the comment).
std::string CommentText(const std::u16string &Text) {
  constexpr size_t kMaxChars = 48;
  std::string Out = "\"";
  for (size_t Index = 0; Index < Text.size() && Index < kMaxChars; ++Index) {
    const char16_t C = Text[Index];
    switch (C) {
      case u'\\':
        Out += "\\\\";
        break;
      case u'"':
        Out += "\\\"";
        break;
      case u'\n':
        Out += "\\n";
        break;
      case u'\r':
        Out += "\\r";
        break;
      case u'\t':
        Out += "\\t";
        break;
      default:
        unicode::AppendUtf8(Out, C);
        break;
    }
  }
  Out += Text.size() > kMaxChars ? "...\"" : "\"";
  return Out;
}

std::string Hex2(uint8_t Value) {
  char Buffer[8];
  std::snprintf(Buffer, sizeof(Buffer), "0x%02X", Value);
  return Buffer;
}

}  // namespace

std::optional<StringSource> ParseStringSource(std::string_view Text, std::string_view FileName, Diagnostic &Error) {
  if (Text.substr(0, 3) == "\xEF\xBB\xBF") {
    Text.remove_prefix(3);  // byte-order mark
  }
  Parser P(FileName, Error);
  int LineNumber = 0;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) {
      End = Text.size();
    }
    std::string_view Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') {
      Line.remove_suffix(1);
    }
    ++LineNumber;
    if (!P.ParseLine(Line, LineNumber)) {
      return std::nullopt;
    }
    Start = End + 1;
  }
  if (!P.Finish(LineNumber)) {
    return std::nullopt;
  }
  return P.Take();
}

std::optional<std::vector<uint8_t>> BuildStringArray(const StringSource &Source, std::string &Error) {
  // Sources built by hand, not parsed, get the same limits.
  if (Source.Languages.empty()) {
    Error = "no languages";
    return std::nullopt;
  }
  if (Source.Strings.size() > 0xFFFF) {
    Error = "more than 65535 string ids";
    return std::nullopt;
  }
  for (const Language &Lang : Source.Languages) {
    if (!IsLanguageCode(Lang.Code)) {
      Error = "invalid language code '" + Lang.Code + "'";
      return std::nullopt;
    }
  }
  for (const StringDef &Def : Source.Strings) {
    if (Def.Texts.size() != Source.Languages.size()) {
      Error = Def.Name + " has " + std::to_string(Def.Texts.size()) + " language slots for " +
              std::to_string(Source.Languages.size()) + " languages";
      return std::nullopt;
    }
  }

  std::vector<uint8_t> Out;
  Put32(Out, 0);  // total length, patched below
  for (size_t Lang = 0; Lang < Source.Languages.size(); ++Lang) {
    const std::string &Code = Source.Languages[Lang].Code;
    const size_t PackageStart = Out.size();
    const uint32_t HdrSize = static_cast<uint32_t>(HII_STRING_PACKAGE_FIXED_HEADER_SIZE + Code.size() + 1);
    Put32(Out, 0);        // EFI_HII_PACKAGE_HEADER, patched below
    Put32(Out, HdrSize);  // HdrSize
    Put32(Out, HdrSize);  // StringInfoOffset: blocks follow the header
    Out.insert(Out.end(), sizeof(EFI_HII_STRING_PACKAGE_HDR::LanguageWindow), 0);
    Put16(Out, kLanguageNameStringId);
    Out.insert(Out.end(), Code.begin(), Code.end());
    Put8(Out, 0);

    uint32_t Skipped = 0;
    for (const StringDef &Def : Source.Strings) {
      const std::optional<std::u16string> &Text = Def.Texts[Lang];
      if (!Text) {
        ++Skipped;
        continue;
      }
      if (Skipped != 0) {
        Put8(Out, EFI_HII_SIBT_SKIP2);
        Put16(Out, static_cast<uint16_t>(Skipped));
        Skipped = 0;
      }
      Put8(Out, EFI_HII_SIBT_STRING_UCS2);
      for (char16_t C : *Text) {
        Put16(Out, C);
      }
      Put16(Out, 0);
    }
    Put8(Out, EFI_HII_SIBT_END);

    const size_t PackageLength = Out.size() - PackageStart;
    if (PackageLength > HII_PACKAGE_MAX_LENGTH) {
      Error = "the " + Code + " package is " + std::to_string(PackageLength) +
              " bytes, more than a string package can hold (0xFFFFFF)";
      return std::nullopt;
    }
    Patch32(Out, PackageStart, static_cast<uint32_t>(PackageLength) | (uint32_t{EFI_HII_PACKAGE_STRINGS} << 24));
  }
  if (Out.size() > UINT32_MAX) {
    Error = "the string array exceeds 4 GiB";
    return std::nullopt;
  }
  Patch32(Out, 0, static_cast<uint32_t>(Out.size()));
  return Out;
}

std::optional<GeneratedFiles> GenerateFiles(const StringSource &Source, std::string_view ArrayName,
                                            std::string_view HeaderFileName, std::string_view InputLabel,
                                            std::string &Error) {
  if (!IsCIdentifier(ArrayName)) {
    Error = "invalid array name '" + std::string(ArrayName) + "'";
    return std::nullopt;
  }
  if (HeaderFileName.empty() || HeaderFileName.find_first_of("\"\\\n\r") != std::string_view::npos) {
    Error = "invalid header file name '" + std::string(HeaderFileName) + "'";
    return std::nullopt;
  }
  const std::string Array(ArrayName);
  const std::string SizeName = Array + "Size";
  std::unordered_set<std::string> Names;
  for (const StringDef &Def : Source.Strings) {
    if (!IsCIdentifier(Def.Name)) {
      Error = "invalid string name '" + Def.Name + "'";
      return std::nullopt;
    }
    if (Def.Name == Array || Def.Name == SizeName) {
      Error = "string name " + Def.Name + " collides with the array's own names";
      return std::nullopt;
    }
    if (!Names.insert(Def.Name).second) {
      Error = "string name " + Def.Name + " is used for two ids";
      return std::nullopt;
    }
  }
  std::optional<std::vector<uint8_t>> Bytes = BuildStringArray(Source, Error);
  if (!Bytes) {
    return std::nullopt;
  }

  std::string Label;
  for (char C : InputLabel) {
    Label.push_back(C == '\n' || C == '\r' ? ' ' : C);
  }
  if (!Label.empty() && Label.back() == '\\') {
    Label.push_back(' ');
  }
  std::string Languages;
  for (const Language &Lang : Source.Languages) {
    Languages += " " + Lang.Code;
  }

  GeneratedFiles Files;
  std::string &H = Files.Header;
  H += "// Generated by strpkgc from " + Label + "; do not edit.\n";
  H += "// HII string packages, one per language:" + Languages + ".\n";
  H += "#pragma once\n\n#include \"uefi/base.h\"\n\n";
  H += "inline constexpr UINT32 " + SizeName + " = " + std::to_string(Bytes->size()) + ";\n";
  H += "// A UINT32 total length, then the EFI_HII_PACKAGE_STRINGS packages.\n";
  H += "alignas(4) extern const UINT8 " + Array + "[" + SizeName + "];\n\n";
  for (size_t Index = 0; Index < Source.Strings.size(); ++Index) {
    const StringDef &Def = Source.Strings[Index];
    H += "inline constexpr UINT16 " + Def.Name + " = " + std::to_string(Index + 1) + ";";
    if (Def.Texts[0]) {
      H += "  // " + CommentText(*Def.Texts[0]);
    }
    H += "\n";
  }

  std::string &S = Files.Source;
  S += "// Generated by strpkgc from " + Label + "; do not edit.\n";
  S += "#include \"uefi/base.h\"\n#include \"" + std::string(HeaderFileName) + "\"\n\n";
  S += "alignas(4) extern const UINT8 " + Array + "[] = {\n";
  // Comment each package so the dump can be read against the header layout.
  size_t Offset = 0;
  size_t NextPackage = 4;
  size_t Lang = 0;
  auto Line = [&](size_t End) {
    S += "   ";
    for (; Offset < End; ++Offset) {
      S += ' ';
      S += Hex2((*Bytes)[Offset]);
      S += ',';
    }
    S += "\n";
  };
  S += "    // total length\n";
  Line(4);
  while (Offset < Bytes->size()) {
    if (Offset == NextPackage) {
      const uint32_t Length = (*Bytes)[Offset] | ((*Bytes)[Offset + 1] << 8) | ((*Bytes)[Offset + 2] << 16);
      S += "    // " + Source.Languages[Lang].Code + " package, " + std::to_string(Length) + " bytes\n";
      NextPackage += Length;
      ++Lang;
    }
    const size_t End = std::min({Offset + 16, NextPackage, Bytes->size()});
    Line(End);
  }
  S += "};\n";
  Files.Bytes = std::move(*Bytes);
  return Files;
}

}  // namespace strpkg
