// UldHarness: booted as \EFI\BOOT\BOOTX64.EFI, loads UpdateLaunchDxe.efi (and
// at the end UpdateLaunchDxeQemu.efi) from the same FAT volume, runs the
// checks below in order, prints one line per check and a closing
// "N passed, M failed" line, then powers the machine off.
#include "integration/harness/harness.h"
#include "integration/harness/volume_files.h"

namespace {
// Order matters: later checks use the driver instance and the volume that
// earlier ones set up, and the last ones take everything down again.
constinit const CHECK kChecks[] = {
    {"harness set-up: boot volume and sample package", CheckSetUp, ANY_MACHINE, EVERY_IMAGE},
    {"machine named by the runner, confirmed by its Secure Boot state and SMM", CheckMachine, ANY_MACHINE, EVERY_IMAGE},
    {"image named by the runner, confirmed by the drivers the firmware dispatched", CheckImageNamed, ANY_MACHINE,
     EVERY_IMAGE},
    // OVMF's own database, where no board data stands in front of it.
    {"OVMF PCD: digest of the default and boot-script spaces", CheckPcdDigest, ANY_MACHINE,
     IMAGE_FV_INERT | IMAGE_FV_ALONE},
    {"Secure Boot: LoadImage of an unsigned image refused, nothing left loaded", CheckUnsignedImageLoad,
     MACHINE_SECURE_BOOT, EVERY_IMAGE},
    // The driver dispatched from the DXE volume (checks_firmware_image.cpp).
    {"firmware image: the driver was loaded from its volume file and serves the launch protocol",
     CheckDriverFromVolumeFile, ANY_MACHINE, IMAGE_FV},
    {"firmware image: board driver, the driver's entry, boot manager, end-of-DXE, lock, ready-to-boot in order",
     CheckBoardOrder, ANY_MACHINE, IMAGE_FV_BOARD},
    {"firmware image: the six SPI entries went to the platform's boot script before the lock, with the registers' "
     "values",
     CheckBoardSpiEntries, ANY_MACHINE, IMAGE_FV_BOARD},
    {"firmware image: the driver keeps no boot-script record or table of its own", CheckBoardNoTableOfItsOwn,
     ANY_MACHINE, IMAGE_FV_BOARD},
    {"firmware image: lock box messages at the real lock: OVMF's own boot-script boxes, answered, none of the "
     "driver's",
     CheckBoardLockBoxMessages, MACHINE_WITH_SMM, IMAGE_FV_BOARD},
    {"firmware image: the driver's PCD writes all went to the board data", CheckBoardPcdWrites, ANY_MACHINE,
     IMAGE_FV_BOARD},
    {"board PCD tables replace the firmware's and serve the board data", CheckBoardPcdInstalled},
    {"lock box: a recording communication protocol in front of the firmware's, an open table seeded",
     CheckLockBoxRecorderInstalled, MACHINE_WITH_SMM},
    {"address conversion service of the harness installed; latch and interrupt flag noted",
     CheckConversionServiceInstalled},
    {"driver entry returns EFI_SUCCESS and installs the launch protocol", CheckDriverEntry},
    {"0xCF8 latch and interrupt flag as before the driver's load", CheckLatchAndInterruptsKept},
    {"TSC frequency table within 2 % of the harness's own measurement", CheckTscTable},
    {"shared list published empty on a handle of its own", CheckSharedListPublished},
    {"boot-service image registers nothing for runtime conversion", CheckBootImageRegistersNothing},
    {"lock box: the driver's five messages from ACPI NVS reach the real handler", CheckLockBoxDriverMessages,
     MACHINE_WITH_SMM},
    {"lock box: the real handler's answers after the lock", CheckLockBoxHandlerAnswers, MACHINE_WITH_SMM},
    {"lock box: the firmware's communication protocol put back", CheckLockBoxRecorderRemoved, MACHINE_WITH_SMM},
    {"HII: lists A and B registered once each, by the driver's image handle", CheckIdentityListsRegistered},
    {"HII: list A in en-US;fr-FR;zh-TW;ja-JP", CheckIdentityLanguages},
    {"list A id 13 = block item 2 (0x0E) or its build-time text", CheckFirmwareVersionString},
    {"list A id 14 = block item 3 (0x27) or its build-time text", CheckProductNameString},
    {"list A id 15 = block item 4 (0x41) or its build-time text", CheckBuildDateString},
    {"list A ids 1 and 16 read their source texts in all four languages", CheckUntouchedStrings},
    {"lists A and B export as the driver registered them", CheckListsExportAsRegistered},
    {"OVMF HII: GetString where a string is missing", CheckHiiMissingStrings},
    {"OVMF HII: GetString buffer sizes", CheckHiiGetStringSizes},
    {"OVMF HII: GetLanguages buffer sizes", CheckHiiGetLanguagesSizes},
    {"OVMF HII: probe list registered and exported", CheckHiiProbeListRegistered},
    {"OVMF HII: driver handle with a device path", CheckHiiDevicePathPackage},
    {"OVMF HII: SetString of present and skipped ids", CheckHiiSetString},
    {"OVMF HII: SetString of missing ids and languages", CheckHiiSetStringMissing},
    {"OVMF HII: NewString in a language the list has", CheckHiiNewString},
    {"OVMF HII: NewString in a new language without its name", CheckHiiNewStringUnnamedLanguage},
    {"OVMF HII: NewString in a new language with its name", CheckHiiNewStringNamedLanguage},
    {"OVMF HII: probe list removed", CheckHiiRemoveProbeList},
    {"second instance: EFI_ALREADY_STARTED, first still serves", CheckSecondInstance},
    {"second instance shares the one shared list", CheckSharedListShared},
    {"vendor-marked volume published over the FAT root", CheckVendorVolume, ANY_MACHINE, ANY_IMAGE},
    {"LaunchPackage returns the package's status at TPL 6", CheckLaunchStatus, ANY_MACHINE, ANY_IMAGE},
    {"package got the command line and LoadOptionsSize 2n+2", CheckLaunchCommandLine, ANY_MACHINE, ANY_IMAGE},
    {"package loaded by the driver from the vendor volume", CheckLaunchImage, ANY_MACHINE, ANY_IMAGE},
    {"biosupdatepkg.efi on the FAT volume holds the package's bytes", CheckLaunchFile, ANY_MACHINE, ANY_IMAGE},
    {"each call adds one marker handle", CheckLaunchMarker, ANY_MACHINE, ANY_IMAGE},
    {"empty options: \"biosupdatepkg.efi \" and LoadOptionsSize 38", CheckEmptyOptions, ANY_MACHINE, ANY_IMAGE},
    {"237-character options fill the command line", CheckLongestOptions, ANY_MACHINE, ANY_IMAGE},
    {"a longer earlier file is cut to the package", CheckFileCutToPackage, ANY_MACHINE, ANY_IMAGE},
    {"238-character options: EFI_INVALID_PARAMETER, buffer kept", CheckTooLongOptions, ANY_MACHINE, ANY_IMAGE},
    {"Secure Boot: LaunchPackage of an unsigned package refused, no image left behind", CheckUnsignedPackageRefused,
     MACHINE_SECURE_BOOT, ANY_IMAGE},
    {"a longer package, then a shorter one: both run, the file holds the shorter", CheckLongerThenShorterPackage,
     ANY_MACHINE, ANY_IMAGE},
    {"no vendor volume: EFI_NOT_FOUND, buffer still the caller's", CheckNoVolume, ANY_MACHINE, ANY_IMAGE},
    {"UnloadImage succeeds and the protocol is gone", CheckUnload},
    {"driver loads and starts again after unload, then unloads", CheckReload},
    // The QEMU board's image, once no other instance runs (it would refuse to
    // start after registering its lists).
    {"QEMU board: flash window pages allocated at their fixed address", CheckQemuWindowAllocated},
    {"QEMU board: image starts over a block of short texts, with a list A of its own", CheckQemuShortTextsStart},
    {"QEMU board: ids 13-15 read the block's texts in all four languages", CheckQemuShortTextsRead},
    {"QEMU board: image unloads", CheckQemuUnload},
    {"QEMU board: image starts over a block with a 32-character product", CheckQemuLongProductStart},
    {"QEMU board: id 14 keeps its build-time text, ids 13 and 15 rewritten", CheckQemuLongProductRead},
    {"QEMU board: image unloads again", CheckQemuUnload},
    {"flash: a DeviceId candidate refused within the bound, a FLASH_ID_ANY one selected", CheckFlashCandidates},
    {"flash: opcodes, VSCC and BIOS_CNTL at 0xB00F80DC programmed", CheckFlashControllerProgrammed},
    {"flash: the RCBA block's GCD attributes after SetMemorySpaceAttributes", CheckFlashRuntimeAttribute},
    {"OVMF GCD: what SetMemorySpaceAttributes keeps of a range's attributes", CheckGcdAttributesKept},
    {"flash: QEMU's CFI flash and the read-identifier sequence", CheckFlashMappedReadId},
    {"OVMF PCD: GetNextToken at the end of a space and outside it", CheckFirmwareTokenWalk},
    {"QEMU board: flash window pages freed", CheckQemuWindowFreed},
    {"runtime image: its variables registered, inside the image, with their values", CheckRuntimeImageRegistrations},
    {"runtime image: unload withdraws every registration once", CheckRuntimeImageUnloadWithdraws},
    {"driver wrote no PCD outside the board data", CheckNoForeignPcdWrites},
    {"firmware PCD protocols restored", CheckBoardPcdRestored},
    // Last: the harness acts as the operating system; no boot services after it.
    {"runtime image: ExitBootServices and SetVirtualAddressMap convert what it registered", CheckVirtualSwitch},
};

// One zeroed instance is handed to each check in turn, so what an earlier check stores is what
// later ones find. Machine starts at 0, which keeps the machine-specific checks out of the run
// until CheckMachine has set a bit.
constinit HARNESS mHarness = {};
}  // namespace

EFI_STATUS LoadAndStartDriver(HARNESS &H, EFI_HANDLE *Image) { return LoadAndStartImage(H, DRIVER_FILE, Image); }

// The caller has to tell the outcomes apart by both results: a null *Image means loading failed, a
// non-null one means the status came from StartImage. When an image's entry point returns an error
// the firmware unloads it, so the handle left in *Image must not be used after such a start.
EFI_STATUS LoadAndStartImage(HARNESS &H, const CHAR16 *File, EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathForFile(H.BootDevice, File);
  if (Path == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // No source buffer is passed, so the firmware reads the file itself through the device path,
  // with the harness's own image as the parent.
  EFI_STATUS Status = mAppBootServices->LoadImage(FALSE, mAppImage, Path, nullptr, 0, Image);
  // The path is freed before the status is looked at, so the success and the failure route both
  // release it.
  mAppBootServices->FreePool(Path);
  // By the UEFI specification LoadImage can produce a handle together with EFI_SECURITY_VIOLATION.
  // Clearing *Image here keeps the rule that callers see null whenever loading failed.
  if (EFI_ERROR(Status)) {
    *Image = nullptr;
    return Status;
  }
  // StartImage comes back once the entry point has returned, and its status is passed on
  // untouched; a second driver instance's EFI_ALREADY_STARTED reaches the check this way. No exit
  // data is asked for, so there is none to free.
  return mAppBootServices->StartImage(*Image, nullptr, nullptr);
}

// LocateHandleBuffer allocates the handle array, which is freed here because just the number is
// wanted. Any error counts as 0, not only EFI_NOT_FOUND, so a 0 does not prove that the protocol
// is absent. The cast drops const to fit the firmware's prototype.
UINTN CountHandles(const EFI_GUID *Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(mAppBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)Protocol, nullptr, &Count, &Handles))) {
    return 0;
  }
  mAppBootServices->FreePool(Handles);
  return Count;
}

extern "C" EFI_STATUS EFIAPI HarnessMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdtsc" : "=a"(Lo), "=d"(Hi));
  mHarness.EntryTsc = ((UINT64)Hi << 32) | Lo;
  AppInit(ImageHandle, SystemTable);
  TEXT_LINE Line;
  Line.Text("UldHarness: checks of UpdateLaunchDxe.efi on this firmware (").Text16(SystemTable->FirmwareVendor, 40);
  Line.Text(" revision ").Hex(SystemTable->FirmwareRevision).Text(")").Print();

  UINTN Passed = 0;
  UINTN Failed = 0;
  UINTN LeftOut = 0;
  for (const CHECK &Check : kChecks) {
    // Until the machine and image checks have passed only the checks for
    // every machine and image run.
    if ((Check.Machines != ANY_MACHINE && (Check.Machines & mHarness.Machine) == 0) ||
        (Check.Images != EVERY_IMAGE && (Check.Images & mHarness.Image) == 0)) {
      LeftOut++;
      continue;
    }
    TEXT_LINE Why;
    EFI_STATUS Status = Check.Run(mHarness, Why);
    BOOLEAN Pass = (Status == EFI_SUCCESS) ? TRUE : FALSE;
    if (Pass) {
      Passed++;
    } else {
      Failed++;
    }
    Line.Text(Pass ? "PASS: " : "FAIL: ").Text(Check.Name);
    if (Why.Length() > 0) {
      Line.Text(": ").Text(Why.Data());
    }
    if (!Pass) {
      Line.Text(" (").Status(Status).Text(")");
    }
    Line.Print();
  }
  Line.Text("UldHarness: ").Dec(LeftOut).Text(" checks for other machines or images left out").Print();
  Line.Dec(Passed).Text(" passed, ").Dec(Failed).Text(" failed").Print();

  if (mAppBootServicesGone) {
    AcpiPowerOff();
    for (;;) {
      __asm__ __volatile__("hlt");
    }
  }
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
  return Failed == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
