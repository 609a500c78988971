#include "sweep/fault_sweep.h"

#include <cstring>
#include <map>
#include <sstream>

namespace sweep {

namespace {

// The PI specification's EFI_NOT_AVAILABLE_YET (the CPU architectural
// protocol is not there yet).
constexpr EFI_STATUS kNotAvailableYet = EFIERR(32);

std::string Hex(uint64_t V) {
  std::ostringstream S;
  S << "0x" << std::hex << V;
  return S.str();
}

bool Has(const std::string &Text, const char *Part) { return Text.find(Part) != std::string::npos; }

// File operations the launch makes, with the errors EFI_FILE_PROTOCOL and
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL list for them.
struct FileRow {
  FileOp Op;
  std::vector<EFI_STATUS> Statuses;
};
// The call log's names of the file services.
std::string ServiceOf(FileOp Op) {
  return Op == FileOp::OpenVolume ? "SFS.OpenVolume" : std::string("File.") + FileOpName(Op);
}

const std::vector<FileRow> &FileRows() {
  static const std::vector<FileRow> Rows = {
      {FileOp::OpenVolume,
       {EFI_UNSUPPORTED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES,
        EFI_MEDIA_CHANGED}},
      {FileOp::Open,
       {EFI_NOT_FOUND, EFI_NO_MEDIA, EFI_MEDIA_CHANGED, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_WRITE_PROTECTED,
        EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES, EFI_VOLUME_FULL}},
      {FileOp::Write,
       {EFI_UNSUPPORTED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED,
        EFI_VOLUME_FULL}},
      {FileOp::GetInfo, {EFI_UNSUPPORTED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_BUFFER_TOO_SMALL}},
      {FileOp::SetInfo,
       {EFI_UNSUPPORTED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_VOLUME_CORRUPTED, EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED,
        EFI_VOLUME_FULL, EFI_BAD_BUFFER_SIZE}},
  };
  return Rows;
}

// The volume operation a point fails: a volume fault, or a file service
// call where the firmware logs those.
FileOp FileOpOf(const Point &P) {
  if (P.Fail.Kind == Injection::File) return P.Fail.Op;
  if (P.Fail.Kind != Injection::Call) return FileOp::None;
  for (FileOp Op : {FileOp::OpenVolume, FileOp::Open, FileOp::Write, FileOp::GetInfo, FileOp::SetInfo}) {
    if (P.Service == ServiceOf(Op)) return Op;
  }
  return FileOp::None;
}

}  // namespace

std::vector<EFI_STATUS> ErrorStatuses(const std::string &Service) {
  static const std::map<std::string, std::vector<EFI_STATUS>> Table = {
      // Boot services.
      {"AllocatePages", {EFI_NOT_FOUND}},  // out of resources is an allocation point
      {"FreePool", {EFI_INVALID_PARAMETER}},
      {"FreePages", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"CreateEvent", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"CreateEventEx", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"InstallProtocolInterface", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"InstallMultipleProtocolInterfaces", {EFI_ALREADY_STARTED, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"UninstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER}},
      {"HandleProtocol", {EFI_UNSUPPORTED, EFI_INVALID_PARAMETER}},
      {"RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"LocateHandleBuffer", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"ProtocolsPerHandle", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"InstallConfigurationTable", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"ConnectController",
       {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES, EFI_SECURITY_VIOLATION}},
      {"LoadImage",
       {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR, EFI_DEVICE_ERROR,
        EFI_ACCESS_DENIED, EFI_SECURITY_VIOLATION}},
      {"StartImage", {EFI_INVALID_PARAMETER, EFI_SECURITY_VIOLATION}},
      // DXE services.
      {"DS.Dispatch", {EFI_NOT_FOUND, EFI_ALREADY_STARTED}},
      {"DS.SetMemorySpaceAttributes", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_ACCESS_DENIED, kNotAvailableYet}},
      {"DS.GetMemorySpaceDescriptor", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      // HII.
      {"HII.NewPackageList", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"HII.RemovePackageList", {EFI_NOT_FOUND}},
      {"HII.GetLanguages", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL}},
      {"HII.SetString", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      {"HII.NewString", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
      // PCD: a refused read reads as absent, whatever its status.
      {"PCD.Get32", {EFI_NOT_FOUND}},
      {"EfiPcd.Get64", {EFI_NOT_FOUND}},
      {"EfiPcd.GetPtr", {EFI_NOT_FOUND}},
      {"EfiPcd.GetSize", {EFI_NOT_FOUND}},
      {"PCD.Set32", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"EfiPcd.Set64", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"EfiPcd.GetNextToken", {EFI_NOT_FOUND}},
      {"PCD.GetNextToken", {EFI_NOT_FOUND}},
      // SMM base and the SMM system table.
      {"SmmBase2.InSmm", {EFI_INVALID_PARAMETER}},
      {"SmmBase2.GetSmstLocation", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
      {"SMM.SmmAllocatePool", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"SMM.SmmFreePool", {EFI_INVALID_PARAMETER}},
      {"SMM.SmmLocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
      {"SMM.SmmRegisterProtocolNotify", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"SMM.SmiManage", {EFI_INTERRUPT_PENDING, EFI_NOT_FOUND}},
      // The board's address conversion service (sim/services/address_conversion.h).
      {"AC.RegisterAddress", {EFI_INVALID_PARAMETER, EFI_ALREADY_STARTED}},
      // SMM communication.
      {"SMM.Communicate", {EFI_INVALID_PARAMETER, EFI_BAD_BUFFER_SIZE, EFI_ACCESS_DENIED}},
      // The platform's boot script (sim/services/s3_save_state.h).
      {"S3SaveState.Write", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
  };
  auto It = Table.find(Service);
  if (It != Table.end()) return It->second;
  for (const FileRow &Row : FileRows()) {
    if (Service == ServiceOf(Row.Op)) return Row.Statuses;
  }
  return {};
}

bool NotSwept(const std::string &Service) {
  // AC.UnregisterAddress: its errors stand for a NULL or an unknown address,
  // which the driver never passes, and a refusal injected for a registered
  // one leaves the registration in place, so that SetVirtualAddressMap
  // writes into the image the firmware unloaded after the failed entry.
  // Nothing the driver could do about that.
  return Service == "AC.UnregisterAddress";
}

bool CannotFail(const std::string &Service) {
  // SignalEvent and CloseEvent return EFI_SUCCESS only; the TPL services
  // return no status.
  // EFI_FILE_PROTOCOL.Close returns EFI_SUCCESS only.
  static const char *const Names[] = {"SignalEvent", "CloseEvent",   "RaiseTPL",
                                      "RestoreTPL",  "AllocatePool", "File.Close"};
  for (const char *Name : Names) {
    if (Service == Name) return true;
  }
  return false;
}

std::string Point::Describe() const {
  std::ostringstream S;
  S << LifeName(InLife) << " " << PhaseName(Where) << " " << Service << " #" << InPhase
    << (LastInPhase ? " (last)" : "") << " [" << Args << "]: " << Fail.Describe();
  return S.str();
}

std::vector<Point> EnumeratePoints(Life Kind, const LifeResult &Clean) {
  std::vector<Point> Out;
  const std::vector<DriverCall> Calls = DriverCalls(Clean);
  // Ordinals for the injection count every logged call of a name, the
  // harness's and the providers' included, as the firmware counts them.
  std::map<std::string, unsigned> SeenByName;
  unsigned AllocationsSeen = 0;
  std::map<std::pair<Phase, std::string>, unsigned> InPhase, TotalInPhase;
  for (const DriverCall &D : Calls) TotalInPhase[{D.Where, Clean.Log[D.LogIndex].Service}]++;
  size_t Next = 0;
  for (size_t I = 0; I < Clean.Log.size(); I++) {
    const sim::CallRecord &C = Clean.Log[I];
    const std::string Name = C.Service;
    const bool IsAllocation = Name == "AllocatePool" || Name == "AllocatePages";
    const bool Driver = Next < Calls.size() && Calls[Next].LogIndex == I;
    if (Driver) {
      const Phase Where = Calls[Next].Where;
      Next++;
      Point Base;
      Base.InLife = Kind;
      Base.Where = Where;
      Base.Service = Name;
      Base.Args = C.Args;
      Base.InPhase = ++InPhase[{Where, Name}];
      Base.LastInPhase = Base.InPhase == TotalInPhase[{Where, Name}];
      if (IsAllocation) {
        Point P = Base;
        P.Fail.Kind = Injection::Allocation;
        P.Fail.After = AllocationsSeen;
        P.Fail.Status = EFI_OUT_OF_RESOURCES;
        Out.push_back(P);
      }
      for (EFI_STATUS S : ErrorStatuses(Name)) {
        Point P = Base;
        P.Fail.Kind = Injection::Call;
        P.Fail.Service = Name;
        P.Fail.After = SeenByName[Name];
        P.Fail.Status = S;
        Out.push_back(P);
      }
    }
    SeenByName[Name]++;
    AllocationsSeen += IsAllocation ? 1 : 0;
  }
  // Volume operations are not in the firmware's log; each fails every call
  // of its kind.
  for (const FileRow &Row : FileRows()) {
    for (EFI_STATUS S : Row.Statuses) {
      Point P;
      P.InLife = Kind;
      P.Where = Phase::Launch;
      P.Service = std::string("File.") + FileOpName(Row.Op);
      P.InPhase = 1;
      P.LastInPhase = true;
      P.Fail.Kind = Injection::File;
      P.Fail.Op = Row.Op;
      P.Fail.Status = S;
      Out.push_back(P);
    }
  }
  return Out;
}

std::vector<Point> HardwarePoints(Life Kind) {
  struct Row {
    const char *Name;
    std::function<void(sim::BoardOptions &)> Board;
    std::function<void(sim::Board &)> Ready;
  };
  // A long pause makes a wait that runs into its bound end in a few seconds
  // of virtual time instead of minutes of real time.
  const std::vector<Row> Rows = {
      {"SPI controller never idle",
       [](sim::BoardOptions &O) {
         O.spi.fault = sim::SpiController::Fault::NeverIdle;
         O.pause_ns = 1'000'000;
       },
       {}},
      {"SPI cycle never ends",
       [](sim::BoardOptions &O) {
         O.spi.fault = sim::SpiController::Fault::CycleNeverEnds;
         O.pause_ns = 1'000'000;
       },
       {}},
      {"SPI cycle error every time",
       [](sim::BoardOptions &O) { O.spi.fault = sim::SpiController::Fault::ErrorEveryCycle; },
       {}},
      {"SPI part does not answer", [](sim::BoardOptions &O) { O.spi.parts_answer = false; }, {}},
      // No SPI block where RCBA points: any access there is an undecoded fault.
      {"SPI block not decoded (RCBA enable clear)", [](sim::BoardOptions &O) { O.lpc.rcba = 0xFED1C000; }, {}},
      {"SPI block not decoded (RCBA 0)", [](sim::BoardOptions &O) { O.lpc.rcba = 0; }, {}},
      {"PM timer stopped", [](sim::BoardOptions &O) { O.pause_ns = 1'000'000; },
       [](sim::Board &B) { B.Timer().Stop(); }},
  };
  std::vector<Point> Out;
  for (const Row &R : Rows) {
    Point P;
    P.InLife = Kind;
    P.Where = Phase::Load;
    P.Service = R.Name;
    P.InPhase = 1;
    P.LastInPhase = true;
    P.Fail.Kind = Injection::Hardware;
    P.Fail.Service = R.Name;
    P.Fail.Board = R.Board;
    P.Fail.Ready = R.Ready;
    Out.push_back(P);
  }
  return Out;
}

Expected ExpectedOutcome(const Point &P, const LifeResult &Clean) {
  Expected E;
  E.Reached = P.Fail.Kind != Injection::None && P.Fail.Kind != Injection::Hardware;
  E.Entry = Clean.Entry;
  E.Second = Clean.Second;
  E.Launch = Clean.Launch;
  E.PackageRan = Clean.PackageRan;
  E.BufferLeftWithCaller = Clean.BufferLeftWithCaller;
  E.FileIsPackage = Clean.FileIsPackage;
  E.Unload = Clean.Unload;
  E.SmmAppend = Clean.SmmAppend;
  const std::string &S = P.Service;
  const EFI_STATUS Status = P.Fail.Status;
  auto LaunchFails = [&](EFI_STATUS With, bool CallersBuffer) {
    E.Launch = With;
    E.PackageRan = false;
    E.BufferLeftWithCaller = CallersBuffer;
    E.FileIsPackage = std::nullopt;  // what stands on the volume depends on how far the write came
  };
  switch (P.Where) {
    case Phase::Load:
      if (P.Fail.Kind == Injection::Hardware) {
        // The boot goes on: a stuck SPI controller or a silent part leaves no
        // part selected, a stopped PM timer leaves the TSC unpublished, and
        // each wait gives up at its bound. An SPI fault costs each of the
        // life's two loads at most 70 ms; the calibration's bound is 2^32
        // TSC ticks (2.15 s at 2 GHz).
        E.SelectedToken = Has(S, "SPI") ? 0u : Clean.SelectedToken;
        // A part that is not identified gets no boot-script entries, though
        // the opcode registers were programmed for it.
        E.S3Replays = !Has(S, "SPI");
        E.TscPublished = !Has(S, "PM timer");
        E.MaxVirtualNs = Has(S, "SPI") ? 2 * 70'000'000ull : 10'000'000'000ull;
        break;
      }
      if ((S == "AllocatePool" && Has(P.Args, "EfiBootServicesData 8") && P.LastInPhase) ||
          S == "InstallMultipleProtocolInterfaces") {
        // The interface record or its installation: the entry fails, tears
        // down, and the next instance serves in its place.
        E.Entry = S == "AllocatePool" ? EFI_OUT_OF_RESOURCES : Status;
        E.Second = EFI_SUCCESS;
      } else if ((S == "AllocatePages" || S == "CreateEvent" || S == "RegisterProtocolNotify") && P.InPhase == 1) {
        // No boot script record, or no ready-to-lock notification: the
        // refused second instance may make the record and the table, but it
        // withdraws its notification at tear-down, so nothing closes and
        // saves the table.
        E.S3Replays = false;
      } else if (S == "AllocatePool" && Has(P.Args, "EfiACPIMemoryNVS")) {
        E.S3Replays = false;  // no lock box message buffer: nothing is saved
      } else if ((S == "LocateProtocol" && Has(P.Args, "EfiPcd")) ||
                 (S == "EfiPcd.GetNextToken" && Has(P.Args, "BootScriptSpace"))) {
        // The record token cannot be confirmed: this instance keeps no boot
        // script, and the table the refused one makes is never saved.
        E.S3Replays = false;
      } else if (S == "HandleProtocol" && P.LastInPhase) {
        // No Unload hook: the firmware cannot unload the driver.
        E.Unload = EFI_UNSUPPORTED;
        E.DriverStaysLoaded = true;
      }
      break;
    case Phase::SecondInstance:
      // Anything but finding the protocol lets the second entry go on and
      // install its own instance.
      if ((S == "LocateProtocol" && Has(P.Args, "UpdatePackageLaunch")) || S == "LocateHandleBuffer" ||
          (S == "ProtocolsPerHandle" && P.LastInPhase)) {
        E.Second = EFI_SUCCESS;
      }
      break;
    case Phase::Launch:
      if (const FileOp Op = FileOpOf(P); Op != FileOp::None) {
        switch (Op) {
          case FileOp::OpenVolume:
            LaunchFails(EFI_NOT_FOUND, true);
            break;
          case FileOp::Open:
            LaunchFails(Status, true);
            break;
          default:
            LaunchFails(Status, false);
            break;
        }
      } else if (S == "LocateHandleBuffer" && Has(P.Args, "SimpleFileSystem")) {
        LaunchFails(EFI_NOT_FOUND, true);
      } else if (S == "HandleProtocol" && P.InPhase <= 2) {
        // The volume's device path or its file system: no volume qualifies.
        LaunchFails(EFI_NOT_FOUND, true);
      } else if (S == "HandleProtocol" && P.InPhase == 3) {
        // The device's path for the image's: the bare file path loads nothing.
        LaunchFails(EFI_NOT_FOUND, false);
        E.FileIsPackage = true;
      } else if (S == "FreePool") {
        // A refused free of the package keeps the block allocated.
        E.BufferLeftWithCaller = std::nullopt;
      } else if (S == "AllocatePool" && Has(P.Args, "EfiBootServicesData 256")) {
        // The command line: the package still runs, without it.
      } else if (S == "AllocatePool") {
        // The file information for the cut, or the image's device path.
        LaunchFails(EFI_OUT_OF_RESOURCES, false);
      } else if (S == "LoadImage" || S == "StartImage") {
        LaunchFails(Status, false);
        E.FileIsPackage = true;
      }
      break;
    case Phase::ReadyToLock:
      // The notification's lookup, the lock box service, or a save it
      // makes: lock box failures are ignored, and the table is then not
      // saved where the resume finds it.
      // In SMM the same: a failed record lookup finds no table, a failed
      // message leaves a box unsaved.
      E.S3Replays = !(S == "LocateProtocol" || S == "SMM.Communicate" || S == "SMM.SmiManage" || S == "EfiPcd.Get64");
      break;
    case Phase::Unload:
      if (S == "UninstallProtocolInterface" || (S == "HandleProtocol" && Has(P.Args, "UpdatePackageLaunch"))) {
        // The protocol may still point into the image: the unload is refused.
        E.Unload = std::nullopt;
        E.DriverStaysLoaded = true;
      }
      break;
    default:
      break;
  }
  if (P.InLife == Life::SmmFirstOsS3) {
    // The SMM copy's entry at OS time needs the SMM copy loaded and a table
    // to take over; a failure that keeps it from that makes the entry fail
    // (what is checked then: an entry answered EFI_SUCCESS is replayed).
    const bool SmmService = S.rfind("SMM.", 0) == 0 || S.rfind("SmmBase2.", 0) == 0 || Has(P.Args, "SmmBase2");
    const bool PcdRecord = S == "EfiPcd.Set64" || (S == "LocateProtocol" && Has(P.Args, "Pcd"));
    if ((E.Entry && EFI_ERROR(*E.Entry)) || P.Fail.Kind == Injection::Hardware || P.Where == Phase::SecondInstance ||
        P.Where == Phase::ReadyToLock || (P.Where == Phase::Load && SmmService)) {
      E.SmmAppend = std::nullopt;
    }
    // A PCD service that fails the SMM copy's token walk leaves it without
    // its record tokens, so it has no table to take over.
    const bool PcdWalk = S == "EfiPcd.GetNextToken" || (S == "LocateProtocol" && Has(P.Args, "Pcd"));
    if (P.Where == Phase::Load && PcdWalk) E.SmmAppend = std::nullopt;
    // A lock box message refused in the SMI: the entry is not recorded.
    if (P.Where == Phase::SmmAppend && S == "SMM.SmiManage") E.SmmAppend = EFI_OUT_OF_RESOURCES;
    // The takeover is the only save here (the DXE copy was refused and
    // withdrew its notification): an SMM copy that cannot take over, or a
    // record no one can find, leaves the table unsaved.
    if ((P.Where == Phase::Load && SmmService) || (P.Where == Phase::SecondInstance && PcdRecord)) {
      E.S3Replays = false;
    }
  }
  // The driver cannot find the platform's script, so it keeps its own,
  // which the platform's boxes shadow; or the platform refused an entry.
  if (P.InLife == Life::SaveStateS3 &&
      ((S == "LocateProtocol" && Has(P.Args, "S3SaveState")) || S == "S3SaveState.Write")) {
    E.S3Replays = false;
  }
  return E;
}

const std::vector<KeptAllocation> &KeptByDesign() {
  static const std::vector<KeptAllocation> List = {
      {sim::Allocation::Pool, 8, EfiBootServicesData, 3,
       "the TSC frequency block: the configuration table points at it for as long as boot services last"},
      {sim::Allocation::Pool, 8, EfiBootServicesData, 2,
       "the launch protocol's interface record: allocated at entry and never freed"},
      {sim::Allocation::Pool, 16, EfiBootServicesData, 1,
       "the shared list head: published as a protocol for the drivers that come later (one per boot; again by an "
       "instance that cannot find the published one)"},
      {sim::Allocation::Pages, 4096, EfiACPIMemoryNVS, 1,
       "the boot script record: its address is in a PCD that every driver of the build shares (one per boot; again "
       "by an instance that cannot read or write that PCD)"},
      {sim::Allocation::Pages, 16384, EfiACPIMemoryNVS, 1,
       "the boot script table: replayed at S3 resume, never freed (one per boot record)"},
      {sim::Allocation::Pool, 80, EfiACPIMemoryNVS, 1,
       "the lock box message buffer: SMM communication needs it in memory the OS leaves alone; each instance "
       "allocates its own at load and none frees it, also after a refused entry or an unload"},
  };
  return List;
}

std::vector<std::string> CheckRun(const Point &P, const LifeResult &Clean, const LifeResult &Run) {
  std::vector<std::string> Findings;
  auto Finding = [&](const std::string &What) { Findings.push_back(What); };
  const Expected E = ExpectedOutcome(P, Clean);
  if (!Run.UndeclaredFaults.empty()) Finding("simulated firmware faults:\n" + Run.UndeclaredFaults);
  if (E.Reached && !Run.Injected) Finding("the failure was never reached");
  auto Check = [&](const char *What, std::optional<EFI_STATUS> Want, EFI_STATUS Got) {
    if (Want && *Want != Got) Finding(std::string(What) + " returned " + Hex(Got) + ", expected " + Hex(*Want));
  };
  auto CheckFlag = [&](const char *What, std::optional<bool> Want, bool Got) {
    if (Want && *Want != Got) Finding(std::string(What) + (Got ? " is true" : " is false") + ", expected otherwise");
  };
  Check("the entry", E.Entry, Run.Entry);
  Check("the second entry", E.Second, Run.Second);
  if (Run.LaunchCalled) {
    Check("LaunchPackage", E.Launch, Run.Launch);
    CheckFlag("the package ran", E.PackageRan, Run.PackageRan);
    CheckFlag("the buffer is still the caller's", E.BufferLeftWithCaller, Run.BufferLeftWithCaller);
    CheckFlag("the volume holds exactly the package", E.FileIsPackage, Run.FileIsPackage);
  } else {
    Finding("no launch protocol was served");
  }
  if (EndsInUnload(P.InLife)) Check("UnloadImage", E.Unload, Run.Unload);
  CheckFlag("the TSC frequency is published", E.TscPublished, Run.TscPublished);
  if (E.SelectedToken && *E.SelectedToken != Run.SelectedToken) {
    Finding("PcdFlashSelectedToken is " + std::to_string(Run.SelectedToken) + ", expected " +
            std::to_string(*E.SelectedToken));
  }
  if (E.MaxVirtualNs && Run.VirtualNs > *E.MaxVirtualNs) {
    Finding("the life took " + std::to_string(Run.VirtualNs) + " ns of virtual time");
  }
  // Without a boot script table (no pages, or no SPI set-up recorded) there
  // is nothing to save or replay.
  bool Table = false;
  for (const sim::Allocation &A : Run.Left) {
    Table = Table || (A.Kind == sim::Allocation::Pages && A.Type == EfiACPIMemoryNVS && A.Bytes >= 16384);
  }
  if ((P.InLife == Life::SmmBoardS3 || P.InLife == Life::SmmFirstOsS3) && E.S3Replays && !Run.S3Problems.empty() &&
      Table) {
    Finding("S3 resume: " + Run.S3Problems);
  }
  // The platform keeps the script: whatever failed, the resume runs it, and
  // it gives the SPI dwords back unless the driver could not reach it.
  if (P.InLife == Life::SaveStateS3) {
    if (!Run.S3Problems.empty()) Finding("S3 resume: " + Run.S3Problems);
    if (E.S3Replays && !Run.S3SpiLost.empty()) Finding("S3 resume left SPI dwords unset:" + Run.S3SpiLost);
  }
  if (P.InLife == Life::OsHandOff || P.InLife == Life::SmmFirstOsS3) {
    Check("ExitBootServices", EFI_SUCCESS, Run.ExitBootServices);
    Check("SetVirtualAddressMap", EFI_SUCCESS, Run.VirtualMap);
  }
  if (P.InLife == Life::SmmFirstOsS3) {
    Check("the SMM copy's entry at OS time", E.SmmAppend, Run.SmmAppend);
    // Success means kept: an entry the SMM copy was told is recorded must be
    // replayed whenever the table was saved at all.
    if (Run.SmmAppend == EFI_SUCCESS && Run.S3Problems.empty() && !Run.SmmAppendReplayed) {
      Finding("the SMM copy's entry at OS time was answered EFI_SUCCESS but the resume did not replay it");
    }
  }
  if (Run.OpenFiles != 0) Finding(std::to_string(Run.OpenFiles) + " file handles left open on the volume");
  // A package that ran was written whole and cut to its size.
  if (Run.PackageRan && !Run.FileIsPackage) Finding("a package ran that is not exactly what was handed over");

  if (!E.DriverStaysLoaded) {
    // Every leftover must be one the design keeps; a refused free keeps its block.
    unsigned Instances = 0, Serving = 0;
    for (EFI_STATUS S : {Run.Entry, Run.Second}) {
      Instances += S != EFI_LOAD_ERROR ? 1 : 0;
      Serving += S == EFI_SUCCESS ? 1 : 0;
    }
    std::vector<unsigned> Budget;
    for (const KeptAllocation &K : KeptByDesign()) {
      const unsigned Once = K.PerInstance == 3 ? (Run.TscPublished ? 1 : 0) : 1;
      Budget.push_back(K.PerInstance == 2 ? Serving : K.PerInstance == 1 ? Instances : Once);
    }
    for (const sim::Allocation &A : Run.Left) {
      bool Refused = false;
      for (uint64_t F : Run.RefusedFrees) Refused = Refused || F == A.Address;
      if (Refused) continue;
      bool Kept = false;
      for (size_t K = 0; K < KeptByDesign().size() && !Kept; K++) {
        const KeptAllocation &Row = KeptByDesign()[K];
        if (Row.Kind == A.Kind && Row.Bytes == A.Bytes && Row.Type == A.Type && Budget[K] > 0) {
          Budget[K]--;
          Kept = true;
        }
      }
      if (!Kept) {
        Finding("left allocated: " + std::string(A.Kind == sim::Allocation::Pool ? "pool " : "pages ") +
                std::to_string(A.Bytes) + " bytes of type " + std::to_string(A.Type) + " from " + A.Service + " #" +
                std::to_string(A.CallSeq));
      }
    }
  }
  return Findings;
}

}  // namespace sweep
