/*
 * Builds a simulated board from a run request, loads the driver module into it, runs the requested
 * phases in order and reports the outcome as text, as a JSON summary and as a trace with one JSON
 * object per line. Run passes the request to a Runner, whose Go refuses what cannot be simulated,
 * builds the board, loads the driver, dispatches the phases, checks the end state and unloads.
 * Phases put their firmware work between BeginWindow and EndWindow, which turn the logs into
 * output. The first failed expectation, kept in mReason, decides the verdict; the notes in
 * mDegraded merely accompany it.
 */
#include "tools/board_sim/simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"
#include "identity/identity_strings.h"
#include "platform/host/sim_bus_access.h"
#include "platform/shared_list.h"
#include "platform/tsc_frequency.h"
#include "sim/services/address_conversion.h"
#include "sim/board/board.h"
#include "sim/services/lock_box.h"
#include "sim/uefi_core/pe_image.h"
#include "sim/services/s3_resume.h"
#include "sim/services/smm_communication.h"
#include "tools/board_sim/text.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/smm.h"
#include "update_launch.h"

namespace boardsim {
namespace {

using json = nlohmann::ordered_json;

// The sample package's own exit status, a warning nothing else produces.
constexpr EFI_STATUS kPackageStatus = EFI_WARN_STALE_DATA;
// Where SetVirtualAddressMap puts the runtime ranges: the upper half, as an
// operating system kernel maps them.
constexpr uint64_t kVirtualOffset = 0xFFFF800000000000ull;
// Launch compares the command line the package saw with this prefix followed by the options of the
// request, so the trailing space takes part in the comparison. With the options "/s" the package
// has to see "biosupdatepkg.efi /s".
constexpr char16_t kCommandPrefix[] = u"biosupdatepkg.efi ";
// Looked up on the volumes twice in a launch: before the call, for an earlier file whose tail
// could survive, and after it, for what was written.
constexpr const char *kPackagePath = "\\biosupdatepkg.efi";

struct GuidNameEntry {
  EFI_GUID Guid;
  const char *Name;
};

// Names of the GUIDs this system and its board use, for the call log.
const GuidNameEntry kGuidNames[] = {
    {UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID, "UpdatePackageLaunch"},
    {UPDATE_LAUNCH_MARKER_PROTOCOL_GUID, "UpdateLaunchMarker"},
    {UPDATE_VOLUME_VENDOR_GUID, "UpdateVolumeVendor"},
    {EFI_PCD_PROTOCOL_GUID, "EfiPcd"},
    {PCD_PROTOCOL_GUID, "Pcd"},
    {EFI_SMM_BASE2_PROTOCOL_GUID, "EfiSmmBase2"},
    {EFI_SMM_COMMUNICATION_PROTOCOL_GUID, "EfiSmmCommunication"},
    {EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EfiDxeSmmReadyToLock"},
    {EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID, "EfiSmmReadyToLock"},
    {WATCHED_PROTOCOL_GUID, "IdentityWatchedProtocol"},
    {IDENTITY_PACKAGE_LIST_GUID, "IdentityStringsList"},
    {BOOT_MAINT_PACKAGE_LIST_GUID, "BootMaintStringsList"},
    {EFI_GUID_INIT(0xDBA6A7E3, 0xBB57, 0x4BE7, 0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87), "TscFrequencyTable"},
    {EFI_GUID_INIT(0x1C2E4602, 0xE3BA, 0x4B07, 0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A), "AddressConversion"},
    {EFI_GUID_INIT(0xD1D417D5, 0x5264, 0x4369, 0xA3, 0x83, 0xF5, 0xF3, 0xC6, 0x19, 0x49, 0x28), "SharedList"},
    {EFI_GUID_INIT(0xED32D533, 0x99E6, 0x4209, 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7), "SmmVariable"},
    {EFI_GUID_INIT(0xCBDEF572, 0x719D, 0x426E, 0x8A, 0x43, 0x75, 0xAE, 0x91, 0x3C, 0xFF, 0xB2), "FlashPartTokenSpace"},
    {EFI_GUID_INIT(0xEC17A54E, 0xFEC1, 0x431B, 0xAD, 0x9C, 0xB4, 0xF0, 0xBC, 0x6E, 0x2E, 0x56),
     "FlashAccessTokenSpace"},
    {EFI_GUID_INIT(0x2F779836, 0x610C, 0x4615, 0xA4, 0x62, 0x54, 0xE7, 0x3E, 0xF1, 0x61, 0x92), "FlashInfoATokenSpace"},
    {EFI_GUID_INIT(0xE9A68F2A, 0x13F1, 0x4505, 0xB6, 0xA1, 0xE1, 0x82, 0x18, 0x8A, 0xC4, 0x9A), "FlashInfoBTokenSpace"},
    {EFI_GUID_INIT(0xA1AFF049, 0xFDEB, 0x442A, 0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC), "BootScriptTokenSpace"},
    {BOOT_SCRIPT_TABLE_BOX_GUID, "BootScriptTableBox"},
    {LOCK_BOX_MESSAGE_GUID, "LockBoxMessage"},
    {BOOT_SCRIPT_LOCKED_BOX_GUID, "BootScriptLockedBox"},
    {BOOT_SCRIPT_BASE_BOX_GUID, "BootScriptBaseBox"},
};

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// kind added later; until then such a kind prints as "?". The texts are the values of "bus" in the
// trace.
const char *BusKindName(sim::BusAccess::Kind Kind) {
  switch (Kind) {
    case sim::BusAccess::IoRead:
      return "io-read";
    case sim::BusAccess::IoWrite:
      return "io-write";
    case sim::BusAccess::MmioRead:
      return "mmio-read";
    case sim::BusAccess::MmioWrite:
      return "mmio-write";
  }
  return "?";
}

// Why a package cannot load, in words: empty for a PE32+ image this machine
// runs.
std::string PeProblem(const std::vector<uint8_t> &Bytes) {
  // The size is tested first, so an empty or one-byte package is not indexed past its end. A file
  // without the two letters gets its own wording before CheckPe is asked.
  if (Bytes.size() < 2 || Bytes[0] != 'M' || Bytes[1] != 'Z') return "not a PE image (no MZ header)";
  sim::detail::PeImage Image;
  const EFI_STATUS Status = sim::detail::CheckPe(Bytes, &Image);
  if (Status == EFI_LOAD_ERROR) return "not a PE image (a malformed PE32+ header)";
  if (EFI_ERROR(Status)) {
    return "a PE image of machine " + Hex(Image.Machine) + ", subsystem " + std::to_string(Image.Subsystem) +
           ", not an x64 application";
  }
  return "";
}

// What the package saw when the driver started it.
struct PackageView {
  // Stays false when the entry did not run, and also when it could not get its loaded image
  // protocol; Launch treats both as a package that did not run.
  bool Ran = false;
  std::u16string Options;
  // In bytes, as the loaded image states it, with any terminator included. Options has its
  // trailing zero characters removed, so the two need not agree.
  UINT32 OptionsSize = 0;
  EFI_TPL Tpl = 0;
};

// One run from request to verdict. It keeps references to the request and the output stream, so
// both have to outlive it. Go is for a single call: reasons, notes, finished phases and the
// summary's arrays pile up in the members and are not reset.
class Runner {
 public:
  Runner(const RunConfig &Config, std::ostream &Out) : mConfig(Config), mOut(Out) {}
  // The run is over before the platform's own parts go.
  ~Runner() {
    // The body of a destructor runs before the members are destroyed, so EndOfRun still finds the
    // parts that were installed on the board. Marking stops first, so a listener called from here
    // on returns at once. The board is null when Go refused the request before building it.
    mMarking = false;
    if (mBoard) mBoard->Fw().EndOfRun();
  }
  int Go(std::ostream &Err);

 private:
  // With quiet or JSON output the text goes to a string stream that is not shown, which keeps the
  // JSON output a single document; the result line and the summary are written to mOut directly.
  // The operands of a Say expression are evaluated either way.
  std::ostream &Say() { return mConfig.Quiet || mConfig.Json ? mNull : mOut; }
  // The first failure becomes the reason on the result line and later ones are dropped, so the
  // order of the Expect calls decides what the user reads. The Reason argument is built even when
  // Holds is true, so its expression has to be valid in both cases. It must not be empty, because
  // an empty mReason means success.
  void Expect(bool Holds, const std::string &Reason) {
    if (!Holds && mReason.empty()) mReason = Reason;
  }
  // Something the run did not do that a board may well allow; named on the
  // result line.
  void Degraded(const std::string &What) { mDegraded.push_back(What); }
  // The clock moved: the records logged from now on happened at the new time.
  void Mark();
  uint64_t TimeOf(bool Call, size_t Index) const;
  void TraceLine(const json &Line);
  bool IsPmTimerRead(const sim::BusAccess &A);
  void CheckExpectations();
  std::string Verdict(int &Exit);
  void BeginWindow();
  // Prints and traces the firmware calls and bus accesses since BeginWindow.
  void EndWindow(const char *Phase);
  void BuildBoard();
  bool LoadAndStart();
  bool PreparePackage();
  void Launch();
  void ExitBootServices();
  void VirtualAddressMap();
  void ReadyToLock();
  void S3();
  void LockBoxes();
  void Unload();
  void Faults();
  // What the load left in the platform: the TSC table, the runtime
  // registrations, the shared list, the selected part and the SPI set-up.
  void PlatformState();
  std::string VirtualTime() const;
  json Summary(const std::string &Result, int Exit) const;

  const RunConfig &mConfig;
  std::ostream &mOut;
  std::ostringstream mNull;
  std::ofstream mTrace;
  // Picked out by Go before the board exists, because these faults go into the board's options and
  // wiring. The service and allocation faults are armed much later, just before the driver's
  // entry.
  std::vector<HardwareFault> mHardwareFaults;
  // Kept after the build because the TSC rate the board runs at is shown beside the measured one
  // and goes into the summary.
  sim::BoardOptions mOptions;
  std::unique_ptr<sim::Board> mBoard;
  std::unique_ptr<PauseClock> mClock;
  std::unique_ptr<sim::AddressConversion> mConversion;
  // Declared before the communication, lock sequence and S3 parts, which are constructed with it.
  // Members are destroyed in reverse order, so this one goes after them.
  std::unique_ptr<sim::LockBoxHandler> mLockBox;
  std::unique_ptr<sim::SmmCommunication> mCommunication;  // boards with SMM
  // Null on a board without SMM; ReadyToLock and S3 choose their branch by it.
  std::unique_ptr<sim::SmmLockSequence> mLock;
  std::unique_ptr<sim::S3Platform> mS3;
  std::unique_ptr<ArgumentNamer> mNamer;
  // In the order of the board description. Launch examines the first volume that has the package
  // file, so the order matters when several have one.
  std::vector<sim::Volume *> mVolumes;
  std::vector<uint8_t> mPackage;
  std::vector<VOID *> mBuffers;  // one pool copy of the package per launch
  EFI_HANDLE mImage = nullptr;
  // The first failed expectation; Verdict takes an empty text as success.
  std::string mReason;
  std::vector<std::string> mDegraded;
  // The phases that ran, in order and without "load", which Verdict and Summary put in front. A
  // launch that finds no launch protocol returns before it adds itself. S3 searches this list for
  // "ready-to-lock", so the spelling matters.
  std::vector<std::string> mDone;
  // The clock's moves in the current window: from Calls/Bus records on the
  // time is Ns.
  struct TimeMark {
    // The lengths of the two logs when the clock moved, which are also the indices their next
    // records will get.
    size_t Calls, Bus;
    uint64_t Ns;
  };
  std::vector<TimeMark> mMarks;
  bool mMarking = false;
  uint64_t mTraceSeq = 0;
  std::vector<unsigned> mFired;  // per fault of the request, the calls it hit
  // For the summary.
  EFI_STATUS mEntryStatus = EFI_NOT_STARTED;
  json mLaunches = json::array();
  json mConversions = json::array();
  json mS3Summary;  // null until the s3 phase ran
  std::optional<uint64_t> mTscTable;
  std::optional<uint32_t> mSelectedToken;
  std::string mSelectedPart;
};

// Saves the lengths of both logs with the new time, so that a log record needs no time of its own.
// If neither log has grown since the last mark, that mark just gets the new time: a thousand clock
// moves without a record in between leave one mark. Nothing is saved until BuildBoard turns
// marking on, which is after mBoard is set.
void Runner::Mark() {
  if (!mMarking) return;
  const TimeMark M{mBoard->Fw().CallLog().size(), mBoard->Machine().Log().size(), mBoard->Machine().NowNs()};
  if (!mMarks.empty() && mMarks.back().Calls == M.Calls && mMarks.back().Bus == M.Bus) {
    mMarks.back().Ns = M.Ns;
  } else {
    mMarks.push_back(M);
  }
}

// Finds the time of a record by its index in the call log or the bus log. With the marks (calls 0,
// bus 0, 100 ns), (2, 0, 500 ns) and (2, 3, 900 ns), call 1 was logged at 100 ns, call 2 at 900 ns
// and bus access 2 at 500 ns. The binary search needs counts that do not fall from mark to mark;
// they rise with the logs, and BeginWindow clears the logs and the marks together.
uint64_t Runner::TimeOf(bool Call, size_t Index) const {
  // The last move of the clock logged at or before the record.
  auto After = std::upper_bound(mMarks.begin(), mMarks.end(), Index,
                                [Call](size_t I, const TimeMark &M) { return I < (Call ? M.Calls : M.Bus); });
  return After == mMarks.begin() ? 0 : std::prev(After)->Ns;
}

// Writes one record and numbers it. The count runs on through all phases to the closing verdict
// line, and a record left out by the trace kinds takes no number.
void Runner::TraceLine(const json &Line) {
  // The sequence number first, where a reader of the file looks for it.
  json Record = {{"seq", mTraceSeq++}};
  Record.update(Line);
  // The indent of -1 keeps the object on one line, which makes the file readable line by line.
  // Bytes that are not valid UTF-8 are replaced; with the library's default handler they would
  // throw and end the run.
  mTrace << Record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// Asks the LPC model which port it decodes instead of comparing with a fixed number. The question
// is put while the trace is written, so the answer is the decoding at the end of the window. These
// reads have a trace kind of their own, so a trace can leave them out and still keep the other bus
// accesses.
bool Runner::IsPmTimerRead(const sim::BusAccess &A) {
  uint16_t Port = 0;
  return A.kind == sim::BusAccess::IoRead && mBoard->Lpc().TimerDecoded(&Port) && A.address == Port;
}

// Empties both logs and starts the marks again with one at index 0 and the present time. The three
// belong together: a log cleared without the marks would leave TimeOf with counts from records
// that are gone. The first mark also gives a time to records logged before the clock moves.
void Runner::BeginWindow() {
  mBoard->Fw().ClearCallLog();
  mBoard->Machine().ClearLog();
  mMarks.assign(1, TimeMark{0, 0, mBoard->Machine().NowNs()});
}

// Counts the injected faults too, so a fault that fires outside a window does not reach mFired. It
// ends by opening a new window; the calls the tool makes between phases land there and are dropped
// when the next phase begins its own window.
void Runner::EndWindow(const char *Phase) {
  sim::Firmware &Fw = mBoard->Fw();
  const auto &Calls = Fw.CallLog();
  const auto &Bus = mBoard->Machine().Log();
  std::vector<std::string> Args(Calls.size());
  for (size_t I = 0; I < Calls.size(); I++) {
    const sim::CallRecord &R = Calls[I];
    // Rewritten once per record and in log order, then kept for the trace loop below, so the text
    // output and the trace show the same arguments.
    Args[I] = mNamer->Rewrite(R.Service, R.Args);
    Say() << "    " << std::string(2 * R.Depth, ' ') << R.Service << "(" << Printable(Args[I])
          << ") = " << StatusText(R.Status);
    if (R.Tpl != TPL_APPLICATION) Say() << " at " << TplText(R.Tpl);
    if (R.InNotify) Say() << " [in a notification]";
    if (R.Injected) Say() << " [injected]";
    if (R.Unimplemented) Say() << " [not provided by this firmware]";
    Say() << "\n";
    // A record says that it was injected but not by which fault, so it is credited to each one
    // that fits. With a service fault on AllocatePool and an allocation fault in the same request,
    // one injected AllocatePool raises both counts.
    if (!R.Injected) continue;
    const std::string_view Service = R.Service;
    for (size_t F = 0; F < mConfig.Faults.size(); F++) {
      const FaultSpec &Spec = mConfig.Faults[F];
      if ((Spec.Kind == FaultSpec::Service && Service == Spec.ServiceName) ||
          (Spec.Kind == FaultSpec::Allocation && (Service == "AllocatePool" || Service == "AllocatePages"))) {
        mFired[F]++;
      }
    }
  }
  if (mTrace.is_open()) {
    // Calls and bus accesses in the order of the clock; within one instant
    // the calls come first.
    size_t C = 0, A = 0;
    while (C < Calls.size() || A < Bus.size()) {
      // Merges two logs that are each in time order. With calls at 0 and 500 ns and accesses at 0
      // and 300 ns, the order is call 0, access 0, access 300, call 500. The tests of the sizes
      // come first, so TimeOf is asked just for records that exist.
      const bool TakeCall = C < Calls.size() && (A == Bus.size() || TimeOf(true, C) <= TimeOf(false, A));
      if (TakeCall) {
        const sim::CallRecord &R = Calls[C];
        if ((mConfig.TraceKinds & kTraceCalls) != 0) {
          TraceLine({{"time_ns", TimeOf(true, C)},
                     {"phase", Phase},
                     {"call", R.Service},
                     {"args", Args[C]},
                     {"status", StatusName(R.Status).empty() ? Hex(R.Status) : StatusName(R.Status)},
                     {"status_value", Hex(R.Status)},
                     {"tpl", R.Tpl},
                     {"depth", R.Depth},
                     {"in_notify", R.InNotify},
                     {"injected", R.Injected},
                     {"unimplemented", R.Unimplemented}});
        }
        C++;
        continue;
      }
      const sim::BusAccess &Access = Bus[A];
      const unsigned Kind = IsPmTimerRead(Access) ? kTracePmTimer : kTraceBus;
      if ((mConfig.TraceKinds & Kind) != 0) {
        TraceLine({{"time_ns", TimeOf(false, A)},
                   {"phase", Phase},
                   {"bus", BusKindName(Access.kind)},
                   {"address", Hex(Access.address)},
                   {"width", Access.width},
                   {"value", Hex(Access.value)}});
      }
      A++;
    }
  }
  BeginWindow();
}

// The order of the steps matters. The options are complete before the board is constructed from
// them, the pause clock goes in before the driver can run, and the SMM and S3 parts come after the
// lock box handler they are given. It reads mHardwareFaults, so Go fills that list first.
void Runner::BuildBoard() {
  const BoardDescription &B = mConfig.Board;
  sim::BoardOptions Options;
  Options.info_block = B.InfoFields;
  Options.install_hii = B.Hii;
  Options.firmware.Vendor = B.Vendor;
  Options.firmware.FirmwareRevision = B.FirmwareRevision;
  Options.firmware.SystemTableRevision = B.UefiRevision;
  ConfigureHardware(B.Hardware, mHardwareFaults, Options);
  mOptions = Options;
  mBoard = std::make_unique<sim::Board>(Options);
  mClock = std::make_unique<PauseClock>(*mBoard);
  sim::Firmware &Fw = mBoard->Fw();
  // Time moves through the pause clock, and through the firmware's own
  // timers (Stall) when interrupts are on.
  mClock->OnAdvance([this] { Mark(); });
  Fw.AddTimeListener([this](uint64_t) { Mark(); });
  mMarking = true;
  mNamer = std::make_unique<ArgumentNamer>(Fw.ArenaBase(), Fw.ArenaBytes(), Fw.HighArenaBase(), Fw.HighArenaBytes());
  // A raw block shorter than kInfoBlockSize is filled up with 0xFF. The copy has no bound of its
  // own, so the description has to hold at most kInfoBlockSize bytes. The block is written after
  // the board was built from InfoFields, so the raw bytes come last.
  if (B.InfoBlockRaw) {
    std::vector<uint8_t> Block(sim::kInfoBlockSize, 0xFF);
    std::copy(B.InfoBlockRaw->begin(), B.InfoBlockRaw->end(), Block.begin());
    mBoard->WriteInfoBlock(Block);
  }
  AttachHardware(B.Hardware, mHardwareFaults, *mBoard);
  // The platform's address conversion service, as a board with runtime
  // drivers has it.
  mConversion = std::make_unique<sim::AddressConversion>();
  // A failed install is recorded and the build goes on: the run will end as failed, but the output
  // still shows how the driver behaves.
  if (EFI_ERROR(mConversion->Install(mBoard->Bs()))) Expect(false, "the address conversion service did not install");
  // The lock box handler and SMM communication come with SMM; S3 resume
  // replays what the lock boxes hold.
  mLockBox = std::make_unique<sim::LockBoxHandler>(sim::FirmwareRam(Fw));
  // Without SMM the lock box handler still exists, so Summary and CheckExpectations can ask for
  // its boxes on either kind of board. The communication and the lock sequence stay null.
  if (sim::Smm *Smm = mBoard->SmmCore()) {
    mCommunication = std::make_unique<sim::SmmCommunication>(Fw, *mLockBox, Smm);
    if (EFI_ERROR(mCommunication->Install())) Expect(false, "the SMM communication protocol did not install");
    mLock = std::make_unique<sim::SmmLockSequence>(Fw, *mLockBox, *mCommunication, Smm);
  }
  mS3 = std::make_unique<sim::S3Platform>(mBoard->Machine(), *mLockBox, sim::FirmwareRam(Fw));
  // The SPI controller loses its set-up in S3, as the chipset does.
  mS3->AddPowerOnReset([this] { mBoard->Spi().Reset(); });
  // The platform's parts name what they install; the names of this tool go last.
  for (const auto &E : kGuidNames) Fw.RegisterGuidName(E.Guid, E.Name);
  Fw.ClearCallLog();
  for (const std::string &Line : DescribeBoardHardware(*mBoard, mOptions)) Say() << "  " << Line << "\n";
  // The text output shows calls but no bus accesses, so the bus log is switched on just for a
  // trace. This comes after the board's set-up, whose accesses are not the driver's.
  if (mTrace.is_open()) mBoard->Machine().EnableLog(true);

  // A description without a list of volumes gets one default volume; a list that is present but
  // empty means a board with no volume at all.
  const std::vector<VolumeDescription> Default{VolumeDescription{}};
  for (const VolumeDescription &V : B.Volumes ? *B.Volumes : Default) {
    sim::Volume &Volume = mBoard->AddVolume(sim::VolumePath(V.PciDevice, V.Marked));
    for (const VolumeFile &F : V.Files) Volume.PutFile(std::string_view(F.Path), F.Bytes);
    if (V.OpenVolumeStatus) Volume.FailOpenVolume(*V.OpenVolumeStatus);
    if (V.ReadOnly) Volume.SetReadOnly(true);
    if (V.Capacity) Volume.SetCapacity(*V.Capacity);
    Say() << "  volume on handle #" << Fw.HandleIndex(Volume.Handle()) << ": PCI device " << Hex(V.PciDevice)
          << (V.Marked ? ", with the update vendor node" : ", without the update vendor node") << ", " << V.Files.size()
          << " file(s)" << (V.OpenVolumeStatus ? ", OpenVolume answers " + StatusText(*V.OpenVolumeStatus) : "")
          << (V.ReadOnly ? ", read-only" : "") << "\n";
    mVolumes.push_back(&Volume);
  }
}

// The component's pool copies of the package exist before the driver loads,
// so that the faults asked for count the driver's allocations only.
bool Runner::PreparePackage() {
  // Without a package in the request, a small x64 application image is built around the bytes
  // "sample". Those bytes are not run as machine code: Launch binds the image's content to a
  // function of this tool.
  mPackage = mConfig.Package
                 ? *mConfig.Package
                 : sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {'s', 'a', 'm', 'p', 'l', 'e'});
  // A launch can free the buffer it is given, so a request with three launches needs three copies.
  for (Phase P : mConfig.Phases) {
    if (P != Phase::Launch) continue;
    VOID *Buffer = nullptr;
    // An empty package still gets a buffer of one byte, so the driver is handed a real pool
    // pointer together with the size 0.
    if (EFI_ERROR(mBoard->Bs()->AllocatePool(EfiBootServicesData, mPackage.empty() ? 1 : mPackage.size(), &Buffer))) {
      Expect(false, "no pool for a copy of the package");
      return false;
    }
    if (!mPackage.empty()) std::memcpy(Buffer, mPackage.data(), mPackage.size());
    mBuffers.push_back(Buffer);
  }
  return true;
}

// Returns false just when the module did not load. An entry that returns an unexpected status is
// recorded as a failure, but the phases still run, so the output shows what the driver does
// afterwards.
bool Runner::LoadAndStart() {
  sim::Firmware &Fw = mBoard->Fw();
  const std::string Module = std::filesystem::path(mConfig.ModulePath).filename().string();
  Say() << "\nload: a private copy of " << Module << (mConfig.RuntimeImage ? ", as a runtime driver" : "") << "\n";
  EFI_STATUS Status =
      mBoard->LoadDriver(&mImage, mConfig.ModulePath,
                         mConfig.RuntimeImage ? sim::ImageKind::RuntimeDriver : sim::ImageKind::BootServiceDriver);
  Say() << "  image handle #" << Fw.HandleIndex(mImage) << ", load " << StatusText(Status) << "\n";
  if (EFI_ERROR(Status)) {
    Expect(false, "the driver module did not load: " + StatusText(Status));
    return false;
  }
  const EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  // The image's range has to be known to the namer before the entry runs, because EndWindow
  // rewrites the arguments of the entry's calls with it.
  if (const auto *Li = static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(Fw.InterfaceOf(mImage, LoadedImageGuid))) {
    mNamer->AddRange(reinterpret_cast<uintptr_t>(Li->ImageBase), Li->ImageSize, "image");
  }
  // Armed after the load and before the entry, so that the firmware's own work of loading the
  // image does not use up the Nth allocation or the After count of a service fault.
  for (const FaultSpec &F : mConfig.Faults) {
    if (F.Kind == FaultSpec::Allocation) Fw.FailAllocation(F.Nth, F.Status);
    if (F.Kind == FaultSpec::Service) Fw.FailService(F.ServiceName, F.Status, F.After, F.Count);
  }
  Say() << "  the image entry and the services it called:\n";
  // The board's own events are not the image's to show.
  std::vector<EFI_EVENT> BoardEvents;
  for (const sim::EventInfo &E : Fw.LiveEvents()) BoardEvents.push_back(E.Event);
  BeginWindow();
  Status = mBoard->StartDriver(mImage);
  mEntryStatus = Status;
  EndWindow("load");
  Say() << "  entry returned " << StatusText(Status) << "\n";
  // The wanted status comes from the board description. On a board where the driver has to refuse,
  // an error status is the passing result.
  Expect(Status == mConfig.Board.Expect.EntryStatus, "the image entry returned " + StatusText(Status) +
                                                         ", the board expects " +
                                                         StatusText(mConfig.Board.Expect.EntryStatus));
  Say() << "  " << VirtualTime() << "\n";
  PlatformState();
  if (mConfig.Board.Expect.SelectedToken) {
    auto Token = SelectedFlashToken(*mBoard);
    // Compares two optionals, so a board without a PCD database, whose token is absent, does not
    // match a wanted number.
    Expect(Token == mConfig.Board.Expect.SelectedToken,
           "PcdFlashSelectedToken is " + (Token ? std::to_string(*Token) : std::string("absent")) +
               ", the board expects " + std::to_string(*mConfig.Board.Expect.SelectedToken));
  }

  // The firmware unloads a driver whose entry returns an error, so the handle may be gone by now
  // and is tested before its protocols are listed.
  if (Fw.IsHandleAlive(mImage)) {
    Say() << "  protocols on the image handle #" << Fw.HandleIndex(mImage) << ":";
    for (const EFI_GUID &G : Fw.ProtocolsOn(mImage)) Say() << " " << Fw.GuidName(G);
    Say() << "\n";
  } else {
    Say() << "  the firmware unloaded the image\n";
  }
  for (const sim::EventInfo &E : Fw.LiveEvents()) {
    // BoardEvents was filled before the entry ran, so what remains here are the events that
    // appeared with the driver.
    if (E.FirmwareOwned || std::find(BoardEvents.begin(), BoardEvents.end(), E.Event) != BoardEvents.end()) continue;
    Say() << "  " << mNamer->Rewrite("Event", Hex(reinterpret_cast<uintptr_t>(E.Event))) << ": "
          << EventTypeText(E.Type) << ", notify at " << TplText(E.NotifyTpl)
          << (E.Group ? ", group " + Fw.GuidName(*E.Group) : "") << (E.Signaled ? ", signaled" : "") << "\n";
  }
  for (const auto &List : mBoard->Hii().PackageLists()) {
    std::string Languages;
    for (const auto &L : List.Languages) Languages += (Languages.empty() ? "" : ", ") + L;
    Say() << "  HII package list " << Fw.GuidName(List.Guid) << " (" << sim::GuidToString(List.Guid) << "), languages "
          << Languages << "\n";
  }
  const EFI_GUID ListA = IDENTITY_PACKAGE_LIST_GUID;
  if (auto A = mBoard->Hii().FindPackageList(ListA)) {
    for (const auto &Language : A->Languages) {
      for (EFI_STRING_ID Id : {13, 14, 15}) {
        auto Text = mBoard->Hii().String(A->Handle, Language, Id);
        Say() << "  identity string " << Language << " #" << Id << ": ";
        if (Text) {
          Say() << '"' << Printable(Utf8FromUcs2(*Text)) << '"';
        } else {
          Say() << "(absent)";
        }
        Say() << "\n";
      }
    }
  }
  return true;
}

// Splits the time in whole numbers, without floating point: 1,000,045,999 ns gives 1 second and
// 45,999 ns, and that divided by 1000 gives 45, printed as "1.000045". The six-digit field keeps
// the leading zeros, and the part below a microsecond is cut off, not rounded.
std::string Runner::VirtualTime() const {
  const uint64_t Ns = mBoard->Machine().NowNs();
  char Text[64];
  std::snprintf(Text, sizeof Text, "virtual time %llu.%06llu s", static_cast<unsigned long long>(Ns / 1'000'000'000),
                static_cast<unsigned long long>(Ns % 1'000'000'000 / 1000));
  return Text;
}

// Also keeps the measured TSC rate, the token and the part text for the summary and the later
// checks. A missing table or an unselected part is noted as degraded, not failed; whether it fails
// the run is up to the expectations of the board file.
void Runner::PlatformState() {
  sim::Firmware &Fw = mBoard->Fw();
  const auto *Tsc = static_cast<const UINT64 *>(Fw.FindConfigurationTable(TSC_FREQUENCY_TABLE_GUID));
  if (Tsc != nullptr) {
    mTscTable = *Tsc;
    Say() << "  TSC frequency table: " << *Tsc << " Hz measured (the board's TSC runs at " << mOptions.tsc_hz
          << " Hz)\n";
  } else {
    Degraded("no TSC frequency table");
    Say() << "  TSC frequency table: not published\n";
  }
  const auto &Registered = mConversion->Registered();
  Say() << "  runtime registrations: " << Registered.size();
  for (uint64_t A : Registered) Say() << " " << mNamer->Address(A);
  Say() << "\n";
  const auto Lists = Fw.HandlesWith(SHARED_LIST_PROTOCOL_GUID);
  if (Lists.empty()) {
    Say() << "  shared list: not published\n";
  } else {
    const auto *Head = static_cast<const SHARED_LIST_HEAD *>(Fw.InterfaceOf(Lists[0], SHARED_LIST_PROTOCOL_GUID));
    size_t Entries = 0;
    // The list is circular, so the walk ends when it is back at the head. The null test and the
    // cap of 1024 end it on a list that does not close; the count shown is then at most 1024.
    for (const SHARED_LIST_HEAD *E = Head->ForwardLink; E != Head && E != nullptr && Entries < 1024;
         E = E->ForwardLink) {
      Entries++;
    }
    Say() << "  shared list on handle #" << Fw.HandleIndex(Lists[0]) << ": head "
          << mNamer->Address(reinterpret_cast<uintptr_t>(Head)) << ", "
          << (Entries == 0 ? std::string("empty") : std::to_string(Entries) + " entries") << "\n";
  }
  const auto Token = SelectedFlashToken(*mBoard);
  mSelectedToken = Token;
  Say() << "  PcdFlashSelectedToken: " << (Token ? std::to_string(*Token) : "(no PCD database)") << "\n";
  // Token 0 counts as no selection, like a missing PCD database. The text tells them apart: "none"
  // is printed just when there is a database.
  if (Token && *Token != 0) {
    mSelectedPart = SelectedPartText(*mBoard, *Token);
    Say() << "  selected flash part: " << mSelectedPart << "\n";
  } else {
    Degraded("no flash part selected");
    if (Token) Say() << "  selected flash part: none\n";
  }
  Say() << "  SPI controller after the load:\n";
  for (const std::string &Line : ProgrammedRegisters(*mBoard)) Say() << "    " << Line << "\n";
}

// Plays the component that launches one package: it takes the next prepared buffer, calls
// LaunchPackage, and then compares the buffer's owner, the file on the volume and the command line
// with what the launch should leave. Its findings go through Expect, so the checks placed first
// supply the reason when several fail.
void Runner::Launch() {
  sim::Firmware &Fw = mBoard->Fw();
  EFI_BOOT_SERVICES *Bs = mBoard->Bs();
  Say() << "\nlaunch: a component hands " << Printable(mConfig.PackageName) << " to LaunchPackage\n";
  const std::vector<uint8_t> &Package = mPackage;
  PackageView View;
  // Takes the place of the package's code and reports back through View. View is a local of Launch
  // and captured by reference, so an image bound to this entry may be started just while Launch is
  // running; the next launch binds its own. The status is returned even if the loaded image
  // protocol could not be read.
  auto Entry = [&View](EFI_HANDLE App, EFI_SYSTEM_TABLE *St) -> EFI_STATUS {
    const EFI_GUID LoadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EFI_LOADED_IMAGE_PROTOCOL *Li = nullptr;
    View.Tpl = sim::Firmware::Current()->CurrentTpl();
    if (!EFI_ERROR(St->BootServices->HandleProtocol(App, const_cast<EFI_GUID *>(&LoadedImage),
                                                    reinterpret_cast<VOID **>(&Li)))) {
      View.Ran = true;
      View.OptionsSize = Li->LoadOptionsSize;
      if (Li->LoadOptions != nullptr) {
        // Bounded by the size the loaded image states, not by a terminator.
        const auto *Chars = static_cast<const char16_t *>(Li->LoadOptions);
        // LoadOptionsSize counts bytes and a character has two: "biosupdatepkg.efi /s" with its
        // terminator is 42 bytes, so 21 characters are copied and the last, a zero, is then
        // removed.
        View.Options.assign(Chars, Li->LoadOptionsSize / 2);
        while (!View.Options.empty() && View.Options.back() == 0) View.Options.pop_back();
      }
    }
    return kPackageStatus;
  };
  Fw.BindHostImage(Package, Entry);
  // An earlier, longer file keeps its tail behind the new bytes, and the
  // image loaded is that whole file.
  for (sim::Volume *V : mVolumes) {
    auto Old = V->File(std::string_view(kPackagePath));
    // With a package of 100 bytes and an old file of 150, Whole is the 100 new bytes and the last
    // 50 old ones. Both contents are bound, so the entry can run whether the old tail stays or is
    // cut off, and the check of the written file further down tells the two apart.
    if (Old && Old->size() > Package.size()) {
      std::vector<uint8_t> Whole = Package;
      Whole.insert(Whole.end(), Old->begin() + static_cast<std::ptrdiff_t>(Package.size()), Old->end());
      Fw.BindHostImage(Whole, Entry);
    }
  }
  // Found the way a component finds it, without a service call of the tool's
  // own that an injected fault could hit.
  const auto Servers = Fw.HandlesWith(UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID);
  // Leaves before a buffer is taken out of mBuffers, so that Go still frees the copy, and before
  // mDone, so that the phase is not listed as run.
  if (Servers.empty() || mBuffers.empty()) {
    Say() << "  no handle carries UpdatePackageLaunch\n";
    Expect(false, "no launch protocol to call");
    return;
  }
  VOID *Interface = Fw.InterfaceOf(Servers[0], UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID);
  VOID *Buffer = mBuffers.front();
  // Off the list before the call, since this launch settles what becomes of the buffer. Left
  // there, it would be freed a second time by the clean-up in Go.
  mBuffers.erase(mBuffers.begin());
  // A copy that may be written to, as LaunchPackage takes a non-const pointer. The string's data
  // ends with a zero character, which the size of the string does not count.
  std::u16string Options = *Ucs2FromUtf8(mConfig.Options);
  auto *Launch = static_cast<UPDATE_PACKAGE_LAUNCH_INTERFACE *>(Interface);
  // Earlier launches may have left markers behind, so the output shows the difference and not the
  // total.
  const size_t MarkersBefore = Fw.HandlesWith(UPDATE_LAUNCH_MARKER_PROTOCOL_GUID).size();
  Say() << "  " << Package.size() << " bytes, options \"" << Printable(mConfig.Options) << "\" (" << Options.size()
        << " characters)\n";
  const std::string NotAnImage = PeProblem(Package);
  if (!NotAnImage.empty()) Say() << "  the package is " << NotAnImage << "\n";
  BeginWindow();
  const EFI_STATUS Status = Launch->LaunchPackage(Buffer, Package.size(), reinterpret_cast<CHAR16 *>(Options.data()));
  // Read straight after the call and before RestoreTPL, because the level at which the driver
  // returns is itself a result to show.
  const EFI_TPL ReturnTpl = Fw.CurrentTpl();
  EndWindow("launch");
  // The component goes back to its own level, as the contract asks.
  if (ReturnTpl != TPL_APPLICATION) Bs->RestoreTPL(TPL_APPLICATION);

  Say() << "  LaunchPackage returned " << StatusText(Status) << " at " << TplText(ReturnTpl);
  if (!mConfig.Package && Status == kPackageStatus) {
    Say() << ": the sample package returns this warning on purpose, so that its own status is seen to come back";
  }
  Say() << "\n";
  // Whose the buffer is now: the caller's until the file was opened.
  const bool CallersBuffer = Status == EFI_INVALID_PARAMETER || Status == EFI_NOT_FOUND || !View.Ran;
  // Sampled before the FreePool below and compared with CallersBuffer at the end, so the tool's
  // own clean-up does not change the outcome.
  const bool StillLive = Fw.IsLivePool(Buffer);
  Say() << "  the package buffer is " << (StillLive ? "still allocated" : "freed") << "\n";
  if (StillLive) Bs->FreePool(Buffer);
  sim::Volume *Target = nullptr;
  for (sim::Volume *V : mVolumes) {
    if (V->File(std::string_view(kPackagePath))) {
      Target = V;
      break;
    }
  }
  if (Target != nullptr) {
    auto Written = Target->File(std::string_view(kPackagePath));
    const bool Exact = *Written == Package;
    // The size is tested first, so that std::equal does not read past the end of a shorter file. A
    // file of 150 bytes that begins with a 100-byte package is reported with 50 bytes left behind
    // it.
    const bool Starts =
        Written->size() >= Package.size() && std::equal(Package.begin(), Package.end(), Written->begin());
    Say() << "  " << kPackagePath << " on the volume of handle #" << Fw.HandleIndex(Target->Handle()) << ": "
          << Written->size() << " bytes"
          << (Exact    ? ", exactly the package"
              : Starts ? " (an earlier file's " + std::to_string(Written->size() - Package.size()) +
                             " bytes remain behind the package)"
                       : ", not the package")
          << "\n";
    // The driver cuts the file to the package, so a signed package never
    // carries an older file's tail.
    Expect(Exact || !View.Ran, "the file on the volume is not exactly the package that ran");
  } else {
    Say() << "  no " << kPackagePath << " on any volume\n";
  }
  Say() << "  handles with the launch marker: +"
        << Fw.HandlesWith(UPDATE_LAUNCH_MARKER_PROTOCOL_GUID).size() - MarkersBefore << "\n";
  if (View.Ran) {
    Say() << "  the package ran at " << TplText(View.Tpl) << " with the command line \""
          << Printable(Utf8FromUcs2(View.Options)) << "\", LoadOptionsSize " << View.OptionsSize << "\n";
    const std::u16string Expected = std::u16string(kCommandPrefix) + Options;
    Expect(View.Options == Expected, "the package's command line is not \"biosupdatepkg.efi \" and the options");
    Expect(Status == kPackageStatus,
           "LaunchPackage returned " + StatusText(Status) + ", the package returned " + StatusText(kPackageStatus));
  } else {
    Say() << "  the package did not run\n";
    std::string Why = "LaunchPackage returned " + StatusText(Status) + " and the package did not run";
    if (!NotAnImage.empty()) Why += ": the package is " + NotAnImage;
    // Adds the length as a likely cause just when the status and the number of characters both fit
    // it; a refusal for another reason keeps the plain text.
    if (Status == EFI_INVALID_PARAMETER && Options.size() > MAX_OPTIONS_CHARS) {
      Why += " (the options have " + std::to_string(Options.size()) + " characters, more than " +
             std::to_string(MAX_OPTIONS_CHARS) + ")";
    }
    Expect(false, Why);
  }
  // Comes last, so a wrong owner becomes the reason just when no earlier check has failed.
  Expect(StillLive == CallersBuffer, StillLive ? "LaunchPackage left the buffer allocated after taking it over"
                                               : "LaunchPackage freed a buffer that was still the caller's");
  // The command line is null when the package did not run, which a reader can tell from an empty
  // command line.
  mLaunches.push_back({{"status", StatusName(Status).empty() ? Hex(Status) : StatusName(Status)},
                       {"return_tpl", ReturnTpl},
                       {"package_ran", View.Ran},
                       {"command_line", View.Ran ? json(Utf8FromUcs2(View.Options)) : json()},
                       {"buffer_freed", !StillLive}});
  mDone.push_back("launch");
}

// After this phase the firmware says that boot services have ended; Unload then does nothing and
// Go no longer frees the unused package copies. CheckPhaseOrder refuses a later launch or
// ready-to-lock for the same reason.
void Runner::ExitBootServices() {
  Say() << "\nexit-boot-services: the operating system loader ends boot services\n";
  BeginWindow();
  const EFI_STATUS Status = mBoard->Fw().ExitBootServicesNow();
  EndWindow("exit-boot-services");
  Say() << "  ExitBootServices " << StatusText(Status) << "\n";
  Expect(Status == EFI_SUCCESS, "ExitBootServices returned " + StatusText(Status));
  mDone.push_back("exit-boot-services");
}

// With the offset added, physical address 0x7E000000 becomes 0xFFFF80007E000000. The conversions
// are read from the platform's conversion service after the signal. Pointers that did not convert
// give a degraded note, but if the board names a number, any other count fails the run, a lower
// one too.
void Runner::VirtualAddressMap() {
  Say() << "\nvirtual-address-map: runtime ranges move to physical + " << Hex(kVirtualOffset) << "\n";
  BeginWindow();
  const EFI_STATUS Status = mBoard->Fw().SignalVirtualAddressChange(kVirtualOffset);
  EndWindow("virtual-address-map");
  Say() << "  SetVirtualAddressMap " << StatusText(Status) << "\n";
  unsigned NotConverted = 0;
  for (const auto &C : mConversion->Conversions()) {
    Say() << "  converted " << mNamer->Address(C.Variable) << ": " << mNamer->Value(C.Before) << " -> "
          << mNamer->Value(C.After) << " " << StatusText(C.Status) << "\n";
    mConversions.push_back({{"variable", mNamer->Address(C.Variable)},
                            {"before", mNamer->Value(C.Before)},
                            {"after", mNamer->Value(C.After)},
                            {"status", StatusName(C.Status).empty() ? Hex(C.Status) : StatusName(C.Status)}});
    NotConverted += EFI_ERROR(C.Status) ? 1 : 0;
  }
  if (NotConverted != 0) Degraded(std::to_string(NotConverted) + " pointer(s) not converted");
  if (mConfig.Board.Expect.PointersNotConverted) {
    const unsigned Want = *mConfig.Board.Expect.PointersNotConverted;
    Expect(NotConverted == Want, std::to_string(NotConverted) +
                                     " registered pointer(s) not converted, the board expects " + std::to_string(Want));
  }
  Expect(Status == EFI_SUCCESS, "SetVirtualAddressMap returned " + StatusText(Status));
  mDone.push_back("virtual-address-map");
}

// With SMM the lock sequence makes both announcements and locks; without it the DXE protocol alone
// is installed. Both branches are listed as "ready-to-lock", the name S3 looks for.
void Runner::ReadyToLock() {
  if (mLock) {
    Say() << "\nready-to-lock: the platform installs EfiDxeSmmReadyToLock, then EfiSmmReadyToLock in SMM, and locks "
             "the lock boxes and SMM communication\n";
    BeginWindow();
    const EFI_STATUS Status = mLock->ReadyToLock();
    EndWindow("ready-to-lock");
    Expect(Status == EFI_SUCCESS, "the ready-to-lock announcements returned " + StatusText(Status));
    LockBoxes();
    mDone.push_back("ready-to-lock");
    return;
  }
  Say() << "\nready-to-lock: the platform installs EfiDxeSmmReadyToLock\n";
  EFI_HANDLE Handle = nullptr;
  const EFI_GUID Guid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
  BeginWindow();
  // The null handle asks for a new one, and the null interface makes the protocol a bare signal:
  // installing it is what sets off the notifications registered for its GUID.
  const EFI_STATUS Status =
      mBoard->Bs()->InstallProtocolInterface(&Handle, const_cast<EFI_GUID *>(&Guid), EFI_NATIVE_INTERFACE, nullptr);
  EndWindow("ready-to-lock");
  Expect(Status == EFI_SUCCESS, "installing EfiDxeSmmReadyToLock returned " + StatusText(Status));
  mDone.push_back("ready-to-lock");
}

// Comes after the ready-to-lock announcements, because that is when the driver saves its boot
// script; a list made earlier would miss it.
void Runner::LockBoxes() {
  sim::Firmware &Fw = mBoard->Fw();
  Say() << "  lock boxes: " << mLockBox->Boxes().size() << "\n";
  for (const sim::LockBox &Box : mLockBox->Boxes()) {
    Say() << "    " << Fw.GuidName(Box.Guid) << ": " << Box.Bytes.size() << " bytes from " << mNamer->Value(Box.Address)
          << ", attributes " << Hex(Box.Attributes) << "\n";
  }
}

// Suspends and resumes in one window, so the accesses of the replay are traced under "s3". The
// controller's registers are shown while suspended and again after the resume, and the report of
// the resume is then judged against the board's expectation.
void Runner::S3() {
  sim::Firmware &Fw = mBoard->Fw();
  Say() << "\ns3: suspend to RAM (the SPI controller back at its power-on values), then resume with the boot script\n";
  BeginWindow();
  mS3->Suspend();
  Say() << "  SPI controller while suspended:\n";
  for (const std::string &Line : ProgrammedRegisters(*mBoard)) Say() << "    " << Line << "\n";
  const sim::ResumeReport Report = mS3->Resume();
  EndWindow("s3");
  for (const EFI_GUID &G : Report.RestoredBoxes) Say() << "  restored in place: " << Fw.GuidName(G) << "\n";
  if (Report.TableBase != 0) Say() << "  boot script at " << mNamer->Value(Report.TableBase) << ", replayed:\n";
  size_t Unequal = 0;
  for (const sim::ReplayedEntry &E : Report.Executed) {
    char Head[96];
    // The low two bits of the width are the exponent of the element size: width 2 gives 1 << 2 = 4
    // bytes, shown as 32-bit. Width 6 is masked to the same 4 bytes.
    const uint32_t Unit = 1u << (E.Width & 3);
    std::snprintf(Head, sizeof Head, "    +%-4llu MEM_WRITE %u-bit x %u at ", static_cast<unsigned long long>(E.Offset),
                  8 * Unit, E.Count);
    std::string Data;
    char Byte[4];
    for (uint8_t B : E.Data) {
      std::snprintf(Byte, sizeof Byte, " %02X", B);
      Data += Byte;
    }
    Say() << Head << mNamer->Value(E.Address) << ":" << Data;
    // Reads a register back to see whether it holds the recorded value. This is done for single
    // elements with complete data whose address is not in the firmware's RAM; other entries are
    // just printed.
    if (E.Count == 1 && E.Data.size() == Unit && !sim::FirmwareRam(Fw)(E.Address, Unit)) {
      uint64_t Recorded = 0;
      // Recorded starts at zero and its low bytes are filled, so on a little-endian host a 16-bit
      // entry with the bytes 34 12 becomes 0x1234 and can be compared with the value read.
      std::memcpy(&Recorded, E.Data.data(), Unit);
      const uint64_t Now = mBoard->Machine().Access(UldBusMmioRead, E.Address, Unit, 0);
      Say() << ", reads " << Hex(Now) << " now";
      if (Now != Recorded) Unequal++;
    }
    Say() << "\n";
  }
  mBoard->Machine().ClearLog();  // the tool's own reads
  for (const std::string &P : Report.Problems) Say() << "  problem: " << mNamer->Rewrite("", P) << "\n";
  Say() << "  " << (Report.Terminated ? "the replay reached the terminate entry" : "the replay did not terminate")
        << "\n";
  Say() << "  SPI controller after the resume:\n";
  for (const std::string &Line : ProgrammedRegisters(*mBoard)) Say() << "    " << Line << "\n";
  const bool Replayed = Report.TableBase != 0 && !Report.Executed.empty();
  mS3Summary = {{"boot_script", Report.TableBase != 0}, {"entries", Report.Executed.size()},
                {"terminated", Report.Terminated},      {"problems", json::array()},
                {"registers_unequal", Unequal},         {"restored_boxes", json::array()}};
  for (const std::string &P : Report.Problems) mS3Summary["problems"].push_back(mNamer->Rewrite("", P));
  for (const EFI_GUID &G : Report.RestoredBoxes) mS3Summary["restored_boxes"].push_back(Fw.GuidName(G));
  // When the board file says nothing, SMM decides: a board with it has to replay a boot script,
  // and one without it is expected to have none. The second still gets a degraded note when
  // nothing was replayed, but passes.
  const auto Wanted =
      mConfig.Board.Expect.S3Resume.value_or(mLock ? Expectations::S3::Replayed : Expectations::S3::None);
  if (Wanted == Expectations::S3::None) {
    // The board says there is nothing to replay: a boot script would be news.
    if (!Replayed) Degraded("no boot script replayed at the S3 resume");
    Expect(!Replayed, "the S3 resume replayed a boot script, the board expects none");
  } else if (!mLock) {
    Expect(false, "the board expects a boot script replayed at the S3 resume, but a board without SMM has none");
  } else {
    // With SMM the driver's boot script is in the lock box and puts the
    // controller back.
    const bool Locked = std::find(mDone.begin(), mDone.end(), "ready-to-lock") != mDone.end();
    // Tested first because Expect keeps the first failure: a ready-to-lock that did not run
    // explains the missing terminate entry and the empty replay that the checks below would
    // report.
    Expect(Report.TableBase != 0 || Locked,
           "the S3 resume found no boot script in a lock box: ready-to-lock, where the driver saves it, did not run");
    // The reason is built even when there is no problem, so the first element is read just when
    // the list has one.
    Expect(Report.Problems.empty(),
           "the S3 resume found a problem: " +
               (Report.Problems.empty() ? std::string() : mNamer->Rewrite("", Report.Problems[0])));
    Expect(Report.Terminated, "the boot script replay did not reach its terminate entry");
    Expect(!Report.Executed.empty(), "the boot script replayed no entry");
    Expect(Unequal == 0, std::to_string(Unequal) + " register(s) do not hold their recorded values after the resume");
  }
  if (!mLock) Say() << "  a board without SMM has no lock box: nothing to replay\n";
  mDone.push_back("s3");
}

// What the board file expects of the end state, beyond each phase's own.
void Runner::CheckExpectations() {
  // A field the board file leaves unset is not checked. This runs after the last phase and before
  // the unload, so the state is judged with the driver still in place.
  const Expectations &E = mConfig.Board.Expect;
  if (E.TscTable) {
    // Compares presence alone; the measured frequency is printed and goes into the summary but is
    // not judged here.
    Expect(mTscTable.has_value() == *E.TscTable,
           std::string("the TSC frequency table is ") + (mTscTable ? "published" : "not published") +
               ", the board expects it " + (*E.TscTable ? "published" : "not published"));
  }
  if (E.LockBoxes) {
    // Both lists are sorted, so the order of saving does not matter, but the number does: two
    // boxes of one name do not match a single entry. The board file has to use the names that
    // GuidName gives.
    std::vector<std::string> Have, Want = *E.LockBoxes;
    for (const sim::LockBox &Box : mLockBox->Boxes()) Have.push_back(mBoard->Fw().GuidName(Box.Guid));
    std::sort(Have.begin(), Have.end());
    std::sort(Want.begin(), Want.end());
    auto List = [](const std::vector<std::string> &Names) {
      std::string Text;
      for (const auto &N : Names) Text += (Text.empty() ? "" : ", ") + N;
      return Text.empty() ? std::string("none") : Text;
    };
    Expect(Have == Want, "the lock boxes are " + List(Have) + ", the board expects " + Printable(List(Want)));
  }
  for (const auto &[Path, Present] : E.Files) {
    bool Found = false;
    // One volume with the file is enough for "present", while "absent" needs all volumes to be
    // without it.
    for (sim::Volume *V : mVolumes) Found = Found || V->File(std::string_view(Path)).has_value();
    Expect(Found == Present, Printable(Path) + (Found ? " is on a volume" : " is on no volume") +
                                 ", the board expects it " + (Present ? "present" : "absent"));
  }
}

// Has to follow Verdict, which sets Exit and adds the last degraded notes. The keys are the same
// in each summary, with null where there is no value. "load" is listed even if the module did not
// load; entry_status then still says EFI_NOT_STARTED.
json Runner::Summary(const std::string &Result, int Exit) const {
  sim::Firmware &Fw = mBoard->Fw();
  json Phases = json::array({"load"});
  for (const auto &D : mDone) Phases.push_back(D);
  json Registrations = json::array();
  for (uint64_t A : mConversion->Registered()) Registrations.push_back(mNamer->Address(A));
  json Boxes = json::array();
  for (const sim::LockBox &Box : mLockBox->Boxes()) {
    Boxes.push_back({{"name", Fw.GuidName(Box.Guid)},
                     {"bytes", Box.Bytes.size()},
                     {"address", mNamer->Value(Box.Address)},
                     {"attributes", Hex(Box.Attributes)}});
  }
  json Faults = json::array();
  for (size_t F = 0; F < mConfig.Faults.size(); F++) {
    const FaultSpec &Spec = mConfig.Faults[F];
    // Hardware faults are part of the board and are not counted, so "fired" is null for them and
    // not a misleading 0.
    Faults.push_back({{"spec", Spec.Text},
                      {"kind", Spec.Kind == FaultSpec::Hardware  ? "hardware"
                               : Spec.Kind == FaultSpec::Service ? "service"
                                                                 : "allocation"},
                      {"fired", Spec.Kind == FaultSpec::Hardware ? json() : json(mFired[F])}});
  }
  json Recorded = json::array();
  for (const sim::Fault &F : Fw.Faults()) {
    Recorded.push_back({{"kind", sim::FaultKindName(F.Kind)}, {"message", mNamer->Rewrite("Fault", F.Message)}});
  }
  const BoardDescription &B = mConfig.Board;
  return {{"format", kSummaryFormat},
          {"tool", {{"name", "board_sim"}, {"version", kToolVersion}}},
          {"board", {{"name", B.Name}, {"source", B.Source.empty() ? json() : json(B.Source)}}},
          {"verdict",
           {{"result", Exit == kExitOk ? "OK" : "FAILED"},
            {"exit", Exit},
            {"line", Result},
            {"reason", mReason.empty() ? json() : json(mReason)},
            {"degraded", mDegraded}}},
          {"phases", Phases},
          {"image", mConfig.RuntimeImage ? "runtime" : "dxe"},
          {"entry_status", StatusName(mEntryStatus).empty() ? Hex(mEntryStatus) : StatusName(mEntryStatus)},
          {"selected_token", mSelectedToken ? json(*mSelectedToken) : json()},
          {"selected_part", mSelectedPart.empty() ? json() : json(mSelectedPart)},
          {"tsc", {{"board_hz", mOptions.tsc_hz}, {"table_hz", mTscTable ? json(*mTscTable) : json()}}},
          {"registrations", Registrations},
          {"conversions", mConversions},
          {"lock_boxes", Boxes},
          {"s3", mS3Summary},
          {"launches", mLaunches},
          {"faults", Faults},
          {"firmware_faults", Recorded},
          {"virtual_time_ns", mBoard->Machine().NowNs()}};
}

// Does nothing if the module was not loaded, if the firmware has already dropped the image, or if
// boot services have ended, since UnloadImage is one of them. It is not a requested phase and so
// is not added to mDone.
void Runner::Unload() {
  sim::Firmware &Fw = mBoard->Fw();
  if (mImage == nullptr || !Fw.IsHandleAlive(mImage) || Fw.BootServicesExited()) return;
  Say() << "\nunload: the firmware unloads the driver\n";
  BeginWindow();
  const EFI_STATUS Status = mBoard->Bs()->UnloadImage(mImage);
  EndWindow("unload");
  Say() << "  UnloadImage " << StatusText(Status)
        << ", handles with the launch protocol left: " << Fw.HandlesWith(UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID).size()
        << "\n";
  Expect(Status == EFI_SUCCESS, "UnloadImage returned " + StatusText(Status));
}

// A single fault recorded by the firmware fails the run, though a reason found earlier stays on
// the result line. Go calls this after the unload and the clean-up, so that faults caused by those
// count too.
void Runner::Faults() {
  const auto &List = mBoard->Fw().Faults();
  Say() << "\nfaults recorded by the firmware: " << List.size() << "\n";
  for (const sim::Fault &F : List) {
    Say() << "  " << sim::FaultKindName(F.Kind) << ": " << mNamer->Rewrite("Fault", F.Message) << "\n";
  }
  if (!List.empty()) {
    Expect(false, "the firmware recorded " + std::to_string(List.size()) + " fault(s), the first: " +
                      sim::FaultKindName(List[0].Kind) + ": " + mNamer->Rewrite("Fault", List[0].Message));
  }
}

int Runner::Go(std::ostream &Err) {
  for (const FaultSpec &F : mConfig.Faults) {
    if (F.Kind == FaultSpec::Hardware) mHardwareFaults.push_back(F.Device);
  }
  // One counter per fault of the request, in the same order; EndWindow and Verdict index it by the
  // fault's position, so it is sized before the board is built.
  mFired.assign(mConfig.Faults.size(), 0);
  bool WantsS3 = false;
  for (Phase P : mConfig.Phases) WantsS3 = WantsS3 || P == Phase::S3;
  // Asked before the trace file is opened, so a refused request does not truncate an existing
  // trace.
  const auto Missing = CannotSimulate(mConfig.Board, mHardwareFaults, WantsS3);
  if (!Missing.empty()) {
    Err << "board_sim: this build cannot simulate what the request needs:\n";
    for (const auto &M : Missing) Err << "  " << M << "\n";
    return kExitUsage;
  }
  if (!mConfig.TracePath.empty()) {
    mTrace.open(mConfig.TracePath, std::ios::trunc);
    if (!mTrace) {
      Err << "board_sim: cannot write the trace file " << Printable(mConfig.TracePath) << "\n";
      return kExitUsage;
    }
  }
  const BoardDescription &B = mConfig.Board;
  Say() << "board " << Printable(B.Name) << (B.Source.empty() ? " (built in)" : " (" + Printable(B.Source) + ")")
        << (B.Description.empty() ? "" : ": " + Printable(B.Description)) << "\n";
  char Revisions[96];
  // The upper 16 bits of the UEFI revision are the major number and the lower 16 the minor:
  // 0x00020046 prints as 2.70.
  std::snprintf(Revisions, sizeof Revisions, "revision 0x%08X, UEFI revision %u.%02u (0x%08X)", B.FirmwareRevision,
                B.UefiRevision >> 16, B.UefiRevision & 0xFFFF, B.UefiRevision);
  Say() << "  firmware vendor \"" << Printable(Utf8FromUcs2(B.Vendor)) << "\", " << Revisions << ", HII "
        << (B.Hii ? "present" : "absent") << "\n";
  BuildBoard();
  // If the package copies or the load fail, the phases, the expectations and the unload are
  // skipped. The clean-up and the verdict below still run, so the failure is reported like any
  // other.
  if (PreparePackage() && LoadAndStart()) {
    for (Phase P : mConfig.Phases) {
      switch (P) {
        case Phase::Launch:
          Launch();
          break;
        case Phase::ExitBootServices:
          ExitBootServices();
          break;
        case Phase::VirtualAddressMap:
          VirtualAddressMap();
          break;
        case Phase::ReadyToLock:
          ReadyToLock();
          break;
        case Phase::S3:
          S3();
          break;
      }
    }
    CheckExpectations();
    Unload();
  }
  // Copies for launches that never ran are the component's to free.
  for (VOID *Buffer : mBuffers) {
    // FreePool is a boot service, so the copies are left alone once boot services have ended.
    if (!mBoard->Fw().BootServicesExited()) mBoard->Bs()->FreePool(Buffer);
  }
  Faults();
  int Exit = kExitOk;
  // Goes before the summary and the closing trace line, because it sets Exit and adds the notes on
  // faults that did not fire, which both of them print.
  const std::string Result = Verdict(Exit);
  if (mConfig.Json) {
    mOut << Summary(Result, Exit).dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    mOut << "result: " << Result << "\n";
  }
  if (mTrace.is_open()) {
    json Degraded = mDegraded;
    TraceLine({{"time_ns", mBoard->Machine().NowNs()},
               {"verdict", Exit == kExitOk ? "OK" : "FAILED"},
               {"exit", Exit},
               {"reason", mReason.empty() ? json() : json(mReason)},
               {"degraded", Degraded}});
    mTrace.close();
    // Closing flushes the buffered lines, so a full disk may show up as late as here. The result
    // line is already out by then; the exit status for a failed write replaces the one that
    // belongs to the verdict.
    if (mTrace.fail()) {
      Err << "board_sim: cannot write the trace file " << Printable(mConfig.TracePath) << "\n";
      return kExitWrite;
    }
  }
  return Exit;
}

// Call it once per run, as it adds to mDegraded. A fault that did not fire is a note and not a
// failure, so the result can read "OK (load, launch on board X); no TSC frequency table".
std::string Runner::Verdict(int &Exit) {
  for (size_t F = 0; F < mConfig.Faults.size(); F++) {
    if (mConfig.Faults[F].Kind != FaultSpec::Hardware && mFired[F] == 0) {
      Degraded("the fault " + Printable(mConfig.Faults[F].Text) + " never fired");
    }
  }
  std::string Ran = "load";
  for (const auto &D : mDone) Ran += ", " + D;
  std::string Notes;
  for (const std::string &D : mDegraded) Notes += "; " + D;
  if (mReason.empty()) {
    Exit = kExitOk;
    return "OK (" + Ran + " on board " + Printable(mConfig.Board.Name) + ")" + Notes;
  }
  Exit = kExitFailed;
  return "FAILED: " + Printable(mReason) + Notes;
}

}  // namespace

// PhaseFromName compares against these texts, so changing one changes which phase names are
// accepted. The phase methods spell their own names for mDone and the trace, and those have to be
// kept in step.
const char *PhaseName(Phase P) {
  switch (P) {
    case Phase::Launch:
      return "launch";
    case Phase::ExitBootServices:
      return "exit-boot-services";
    case Phase::VirtualAddressMap:
      return "virtual-address-map";
    case Phase::ReadyToLock:
      return "ready-to-lock";
    case Phase::S3:
      return "s3";
  }
  return "?";
}

std::optional<Phase> PhaseFromName(const std::string &Name) {
  // An enum cannot be walked, so the phases are listed by hand. One missing here could not be
  // asked for by name.
  for (Phase P : {Phase::Launch, Phase::ExitBootServices, Phase::VirtualAddressMap, Phase::ReadyToLock, Phase::S3}) {
    if (Name == PhaseName(P)) return P;
  }
  return std::nullopt;
}

// Returns an empty text for an order that can run, or else the first conflict in words. The flags
// are set after a phase's own tests, so it is judged by the phases before it: launch, launch,
// exit-boot-services passes, while exit-boot-services, launch is refused. Run does not make this
// check, so it belongs before the call.
std::string CheckPhaseOrder(const std::vector<Phase> &Phases) {
  bool Exited = false, Virtual = false, Resumed = false;
  std::vector<Phase> Seen;
  for (Phase P : Phases) {
    // A resume from S3 goes to the operating system's waking vector: no
    // phase of boot comes after it.
    if (Resumed) return std::string("phase ") + PhaseName(P) + " cannot follow s3, which resumes the operating system";
    for (Phase S : Seen) {
      if (S == P && P != Phase::Launch) return std::string("phase ") + PhaseName(P) + " is given twice";
    }
    Seen.push_back(P);
    const bool NeedsBootServices = P == Phase::Launch || P == Phase::ReadyToLock;
    if (NeedsBootServices && Exited) {
      return std::string("phase ") + PhaseName(P) + " needs boot services, which exit-boot-services ended";
    }
    if (P == Phase::VirtualAddressMap && !Exited) return "phase virtual-address-map comes after exit-boot-services";
    Exited = Exited || P == Phase::ExitBootServices;
    Virtual = Virtual || P == Phase::VirtualAddressMap;
    Resumed = Resumed || P == Phase::S3;
  }
  (void)Virtual;
  return "";
}

// "calls,bus" sets both bits. Names have to match exactly: "calls, bus" is refused for its space
// and "calls,,bus" for its empty entry, while a trailing comma is accepted, as getline finds
// nothing after it. An empty list names no kind and is refused too.
std::optional<unsigned> TraceKindsFromList(const std::string &List) {
  unsigned Kinds = 0;
  std::stringstream In(List);
  for (std::string Name; std::getline(In, Name, ',');) {
    if (Name == "calls") {
      Kinds |= kTraceCalls;
    } else if (Name == "bus") {
      Kinds |= kTraceBus;
    } else if (Name == "pm-timer") {
      Kinds |= kTracePmTimer;
    } else if (Name == "all") {
      Kinds |= kTraceAll;
    } else {
      return std::nullopt;
    }
  }
  if (Kinds == 0) return std::nullopt;
  return Kinds;
}

// The Runner lives for this call; its destructor ends the firmware's run after Go has worked out
// the exit status.
int Run(const RunConfig &Config, std::ostream &Out, std::ostream &Err) {
  Runner R(Config, Out);
  return R.Go(Err);
}

}  // namespace boardsim
