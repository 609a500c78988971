// The host driver module's one exported symbol: the simulated LoadImage
// finds the image entry through it in each private copy of the module.
#include "core/entry.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI UldHostModuleEntry(EFI_HANDLE ImageHandle,
                                                                                       EFI_SYSTEM_TABLE *SystemTable) {
  return DriverEntryPoint(ImageHandle, SystemTable);
}
