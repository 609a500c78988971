// The binary module written next to UpdateLaunchDxe.efi: the dependency
// expression decoded opcode by opcode and evaluated, and the INF's
// references to the files beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "flash/pcd_tokens.h"
#include "tools/common/text_format.h"

namespace {

#ifdef ULD_EFI_IMAGE_DIR
// Defined only when the images are built. The tests that use it skip themselves otherwise, which
// leaves the helpers below without a caller, hence their maybe_unused.
const std::string kModuleDir = std::string(ULD_EFI_IMAGE_DIR) + "/efi/";
#endif

// A file that cannot be opened gives nullopt, while an empty file gives an empty vector, so
// callers can tell the two apart.
[[maybe_unused]] std::optional<std::vector<uint8_t>> ReadBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The first three GUID fields are stored low byte first and are printed reversed; the last eight
// bytes keep their order. Bytes 72 C1 9F EF at the start print as EF9FC172. The caller must make
// sure that 16 bytes follow At.
[[maybe_unused]] std::string GuidAt(const std::vector<uint8_t> &B, size_t At) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[At + 3],
                B[At + 2], B[At + 1], B[At], B[At + 5], B[At + 4], B[At + 7], B[At + 6], B[At + 8], B[At + 9],
                B[At + 10], B[At + 11], B[At + 12], B[At + 13], B[At + 14], B[At + 15]);
  return Text;
}

struct Decoded {
  std::vector<std::string> Program;  // "PUSH <guid>", "AND", "END"
  // Empty on success. After a failure, Program still holds the steps decoded before it.
  std::string Error;
};

// A decoder of our own for the PI dependency-expression encoding; nothing
// after END is allowed.
[[maybe_unused]] Decoded Decode(const std::vector<uint8_t> &B) {
  Decoded D;
  static const std::map<uint8_t, std::string> kOps = {
      {0x00, "BEFORE"}, {0x01, "AFTER"}, {0x02, "PUSH"},  {0x03, "AND"}, {0x04, "OR"},
      {0x05, "NOT"},    {0x06, "TRUE"},  {0x07, "FALSE"}, {0x08, "END"}, {0x09, "SOR"}};
  // No increment in the loop header, because steps differ in size: 17 bytes with a GUID, 1
  // without.
  for (size_t I = 0; I < B.size();) {
    auto Op = kOps.find(B[I]);
    if (Op == kOps.end()) {
      D.Error = "unknown opcode at " + std::to_string(I);
      return D;
    }
    if (B[I] <= 0x02) {
      if (B.size() - I < 17) {
        D.Error = "GUID cut short at " + std::to_string(I);
        return D;
      }
      D.Program.push_back(Op->second + " " + GuidAt(B, I + 1));
      I += 17;
      continue;
    }
    D.Program.push_back(Op->second);
    I++;
    // A missing END is not reported here; Evaluate answers nullopt for such a program.
    if (Op->second == "END" && I != B.size()) D.Error = "bytes after END";
  }
  return D;
}

// Evaluates a decoded program with a set of installed protocols.
[[maybe_unused]] std::optional<bool> Evaluate(const std::vector<std::string> &Program,
                                              const std::set<std::string> &Installed) {
  // Runs the program as a postfix stack machine. Nullopt means it could not be judged: too few
  // operands, a stack that does not hold exactly one value at END, no END, or a step other than
  // PUSH, AND, OR and END. That keeps a broken program apart from one that evaluates to false.
  std::vector<bool> Stack;
  for (const std::string &Step : Program) {
    // rfind with position 0 can match only at the start, which makes it a prefix test; substr(5)
    // then skips "PUSH ".
    if (Step.rfind("PUSH ", 0) == 0) {
      Stack.push_back(Installed.count(Step.substr(5)) != 0);
    } else if (Step == "AND" || Step == "OR") {
      if (Stack.size() < 2) return std::nullopt;
      const bool B = Stack.back();
      Stack.pop_back();
      Stack.back() = Step == "AND" ? (Stack.back() && B) : (Stack.back() || B);
    } else if (Step == "END") {
      if (Stack.size() != 1) return std::nullopt;
      return Stack.back();
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Compared as text with what GuidAt prints, so the hex digits must be upper case.
const std::string kHiiDatabase = "EF9FC172-A1B2-4693-B327-6D32FC416042";
const std::string kHiiString = "0FD96974-23AA-4CDC-B9CB-98D17750322A";
const std::string kEfiPcd = "13A3F0F6-264A-3EF0-F2E0-DEC512342F34";
const std::string kPcd = "11B34006-D85B-4D0A-A290-D5A571310EF7";
const std::string kSmmBase2 = "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191";

TEST(DriverModule, DependencyExpressionRequiresHiiAndPcdOnly) {
#ifndef ULD_EFI_IMAGE_DIR
  GTEST_SKIP() << "the .efi images are not built in this configuration";
#else
  auto Bytes = ReadBytes(kModuleDir + "UpdateLaunchDxe.depex");
  ASSERT_TRUE(Bytes) << "no UpdateLaunchDxe.depex next to the image";
  const Decoded D = Decode(*Bytes);
  ASSERT_EQ(D.Error, "");
  // The order is checked too: each AND folds the next protocol into the result so far, leaving one
  // value for END.
  EXPECT_EQ(D.Program, (std::vector<std::string>{"PUSH " + kHiiDatabase, "PUSH " + kHiiString, "AND", "PUSH " + kEfiPcd,
                                                 "AND", "PUSH " + kPcd, "AND", "END"}));
  // Four PUSH steps of 17 bytes, three ANDs and one END: 68 + 4 = 72.
  EXPECT_EQ(Bytes->size(), 72u);
  // The dispatcher's view: all four present dispatches; any one missing
  // holds the driver back; SMM is not needed.
  const std::set<std::string> All = {kHiiDatabase, kHiiString, kEfiPcd, kPcd};
  EXPECT_EQ(Evaluate(D.Program, All), true);
  for (const std::string &Missing : All) {
    std::set<std::string> Some = All;
    Some.erase(Missing);
    // Adding the SMM protocol shows that it cannot stand in for the one that was removed.
    Some.insert(kSmmBase2);
    EXPECT_EQ(Evaluate(D.Program, Some), false) << "dispatched without " << Missing;
  }
#endif
}

// The lines of each section of an INF or DEC file, comments and blanks left
// out.
[[maybe_unused]] std::map<std::string, std::vector<std::string>> Sections(std::istream &In) {
  std::map<std::string, std::vector<std::string>> Out;
  std::string Section, Line;
  while (std::getline(In, Line)) {
    const size_t Hash = Line.find('#');
    if (Hash != std::string::npos) Line.erase(Hash);
    const size_t First = Line.find_first_not_of(" \t");
    if (First == std::string::npos) continue;
    Line = Line.substr(First, Line.find_last_not_of(" \t\r") - First + 1);
    if (Line.front() == '[') {
      Section = Line;
      Out[Section];
    } else {
      Out[Section].push_back(Line);
    }
  }
  return Out;
}

[[maybe_unused]] std::vector<std::string> Split(const std::string &Line, char By) {
  std::vector<std::string> Fields;
  std::stringstream Parts(Line);
  for (std::string F; std::getline(Parts, F, By);) {
    const size_t First = F.find_first_not_of(' ');
    Fields.push_back(First == std::string::npos ? "" : F.substr(First, F.find_last_not_of(' ') - First + 1));
  }
  return Fields;
}

[[maybe_unused]] std::map<std::string, std::string> Defines(const std::vector<std::string> &Lines) {
  std::map<std::string, std::string> Out;
  for (const std::string &Line : Lines) {
    const auto Fields = Split(Line, '=');
    EXPECT_EQ(Fields.size(), 2u) << Line;
    if (Fields.size() == 2) Out[Fields[0]] = Fields[1];
  }
  return Out;
}

TEST(DriverModule, InfNamesTheFilesBesideIt) {
#ifndef ULD_EFI_IMAGE_DIR
  GTEST_SKIP() << "the .efi images are not built in this configuration";
#else
  std::ifstream In(kModuleDir + "UpdateLaunchDxe.inf");
  ASSERT_TRUE(In) << "no UpdateLaunchDxe.inf next to the image";
  auto Inf = Sections(In);
  std::map<std::string, std::string> Binaries;  // file type -> file name
  for (const std::string &Line : Inf["[Binaries.X64]"]) {
    const auto Fields = Split(Line, '|');
    ASSERT_EQ(Fields.size(), 3u) << Line;
    EXPECT_EQ(Fields[2], "*") << Line;
    Binaries[Fields[0]] = Fields[1];
  }
  for (const auto &[Name, Lines] : Inf) {
    EXPECT_TRUE(Name == "[Defines]" || Name == "[Binaries.X64]" || Name == "[Packages]" || Name == "[PcdEx]")
        << "unknown section " << Name;
  }
  auto Define = Defines(Inf["[Defines]"]);
  EXPECT_EQ(Define["MODULE_TYPE"], "DXE_DRIVER");
  EXPECT_EQ(Define["FILE_GUID"], "82A58204-81CC-41F7-82FD-E86E097D1F43");
  EXPECT_EQ(Define["BASE_NAME"], "UpdateLaunchDxe");
  EXPECT_EQ(Define["INF_VERSION"], "0x00010005");
  EXPECT_EQ(Binaries, (std::map<std::string, std::string>{{"PE32", "UpdateLaunchDxe.efi"},
                                                          {"DXE_DEPEX", "UpdateLaunchDxe.depex"},
                                                          {"UI", "UpdateLaunchDxe.ui"}}));
  auto Image = ReadBytes(kModuleDir + Binaries["PE32"]);
  ASSERT_TRUE(Image);
  ASSERT_GT(Image->size(), 2u);
  EXPECT_EQ((*Image)[0], 'M');
  EXPECT_EQ((*Image)[1], 'Z');
  EXPECT_TRUE(ReadBytes(kModuleDir + Binaries["DXE_DEPEX"]));
  const std::string Name = "UpdateLaunchDxe";
  std::vector<uint8_t> Ui;
  for (char C : Name) Ui.insert(Ui.end(), {static_cast<uint8_t>(C), 0});
  Ui.insert(Ui.end(), {0, 0});
  EXPECT_EQ(ReadBytes(kModuleDir + Binaries["UI"]), Ui);
#endif
}

#ifdef ULD_EFI_IMAGE_DIR
// One DEC line of a PCD the driver uses, as its token list says it.
struct DeclaredPcd {
  std::string Default, Datum, Token;
  bool operator==(const DeclaredPcd &O) const { return Default == O.Default && Datum == O.Datum && Token == O.Token; }
};
std::ostream &operator<<(std::ostream &Out, const DeclaredPcd &P) {
  return Out << P.Default << "|" << P.Datum << "|" << P.Token;
}

using text_format::GuidText;
using text_format::HexText;

// "TokenSpace.Name" of every PCD of the driver's list, slot by slot, with
// what its DEC line must say.
std::map<std::string, DeclaredPcd> DriverList() {
  std::map<std::string, DeclaredPcd> Out;
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    for (UINTN Slot = 1; Slot <= P->Slots; Slot++) {
      std::string Name = std::string(P->SpaceName) + "." + P->Name + (P->Slots > 1 ? std::to_string(Slot) : "");
      DeclaredPcd D;
      D.Datum = P->Datum == PCD_DATUM::Uint32 ? "UINT32" : P->Datum == PCD_DATUM::Uint64 ? "UINT64" : "VOID*";
      D.Token = HexText(P->Token + Slot - 1, 8);
      if (P->Datum == PCD_DATUM::Pointer) {
        D.Default = "{";
        for (UINT32 I = 0; I < P->Size; I++) D.Default += (I ? ", " : "") + HexText(I == 0 ? P->Default : 0, 2);
        D.Default += "}";
      } else {
        D.Default = HexText(P->Default, 1);
      }
      Out[Name] = D;
    }
  }
  return Out;
}
#endif

// The INF lists every PCD of the driver's own token list under [PcdEx] and
// names the package whose DEC declares them, with the numbers, types and
// defaults of that list.
TEST(DriverModule, InfAndDecCarryTheDriversTokenList) {
#ifndef ULD_EFI_IMAGE_DIR
  GTEST_SKIP() << "the .efi images are not built in this configuration";
#else
  std::ifstream InfIn(kModuleDir + "UpdateLaunchDxe.inf");
  std::ifstream DecIn(kModuleDir + "UpdateLaunchPkg.dec");
  ASSERT_TRUE(InfIn) << "no UpdateLaunchDxe.inf next to the image";
  ASSERT_TRUE(DecIn) << "no UpdateLaunchPkg.dec next to the image";
  auto Inf = Sections(InfIn);
  auto Dec = Sections(DecIn);
  const auto Expected = DriverList();

  EXPECT_EQ(Inf["[Packages]"], (std::vector<std::string>{"UpdateLaunchPkg/UpdateLaunchPkg.dec"}));
  std::set<std::string> Listed;
  for (const std::string &Line : Inf["[PcdEx]"]) {
    EXPECT_TRUE(Listed.insert(Line).second) << "listed twice: " << Line;
  }
  std::set<std::string> ExpectedNames;
  for (const auto &[Name, D] : Expected) ExpectedNames.insert(Name);
  EXPECT_EQ(ExpectedNames, Listed);

  auto Define = Defines(Dec["[Defines]"]);
  EXPECT_EQ(Define["PACKAGE_NAME"], "UpdateLaunchPkg");
  EXPECT_EQ(Define["DEC_SPECIFICATION"], "0x00010005");
  EXPECT_EQ(Define["PACKAGE_GUID"].size(), 36u);

  // Each token space once, with the GUID the driver uses.
  std::map<std::string, std::string> Guids;
  for (const std::string &Line : Dec["[Guids]"]) {
    const auto Fields = Split(Line, '=');
    ASSERT_EQ(Fields.size(), 2u) << Line;
    EXPECT_TRUE(Guids.emplace(Fields[0], Fields[1]).second) << "declared twice: " << Line;
  }
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    ASSERT_TRUE(Guids.count(P->SpaceName)) << P->SpaceName;
    std::string Digits;  // the struct form's hex digits, in order
    const std::string &G = Guids[P->SpaceName];
    for (size_t I = 0; I + 1 < G.size(); I++) {
      if (G[I] == '0' && G[I + 1] == 'x') {
        size_t J = I + 2;
        while (J < G.size() && std::isxdigit(static_cast<unsigned char>(G[J]))) Digits += G[J++];
        I = J;
      }
    }
    std::string Want = GuidText(P->Space);
    Want.erase(std::remove(Want.begin(), Want.end(), '-'), Want.end());
    EXPECT_EQ(Want, Digits) << P->SpaceName << " = " << G;
  }
  // Literal checks of the list itself: the boot-script record's token and
  // space, and the remembered token's number, as the platform knows them.
  EXPECT_EQ(GuidText(PCD_BOOT_SCRIPT_PRIVATE.Space), "A1AFF049-FDEB-442A-B320-13AB4CB72BBC");
  EXPECT_EQ(Expected.at("gBootScriptTokenSpaceGuid.PcdBootScriptPrivate"),
            (DeclaredPcd{"0x0", "UINT64", "0x00030000"}));
  EXPECT_EQ(Expected.at("gUpdateLaunchTokenSpaceGuid.PcdFlashSelectedToken"),
            (DeclaredPcd{"0x0", "UINT32", "0x0000009A"}));
  EXPECT_EQ(GuidText(PCD_FLASH_PART.Space), "CBDEF572-719D-426E-8A43-75AE913CFFB2");

  std::map<std::string, DeclaredPcd> Declared;
  auto Pcds = Dec.find("[PcdsDynamic, PcdsDynamicEx]");
  ASSERT_NE(Pcds, Dec.end());
  for (const std::string &Line : Pcds->second) {
    const auto Fields = Split(Line, '|');
    ASSERT_EQ(Fields.size(), 4u) << Line;
    EXPECT_TRUE(Declared.emplace(Fields[0], DeclaredPcd{Fields[1], Fields[2], Fields[3]}).second) << Line;
  }
  EXPECT_EQ(Expected, Declared);
  for (const auto &[Name, Lines] : Dec) {
    EXPECT_TRUE(Name == "[Defines]" || Name == "[Guids]" || Name == "[PcdsDynamic, PcdsDynamicEx]")
        << "unknown section " << Name;
  }
#endif
}

}  // namespace
