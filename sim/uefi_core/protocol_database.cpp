#include "sim/uefi_core/protocol_database.h"

#include <algorithm>

namespace sim::detail {
namespace {
constexpr UINT32 kDriverOpens =
    EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
bool Same(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }
}  // namespace

Handle *ProtocolDatabase::AnyHandle(EFI_HANDLE H) const {
  auto It = HandleByPtr.find(H);
  return It != HandleByPtr.end() ? It->second : nullptr;
}

ProtocolEntry *ProtocolDatabase::Entry(const EFI_GUID &Guid) const {
  auto It = Protocols.find(Guid);
  return It != Protocols.end() ? It->second.get() : nullptr;
}

void ProtocolDatabase::NotifyInstalled(Interface *I, const std::function<void(Registration &)> &Notify) {
  for (Registration *R : I->Protocol->Notifies) {
    R->Fresh.push_back(I);
    if (Notify) {
      Notify(*R);
    }
  }
}

Registration *ProtocolDatabase::Register(const EFI_GUID &Guid, void *Owner) {
  auto R = std::make_unique<Registration>();
  R->Protocol = Entry(Guid, true);
  R->Owner = Owner;
  R->Protocol->Notifies.push_back(R.get());
  RegByPtr[R.get()] = R.get();
  Registration *Raw = R.get();
  Registrations.push_back(std::move(R));
  return Raw;
}

Registration *ProtocolDatabase::FindRegistration(const void *Key) const {
  auto It = RegByPtr.find(Key);
  return It != RegByPtr.end() ? It->second : nullptr;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID &Guid, VOID *Key, VOID **Out) {
  *Out = nullptr;
  if (Key != nullptr) {
    Registration *R = FindRegistration(Key);
    if (R == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!R->Alive || !Same(R->Protocol->Guid, Guid) || R->Fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Out = R->Fresh.front()->Pointer;
    R->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  ProtocolEntry *P = Entry(Guid);
  if (P == nullptr || P->Interfaces.empty()) {
    return EFI_NOT_FOUND;
  }
  *Out = P->Interfaces.front()->Pointer;
  return EFI_SUCCESS;
}

Handle *ProtocolDatabase::FindHandle(EFI_HANDLE H) const {
  auto It = HandleByPtr.find(H);
  return It != HandleByPtr.end() && It->second->Alive ? It->second : nullptr;
}

Handle *ProtocolDatabase::NewHandle() {
  auto H = std::make_unique<Handle>();
  H->Index = HandleList.size();
  Handle *Raw = H.get();
  HandleByPtr[Raw] = Raw;
  HandleList.push_back(std::move(H));
  return Raw;
}

ProtocolEntry *ProtocolDatabase::Entry(const EFI_GUID &Guid, bool Create) {
  auto It = Protocols.find(Guid);
  if (It != Protocols.end()) {
    return It->second.get();
  }
  if (!Create) {
    return nullptr;
  }
  auto E = std::make_unique<ProtocolEntry>();
  E->Guid = Guid;
  ProtocolEntry *Raw = E.get();
  Protocols[Guid] = std::move(E);
  return Raw;
}

Interface *ProtocolDatabase::FindInterface(Handle *H, const EFI_GUID &Guid) const {
  for (const auto &I : H->Protocols) {
    if (Same(I->Protocol->Guid, Guid)) {
      return I.get();
    }
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::InstallOne(EFI_HANDLE *UserHandle, const EFI_GUID *Guid, VOID *Pointer, Interface **Added,
                                        bool *CreatedHandle) {
  if (UserHandle == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *H = nullptr;
  if (*UserHandle != nullptr) {
    H = FindHandle(*UserHandle);
    if (H == nullptr || FindInterface(H, *Guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    H = NewHandle();
    *CreatedHandle = true;
    *UserHandle = H;
  }
  auto I = std::make_unique<Interface>(Interface{Entry(*Guid, true), H, Pointer, ++InstallSeq, {}});
  *Added = I.get();
  I->Protocol->Interfaces.push_back(I.get());
  H->Protocols.push_back(std::move(I));
  return EFI_SUCCESS;
}

void ProtocolDatabase::RemoveInterface(Interface *I) {
  ProtocolEntry *P = I->Protocol;
  Handle *H = I->Owner;
  P->Interfaces.erase(std::remove(P->Interfaces.begin(), P->Interfaces.end(), I), P->Interfaces.end());
  for (Registration *R : P->Notifies) {
    R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
  }
  H->Protocols.erase(std::remove_if(H->Protocols.begin(), H->Protocols.end(),
                                    [I](const std::unique_ptr<Interface> &P) { return P.get() == I; }),
                     H->Protocols.end());
  if (H->Protocols.empty()) {
    H->Alive = false;  // a handle with no protocols does not exist
  }
}

bool ProtocolDatabase::HeldByDriver(const Interface *I) const {
  return std::any_of(I->Opens.begin(), I->Opens.end(),
                     [](const OpenRecord &O) { return (O.Attributes & kDriverOpens) != 0; });
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID *Pointer) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Guid);
  if (I == nullptr || I->Pointer != Pointer) {
    return EFI_NOT_FOUND;
  }
  // Drivers and child controllers that hold the interface would have to be
  // stopped first; nothing here stops them, so the uninstall is refused.
  if (HeldByDriver(I)) {
    return EFI_ACCESS_DENIED;
  }
  RemoveInterface(I);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE UserHandle,
                                               const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Everything is checked first, so a refusal leaves every interface in place.
  std::vector<Interface *> Found;
  for (const auto &[Guid, Pointer] : Pairs) {
    Interface *I = Guid != nullptr ? FindInterface(H, *Guid) : nullptr;
    if (I == nullptr || I->Pointer != Pointer || HeldByDriver(I) ||
        std::find(Found.begin(), Found.end(), I) != Found.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Found.push_back(I);
  }
  for (Interface *I : Found) {
    RemoveInterface(I);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Open(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID **Out, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Out == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Out = nullptr;
  }
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const bool AgentValid = FindHandle(Agent) != nullptr;
  const bool ControllerValid = FindHandle(Controller) != nullptr;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!AgentValid || !ControllerValid || UserHandle == Controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!AgentValid || !ControllerValid) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!AgentValid) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Guid);
  if (I == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;  // nothing to close afterwards
  }
  if ((Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0) {
    for (const OpenRecord &O : I->Opens) {
      const bool SameAgent = O.Agent == Agent;
      if (O.Attributes == Attributes && SameAgent && (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        *Out = I->Pointer;
        return EFI_ALREADY_STARTED;
      }
    }
    for (const OpenRecord &O : I->Opens) {
      if ((O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
        return EFI_ACCESS_DENIED;
      }
      // An exclusive open would first disconnect the other driver; nothing is
      // disconnected here, so it is refused as if that driver refused to stop.
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        return EFI_ACCESS_DENIED;
      }
    }
  }
  for (OpenRecord &O : I->Opens) {
    if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
      O.Count++;
      *Out = I->Pointer;
      return EFI_SUCCESS;
    }
  }
  I->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
  *Out = I->Pointer;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Close(EFI_HANDLE UserHandle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                                   EFI_HANDLE Controller) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || Guid == nullptr || FindHandle(Agent) == nullptr ||
      (Controller != nullptr && FindHandle(Controller) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Guid);
  if (I == nullptr) {
    return EFI_NOT_FOUND;
  }
  const size_t Before = I->Opens.size();
  I->Opens.erase(std::remove_if(I->Opens.begin(), I->Opens.end(),
                                [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; }),
                 I->Opens.end());
  return I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void ProtocolDatabase::DropRegistrationsOf(const void *Owner) {
  for (const auto &R : Registrations) {
    if (R->Alive && R->Owner == Owner) {
      R->Alive = false;
      R->Fresh.clear();
      auto &List = R->Protocol->Notifies;
      List.erase(std::remove(List.begin(), List.end(), R.get()), List.end());
    }
  }
}

EFI_STATUS ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, bool Consume,
                                    std::vector<EFI_HANDLE> *Out) {
  Out->clear();
  switch (Type) {
    case AllHandles:
      for (const auto &H : HandleList) {
        if (H->Alive) {
          Out->push_back(H.get());
        }
      }
      break;
    case ByProtocol: {
      if (Guid == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      if (ProtocolEntry *P = Entry(*Guid, false)) {
        for (Interface *I : P->Interfaces) {
          Out->push_back(I->Owner);
        }
      }
      break;
    }
    case ByRegisterNotify: {
      auto It = RegByPtr.find(Key);
      if (It == RegByPtr.end()) {
        return EFI_INVALID_PARAMETER;
      }
      Registration *R = It->second;
      if (!R->Fresh.empty()) {
        Out->push_back(R->Fresh.front()->Owner);
        if (Consume) {
          R->Fresh.pop_front();
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Out->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace sim::detail
