// The protocol through which the simulator's tests look into a loaded copy of
// the test module.
#pragma once

#include "uefi/uefi.h"

#define SIM_TEST_MODULE_PROTOCOL_GUID \
  EFI_GUID_INIT(0x3B4C9E12, 0x7A55, 0x4F0B, 0x8D, 0x21, 0x6E, 0x90, 0x14, 0xC7, 0x5A, 0x3E)

struct SIM_TEST_MODULE_PROTOCOL {
  UINT32(EFIAPI *Bump)();  // adds one to the module's counter, returns it
  UINT32 *Counter;         // the module's own counter variable
};

// The entry reads its command from LoadOptions (CHAR16, NUL-terminated):
//   u"install"  installs SIM_TEST_MODULE_PROTOCOL on the image handle
//   u"fail"     installs it, then returns EFI_DEVICE_ERROR (the interface is left behind)
//   u"event"    creates a notify event (TPL_CALLBACK), then returns EFI_DEVICE_ERROR
//               without closing it
//   u"smm"      sets the counter to 1 when InSmm reports TRUE, 2 when FALSE; in
//               SMM installs SIM_TEST_MODULE_PROTOCOL in the SMM database too;
//               then does what "install" does
//   u"exit"     Exit()s from a nested call with EFI_ABORTED and exit data u"bye"
// Anything else returns EFI_INVALID_PARAMETER.
