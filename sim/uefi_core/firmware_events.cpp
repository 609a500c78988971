// TPL, events, event groups, timers on virtual time, ExitBootServices and the
// switch to virtual addressing.
#include <algorithm>

#include "sim/uefi_core/firmware_internal.h"
#include "sim/devices/sim_bus.h"

namespace sim {
namespace detail {
namespace {
constexpr UINT32 kNotifyTypes = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr UINT32 kPlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
constexpr UINTN kOptionalPointer = 0x00000001;  // EFI_OPTIONAL_PTR
constexpr unsigned kWaitRounds = 100000;
constexpr unsigned kTimerFiresPerAdvance = 1000000;

std::string EventName(EFI_EVENT Ev) { return Impl::Hex(reinterpret_cast<uintptr_t>(Ev)); }
}  // namespace

Event *Impl::FindEvent(EFI_EVENT Ev, const char *Service) {
  auto It = EventByPtr.find(Ev);
  if (It == EventByPtr.end()) {
    return nullptr;
  }
  if (It->second->Closed) {
    AddFault(FaultKind::CallerError, std::string(Service) + " on event " + EventName(Ev) + ", which was closed");
    return nullptr;
  }
  return It->second;
}

// ---- TPL ----------------------------------------------------------------------------
EFI_TPL Impl::RaiseTpl(EFI_TPL New) {
  const EFI_TPL Old = Tpl;
  if (New < Tpl || New > TPL_HIGH_LEVEL) {
    AddFault(FaultKind::TplMisuse, "RaiseTPL(" + std::to_string(New) + ") at TPL " + std::to_string(Tpl) +
                                       (New < Tpl ? ": below the current TPL" : ": above TPL_HIGH_LEVEL"));
    return Old;
  }
  // As on the processor: TPL_HIGH_LEVEL runs with interrupts off, on the
  // flag the platform seam reads.
  if (New == TPL_HIGH_LEVEL && Old < TPL_HIGH_LEVEL) {
    Bus::Current().SetInterruptsEnabled(false);
  }
  Tpl = New;
  return Old;
}

void Impl::RestoreTpl(EFI_TPL Old) {
  if (Old > Tpl || Old < TPL_APPLICATION) {
    AddFault(FaultKind::TplMisuse, "RestoreTPL(" + std::to_string(Old) + ") at TPL " + std::to_string(Tpl) +
                                       (Old > Tpl ? ": above the current TPL" : ": below TPL_APPLICATION"));
    return;
  }
  // Leaving TPL_HIGH_LEVEL turns interrupts back on; other changes leave the
  // flag as the caller set it.
  const bool LeavesHighLevel = Tpl == TPL_HIGH_LEVEL && Old < TPL_HIGH_LEVEL;
  if (LeavesHighLevel) {
    Bus::Current().SetInterruptsEnabled(true);
  }
  DispatchAbove(Old);
}

// Runs pending notifications whose TPL is above Level, highest TPL first and
// first in, first out within a TPL, each at its own TPL; leaves Tpl at Level.
void Impl::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    EFI_TPL Next = TPL_HIGH_LEVEL;
    while (Next > Level && Pending[Next].empty()) {
      Next--;
    }
    if (Next <= Level) {
      break;
    }
    Event *E = Pending[Next].front();
    Pending[Next].pop_front();
    E->Queued = false;
    if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      E->Signaled = false;
    }
    Tpl = Next;
    if (E->Dead) {
      AddFault(FaultKind::DeadNotify, "event " + EventName(E) + " was signaled, but its notify function " +
                                          Hex(reinterpret_cast<uintptr_t>(E->Notify)) + " " + E->DeadReason +
                                          "; not called");
      continue;
    }
    // The notify may close its own event; E stays allocated as a tombstone.
    NotifyDepth++;
    E->Notify(E, E->Context);
    NotifyDepth--;
    if (Tpl != Next) {
      AddFault(FaultKind::TplMisuse, "notify function " + Hex(reinterpret_cast<uintptr_t>(E->Notify)) +
                                         " returned at TPL " + std::to_string(Tpl) + ", was called at " +
                                         std::to_string(Next));
      Tpl = Next;
    }
  }
  Tpl = Level;
}

// ---- events -------------------------------------------------------------------------
EFI_STATUS Impl::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                             const EFI_GUID *Group, EFI_EVENT *Out, bool FirmwareOwned) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID EventGroup{};
  bool InGroup = false;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EventGroup = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? kEventGroupExitBootServices : kEventGroupVirtualAddressChange;
    InGroup = true;
  } else if ((Type & ~kPlainTypeBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & kNotifyTypes) == kNotifyTypes) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Type & kNotifyTypes) != 0) {
    // A notification at TPL_APPLICATION could never run; TPL_HIGH_LEVEL is the firmware's.
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Group != nullptr) {
    EventGroup = *Group;
    InGroup = true;
  }
  auto E = std::make_unique<Event>();
  E->Type = Type;
  E->NotifyTpl = (Type & kNotifyTypes) != 0 ? NotifyTpl : 0;
  E->Notify = (Type & kNotifyTypes) != 0 ? Notify : nullptr;
  E->Context = const_cast<VOID *>(Context);
  E->InGroup = InGroup;
  E->Group = EventGroup;
  E->FirmwareOwned = FirmwareOwned;
  EventByPtr[E.get()] = E.get();
  *Out = E.get();
  Events.push_back(std::move(E));
  return EFI_SUCCESS;
}

namespace {
void SignalOne(Impl &I, Event *E) {
  if (E->Signaled) {
    return;
  }
  E->Signaled = true;
  if ((E->Type & EVT_NOTIFY_SIGNAL) != 0 && !E->Queued) {
    I.Pending[E->NotifyTpl].push_back(E);
    E->Queued = true;
  }
}
}  // namespace

void Impl::SignalGroup(const EFI_GUID &Group) {
  for (const auto &E : Events) {
    if (!E->Closed && E->InGroup && GuidEquals(E->Group, Group)) {
      SignalOne(*this, E.get());
    }
  }
}

void Impl::Signal(Event *E) {
  if (E->InGroup) {
    SignalGroup(E->Group);
  } else {
    SignalOne(*this, E);
  }
}

EFI_STATUS Impl::SignalEvent(EFI_EVENT Ev) {
  Event *E = FindEvent(Ev, "SignalEvent");
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Signal(E);
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

void Impl::Unqueue(Event *E) {
  if (E->Queued) {
    auto &Queue = Pending[E->NotifyTpl];
    Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
    E->Queued = false;
  }
}

EFI_STATUS Impl::CloseEvent(EFI_EVENT Ev) {
  Event *E = FindEvent(Ev, "CloseEvent");
  if (E == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Unqueue(E);
  E->TimerArmed = false;
  DropRegistrationsOf(E);
  E->Closed = true;
  return EFI_SUCCESS;
}

EFI_STATUS Impl::CheckEvent(EFI_EVENT Ev) {
  Event *E = FindEvent(Ev, "CheckEvent");
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT) != 0) {
    if (!E->Queued) {
      Pending[E->NotifyTpl].push_back(E);
      E->Queued = true;
    }
    DispatchAbove(Tpl);
  }
  if (E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

bool Impl::NextTimerDue(uint64_t *Due) const {
  bool Any = false;
  for (const auto &E : Events) {
    if (!E->Closed && E->TimerArmed && (!Any || E->DueNs < *Due)) {
      *Due = E->DueNs;
      Any = true;
    }
  }
  return Any;
}

EFI_STATUS Impl::WaitForEvent(UINTN Count, EFI_EVENT *List, UINTN *Index) {
  if (Count == 0 || List == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (UINTN N = 0; N < Count; N++) {
    Event *E = FindEvent(List[N], "WaitForEvent");
    if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
      *Index = N;
      return EFI_INVALID_PARAMETER;
    }
  }
  // No real waiting: time moves to the next timer due until an event is signaled.
  for (unsigned Round = 0; Round < kWaitRounds; Round++) {
    for (UINTN N = 0; N < Count; N++) {
      const EFI_STATUS Status = CheckEvent(List[N]);
      if (Status != EFI_NOT_READY) {
        *Index = N;
        return Status;
      }
    }
    uint64_t Due = 0;
    if (!NextTimerDue(&Due)) {
      AddFault(FaultKind::WouldBlockForever,
               "WaitForEvent on " + std::to_string(Count) + " event(s) that nothing can signal: no timer is armed");
      return EFI_NOT_READY;
    }
    AdvanceTime(Due > Now ? Due - Now : 0);
  }
  AddFault(FaultKind::WouldBlockForever,
           "WaitForEvent: no event signaled after " + std::to_string(kWaitRounds) + " timer expiries");
  return EFI_NOT_READY;
}

EFI_STATUS Impl::SetTimer(EFI_EVENT Ev, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Event *E = FindEvent(Ev, "SetTimer");
  if (E == nullptr || (E->Type & EVT_TIMER) == 0 || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == TimerCancel) {
    E->TimerArmed = false;
    return EFI_SUCCESS;
  }
  // TriggerTime counts 100 ns units; 0 means the next tick (the next AdvanceTime).
  const uint64_t Ns = TriggerTime > UINT64_MAX / 100 ? UINT64_MAX : TriggerTime * 100;
  E->TimerArmed = true;
  E->Periodic = Type == TimerPeriodic;
  E->PeriodNs = Ns;
  E->DueNs = Ns > UINT64_MAX - Now ? UINT64_MAX : Now + Ns;
  return EFI_SUCCESS;
}

void Impl::AdvanceTime(uint64_t Ns) {
  const uint64_t Target = Ns > UINT64_MAX - Now ? UINT64_MAX : Now + Ns;
  for (unsigned Fired = 0; !Exited && Fired < kTimerFiresPerAdvance; Fired++) {
    Event *Due = nullptr;
    for (const auto &E : Events) {
      if (!E->Closed && E->TimerArmed && E->DueNs <= Target && (Due == nullptr || E->DueNs < Due->DueNs)) {
        Due = E.get();
      }
    }
    if (Due == nullptr) {
      break;
    }
    if (Due->DueNs > Now) {
      Now = Due->DueNs;
      for (auto &Listener : TimeListeners) {
        Listener(Now);
      }
    }
    if (!Due->Periodic) {
      Due->TimerArmed = false;
    } else if (Due->PeriodNs == 0) {
      Due->DueNs = Target == UINT64_MAX ? Target : Target + 1;  // once per tick
    } else if ((Target - Due->DueNs) / Due->PeriodNs > 1000) {
      Due->DueNs = Now + Due->PeriodNs;  // a late tick coalesces missed periods
    } else {
      Due->DueNs += Due->PeriodNs;
    }
    Signal(Due);
    DispatchAbove(Tpl);
  }
  if (Target != Now) {
    Now = Target;
    for (auto &Listener : TimeListeners) {
      Listener(Now);
    }
  }
}

// ---- ExitBootServices and virtual addressing -----------------------------------------------
EFI_STATUS Impl::ExitBootServices(EFI_HANDLE Image, UINTN Key) {
  if (!BeforeExitSignaled) {
    BeforeExitSignaled = true;
    SignalGroup(kEventGroupBeforeExitBootServices);
    DispatchAbove(Tpl);
  }
  if (Key != MapKey) {
    return EFI_INVALID_PARAMETER;
  }
  InExitNotify = true;
  SignalGroup(kEventGroupExitBootServices);
  DispatchAbove(Tpl);
  InExitNotify = false;
  Exited = true;
  for (const auto &E : Events) {
    E->TimerArmed = false;
  }
  St->BootServices = nullptr;
  St->ConsoleInHandle = nullptr;
  St->ConIn = nullptr;
  St->ConsoleOutHandle = nullptr;
  St->ConOut = nullptr;
  St->StandardErrorHandle = nullptr;
  St->StdErr = nullptr;
  UpdateCrc(&St->Hdr);
  RetireBootMemory();
  return EFI_SUCCESS;
}

EFI_STATUS Impl::SetVirtualAddressMap(UINTN MapSize, UINTN DescriptorSize, UINT32 Version, EFI_MEMORY_DESCRIPTOR *Map) {
  if (!Exited || Virtual) {
    return EFI_UNSUPPORTED;
  }
  if (DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) || Version != 1 || Map == nullptr ||
      MapSize % DescriptorSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> Given;
  for (UINTN Offset = 0; Offset < MapSize; Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, reinterpret_cast<const uint8_t *>(Map) + Offset, sizeof D);
    Given.push_back(D);
  }
  const std::vector<EFI_MEMORY_DESCRIPTOR> Current = BuildMemoryMap();
  for (const EFI_MEMORY_DESCRIPTOR &D : Given) {
    const bool Known = std::any_of(Current.begin(), Current.end(), [&](const EFI_MEMORY_DESCRIPTOR &C) {
      return C.PhysicalStart == D.PhysicalStart && C.NumberOfPages == D.NumberOfPages;
    });
    if (!Known) {
      return EFI_NOT_FOUND;
    }
  }
  for (const EFI_MEMORY_DESCRIPTOR &C : Current) {
    if ((C.Attribute & EFI_MEMORY_RUNTIME) == 0) {
      continue;
    }
    const bool Mapped = std::any_of(Given.begin(), Given.end(), [&](const EFI_MEMORY_DESCRIPTOR &D) {
      return D.PhysicalStart == C.PhysicalStart && (D.Attribute & EFI_MEMORY_RUNTIME) != 0;
    });
    if (!Mapped) {
      return EFI_NO_MAPPING;
    }
  }
  VirtualMap.clear();
  for (const EFI_MEMORY_DESCRIPTOR &D : Given) {
    if ((D.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      VirtualMap.push_back(D);
    }
  }
  InSetVirtual = true;
  SignalGroup(kEventGroupVirtualAddressChange);
  DispatchAbove(Tpl);
  InSetVirtual = false;
  Virtual = true;
  return EFI_SUCCESS;
}

EFI_STATUS Impl::ConvertPointer(UINTN Disposition, VOID **Address) {
  if (!InSetVirtual) {
    return EFI_UNSUPPORTED;
  }
  if (Address == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Address == nullptr) {
    return (Disposition & kOptionalPointer) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  const uint64_t Physical = reinterpret_cast<uintptr_t>(*Address);
  for (const EFI_MEMORY_DESCRIPTOR &D : VirtualMap) {
    if (Physical >= D.PhysicalStart && Physical - D.PhysicalStart < D.NumberOfPages * kPageBytes) {
      *Address = reinterpret_cast<VOID *>(static_cast<uintptr_t>(Physical - D.PhysicalStart + D.VirtualStart));
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- service entries ----------------------------------------------------------------------
namespace {
EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL NewTpl) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("RaiseTPL", TPL_HIGH_LEVEL, std::to_string(NewTpl));
  EFI_STATUS Ignored;
  if (I.Refused(Seq, "RaiseTPL", &Ignored)) {
    return I.Tpl;
  }
  const EFI_TPL Old = I.RaiseTpl(NewTpl);
  I.End(Seq, EFI_SUCCESS);
  return Old;
}

VOID EFIAPI BsRestoreTPL(EFI_TPL OldTpl) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("RestoreTPL", TPL_HIGH_LEVEL, std::to_string(OldTpl));
  EFI_STATUS Ignored;
  if (I.Refused(Seq, "RestoreTPL", &Ignored)) {
    return;
  }
  I.RestoreTpl(OldTpl);
  I.End(Seq, EFI_SUCCESS);
}

std::string CreateArgs(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify) {
  return Impl::Hex(Type) + " tpl=" + std::to_string(NotifyTpl) +
         " notify=" + Impl::Hex(reinterpret_cast<uintptr_t>(Notify));
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                EFI_EVENT *Event) {
  Impl &I = Fw();
  ServiceCall Call("CreateEvent", TPL_NOTIFY, CreateArgs(Type, NotifyTpl, NotifyFunction));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status = I.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + EventName(*Event));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  Impl &I = Fw();
  ServiceCall Call("CreateEventEx", TPL_NOTIFY,
                   CreateArgs(Type, NotifyTpl, NotifyFunction) + " group=" + I.Name(EventGroup));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status = I.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + EventName(*Event));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Impl &I = Fw();
  ServiceCall Call("SetTimer", TPL_NOTIFY,
                   EventName(Event) + " " + std::to_string(Type) + " " + std::to_string(TriggerTime));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.SetTimer(Event, Type, TriggerTime));
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  Impl &I = Fw();
  ServiceCall Call("WaitForEvent", TPL_APPLICATION, std::to_string(NumberOfEvents) + " events");
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.WaitForEvent(NumberOfEvents, Event, Index));
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  Impl &I = Fw();
  ServiceCall Call("SignalEvent", TPL_HIGH_LEVEL, EventName(Event));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.SignalEvent(Event));
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  Impl &I = Fw();
  ServiceCall Call("CloseEvent", TPL_NOTIFY, EventName(Event));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.CloseEvent(Event));
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  Impl &I = Fw();
  ServiceCall Call("CheckEvent", TPL_HIGH_LEVEL - 1, EventName(Event));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.CheckEvent(Event));
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  Impl &I = Fw();
  ServiceCall Call("ExitBootServices", TPL_APPLICATION, I.Name(ImageHandle) + " key=" + std::to_string(MapKey));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.ExitBootServices(ImageHandle, MapKey));
}

EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN MemoryMapSize, UINTN DescriptorSize, UINT32 DescriptorVersion,
                                         EFI_MEMORY_DESCRIPTOR *VirtualMap) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("RT.SetVirtualAddressMap", TPL_HIGH_LEVEL, std::to_string(MemoryMapSize) + " bytes");
  EFI_STATUS Refused;
  if (I.Refused(Seq, "RT.SetVirtualAddressMap", &Refused, false)) {
    return Refused;
  }
  return I.End(Seq, I.SetVirtualAddressMap(MemoryMapSize, DescriptorSize, DescriptorVersion, VirtualMap));
}

EFI_STATUS EFIAPI RtConvertPointer(UINTN DebugDisposition, VOID **Address) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("RT.ConvertPointer", TPL_HIGH_LEVEL,
                               Address != nullptr ? Impl::Hex(reinterpret_cast<uintptr_t>(*Address)) : "NULL");
  EFI_STATUS Refused;
  if (I.Refused(Seq, "RT.ConvertPointer", &Refused, false)) {
    return Refused;
  }
  return I.End(Seq, I.ConvertPointer(DebugDisposition, Address));
}
}  // namespace

void FillEventServices(EFI_BOOT_SERVICES *Bs) {
  Bs->RaiseTPL = BsRaiseTPL;
  Bs->RestoreTPL = BsRestoreTPL;
  Bs->CreateEvent = BsCreateEvent;
  Bs->CreateEventEx = BsCreateEventEx;
  Bs->SetTimer = BsSetTimer;
  Bs->WaitForEvent = BsWaitForEvent;
  Bs->SignalEvent = BsSignalEvent;
  Bs->CloseEvent = BsCloseEvent;
  Bs->CheckEvent = BsCheckEvent;
  Bs->ExitBootServices = BsExitBootServices;
}

void FillRuntimeEventServices(EFI_RUNTIME_SERVICES *Rt) {
  Rt->SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt->ConvertPointer = RtConvertPointer;
}

}  // namespace detail

// ---- Firmware: TPL, events, time ----------------------------------------------------------------
EFI_TPL Firmware::CurrentTpl() const { return mImpl->Tpl; }

bool Firmware::InSmm() const { return mImpl->SmmDepth > 0; }

std::vector<EventInfo> Firmware::LiveEvents() const {
  std::vector<EventInfo> Out;
  for (const auto &E : mImpl->Events) {
    if (E->Closed) {
      continue;
    }
    Out.push_back(EventInfo{E.get(), E->Type, E->NotifyTpl, E->Notify, E->Context,
                            E->InGroup ? std::optional<EFI_GUID>(E->Group) : std::nullopt, E->Signaled, E->Queued,
                            E->TimerArmed, E->Dead, E->FirmwareOwned, E->DueNs});
  }
  return Out;
}

void Firmware::AdvanceTime(uint64_t Nanoseconds) { mImpl->AdvanceTime(Nanoseconds); }
uint64_t Firmware::NowNs() const { return mImpl->Now; }
void Firmware::AddTimeListener(std::function<void(uint64_t)> Listener) {
  mImpl->TimeListeners.push_back(std::move(Listener));
}

EFI_STATUS Firmware::ExitBootServicesNow() {
  EFI_BOOT_SERVICES *Bs = mImpl->Bs;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<uint8_t> Buffer(Size + 8 * DescriptorSize);
  EFI_STATUS Status = EFI_SUCCESS;
  // As a loader does: when notifications changed the map, fetch the key again once.
  for (int Attempt = 0; Attempt < 2; Attempt++) {
    Size = Buffer.size();
    Status = Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &Key, &DescriptorSize,
                              &Version);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Status = Bs->ExitBootServices(mImpl->CoreImage, Key);
    if (Status != EFI_INVALID_PARAMETER) {
      break;
    }
  }
  return Status;
}

bool Firmware::BootServicesExited() const { return mImpl->Exited; }

EFI_STATUS Firmware::SignalVirtualAddressChange(uint64_t Offset) {
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  for (EFI_MEMORY_DESCRIPTOR D : mImpl->BuildMemoryMap()) {
    if ((D.Attribute & EFI_MEMORY_RUNTIME) != 0) {
      D.VirtualStart = D.PhysicalStart + Offset;
      Map.push_back(D);
    }
  }
  return mImpl->Rt->SetVirtualAddressMap(Map.size() * sizeof(EFI_MEMORY_DESCRIPTOR), sizeof(EFI_MEMORY_DESCRIPTOR), 1,
                                         Map.data());
}

bool Firmware::VirtualMode() const { return mImpl->Virtual; }

}  // namespace sim
