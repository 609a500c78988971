// One run of the driver on a described board: the load, then the phases
// asked for, with the output a firmware engineer reads and an optional JSON
// lines trace of every firmware call and bus access.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "tools/board_sim/board_file.h"
#include "tools/board_sim/faults.h"
#include "tools/board_sim/hardware.h"
#include "uefi/uefi.h"

namespace boardsim {

enum class Phase { Launch, ExitBootServices, VirtualAddressMap, ReadyToLock, S3 };
const char *PhaseName(Phase P);
std::optional<Phase> PhaseFromName(const std::string &Name);

// What a trace holds: firmware calls, bus accesses other than PM-timer reads,
// PM-timer reads (nearly all of a calibration's records). The final verdict
// record is always written.
enum TraceKind : unsigned { kTraceCalls = 1, kTraceBus = 2, kTracePmTimer = 4, kTraceAll = 7 };
// "calls,bus" into its kinds; std::nullopt for an unknown name.
std::optional<unsigned> TraceKindsFromList(const std::string &List);

// The tool's version and the versions of what it reads and writes.
inline constexpr const char *kToolVersion = "1.1";
inline constexpr int kTraceFormat = 2;    // "seq" and "time_ns" in every record, a final verdict record
inline constexpr int kSummaryFormat = 1;  // tools/board_sim/summary.schema.json

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWrite = 3;  // the output or the trace could not be written

struct RunConfig {
  BoardDescription Board;
  std::string ModulePath;                       // the host driver module
  std::optional<std::vector<uint8_t>> Package;  // absent: the built-in sample package
  std::string PackageName = "the sample package";
  std::string Options = "-flash -reboot";  // UTF-8, handed over as UCS-2
  // How the firmware loads the driver: as a boot-service driver (the INF's
  // DXE_DRIVER) or as a runtime driver, whose pointers are registered for
  // SetVirtualAddressMap.
  bool RuntimeImage = false;
  std::vector<Phase> Phases;
  std::vector<FaultSpec> Faults;
  std::string TracePath;
  unsigned TraceKinds = kTraceAll;  // which records the trace holds
  bool Quiet = false;
  bool Json = false;  // the output is the JSON summary alone
};

// The order the phases can happen in on a machine; a request that breaks it
// is a usage error. Returns the message, empty when fine.
std::string CheckPhaseOrder(const std::vector<Phase> &Phases);

// Runs it. Exit status: 0 when the load and every phase did what the board
// expects, 1 when the driver failed or the firmware recorded a fault (the
// last line says why), 2 when the request cannot be run (reported on Err),
// 3 when the output or the trace could not be written.
int Run(const RunConfig &Config, std::ostream &Out, std::ostream &Err);

}  // namespace boardsim
