// The real-firmware harness: state shared by the checks and the checks
// themselves. Checks run in table order (harness_main.cpp); each returns
// EFI_SUCCESS when it passes, or the status that shows the failure with a
// short reason in Why. A passing check may leave what it saw in Why; it is
// printed behind the PASS line. A check that depends on an earlier one's
// state says so and fails rather than touching what is not there.
#pragma once

#include "integration/common/efi_app.h"
#include "integration/common/package_report.h"
#include "update_launch.h"

inline constexpr const CHAR16 *DRIVER_FILE = u"\\UpdateLaunchDxe.efi";
inline constexpr const CHAR16 *PACKAGE_FILE = u"\\UldSamplePackage.efi";
// The same driver built for the QEMU board (efi/CMakeLists.txt).
inline constexpr const CHAR16 *QEMU_DRIVER_FILE = u"\\UpdateLaunchDxeQemu.efi";
// The QEMU board's driver built as a runtime driver (subsystem 12).
inline constexpr const CHAR16 *QEMU_RUNTIME_DRIVER_FILE = u"\\UpdateLaunchDxeQemuRt.efi";
// The machine's name as run_ovmf.sh writes it ("plain", "smm", "secureboot").
inline constexpr const CHAR16 *MACHINE_FILE = u"\\UldMachine.txt";
// How the driver came in, as run_ovmf.sh writes it: "disk" (the harness
// loads it from this volume), "fv-inert" (its file in OVMF's DXE volume under
// a depex that never holds), "fv-alone" (the production build there) or
// "fv-board" (the board driver and the QEMU-board build there).
inline constexpr const CHAR16 *IMAGE_FILE = u"\\UldImage.txt";
// The sample package in a longer file, and the package's unsigned build (on
// the Secure Boot machine every other image is signed).
inline constexpr const CHAR16 *LONG_PACKAGE_FILE = u"\\UldSamplePackageLong.efi";
inline constexpr const CHAR16 *UNSIGNED_PACKAGE_FILE = u"\\UldSamplePackageUnsigned.efi";

// The machines the runner boots, as a mask so a check can name several.
inline constexpr UINT32 MACHINE_PLAIN = 1u << 0;        // OVMF without SMM
inline constexpr UINT32 MACHINE_SMM = 1u << 1;          // OVMF's SMM build, Secure Boot not enrolled
inline constexpr UINT32 MACHINE_SECURE_BOOT = 1u << 2;  // SMM build with the test keys enrolled
inline constexpr UINT32 MACHINE_WITH_SMM = MACHINE_SMM | MACHINE_SECURE_BOOT;
inline constexpr UINT32 ANY_MACHINE = MACHINE_PLAIN | MACHINE_SMM | MACHINE_SECURE_BOOT;

// The firmware images the runner boots, likewise.
inline constexpr UINT32 IMAGE_DISK = 1u << 0;      // OVMF as shipped; the harness loads the driver
inline constexpr UINT32 IMAGE_FV_INERT = 1u << 1;  // the driver's file in the DXE volume, never dispatched
inline constexpr UINT32 IMAGE_FV_ALONE = 1u << 2;  // the driver alone in the DXE volume
inline constexpr UINT32 IMAGE_FV_BOARD = 1u << 3;  // the board driver and the QEMU-board build there
inline constexpr UINT32 IMAGE_FV = IMAGE_FV_ALONE | IMAGE_FV_BOARD;  // the driver dispatched from the volume
inline constexpr UINT32 ANY_IMAGE = IMAGE_DISK | IMAGE_FV;           // a driver serves the launch protocol
inline constexpr UINT32 EVERY_IMAGE = ANY_IMAGE | IMAGE_FV_INERT;

// One call of LaunchPackage and what it left behind.
struct LAUNCH_RESULT {
  EFI_STATUS Status;
  EFI_TPL ReturnTpl;  // the task priority LaunchPackage returned at
  UINTN MarkersAdded;
  VOID *Buffer;  // the pool buffer handed over; the driver's to free once it opened the file
  BOOLEAN HaveReport;
  UINTN Reports;  // report records the call left (one per package run)
  SAMPLE_PACKAGE_REPORT Report;
};

struct HARNESS {
  EFI_LOADED_IMAGE_PROTOCOL *Self;
  EFI_HANDLE BootDevice;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *BootVolume;
  UINT8 *Package;  // the sample package's bytes, as on the boot volume
  UINTN PackageSize;
  EFI_HANDLE Driver;  // the instance that serves the launch protocol
  UPDATE_PACKAGE_LAUNCH_INTERFACE *Launch;
  EFI_HANDLE VendorVolume;
  LAUNCH_RESULT Main;  // the first launch through the vendor volume
  BOOLEAN MainMade;
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase;  // the firmware's
  EFI_HII_STRING_PROTOCOL *HiiString;
  EFI_HII_HANDLE IdentityList;       // list A, as the first instance registered it
  EFI_HII_HANDLE BootMaintList;      // list B, likewise
  EFI_HII_HANDLE ProbeList;          // the harness's own list for the HII behaviour checks
  EFI_PHYSICAL_ADDRESS QemuWindow;   // the QEMU board's flash window once allocated, else 0
  EFI_HANDLE QemuDriver;             // a running UpdateLaunchDxeQemu.efi instance
  EFI_HII_HANDLE QemuIdentityList;   // list A as that instance registered it
  UINT32 Machine;                    // one MACHINE_ bit once the machine check passed, else 0
  UINT32 Image;                      // one IMAGE_ bit once the image check passed, else 0
  UINT64 EntryTsc;                   // the TSC at the harness's entry
  UINTN LaunchHandlesAtStart;        // launch protocol handles before the harness did anything
  const struct BOARD_RECORD *Board;  // the board driver's record (fv-board), else NULL
};

typedef EFI_STATUS (*CHECK_FUNCTION)(HARNESS &H, TEXT_LINE &Why);

struct CHECK {
  const CHAR8 *Name;
  CHECK_FUNCTION Run;
  // Machines the check runs on; on others it is left out of the run. Checks
  // before the machine check must run everywhere.
  UINT32 Machines = ANY_MACHINE;
  // Firmware images the check runs on (the driver from disk by default);
  // checks up to the image check must run on EVERY_IMAGE.
  UINT32 Images = IMAGE_DISK;
};

// ---- Shared steps (harness_main.cpp)
// LoadImage of File from the boot volume, then StartImage. Returns the
// StartImage status, or the LoadImage status when loading failed (*Image is
// then NULL).
EFI_STATUS LoadAndStartImage(HARNESS &H, const CHAR16 *File, EFI_HANDLE *Image);
// The same for the driver file.
EFI_STATUS LoadAndStartDriver(HARNESS &H, EFI_HANDLE *Image);
// Handles carrying Protocol; 0 when none.
UINTN CountHandles(const EFI_GUID *Protocol);

// ---- Launches (checks_launch.cpp)
// One call of LaunchPackage with a fresh pool copy of Package, at
// TPL_APPLICATION; the harness goes back to TPL_APPLICATION afterwards, since
// the service returns above it. Collects the package's report records.
// EFI_SUCCESS once the call was made (its status is in Result); otherwise
// why it could not be made.
EFI_STATUS LaunchBytes(HARNESS &H, const UINT8 *Package, UINTN PackageSize, const CHAR16 *Options,
                       LAUNCH_RESULT &Result, TEXT_LINE &Why);

// ---- The machine and Secure Boot (checks_machine.cpp)
EFI_STATUS CheckMachine(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckUnsignedImageLoad(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckUnsignedPackageRefused(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLongerThenShorterPackage(HARNESS &H, TEXT_LINE &Why);

// ---- The driver where it lives: dispatched from OVMF's DXE volume
// (checks_firmware_image.cpp)
EFI_STATUS CheckImageNamed(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckPcdDigest(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckDriverFromVolumeFile(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardOrder(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardSpiEntries(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardNoTableOfItsOwn(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardLockBoxMessages(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardPcdWrites(HARNESS &H, TEXT_LINE &Why);

// ---- Board data (checks_board.cpp)
EFI_STATUS CheckBoardPcdInstalled(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckNoForeignPcdWrites(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBoardPcdRestored(HARNESS &H, TEXT_LINE &Why);
// The board data every other check runs with (checks that serve other data
// for one start put this back).
struct BOARD_PCD_DATABASE *HarnessBoardDatabase();

// ---- Flash support on QEMU's chipset (checks_flash.cpp)
EFI_STATUS CheckFlashCandidates(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFlashControllerProgrammed(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFlashRuntimeAttribute(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckGcdAttributesKept(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFlashMappedReadId(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFirmwareTokenWalk(HARNESS &H, TEXT_LINE &Why);

// ---- Lock box on the SMM machines (checks_lock_box.cpp)
EFI_STATUS CheckLockBoxRecorderInstalled(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLockBoxDriverMessages(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLockBoxHandlerAnswers(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLockBoxRecorderRemoved(HARNESS &H, TEXT_LINE &Why);

// ---- Driver lifetime (checks_driver.cpp)
EFI_STATUS CheckSetUp(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckDriverEntry(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckSecondInstance(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckUnload(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckReload(HARNESS &H, TEXT_LINE &Why);

// ---- Identity string packages on the firmware's HII (checks_identity.cpp)
EFI_STATUS CheckIdentityListsRegistered(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckIdentityLanguages(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFirmwareVersionString(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckProductNameString(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBuildDateString(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckUntouchedStrings(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckListsExportAsRegistered(HARNESS &H, TEXT_LINE &Why);
// The list A registrations now in the firmware's HII database (each loaded
// instance adds one), as FindPackageLists gives them.
EFI_STATUS FindIdentityLists(const HARNESS &H, EFI_HII_HANDLE *Lists, UINTN Capacity, UINTN *Count);
// Id 13, 14 or 15 of List in en-US, fr-FR, zh-TW and ja-JP. Rewritten is the
// text the driver set, or NULL when it kept the build-time text, which only
// en-US carries: the other languages then give EFI_INVALID_LANGUAGE. Notes
// what it read in Why.
//   EFI_SUCCESS            every language as expected
//   EFI_INVALID_PARAMETER  Id is not one of the three
//   EFI_COMPROMISED_DATA   another text; EFI_BAD_BUFFER_SIZE another size
//   other                  the unexpected GetString status
EFI_STATUS CheckIdentityStringLanguages(const HARNESS &H, EFI_HII_HANDLE List, EFI_STRING_ID Id,
                                        const CHAR16 *Rewritten, TEXT_LINE &Why);
// What the firmware's HII does where the driver or the simulated firmware
// depends on it.
EFI_STATUS CheckHiiMissingStrings(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiGetStringSizes(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiGetLanguagesSizes(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiProbeListRegistered(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiDevicePathPackage(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiSetString(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiSetStringMissing(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiNewString(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiNewStringUnnamedLanguage(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiNewStringNamedLanguage(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckHiiRemoveProbeList(HARNESS &H, TEXT_LINE &Why);

// ---- The rewrite of ids 13 to 15 on the QEMU board (checks_qemu_board.cpp)
EFI_STATUS CheckQemuWindowAllocated(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuShortTextsStart(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuShortTextsRead(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuLongProductStart(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuLongProductRead(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuUnload(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckQemuWindowFreed(HARNESS &H, TEXT_LINE &Why);

// ---- Platform steps (checks_platform.cpp)
EFI_STATUS CheckConversionServiceInstalled(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLatchAndInterruptsKept(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckTscTable(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckSharedListPublished(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckBootImageRegistersNothing(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckSharedListShared(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckRuntimeImageRegistrations(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckRuntimeImageUnloadWithdraws(HARNESS &H, TEXT_LINE &Why);
// Loads the runtime image again, then ExitBootServices and SetVirtualAddressMap
// with every runtime range at physical + 0xFFFF800000000000; the harness's
// service converts the registered variables. Must be the last check.
EFI_STATUS CheckVirtualSwitch(HARNESS &H, TEXT_LINE &Why);

// ---- Package launch (checks_launch.cpp)
EFI_STATUS CheckVendorVolume(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLaunchStatus(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLaunchCommandLine(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLaunchImage(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLaunchFile(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLaunchMarker(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckEmptyOptions(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckLongestOptions(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckFileCutToPackage(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckTooLongOptions(HARNESS &H, TEXT_LINE &Why);
EFI_STATUS CheckNoVolume(HARNESS &H, TEXT_LINE &Why);
