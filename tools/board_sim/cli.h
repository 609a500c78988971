// The board simulator's command line; main() only forwards to it, so tests
// run the whole tool in their own process.
#pragma once

#include <iosfwd>
#include <string>

namespace boardsim {

// Exit status: 0 done as the board expects, 1 the driver failed or the
// firmware recorded a fault, 2 a usage error, a bad file or a request this
// build cannot simulate.
int BoardSimMain(int Argc, const char *const *Argv, const std::string &ModulePath, std::ostream &Out,
                 std::ostream &Err);

}  // namespace boardsim
