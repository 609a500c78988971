// The --fault grammar: what a fault spec may say, the firmware services it
// may name, and the text of --fault help.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/board_sim/hardware.h"
#include "uefi/uefi.h"

namespace boardsim {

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
  std::string Text;  // as given, for the output
  unsigned Nth = 0;
  std::string ServiceName;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  unsigned After = 0;
  unsigned Count = 1;
  HardwareFault Device = HardwareFault::PmTimerStops;
};
// A spec naming a service the simulated firmware does not provide is refused:
// it could never fire and would look like a fault the driver tolerated.
std::optional<FaultSpec> ParseFault(const std::string &Spec, std::string &Error);

// The service names the simulated firmware and the board's providers log and
// inject by: boot services by their bare name, "RT.", "DS." and the
// providers' prefixes ("PCD.", "HII.", "File.", "SMM.", ...).
const std::vector<std::string_view> &KnownServices();
bool IsKnownService(std::string_view Name);

// The grammar, the service names and the status names, for --fault help.
std::string FaultHelp();

}  // namespace boardsim
