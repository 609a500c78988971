#include "launch/launch_package.h"

#include "launch/device_path.h"
#include "core/driver_globals.h"
#include "core/primitives.h"
#include "platform/service_tables.h"

namespace {
constexpr bool PrefixIsFileNameAndBlank() {
  UINTN Index = 0;
  for (; UPDATE_PACKAGE_FILE_NAME[Index] != 0; Index++) {
    if (COMMAND_LINE_PREFIX[Index] != UPDATE_PACKAGE_FILE_NAME[Index]) {
      return false;
    }
  }
  return COMMAND_LINE_PREFIX[Index] == u' ' && Index + 1 == COMMAND_LINE_PREFIX_CHARS;
}
static_assert(PrefixIsFileNameAndBlank());

constexpr UINT64 PACKAGE_OPEN_MODE = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
static_assert(PACKAGE_OPEN_MODE == 0x8000000000000003ULL);
constexpr UINTN NODE_HEADER_BYTES = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// A vendor node's GUID follows its header.
constexpr UINTN VENDOR_GUID_OFFSET = NODE_HEADER_BYTES;
constexpr UINTN VENDOR_NODE_MIN_LENGTH = VENDOR_GUID_OFFSET + sizeof(EFI_GUID);
// "\" and its terminator replace the start of the file-path node's name.
constexpr CHAR16 ROOT_PATH_NAME[] = u"\\";
constexpr UINTN FILE_PATH_NODE_MIN_LENGTH = NODE_HEADER_BYTES + sizeof(ROOT_PATH_NAME);
static_assert(VENDOR_GUID_OFFSET == 4 && FILE_PATH_NODE_MIN_LENGTH == 8);
// Every AllocatePool block starts on an 8-byte boundary.
constexpr UINTN POOL_ALIGNMENT = 8;

BOOLEAN PathHasUpdateVendorNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !NodeIsPathEnd(Node); Node = NodeNext(Node)) {
    if (NodeType(Node) == MESSAGING_DEVICE_PATH && NodeSubType(Node) == MSG_VENDOR_DP &&
        NodeLength(Node) >= VENDOR_NODE_MIN_LENGTH &&
        GuidEqual((const EFI_GUID *)((const UINT8 *)Node + VENDOR_GUID_OFFSET), &gUpdateVolumeVendorGuid)) {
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
  EFI_STATUS Status = File->GetInfo(File, FirmwareGuid(gEfiFileInfoGuid), &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  auto *Info = (EFI_FILE_INFO *)PoolAllocBoot(InfoSize);
  if (Info == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, FirmwareGuid(gEfiFileInfoGuid), &InfoSize, Info);
  if (!EFI_ERROR(Status) && Info->FileSize != Size) {
    Info->FileSize = Size;
    Status = File->SetInfo(File, FirmwareGuid(gEfiFileInfoGuid), InfoSize, Info);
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
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(ByProtocol, FirmwareGuid(gEfiSimpleFileSystemProtocolGuid),
                                                        nullptr, &Count, &Handles);
  if (EFI_ERROR(Status) || Count == 0) {
    if (!EFI_ERROR(Status)) {
      PoolRelease(Handles);
    }
    return EFI_NOT_FOUND;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(HandleProtocol(mBootServices, Handles[Index], &Path)) || Path == nullptr ||
        !PathIsWellFormed(Path, 0) || !PathHasUpdateVendorNode(Path)) {
      continue;
    }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
    EFI_STATUS HandleStatus = HandleProtocol(mBootServices, Handles[Index], &FileSystem);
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
  EFI_STATUS Status = HandleProtocol(mBootServices, ImageHandle, &Image);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Bytes = Ucs2ByteSize(CommandLine);
  auto *Options = (CHAR16 *)PoolAllocBoot(Bytes > MIN_LOAD_OPTIONS_BYTES ? Bytes : MIN_LOAD_OPTIONS_BYTES);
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
      NodeLength(FirstNode) >= FILE_PATH_NODE_MIN_LENGTH) {
    MemCopy((UINT8 *)FirstNode + NODE_HEADER_BYTES, ROOT_PATH_NAME, sizeof(ROOT_PATH_NAME));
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
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  BOOLEAN Loaded = EFI_ERROR(HandleProtocol(mBootServices, ImageHandle, &Image)) ? FALSE : TRUE;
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
  if (Buffer == nullptr || Options == nullptr || ((UINTN)Buffer & (POOL_ALIGNMENT - 1)) != 0 ||
      ((UINTN)Options & (sizeof(CHAR16) - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Length = 0; Options[Length] != 0; Length++) {
    if (Length >= MAX_OPTIONS_CHARS) {
      return EFI_INVALID_PARAMETER;
    }
  }

  EFI_HANDLE MarkerHandle = nullptr;
  mBootServices->InstallProtocolInterface(&MarkerHandle, FirmwareGuid(gUpdateLaunchMarkerProtocolGuid),
                                          EFI_NATIVE_INTERFACE, nullptr);
  ConnectAllAndDispatch();

  EFI_HANDLE Device = nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(FindUpdateVolume(&Device, &Root))) {
    return EFI_NOT_FOUND;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, (CHAR16 *)UPDATE_PACKAGE_FILE_NAME, PACKAGE_OPEN_MODE, EFI_FILE_ARCHIVE);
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
  Ucs2Append(CommandLine, COMMAND_LINE_PREFIX);
  Ucs2Append(CommandLine, Options);
  VOID *Given = nullptr;
  GiveCommandLine(NewImage, CommandLine, &Given);

  Status = mBootServices->StartImage(NewImage, nullptr, nullptr);
  ReleaseImage(NewImage, Given, Status);
  mBootServices->RaiseTPL(LAUNCH_RETURN_TPL);
  return Status;
}
