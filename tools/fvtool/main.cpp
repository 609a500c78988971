// fvtool: lists the volumes and files of a firmware image and inserts DXE
// driver files into its DXE volume. See --help.
#include <iostream>
#include <string>
#include <vector>

#include "tools/fvtool/fvtool.h"

int main(int argc, char **argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  return fvtool::RunFvtool(Args, std::cout, std::cerr);
}
