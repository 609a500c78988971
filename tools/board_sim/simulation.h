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
#include "tools/board_sim/hardware.h"
#include "uefi/uefi.h"

namespace boardsim {

enum class Phase { Launch, ExitBootServices, VirtualAddressMap, ReadyToLock, S3 };
const char *PhaseName(Phase P);
std::optional<Phase> PhaseFromName(const std::string &Name);

// --fault SPEC, one of:
//   alloc:N[=STATUS]                      the Nth allocation from the image entry on fails
//                                         (EFI_OUT_OF_RESOURCES unless STATUS is given)
//   service:NAME=STATUS[:after=K][:count=C|always]
//                                         calls of the firmware service NAME answer STATUS
//                                         (after K calls that run; C calls, 1 by default)
//   pm-timer:stop                         the ACPI PM timer stops counting
//   spi:hang                              the SPI controller never goes idle
struct FaultSpec {
  enum Kind { Allocation, Service, Hardware } Kind = Allocation;
  unsigned Nth = 0;
  std::string ServiceName;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  unsigned After = 0;
  unsigned Count = 1;
  HardwareFault Device = HardwareFault::PmTimerStops;
};
std::optional<FaultSpec> ParseFault(const std::string &Spec, std::string &Error);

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
  bool Quiet = false;
};

// The order the phases can happen in on a machine; a request that breaks it
// is a usage error. Returns the message, empty when fine.
std::string CheckPhaseOrder(const std::vector<Phase> &Phases);

// Runs it. Exit status: 0 when the load and every phase did what the board
// expects, 1 when the driver failed or the firmware recorded a fault (the
// last line says why), 2 when the request cannot be run (reported on Err).
int Run(const RunConfig &Config, std::ostream &Out, std::ostream &Err);

}  // namespace boardsim
