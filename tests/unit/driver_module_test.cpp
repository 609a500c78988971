// The binary module written next to UpdateLaunchDxe.efi: the dependency
// expression decoded opcode by opcode and evaluated, and the INF's
// references to the files beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

TEST(DriverModule, InfNamesTheFilesBesideIt) {
#ifndef ULD_EFI_IMAGE_DIR
  GTEST_SKIP() << "the .efi images are not built in this configuration";
#else
  std::ifstream In(kModuleDir + "UpdateLaunchDxe.inf");
  ASSERT_TRUE(In) << "no UpdateLaunchDxe.inf next to the image";
  std::map<std::string, std::string> Defines;
  std::map<std::string, std::string> Binaries;  // file type -> file name
  std::string Section, Line;
  while (std::getline(In, Line)) {
    const size_t Hash = Line.find('#');
    if (Hash != std::string::npos) Line.erase(Hash);
    const size_t First = Line.find_first_not_of(" \t");
    if (First == std::string::npos) continue;
    Line = Line.substr(First, Line.find_last_not_of(" \t\r") - First + 1);
    if (Line.front() == '[') {
      // Kept with its brackets, so the section comparisons below include them.
      Section = Line;
    } else if (Section == "[Defines]") {
      const size_t Eq = Line.find('=');
      ASSERT_NE(Eq, std::string::npos) << Line;
      // Spaces around the equals sign are dropped. In "MODULE_TYPE = DXE_DRIVER" the sign is at 12
      // and the last non-blank before it at 10, so the key is the first 11 characters and the
      // value starts at 14.
      Defines[Line.substr(0, Line.find_last_not_of(" ", Eq - 1) + 1)] =
          Line.substr(Line.find_first_not_of(" ", Eq + 1));
    } else if (Section == "[Binaries.X64]") {
      std::vector<std::string> Fields;
      std::stringstream Parts(Line);
      // An entry has the form type|file|target, such as "PE32|UpdateLaunchDxe.efi|*". The parts
      // are not trimmed, so blanks around a bar would make the comparisons fail.
      for (std::string F; std::getline(Parts, F, '|');) Fields.push_back(F);
      ASSERT_EQ(Fields.size(), 3u) << Line;
      EXPECT_EQ(Fields[2], "*") << Line;
      Binaries[Fields[0]] = Fields[1];
    } else {
      ADD_FAILURE() << "entry outside the known sections: " << Line;
    }
  }
  // Indexing the map yields an empty string for an absent key, so a missing define shows up as a
  // failed comparison.
  EXPECT_EQ(Defines["MODULE_TYPE"], "DXE_DRIVER");
  EXPECT_EQ(Defines["FILE_GUID"], "82A58204-81CC-41F7-82FD-E86E097D1F43");
  EXPECT_EQ(Defines["BASE_NAME"], "UpdateLaunchDxe");
  EXPECT_EQ(Defines["INF_VERSION"], "0x00010005");
  // The whole map is compared, so an extra entry type fails as surely as a missing one.
  EXPECT_EQ(Binaries, (std::map<std::string, std::string>{{"PE32", "UpdateLaunchDxe.efi"},
                                                          {"DXE_DEPEX", "UpdateLaunchDxe.depex"},
                                                          {"UI", "UpdateLaunchDxe.ui"}}));
  auto Image = ReadBytes(kModuleDir + Binaries["PE32"]);
  ASSERT_TRUE(Image);
  // Fatal on purpose, because the next two checks index the first bytes.
  ASSERT_GT(Image->size(), 2u);
  EXPECT_EQ((*Image)[0], 'M');
  EXPECT_EQ((*Image)[1], 'Z');
  EXPECT_TRUE(ReadBytes(kModuleDir + Binaries["DXE_DEPEX"]));
  const std::string Name = "UpdateLaunchDxe";
  std::vector<uint8_t> Ui;
  // The UI file is expected to hold the bare name in UTF-16, low byte first, with a terminator: 15
  // characters and a zero, 32 bytes.
  for (char C : Name) Ui.insert(Ui.end(), {static_cast<uint8_t>(C), 0});
  Ui.insert(Ui.end(), {0, 0});
  // An unreadable file gives nullopt, which never equals a vector, so it fails here without a
  // separate check.
  EXPECT_EQ(ReadBytes(kModuleDir + Binaries["UI"]), Ui);
#endif
}

}  // namespace
