// String-package compiler: parses UNI-style string sources and emits the
// driver's constant HII string arrays (a UINT32 total length followed by one
// EFI_HII_PACKAGE_STRINGS package per language).
//
// Source format (UTF-8, one directive per line):
//   // comment                        blank lines and // comments are ignored
//   #langname STR_NAME                 names string id 1, which holds the
//                                      language names; must precede #langdef
//   #langdef en-US "English"           declares a language; the first one
//                                      declared is the primary language
//   #string STR_X #language en-US "Text"
//          #language fr-FR "Texte"     continuation of the last #string
// Ids are assigned 1, 2, 3... in order of first appearance of each name; id 1
// is the #langname string. Every string needs a text in the primary language.
// Escapes inside quotes: \\ \" \n \r \t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strpkg {

// Block codes, header sizes and the package length limit come from
// uefi/protocol/hii.h, the definitions the driver and the simulation use.
inline constexpr uint16_t kLanguageNameStringId = 1;

struct Diagnostic {
  std::string File;
  int Line = 0;
  std::string Message;

  // "file:line: message"
  std::string ToString() const;
};

struct Language {
  std::string Code;  // ASCII, e.g. "en-US"
  int Line = 0;
};

struct StringDef {
  std::string Name;
  int Line = 0;  // first appearance
  // One slot per language, in #langdef order; empty when the language lacks it.
  std::vector<std::optional<std::u16string>> Texts;
};

struct StringSource {
  std::vector<Language> Languages;  // Languages[0] is the primary language
  std::vector<StringDef> Strings;   // Strings[i] has id i + 1

  // Returns the id of Name, or 0 when there is no such string.
  uint16_t IdOf(std::string_view Name) const;
};

// Parses Text (the contents of FileName). On failure returns nothing and sets
// Error to the first problem found; FileName is used only in diagnostics.
std::optional<StringSource> ParseStringSource(std::string_view Text, std::string_view FileName, Diagnostic &Error);

// Builds the array bytes. Fails when a package would not fit the 24-bit
// package length.
std::optional<std::vector<uint8_t>> BuildStringArray(const StringSource &Source, std::string &Error);

struct GeneratedFiles {
  std::vector<uint8_t> Bytes;
  std::string Source;  // .cpp defining the array
  std::string Header;  // .h declaring the array, its size and the string ids
};

// Builds the array and the C++ texts. ArrayName names the array (and
// <ArrayName>Size); HeaderFileName is what the .cpp includes; InputLabel is
// quoted in the "generated from" comments.
std::optional<GeneratedFiles> GenerateFiles(const StringSource &Source, std::string_view ArrayName,
                                            std::string_view HeaderFileName, std::string_view InputLabel,
                                            std::string &Error);

bool IsCIdentifier(std::string_view Name);

}  // namespace strpkg
