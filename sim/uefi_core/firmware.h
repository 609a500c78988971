// The simulated UEFI/PI firmware: system table, boot, runtime and DXE
// services, the protocol database, events and TPL, pool and pages from an
// arena below 4 GiB, images (host modules and PE files with host bindings).
// It follows the UEFI and PI specifications; where a real firmware disagrees,
// this one is wrong. One instance lives at a time: the service tables reach it
// through Firmware::Current().
//
// What the tests see besides the tables:
//   - a call log of every boot, runtime and DXE service call (name, key
//     arguments, status, TPL, whether it ran inside a notification);
//   - faults the firmware detected in its callers (TPL misuse, bad frees,
//     pool overruns, references into unloaded images, ...), never a crash;
//   - fault injection by service name and by allocation count;
//   - memory accounting by type and a leak report.
// Services that are not provided return EFI_UNSUPPORTED and appear in the
// call log with Unimplemented set.
//
// Conventions a test can rely on:
//   - log names: boot services by their member name ("LocateProtocol"),
//     runtime services "RT.<name>", DXE services "DS.<name>";
//   - at start there are two handles: #0 the firmware's own image (agent of
//     HandleProtocol) and #1 the console (ConIn/ConOut); ConIn.WaitForKey is
//     a firmware-owned event (EventInfo::FirmwareOwned);
//   - pool is 8-byte aligned, filled with 0xA5 when handed out and 0xDF when
//     freed; freed blocks wait in a quarantine before reuse;
//   - LoadImage, StartImage and UnloadImage above TPL_CALLBACK return
//     EFI_UNSUPPORTED (with a TplMisuse fault); other services called above
//     their UEFI TPL limit run normally but record a TplMisuse fault;
//   - LoadImage: EFI_LOAD_ERROR for bytes that are not a well-formed PE32+
//     image, EFI_UNSUPPORTED for a well-formed one of another machine or
//     subsystem, EFI_NOT_FOUND when the device path leads to no readable file;
//   - uninstalling or reinstalling an interface held BY_DRIVER, EXCLUSIVE or
//     BY_CHILD_CONTROLLER is refused (EFI_ACCESS_DENIED): no driver model
//     runs here that could be asked to stop; opens by other agents than the
//     holder that would need a disconnect are refused the same way;
//   - ResetSystem is recorded and returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

// Event groups and console protocols named by UEFI.
inline constexpr EFI_GUID kEventGroupExitBootServices =
    EFI_GUID_INIT(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);
inline constexpr EFI_GUID kEventGroupBeforeExitBootServices =
    EFI_GUID_INIT(0x8BE0E274, 0x3970, 0x4B44, 0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC);
inline constexpr EFI_GUID kEventGroupVirtualAddressChange =
    EFI_GUID_INIT(0x13FA7698, 0xC831, 0x49C7, 0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96);
inline constexpr EFI_GUID kEventGroupMemoryMapChange =
    EFI_GUID_INIT(0x78BEE926, 0x692F, 0x48FD, 0x9E, 0xDB, 0x01, 0x42, 0x2E, 0xF0, 0xD7, 0xAB);
inline constexpr EFI_GUID kEventGroupReadyToBoot =
    EFI_GUID_INIT(0x7CE88FB3, 0x4BD7, 0x4679, 0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B);
inline constexpr EFI_GUID kSimpleTextInProtocolGuid =
    EFI_GUID_INIT(0x387477C1, 0x69C7, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
inline constexpr EFI_GUID kSimpleTextOutProtocolGuid =
    EFI_GUID_INIT(0x387477C2, 0x69C7, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);

// EFI_HOB_TYPE_* and the handoff HOB of the PI specification.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
inline constexpr UINT16 kHobTypeHandoff = 0x0001;
inline constexpr UINT16 kHobTypeGuidExtension = 0x0004;
inline constexpr UINT16 kHobTypeEndOfHobList = 0xFFFF;

std::string GuidToString(const EFI_GUID &Guid);
bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B);

enum class FaultKind {
  TplMisuse,               // RaiseTPL below / RestoreTPL above the current TPL, a service above its
                           // TPL limit, a notify or image that returned at another TPL
  BadFree,                 // FreePool/FreePages of memory that is not a live allocation of that kind
  PoolCorruption,          // the guard bytes behind a pool block were overwritten
  DanglingReference,       // at module unload: an event, interface or table still points into it
  DeadNotify,              // an event whose notify function was in an unloaded image was signaled
  AfterExitBootServices,   // a boot or DXE service called after ExitBootServices
  ExitBootServicesNotify,  // a memory service called from an ExitBootServices notification
  NoHostBinding,           // a valid PE image was started that no test bound to a host function
  WouldBlockForever,       // WaitForEvent with nothing that could ever signal
  ModuleLoad,              // a host module could not be mapped privately or did not unmap
  CallerError,             // another misuse the firmware can see (closed event, unknown registration)
  Undecoded,               // a port or memory access that no device decodes (a window turned off, an
                           // unmapped range): on a real board a write lands elsewhere or nowhere
  AbsentPcdToken,          // a PCD token the database lacks was read, sized or written: OVMF answers
                           // an arbitrary value, or (GetSize of an Ex token) never returns
};
const char *FaultKindName(FaultKind Kind);

struct Fault {
  FaultKind Kind;
  std::string Message;
  uint64_t CallSeq;  // Seq of the innermost service call in progress, or ~0 outside any call
};

struct CallRecord {
  uint64_t Seq;         // position in the whole run; ClearCallLog does not reset it
  const char *Service;  // "AllocatePool", "RT.GetTime", "DS.Dispatch", "Reserved", ...
  std::string Args;
  EFI_STATUS Status;
  EFI_TPL Tpl;         // at the call
  uint32_t Depth;      // 0 for a call that no other service call encloses
  bool InNotify;       // made from inside an event notification function
  bool Unimplemented;  // the service is not provided (EFI_UNSUPPORTED)
  bool Injected;       // the status came from FailService/FailAllocation
  bool InSmm = false;  // made while the processor was in SMM
};

struct Allocation {
  enum Kind { Pool, Pages } Kind;
  uint64_t Address;
  uint64_t Bytes;  // requested size for pool, pages * 4096 for pages
  EFI_MEMORY_TYPE Type;
  uint64_t CallSeq;     // Seq of the service call that allocated it
  const char *Service;  // that service ("AllocatePool", "LocateHandleBuffer", ...)
};

struct MemoryUsage {
  uint64_t PoolBytes = 0, PoolBlocks = 0, Pages = 0, PageAllocations = 0;
};

struct EventInfo {
  EFI_EVENT Event;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID *NotifyContext;
  std::optional<EFI_GUID> Group;
  bool Signaled, NotifyPending, TimerArmed, Dead, FirmwareOwned;
  uint64_t TimerDueNs;
};

struct ProtocolNotifyInfo {
  EFI_GUID Protocol;
  EFI_EVENT Event;
  VOID *Registration;
  size_t NewInterfaces;  // installed since registration and not yet returned by LocateProtocol/LocateHandle
};

struct ConnectCall {
  EFI_HANDLE Controller;
  int HandleIndex;
  bool Recursive;
  bool ByFirmware;  // made by ReinstallProtocolInterface, not by a caller
};

struct ImageRun {
  EFI_HANDLE Image;
  std::string Name;
  EFI_STATUS Status;          // what StartImage returned
  bool Exited;                // ended through Exit() rather than by returning
  std::u16string ExitString;  // the string at the start of ExitData
  UINTN ExitDataSize;
  bool Unloaded;  // the firmware unloaded it afterwards
};

struct ResetRecord {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
};

// SmmDriver: a driver the SMM core loads (it needs a sim::Smm on the
// firmware); its entry and unload run in SMM.
enum class ImageKind { Application, BootServiceDriver, RuntimeDriver, SmmDriver };

// What SetMemorySpaceAttributes does with the attributes a range already has.
enum class GcdAttributeRule {
  // As OVMF measures (docs/ovmf-facts.md): a call that gives no cache-type
  // (UC, WC, WT, WB, UCE, WP) or protection (RP, XP, RO) bit keeps those the
  // range had; a call that gives any sets exactly what it is given.
  KeepsCacheAndProtection,
  // As the PI specification words it: every call sets exactly what it is given.
  AsGiven,
};

struct FirmwareOptions {
  uint64_t ArenaBytes = 128ull << 20;  // below 4 GiB
  // A second arena of as many bytes above 4 GiB, where AllocateAnyPages and
  // pool come from first, as on a board with memory above 4 GiB;
  // AllocateMaxAddress below 4 GiB still gets the low arena. false: all low.
  bool MemoryAbove4GiB = true;
  std::u16string Vendor = u"ULD Simulated Firmware";
  UINT32 FirmwareRevision = 0x00010000;
  UINT32 SystemTableRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  GcdAttributeRule GcdAttributes = GcdAttributeRule::KeepsCacheAndProtection;
};

struct ModuleOptions {
  ImageKind Kind = ImageKind::BootServiceDriver;
  EFI_HANDLE Parent = nullptr;    // nullptr: the firmware's own image
  EFI_HANDLE Device = nullptr;    // DeviceHandle of the loaded image
  std::vector<uint8_t> FilePath;  // device-path bytes with their end node; empty: a
                                  // file-path node with the module's file name
};

using HostEntry = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;
using ConnectHandler = std::function<EFI_STATUS(EFI_HANDLE Controller, bool Recursive)>;

// A small well-formed PE32+ file: DOS header, PE header, optional header with
// the given subsystem, one .text section holding Payload.
std::vector<uint8_t> BuildPeImage(UINT16 Machine, UINT16 Subsystem, const std::vector<uint8_t> &Payload);
inline constexpr UINT16 kPeMachineX64 = 0x8664;
inline constexpr UINT16 kPeSubsystemApplication = 10;
inline constexpr UINT16 kPeSubsystemBootServiceDriver = 11;
inline constexpr UINT16 kPeSubsystemRuntimeDriver = 12;

namespace detail {
struct Impl;
}

// One service call of a board-level protocol provider (PCD, SMM
// communication, lock box, variables, address conversion, HII): it gets the
// call log record, the TPL limit check, refusal after ExitBootServices (when
// BootServiceOnly) and FailService injection by its name, like the
// firmware's own services.
//
//   sim::ServiceCall Call("PCD.Get32", TPL_CALLBACK, "token=154");
//   if (Call.Refused()) return Call.Status();
//   ...
//   return Call.End(EFI_SUCCESS);
//
// A call not ended explicitly ends with EFI_SUCCESS when it goes out of scope.
class ServiceCall {
 public:
  ServiceCall(const char *Name, EFI_TPL Limit, std::string Args, bool BootServiceOnly = true);
  ~ServiceCall();
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;
  // True when the call must not run; Status() is what it returns.
  bool Refused() const { return mRefused; }
  EFI_STATUS Status() const { return mStatus; }
  void AppendArgs(const std::string &Text);
  EFI_STATUS End(EFI_STATUS Status);
  uint64_t Seq() const { return mSeq; }

 private:
  uint64_t mSeq;
  bool mRefused = false;
  bool mEnded = false;
  EFI_STATUS mStatus = EFI_SUCCESS;
};

// A protocol member run as a firmware service through ServiceCall: its table
// slot is ProviderService<decltype(&Fn)>::Call<Name, Fn>, where Name is a
// char array with static storage ("HII.NewPackageList", "File.Read"). A
// provider used with no firmware alive (a unit test of the provider alone)
// runs its members directly.
class Firmware;
bool FirmwareAlive();
template <typename F>
struct ProviderService;
template <typename... A>
struct ProviderService<EFI_STATUS(EFIAPI *)(A...)> {
  template <const char *Name, EFI_STATUS(EFIAPI *Fn)(A...), EFI_TPL Limit = TPL_CALLBACK>
  static EFI_STATUS EFIAPI Call(A... Args) {
    if (!FirmwareAlive()) {
      return Fn(Args...);
    }
    ServiceCall Record(Name, Limit, "");
    if (Record.Refused()) {
      return Record.Status();
    }
    return Record.End(Fn(Args...));
  }
};

class Firmware {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr unsigned kAlways = ~0u;

  explicit Firmware(const FirmwareOptions &Options = {});
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The live instance, or nullptr.
  static Firmware *Current();

  // ---- tables --------------------------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  EFI_DXE_SERVICES *DxeServices();
  EFI_HANDLE FirmwareImageHandle() const;  // the agent of HandleProtocol
  // Recomputes the CRC32 of the system, boot, runtime and DXE tables after a
  // test changed a member.
  void RecomputeCrcs();
  void SetSystemTableRevision(UINT32 Revision);
  // Appends a GUID extension HOB before the end HOB (the list moves; the
  // configuration table entry follows it).
  void AddGuidHob(const EFI_GUID &Guid, const void *Data, size_t Size);
  VOID *HobList() const;
  VOID *FindConfigurationTable(const EFI_GUID &Guid) const;

  // ---- console and runtime -------------------------------------------------
  const std::string &ConsoleOutput() const;  // ConOut and StdErr, as UTF-8
  void ClearConsoleOutput();
  void SetTime(const EFI_TIME &Time);
  const std::vector<ResetRecord> &Resets() const;

  // ---- call log and faults -------------------------------------------------
  const std::vector<CallRecord> &CallLog() const;
  void ClearCallLog();
  size_t IndexOf(std::string_view Service, size_t From = 0) const;  // npos when absent
  size_t Count(std::string_view Service) const;
  std::vector<CallRecord> Calls(std::string_view Service) const;
  std::vector<std::string> UnimplementedCalls() const;
  std::string FormatCallLog() const;

  const std::vector<Fault> &Faults() const;
  std::vector<Fault> FaultsOf(FaultKind Kind) const;
  void ClearFaults();
  std::string FaultReport() const;
  // For other simulated components that detect misuse of what they serve.
  void RecordFault(FaultKind Kind, std::string Message);
  // Declares that this run records at least one fault of Kind: the end-of-run
  // check accepts faults of that kind and complains when none came.
  void ExpectFault(FaultKind Kind);
  // Checks the guard bytes of every live pool block (recording PoolCorruption
  // for each overrun), then describes every fault recorded since the start
  // (ClearFaults hides none) whose kind was not declared, and every declared
  // kind that never came. Empty when the run is clean.
  std::string UndeclaredFaults();
  // Runs with UndeclaredFaults() whenever a firmware ends with a non-empty
  // one, before anything is torn down; the test suite makes it a failure.
  // Runs the end-of-run check now, once: faults recorded afterwards (while a
  // board tears down what it installed) are not checked, and memory retired
  // at ExitBootServices is accessible again for that teardown.
  void EndOfRun();
  static void SetEndOfRunCheck(std::function<void(const std::string &Report)> Check);

  // ---- fault injection ------------------------------------------------------
  // The Nth AllocatePool/AllocatePages call from now (1 = the next) fails with
  // Status. Buffers the firmware allocates for what it returns are not counted.
  void FailAllocation(unsigned Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  // Calls of Service ("LocateProtocol", "DS.Dispatch", "RT.GetTime") return
  // Status without running: the first After calls run, then Count calls fail
  // (kAlways: every later call).
  void FailService(std::string Service, EFI_STATUS Status, unsigned After = 0, unsigned Count = 1);
  void ClearInjectedFailures();

  // ---- TPL, events, time ----------------------------------------------------
  EFI_TPL CurrentTpl() const;
  // True while SMM code runs (an SMM image's entry, an SMI handler, an SMM
  // notification); see sim/services/smm.h.
  bool InSmm() const;
  std::vector<EventInfo> LiveEvents() const;  // creation order; firmware-owned ones flagged
  // Lets virtual time pass: armed timers fire in order of their due time, each
  // signaling its event (notifications above the current TPL run at once).
  void AdvanceTime(uint64_t Nanoseconds);
  uint64_t NowNs() const;
  // Called with the new time whenever virtual time moves (AdvanceTime, Stall,
  // WaitForEvent), so other clocks can follow.
  void AddTimeListener(std::function<void(uint64_t NowNs)> Listener);
  // GetMemoryMap + ExitBootServices(firmware image, the current key). On
  // success boot-services and loader memory (the boot services table among
  // it) is made inaccessible: a later use stops the test with an
  // AfterExitBootServices message (under AddressSanitizer, a use-after-poison
  // report).
  EFI_STATUS ExitBootServicesNow();
  bool BootServicesExited() const;
  // SetVirtualAddressMap with every runtime range of the memory map at
  // physical address + Offset (after ExitBootServicesNow).
  EFI_STATUS SignalVirtualAddressChange(uint64_t Offset);
  bool VirtualMode() const;

  // ---- protocol database -----------------------------------------------------
  std::vector<EFI_HANDLE> Handles() const;                              // live handles, creation order
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;  // LocateHandle ByProtocol order
  int HandleIndex(EFI_HANDLE Handle) const;                             // creation index, -1 if never a handle
  bool IsHandleAlive(EFI_HANDLE Handle) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;  // installation order
  VOID *InterfaceOf(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // OpenProtocol/CloseProtocol on behalf of a consumer, without a log record.
  EFI_STATUS OpenBy(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, UINT32 Attributes,
                    EFI_HANDLE Controller = nullptr, VOID **Interface = nullptr);
  EFI_STATUS CloseBy(EFI_HANDLE Handle, const EFI_GUID &Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller = nullptr);
  // A new handle carrying a private protocol, usable as an agent or controller.
  EFI_HANDLE NewAgentHandle();
  std::vector<ProtocolNotifyInfo> ProtocolNotifies() const;
  void RegisterGuidName(const EFI_GUID &Guid, std::string Name);
  std::string GuidName(const EFI_GUID &Guid) const;

  // ---- ConnectController and DXE Dispatch --------------------------------------
  // Runs for every ConnectController on a valid handle; its status is returned.
  // Without a handler ConnectController returns EFI_NOT_FOUND (no driver).
  void SetConnectHandler(ConnectHandler Handler);
  const std::vector<ConnectCall> &ConnectCalls() const;
  // Dispatch returns EFI_SUCCESS Rounds times (running Each first, which may
  // install handles), then EFI_NOT_FOUND.
  void SetDispatchWork(unsigned Rounds, std::function<void(unsigned Round)> Each = {});

  // ---- memory -------------------------------------------------------------------
  MemoryUsage Usage(EFI_MEMORY_TYPE Type) const;  // allocations of callers, not the firmware's own
  MemoryUsage TotalUsage() const;
  std::vector<Allocation> LiveAllocations() const;
  std::string LeakReport() const;  // empty when nothing is live
  bool IsLivePool(const void *Buffer) const;
  uint64_t ArenaBase() const;  // the arena below 4 GiB
  uint64_t ArenaBytes() const;
  uint64_t HighArenaBase() const;  // the arena above 4 GiB; 0 without FirmwareOptions::MemoryAbove4GiB
  uint64_t HighArenaBytes() const;
  std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() const;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> MemorySpaceMap() const;

  // ---- images -------------------------------------------------------------------
  // Maps a private copy of a host module (.so exporting UldHostModuleEntry) as
  // a new image: its own data, the loaded-image protocols on a new handle.
  //   EFI_LOAD_ERROR     the module cannot be copied, mapped or has no entry
  //   EFI_INVALID_PARAMETER  ImageHandle is NULL or a handle in Options is not
  EFI_STATUS LoadDriverModule(const std::string &SoPath, EFI_HANDLE *ImageHandle, const ModuleOptions &Options = {});
  // An exported symbol of a loaded module image's own copy (host entry points
  // that stand for code the image runs on its own, such as its SMM code at OS
  // time); nullptr for an image that is no module or has no such symbol.
  void *ModuleSymbol(EFI_HANDLE ImageHandle, const char *Name) const;
  // The host function that runs when a PE file with exactly these bytes is
  // started (key: SHA-256 of the content and its size).
  void BindHostImage(const std::vector<uint8_t> &FileBytes, HostEntry Entry);
  void BindHostImage(const std::vector<uint8_t> &FileBytes, EFI_IMAGE_ENTRY_POINT Entry);
  // From now on LoadImage refuses the PE images Which accepts (all when
  // empty), as Secure Boot does with images that do not verify:
  //   EFI_SECURITY_VIOLATION  the image is loaded and its handle returned, but
  //                           StartImage refuses it with the same status; the
  //                           caller must UnloadImage it (a refused image still
  //                           loaded at the end of the run is a fault);
  //   EFI_ACCESS_DENIED       nothing is loaded and no handle returned (what
  //                           OVMF's Secure Boot build answers for an unsigned
  //                           image).
  // Images mapped with LoadDriverModule are never refused.
  void RefuseImages(EFI_STATUS Status, std::function<bool(const std::vector<uint8_t> &Bytes)> Which = {});
  void AcceptImages();
  std::vector<EFI_HANDLE> LoadedImages() const;  // not yet unloaded, load order
  const std::vector<ImageRun> &ImageRuns() const;

  detail::Impl &Internals() { return *mImpl; }

 private:
  std::unique_ptr<detail::Impl> mImpl;
};

}  // namespace sim
