// LaunchPackage end to end: another component finds the protocol by GUID and
// hands over an update application held in pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "support/driver_scenario.h"

namespace {

using test::DriverScenario;

// What the update application saw while it ran.
struct AppView {
  bool ran = false;
  std::u16string options;
  // Counted in bytes and including the terminating NUL, unlike options.size(), which counts
  // characters without it.
  UINT32 options_size = 0;
  EFI_TPL tpl = 0;
  // Holds just the first node of the image's FilePath, header included.
  std::vector<uint8_t> file_path;
  EFI_HANDLE device = nullptr;
  // Starts as EfiMaxMemoryType, which no allocation can have, so a value that was not captured
  // cannot pass for EfiLoaderCode.
  EFI_MEMORY_TYPE code_type = EfiMaxMemoryType;
};

// An error code the firmware has no reason to produce itself: getting it back from LaunchPackage
// shows that the application ran and that its status was passed through.
constexpr EFI_STATUS kAppStatus = EFIERR(0x5A5A);
constexpr const EFI_GUID &kVendorGuid = gUpdateVolumeVendorGuid;

// Starts the driver and locates its launch protocol, then ties a host function to the bytes of
// package_. When the service has written, loaded and started those bytes, the function records in
// view_ what the application was given. Tests compare that record with the volume, the pool and
// the firmware's call log.
class LaunchScenario : public DriverScenario {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadAndStart(&driver_), EFI_SUCCESS);
    launch_ = LocateLaunch();
    ASSERT_NE(launch_, nullptr);
    package_ = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {'u', 'p', 'd', 1, 2, 3});
    AppView *view = &view_;
    sim::Firmware *fw = &Fw();
    // The lambda holds pointers to view_ and the firmware, both of which belong to the fixture and
    // so outlive each launch made by a test.
    Fw().BindHostImage(package_, [view, fw](EFI_HANDLE image, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
      EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
      HandleProtocol(st->BootServices, image, &li);
      view->ran = true;
      view->tpl = fw->CurrentTpl();
      if (li != nullptr) {
        view->options_size = li->LoadOptionsSize;
        // Copies up to the first NUL, so the text must be terminated; options_size is kept apart
        // to check the size that was declared.
        if (li->LoadOptions != nullptr) view->options = static_cast<const char16_t *>(li->LoadOptions);
        view->device = li->DeviceHandle;
        view->code_type = li->ImageCodeType;
        const auto *p = reinterpret_cast<const uint8_t *>(li->FilePath);
        // Bytes 2 and 3 of a device path node are its length, low byte first, and that length
        // counts the 4-byte header. The bytes are copied now because the path may be gone once the
        // application has returned.
        if (p != nullptr) view->file_path.assign(p, p + (p[2] | (p[3] << 8)));
      }
      return kAppStatus;
    });
  }

  // A pool copy of the package, as a caller hands it over.
  VOID *CallerBuffer(const std::vector<uint8_t> &bytes) {
    // It has to be pool memory, since the service releases an accepted buffer itself. From the
    // write onwards the service owns it, whether or not the launch succeeds; if the call ends
    // before that, the test must free it.
    VOID *buffer = nullptr;
    EXPECT_EQ(Bs()->AllocatePool(EfiBootServicesData, bytes.size(), &buffer), EFI_SUCCESS);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return buffer;
  }

  // The interface takes a non-const CHAR16 pointer, hence the casts. A null pointer passes through
  // unchanged, which the missing-options check relies on.
  EFI_STATUS Launch(VOID *buffer, size_t size, const char16_t *options) {
    return launch_->LaunchPackage(buffer, size, const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(options)));
  }

  // The service adds one such handle per call that gets past its parameter checks, so the count
  // tells a refused call from one that failed later.
  size_t MarkerHandles() { return Fw().HandlesWith(test::kMarkerGuid).size(); }

  // Live blocks that were not live in `before`.
  std::vector<sim::Allocation> AllocatedSince(const std::vector<sim::Allocation> &before) {
    // Blocks are matched by address. Those freed since the snapshot are ignored, so a buffer
    // allocated before it needs its own IsLivePool check.
    std::vector<sim::Allocation> added;
    for (const auto &a : Fw().LiveAllocations()) {
      if (std::none_of(before.begin(), before.end(), [&](const auto &b) { return b.Address == a.Address; })) {
        added.push_back(a);
      }
    }
    return added;
  }

  EFI_HANDLE driver_ = nullptr;
  UPDATE_PACKAGE_LAUNCH_INTERFACE *launch_ = nullptr;
  std::vector<uint8_t> package_;
  AppView view_;
};

TEST_F(LaunchScenario, WritesLoadsAndStartsThePackageWithItsCommandLine) {
  // The unmarked volume is added first, so choosing the other one must come from the mark and not
  // from the order.
  sim::Volume &plain = board_.AddVolume(sim::VolumePath(0x1C, false));
  sim::Volume &marked = board_.AddMarkedVolume();
  VOID *buffer = CallerBuffer(package_);

  EXPECT_EQ(Launch(buffer, package_.size(), u"-f -r"), kAppStatus);

  EXPECT_TRUE(view_.ran);
  EXPECT_EQ(view_.options, u"biosupdatepkg.efi -f -r");
  // The prefix "biosupdatepkg.efi " is 18 characters; with the 5 of "-f -r" and the NUL that makes
  // 24, or 48 bytes.
  EXPECT_EQ(view_.options_size, 48u);
  EXPECT_EQ(view_.device, marked.Handle());
  EXPECT_EQ(view_.code_type, EfiLoaderCode);
  EXPECT_EQ(view_.tpl, TPL_APPLICATION);
  // Once the image has been started the service returns at this TPL, although the application ran
  // at TPL_APPLICATION. Tests that get this far lower it themselves before going on.
  EXPECT_EQ(Fw().CurrentTpl(), LAUNCH_RETURN_TPL);
  Bs()->RestoreTPL(TPL_APPLICATION);

  EXPECT_EQ(marked.File("\\biosupdatepkg.efi"), package_);
  EXPECT_FALSE(plain.Exists("\\biosupdatepkg.efi"));
  EXPECT_EQ(marked.OpenHandleCount(), 0u);
  EXPECT_FALSE(Fw().IsLivePool(buffer));  // the service freed it
  // The image's file path names the volume's root after the rewrite.
  ASSERT_GE(view_.file_path.size(), 8u);
  EXPECT_EQ(view_.file_path[0], MEDIA_DEVICE_PATH);
  // Characters are two bytes each: offset 4 is the first one after the header and offset 6 the
  // NUL, so the smallest such node is 8 bytes long.
  EXPECT_EQ(view_.file_path[4], '\\');
  EXPECT_EQ(view_.file_path[6], 0);
  EXPECT_EQ(MarkerHandles(), 1u);
  EXPECT_TRUE(Fw().FaultsOf(sim::FaultKind::BadFree).empty()) << Fw().FaultReport();
}

TEST_F(LaunchScenario, EmptyOptionsGiveThePrefixWithItsBlank) {
  board_.AddMarkedVolume();
  EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u""), kAppStatus);
  Bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(view_.options, u"biosupdatepkg.efi ");
  // 18 characters of prefix and the NUL, two bytes each.
  EXPECT_EQ(view_.options_size, 38u);
}

TEST_F(LaunchScenario, FirstQualifyingVolumeThatOpensWins) {
  sim::Volume &broken = board_.AddMarkedVolume(0x1A);
  sim::Volume &first = board_.AddMarkedVolume(0x1B);
  sim::Volume &second = board_.AddMarkedVolume(0x1C);
  // The volume qualifies by its path but its root cannot be opened, so the search has to move on
  // instead of returning this error.
  broken.FailOpenVolume(EFI_MEDIA_CHANGED);

  EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u"x"), kAppStatus);
  Bs()->RestoreTPL(TPL_APPLICATION);

  EXPECT_FALSE(broken.Exists("\\biosupdatepkg.efi"));
  EXPECT_TRUE(first.Exists("\\biosupdatepkg.efi"));
  EXPECT_FALSE(second.Exists("\\biosupdatepkg.efi"));
  EXPECT_EQ(view_.device, first.Handle());
}

TEST_F(LaunchScenario, AnEarlierLongerFileIsCutToThePackage) {
  sim::Volume &marked = board_.AddMarkedVolume();
  // Writing does not shorten a file: without the cut, 100 bytes of 0xC3 would stay behind the
  // package.
  marked.PutFile("\\biosupdatepkg.efi", std::vector<uint8_t>(package_.size() + 100, 0xC3));

  EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u""), kAppStatus);
  Bs()->RestoreTPL(TPL_APPLICATION);

  // The file holds exactly the package, so the image loaded is the package.
  EXPECT_EQ(marked.File("\\biosupdatepkg.efi"), package_);
  EXPECT_TRUE(view_.ran);
  EXPECT_EQ(marked.OpenHandleCount(), 0u);
}

TEST_F(LaunchScenario, AFreshFileIsNotResizedAgain) {
  sim::Volume &marked = board_.AddMarkedVolume();
  EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u""), kAppStatus);
  Bs()->RestoreTPL(TPL_APPLICATION);
  // The new file already ends where the package does, so no size change is due.
  EXPECT_EQ(marked.Calls().SetInfo, 0u);
  EXPECT_EQ(marked.File("\\biosupdatepkg.efi"), package_);
}

struct TruncateFault {
  const char *name;
  bool set_info;  // the fault is in SetInfo rather than GetInfo
  EFI_STATUS status;
};

// Faults in the step that cuts an older, longer file to the package's size, which comes after the
// write and before LoadImage.
class LaunchTruncateFault : public LaunchScenario, public ::testing::WithParamInterface<TruncateFault> {};

TEST_P(LaunchTruncateFault, IsReturnedLikeAFailedWriteAndNothingIsLoaded) {
  sim::Volume &marked = board_.AddMarkedVolume();
  // Seven bytes too long, so the service has to shorten the file and runs into the injected fault.
  marked.PutFile("\\biosupdatepkg.efi", std::vector<uint8_t>(package_.size() + 7, 0xC3));
  if (GetParam().set_info) {
    marked.FailSetInfo(GetParam().status);
  } else {
    marked.FailGetInfo(GetParam().status);
  }
  VOID *buffer = CallerBuffer(package_);
  // Taken after the caller's buffer is allocated, so anything added later is the service's own.
  auto before = Fw().LiveAllocations();
  // Drops the driver's own LoadImage from the log, so that the count below can be zero.
  Fw().ClearCallLog();

  EXPECT_EQ(Launch(buffer, package_.size(), u""), GetParam().status);

  EXPECT_FALSE(Fw().IsLivePool(buffer));
  EXPECT_EQ(Fw().Count("LoadImage"), 0u);
  EXPECT_FALSE(view_.ran);
  EXPECT_EQ(marked.OpenHandleCount(), 0u);
  EXPECT_TRUE(AllocatedSince(before).empty()) << Fw().LeakReport();
}

INSTANTIATE_TEST_SUITE_P(Faults, LaunchTruncateFault,
                         ::testing::Values(TruncateFault{"SetInfo", true, EFI_VOLUME_FULL},
                                           TruncateFault{"SetInfoDenied", true, EFI_ACCESS_DENIED},
                                           TruncateFault{"GetInfo", false, EFI_DEVICE_ERROR}),
                         [](const auto &info) { return std::string(info.param.name); });

// A package Secure Boot refuses is reported with LoadImage's status and
// leaves no image behind (a violation still creates one, which the service
// must unload).
TEST_F(LaunchScenario, ARefusedPackageIsReportedAndLeavesNoImage) {
  struct {
    EFI_STATUS policy;
    size_t unloads;  // a handle to unload comes back only with a violation
  } const cases[] = {{EFI_SECURITY_VIOLATION, 1}, {EFI_ACCESS_DENIED, 0}};
  for (const auto &c : cases) {
    board_.AddMarkedVolume();
    Fw().RefuseImages(c.policy);
    // Taken anew in each round, so an image left by either policy shows up as a difference.
    const std::vector<EFI_HANDLE> images = Fw().LoadedImages();
    Fw().ClearCallLog();
    EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u""), c.policy);
    EXPECT_FALSE(view_.ran);
    EXPECT_EQ(Fw().LoadedImages(), images);
    EXPECT_EQ(Fw().Count("UnloadImage"), c.unloads);
    EXPECT_EQ(Fw().Count("StartImage"), 0u);
    EXPECT_EQ(Fw().CurrentTpl(), TPL_APPLICATION) << "no TPL change before LoadImage succeeds";
  }
}

TEST_F(LaunchScenario, EachCallAddsOneMarkerHandle) {
  board_.AddMarkedVolume();
  for (size_t i = 1; i <= 3; i++) {
    // Later rounds find the file of the round before, already at the right size, and still add a
    // handle of their own.
    Launch(CallerBuffer(package_), package_.size(), u"");
    Bs()->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(MarkerHandles(), i);
  }
  VOID *buffer = CallerBuffer(package_);
  board_.Fw().ClearCallLog();
  // Null options are refused before the marker is installed, so the count stays at 3 and the
  // buffer remains the test's to free.
  EXPECT_EQ(Launch(buffer, package_.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(MarkerHandles(), 3u);
  Bs()->FreePool(buffer);
}

TEST_F(LaunchScenario, NoQualifyingVolumeLeavesTheBufferWithTheCaller) {
  board_.AddVolume(sim::VolumePath(0x1C, false));
  // A marked volume whose path has a malformed end node does not qualify.
  sim::DevicePathBuilder bad;
  // The path does carry the vendor GUID, but its end node claims 5 bytes where an end node has
  // exactly 4.
  bad.PciRoot(0).Pci(0x1D, 0).VendorMessaging(kVendorGuid).RawNode(0x7F, 0xFF, 5, {0});
  sim::Volume &malformed = board_.AddVolume(bad.Bytes());
  VOID *buffer = CallerBuffer(package_);

  EXPECT_EQ(Launch(buffer, package_.size(), u"a"), EFI_NOT_FOUND);

  EXPECT_TRUE(Fw().IsLivePool(buffer));
  EXPECT_EQ(Bs()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_FALSE(malformed.Exists("\\biosupdatepkg.efi"));
  // The marker is installed before the volumes are searched, so it is there even though none
  // qualified.
  EXPECT_EQ(MarkerHandles(), 1u);
  EXPECT_EQ(Fw().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(LaunchScenario, AnOpenFailureClosesTheRootAndKeepsTheBuffer) {
  sim::Volume &marked = board_.AddMarkedVolume();
  // Here the root opens and the file does not. Nothing has been written yet, so the caller still
  // owns the buffer, but the root handle must be closed.
  marked.FailOpen(EFI_WRITE_PROTECTED);
  VOID *buffer = CallerBuffer(package_);

  EXPECT_EQ(Launch(buffer, package_.size(), u""), EFI_WRITE_PROTECTED);

  EXPECT_EQ(marked.OpenHandleCount(), 0u);
  EXPECT_TRUE(Fw().IsLivePool(buffer));
  Bs()->FreePool(buffer);
}

TEST_F(LaunchScenario, AFailedWriteStopsBeforeAnythingIsLoaded) {
  sim::Volume &marked = board_.AddMarkedVolume();
  // Room for half the package, so the write fails partway; by then the buffer is the service's to
  // free.
  marked.SetCapacity(package_.size() / 2);
  VOID *buffer = CallerBuffer(package_);
  Fw().ClearCallLog();

  EXPECT_EQ(Launch(buffer, package_.size(), u""), EFI_VOLUME_FULL);

  EXPECT_FALSE(Fw().IsLivePool(buffer));
  EXPECT_EQ(Fw().Count("LoadImage"), 0u);
  EXPECT_FALSE(view_.ran);
  EXPECT_EQ(marked.OpenHandleCount(), 0u);
}

TEST_F(LaunchScenario, ALoadFailureIsReturnedAndTheBufferIsFreed) {
  board_.AddMarkedVolume();
  // Filled with 0x90, so it lacks the "MZ" signature and LoadImage rejects it after a complete
  // write.
  std::vector<uint8_t> not_pe(300, 0x90);
  VOID *buffer = CallerBuffer(not_pe);

  EFI_STATUS status = Launch(buffer, not_pe.size(), u"");
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_NE(status, kAppStatus);
  EXPECT_FALSE(Fw().IsLivePool(buffer));
  // The log is not cleared in this test, so the driver's start from SetUp is still counted.
  EXPECT_EQ(Fw().Count("StartImage"), 1u);  // the driver's own start only
}

struct OptionsCase {
  size_t length;
  EFI_STATUS expected;
  // This and the size below are compared just for accepted lengths; refused rows leave them 0.
  size_t command_line_chars;  // what the application sees when it runs
  UINT32 load_options_size;
};

class LaunchOptionsLength : public LaunchScenario, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(LaunchOptionsLength, TooLongOptionsAreRefusedBeforeAnythingHappens) {
  sim::Volume &marked = board_.AddMarkedVolume();
  std::u16string options(GetParam().length, u'o');
  VOID *buffer = CallerBuffer(package_);

  EFI_STATUS status = Launch(buffer, package_.size(), options.c_str());
  EXPECT_EQ(status, GetParam().expected);
  if (status == EFI_INVALID_PARAMETER) {
    // No marker, no file and a live buffer: the length is checked before the service changes
    // anything.
    EXPECT_EQ(MarkerHandles(), 0u);
    EXPECT_FALSE(marked.Exists("\\biosupdatepkg.efi"));
    EXPECT_TRUE(Fw().IsLivePool(buffer));
    Bs()->FreePool(buffer);
  } else {
    Bs()->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(view_.options.size(), GetParam().command_line_chars);
    EXPECT_EQ(view_.options_size, GetParam().load_options_size);
  }
}

// The command line may take 256 characters with its NUL. 18 of prefix and 237 of options make 255,
// plus the NUL 256, or 512 bytes; 238 would need 257. One character gives 19, and 20 x 2 = 40
// bytes.
INSTANTIATE_TEST_SUITE_P(Limits, LaunchOptionsLength,
                         ::testing::Values(OptionsCase{237, kAppStatus, 255, 512}, OptionsCase{1, kAppStatus, 19, 40},
                                           OptionsCase{238, EFI_INVALID_PARAMETER, 0, 0},
                                           OptionsCase{1000, EFI_INVALID_PARAMETER, 0, 0}));

TEST_F(LaunchScenario, NothingRemainsInPoolOnceTheApplicationIsGone) {
  board_.AddMarkedVolume();
  VOID *buffer = CallerBuffer(package_);
  auto before = Fw().LiveAllocations();

  Launch(buffer, package_.size(), u"abc");
  Bs()->RestoreTPL(TPL_APPLICATION);

  // The application was unloaded when it returned; its load options, the
  // path, the handle buffers and the caller's buffer are all gone.
  ASSERT_EQ(Fw().ImageRuns().size(), 2u);
  // The two runs are the driver's, from SetUp, and then the application's, so the last entry is
  // the application.
  EXPECT_TRUE(Fw().ImageRuns().back().Unloaded);
  EXPECT_TRUE(AllocatedSince(before).empty()) << Fw().LeakReport();
  EXPECT_FALSE(Fw().IsLivePool(buffer));
  EXPECT_TRUE(Fw().Faults().empty()) << Fw().FaultReport();
}

TEST_F(LaunchScenario, AResidentImageKeepsItsCommandLine) {
  board_.AddMarkedVolume();
  // A boot-service driver whose entry succeeds stays loaded.
  std::vector<uint8_t> driver =
      sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemBootServiceDriver, {'d', 'r', 'v'});
  EFI_HANDLE started = nullptr;
  Fw().BindHostImage(driver, [&started](EFI_HANDLE image, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
    started = image;
    return EFI_SUCCESS;
  });
  // Taken before the caller's buffer exists, so a buffer the service failed to free would count as
  // a second added block.
  auto before = Fw().LiveAllocations();

  EXPECT_EQ(Launch(CallerBuffer(driver), driver.size(), u"abc"), EFI_SUCCESS);
  Bs()->RestoreTPL(TPL_APPLICATION);

  ASSERT_NE(started, nullptr);
  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  ASSERT_EQ(HandleProtocol(Bs(), started, &li), EFI_SUCCESS);
  // The image is still loaded and may read its options at any time, so here they must outlive the
  // call, unlike those of an application that has returned.
  ASSERT_TRUE(Fw().IsLivePool(li->LoadOptions));
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(li->LoadOptions)), u"biosupdatepkg.efi abc");
  std::vector<sim::Allocation> added = AllocatedSince(before);
  ASSERT_EQ(added.size(), 1u) << Fw().LeakReport();
  // The size of the block, not of the text: 21 characters and the NUL take just 44 bytes.
  EXPECT_EQ(added[0].Bytes, 256u);
  EXPECT_EQ(added[0].Type, EfiBootServicesData);
}

TEST_F(LaunchScenario, ConnectsAndDispatchesUntilNothingIsLeft) {
  // The marked volume appears only once a driver has been dispatched.
  sim::Board *board = &board_;
  // Two rounds have something to dispatch. The volume arrives during one of them, so the launch
  // succeeds only if the search for volumes comes after the dispatching.
  Fw().SetDispatchWork(2, [board](unsigned round) {
    if (round == 1) board->AddMarkedVolume();
  });
  Fw().ClearCallLog();
  EXPECT_EQ(Launch(CallerBuffer(package_), package_.size(), u""), kAppStatus);
  Bs()->RestoreTPL(TPL_APPLICATION);
  // Two calls that found work and a third that found none, which ends the loop.
  EXPECT_EQ(Fw().Count("DS.Dispatch"), 3u);
  EXPECT_FALSE(Fw().ConnectCalls().empty());
  // Connects made by the firmware itself are let through; those made by the service must be
  // recursive, so that whole device trees come up.
  EXPECT_TRUE(std::all_of(Fw().ConnectCalls().begin(), Fw().ConnectCalls().end(),
                          [](const auto &c) { return c.Recursive || c.ByFirmware; }));
}

TEST_F(LaunchScenario, AVendorNodeTooShortForItsGuidDoesNotMarkTheVolume) {
  // A header-only vendor node followed by a node whose bytes are the update
  // GUID: reading 16 bytes past the short node would find the mark.
  uint8_t guid[16];
  std::memcpy(guid, &kVendorGuid, sizeof(guid));
  // The GUID's own first four bytes serve as the second node's header: type, subtype, then the
  // length, low byte first.
  const uint16_t length = static_cast<uint16_t>(guid[2] | guid[3] << 8);
  // The node must be long enough to hold all 16 bytes of the GUID, 4 in its header and 12 in its
  // payload.
  ASSERT_GE(length, 16u);
  std::vector<uint8_t> payload(length - 4u, 0);
  std::copy(guid + 4, guid + 16, payload.begin());
  sim::DevicePathBuilder path;
  // The vendor node is 4 bytes long, so the next node begins exactly where a full vendor node
  // would keep its GUID. A comparison that ignores the node's length would match there.
  path.PciRoot(0)
      .Pci(0x1D, 0)
      .RawNode(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, 4, {})
      .RawNode(guid[0], guid[1], length, payload);
  // A proper end node keeps the path well formed, so the volume is passed over for its short
  // vendor node and not for a broken end.
  path.End();
  sim::Volume &shadowed = board_.AddVolume(path.Bytes());
  VOID *buffer = CallerBuffer(package_);

  EXPECT_EQ(Launch(buffer, package_.size(), u"a"), EFI_NOT_FOUND);
  EXPECT_FALSE(shadowed.Exists("\\biosupdatepkg.efi"));
  EXPECT_EQ(Bs()->FreePool(buffer), EFI_SUCCESS);
}

}  // namespace
