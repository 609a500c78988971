// Private state of sim::Firmware, shared by its source files. Services start
// with a sim::ServiceCall (call log, TPL limit, refusal after ExitBootServices,
// injected failures) and end through it.
#pragma once

#include <array>
#include <csetjmp>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "sim/uefi_core/firmware.h"
#include "sim/uefi_core/protocol_database.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(SIM_ASAN)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim::detail {

constexpr uint64_t kPageBytes = EFI_PAGE_SIZE;
constexpr uint8_t kFreshByte = 0xA5;  // allocated, not yet written: nobody may rely on zeroed memory
constexpr uint8_t kFreedByte = 0xDF;
constexpr uint8_t kGuardByte = 0xFD;
constexpr uint64_t kNoCall = ~0ull;

struct Event {
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  bool InGroup = false;
  EFI_GUID Group{};
  bool Signaled = false;
  bool Queued = false;
  bool Closed = false;
  bool Dead = false;
  bool FirmwareOwned = false;
  bool TimerArmed = false;
  bool Periodic = false;
  uint64_t DueNs = 0;
  uint64_t PeriodNs = 0;
  std::string DeadReason;
};

struct Image {
  Handle *H = nullptr;
  std::string Name;
  UINT16 Subsystem = kPeSubsystemBootServiceDriver;
  bool FromModule = false;
  bool Started = false;
  bool Running = false;
  bool Unloaded = false;
  EFI_LOADED_IMAGE_PROTOCOL *Info = nullptr;     // firmware-owned pool
  EFI_DEVICE_PATH_PROTOCOL *FilePath = nullptr;  // firmware-owned pool
  EFI_DEVICE_PATH_PROTOCOL *LoadedPath = nullptr;
  EFI_IMAGE_ENTRY_POINT Entry = nullptr;
  std::string Key;       // host binding key of a PE image
  bool Refused = false;  // loaded with EFI_SECURITY_VIOLATION: never started
  bool Smm = false;      // its entry and unload run in SMM
  void *Dl = nullptr;
  std::string TempPath;
  uintptr_t Base = 0;
  uint64_t Size = 0;
  uint64_t PagesBase = 0, Pages = 0;
  std::jmp_buf *ExitJump = nullptr;
  EFI_STATUS ExitStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

struct PageRun {
  uint64_t Pages;
  EFI_MEMORY_TYPE Type;
  uint64_t Seq;
  const char *Service;
  bool Internal;
  bool Chunk;  // holds pool blocks
};

struct PoolChunk {
  uint64_t Bytes;
  EFI_MEMORY_TYPE Type;
  std::map<uint64_t, uint64_t> Free;  // offset -> bytes
  uint64_t Spans = 0;                 // blocks and quarantined blocks in it
  bool Dedicated = false;             // one large block on pages of its own
};

struct PoolBlock {
  uint64_t Size;
  uint64_t Span;
  EFI_MEMORY_TYPE Type;
  uint64_t Seq;
  const char *Service;
  bool Internal;
  uint64_t Chunk;
};

struct GcdEntry {
  uint64_t Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE Type;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

struct ServiceFailure {
  std::string Name;
  EFI_STATUS Status;
  unsigned Skip;
  unsigned Count;
};

// The firmware's state, one object per area; Impl owns one of each and the
// services of every area reach the others through it.
struct TableState {
  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_RUNTIME_SERVICES *Rt = nullptr;
  EFI_DXE_SERVICES *Ds = nullptr;
  CHAR16 *Vendor = nullptr;
  VOID *Hob = nullptr;
  std::vector<uint8_t> GuidHobs;
  UINTN ConfigCapacity = 0;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut{};
  SIMPLE_TEXT_OUTPUT_MODE ConOutMode{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn{};
  std::string Console;
  EFI_HANDLE CoreImage = nullptr;
  EFI_HANDLE ConsoleHandle = nullptr;
  EFI_TIME Time{};
  std::vector<ResetRecord> ResetList;
  uint64_t MonotonicCount = 0;
};

struct CallLogState {
  std::vector<CallRecord> Log;
  uint64_t NextSeq = 0;
  uint64_t LogBase = 0;  // Seq of Log[0]
  std::vector<uint64_t> Active;
  std::vector<Fault> FaultList;
  std::vector<Fault> FaultHistory;  // every fault since the start, for the end-of-run check
  std::vector<FaultKind> ExpectedFaults;
  bool RunEnded = false;
  std::vector<ServiceFailure> Failures;
  unsigned AllocCountdown = 0;
  EFI_STATUS AllocStatus = EFI_OUT_OF_RESOURCES;
  std::map<EFI_GUID, std::string, GuidLess> GuidNames;
};

struct EventState {
  EFI_TPL Tpl = TPL_APPLICATION;
  unsigned NotifyDepth = 0;
  std::vector<std::unique_ptr<Event>> Events;
  std::unordered_map<const void *, Event *> EventByPtr;
  std::array<std::deque<Event *>, TPL_HIGH_LEVEL + 1> Pending;
  uint64_t Now = 0;
  std::vector<std::function<void(uint64_t)>> TimeListeners;
  bool Exited = false;
  bool InExitNotify = false;
  bool BeforeExitSignaled = false;
  bool Virtual = false;
  bool InSetVirtual = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> VirtualMap;
};

struct ProtocolState {
  ProtocolDatabase Db;
  ConnectHandler OnConnect;
  std::vector<ConnectCall> Connects;
  unsigned DispatchLeft = 0;
  unsigned DispatchDone = 0;
  bool Dispatching = false;
  std::function<void(unsigned)> DispatchEach;
};

struct MemoryState {
  uint8_t *Arena = nullptr;
  uint64_t ArenaBase = 0, ArenaBytes = 0;
  uint8_t *HighArena = nullptr;
  uint64_t HighBase = 0, HighBytes = 0;
  std::map<uint64_t, uint64_t> FreeRuns;  // base -> pages
  std::map<uint64_t, PageRun> PageRuns;
  std::map<uint64_t, PoolChunk> Chunks;
  std::map<uint64_t, PoolBlock> Blocks;
  std::deque<std::pair<uint64_t, PoolBlock>> Quarantine;
  std::map<uint64_t, uint64_t> Quarantined;  // address -> span
  uint64_t QuarantineBytes = 0;
  UINTN MapKey = 1;
  std::map<uint64_t, GcdEntry> Gcd;

  std::set<uint64_t> GuardReported;  // live blocks whose overrun is already recorded
  bool Retired = false;              // boot-services and loader memory given up at ExitBootServices
};

struct ImageState {
  std::vector<std::unique_ptr<Image>> ImageList;
  std::unordered_map<const void *, Image *> ImageByHandle;
  std::vector<Image *> Running;
  std::map<std::string, HostEntry> Bindings;
  EFI_STATUS RefuseStatus = EFI_SUCCESS;
  std::function<bool(const std::vector<uint8_t> &)> RefuseWhich;
  std::vector<ImageRun> Runs;
};

struct SmmState {
  void *SmmDomain = nullptr;  // the sim::Smm serving this firmware, if any
  // Withdraws (as faults) SMM handlers, notifications and interfaces that
  // point into [Low, High) of an image going away.
  std::function<void(uintptr_t Low, uintptr_t High, const std::string &Where)> SmmScan;
  unsigned SmmDepth = 0;   // > 0 while SMM code runs
  bool SmmLocked = false;  // SMM ready-to-lock done: SMM code may no longer call out of SMRAM
};

struct Impl : SmmState, TableState, CallLogState, EventState, ProtocolState, MemoryState, ImageState {
  explicit Impl(Firmware *Owner, const FirmwareOptions &Options);
  ~Impl();

  Firmware *Owner;
  FirmwareOptions Options;

  // ---- tables (firmware_tables.cpp) ----
  void BuildTables();
  void RebuildHobList();
  void UpdateCrc(EFI_TABLE_HEADER *Header);
  void RecomputeCrcs();
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table);

  // ---- call log, faults, injection (firmware_core.cpp) ----
  uint64_t Begin(const char *Service, EFI_TPL Limit, std::string Args);
  // True when the call must not run: boot services are gone or a failure is
  // injected; *Status is what it returns.
  bool Refused(uint64_t Seq, const char *Service, EFI_STATUS *Status, bool BootService = true);
  EFI_STATUS End(uint64_t Seq, EFI_STATUS Status);
  void MarkInjected(uint64_t Seq);
  void AppendArgs(uint64_t Seq, const std::string &Text);
  EFI_STATUS Unimplemented(const char *Service);
  CallRecord *Record(uint64_t Seq);
  uint64_t CurrentSeq() const { return Active.empty() ? kNoCall : Active.back(); }
  const char *CurrentService();
  void AddFault(FaultKind Kind, std::string Message);
  // Consumes one AllocatePool/AllocatePages call for FailAllocation.
  bool AllocationFails(EFI_STATUS *Status);

  std::string Name(const EFI_GUID *Guid) const;
  std::string Name(EFI_HANDLE Handle) const;
  static std::string Hex(uint64_t Value);

  // ---- TPL and events (firmware_events.cpp) ----
  Event *FindEvent(EFI_EVENT Ev, const char *Service);
  EFI_TPL RaiseTpl(EFI_TPL New);
  void RestoreTpl(EFI_TPL Old);
  void DispatchAbove(EFI_TPL Level);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                         const EFI_GUID *Group, EFI_EVENT *Out, bool FirmwareOwned = false);
  void Signal(Event *E);  // the event and its group; no dispatch
  void SignalGroup(const EFI_GUID &Group);
  EFI_STATUS SignalEvent(EFI_EVENT Ev);
  EFI_STATUS CloseEvent(EFI_EVENT Ev);
  EFI_STATUS CheckEvent(EFI_EVENT Ev);
  EFI_STATUS WaitForEvent(UINTN Count, EFI_EVENT *List, UINTN *Index);
  EFI_STATUS SetTimer(EFI_EVENT Ev, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  void AdvanceTime(uint64_t Ns);
  bool NextTimerDue(uint64_t *Due) const;
  EFI_STATUS ExitBootServices(EFI_HANDLE Image, UINTN MapKey);
  EFI_STATUS SetVirtualAddressMap(UINTN MapSize, UINTN DescriptorSize, UINT32 Version, EFI_MEMORY_DESCRIPTOR *Map);
  EFI_STATUS ConvertPointer(UINTN Disposition, VOID **Address);
  void Unqueue(Event *E);

  // ---- protocol database (firmware_protocols.cpp) ----
  Handle *FindHandle(EFI_HANDLE H) const { return Db.FindHandle(H); }  // live handles only
  Handle *NewHandle() { return Db.NewHandle(); }
  ProtocolEntry *Entry(const EFI_GUID &Guid, bool Create) { return Db.Entry(Guid, Create); }
  Interface *FindInterface(Handle *H, const EFI_GUID &Guid) const { return Db.FindInterface(H, Guid); }
  EFI_STATUS InstallOne(EFI_HANDLE *UserHandle, const EFI_GUID *Guid, VOID *Pointer, Interface **Added,
                        bool *CreatedHandle) {
    return Db.InstallOne(UserHandle, Guid, Pointer, Added, CreatedHandle);
  }
  void NotifyInstalled(Interface *I);  // signals the registrations' events
  void RemoveInterface(Interface *I) { Db.RemoveInterface(I); }
  bool HeldByDriver(const Interface *I) const { return Db.HeldByDriver(I); }
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Guid, EFI_INTERFACE_TYPE Type, VOID *Pointer);
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Pointer);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Old, VOID *New);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Out, EFI_HANDLE Agent, EFI_HANDLE Controller,
                          UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Buffer, UINTN *Count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Ev, VOID **Registration);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, bool Consume,
                    std::vector<EFI_HANDLE> *Out) {
    return Db.Search(Type, Guid, Key, Consume, Out);
  }
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Size,
                          EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, VOID *Key, UINTN *Count,
                                EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID *Guid, VOID *Registration, VOID **Out);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path, EFI_HANDLE *Device);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, bool Recursive, bool ByFirmware);
  EFI_STATUS Dispatch();
  void DropRegistrationsOf(Event *E) { Db.DropRegistrationsOf(E); }

  // ---- memory (firmware_memory.cpp) ----
  void MapArena();
  void UnmapArena();
  bool InArena(uint64_t Address, uint64_t Bytes) const;
  bool TakePages(EFI_ALLOCATE_TYPE Type, uint64_t Pages, uint64_t *Address);
  void ReturnPages(uint64_t Address, uint64_t Pages);
  void MapChanged();
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory,
                           bool Internal, bool CountsForInjection);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages, bool Internal);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, bool CountsForInjection);
  EFI_STATUS FreePool(VOID *Buffer);
  // Firmware-owned pool (tables, loaded-image records); never reported as leaks.
  VOID *InternalPool(EFI_MEMORY_TYPE Type, UINTN Size);
  // Pool handed to a caller on behalf of the service in progress.
  VOID *CallerPool(UINTN Size);
  void FreeInternal(VOID *Buffer);
  VOID *CarvePool(EFI_MEMORY_TYPE Type, uint64_t Size, bool Internal);
  void ReleaseSpan(uint64_t Address, const PoolBlock &B);
  void RecycleSpan(uint64_t Address, const PoolBlock &B);
  std::string DescribeAddress(uint64_t Address) const;
  // Records PoolCorruption for every live block whose guard bytes changed
  // (each block once).
  void CheckLiveGuards();
  // At ExitBootServices: boot-services and loader memory is made
  // inaccessible (mprotect, or the sanitizer's poison), so a later use faults
  // at once.
  void RetireBootMemory();
  // Gives that memory back to the firmware's own teardown.
  void RestoreBootMemory();
  bool GuardIntact(uint64_t Address, const PoolBlock &B, uint64_t *BadOffset) const;
  EFI_STATUS GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize, UINT32 *Version);
  std::vector<EFI_MEMORY_DESCRIPTOR> BuildMemoryMap() const;
  void MemoryServiceCheck(const char *Service);

  void InitGcd();
  void GcdSplit(uint64_t Address);
  EFI_STATUS GcdUpdateRange(uint64_t Base, uint64_t Length, const std::function<bool(const GcdEntry &)> &Allowed,
                            const std::function<void(GcdEntry &)> &Apply);
  void GcdMerge();
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, uint64_t Base, uint64_t Length, UINT64 Capabilities);
  EFI_STATUS RemoveMemorySpace(uint64_t Base, uint64_t Length);
  EFI_STATUS GetMemorySpaceDescriptor(uint64_t Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Out);
  EFI_STATUS SetMemorySpaceAttributes(uint64_t Base, uint64_t Length, UINT64 Attributes);
  EFI_STATUS SetMemorySpaceCapabilities(uint64_t Base, uint64_t Length, UINT64 Capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN *Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Map);
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdDescriptors() const;

  // ---- images (firmware_images.cpp) ----
  Image *FindImage(EFI_HANDLE H) const;  // loaded, not unloaded
  EFI_STATUS NewImage(EFI_HANDLE Parent, EFI_HANDLE Device, const std::vector<uint8_t> &FilePath,
                      const std::vector<uint8_t> &LoadedPath, UINT16 Subsystem, uintptr_t Base, uint64_t Size,
                      std::unique_ptr<Image> Img, EFI_HANDLE *Out);
  EFI_STATUS LoadModule(const std::string &Path, EFI_HANDLE *Out, const ModuleOptions &Options);
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                       UINTN SourceSize, EFI_HANDLE *Out);
  EFI_STATUS ReadFileFromPath(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device, std::vector<uint8_t> *FilePathBytes,
                              std::vector<uint8_t> *Bytes);
  EFI_STATUS StartImage(EFI_HANDLE H, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS Exit(EFI_HANDLE H, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData, uint64_t Seq);
  EFI_STATUS UnloadImage(EFI_HANDLE H);
  void FreeImage(Image *Img, const char *Why);
  void ScanForDangling(const Image *Img);
  void UnloadAllImages();
};

Impl &Fw();

// Anonymous memory wholly below 4 GiB (the simulated machine's physical
// addresses), or NULL. Hints start at FirstHint, HintStep apart, where
// MAP_32BIT is ignored.
void *MapBelow4GiB(uint64_t Bytes, uint64_t FirstHint, uint64_t HintStep);

// Device-path helpers (firmware_protocols.cpp). Sizes include the end node;
// 0 means malformed or longer than the bound.
uint64_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, uint64_t Bound = 65536);
uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);

// Boot services table filling per area.
void FillBootServices(EFI_BOOT_SERVICES *Bs);
void FillEventServices(EFI_BOOT_SERVICES *Bs);
void FillProtocolServices(EFI_BOOT_SERVICES *Bs);
void FillMemoryServices(EFI_BOOT_SERVICES *Bs);
void FillImageServices(EFI_BOOT_SERVICES *Bs);
void FillConfigurationTableService(EFI_BOOT_SERVICES *Bs);
void FillMemorySpaceServices(EFI_DXE_SERVICES *Ds);
void FillDispatchServices(EFI_DXE_SERVICES *Ds);
void FillRuntimeEventServices(EFI_RUNTIME_SERVICES *Rt);

UINT32 Crc32(const void *Data, size_t Size);

}  // namespace sim::detail
