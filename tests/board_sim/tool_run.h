// What the board simulator's tests share: the tool run in this process, the
// board files of the tree, and a directory for the boards a test writes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/board_sim/cli.h"

namespace board_sim_test {

namespace fs = std::filesystem;

struct ToolRun {
  int Exit;
  std::string Out, Err;
};

// The tool's exit status with its output going to Out.
inline int RunToolInto(std::vector<std::string> Args, std::ostream &Out, std::ostream &Err) {
  Args.insert(Args.begin(), "board_sim");
  std::vector<const char *> Argv;
  for (const auto &A : Args) Argv.push_back(A.c_str());
  return boardsim::BoardSimMain(static_cast<int>(Argv.size()), Argv.data(), ULD_DRIVER_MODULE_PATH, Out, Err);
}

inline ToolRun RunTool(std::vector<std::string> Args) {
  std::ostringstream Out, Err;
  const int Exit = RunToolInto(std::move(Args), Out, Err);
  return {Exit, Out.str(), Err.str()};
}

inline std::string BoardPath(const std::string &Name) { return std::string(ULD_SOURCE_DIR) + "/boards/" + Name; }

inline std::string LastLine(const std::string &Text) {
  const size_t End = Text.find_last_not_of('\n');
  const size_t Start = Text.rfind('\n', End);
  return Text.substr(Start == std::string::npos ? 0 : Start + 1,
                     End - (Start == std::string::npos ? 0 : Start + 1) + 1);
}

// A hexadecimal number of more than 8 digits without the top bit: an address
// above 4 GiB, which can only be a host pointer.
inline bool HasHostPointer(const std::string &Text, std::string &Found) {
  static const std::regex Long("0x([0-9A-Fa-f]{9,16})");
  for (std::sregex_iterator It(Text.begin(), Text.end(), Long), End; It != End; ++It) {
    const uint64_t Value = std::stoull((*It)[1].str(), nullptr, 16);
    if ((Value >> 63) == 0) {
      Found = It->str();
      return true;
    }
  }
  return false;
}

// A directory of its own for board files made by a test.
class BoardDir {
 public:
  // ctest runs the cases as parallel processes: the name carries the process.
  BoardDir()
      : mDir(fs::path(testing::TempDir()) / ("board_sim_" + std::to_string(getpid()) + "_" + std::to_string(mNext++))) {
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  ~BoardDir() { fs::remove_all(mDir); }
  std::string Write(const std::string &Name, const std::string &Content) const {
    std::ofstream(mDir / Name, std::ios::binary) << Content;
    return (mDir / Name).string();
  }
  std::string Dir() const { return mDir.string(); }

 private:
  static inline int mNext = 0;
  fs::path mDir;
};

}  // namespace board_sim_test
