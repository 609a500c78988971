// Which machine the harness runs on, and what Secure Boot does to images the
// driver loads: the runner names the machine in a file on the boot volume,
// and the check here confirms it against the firmware itself before any
// machine-specific check relies on it.
#include "integration/harness/harness.h"
#include "integration/harness/volume_files.h"
#include "uefi/protocol/smm.h"

namespace {
// Confirms the machine's name against the SecureBoot variable and the SMM communication protocol,
// then tests how unsigned images fare in LoadImage and LaunchPackage. CheckMachine sets H.Machine,
// which stays 0 unless name and firmware agree. The image checks compare loaded-image handle
// counts before and after, so an image that lingers after a refusal is noticed. The launch checks
// need the driver instance and the vendor volume to be set up already.
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kSmmCommunicationGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
constexpr EFI_GUID kGlobalVariableGuid =
    EFI_GUID_INIT(0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
constexpr const CHAR16 *kPackageOnVolume = u"biosupdatepkg.efi";

constinit const NAMED_VALUE kMachineNames[] = {
    {"plain", MACHINE_PLAIN},
    {"smm", MACHINE_SMM},
    {"secureboot", MACHINE_SECURE_BOOT},
};
constexpr UINTN kMachineCount = sizeof(kMachineNames) / sizeof(kMachineNames[0]);

BOOLEAN IsSecureBootRefusal(EFI_STATUS Status) {
  // UEFI firmware may refuse in two ways: EFI_ACCESS_DENIED loads nothing, while
  // EFI_SECURITY_VIOLATION can come with a handle to an image that may not be started. Both count
  // as a refusal.
  return (Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION) ? TRUE : FALSE;
}

// Loads an image (from Path, or from Buffer when Path is NULL) that Secure
// Boot must refuse, and leaves nothing loaded: a handle the firmware hands
// back with the refusal is unloaded again. Notes what happened in Why.
EFI_STATUS ExpectRefusedLoad(EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Buffer, UINTN Size, TEXT_LINE &Why) {
  UINTN Before = CountHandles(&kLoadedImageGuid);
  EFI_HANDLE Image = nullptr;
  // With a Path the source buffer is null, so the firmware reads the file itself; without one it
  // takes the image from Buffer.
  EFI_STATUS Status = mAppBootServices->LoadImage(TRUE, mAppImage, Path, Path == nullptr ? Buffer : nullptr,
                                                  Path == nullptr ? Size : 0, &Image);
  UINTN After = CountHandles(&kLoadedImageGuid);
  Why.Status(Status).Text(", loaded images ").Dec(Before).Text(" -> ").Dec(After);
  // Runs before the verdict, so an image that was wrongly accepted is unloaded too.
  if (Image != nullptr) {
    Why.Text(", handle returned");
    EFI_STATUS Unloaded = mAppBootServices->UnloadImage(Image);
    Why.Text(" (UnloadImage: ").Status(Unloaded).Text(")");
  }
  // Other errors are passed on as they are, so a missing file, for example, is not taken for a
  // Secure Boot refusal.
  if (!IsSecureBootRefusal(Status)) {
    if (!EFI_ERROR(Status)) {
      return EFI_SECURITY_VIOLATION;  // an unsigned image was accepted
    }
    return Status;
  }
  // Counted anew, because After was taken before the unload and would include a handle returned
  // with the refusal.
  if (CountHandles(&kLoadedImageGuid) != Before) {
    Why.Text(", an image stayed loaded");
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// A launch the package must have run in, once.
EFI_STATUS ExpectRan(const LAUNCH_RESULT &Result, const CHAR8 *Which, TEXT_LINE &Why) {
  // Which names the launch in the message, since CheckLongerThenShorterPackage makes two and the
  // text has to tell them apart.
  if (Result.Status != SAMPLE_PACKAGE_EXIT_STATUS || Result.Reports != 1) {
    Why.Text(Which).Text(": LaunchPackage returned ").Status(Result.Status).Text(", ");
    Why.Dec(Result.Reports).Text(" package runs");
    return EFI_ERROR(Result.Status) ? Result.Status : EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}
}  // namespace

// Rests on [protocols.plain], [protocols.smm] and [secureboot.snakeoil] in docs/ovmf-facts.md.
EFI_STATUS CheckMachine(HARNESS &H, TEXT_LINE &Why) {
  H.Machine = 0;
  UINT32 Named = 0;
  EFI_STATUS Status = ReadNamedValue(H.BootVolume, MACHINE_FILE, kMachineNames, kMachineCount, "machine", &Named, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Why.Text(NameOfValue(kMachineNames, kMachineCount, Named)).Text(": SecureBoot ");

  UINT8 SecureBoot = 0;
  UINTN DataSize = sizeof(SecureBoot);
  Status = mAppSystemTable->RuntimeServices->GetVariable((CHAR16 *)u"SecureBoot", (EFI_GUID *)&kGlobalVariableGuid,
                                                         nullptr, &DataSize, &SecureBoot);
  if (EFI_ERROR(Status)) {
    Why.Status(Status);
    SecureBoot = 0;
  } else {
    Why.Dec(SecureBoot);
  }
  VOID *Communication = nullptr;
  EFI_STATUS SmmStatus = mAppBootServices->LocateProtocol((EFI_GUID *)&kSmmCommunicationGuid, nullptr, &Communication);
  Why.Text(", SMM communication ").Text(EFI_ERROR(SmmStatus) ? "absent" : "present");

  BOOLEAN WantSecureBoot = (Named == MACHINE_SECURE_BOOT) ? TRUE : FALSE;
  BOOLEAN WantSmm = (Named & MACHINE_WITH_SMM) != 0 ? TRUE : FALSE;
  if ((SecureBoot == 1) != (WantSecureBoot == TRUE)) {
    Why.Text("; Secure Boot state does not match the machine");
    return EFI_SECURITY_VIOLATION;
  }
  if (EFI_ERROR(SmmStatus) == (WantSmm == TRUE)) {
    Why.Text("; SMM does not match the machine");
    return EFI_UNSUPPORTED;
  }
  H.Machine = Named;
  return EFI_SUCCESS;
}

// Rests on [secureboot.unsigned-refused] in docs/ovmf-facts.md.
EFI_STATUS CheckUnsignedImageLoad(HARNESS &H, TEXT_LINE &Why) {
  if (H.BootVolume == nullptr) {
    Why.Text("no boot volume");
    return EFI_NOT_STARTED;
  }
  UINT8 *Unsigned = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(H.BootVolume, UNSIGNED_PACKAGE_FILE, &Unsigned, &Size);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot read the unsigned package");
    return Status;
  }
  // The path is pool memory that this check frees after the load, and the file buffer has to be
  // freed on the early return as well.
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathForFile(H.BootDevice, UNSIGNED_PACKAGE_FILE);
  if (Path == nullptr) {
    mAppBootServices->FreePool(Unsigned);
    return EFI_OUT_OF_RESOURCES;
  }
  Why.Text("from the FAT volume: ");
  Status = ExpectRefusedLoad(Path, nullptr, 0, Why);
  mAppBootServices->FreePool(Path);
  Why.Text("; from memory: ");
  // Tried even when the load from the volume went wrong, so Why shows both results; the first
  // failure decides the status.
  EFI_STATUS BufferStatus = ExpectRefusedLoad(nullptr, Unsigned, Size, Why);
  mAppBootServices->FreePool(Unsigned);
  return EFI_ERROR(Status) ? Status : BufferStatus;
}

// Rests on [secureboot.unsigned-launch] in docs/ovmf-facts.md.
EFI_STATUS CheckUnsignedPackageRefused(HARNESS &H, TEXT_LINE &Why) {
  if (H.Launch == nullptr || H.VendorVolume == nullptr) {
    Why.Text("no driver instance or no vendor volume");
    return EFI_NOT_STARTED;
  }
  UINT8 *Unsigned = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(H.BootVolume, UNSIGNED_PACKAGE_FILE, &Unsigned, &Size);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot read the unsigned package");
    return Status;
  }
  UINTN Before = CountHandles(&kLoadedImageGuid);
  LAUNCH_RESULT Result;
  Status = LaunchBytes(H, Unsigned, Size, u"unsigned", Result, Why);
  // LaunchBytes handed the driver a copy, so the file data can go at once, whatever the launch
  // did.
  mAppBootServices->FreePool(Unsigned);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN After = CountHandles(&kLoadedImageGuid);
  Why.Text("LaunchPackage returned ").Status(Result.Status).Text(", loaded images ").Dec(Before).Text(" -> ");
  Why.Dec(After);
  // LaunchPackage has to pass the firmware's refusal on. A status that is no error becomes
  // EFI_SECURITY_VIOLATION, so it cannot read as a pass.
  if (!IsSecureBootRefusal(Result.Status)) {
    return EFI_ERROR(Result.Status) ? Result.Status : EFI_SECURITY_VIOLATION;
  }
  if (Result.Reports != 0) {
    Why.Text("; the package ran");
    return EFI_SECURITY_VIOLATION;
  }
  // The driver has to unload a refused image that came with a handle; otherwise the count stays
  // one higher.
  if (After != Before) {
    Why.Text("; the refused image stayed loaded");
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Rests on [secureboot.trailing-bytes] in docs/ovmf-facts.md.
EFI_STATUS CheckLongerThenShorterPackage(HARNESS &H, TEXT_LINE &Why) {
  if (H.Launch == nullptr || H.VendorVolume == nullptr) {
    Why.Text("no driver instance or no vendor volume");
    return EFI_NOT_STARTED;
  }
  UINT8 *Long = nullptr;
  UINTN LongSize = 0;
  EFI_STATUS Status = ReadWholeFile(H.BootVolume, LONG_PACKAGE_FILE, &Long, &LongSize);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot read the longer package");
    return Status;
  }
  // The check needs a first file that reaches past the second. With equal or smaller sizes,
  // leftover bytes could not show.
  if (LongSize <= H.PackageSize) {
    mAppBootServices->FreePool(Long);
    Why.Text("the longer package has ").Dec(LongSize).Text(" bytes");
    return EFI_BAD_BUFFER_SIZE;
  }
  LAUNCH_RESULT Result;
  Status = LaunchBytes(H, Long, LongSize, u"longer", Result, Why);
  mAppBootServices->FreePool(Long);
  if (!EFI_ERROR(Status)) {
    Status = ExpectRan(Result, "longer", Why);
  }
  if (!EFI_ERROR(Status)) {
    // Result can be reused because LaunchBytes zeroes it first. The shorter launch is made only
    // after the longer one ran, since it needs that file on the volume.
    Status = LaunchBytes(H, H.Package, H.PackageSize, u"shorter", Result, Why);
  }
  if (!EFI_ERROR(Status)) {
    Status = ExpectRan(Result, "shorter", Why);
  }
  UINT8 *File = nullptr;
  UINTN FileSize = 0;
  // Read back even after a failed launch, because the file may need to be cut for later checks.
  EFI_STATUS ReadStatus = ReadWholeFile(H.BootVolume, kPackageOnVolume, &File, &FileSize);
  if (!EFI_ERROR(ReadStatus)) {
    // If the longer package has 5000 bytes and the shorter 4000, a file still at 5000 fails here
    // even when its first 4000 bytes are right.
    BOOLEAN Exact = (FileSize == H.PackageSize && BytesEqual(File, H.Package, H.PackageSize)) ? TRUE : FALSE;
    mAppBootServices->FreePool(File);
    if (!Exact) {
      Why.Text(Why.Length() > 0 ? "; " : "").Text("file holds ").Dec(FileSize).Text(" bytes, the package ");
      Why.Dec(H.PackageSize);
      // Back to exactly the package, so later checks and the host find it.
      SetFileSize(H.BootVolume, kPackageOnVolume, H.PackageSize);
      // An earlier launch failure keeps its status; the size mismatch is then just added to the
      // text.
      if (!EFI_ERROR(Status)) {
        Status = EFI_BAD_BUFFER_SIZE;
      }
    }
  } else if (!EFI_ERROR(Status)) {
    Why.Text("cannot read biosupdatepkg.efi back");
    Status = ReadStatus;
  }
  return Status;
}
