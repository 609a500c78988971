/*
 * Joins the list head another driver has already published, or publishes an empty one for later
 * drivers to find.
 */
#include "platform/shared_list.h"

#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/smm_context.h"

constinit SHARED_LIST_HEAD *SharedListHead = nullptr;

namespace {
constexpr EFI_GUID kSharedListGuid = SHARED_LIST_PROTOCOL_GUID;
}

EFI_STATUS SharedListInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (RunningInSmm()) {
    return EFI_SUCCESS;
  }
  // Success with a NULL interface counts as not found, so a new head is published.
  if (!EFI_ERROR(mBootServices->LocateProtocol((EFI_GUID *)&kSharedListGuid, nullptr, (VOID **)&SharedListHead)) &&
      SharedListHead != nullptr) {
    return EFI_SUCCESS;
  }
  auto *Head = (SHARED_LIST_HEAD *)PoolAllocBoot(sizeof(SHARED_LIST_HEAD));
  if (Head == nullptr) {
    SharedListHead = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Linked to itself before the install, because other drivers can walk the list once it is
  // published.
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      mBootServices->InstallProtocolInterface(&Handle, (EFI_GUID *)&kSharedListGuid, EFI_NATIVE_INTERFACE, Head);
  if (EFI_ERROR(Status)) {
    // Unpublished, nobody else can reach it.
    PoolRelease(Head);
    SharedListHead = nullptr;
    return Status;
  }
  SharedListHead = Head;
  return EFI_SUCCESS;
}
