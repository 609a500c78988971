// strpkgc: compiles a UNI-style string source into a .cpp defining the HII
// string array and a .h declaring it with its size and string ids.
//
//   strpkgc --array NAME --source OUT.cpp --header OUT.h INPUT.uni
//
// Errors go to stderr as "file:line: message" with exit status 1; the outputs
// are then left untouched.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/strpkg/strpkg.h"

namespace {

int Usage() {
  std::cerr << "usage: strpkgc --array NAME --source OUT.cpp --header OUT.h INPUT.uni\n";
  return 2;
}

// Writes through a temporary file and a rename, so a failed or interrupted
// run never leaves a truncated output behind for the next build to trust.
bool WriteFile(const std::filesystem::path &Path, const std::string &Contents) {
  std::error_code Ec;
  if (Path.has_parent_path()) {
    std::filesystem::create_directories(Path.parent_path(), Ec);
  }
  std::filesystem::path Temp = Path;
  Temp += ".tmp";
  {
    std::ofstream Out(Temp, std::ios::binary | std::ios::trunc);
    if (!Out) {
      std::cerr << Path.string() << ": cannot write\n";
      return false;
    }
    Out << Contents;
    Out.close();
    if (!Out) {
      std::cerr << Path.string() << ": write failed\n";
      std::filesystem::remove(Temp, Ec);
      return false;
    }
  }
  std::filesystem::rename(Temp, Path, Ec);
  if (Ec) {
    std::cerr << Path.string() << ": " << Ec.message() << "\n";
    std::filesystem::remove(Temp, Ec);
    return false;
  }
  return true;
}

}  // namespace

int main(int Argc, char **Argv) {
  std::string ArrayName;
  std::string SourcePath;
  std::string HeaderPath;
  std::string InputPath;
  for (int Index = 1; Index < Argc; ++Index) {
    const std::string Arg = Argv[Index];
    std::string *Target = nullptr;
    if (Arg == "--array") {
      Target = &ArrayName;
    } else if (Arg == "--source") {
      Target = &SourcePath;
    } else if (Arg == "--header") {
      Target = &HeaderPath;
    } else if (!Arg.empty() && Arg[0] == '-') {
      std::cerr << "strpkgc: unknown option " << Arg << "\n";
      return Usage();
    } else if (InputPath.empty()) {
      InputPath = Arg;
      continue;
    } else {
      return Usage();
    }
    if (Index + 1 >= Argc) {
      return Usage();
    }
    *Target = Argv[++Index];
  }
  if (ArrayName.empty() || SourcePath.empty() || HeaderPath.empty() || InputPath.empty()) {
    return Usage();
  }

  std::ifstream In(InputPath, std::ios::binary);
  if (!In) {
    std::cerr << InputPath << ": cannot open\n";
    return 1;
  }
  std::ostringstream Buffer;
  Buffer << In.rdbuf();
  const std::string Text = Buffer.str();

  strpkg::Diagnostic Error;
  std::optional<strpkg::StringSource> Source = strpkg::ParseStringSource(Text, InputPath, Error);
  if (!Source) {
    std::cerr << Error.ToString() << "\n";
    return 1;
  }

  std::string Message;
  const std::string InputName = std::filesystem::path(InputPath).filename().string();
  const std::string HeaderName = std::filesystem::path(HeaderPath).filename().string();
  std::optional<strpkg::GeneratedFiles> Files =
      strpkg::GenerateFiles(*Source, ArrayName, HeaderName, InputName, Message);
  if (!Files) {
    std::cerr << InputPath << ": " << Message << "\n";
    return 1;
  }
  if (!WriteFile(HeaderPath, Files->Header) || !WriteFile(SourcePath, Files->Source)) {
    return 1;
  }
  return 0;
}
