#include "sweep/driver_life.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "launch/launch_package.h"
#include "platform/host/sim_bus_access.h"
#include "sim/services/address_conversion.h"
#include "uefi/protocol/smm.h"
#include "update_launch.h"
#ifdef ULD_SWEEP_HAS_S3
#include "sim/services/lock_box.h"
#include "sim/services/s3_resume.h"
#include "sim/devices/sim_bus.h"
#include "sim/services/smm.h"
#include "sim/services/smm_communication.h"
#endif

namespace sweep {

namespace {

constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
constexpr EFI_GUID kDxeSmmReadyToLock = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
constexpr EFI_STATUS kPackageStatus = EFIERR(0x5A5A);
constexpr EFI_GUID kTscFrequencyGuid =
    EFI_GUID_INIT(0xDBA6A7E3, 0xBB57, 0x4BE7, 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87);
constexpr uint64_t kVirtualOffset = 0xFFFF800000000000ull;

std::string Hex(uint64_t V) {
  std::ostringstream S;
  S << "0x" << std::hex << V;
  return S.str();
}

// The sequence number the next logged call is expected to get. An empty log gives 0, so a value
// read just after ClearCallLog does not continue the old numbering.
uint64_t NextSeq(sim::Firmware &Fw) { return Fw.CallLog().empty() ? 0 : Fw.CallLog().back().Seq + 1; }

// Services through which the firmware runs notification functions of the
// caller's events before it returns.
bool Dispatches(std::string_view Service) {
  return Service == "SignalEvent" || Service == "RestoreTPL" || Service == "InstallProtocolInterface" ||
         Service == "InstallMultipleProtocolInterfaces" || Service == "ReinstallProtocolInterface" ||
         Service == "UninstallProtocolInterface" || Service == "UninstallMultipleProtocolInterfaces" ||
         Service == "CloseEvent";
}

}  // namespace

const char *PhaseName(Phase P) {
  switch (P) {
    case Phase::Load:
      return "load";
    case Phase::SecondInstance:
      return "second-instance";
    case Phase::Launch:
      return "launch";
    case Phase::ReadyToLock:
      return "ready-to-lock";
    case Phase::S3:
      return "s3";
    case Phase::ExitBootServices:
      return "exit-boot-services";
    case Phase::VirtualAddressMap:
      return "virtual-address-map";
    case Phase::SmmAppend:
      return "smm-append";
    case Phase::Unload:
      return "unload";
  }
  return "?";
}

const char *FileOpName(FileOp Op) {
  switch (Op) {
    case FileOp::None:
      return "none";
    case FileOp::OpenVolume:
      return "OpenVolume";
    case FileOp::Open:
      return "Open";
    case FileOp::Write:
      return "Write";
    case FileOp::GetInfo:
      return "GetInfo";
    case FileOp::SetInfo:
      return "SetInfo";
  }
  return "?";
}

std::string Injection::Describe() const {
  switch (Kind) {
    case None:
      return "clean";
    case Call:
      // After counts the calls that succeed first, while the text gives the ordinal of the failing
      // one: After = 2 prints "#3".
      return Service + " #" + std::to_string(After + 1) + " -> " + Hex(Status);
    case Allocation:
      return "allocation #" + std::to_string(After + 1) + " -> out of resources";
    case File:
      return std::string("File.") + FileOpName(Op) + " -> " + Hex(Status);
    case Hardware:
      return "hardware: " + Service;
  }
  return "?";
}

const char *LifeName(Life Kind) {
  switch (Kind) {
    case Life::Unload:
      return "unload-life";
    case Life::OsHandOff:
      return "os-life";
    case Life::SmmBoardUnload:
      return "smm-board-life";
    case Life::SmmBoardS3:
      return "s3-life";
    case Life::SmmFirstOsS3:
      return "smm-first-life";
    case Life::SaveStateS3:
      return "save-state-life";
  }
  return "?";
}

LifeResult RunLife(Life Kind, const Injection &Fail) {
  LifeResult R;
  sim::BoardOptions Options;
  Options.smm = Kind == Life::SmmBoardUnload || WithLockBox(Kind);
  Options.s3_save_state = Kind == Life::SaveStateS3;
  // The TSC calibration spins about 1 ms of virtual time; at 1 us a pause it
  // takes a thousand turns instead of a hundred thousand, which is what a
  // thousand runs can afford.
  Options.pause_ns = 1'000;
  if (Fail.Kind == Injection::Hardware && Fail.Board) {
    Fail.Board(Options);
  }
  sim::Board Board(Options);
  if (Fail.Kind == Injection::Hardware && Fail.Ready) {
    Fail.Ready(Board);
  }
  sim::Firmware &Fw = Board.Fw();
  EFI_BOOT_SERVICES *Bs = Board.Bs();
  Fw.RegisterGuidName(kLaunchGuid, "UpdatePackageLaunch");
  sim::AddressConversion Conversion;
  Conversion.Install(Bs);
  sim::Volume &Volume = Board.AddMarkedVolume();
#ifdef ULD_SWEEP_HAS_S3
  // The platform's lock box behind SMM communication, its lock sequence and
  // its S3 resume.
  sim::LockBoxHandler LockBox(sim::FirmwareRam(Fw));
  sim::SmmCommunication Communication(Fw, LockBox, Board.SmmCore());
  sim::SmmLockSequence Lock(Fw, LockBox, Communication, Board.SmmCore());
  sim::S3Platform Platform(Board.Machine(), LockBox, sim::FirmwareRam(Fw));
  if (WithLockBox(Kind)) Communication.Install();
  Platform.AddPowerOnReset([&Board] { Board.Spi().Reset(); });
  // The register the SMM copy's entry at OS time writes, back at 0 after
  // the power-on reset.
  auto SmmTarget = std::make_shared<sim::MemoryRegion>(0x100, 0, true);
  Board.Machine().MapMmio(kSmmAppendAddress & ~uint64_t{0xFF}, 0x100, SmmTarget);
  Platform.AddPowerOnReset([&] { std::fill(SmmTarget->Bytes().begin(), SmmTarget->Bytes().end(), 0); });
#else
#endif
  // An older, longer package: the cut to the new one's size runs too.
  Volume.PutFile("\\biosupdatepkg.efi", std::vector<uint8_t>(4096, 0xEE));

  const std::vector<uint8_t> Package =
      sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {'s', 'w', 'e', 'e', 'p'});
  bool Ran = false;
  Fw.BindHostImage(Package, [&Ran](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    Ran = true;
    return kPackageStatus;
  });
  VOID *Buffer = nullptr;
  Bs->AllocatePool(EfiBootServicesData, Package.size(), &Buffer);
  std::memcpy(Buffer, Package.data(), Package.size());
  const uint64_t BufferAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Buffer));

  // Everything from here on is the life; the counts of the injection start here.
  const uint64_t LifeStart = NextSeq(Fw);
  Fw.ClearCallLog();
  switch (Fail.Kind) {
    case Injection::Call:
      Fw.FailService(Fail.Service, Fail.Status, Fail.After, 1);
      break;
    case Injection::Allocation:
      Fw.FailAllocation(Fail.After + 1, EFI_OUT_OF_RESOURCES);
      break;
    case Injection::File:
      switch (Fail.Op) {
        case FileOp::OpenVolume:
          Volume.FailOpenVolume(Fail.Status);
          break;
        case FileOp::Open:
          Volume.FailOpen(Fail.Status);
          break;
        case FileOp::Write:
          Volume.FailWriteAfter(0, Fail.Status);
          break;
        case FileOp::GetInfo:
          Volume.FailGetInfo(Fail.Status);
          break;
        case FileOp::SetInfo:
          Volume.FailSetInfo(Fail.Status);
          break;
        case FileOp::None:
          break;
      }
      break;
    default:
      break;
  }
  Volume.ResetCalls();

  auto Window = [&](Phase P, bool Direct, auto &&Body) -> void {
    const uint64_t First = NextSeq(Fw);
    Body();
    R.Windows.push_back({P, First, NextSeq(Fw), Direct});
  };
  auto LoadInstance = [&](EFI_HANDLE *Image, sim::ImageKind As = sim::ImageKind::RuntimeDriver) -> EFI_STATUS {
    sim::ModuleOptions Module;
    Module.Kind = As;
    if (EFI_ERROR(Fw.LoadDriverModule(ULD_DRIVER_MODULE_PATH, Image, Module))) {
      return EFI_LOAD_ERROR;
    }
    return Bs->StartImage(*Image, nullptr, nullptr);
  };

  EFI_HANDLE First = nullptr, Second = nullptr;
  Window(Phase::Load, false, [&] {
    R.Entry =
        LoadInstance(&First, Kind == Life::SmmFirstOsS3 ? sim::ImageKind::SmmDriver : sim::ImageKind::RuntimeDriver);
  });
  Window(Phase::SecondInstance, false, [&] { R.Second = LoadInstance(&Second); });

  // Found the way a component finds it, with no service call of the
  // harness's own that an injected failure could hit.
  const auto Servers = Fw.HandlesWith(kLaunchGuid);
  if (!Servers.empty()) {
    auto *Launch = static_cast<UPDATE_PACKAGE_LAUNCH_INTERFACE *>(Fw.InterfaceOf(Servers[0], kLaunchGuid));
    static CHAR16 LaunchOptions[] = u"-f";
    R.LaunchCalled = true;
    Window(Phase::Launch, true, [&] { R.Launch = Launch->LaunchPackage(Buffer, Package.size(), LaunchOptions); });
    if (Fw.CurrentTpl() != TPL_APPLICATION) {
      Bs->RestoreTPL(TPL_APPLICATION);
    }
  }
  R.PackageRan = Ran;
  auto Written = Volume.File("\\biosupdatepkg.efi");
  R.FileIsPackage = Written && *Written == Package;
  R.BufferLeftWithCaller = Fw.IsLivePool(Buffer);
  R.OpenFiles = Volume.OpenHandleCount();
  if (R.BufferLeftWithCaller) {
    Bs->FreePool(Buffer);
  }

  Window(Phase::ReadyToLock, false, [&] {
#ifdef ULD_SWEEP_HAS_S3
    if (WithLockBox(Kind)) {
      // The platform that keeps the script saves it at its end of DXE.
      if (Board.SaveState() != nullptr) Board.SaveState()->SaveToLockBox(LockBox);
      Lock.ReadyToLock();
      return;
    }
#endif
    EFI_HANDLE Handle = nullptr;
    Bs->InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&kDxeSmmReadyToLock), EFI_NATIVE_INTERFACE, nullptr);
  });
#ifdef ULD_SWEEP_HAS_S3
  auto SuspendAndResume = [&] {
    Window(Phase::S3, false, [&] {
      constexpr uint64_t SpiDwords[] = {0xFED1F890, 0xFED1F894, 0xFED1F898, 0xFED1F89C, 0xFED1F8C4, 0xFED1F8C8};
      // The sweep's own look at the registers: on a board whose SPI block
      // does not decode, these reads are not the driver's fault.
      auto ReadDword = [&](uint64_t Address) {
        Board.Machine().AllowUndecoded(true);
        const uint64_t V = Board.Machine().Access(UldBusMmioRead, Address, 4, 0);
        Board.Machine().AllowUndecoded(false);
        return V;
      };
      uint64_t Before[6];
      for (size_t I = 0; I < 6; I++) Before[I] = ReadDword(SpiDwords[I]);
      Platform.Suspend();
      const sim::ResumeReport Report = Platform.Resume();
      for (const std::string &Problem : Report.Problems) R.S3Problems += Problem + "\n";
      if (!Report.Terminated) R.S3Problems += "not terminated\n";
      R.SmmAppendReplayed = SmmTarget->Read(kSmmAppendAddress & 0xFF, 4) == kSmmAppendValue;
      for (size_t I = 0; I < 6; I++) {
        if (ReadDword(SpiDwords[I]) != Before[I]) {
          R.S3SpiLost.append(1, ' ').append(Hex(SpiDwords[I]));
        }
      }
    });
  };
  if (GoesThroughS3(Kind)) SuspendAndResume();
#endif

  auto Snapshot = [&] {
    for (const sim::Allocation &A : Fw.LiveAllocations()) {
      if (A.CallSeq >= LifeStart && A.Address != BufferAddress) {
        R.Left.push_back(A);
      }
    }
  };
  if (EndsInUnload(Kind)) {
    Window(Phase::Unload, false, [&] {
      for (EFI_HANDLE Image : {First, Second}) {
        if (Image != nullptr && Fw.IsHandleAlive(Image)) {
          const EFI_STATUS S = Bs->UnloadImage(Image);
          R.Unload = EFI_ERROR(R.Unload) ? R.Unload : S;
        }
      }
    });
    Snapshot();
  } else {
    Snapshot();
    Window(Phase::ExitBootServices, false, [&] { R.ExitBootServices = Fw.ExitBootServicesNow(); });
    if (Kind == Life::OsHandOff) {
      Window(Phase::VirtualAddressMap, false, [&] { R.VirtualMap = Fw.SignalVirtualAddressChange(kVirtualOffset); });
    }
#ifdef ULD_SWEEP_HAS_S3
    if (Kind == Life::SmmFirstOsS3) {
      // The SMM copy's own code, in an SMI at OS time.
      using RecordFn = EFI_STATUS (*)(UINT32, UINT64, UINTN, const VOID *);
      auto Record =
          reinterpret_cast<RecordFn>(First != nullptr ? Fw.ModuleSymbol(First, "UldHostRecordMemoryWrite") : nullptr);
      if (Record != nullptr) {
        Window(Phase::SmmAppend, true, [&] {
          sim::Smm::Scope InSmm;
          const UINT32 Value = kSmmAppendValue;
          R.SmmAppend = Record(2, kSmmAppendAddress, 1, &Value);
        });
      }
      SuspendAndResume();
    }
#endif
  }

  R.Log = Fw.CallLog();
  for (const sim::CallRecord &C : R.Log) {
    R.Injected = R.Injected || C.Injected;
    if (C.Injected && (std::strcmp(C.Service, "FreePool") == 0 || std::strcmp(C.Service, "FreePages") == 0)) {
      R.RefusedFrees.push_back(std::strtoull(C.Args.c_str(), nullptr, 16));
    }
  }
  if (Fail.Kind == Injection::File) {
    const sim::Volume::CallCounts &Calls = Volume.Calls();
    const unsigned Made[] = {0, Calls.OpenVolume, Calls.Open, Calls.Write, Calls.GetInfo, Calls.SetInfo};
    R.Injected = Made[static_cast<int>(Fail.Op)] > 0;
  }
  if (Fail.Kind == Injection::Hardware) {
    R.Injected = true;
  }
  R.VirtualNs = Fw.NowNs();
  if (auto Token = Board.Pcd().Number(nullptr, 154)) R.SelectedToken = static_cast<uint32_t>(*Token);
  R.TscPublished = Fw.FindConfigurationTable(kTscFrequencyGuid) != nullptr;
  // The end-of-run check runs when the board goes; the sweep reports the
  // same findings against the point that caused them.
  R.UndeclaredFaults = Fw.UndeclaredFaults();
  return R;
}

std::vector<DriverCall> DriverCalls(const LifeResult &Life) {
  std::vector<DriverCall> Out;
  std::vector<bool> IsDriver(Life.Log.size(), false);
  std::vector<size_t> Open;  // index of the innermost record at each depth
  for (size_t I = 0; I < Life.Log.size(); I++) {
    const sim::CallRecord &C = Life.Log[I];
    // Cuts the stack back to the callers of this record, leaving its parent last. For depths 0, 1,
    // 2, 1 the fourth record shrinks it to one entry, the first record. This needs a caller logged
    // ahead of the calls nested in it.
    Open.resize(C.Depth);
    const PhaseWindow *W = nullptr;
    for (const PhaseWindow &Candidate : Life.Windows) {
      if (C.Seq >= Candidate.FirstSeq && C.Seq < Candidate.EndSeq) W = &Candidate;
    }
    bool Driver = false;
    if (W != nullptr && W->Which != Phase::VirtualAddressMap) {
      // At SetVirtualAddressMap only the board's conversion service runs.
      if (C.Depth == 0) {
        Driver = W->Direct;
      } else if (!Open.empty()) {
        const size_t Parent = Open.back();
        // In an indirect window a depth 0 record is the harness calling the firmware, for example
        // StartImage, so calls directly below it are taken as the driver's.
        const bool ParentIsHarness = Life.Log[Parent].Depth == 0 && !W->Direct;
        // Deeper calls count only when made in a notification that a driver call dispatched. Those
        // the package makes under the driver's StartImage stay out, because Dispatches does not
        // list that service.
        Driver = ParentIsHarness || (IsDriver[Parent] && C.InNotify && Dispatches(Life.Log[Parent].Service));
      }
    }
    IsDriver[I] = Driver;
    if (Driver) Out.push_back({I, W->Which});
    // Records that are not the driver's are pushed too, or the stack positions would no longer
    // match the depths.
    Open.push_back(I);
  }
  return Out;
}

}  // namespace sweep
