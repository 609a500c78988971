// A thin typed layer over the raw boot services: the protocol's GUID comes
// from its interface type (EFI_PROTOCOL_TRAITS), the interface comes back
// typed. Nothing here changes a layout or a call; on failure the interface
// is NULL.
#pragma once

#include "uefi/tables.h"

// Boot services take GUIDs as EFI_GUID * and never write through them.
inline EFI_GUID *FirmwareGuid(const EFI_GUID &Guid) { return const_cast<EFI_GUID *>(&Guid); }

// The status of BootServices->HandleProtocol.
template <typename PROTOCOL>
EFI_STATUS HandleProtocol(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, PROTOCOL **Interface) {
  VOID *Raw = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(Handle, FirmwareGuid(EFI_PROTOCOL_TRAITS<PROTOCOL>::Guid), &Raw);
  *Interface = EFI_ERROR(Status) ? nullptr : static_cast<PROTOCOL *>(Raw);
  return Status;
}

// The status of BootServices->LocateProtocol, without a registration.
template <typename PROTOCOL>
EFI_STATUS LocateProtocol(EFI_BOOT_SERVICES *BootServices, PROTOCOL **Interface) {
  VOID *Raw = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(FirmwareGuid(EFI_PROTOCOL_TRAITS<PROTOCOL>::Guid), nullptr, &Raw);
  *Interface = EFI_ERROR(Status) ? nullptr : static_cast<PROTOCOL *>(Raw);
  return Status;
}

// The status of BootServices->OpenProtocol.
template <typename PROTOCOL>
EFI_STATUS OpenProtocol(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, PROTOCOL **Interface,
                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  VOID *Raw = nullptr;
  EFI_STATUS Status = BootServices->OpenProtocol(Handle, FirmwareGuid(EFI_PROTOCOL_TRAITS<PROTOCOL>::Guid), &Raw,
                                                 AgentHandle, ControllerHandle, Attributes);
  *Interface = EFI_ERROR(Status) ? nullptr : static_cast<PROTOCOL *>(Raw);
  return Status;
}
