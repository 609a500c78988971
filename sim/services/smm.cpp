// SMM: the SMM base protocol, the SMST over SMRAM and its own protocol
// database, SMI handler registration and dispatch.
#include "sim/services/smm.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "sim/uefi_core/firmware_internal.h"

namespace sim {
namespace {

constexpr EFI_GUID kSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
constexpr uint64_t kSmramAlign = 16;
constexpr uint64_t kSmramRedzone = 16;
constexpr UINTN kSaveStateBytes = 0x400;

// Set by the constructor and cleared by the destructor; it is what limits the process to one live
// Smm.
Smm *gSmm = nullptr;

// One registered SMI handler. Either Raw or Host is set, depending on whether it came through the
// SMST or from host code. The address of the entry is the dispatch handle, and entries are
// switched off through Alive rather than erased, so a handle is not reused for another handler
// while the Smm lives.
struct HandlerEntry {
  bool Root;
  EFI_GUID Type;
  EFI_SMM_HANDLER_ENTRY_POINT2 Raw;
  Smm::Handler Host;
  bool Alive = true;
};

// Size is what the caller asked for; Span is what left the free map, with rounding and guard bytes
// included.
struct SmramBlock {
  uint64_t Size;
  uint64_t Span;
};

void *Ptr(uint64_t Address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(Address)); }

}  // namespace

// Everything one Smm owns. Free and Blocks are keyed by real addresses inside the SMRAM mapping,
// and their spans together cover it. Base2 is a member because its address is published, so it
// must stay put until the destructor removes the interface.
struct Smm::State {
  Firmware *Fw = nullptr;
  uint8_t *Smram = nullptr;
  uint64_t SmramBase = 0, SmramBytes = 0;
  std::map<uint64_t, uint64_t> Free;  // address -> bytes
  std::map<uint64_t, SmramBlock> Blocks;
  detail::ProtocolDatabase Db;
  std::vector<std::unique_ptr<HandlerEntry>> Handlers;  // registration order
  EFI_SMM_SYSTEM_TABLE2 *Smst = nullptr;
  EFI_SMM_BASE2_PROTOCOL Base2{};
  EFI_HANDLE Base2Handle = nullptr;
  std::vector<EFI_CONFIGURATION_TABLE> Tables;

  void *Carve(uint64_t Size);
  bool Release(void *Buffer);
  void PublishTables();
};

namespace {

// Services reached through the SMST get no object pointer, so they find the state here. With no
// Smm alive there is nothing to return, and the process stops with a message.
Smm::State &S() {
  if (gSmm == nullptr) {
    std::fprintf(stderr, "sim::Smm: an SMM service was called with no SMM alive\n");
    std::abort();
  }
  return *static_cast<Smm::State *>(detail::Fw().SmmDomain);
}

// Logs an SMM service; SMM services are for SMM code only.
class SmmCall : public ServiceCall {
 public:
  SmmCall(const char *Name, std::string Args) : ServiceCall(Name, TPL_HIGH_LEVEL, std::move(Args), false) {
    detail::Impl &I = detail::Fw();
    // Calling from outside SMM is recorded as a fault, but this check does not itself refuse the
    // call; the service goes on unless Refused says otherwise.
    if (I.SmmDepth == 0) {
      I.AddFault(FaultKind::CallerError, std::string(Name) + " called outside SMM");
    }
  }
};

std::string Hex(uint64_t V) { return detail::Impl::Hex(V); }

}  // namespace

// First fit from the lowest address. Size is rounded up to 16 and 16 guard bytes are added: 20
// bytes become 32 + 16 = 48, which leaves 28 bytes behind the block to catch overruns. A size of
// zero still takes 16 bytes and so gets an address of its own.
void *Smm::State::Carve(uint64_t Size) {
  // Tested before the rounding, which would wrap for sizes near the top of the 64-bit range.
  if (Size > SmramBytes) {
    return nullptr;
  }
  const uint64_t Span = (Size + kSmramAlign - 1) / kSmramAlign * kSmramAlign + kSmramRedzone;
  for (auto It = Free.begin(); It != Free.end(); ++It) {
    if (It->second < Span) {
      continue;
    }
    const uint64_t At = It->first;
    const uint64_t Left = It->second - Span;
    // The range starts at a new address after the cut, and a map key cannot be changed in place,
    // so the rest is inserted again.
    Free.erase(It);
    if (Left != 0) {
      Free[At + Span] = Left;
    }
    Blocks[At] = SmramBlock{Size, Span};
    // The block must be unpoisoned before it is filled. Only Size bytes are opened, so with the
    // address sanitizer a touch of the tail traps at once; without it, guard bytes show the damage
    // when the block is freed.
    SIM_UNPOISON(Ptr(At), Size);
    std::memset(Ptr(At), detail::kFreshByte, Size);
#if !defined(SIM_ASAN)
    std::memset(Ptr(At + Size), detail::kGuardByte, Span - Size);
#endif
    return Ptr(At);
  }
  return nullptr;
}

// Accepts only the start address of a live block. A pointer into the middle of one, or a second
// free, returns false and changes nothing.
bool Smm::State::Release(void *Buffer) {
  const uint64_t At = reinterpret_cast<uintptr_t>(Buffer);
  auto It = Blocks.find(At);
  if (It == Blocks.end()) {
    return false;
  }
  const SmramBlock B = It->second;
  Blocks.erase(It);
#if !defined(SIM_ASAN)
  // One changed guard byte is enough for a fault, and the block is freed all the same.
  const auto *Guard = static_cast<const uint8_t *>(Ptr(At + B.Size));
  for (uint64_t N = 0; N < B.Span - B.Size; N++) {
    if (Guard[N] != detail::kGuardByte) {
      detail::Fw().AddFault(FaultKind::PoolCorruption, "SMRAM pool block " + Hex(At) + " of " + std::to_string(B.Size) +
                                                           " bytes was written past its end");
      break;
    }
  }
#endif
  // The tail was still poisoned, so the whole span is opened for the fill and then closed again.
  // The fill makes stale reads recognisable in builds without the sanitizer.
  SIM_UNPOISON(Ptr(At), B.Span);
  std::memset(Ptr(At), detail::kFreedByte, B.Span);
  SIM_POISON(Ptr(At), B.Span);
  uint64_t Base = At, Bytes = B.Span;
  // Merges the block with free neighbours on both sides, so no two free ranges touch. Freeing 0x30
  // bytes at 0x100 with 0x40 free at 0x130 gives 0x70; with 0x20 free at 0xE0 as well, the result
  // is 0x90 bytes at 0xE0.
  auto Next = Free.lower_bound(At);
  if (Next != Free.end() && Next->first == At + Bytes) {
    Bytes += Next->second;
    Next = Free.erase(Next);
  }
  // Whether or not the upper neighbour was erased, Next is the first range above the block, so the
  // one before it is the lower neighbour.
  if (Next != Free.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second == At) {
      Base = Prev->first;
      Bytes += Prev->second;
      Free.erase(Prev);
    }
  }
  Free[Base] = Bytes;
  return true;
}

// Builds the array anew from Tables after each change. A pointer to the old array is stale from
// then on, so callers must read SmmConfigurationTable again. An empty list gives a null pointer
// and a count of zero.
void Smm::State::PublishTables() {
  if (Smst->SmmConfigurationTable != nullptr) {
    Release(Smst->SmmConfigurationTable);
    Smst->SmmConfigurationTable = nullptr;
  }
  Smst->NumberOfTableEntries = Tables.size();
  if (!Tables.empty()) {
    auto *Array = static_cast<EFI_CONFIGURATION_TABLE *>(Carve(Tables.size() * sizeof(EFI_CONFIGURATION_TABLE)));
    std::copy(Tables.begin(), Tables.end(), Array);
    Smst->SmmConfigurationTable = Array;
  }
}

namespace {

// ---- EFI_SMM_BASE2_PROTOCOL --------------------------------------------------------
EFI_STATUS EFIAPI Base2InSmm(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram) {
  // Uses ServiceCall directly because this question may be asked from outside SMM, where SmmCall
  // would record a fault.
  ServiceCall Call("SmmBase2.InSmm", TPL_HIGH_LEVEL, "", false);
  if (Call.Refused()) {
    return Call.Status();
  }
  if (This == nullptr || InSmram == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  *InSmram = detail::Fw().SmmDepth > 0 ? TRUE : FALSE;
  Call.AppendArgs(*InSmram ? "-> TRUE" : "-> FALSE");
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Base2GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  ServiceCall Call("SmmBase2.GetSmstLocation", TPL_HIGH_LEVEL, "", false);
  if (Call.Refused()) {
    return Call.Status();
  }
  if (This == nullptr || Smst == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  // The depth is tested here and not through SmmCall: a call from outside gets a status, not a
  // fault.
  if (detail::Fw().SmmDepth == 0) {
    return Call.End(EFI_UNSUPPORTED);  // only SMM code may have the table
  }
  *Smst = S().Smst;
  return Call.End(EFI_SUCCESS);
}

// ---- SMST services ------------------------------------------------------------------
EFI_STATUS EFIAPI SmmInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *SystemTable, const EFI_GUID *Guid,
                                               VOID *Table, UINTN TableSize) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmInstallConfigurationTable", I.Name(Guid));
  if (Call.Refused()) {
    return Call.Status();
  }
  Smm::State &St = S();
  // The caller must pass the very SMST this Smm published, not a copy of it.
  if (SystemTable != St.Smst || Guid == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  auto It = std::find_if(St.Tables.begin(), St.Tables.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return GuidEquals(T.VendorGuid, *Guid); });
  // A null Table removes the entry, a known GUID has its pointer replaced, and a new GUID is
  // appended. The pointer is stored as given and its data is not copied, so the caller has to keep
  // the data alive.
  if (Table == nullptr) {
    if (It == St.Tables.end()) {
      return Call.End(EFI_NOT_FOUND);
    }
    St.Tables.erase(It);
  } else if (It != St.Tables.end()) {
    It->VendorTable = Table;
  } else {
    St.Tables.push_back(EFI_CONFIGURATION_TABLE{*Guid, Table});
  }
  St.PublishTables();
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  SmmCall Call("SMM.SmmAllocatePool", std::to_string(Size) + " bytes type " + std::to_string(PoolType));
  if (Call.Refused()) {
    return Call.Status();
  }
  // SMRAM pool is runtime code or data; nothing else lives there.
  if (Buffer == nullptr || (PoolType != EfiRuntimeServicesCode && PoolType != EfiRuntimeServicesData)) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  VOID *Block = S().Carve(Size);
  if (Block == nullptr) {
    return Call.End(EFI_OUT_OF_RESOURCES);
  }
  *Buffer = Block;
  Call.AppendArgs(" -> " + Hex(reinterpret_cast<uintptr_t>(Block)));
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer) {
  SmmCall Call("SMM.SmmFreePool", Hex(reinterpret_cast<uintptr_t>(Buffer)));
  if (Call.Refused()) {
    return Call.Status();
  }
  // A failed free is both a fault and an error status, so it shows up even when the caller ignores
  // the status.
  if (Buffer == nullptr || !S().Release(Buffer)) {
    detail::Fw().AddFault(FaultKind::BadFree, "SmmFreePool(" + Hex(reinterpret_cast<uintptr_t>(Buffer)) +
                                                  ") of memory that is not a live SMRAM pool block");
    return Call.End(EFI_INVALID_PARAMETER);
  }
  return Call.End(EFI_SUCCESS);
}

// This and the stubs after it fill SMST slots, so a call ends in Unimplemented under the service's
// name instead of jumping through a null pointer.
EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return detail::Fw().Unimplemented("SMM.SmmAllocatePages");
}
EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return detail::Fw().Unimplemented("SMM.SmmFreePages"); }
EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID *) {
  return detail::Fw().Unimplemented("SMM.SmmStartupThisAp");
}
EFI_STATUS EFIAPI SmmMemRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return detail::Fw().Unimplemented("SMM.SmmIo.Mem.Read");
}
EFI_STATUS EFIAPI SmmMemWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return detail::Fw().Unimplemented("SMM.SmmIo.Mem.Write");
}
EFI_STATUS EFIAPI SmmIoRead(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return detail::Fw().Unimplemented("SMM.SmmIo.Io.Read");
}
EFI_STATUS EFIAPI SmmIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return detail::Fw().Unimplemented("SMM.SmmIo.Io.Write");
}

// Shared by the SMST service and Smm::InstallProtocol. A failed install returns before any
// notification runs.
EFI_STATUS InstallInSmm(EFI_HANDLE *Handle, const EFI_GUID *Protocol, VOID *Interface) {
  Smm::State &St = S();
  detail::Interface *Added = nullptr;
  bool Created = false;
  const EFI_STATUS Status = St.Db.InstallOne(Handle, Protocol, Interface, &Added, &Created);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  // SMM notifications run at once, in SMM, with what was installed.
  const EFI_GUID Guid = *Protocol;
  // Guid and Owner are local copies, so each callback gets the same values even if an earlier one
  // changed the caller's variables.
  EFI_HANDLE Owner = *Handle;
  // Owner holds the function that SmmRegisterProtocolNotify stored. The depth is raised around the
  // call so that SMM services used by the callback count as called from SMM; being a counter, it
  // nests inside an SMI that is already running.
  St.Db.NotifyInstalled(Added, [&](detail::Registration &R) {
    auto Fn = reinterpret_cast<EFI_SMM_NOTIFY_FN>(R.Owner);
    ++detail::Fw().SmmDepth;
    Fn(&Guid, Interface, Owner);
    --detail::Fw().SmmDepth;
  });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                              VOID *Interface) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmInstallProtocolInterface", I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Type != EFI_NATIVE_INTERFACE) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  return Call.End(InstallInSmm(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmUninstallProtocolInterface", I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(S().Db.Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmHandleProtocol", I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  *Interface = nullptr;
  Smm::State &St = S();
  detail::Handle *H = St.Db.FindHandle(Handle);
  // An unknown handle gives EFI_INVALID_PARAMETER, a known handle without the protocol
  // EFI_UNSUPPORTED. Either way the caller's pointer has already been set to null.
  if (H == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  detail::Interface *Found = St.Db.FindInterface(H, *Protocol);
  if (Found == nullptr) {
    return Call.End(EFI_UNSUPPORTED);
  }
  *Interface = Found->Pointer;
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmRegisterProtocolNotify", I.Name(Protocol) + (Function == nullptr ? " cancel" : ""));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Protocol == nullptr || Registration == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  Smm::State &St = S();
  if (Function == nullptr) {
    // Unhooks an existing registration of the same protocol.
    detail::Registration *R = St.Db.FindRegistration(*Registration);
    // The key must name a live registration of this same protocol, so a second cancel with the
    // same key ends in EFI_NOT_FOUND.
    if (R == nullptr || !R->Alive || !GuidEquals(R->Protocol->Guid, *Protocol)) {
      return Call.End(EFI_NOT_FOUND);
    }
    R->Alive = false;
    R->Fresh.clear();
    // It also has to leave the protocol's own list, which holds plain pointers to registrations.
    auto &List = R->Protocol->Notifies;
    List.erase(std::remove(List.begin(), List.end(), R), List.end());
    return Call.End(EFI_SUCCESS);
  }
  *Registration = St.Db.Register(*Protocol, reinterpret_cast<void *>(Function));
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                  UINTN *BufferSize, EFI_HANDLE *Buffer) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmLocateHandle", I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (BufferSize == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  Smm::State &St = S();
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = St.Db.Search(SearchType, Protocol, SearchKey, false, &Found);
  if (Status != EFI_SUCCESS) {
    return Call.End(Status);
  }
  // With three handles of 8 bytes, 24 are needed: a BufferSize of 16 comes back as 24 with
  // EFI_BUFFER_TOO_SMALL. The size is tested before Buffer, so a null Buffer with size zero is a
  // valid way to ask for it.
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return Call.End(EFI_BUFFER_TOO_SMALL);
  }
  if (Buffer == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Needed;
  // The search is repeated with its flag set only once the handles are in the caller's buffer. A
  // call that ended in EFI_BUFFER_TOO_SMALL does not get this far, so the size query and the real
  // call see the same result.
  if (SearchType == ByRegisterNotify) {
    St.Db.Search(SearchType, Protocol, SearchKey, true, &Found);
  }
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmmLocateProtocol", I.Name(Protocol));
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  const EFI_STATUS Status = S().Db.Locate(*Protocol, Registration, Interface);
  // Null Protocol and Interface were turned away above, so this status is put down to the
  // registration key.
  if (Status == EFI_INVALID_PARAMETER) {
    I.AddFault(FaultKind::CallerError, "SmmLocateProtocol with " + Hex(reinterpret_cast<uintptr_t>(Registration)) +
                                           ", which is not an SMM registration");
  }
  return Call.End(Status);
}

// Runs the matching handlers in registration order until one answers EFI_SUCCESS or
// EFI_INTERRUPT_PENDING, which is returned at once; later handlers are then not called. Shared by
// SmiManage and Smm::Trigger.
EFI_STATUS Dispatch(Smm::State &St, const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                    UINTN *CommBufferSize) {
  // Handlers may register others while they run, which can move the storage of the Handlers
  // vector. The pointers collected here stay valid because each entry is its own allocation, and a
  // handler added meanwhile waits for the next dispatch.
  std::vector<HandlerEntry *> Matching;
  for (const auto &H : St.Handlers) {
    // A null type selects root handlers only, and a given type never reaches them. HandlerCount
    // uses the same test, so the two must change together.
    if (H->Alive && (HandlerType == nullptr ? H->Root : !H->Root && GuidEquals(H->Type, *HandlerType))) {
      Matching.push_back(H.get());
    }
  }
  bool Quiesced = false;
  for (HandlerEntry *H : Matching) {
    if (!H->Alive) {
      continue;  // an earlier handler unregistered it
    }
    // The entry itself is passed as the dispatch handle, so a handler can unregister itself with
    // it.
    const EFI_STATUS Status =
        H->Host ? H->Host(H, Context, CommBuffer, CommBufferSize) : H->Raw(H, Context, CommBuffer, CommBufferSize);
    if (Status == EFI_SUCCESS || Status == EFI_INTERRUPT_PENDING) {
      return Status;
    }
    Quiesced = Quiesced || Status == EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }
  // If one handler reports EFI_WARN_INTERRUPT_SOURCE_QUIESCED and the next returns an error, the
  // result is EFI_SUCCESS. With no match, or with other statuses only, it is EFI_NOT_FOUND.
  return Quiesced ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Lets a handler pass an SMI on to the handlers of another type. Unlike Smm::Trigger it does not
// raise the depth, because its caller is expected to be in SMM already.
EFI_STATUS EFIAPI SmiManage(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmiManage", HandlerType != nullptr ? I.Name(HandlerType) : std::string("root"));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(Dispatch(S(), HandlerType, Context, CommBuffer, CommBufferSize));
}

// Common end of both ways to register. The caller supplies Raw or Host; with neither, or with
// nowhere to put the handle, nothing is added.
EFI_STATUS Register(const EFI_GUID *HandlerType, EFI_SMM_HANDLER_ENTRY_POINT2 Raw, Smm::Handler Host,
                    EFI_HANDLE *DispatchHandle) {
  if ((Raw == nullptr && !Host) || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Allocated on its own so that its address, which becomes the dispatch handle, does not change
  // when the vector grows.
  auto Entry = std::make_unique<HandlerEntry>();
  Entry->Root = HandlerType == nullptr;
  Entry->Type = HandlerType != nullptr ? *HandlerType : EFI_GUID{};
  Entry->Raw = Raw;
  Entry->Host = std::move(Host);
  *DispatchHandle = Entry.get();
  S().Handlers.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

// The handle is only compared with known entries and not dereferenced, so a stray pointer ends in
// EFI_INVALID_PARAMETER. The entry stays in the list because a dispatch in progress may still hold
// a pointer to it.
EFI_STATUS Unregister(EFI_HANDLE DispatchHandle) {
  for (const auto &H : S().Handlers) {
    if (H.get() == DispatchHandle && H->Alive) {
      H->Alive = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *HandlerType,
                                     EFI_HANDLE *DispatchHandle) {
  detail::Impl &I = detail::Fw();
  SmmCall Call("SMM.SmiHandlerRegister", HandlerType != nullptr ? I.Name(HandlerType) : std::string("root"));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(Register(HandlerType, Handler, {}, DispatchHandle));
}

EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle) {
  SmmCall Call("SMM.SmiHandlerUnRegister", Hex(reinterpret_cast<uintptr_t>(DispatchHandle)));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(Unregister(DispatchHandle));
}

uint8_t *MapSmram(uint64_t Bytes) {
  void *Map = detail::MapBelow4GiB(Bytes, 0x20000000, 0x01000000);
  if (Map == nullptr) {
    std::fprintf(stderr, "sim::Smm: cannot map SMRAM below 4 GiB\n");
    std::abort();
  }
  return static_cast<uint8_t *>(Map);
}

}  // namespace

// ---- Smm ---------------------------------------------------------------------------------
Smm::Smm(Firmware &Fw, const SmmOptions &Options) : mState(std::make_unique<State>()) {
  detail::Impl &I = Fw.Internals();
  // Tested before anything is mapped or published, since a second Smm would overwrite the shared
  // pointers of the first.
  if (gSmm != nullptr || I.SmmDomain != nullptr) {
    std::fprintf(stderr, "sim::Smm: only one SMM may be alive at a time\n");
    std::abort();
  }
  State &St = *mState;
  St.Fw = &Fw;
  // Rounds up to whole 4 KiB pages with a floor of 1 MiB: 0x180001 becomes 0x181000, and 0x1000
  // becomes 0x100000.
  St.SmramBytes = std::max<uint64_t>((Options.SmramBytes + 0xFFF) & ~uint64_t{0xFFF}, 1ull << 20);
  St.Smram = MapSmram(St.SmramBytes);
  St.SmramBase = reinterpret_cast<uintptr_t>(St.Smram);
  // The whole mapping starts as one free range and poisoned; Carve opens the pieces it hands out.
  // This must be in place before the first Carve below.
  St.Free[St.SmramBase] = St.SmramBytes;
  SIM_POISON(St.Smram, St.SmramBytes);
  // Needed before SmmBase2 is published: a notification may call GetSmstLocation straight away,
  // and that goes through S.
  gSmm = this;
  I.SmmDomain = &St;

  auto *Smst = static_cast<EFI_SMM_SYSTEM_TABLE2 *>(St.Carve(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  // Carve fills new blocks with a marker byte, so the table has to be cleared for fields not set
  // below to be zero.
  std::memset(Smst, 0, sizeof *Smst);
  Smst->Hdr.Signature = SMM_SMST_SIGNATURE;
  Smst->Hdr.Revision = EFI_SMM_SYSTEM_TABLE_REVISION;
  Smst->Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  static const char16_t kVendor[] = u"ULD Simulated SMM";
  auto *Vendor = static_cast<CHAR16 *>(St.Carve(sizeof kVendor));
  std::memcpy(Vendor, kVendor, sizeof kVendor);
  Smst->SmmFirmwareVendor = Vendor;
  Smst->SmmFirmwareRevision = 0x00010000;
  Smst->SmmInstallConfigurationTable = SmmInstallConfigurationTable;
  Smst->SmmIo.Mem.Read = SmmMemRead;
  Smst->SmmIo.Mem.Write = SmmMemWrite;
  Smst->SmmIo.Io.Read = SmmIoRead;
  Smst->SmmIo.Io.Write = SmmIoWrite;
  Smst->SmmAllocatePool = SmmAllocatePool;
  Smst->SmmFreePool = SmmFreePool;
  Smst->SmmAllocatePages = SmmAllocatePages;
  Smst->SmmFreePages = SmmFreePages;
  Smst->SmmStartupThisAp = SmmStartupThisAp;
  Smst->CurrentlyExecutingCpu = 0;
  Smst->NumberOfCpus = 1;
  // Size and pointer are each arrays with one element per CPU; NumberOfCpus is 1, so one element
  // is enough.
  auto *SaveStateSize = static_cast<UINTN *>(St.Carve(sizeof(UINTN)));
  *SaveStateSize = kSaveStateBytes;
  auto *SaveState = static_cast<VOID **>(St.Carve(sizeof(VOID *)));
  *SaveState = St.Carve(kSaveStateBytes);
  std::memset(*SaveState, 0, kSaveStateBytes);
  Smst->CpuSaveStateSize = SaveStateSize;
  Smst->CpuSaveState = SaveState;
  Smst->SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Smst->SmmUninstallProtocolInterface = SmmUninstallProtocolInterface;
  Smst->SmmHandleProtocol = SmmHandleProtocol;
  Smst->SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Smst->SmmLocateHandle = SmmLocateHandle;
  Smst->SmmLocateProtocol = SmmLocateProtocol;
  Smst->SmiManage = SmiManage;
  Smst->SmiHandlerRegister = SmiHandlerRegister;
  Smst->SmiHandlerUnRegister = SmiHandlerUnRegister;
  // Computed after the fields above are set, while the CRC32 field itself is still zero from the
  // clearing.
  Smst->Hdr.CRC32 = detail::Crc32(Smst, sizeof *Smst);
  St.Smst = Smst;
  // The blocks the SMM core keeps for itself are not callers' pool.
  St.Base2.InSmm = Base2InSmm;
  St.Base2.GetSmstLocation = Base2GetSmstLocation;
  detail::Interface *Added = nullptr;
  bool Created = false;
  // Goes into the firmware's ordinary protocol database and not into Db, because code outside SMM
  // has to find it. The SMST is complete by now, so whoever is notified can use it.
  I.InstallOne(&St.Base2Handle, &kSmmBase2Guid, &St.Base2, &Added, &Created);
  I.NotifyInstalled(Added);
  I.DispatchAbove(I.Tpl);
  Fw.RegisterGuidName(kSmmBase2Guid, "SmmBase2");
  // Looks for references from SMM into the address range Low up to but not including High, and
  // adds Where to each fault. Handlers and notifications found there are switched off as well as
  // reported. The lambda refers to St, so the destructor has to clear it before the state goes.
  I.SmmScan = [&St](uintptr_t Low, uintptr_t High, const std::string &Where) {
    detail::Impl &Core = detail::Fw();
    auto Inside = [&](const void *P) {
      const auto A = reinterpret_cast<uintptr_t>(P);
      return A >= Low && A < High;
    };
    for (const auto &H : St.Handlers) {
      // Host handlers have a null Raw and are skipped, as they have no entry point to compare.
      if (H->Alive && H->Raw != nullptr && Inside(reinterpret_cast<const void *>(H->Raw))) {
        H->Alive = false;  // an SMI must never call into freed code
        Core.AddFault(FaultKind::DanglingReference, "SMI handler " + Hex(reinterpret_cast<uintptr_t>(H->Raw)) + Where);
      }
    }
    for (const auto &R : St.Db.Registrations) {
      // Owner is the notification function; once it is off the protocol's list, a later install no
      // longer calls it.
      if (R->Alive && Inside(R->Owner)) {
        Core.AddFault(FaultKind::DanglingReference, "SMM notification of " + Core.Name(&R->Protocol->Guid) + Where);
        R->Alive = false;
        auto &List = R->Protocol->Notifies;
        List.erase(std::remove(List.begin(), List.end(), R.get()), List.end());
      }
    }
    for (const auto &H : St.Db.HandleList) {
      for (const auto &I : H->Protocols) {
        // An interface in the range is reported but stays installed.
        if (H->Alive && Inside(I->Pointer)) {
          Core.AddFault(FaultKind::DanglingReference, "SMM interface " + Core.Name(&I->Protocol->Guid) + Where);
        }
      }
    }
  };
}

Smm::~Smm() {
  State &St = *mState;
  detail::Impl &I = St.Fw->Internals();
  // The handle is looked up first because the interface may already have been uninstalled, and
  // then there is nothing to remove.
  if (detail::Interface *Base2 = I.FindHandle(St.Base2Handle) != nullptr
                                     ? I.FindInterface(I.FindHandle(St.Base2Handle), kSmmBase2Guid)
                                     : nullptr) {
    I.RemoveInterface(Base2);
  }
  // The firmware's links to this object are cut before the memory behind them is unmapped.
  I.SmmDomain = nullptr;
  I.SmmScan = nullptr;
  I.SmmLocked = false;
  gSmm = nullptr;
  // Clears the sanitizer's marks first, so they do not carry over to a later mapping at the same
  // addresses.
  SIM_UNPOISON(St.Smram, St.SmramBytes);
  munmap(St.Smram, St.SmramBytes);
}

Smm *Smm::Current() { return gSmm; }
EFI_SMM_SYSTEM_TABLE2 *Smm::Smst() { return mState->Smst; }
EFI_SMM_BASE2_PROTOCOL *Smm::Base2() { return &mState->Base2; }
EFI_HANDLE Smm::Base2Handle() const { return mState->Base2Handle; }
bool Smm::InSmm() const { return mState->Fw->Internals().SmmDepth > 0; }
// The flag lives in the firmware's internals, not in State; the destructor resets it for the next
// Smm.
void Smm::Lock() { mState->Fw->Internals().SmmLocked = true; }
bool Smm::Locked() const { return mState->Fw->Internals().SmmLocked; }

// A counter and not a flag, so scopes can nest: leaving an inner one takes the depth from 2 to 1,
// which is still in SMM.
Smm::Scope::Scope() { ++detail::Fw().SmmDepth; }
Smm::Scope::~Scope() { --detail::Fw().SmmDepth; }

EFI_STATUS Smm::RegisterHandler(const EFI_GUID *HandlerType, Handler Fn, EFI_HANDLE *DispatchHandle) {
  return Register(HandlerType, nullptr, std::move(Fn), DispatchHandle);
}

EFI_STATUS Smm::UnregisterHandler(EFI_HANDLE DispatchHandle) { return Unregister(DispatchHandle); }

EFI_STATUS Smm::Trigger(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  detail::Impl &I = mState->Fw->Internals();
  ServiceCall Call("SMI", TPL_HIGH_LEVEL, HandlerType != nullptr ? I.Name(HandlerType) : std::string("root"), false);
  if (Call.Refused()) {
    return Call.Status();
  }
  // Entered only after the refusal check and left on return, so the depth covers just the
  // handlers.
  Scope InSmm;
  return Call.End(Dispatch(*mState, HandlerType, Context, CommBuffer, CommBufferSize));
}

size_t Smm::HandlerCount(const EFI_GUID *HandlerType) const {
  return static_cast<size_t>(std::count_if(mState->Handlers.begin(), mState->Handlers.end(), [&](const auto &H) {
    return H->Alive && (HandlerType == nullptr ? H->Root : !H->Root && GuidEquals(H->Type, *HandlerType));
  }));
}

std::vector<EFI_SMRAM_DESCRIPTOR> Smm::SmramRanges() const {
  // The first two fields are the same because SMRAM is used at the address where it is mapped.
  return {EFI_SMRAM_DESCRIPTOR{mState->SmramBase, mState->SmramBase, mState->SmramBytes,
                               EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED}};
}

// Compares differences instead of Address + Bytes, which could wrap. With SMRAM at 0x20000000, a
// range of 0x10 bytes at 0x1FFFFFF0 ends just below it and gives false; 0x11 bytes give true. An
// empty range is treated as one byte.
bool Smm::OverlapsSmram(uint64_t Address, uint64_t Bytes) const {
  const uint64_t Base = mState->SmramBase, Size = mState->SmramBytes;
  const uint64_t Length = Bytes == 0 ? 1 : Bytes;
  if (Address >= Base) {
    return Address - Base < Size;
  }
  return Length > Base - Address;
}

size_t Smm::SmramPoolBlocks() const {
  // Less the core's own: the SMST, its vendor text, the save-state records and
  // the configuration table array.
  size_t Own = 5 + (mState->Smst->SmmConfigurationTable != nullptr ? 1 : 0);
  return mState->Blocks.size() - Own;
}

EFI_STATUS Smm::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  // Host code calls this from outside SMM, so the scope makes the install look like one made by
  // SMM code.
  Scope InSmm;
  return InstallInSmm(Handle, &Protocol, Interface);
}

std::vector<EFI_HANDLE> Smm::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Out;
  mState->Db.Search(ByProtocol, &Protocol, nullptr, false, &Out);
  return Out;
}

VOID *Smm::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  detail::Handle *H = mState->Db.FindHandle(Handle);
  detail::Interface *I = H != nullptr ? mState->Db.FindInterface(H, Protocol) : nullptr;
  // Null stands for an unknown handle and for a handle without the protocol alike.
  return I != nullptr ? I->Pointer : nullptr;
}

}  // namespace sim
