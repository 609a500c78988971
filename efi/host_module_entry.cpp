// The host driver module's exported symbols: the simulated LoadImage finds
// the image entry through the first in each private copy of the module; the
// second stands for the image's own SMM code recording at OS time, which the
// simulation calls inside an SMI.
#include "bootscript/boot_script.h"
#include "entry/entry.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI UldHostModuleEntry(EFI_HANDLE ImageHandle,
                                                                                       EFI_SYSTEM_TABLE *SystemTable) {
  return DriverEntryPoint(ImageHandle, SystemTable);
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS UldHostRecordMemoryWrite(UINT32 Width, UINT64 Address,
                                                                                      UINTN Count, const VOID *Buffer) {
  return RecordMemoryWrite(Width, Address, Count, Buffer);
}
