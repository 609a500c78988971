#include "tools/board_sim/cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "tools/board_sim/board_file.h"
#include "tools/board_sim/faults.h"
#include "tools/board_sim/simulation.h"
#include "tools/board_sim/text.h"

namespace boardsim {
namespace {

// The phases in an order a machine can go through them.
constexpr const char *kPhaseList = "launch, ready-to-lock, exit-boot-services, virtual-address-map, s3";

constexpr const char *kFooter =
    "Phases run after the load, in the order given; a machine goes through them in the order\n"
    "  launch (repeatable), ready-to-lock, exit-boot-services, virtual-address-map, s3\n"
    "and an order no machine can take is refused.\n"
    "\n"
    "Exit status:\n"
    "  0  the load and every phase did what the board expects (the result line names what was degraded)\n"
    "  1  the driver failed or the firmware recorded a fault; the result line says why\n"
    "  2  usage error, a bad board file, or a request this build cannot simulate (nothing runs)\n"
    "  3  the output or the trace could not be written\n"
    "\n"
    "Examples:\n"
    "  board_sim launch                                     the stock board: load, then launch the sample package\n"
    "  board_sim --board boards/no_smm.json launch ready-to-lock\n"
    "  board_sim --json ready-to-lock s3 | jq .verdict      the summary as JSON\n"
    "  board_sim --trace t.jsonl --trace-filter calls launch\n"
    "                                                       firmware calls only, one JSON object a line\n"
    "  board_sim --fault service:LocateHandleBuffer=EFI_DEVICE_ERROR launch\n"
    "  board_sim --fault help | --board help                the fault grammar; the boards and their schema\n";

}  // namespace

int BoardSimMain(int Argc, const char *const *Argv, const std::string &ModulePath, std::ostream &Out,
                 std::ostream &Err) {
  CLI::App App{
      "Runs the update-launch driver on a simulated board and shows what it does: the image entry, what it leaves "
      "in the firmware, the identity strings, then the phases given, in their order. The last line is the result.",
      "board_sim"};
  App.get_formatter()->column_width(34);
  App.footer(kFooter);
  std::string BoardPath, PackagePath, TracePath, TraceFilter = "all";
  std::string Options = "-flash -reboot";
  std::vector<std::string> PhaseNames, FaultSpecs;
  bool Quiet = false, Json = false, Version = false;
  App.add_option("--board", BoardPath,
                 "board description (JSON, see boards/README.md); default: the stock board; help: list the boards")
      ->type_name("FILE");
  App.add_option("--package", PackagePath, "update application handed to LaunchPackage; default: a sample package")
      ->type_name("FILE");
  App.add_option("--options", Options, "options for LaunchPackage (UTF-8, at most 237 characters accepted)")
      ->type_name("TEXT")
      ->capture_default_str();
  App.add_option("--trace", TracePath, "write firmware calls and bus accesses as JSON lines, then the verdict")
      ->type_name("FILE");
  App.add_option("--trace-filter", TraceFilter, "what the trace holds: calls, bus, pm-timer, all (comma-separated)")
      ->type_name("LIST")
      ->capture_default_str();
  App.add_option("--fault", FaultSpecs,
                 "alloc:N[=STATUS] | service:NAME=STATUS[:after=K][:count=C|always] | pm-timer:stop | spi:hang "
                 "(repeatable); help: the grammar and the names")
      ->type_name("SPEC")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string ImageKind = "dxe";
  App.add_option("--image", ImageKind, "load the driver as a boot-service driver (dxe) or a runtime driver (runtime)")
      ->type_name("KIND")
      ->check(CLI::IsMember({"dxe", "runtime"}))
      ->capture_default_str();
  App.add_flag("-q,--quiet", Quiet, "print only the result line");
  App.add_flag("--json", Json, "print only a JSON summary (tools/board_sim/summary.schema.json)");
  App.add_flag("--version", Version, "print the version and the formats it reads and writes");
  App.add_option("phases", PhaseNames, std::string("after the load, in this order: ") + kPhaseList)->type_name("PHASE");

  try {
    App.parse(Argc, Argv);
  } catch (const CLI::CallForHelp &) {
    Out << App.help();
    return kExitOk;
  } catch (const CLI::ParseError &E) {
    Err << "board_sim: " << Printable(E.what()) << "\nRun board_sim --help for the options.\n";
    return kExitUsage;
  }
  auto Flushed = [&](int Exit) {
    Out.flush();
    if (!Out) {
      Err << "board_sim: cannot write the output\n";
      return kExitWrite;
    }
    return Exit;
  };
  if (Version) {
    Out << "board_sim " << kToolVersion << " (board files: schema 1; trace: format " << kTraceFormat
        << "; JSON summary: format " << kSummaryFormat << ")\n";
    return Flushed(kExitOk);
  }
  for (const std::string &Spec : FaultSpecs) {
    if (Spec == "help") {
      Out << FaultHelp();
      return Flushed(kExitOk);
    }
  }
  if (BoardPath == "help") {
    Out << BoardHelp(ULD_BOARDS_DIR);
    return Flushed(kExitOk);
  }

  RunConfig Config;
  Config.ModulePath = ModulePath;
  Config.Quiet = Quiet;
  Config.Json = Json;
  Config.RuntimeImage = ImageKind == "runtime";
  Config.TracePath = TracePath;
  const auto Kinds = TraceKindsFromList(TraceFilter);
  if (!Kinds) {
    Err << "board_sim: --trace-filter " << Printable(TraceFilter)
        << ": a comma-separated list of calls, bus, pm-timer, all\n";
    return kExitUsage;
  }
  Config.TraceKinds = *Kinds;
  for (const std::string &Name : PhaseNames) {
    auto P = PhaseFromName(Name);
    if (!P) {
      Err << "board_sim: unknown phase \"" << Printable(Name) << "\"; the phases are " << kPhaseList << "\n";
      return kExitUsage;
    }
    Config.Phases.push_back(*P);
  }
  if (const std::string Why = CheckPhaseOrder(Config.Phases); !Why.empty()) {
    Err << "board_sim: " << Why << "\n";
    return kExitUsage;
  }
  for (const std::string &Spec : FaultSpecs) {
    std::string Error;
    auto F = ParseFault(Spec, Error);
    if (!F) {
      Err << "board_sim: " << Error << "\n";
      return kExitUsage;
    }
    Config.Faults.push_back(*F);
  }
  if (!Ucs2FromUtf8(Options)) {
    Err << "board_sim: --options must be UTF-8 text within the Basic Multilingual Plane (UCS-2)\n";
    return kExitUsage;
  }
  Config.Options = Options;
  if (!BoardPath.empty()) {
    std::string Error;
    auto Board = LoadBoardFile(BoardPath, Error);
    if (!Board) {
      Err << "board_sim: " << Printable(Error) << "\n";
      return kExitUsage;
    }
    Config.Board = *Board;
  }
  if (!PackagePath.empty()) {
    std::error_code Ec;
    std::ifstream In(PackagePath, std::ios::binary);
    if (!std::filesystem::is_regular_file(PackagePath, Ec) || !In) {
      Err << "board_sim: " << Printable(PackagePath) << ": cannot read the package file\n";
      return kExitUsage;
    }
    Config.Package = std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Config.PackageName = PackagePath;
  }
  const int Exit = Run(Config, Out, Err);
  return Exit == kExitUsage ? Exit : Flushed(Exit);
}

}  // namespace boardsim
