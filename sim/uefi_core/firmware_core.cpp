// Construction, the call log, faults, fault injection and the small boot
// services (Stall, watchdog, monotonic count, CRC32, CopyMem, SetMem).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sim/uefi_core/firmware_internal.h"
#include "tools/common/text_format.h"

namespace sim {
namespace detail {
namespace {
Impl *gCurrent = nullptr;
// Set from other translation units' static initialisers, so it must not be a
// global with a constructor of its own.
std::function<void(const std::string &)> &EndOfRunCheck() {
  static std::function<void(const std::string &)> Check;
  return Check;
}

void FillMiscServices(EFI_BOOT_SERVICES *Bs);
}  // namespace

Impl &Fw() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "sim::Firmware: a firmware service was called with no firmware alive\n");
    std::abort();
  }
  return *gCurrent;
}

Impl::Impl(Firmware *OwnerIn, const FirmwareOptions &OptionsIn) : Owner(OwnerIn), Options(OptionsIn) {
  gCurrent = this;
  MapArena();
  InitGcd();
  BuildTables();
}

Impl::~Impl() {
  RestoreBootMemory();
  UnloadAllImages();
  // Interfaces and events die with the containers; the arena goes last since
  // the tables live in it.
  UnmapArena();
  if (gCurrent == this) {
    gCurrent = nullptr;
  }
}

std::string Impl::Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
  return Text;
}

std::string Impl::Name(const EFI_GUID *Guid) const {
  if (Guid == nullptr) {
    return "NULL";
  }
  auto It = GuidNames.find(*Guid);
  return It != GuidNames.end() ? It->second : GuidToString(*Guid);
}

std::string Impl::Name(EFI_HANDLE H) const {
  if (H == nullptr) {
    return "NULL";
  }
  // Appended, not "literal" + string: g++ 12 at -O3 reports a false
  // -Wrestrict overlap for the prepend.
  auto It = Db.HandleByPtr.find(H);
  std::string Text = It == Db.HandleByPtr.end() ? "?" : "#";
  if (It == Db.HandleByPtr.end()) {
    Text += Hex(reinterpret_cast<uintptr_t>(H));
    return Text;
  }
  Text += std::to_string(It->second->Index);
  return It->second->Alive ? Text : Text + "(gone)";
}

uint64_t Impl::Begin(const char *Service, EFI_TPL Limit, std::string Args) {
  const uint64_t Seq = NextSeq++;
  Log.push_back(CallRecord{Seq, Service, std::move(Args), EFI_SUCCESS, Tpl, static_cast<uint32_t>(Active.size()),
                           NotifyDepth > 0, false, false, SmmDepth > 0});
  Active.push_back(Seq);
  if (Tpl > Limit) {
    AddFault(FaultKind::TplMisuse, std::string(Service) + " called at TPL " + std::to_string(Tpl) +
                                       ", above its limit " + std::to_string(Limit));
  }
  return Seq;
}

CallRecord *Impl::Record(uint64_t Seq) {
  if (Seq < LogBase || Seq - LogBase >= Log.size()) {
    return nullptr;
  }
  return &Log[Seq - LogBase];
}

const char *Impl::CurrentService() {
  CallRecord *R = Active.empty() ? nullptr : Record(Active.back());
  return R != nullptr ? R->Service : "firmware";
}

bool Impl::Refused(uint64_t Seq, const char *Service, EFI_STATUS *Status, bool BootService) {
  // What a board tears down after the run is no call of the run: it is
  // neither refused after ExitBootServices nor hit by an injected failure.
  if (RunEnded) {
    return false;
  }
  if (BootService && Exited) {
    AddFault(FaultKind::AfterExitBootServices, std::string(Service) + " called after ExitBootServices");
    *Status = End(Seq, EFI_UNSUPPORTED);
    return true;
  }
  // Once SMM is locked, code outside SMRAM is not SMM code's to run: an SMI
  // may come at any time, and after ExitBootServices it is the OS's memory.
  if (BootService && SmmDepth > 0 && SmmLocked) {
    AddFault(FaultKind::CallerError, std::string(Service) + " called from SMM code after SMM was locked");
  }
  for (ServiceFailure &F : Failures) {
    if (F.Name != Service || F.Count == 0) {
      continue;
    }
    if (F.Skip > 0) {
      F.Skip--;
      return false;
    }
    if (F.Count != Firmware::kAlways) {
      F.Count--;
    }
    MarkInjected(Seq);
    *Status = End(Seq, F.Status);
    return true;
  }
  return false;
}

EFI_STATUS Impl::End(uint64_t Seq, EFI_STATUS Status) {
  if (CallRecord *R = Record(Seq)) {
    R->Status = Status;
  }
  for (size_t Index = Active.size(); Index > 0; Index--) {
    if (Active[Index - 1] == Seq) {
      Active.erase(Active.begin() + static_cast<std::ptrdiff_t>(Index - 1));
      break;
    }
  }
  return Status;
}

void Impl::AppendArgs(uint64_t Seq, const std::string &Text) {
  if (CallRecord *R = Record(Seq)) {
    R->Args += Text;
  }
}

void Impl::MarkInjected(uint64_t Seq) {
  if (CallRecord *R = Record(Seq)) {
    R->Injected = true;
  }
}

EFI_STATUS Impl::Unimplemented(const char *Service) {
  const uint64_t Seq = Begin(Service, TPL_HIGH_LEVEL, "");
  if (CallRecord *R = Record(Seq)) {
    R->Unimplemented = true;
  }
  return End(Seq, EFI_UNSUPPORTED);
}

void Impl::AddFault(FaultKind Kind, std::string Message) {
  std::fprintf(stderr, "sim::Firmware fault [%s]: %s\n", FaultKindName(Kind), Message.c_str());
  FaultList.push_back(Fault{Kind, std::move(Message), CurrentSeq()});
  FaultHistory.push_back(FaultList.back());
}

bool Impl::AllocationFails(EFI_STATUS *Status) {
  if (AllocCountdown == 0) {
    return false;
  }
  if (--AllocCountdown != 0) {
    return false;
  }
  *Status = AllocStatus;
  return true;
}

}  // namespace detail

bool FirmwareAlive() { return Firmware::Current() != nullptr; }

ServiceCall::ServiceCall(const char *Name, EFI_TPL Limit, std::string Args, bool BootServiceOnly) {
  detail::Impl &I = detail::Fw();
  mSeq = I.Begin(Name, Limit, std::move(Args));
  EFI_STATUS Status = EFI_SUCCESS;
  if (I.Refused(mSeq, Name, &Status, BootServiceOnly)) {
    mRefused = true;
    mEnded = true;
    mStatus = Status;
  }
}

ServiceCall::~ServiceCall() {
  if (!mEnded) {
    End(EFI_SUCCESS);
  }
}

void ServiceCall::AppendArgs(const std::string &Text) { detail::Fw().AppendArgs(mSeq, Text); }

EFI_STATUS ServiceCall::End(EFI_STATUS Status) {
  if (mEnded) {
    return mStatus;
  }
  mEnded = true;
  mStatus = detail::Fw().End(mSeq, Status);
  return mStatus;
}

namespace detail {

UINT32 Crc32(const void *Data, size_t Size) {
  static const auto Table = [] {
    std::array<UINT32, 256> T{};
    for (UINT32 N = 0; N < 256; N++) {
      UINT32 C = N;
      for (int K = 0; K < 8; K++) {
        C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      }
      T[N] = C;
    }
    return T;
  }();
  UINT32 Crc = 0xFFFFFFFFu;
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  for (size_t Index = 0; Index < Size; Index++) {
    Crc = Table[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

namespace {

// ---- small boot services ----------------------------------------------------
EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  Impl &I = Fw();
  ServiceCall Call("Stall", TPL_HIGH_LEVEL, std::to_string(Microseconds) + "us");
  if (Call.Refused()) {
    return Call.Status();
  }
  const uint64_t Ns = Microseconds > UINT64_MAX / 1000 ? UINT64_MAX : Microseconds * 1000;
  I.AdvanceTime(Ns);
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  ServiceCall Call("SetWatchdogTimer", TPL_APPLICATION, std::to_string(Timeout) + "s code=" + Impl::Hex(WatchdogCode));
  if (Call.Refused()) {
    return Call.Status();
  }
  // Nothing resets the simulated machine; the record is what tests look at.
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  Impl &I = Fw();
  ServiceCall Call("GetNextMonotonicCount", TPL_HIGH_LEVEL, "");
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Count == nullptr) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  *Count = ++I.MonotonicCount;
  return Call.End(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
  ServiceCall Call("CalculateCrc32", TPL_HIGH_LEVEL, std::to_string(DataSize) + " bytes");
  if (Call.Refused()) {
    return Call.Status();
  }
  if (Data == nullptr || Crc == nullptr || DataSize == 0) {
    return Call.End(EFI_INVALID_PARAMETER);
  }
  *Crc = Crc32(Data, DataSize);
  return Call.End(EFI_SUCCESS);
}

VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("CopyMem", TPL_HIGH_LEVEL, std::to_string(Length) + " bytes");
  EFI_STATUS Ignored;
  if (I.Refused(Seq, "CopyMem", &Ignored)) {
    return;
  }
  if (Length != 0 && (Destination == nullptr || Source == nullptr)) {
    I.AddFault(FaultKind::CallerError, "CopyMem with a NULL buffer");
    I.End(Seq, EFI_INVALID_PARAMETER);
    return;
  }
  if (Length != 0) {
    std::memmove(Destination, Source, Length);
  }
  I.End(Seq, EFI_SUCCESS);
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("SetMem", TPL_HIGH_LEVEL, std::to_string(Size) + " bytes=" + Impl::Hex(Value));
  EFI_STATUS Ignored;
  if (I.Refused(Seq, "SetMem", &Ignored)) {
    return;
  }
  if (Size != 0 && Buffer == nullptr) {
    I.AddFault(FaultKind::CallerError, "SetMem with a NULL buffer");
    I.End(Seq, EFI_INVALID_PARAMETER);
    return;
  }
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
  I.End(Seq, EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsReserved() { return Fw().Unimplemented("Reserved"); }

void FillMiscServices(EFI_BOOT_SERVICES *Bs) {
  Bs->Stall = BsStall;
  Bs->SetWatchdogTimer = BsSetWatchdogTimer;
  Bs->GetNextMonotonicCount = BsGetNextMonotonicCount;
  Bs->CalculateCrc32 = BsCalculateCrc32;
  Bs->CopyMem = BsCopyMem;
  Bs->SetMem = BsSetMem;
  Bs->Reserved = reinterpret_cast<VOID *>(BsReserved);
}
}  // namespace

void FillBootServices(EFI_BOOT_SERVICES *Bs) {
  FillEventServices(Bs);
  FillProtocolServices(Bs);
  FillMemoryServices(Bs);
  FillImageServices(Bs);
  FillConfigurationTableService(Bs);
  FillMiscServices(Bs);
}

}  // namespace detail

// ---- free functions ----------------------------------------------------------
std::string GuidToString(const EFI_GUID &G) { return text_format::GuidText(G); }

bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

const char *FaultKindName(FaultKind Kind) {
  switch (Kind) {
    case FaultKind::TplMisuse:
      return "TplMisuse";
    case FaultKind::BadFree:
      return "BadFree";
    case FaultKind::PoolCorruption:
      return "PoolCorruption";
    case FaultKind::DanglingReference:
      return "DanglingReference";
    case FaultKind::DeadNotify:
      return "DeadNotify";
    case FaultKind::AfterExitBootServices:
      return "AfterExitBootServices";
    case FaultKind::ExitBootServicesNotify:
      return "ExitBootServicesNotify";
    case FaultKind::NoHostBinding:
      return "NoHostBinding";
    case FaultKind::WouldBlockForever:
      return "WouldBlockForever";
    case FaultKind::ModuleLoad:
      return "ModuleLoad";
    case FaultKind::CallerError:
      return "CallerError";
    case FaultKind::Undecoded:
      return "Undecoded";
    case FaultKind::AbsentPcdToken:
      return "AbsentPcdToken";
  }
  return "?";
}

// ---- Firmware: lifetime, log, faults, injection ----------------------------------
Firmware::Firmware(const FirmwareOptions &Options) {
  if (detail::gCurrent != nullptr) {
    std::fprintf(stderr, "sim::Firmware: only one firmware may be alive at a time\n");
    std::abort();
  }
  mImpl = std::make_unique<detail::Impl>(this, Options);
}

Firmware::~Firmware() { EndOfRun(); }

void Firmware::EndOfRun() {
  if (mImpl->RunEnded) {
    return;
  }
  mImpl->RunEnded = true;
  for (const auto &Img : mImpl->ImageList) {
    if (Img->Refused && !Img->Unloaded) {
      mImpl->AddFault(FaultKind::CallerError,
                      "image " + Img->Name + " was refused with EFI_SECURITY_VIOLATION and never unloaded");
    }
  }
  if (detail::EndOfRunCheck()) {
    const std::string Report = UndeclaredFaults();
    if (!Report.empty()) {
      detail::EndOfRunCheck()(Report);
    }
  }
  // What tears down after the run may touch what ExitBootServices retired.
  mImpl->RestoreBootMemory();
}

void Firmware::SetEndOfRunCheck(std::function<void(const std::string &Report)> Check) {
  detail::EndOfRunCheck() = std::move(Check);
}

void Firmware::ExpectFault(FaultKind Kind) { mImpl->ExpectedFaults.push_back(Kind); }

std::string Firmware::UndeclaredFaults() {
  mImpl->CheckLiveGuards();
  const auto &Expected = mImpl->ExpectedFaults;
  auto Declared = [&](FaultKind Kind) { return std::find(Expected.begin(), Expected.end(), Kind) != Expected.end(); };
  std::string Text;
  for (const Fault &F : mImpl->FaultHistory) {
    if (!Declared(F.Kind)) {
      Text += std::string("undeclared fault ") + FaultKindName(F.Kind) + ": " + F.Message + "\n";
    }
  }
  for (FaultKind Kind : Expected) {
    const bool Seen = std::any_of(mImpl->FaultHistory.begin(), mImpl->FaultHistory.end(),
                                  [&](const Fault &F) { return F.Kind == Kind; });
    if (!Seen) {
      Text += std::string("expected fault ") + FaultKindName(Kind) + " was never recorded\n";
    }
  }
  return Text;
}

Firmware *Firmware::Current() { return detail::gCurrent != nullptr ? detail::gCurrent->Owner : nullptr; }

const std::vector<CallRecord> &Firmware::CallLog() const { return mImpl->Log; }

void Firmware::ClearCallLog() {
  mImpl->Log.clear();
  mImpl->LogBase = mImpl->NextSeq;
}

size_t Firmware::IndexOf(std::string_view Service, size_t From) const {
  const auto &Log = mImpl->Log;
  for (size_t Index = From; Index < Log.size(); Index++) {
    if (Service == Log[Index].Service) {
      return Index;
    }
  }
  return npos;
}

size_t Firmware::Count(std::string_view Service) const {
  size_t N = 0;
  for (const CallRecord &R : mImpl->Log) {
    N += Service == R.Service ? 1 : 0;
  }
  return N;
}

std::vector<CallRecord> Firmware::Calls(std::string_view Service) const {
  std::vector<CallRecord> Out;
  for (const CallRecord &R : mImpl->Log) {
    if (Service == R.Service) {
      Out.push_back(R);
    }
  }
  return Out;
}

std::vector<std::string> Firmware::UnimplementedCalls() const {
  std::vector<std::string> Out;
  for (const CallRecord &R : mImpl->Log) {
    if (R.Unimplemented) {
      Out.emplace_back(R.Service);
    }
  }
  return Out;
}

std::string Firmware::FormatCallLog() const {
  std::string Text;
  for (const CallRecord &R : mImpl->Log) {
    char Head[96];
    std::snprintf(Head, sizeof Head, "%6" PRIu64 " %*s", R.Seq, static_cast<int>(2 * R.Depth), "");
    Text += Head;
    Text += R.Service;
    Text += "(" + R.Args + ") = " + detail::Impl::Hex(R.Status) + " tpl=" + std::to_string(R.Tpl);
    Text += R.InNotify ? " [notify]" : "";
    Text += R.Unimplemented ? " [unimplemented]" : "";
    Text += R.Injected ? " [injected]" : "";
    Text += "\n";
  }
  return Text;
}

const std::vector<Fault> &Firmware::Faults() const { return mImpl->FaultList; }

std::vector<Fault> Firmware::FaultsOf(FaultKind Kind) const {
  std::vector<Fault> Out;
  for (const Fault &F : mImpl->FaultList) {
    if (F.Kind == Kind) {
      Out.push_back(F);
    }
  }
  return Out;
}

void Firmware::ClearFaults() { mImpl->FaultList.clear(); }

std::string Firmware::FaultReport() const {
  std::string Text;
  for (const Fault &F : mImpl->FaultList) {
    Text += std::string(FaultKindName(F.Kind)) + ": " + F.Message + "\n";
  }
  return Text;
}

void Firmware::RecordFault(FaultKind Kind, std::string Message) { mImpl->AddFault(Kind, std::move(Message)); }

void Firmware::FailAllocation(unsigned Nth, EFI_STATUS Status) {
  mImpl->AllocCountdown = Nth;
  mImpl->AllocStatus = Status;
}

void Firmware::FailService(std::string Service, EFI_STATUS Status, unsigned After, unsigned Count) {
  mImpl->Failures.push_back(detail::ServiceFailure{std::move(Service), Status, After, Count});
}

void Firmware::ClearInjectedFailures() {
  mImpl->Failures.clear();
  mImpl->AllocCountdown = 0;
}

void Firmware::RegisterGuidName(const EFI_GUID &Guid, std::string Name) { mImpl->GuidNames[Guid] = std::move(Name); }

std::string Firmware::GuidName(const EFI_GUID &Guid) const { return mImpl->Name(&Guid); }

}  // namespace sim
