// The board simulator: the driver on a simulated board, described by a file
// of boards/ or the stock board (board_sim --help).
#include <iostream>

#include "tools/board_sim/cli.h"

int main(int argc, char **argv) {
  return boardsim::BoardSimMain(argc, argv, ULD_DRIVER_MODULE_PATH, std::cout, std::cerr);
}
