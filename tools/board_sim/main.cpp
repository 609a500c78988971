// Runs the driver on the built-in simulated board and tells, step by step,
// what it did: the image entry, what it left in the firmware, the identity
// strings, and a launch of a sample update package.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/launch_package.h"
#include "core/launch_protocol.h"
#include "identity/identity_strings.h"
#include "platform/board_config.h"
#include "print/print.h"
#include "sim/board.h"
#include "tools/common/unicode.h"

namespace {

// The print library's %r turns the status into text, and the number follows in parentheses, so a
// status without a name can still be identified.
std::string StatusText(EFI_STATUS status) {
  char text[64];
  PrintToAsciiBuffer(text, sizeof(text), "%r", (UINT64)status);
  char hex[32];
  std::snprintf(hex, sizeof(hex), " (0x%llX)", static_cast<unsigned long long>(status));
  return std::string(text) + hex;
}

std::string Narrow(const std::u16string &s) { return unicode::Utf16ToUtf8(s); }

// Filled by the function bound to the package while LaunchPackage runs and read by main
// afterwards. The flag stays false when the package was never started.
struct PackageView {
  bool ran = false;
  std::u16string options;
  UINT32 options_size = 0;
};

// The sample package returns a warning rather than EFI_SUCCESS, so the printout can show whether
// LaunchPackage hands the package's own status back.
constexpr EFI_STATUS kPackageStatus = EFI_WARN_STALE_DATA;

}  // namespace

// Walks through one fixed scenario in six numbered steps and prints each. A failed load or a
// missing launch protocol ends it with 1, and options that are not UTF-8 with 2. The results of
// the launch and the unload, and recorded faults, are printed but do not change the final 0.
int main(int argc, char **argv) {
  // The first argument, when given, replaces the default options; later arguments are not read.
  std::string options_arg = argc > 1 ? argv[1] : "-flash -reboot";
  const EFI_GUID &launch_guid = gUpdatePackageLaunchProtocolGuid;
  const EFI_GUID &marker_guid = gUpdateLaunchMarkerProtocolGuid;
  const EFI_GUID &list_a = gIdentityPackageListGuid;
  const EFI_GUID &list_b = gBootMaintPackageListGuid;

  sim::Board board;
  sim::Firmware &fw = board.Fw();
  // Registered before the driver loads, so that GuidName can print these two by name later on.
  fw.RegisterGuidName(launch_guid, "UpdatePackageLaunch");
  fw.RegisterGuidName(marker_guid, "UpdateLaunchMarker");
  EFI_BOOT_SERVICES *bs = board.Bs();

  std::printf("Simulated board: flash window 0x%llX (+0x%llX), firmware information block at 0x%llX\n",
              static_cast<unsigned long long>(FLASH_WINDOW_BASE), static_cast<unsigned long long>(FLASH_WINDOW_SIZE),
              static_cast<unsigned long long>(FIRMWARE_INFO_BLOCK_ADDRESS));

  std::printf("\n1. Load the driver image (a private copy of %s)\n", ULD_DRIVER_MODULE_PATH);
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = board.LoadDriver(&image, ULD_DRIVER_MODULE_PATH);
  std::printf("   LoadImage: %s, image handle #%d\n", StatusText(status).c_str(), fw.HandleIndex(image));
  if (EFI_ERROR(status)) return 1;

  std::printf("\n2. Start it: the image entry runs its initialisation steps, then the driver entry\n");
  // Cleared between load and start, so the list printed below holds the calls made while the
  // driver starts and not those of the load.
  fw.ClearCallLog();
  status = board.StartDriver(image);
  std::printf("   StartImage: %s\n", StatusText(status).c_str());
  std::printf("   firmware services the driver called, in order:\n");
  for (const auto &call : fw.CallLog()) {
    // Entries at depth 0 are left out, which keeps the calls nested inside another one: here those
    // made while the image entry runs.
    if (call.Depth == 0) continue;
    std::printf("     %-34s %-50s -> %s%s\n", call.Service, call.Args.substr(0, 50).c_str(),
                StatusText(call.Status).c_str(), call.InNotify ? "  [in notification]" : "");
  }

  std::printf("\n3. What the driver left in the firmware\n");
  std::printf("   protocols on its image handle #%d:", fw.HandleIndex(image));
  for (const auto &guid : fw.ProtocolsOn(image)) std::printf(" %s", fw.GuidName(guid).c_str());
  std::printf("\n   live events created by the driver: ");
  size_t driver_events = 0;
  // Counts the live events that the firmware does not own itself.
  for (const auto &e : fw.LiveEvents()) driver_events += e.FirmwareOwned ? 0 : 1;
  std::printf("%zu\n", driver_events);
  for (const auto &list : board.Hii().PackageLists()) {
    std::string langs;
    for (const auto &l : list.Languages) langs += (langs.empty() ? "" : ", ") + l;
    std::printf("   HII package list %s (%s), languages %s\n", sim::GuidToString(list.Guid).c_str(),
                sim::GuidEquals(list.Guid, list_a)   ? "identity strings"
                : sim::GuidEquals(list.Guid, list_b) ? "boot maintenance strings"
                                                     : "other",
                langs.c_str());
  }

  std::printf("\n4. Identity strings of list A, rewritten from the information block\n");
  // Nothing is printed under this heading when list A is not registered; a single missing string
  // shows as "(absent)".
  if (auto a = board.Hii().FindPackageList(list_a)) {
    for (const auto &language : a->Languages) {
      for (EFI_STRING_ID id : {13, 14, 15}) {
        auto text = board.Hii().String(a->Handle, language, id);
        std::printf("   %s id %u: %s\n", language.c_str(), id, text ? Narrow(*text).c_str() : "(absent)");
      }
    }
  }

  std::printf("\n5. A component launches a sample update package\n");
  // The volume and the function bound to the package are both set up before LaunchPackage is
  // called, as the launch uses them during that call.
  sim::Volume &volume = board.AddMarkedVolume();
  std::printf("   volume with the update vendor node on handle #%d\n", fw.HandleIndex(volume.Handle()));
  std::vector<uint8_t> package =
      sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {'s', 'a', 'm', 'p', 'l', 'e'});
  PackageView view;
  // The function is bound to these exact package bytes and stands in for the application's code.
  // It captures view by reference, so view has to outlive the launch.
  fw.BindHostImage(package, [&view](EFI_HANDLE app, EFI_SYSTEM_TABLE *st) -> EFI_STATUS {
    EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
    if (!EFI_ERROR(HandleProtocol(st->BootServices, app, &li))) {
      view.ran = true;
      view.options_size = li->LoadOptionsSize;
      // Reads the options up to their terminating zero, while LoadOptionsSize is a count of bytes;
      // the two are printed side by side.
      if (li->LoadOptions != nullptr) view.options = static_cast<const char16_t *>(li->LoadOptions);
    }
    return kPackageStatus;
  });
  UPDATE_PACKAGE_LAUNCH_INTERFACE *launch = nullptr;
  status = LocateProtocol(bs, &launch);
  std::printf("   LocateProtocol(UpdatePackageLaunch): %s\n", StatusText(status).c_str());
  if (EFI_ERROR(status)) return 1;
  VOID *buffer = nullptr;
  // LaunchPackage gets a copy in pool memory and not the vector's storage, because a driver that
  // takes the buffer over releases it as pool.
  bs->AllocatePool(EfiBootServicesData, package.size(), &buffer);
  std::memcpy(buffer, package.data(), package.size());
  std::optional<std::u16string> converted = unicode::Utf8ToUtf16(options_arg);
  if (!converted) {
    std::fprintf(stderr, "board_sim: the options are not valid UTF-8\n");
    return 2;
  }
  // A writable copy, since LaunchPackage takes a pointer to non-const characters. The string's
  // data ends with a zero character.
  std::u16string options = *converted;
  status = launch->LaunchPackage(buffer, package.size(), reinterpret_cast<CHAR16 *>(options.data()));
  // Brings the level back to application level, in case LaunchPackage returned at a higher one,
  // before the remaining steps and UnloadImage.
  bs->RestoreTPL(TPL_APPLICATION);
  auto written = volume.File("\\biosupdatepkg.efi");
  // With no such file, written is empty: the size prints as 0 and the comparison with the package
  // is false.
  std::printf("   \\biosupdatepkg.efi on the volume: %zu bytes%s\n", written ? written->size() : 0,
              written == package ? " (the package's bytes)" : "");
  if (view.ran) {
    std::printf("   the update application received the command line \"%s\", LoadOptionsSize %u\n",
                Narrow(view.options).c_str(), view.options_size);
  } else {
    std::printf("   the update application did not run\n");
  }
  std::printf("   LaunchPackage returned %s (the application returns %s)\n", StatusText(status).c_str(),
              StatusText(kPackageStatus).c_str());
  std::printf("   handles with the launch marker: %zu\n", fw.HandlesWith(marker_guid).size());

  std::printf("\n6. Unload the driver\n");
  // The count of handles still carrying the launch protocol is taken after the unload, so 0 shows
  // that the driver removed its protocol.
  status = bs->UnloadImage(image);
  std::printf("   UnloadImage: %s; handles with the launch protocol left: %zu; faults seen by the firmware: %zu\n",
              StatusText(status).c_str(), fw.HandlesWith(launch_guid).size(), fw.Faults().size());
  for (const auto &f : fw.Faults()) std::printf("     %s: %s\n", sim::FaultKindName(f.Kind), f.Message.c_str());
  return 0;
}
