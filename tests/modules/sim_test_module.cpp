// A host image for the simulator's tests. Module variables start at zero in
// every loaded copy.
#include "tests/modules/sim_test_module.h"

#include "uefi/protocol/smm.h"

namespace {
// One counter backs everything the module reports: Bump and OnEvent add to it, SmmProbe overwrites
// it, and mProtocol hands out its address, so a holder of the interface sees changes without
// calling in.
UINT32 mCounter;
EFI_SYSTEM_TABLE *mSystemTable;
EFI_HANDLE mImage;
SIM_TEST_MODULE_PROTOCOL mProtocol;
EFI_GUID mProtocolGuid = SIM_TEST_MODULE_PROTOCOL_GUID;
EFI_GUID mLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
EFI_GUID mSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;

// What a combined driver does first: ask whether it runs in SMM; there it
// publishes into the SMM database as well.
EFI_STATUS SmmProbe(EFI_BOOT_SERVICES *Bs) {
  EFI_SMM_BASE2_PROTOCOL *Base2 = nullptr;
  if (Bs->LocateProtocol(&mSmmBase2Guid, nullptr, reinterpret_cast<VOID **>(&Base2)) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  BOOLEAN InSmram = FALSE;
  if (Base2->InSmm(Base2, &InSmram) != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  // Set before the SMM table is looked up, so the 1 stays even if a later step fails. The first
  // Bump then returns 2 in SMM, 3 outside.
  mCounter = InSmram ? 1 : 2;
  if (!InSmram) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  if (Base2->GetSmstLocation(Base2, &Smst) != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  // A null handle asks for a new one in the SMM database. Both databases get the same mProtocol,
  // so they share one counter.
  EFI_HANDLE Handle = nullptr;
  return Smst->SmmInstallProtocolInterface(&Handle, &mProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
}

UINT32 EFIAPI Bump() { return ++mCounter; }

// The step of 100 tells a signal from a Bump: two bumps and one signal from zero give 102.
VOID EFIAPI OnEvent(EFI_EVENT, VOID *) { mCounter += 100; }

// Exact match, null matching nothing. A shorter Text stops at its own NUL ("ex" fails against
// "exit" at index 2); a longer one fails the final test.
bool Is(const CHAR16 *Text, const char *Word) {
  if (Text == nullptr) {
    return false;
  }
  UINTN I = 0;
  for (; Word[I] != 0; I++) {
    if (Text[I] != static_cast<CHAR16>(Word[I])) {
      return false;
    }
  }
  return Text[I] == 0;
}

// Needs mImage and mSystemTable, which the entry stores first.
[[noreturn]] void ExitNested() {
  CHAR16 *Data = nullptr;
  // Exit data must come from pool, since the starter of the image frees it. 8 bytes hold three
  // CHAR16 letters and the NUL.
  mSystemTable->BootServices->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<VOID **>(&Data));
  Data[0] = u'b';
  Data[1] = u'y';
  Data[2] = u'e';
  Data[3] = 0;
  mSystemTable->BootServices->Exit(mImage, EFI_ABORTED, 8, Data);
  __builtin_trap();  // Exit does not return for the running image
}
}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI UldHostModuleEntry(EFI_HANDLE ImageHandle,
                                                                                       EFI_SYSTEM_TABLE *SystemTable) {
  mImage = ImageHandle;
  mSystemTable = SystemTable;
  EFI_BOOT_SERVICES *Bs = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (Bs->HandleProtocol(ImageHandle, &mLoadedImageGuid, reinterpret_cast<VOID **>(&Image)) != EFI_SUCCESS) {
    return EFI_LOAD_ERROR;
  }
  const auto *Command = static_cast<const CHAR16 *>(Image->LoadOptions);
  if (Is(Command, "exit")) {
    ExitNested();
  }
  if (Is(Command, "event")) {
    EFI_EVENT Event = nullptr;
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEvent, nullptr, &Event);
    return EFI_DEVICE_ERROR;
  }
  // Absent options end here too, before anything is installed.
  if (!Is(Command, "install") && !Is(Command, "fail") && !Is(Command, "smm")) {
    return EFI_INVALID_PARAMETER;
  }
  // Filled before SmmProbe, which may already publish mProtocol.
  mProtocol.Bump = Bump;
  mProtocol.Counter = &mCounter;
  if (Is(Command, "smm")) {
    EFI_STATUS Probe = SmmProbe(Bs);
    if (Probe != EFI_SUCCESS) {
      return Probe;
    }
  }
  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = Bs->InstallProtocolInterface(&Handle, &mProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
  // The install has run by now; "fail" hides its status.
  return Is(Command, "fail") ? EFI_DEVICE_ERROR : Status;
}
