#include "core/launch_package.h"

#include "core/device_path.h"
#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/service_tables.h"

constinit const CHAR16 UPDATE_PACKAGE_FILE_NAME[] = UPDATE_PACKAGE_FILE_NAME_TEXT;
constinit const EFI_GUID gUpdateVolumeVendorGuid = UPDATE_VOLUME_VENDOR_GUID;
constinit const EFI_GUID gUpdateLaunchMarkerProtocolGuid = UPDATE_LAUNCH_MARKER_PROTOCOL_GUID;

namespace {
constexpr EFI_GUID kSimpleFileSystemProtocolGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kFileInfoId = EFI_FILE_INFO_ID;
constexpr CHAR16 kCommandLinePrefix[] = u"biosupdatepkg.efi ";
constexpr UINT64 kPackageOpenMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINTN kVendorGuidOffset = 4;
constexpr UINTN kVendorNodeMinLength = kVendorGuidOffset + sizeof(EFI_GUID);
constexpr UINTN kFilePathNodeMinLength = 8;
// Every AllocatePool block starts on an 8-byte boundary.
constexpr UINTN kPoolAlignment = 8;

BOOLEAN PathHasUpdateVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsPathEnd(Node); Node = NodeNext(Node)) {
    if (NodeType(Node) == MESSAGING_DEVICE_PATH && NodeSubType(Node) == MSG_VENDOR_DP &&
        NodeLength(Node) >= kVendorNodeMinLength &&
        GuidEqual((const EFI_GUID *)((const UINT8 *)Node + kVendorGuidOffset), &gUpdateVolumeVendorGuid)) {
      return TRUE;
    }
  }
  return FALSE;
}
}  // namespace

EFI_STATUS TruncateFile(EFI_FILE_PROTOCOL *File, UINT64 Size) {
  // An older, longer file would keep its tail behind the new bytes, and a
  // signed image followed by anything else never verifies.
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, (EFI_GUID *)&kFileInfoId, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  auto *Info = (EFI_FILE_INFO *)PoolAllocBoot(InfoSize);
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, (EFI_GUID *)&kFileInfoId, &InfoSize, Info);
  if (!EFI_ERROR(Status) && Info->FileSize != Size) {
    Info->FileSize = Size;
    Status = File->SetInfo(File, (EFI_GUID *)&kFileInfoId, InfoSize, Info);
  }
  PoolRelease(Info);
  return Status;
}

EFI_STATUS ConnectAllControllers() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    mBootServices->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  PoolRelease(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS ConnectAllAndDispatch() {
  // Without the DXE services there is nothing to dispatch; one connect pass.
  do {
    ConnectAllControllers();
  } while (mDxeServices != nullptr && !EFI_ERROR(mDxeServices->Dispatch()));
  return EFI_SUCCESS;
}

EFI_STATUS FindUpdateVolume(EFI_HANDLE *DeviceHandle, EFI_FILE_PROTOCOL **Root) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)&kSimpleFileSystemProtocolGuid, nullptr,
                                                        &Count, &Handles);
  if (EFI_ERROR(Status) || Count == 0) {
    if (!EFI_ERROR(Status)) {
      PoolRelease(Handles);
    }
    return EFI_NOT_FOUND;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(
            mBootServices->HandleProtocol(Handles[Index], (EFI_GUID *)&kDevicePathProtocolGuid, (VOID **)&Path)) ||
        Path == nullptr || !PathIsWellFormed(Path, 0) || !PathHasUpdateVendorNode(Path)) {
      continue;
    }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
    EFI_STATUS HandleStatus =
        mBootServices->HandleProtocol(Handles[Index], (EFI_GUID *)&kSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
    if (EFI_ERROR(HandleStatus)) {
      Status = HandleStatus;
      break;
    }
    EFI_FILE_PROTOCOL *Opened = nullptr;
    EFI_STATUS OpenStatus = FileSystem->OpenVolume(FileSystem, &Opened);
    if (!EFI_ERROR(OpenStatus)) {
      *DeviceHandle = Handles[Index];
      *Root = Opened;
      Status = OpenStatus;
      break;
    }
  }
  PoolRelease(Handles);
  return Status;
}

namespace {
// SetImageCommandLine, handing back the block it gave the image.
EFI_STATUS GiveCommandLine(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine, VOID **Given) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status =
      mBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&kLoadedImageProtocolGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Bytes = Ucs2ByteSize(CommandLine);
  auto *Options = (CHAR16 *)PoolAllocBoot(Bytes > 256 ? Bytes : 256);
  if (Options == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ucs2Copy(Options, CommandLine);
  if (Image->LoadOptions != nullptr) {
    PoolRelease(Image->LoadOptions);
  }
  // The file-path node's name now reads as the volume's root; only a node
  // large enough to hold "\" and its terminator is touched.
  EFI_DEVICE_PATH_PROTOCOL *FirstNode = Image->FilePath;
  if (FirstNode != nullptr && NodeType(FirstNode) == MEDIA_DEVICE_PATH && NodeSubType(FirstNode) == MEDIA_FILEPATH_DP &&
      NodeLength(FirstNode) >= kFilePathNodeMinLength) {
    UINT8 *Name = (UINT8 *)FirstNode + 4;
    WriteU16(Name, u'\\');
    WriteU16(Name + 2, 0);
  }
  Image->LoadOptions = Options;
  Image->LoadOptionsSize = (UINT32)Bytes;
  *Given = Options;
  return EFI_SUCCESS;
}

// The firmware unloads an application when it returns and a driver whose
// entry fails, but the load options are the caller's to free; a resident
// image keeps them. An image refused before it ran is still loaded, and only
// its loader can unload it.
VOID ReleaseImage(EFI_HANDLE ImageHandle, VOID *Given, EFI_STATUS Started) {
  VOID *Image = nullptr;
  BOOLEAN Loaded = EFI_ERROR(mBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&kLoadedImageProtocolGuid, &Image))
                       ? FALSE
                       : TRUE;
  if (Loaded && EFI_ERROR(Started) && !EFI_ERROR(mBootServices->UnloadImage(ImageHandle))) {
    Loaded = FALSE;
  }
  if (Given != nullptr && !Loaded) {
    PoolRelease(Given);
  }
}
}  // namespace

EFI_STATUS SetImageCommandLine(EFI_HANDLE ImageHandle, const CHAR16 *CommandLine) {
  VOID *Given = nullptr;
  return GiveCommandLine(ImageHandle, CommandLine, &Given);
}

EFI_STATUS EFIAPI LaunchPackage(VOID *Buffer, UINTN Size, CHAR16 *Options) {
  CHAR16 CommandLine[COMMAND_LINE_CHARS];
  MemZero(CommandLine, sizeof(CommandLine));
  // Refused before anything happens, so the command line is never overrun.
  // Pool blocks are 8-byte aligned, so any other Buffer is no block the
  // service could free; CHAR16 text at an odd address cannot be read as such.
  if (Buffer == nullptr || Options == nullptr || ((UINTN)Buffer & (kPoolAlignment - 1)) != 0 ||
      ((UINTN)Options & (sizeof(CHAR16) - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Length = 0; Options[Length] != 0; Length++) {
    if (Length >= MAX_OPTIONS_CHARS) {
      return EFI_INVALID_PARAMETER;
    }
  }

  EFI_HANDLE MarkerHandle = nullptr;
  mBootServices->InstallProtocolInterface(&MarkerHandle, (EFI_GUID *)&gUpdateLaunchMarkerProtocolGuid,
                                          EFI_NATIVE_INTERFACE, nullptr);
  ConnectAllAndDispatch();

  EFI_HANDLE Device = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FindUpdateVolume(&Device, &Root))) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, (CHAR16 *)UPDATE_PACKAGE_FILE_NAME, kPackageOpenMode, EFI_FILE_ARCHIVE);
  if (EFI_ERROR(Status)) {
    Root->Close(Root);
    return Status;
  }
  UINTN Written = Size;
  EFI_STATUS WriteStatus = File->Write(File, &Written, Buffer);
  PoolRelease(Buffer);
  if (!EFI_ERROR(WriteStatus)) {
    WriteStatus = TruncateFile(File, Size);
  }
  File->Close(File);
  Root->Close(Root);
  // A partly written application is never loaded or started.
  if (EFI_ERROR(WriteStatus)) {
    return WriteStatus;
  }

  EFI_DEVICE_PATH_PROTOCOL *ImagePath = PathForFile(Device, UPDATE_PACKAGE_FILE_NAME);
  // Out of pool: LoadImage without a path would answer EFI_NOT_FOUND, the
  // status that tells the caller its buffer is still its own.
  if (ImagePath == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE NewImage = nullptr;
  Status = mBootServices->LoadImage(TRUE, mImageHandle, ImagePath, nullptr, 0, &NewImage);
  PoolRelease(ImagePath);
  if (EFI_ERROR(Status)) {
    // An image refused by Secure Boot may still have been given a handle,
    // which only its loader can unload.
    if ((Status == EFI_SECURITY_VIOLATION || Status == EFI_ACCESS_DENIED) && NewImage != nullptr) {
      mBootServices->UnloadImage(NewImage);
    }
    return Status;
  }

  mBootServices->RestoreTPL(TPL_APPLICATION);
  Ucs2Append(CommandLine, kCommandLinePrefix);
  Ucs2Append(CommandLine, Options);
  VOID *Given = nullptr;
  GiveCommandLine(NewImage, CommandLine, &Given);

  Status = mBootServices->StartImage(NewImage, nullptr, nullptr);
  ReleaseImage(NewImage, Given, Status);
  mBootServices->RaiseTPL(LAUNCH_RETURN_TPL);
  return Status;
}
