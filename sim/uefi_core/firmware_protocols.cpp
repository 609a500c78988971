// The handle and protocol database: installation, open tracking, lookups,
// protocol-notify registrations, ConnectController and DXE Dispatch.
#include <algorithm>

#include "sim/uefi_core/firmware_internal.h"

namespace sim {
namespace detail {
namespace {
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
// Private protocol on handles made by NewAgentHandle.
constexpr EFI_GUID kAgentGuid =
    EFI_GUID_INIT(0x5C1A6E4B, 0x0D2F, 0x4E37, 0x9A, 0x61, 0x2B, 0x7D, 0x44, 0x18, 0xC3, 0x90);
constexpr size_t kMaxVariadicPairs = 256;
}  // namespace

uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<uint16_t>(Node->Length[0] | (Node->Length[1] << 8));
}

uint64_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, uint64_t Bound) {
  const auto *Bytes = reinterpret_cast<const uint8_t *>(Path);
  uint64_t Offset = 0;
  for (;;) {
    if (Bound - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    const uint16_t Length = NodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Bound - Offset) {
      return 0;
    }
    Offset += Length;
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return Offset;
    }
  }
}

// ---- handles and interfaces -----------------------------------------------------------

void Impl::NotifyInstalled(Interface *I) {
  Db.NotifyInstalled(I, [this](Registration &R) { Signal(static_cast<Event *>(R.Owner)); });
}

EFI_STATUS Impl::UninstallProtocolInterface(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID *Pointer) {
  return Db.Uninstall(UserHandle, Guid, Pointer);
}

EFI_STATUS Impl::UninstallMultiple(EFI_HANDLE UserHandle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  return Db.UninstallMultiple(UserHandle, Pairs);
}

EFI_STATUS Impl::OpenProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID **Out, EFI_HANDLE Agent,
                              EFI_HANDLE Controller, UINT32 Attributes) {
  return Db.Open(UserHandle, Guid, Out, Agent, Controller, Attributes);
}

EFI_STATUS Impl::CloseProtocol(EFI_HANDLE UserHandle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  return Db.Close(UserHandle, Guid, Agent, Controller);
}

EFI_STATUS Impl::InstallProtocolInterface(EFI_HANDLE *UserHandle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type,
                                          VOID *Pointer) {
  if (Type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *Added = nullptr;
  bool Created = false;
  const EFI_STATUS Status = InstallOne(UserHandle, Guid, Pointer, &Added, &Created);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  NotifyInstalled(Added);
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::InstallMultiple(EFI_HANDLE *UserHandle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  if (UserHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A device path that some handle already carries in full may not be installed again.
  for (const auto &[Guid, Pointer] : Pairs) {
    if (Guid != nullptr && Pointer != nullptr && GuidEquals(*Guid, kDevicePathGuid)) {
      auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pointer);
      EFI_HANDLE Device = nullptr;
      if (LocateDevicePath(&kDevicePathGuid, &Path, &Device) == EFI_SUCCESS && Device != nullptr &&
          Path->Type == END_DEVICE_PATH_TYPE && Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  EFI_HANDLE H = *UserHandle;
  bool Created = false;
  std::vector<Interface *> Added;
  for (const auto &[Guid, Pointer] : Pairs) {
    Interface *I = nullptr;
    const EFI_STATUS Status = InstallOne(&H, Guid, Pointer, &I, &Created);
    if (Status != EFI_SUCCESS) {
      // All or nothing: what this call installed goes again, a handle it made with it.
      for (auto It = Added.rbegin(); It != Added.rend(); ++It) {
        RemoveInterface(*It);
      }
      return Status;
    }
    Added.push_back(I);
  }
  *UserHandle = H;
  for (Interface *I : Added) {
    NotifyInstalled(I);
  }
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::ReinstallProtocolInterface(EFI_HANDLE UserHandle, const EFI_GUID *Guid, VOID *Old, VOID *New) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Interface *I = FindInterface(H, *Guid);
  if (I == nullptr || I->Pointer != Old) {
    return EFI_NOT_FOUND;
  }
  if (HeldByDriver(I)) {
    return EFI_ACCESS_DENIED;
  }
  I->Opens.clear();
  I->Pointer = New;
  for (Registration *R : I->Protocol->Notifies) {
    R->Fresh.erase(std::remove(R->Fresh.begin(), R->Fresh.end(), I), R->Fresh.end());
  }
  NotifyInstalled(I);
  // Drivers get the chance to bind to the new interface.
  ConnectController(UserHandle, true, true);
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

// ---- open tracking ---------------------------------------------------------------------------

EFI_STATUS Impl::OpenProtocolInformation(EFI_HANDLE UserHandle, const EFI_GUID *Guid,
                                         EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count) {
  if (Guid == nullptr || Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *H = FindHandle(UserHandle);
  Interface *I = H != nullptr ? FindInterface(H, *Guid) : nullptr;
  if (I == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      CallerPool(I->Opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Entries == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (size_t N = 0; N < I->Opens.size(); N++) {
    const OpenRecord &O = I->Opens[N];
    Entries[N] = EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{O.Agent, O.Controller, O.Attributes, O.Count};
  }
  *Buffer = Entries;
  *Count = I->Opens.size();
  return EFI_SUCCESS;
}

EFI_STATUS Impl::ProtocolsPerHandle(EFI_HANDLE UserHandle, EFI_GUID ***Buffer, UINTN *Count) {
  Handle *H = FindHandle(UserHandle);
  if (H == nullptr || Buffer == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto **Guids = static_cast<EFI_GUID **>(CallerPool(H->Protocols.size() * sizeof(EFI_GUID *)));
  if (Guids == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (size_t N = 0; N < H->Protocols.size(); N++) {
    Guids[N] = &H->Protocols[N]->Protocol->Guid;
  }
  *Buffer = Guids;
  *Count = H->Protocols.size();
  return EFI_SUCCESS;
}

// ---- notifications and lookups --------------------------------------------------------------
EFI_STATUS Impl::RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Ev, VOID **Reg) {
  if (Guid == nullptr || Reg == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Event *E = FindEvent(Ev, "RegisterProtocolNotify");
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Reg = Db.Register(*Guid, E);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Size,
                              EFI_HANDLE *Buffer) {
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = Search(Type, Guid, Key, false, &Found);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *Size = Needed;
  if (Type == ByRegisterNotify) {
    Search(Type, Guid, Key, true, &Found);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Count,
                                    EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = Search(Type, Guid, Key, false, &Found);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  auto *Handles = static_cast<EFI_HANDLE *>(CallerPool(Found.size() * sizeof(EFI_HANDLE)));
  if (Handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Type == ByRegisterNotify) {
    Search(Type, Guid, Key, true, &Found);
  }
  std::copy(Found.begin(), Found.end(), Handles);
  *Count = Found.size();
  *Buffer = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateProtocol(const EFI_GUID *Guid, VOID *Reg, VOID **Out) {
  if (Guid == nullptr || Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Out = nullptr;
  if (Reg != nullptr) {
    auto It = Db.RegByPtr.find(Reg);
    if (It == Db.RegByPtr.end()) {
      AddFault(FaultKind::CallerError,
               "LocateProtocol with " + Hex(reinterpret_cast<uintptr_t>(Reg)) + ", which is not a registration");
      return EFI_INVALID_PARAMETER;
    }
    Registration *R = It->second;
    if (!R->Alive) {
      AddFault(FaultKind::CallerError, "LocateProtocol with a registration whose event was closed");
      return EFI_NOT_FOUND;
    }
    if (!GuidEquals(R->Protocol->Guid, *Guid)) {
      AddFault(FaultKind::CallerError,
               "LocateProtocol for " + Name(Guid) + " with a registration for " + Name(&R->Protocol->Guid));
      return EFI_NOT_FOUND;
    }
    if (R->Fresh.empty()) {
      return EFI_NOT_FOUND;
    }
    *Out = R->Fresh.front()->Pointer;
    R->Fresh.pop_front();
    return EFI_SUCCESS;
  }
  ProtocolEntry *P = Entry(*Guid, false);
  if (P == nullptr || P->Interfaces.empty()) {
    return EFI_NOT_FOUND;
  }
  *Out = P->Interfaces.front()->Pointer;
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device) {
  if (Guid == nullptr || Path == nullptr || *Path == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Input = reinterpret_cast<const uint8_t *>(*Path);
  const uint64_t InputBytes = DevicePathBytes(*Path);
  if (InputBytes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Node boundaries of the input, end node included.
  std::vector<uint64_t> Boundaries{0};
  for (uint64_t Offset = 0; Offset < InputBytes;) {
    Offset += NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Input + Offset));
    Boundaries.push_back(Offset);
  }
  ProtocolEntry *P = Entry(*Guid, false);
  if (P == nullptr) {
    return EFI_NOT_FOUND;
  }
  Handle *Best = nullptr;
  uint64_t BestBytes = 0;
  for (Interface *I : P->Interfaces) {
    Interface *PathInterface = FindInterface(I->Owner, kDevicePathGuid);
    if (PathInterface == nullptr || PathInterface->Pointer == nullptr) {
      continue;
    }
    const auto *Candidate = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(PathInterface->Pointer);
    const uint64_t CandidateBytes = DevicePathBytes(Candidate);
    if (CandidateBytes == 0) {
      continue;
    }
    const uint64_t Prefix = CandidateBytes - sizeof(EFI_DEVICE_PATH_PROTOCOL);  // without its end node
    if (Prefix > InputBytes - sizeof(EFI_DEVICE_PATH_PROTOCOL) || std::memcmp(Candidate, Input, Prefix) != 0 ||
        !std::binary_search(Boundaries.begin(), Boundaries.end(), Prefix)) {
      continue;
    }
    if (Best == nullptr || Prefix > BestBytes) {
      Best = I->Owner;
      BestBytes = Prefix;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Input) + BestBytes);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::ConnectController(EFI_HANDLE Controller, bool Recursive, bool ByFirmware) {
  Handle *H = FindHandle(Controller);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Connects.push_back(ConnectCall{Controller, static_cast<int>(H->Index), Recursive, ByFirmware});
  if (!OnConnect) {
    return EFI_NOT_FOUND;  // no driver binds to anything here
  }
  const EFI_STATUS Status = OnConnect(Controller, Recursive);
  DispatchAbove(Tpl);
  return Status;
}

EFI_STATUS Impl::Dispatch() {
  if (Dispatching) {
    return EFI_ALREADY_STARTED;
  }
  if (DispatchLeft == 0) {
    return EFI_NOT_FOUND;
  }
  DispatchLeft--;
  DispatchDone++;
  if (DispatchEach) {
    Dispatching = true;
    DispatchEach(DispatchDone);
    Dispatching = false;
  }
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

// ---- service entries ------------------------------------------------------------------------
namespace {
std::vector<std::pair<EFI_GUID *, VOID *>> ReadPairs(EFI_VA_LIST &Args, bool *TooMany) {
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs;
  *TooMany = false;
  for (;;) {
    EFI_GUID *Guid = EFI_VA_ARG(Args, EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    if (Pairs.size() == kMaxVariadicPairs) {
      *TooMany = true;  // a missing NULL terminator, most likely
      break;
    }
    VOID *Pointer = EFI_VA_ARG(Args, VOID *);
    Pairs.emplace_back(Guid, Pointer);
  }
  return Pairs;
}

std::string PairsText(Impl &I, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  std::string Text;
  for (const auto &[Guid, Pointer] : Pairs) {
    // Two appends: " " + string trips g++ 12's false -Wrestrict at -O3.
    Text += ' ';
    Text += I.Name(Guid);
  }
  return Text;
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                             VOID *Interface) {
  Impl &I = Fw();
  ServiceCall Call("InstallProtocolInterface", TPL_NOTIFY,
                   (Handle != nullptr ? I.Name(*Handle) : std::string("NULL")) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status = I.InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + I.Name(*Handle));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  Impl &I = Fw();
  ServiceCall Call("ReinstallProtocolInterface", TPL_NOTIFY, I.Name(Handle) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  Impl &I = Fw();
  ServiceCall Call("UninstallProtocolInterface", TPL_NOTIFY, I.Name(Handle) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.UninstallProtocolInterface(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  Impl &I = Fw();
  ServiceCall Call("HandleProtocol", TPL_NOTIFY, I.Name(Handle) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(
      I.OpenProtocol(Handle, Protocol, Interface, I.CoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL));
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Impl &I = Fw();
  ServiceCall Call("RegisterProtocolNotify", TPL_NOTIFY,
                   I.Name(Protocol) + " " + Impl::Hex(reinterpret_cast<uintptr_t>(Event)));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.RegisterProtocolNotify(Protocol, Event, Registration));
}

const char *SearchName(EFI_LOCATE_SEARCH_TYPE Type) {
  return Type == AllHandles         ? "AllHandles"
         : Type == ByProtocol       ? "ByProtocol"
         : Type == ByRegisterNotify ? "ByRegisterNotify"
                                    : "?";
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Impl &I = Fw();
  ServiceCall Call("LocateHandle", TPL_NOTIFY, std::string(SearchName(SearchType)) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  Impl &I = Fw();
  ServiceCall Call("LocateDevicePath", TPL_NOTIFY, I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status = I.LocateDevicePath(Protocol, DevicePath, Device);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + I.Name(*Device));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  Impl &I = Fw();
  ServiceCall Call("ConnectController", TPL_CALLBACK, I.Name(ControllerHandle) + (Recursive ? " recursive" : ""));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.ConnectController(ControllerHandle, Recursive != FALSE, false));
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  Impl &I = Fw();
  ServiceCall Call("DisconnectController", TPL_CALLBACK, I.Name(ControllerHandle));
  if (Call.Refused()) {
    return Call.Status();
  }
  // No driver manages any controller here, which UEFI reports as success.
  return Call.End(I.FindHandle(ControllerHandle) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  Impl &I = Fw();
  ServiceCall Call("OpenProtocol", TPL_NOTIFY,
                   I.Name(Handle) + " " + I.Name(Protocol) + " agent=" + I.Name(AgentHandle) +
                       " controller=" + I.Name(ControllerHandle) + " attrs=" + Impl::Hex(Attributes));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes));
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  Impl &I = Fw();
  ServiceCall Call("CloseProtocol", TPL_NOTIFY,
                   I.Name(Handle) + " " + I.Name(Protocol) + " agent=" + I.Name(AgentHandle) +
                       " controller=" + I.Name(ControllerHandle));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle));
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  Impl &I = Fw();
  ServiceCall Call("OpenProtocolInformation", TPL_NOTIFY, I.Name(Handle) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount));
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  Impl &I = Fw();
  ServiceCall Call("ProtocolsPerHandle", TPL_NOTIFY, I.Name(Handle));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount));
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  Impl &I = Fw();
  ServiceCall Call("LocateHandleBuffer", TPL_NOTIFY, std::string(SearchName(SearchType)) + " " + I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status = I.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + std::to_string(*NoHandles));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Impl &I = Fw();
  ServiceCall Call("LocateProtocol", TPL_NOTIFY, I.Name(Protocol) + (Registration != nullptr ? " registration" : ""));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.LocateProtocol(Protocol, Registration, Interface));
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  EFI_VA_LIST Args;
  EFI_VA_START(Args, Handle);
  bool TooMany = false;
  const auto Pairs = ReadPairs(Args, &TooMany);
  EFI_VA_END(Args);
  Impl &I = Fw();
  ServiceCall Call("InstallMultipleProtocolInterfaces", TPL_NOTIFY,
                   (Handle != nullptr ? I.Name(*Handle) : std::string("NULL")) + PairsText(I, Pairs));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (TooMany) {
    I.AddFault(FaultKind::CallerError,
               "InstallMultipleProtocolInterfaces: no NULL after " + std::to_string(kMaxVariadicPairs) + " pairs");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = I.InstallMultiple(Handle, Pairs);
  if (Status == EFI_SUCCESS && Handle != nullptr) {
    Call.AppendArgs(" -> " + I.Name(*Handle));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  EFI_VA_LIST Args;
  EFI_VA_START(Args, Handle);
  bool TooMany = false;
  const auto Pairs = ReadPairs(Args, &TooMany);
  EFI_VA_END(Args);
  Impl &I = Fw();
  ServiceCall Call("UninstallMultipleProtocolInterfaces", TPL_NOTIFY, I.Name(Handle) + PairsText(I, Pairs));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (TooMany) {
    I.AddFault(FaultKind::CallerError,
               "UninstallMultipleProtocolInterfaces: no NULL after " + std::to_string(kMaxVariadicPairs) + " pairs");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  return Call.End(I.UninstallMultiple(Handle, Pairs));
}

EFI_STATUS EFIAPI DsDispatch() {
  Impl &I = Fw();
  ServiceCall Call("DS.Dispatch", TPL_CALLBACK, "");
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.Dispatch());
}
}  // namespace

void FillProtocolServices(EFI_BOOT_SERVICES *Bs) {
  Bs->InstallProtocolInterface = BsInstallProtocolInterface;
  Bs->ReinstallProtocolInterface = BsReinstallProtocolInterface;
  Bs->UninstallProtocolInterface = BsUninstallProtocolInterface;
  Bs->HandleProtocol = BsHandleProtocol;
  Bs->RegisterProtocolNotify = BsRegisterProtocolNotify;
  Bs->LocateHandle = BsLocateHandle;
  Bs->LocateDevicePath = BsLocateDevicePath;
  Bs->ConnectController = BsConnectController;
  Bs->DisconnectController = BsDisconnectController;
  Bs->OpenProtocol = BsOpenProtocol;
  Bs->CloseProtocol = BsCloseProtocol;
  Bs->OpenProtocolInformation = BsOpenProtocolInformation;
  Bs->ProtocolsPerHandle = BsProtocolsPerHandle;
  Bs->LocateHandleBuffer = BsLocateHandleBuffer;
  Bs->LocateProtocol = BsLocateProtocol;
  Bs->InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  Bs->UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
}

void FillDispatchServices(EFI_DXE_SERVICES *Ds) { Ds->Dispatch = DsDispatch; }

}  // namespace detail

// ---- Firmware: protocol database queries -------------------------------------------------------
std::vector<EFI_HANDLE> Firmware::Handles() const {
  std::vector<EFI_HANDLE> Out;
  mImpl->Search(AllHandles, nullptr, nullptr, false, &Out);
  return Out;
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Out;
  mImpl->Search(ByProtocol, &Protocol, nullptr, false, &Out);
  return Out;
}

int Firmware::HandleIndex(EFI_HANDLE Handle) const {
  auto It = mImpl->Db.HandleByPtr.find(Handle);
  return It != mImpl->Db.HandleByPtr.end() ? static_cast<int>(It->second->Index) : -1;
}

bool Firmware::IsHandleAlive(EFI_HANDLE Handle) const { return mImpl->FindHandle(Handle) != nullptr; }

std::vector<EFI_GUID> Firmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> Out;
  if (detail::Handle *H = mImpl->FindHandle(Handle)) {
    for (const auto &I : H->Protocols) {
      Out.push_back(I->Protocol->Guid);
    }
  }
  return Out;
}

VOID *Firmware::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  detail::Handle *H = mImpl->FindHandle(Handle);
  detail::Interface *I = H != nullptr ? mImpl->FindInterface(H, Protocol) : nullptr;
  return I != nullptr ? I->Pointer : nullptr;
}

EFI_STATUS Firmware::OpenBy(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes,
                            EFI_HANDLE Controller, VOID **Interface) {
  VOID *Ignored = nullptr;
  return mImpl->OpenProtocol(Handle, &Protocol, Interface != nullptr ? Interface : &Ignored, Agent, Controller,
                             Attributes);
}

EFI_STATUS Firmware::CloseBy(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  return mImpl->CloseProtocol(Handle, &Protocol, Agent, Controller);
}

EFI_HANDLE Firmware::NewAgentHandle() {
  EFI_HANDLE Handle = nullptr;
  detail::Interface *Added = nullptr;
  bool Created = false;
  mImpl->InstallOne(&Handle, &detail::kAgentGuid, nullptr, &Added, &Created);
  mImpl->NotifyInstalled(Added);
  mImpl->DispatchAbove(mImpl->Tpl);
  return Handle;
}

std::vector<ProtocolNotifyInfo> Firmware::ProtocolNotifies() const {
  std::vector<ProtocolNotifyInfo> Out;
  for (const auto &R : mImpl->Db.Registrations) {
    if (R->Alive) {
      Out.push_back(ProtocolNotifyInfo{R->Protocol->Guid, static_cast<EFI_EVENT>(R->Owner), R.get(), R->Fresh.size()});
    }
  }
  return Out;
}

void Firmware::SetConnectHandler(ConnectHandler Handler) { mImpl->OnConnect = std::move(Handler); }
const std::vector<ConnectCall> &Firmware::ConnectCalls() const { return mImpl->Connects; }

void Firmware::SetDispatchWork(unsigned Rounds, std::function<void(unsigned)> Each) {
  mImpl->DispatchLeft = Rounds;
  mImpl->DispatchEach = std::move(Each);
}

}  // namespace sim
