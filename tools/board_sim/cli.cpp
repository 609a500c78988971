/*
 * Turns the command line into a RunConfig and passes it to Run, whose return value becomes the
 * exit status. The parser fills local variables first. Phase names, phase order, faults, options
 * text, the board file and the package file are then checked in that order, and the first bad one
 * writes a message to Err and returns 2 before a board is built.
 */
#include "tools/board_sim/cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "tools/board_sim/board_file.h"
#include "tools/board_sim/simulation.h"
#include "tools/board_sim/text.h"

namespace boardsim {

int BoardSimMain(int Argc, const char *const *Argv, const std::string &ModulePath, std::ostream &Out,
                 std::ostream &Err) {
  CLI::App App{
      "Runs the update-launch driver on a simulated board and shows what it does: the image entry, what it leaves "
      "in the firmware, the identity strings, then the phases given, in their order.",
      "board_sim"};
  App.get_formatter()->column_width(34);
  std::string BoardPath, PackagePath, TracePath;
  // Given its value before the option is registered, because capture_default_str copies the value
  // the variable has at that call into the help text.
  std::string Options = "-flash -reboot";
  std::vector<std::string> PhaseNames, FaultSpecs;
  bool Quiet = false;
  App.add_option("--board", BoardPath, "board description (JSON, see boards/README.md); default: the stock board")
      ->type_name("FILE");
  App.add_option("--package", PackagePath, "update application handed to LaunchPackage; default: a sample package")
      ->type_name("FILE");
  App.add_option("--options", Options, "options for LaunchPackage (UTF-8, at most 237 characters accepted)")
      ->type_name("TEXT")
      ->capture_default_str();
  App.add_option("--trace", TracePath, "write every firmware call and bus access as JSON lines")->type_name("FILE");
  // Each --fault takes one value, so in "--fault spi:hang launch" the word launch stays a phase.
  // TakeAll keeps the values of all repetitions in the order typed.
  App.add_option("--fault", FaultSpecs,
                 "alloc:N[=STATUS] | service:NAME=STATUS[:after=K][:count=C|always] | pm-timer:stop | spi:hang "
                 "(repeatable)")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string ImageKind = "dxe";
  App.add_option("--image", ImageKind, "load the driver as a boot-service driver (dxe) or a runtime driver (runtime)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"dxe", "runtime"}))
      ->capture_default_str();
  App.add_flag("-q,--quiet", Quiet, "print only the result line");
  App.add_option("phases", PhaseNames,
                 "after the load, in this order: launch, exit-boot-services, virtual-address-map, ready-to-lock, s3")
      ->type_name("PHASE");

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    // CallForHelp derives from ParseError, so its handler must stand first; the other way round,
    // --help would end as a usage error with status 2.
    Out << App.help();
    return 0;
  } catch (const CLI::ParseError &E) {
    Err << "board_sim: " << E.what() << "\nRun board_sim --help for the options.\n";
    return 2;
  }

  RunConfig Config;
  Config.ModulePath = ModulePath;
  Config.Quiet = Quiet;
  Config.RuntimeImage = ImageKind == "runtime";
  Config.TracePath = TracePath;
  for (const std::string &Name : PhaseNames) {
    auto P = PhaseFromName(Name);
    if (!P) {
      Err << "board_sim: unknown phase \"" << Name
          << "\"; the phases are launch, exit-boot-services, virtual-address-map, ready-to-lock, s3\n";
      return 2;
    }
    Config.Phases.push_back(*P);
  }
  if (const std::string Why = CheckPhaseOrder(Config.Phases); !Why.empty()) {
    Err << "board_sim: " << Why << "\n";
    return 2;
  }
  for (const std::string &Spec : FaultSpecs) {
    std::string Error;
    auto F = ParseFault(Spec, Error);
    if (!F) {
      Err << "board_sim: " << Error << "\n";
      return 2;
    }
    Config.Faults.push_back(*F);
  }
  // The converted text is dropped and the UTF-8 form kept. The check matters because
  // Runner::Launch converts again and dereferences the result without a test.
  if (!Ucs2FromUtf8(Options)) {
    Err << "board_sim: --options must be UTF-8 text within the Basic Multilingual Plane (UCS-2)\n";
    return 2;
  }
  Config.Options = Options;
  if (!BoardPath.empty()) {
    std::string Error;
    auto Board = LoadBoardFile(BoardPath, Error);
    if (!Board) {
      Err << "board_sim: " << Error << "\n";
      return 2;
    }
    Config.Board = *Board;
  }
  if (!PackagePath.empty()) {
    std::error_code Ec;
    std::ifstream In(PackagePath, std::ios::binary);
    // The error_code overload answers false for a missing path instead of throwing, and the
    // regular-file test also refuses a directory.
    if (!std::filesystem::is_regular_file(PackagePath, Ec) || !In) {
      Err << "board_sim: " << PackagePath << ": cannot read the package file\n";
      return 2;
    }
    // An empty file gives an empty vector, but Config.Package is then set, so the sample package
    // does not take its place.
    Config.Package = std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Config.PackageName = PackagePath;
  }
  return Run(Config, Out, Err);
}

}  // namespace boardsim
