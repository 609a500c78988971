// A handle and protocol database as UEFI defines it: handles in creation
// order, interfaces in installation order, open tracking, searches and
// notification registrations. The boot-service database and the SMM database
// are two instances; what a registration does when a protocol is installed
// (signal an event, call an SMM notify function) belongs to its owner.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "uefi/uefi.h"

namespace sim::detail {

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const { return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0; }
};

struct ProtocolEntry;
struct Handle;
struct Registration;

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 Count;
};

struct Interface {
  ProtocolEntry *Protocol;
  Handle *Owner;
  VOID *Pointer;
  uint64_t InstallSeq;
  std::vector<OpenRecord> Opens;
};

struct Handle {
  uint64_t Index = 0;
  bool Alive = true;
  std::vector<std::unique_ptr<Interface>> Protocols;  // installation order
};

struct ProtocolEntry {
  EFI_GUID Guid;                        // the GUID ProtocolsPerHandle hands out
  std::vector<Interface *> Interfaces;  // installation order
  std::vector<Registration *> Notifies;
};

struct Registration {
  ProtocolEntry *Protocol;
  void *Owner;                    // what the database's owner notifies (an event, a notify function)
  std::deque<Interface *> Fresh;  // installed since the last LocateProtocol/LocateHandle
  bool Alive = true;
};

class ProtocolDatabase {
 public:
  Handle *FindHandle(EFI_HANDLE H) const;  // live handles only
  Handle *AnyHandle(EFI_HANDLE H) const;   // also handles that are gone
  Handle *NewHandle();
  ProtocolEntry *Entry(const EFI_GUID &Guid, bool Create);
  ProtocolEntry *Entry(const EFI_GUID &Guid) const;
  Interface *FindInterface(Handle *H, const EFI_GUID &Guid) const;
  // Installs without notifying; *Added receives the new interface.
  //   EFI_INVALID_PARAMETER  no handle pointer or GUID, an unknown handle, or
  //                          the protocol is already on the handle
  EFI_STATUS InstallOne(EFI_HANDLE *UserHandle, const EFI_GUID *Guid, VOID *Pointer, Interface **Added,
                        bool *CreatedHandle);
  // Queues the interface for every registration of its protocol and calls
  // Notify for each.
  void NotifyInstalled(Interface *I, const std::function<void(Registration &)> &Notify);
  // Takes an interface off its handle; the handle ceases to exist with its last one.
  void RemoveInterface(Interface *I);
  bool HeldByDriver(const Interface *I) const;
  EFI_STATUS Uninstall(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID *Pointer);
  EFI_STATUS UninstallMultiple(EFI_HANDLE UserHandle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs);
  EFI_STATUS Open(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID **Out, EFI_HANDLE Agent, EFI_HANDLE Controller,
                  UINT32 Attributes);
  EFI_STATUS Close(EFI_HANDLE UserHandle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller);
  Registration *Register(const EFI_GUID &Guid, void *Owner);
  Registration *FindRegistration(const void *Key) const;
  // Withdraws every live registration of Owner.
  void DropRegistrationsOf(const void *Owner);
  // Handles for a search; for ByRegisterNotify the next new one (consumed
  // only when Consume).
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, bool Consume,
                    std::vector<EFI_HANDLE> *Out);
  // The interface LocateProtocol hands out: the next new one of a
  // registration, else the first installed.
  //   EFI_INVALID_PARAMETER  Registration is not one of this database
  //   EFI_NOT_FOUND          nothing matches
  EFI_STATUS Locate(const EFI_GUID &Guid, VOID *Registration, VOID **Out);

  std::vector<std::unique_ptr<Handle>> HandleList;
  std::unordered_map<const void *, Handle *> HandleByPtr;
  std::map<EFI_GUID, std::unique_ptr<ProtocolEntry>, GuidLess> Protocols;
  std::vector<std::unique_ptr<Registration>> Registrations;
  std::unordered_map<const void *, Registration *> RegByPtr;
  uint64_t InstallSeq = 0;
};

}  // namespace sim::detail
