// What the fuzz targets share: the check that makes a finding, and the
// set-up of the driver's lock box client over a communication protocol the
// target answers itself.
#pragma once

#include <cstdlib>

#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "sim/uefi_core/firmware.h"

namespace fuzz {

// libFuzzer reports an abort as a finding, with the input that caused it.
inline void Check(bool Condition) {
  if (!Condition) std::abort();
}

// Installs Protocol as the firmware's EFI_SMM_COMMUNICATION_PROTOCOL, points
// the driver at the firmware and sets up its lock box message buffer.
inline void StartLockBoxClient(sim::Firmware &Fw, EFI_SMM_COMMUNICATION_PROTOCOL *Protocol) {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  Check(Fw.BootServices()->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Protocol) == EFI_SUCCESS);
  StoreServiceTables(Fw.FirmwareImageHandle(), Fw.SystemTable());
  Check(LockBoxBufferInit() == EFI_SUCCESS);
}

// The call log grows by a record per service call for the whole run; a
// target that keeps one firmware calls this once per input.
inline void TrimCallLog(sim::Firmware &Fw) {
  static unsigned Runs = 0;
  if (++Runs % 4096 == 0) Fw.ClearCallLog();
}

}  // namespace fuzz
