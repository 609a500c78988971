#include "integration/harness/volume_files.h"

#include "integration/common/efi_app.h"

namespace {
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;
constexpr UINTN kMaxPathBytes = 4096;
// The fixed part of the record plus room for a name of 255 characters and its NUL. GetInfo fails
// when the name needs more.
constexpr UINTN kFileInfoBytes = SIZE_OF_EFI_FILE_INFO + 256 * sizeof(CHAR16);

// The length is little-endian at bytes 2 and 3: 0x14 0x00 gives 20. It is put together from bytes
// because a node need not be aligned.
UINT16 NodeBytes(const UINT8 *Node) { return (UINT16)(Node[2] | (Node[3] << 8)); }

// Bytes before the end-of-entire-path node; 0 when the path is malformed.
UINTN PathBytesBeforeEnd(const UINT8 *Path, BOOLEAN *Valid) {
  UINTN Offset = 0;
  *Valid = FALSE;
  // Keeps the four header bytes of the next node inside the kMaxPathBytes limit, so a path without
  // an end node cannot run the walk on forever.
  while (Offset <= kMaxPathBytes - 4) {
    const UINT8 *Node = Path + Offset;
    UINT16 Length = NodeBytes(Node);
    // A length below 4 could not cover the node's own header, and 0 would leave the walk standing
    // still.
    if (Length < 4 || Length > kMaxPathBytes - Offset) {
      return 0;
    }
    // A path that is only an end node gives offset 0 as well, which is why success is reported
    // through Valid and not through the return value. End-of-instance nodes have another subtype
    // and are stepped over.
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      *Valid = TRUE;
      return Offset;
    }
    Offset += Length;
  }
  return 0;
}

// Opens Name relative to the volume's root. On success the caller owns *File and must close it.
EFI_STATUS OpenFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT64 Mode,
                    EFI_FILE_PROTOCOL **File) {
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Root->Open(Root, File, (CHAR16 *)Name, Mode, 0);
  // Closed whether or not Open succeeded; the file handle stays usable without the root handle.
  Root->Close(Root);
  return Status;
}

// File info into pool; the caller frees it.
EFI_STATUS GetFileInfo(EFI_FILE_PROTOCOL *File, EFI_FILE_INFO **Info) {
  EFI_STATUS Status = mAppBootServices->AllocatePool(EfiBootServicesData, kFileInfoBytes, (VOID **)Info);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // GetInfo takes the buffer size in Size and overwrites it with the size used.
  UINTN Size = kFileInfoBytes;
  Status = File->GetInfo(File, (EFI_GUID *)&kFileInfoGuid, &Size, *Info);
  if (EFI_ERROR(Status)) {
    // Freed and cleared here, so after a failure the caller has nothing to release.
    mAppBootServices->FreePool(*Info);
    *Info = nullptr;
  }
  return Status;
}

struct VENDOR_VOLUME {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;  // first, so the interface pointer is the record
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Backing;
  UINTN OpenCount;
  // 20 is a 4-byte node header plus the 16-byte GUID; the other 4 are the end node.
  UINT8 Path[20 + 4];  // messaging vendor node and end node
};
// Static because the installed protocols point straight into this record for as long as the volume
// is published.
constinit VENDOR_VOLUME mVendorVolume = {};

// Counts the call before forwarding it, so a failed open counts too. The root handed out is the
// backing volume's own, so later calls on it do not come back here.
EFI_STATUS EFIAPI VendorOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  auto *Volume = (VENDOR_VOLUME *)This;
  Volume->OpenCount++;
  return Volume->Backing->OpenVolume(Volume->Backing, Root);
}
}  // namespace

EFI_DEVICE_PATH_PROTOCOL *DevicePathForFile(EFI_HANDLE Device, const CHAR16 *Name) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  if (EFI_ERROR(mAppBootServices->HandleProtocol(Device, (EFI_GUID *)&kDevicePathGuid, (VOID **)&DevicePath)) ||
      DevicePath == nullptr) {
    return nullptr;
  }
  BOOLEAN Valid = FALSE;
  UINTN Prefix = PathBytesBeforeEnd((const UINT8 *)DevicePath, &Valid);
  UINTN NameBytes = (Str16Length(Name) + 1) * sizeof(CHAR16);
  // The node's length field has 16 bits and also covers the 4-byte header. NameBytes includes the
  // terminating NUL.
  if (!Valid || NameBytes > 0xFFFF - 4) {
    return nullptr;
  }
  // Device nodes, file-path header, name, end node. With a 30-byte prefix and "A.EFI", NameBytes
  // is 12 and Total is 30 + 4 + 12 + 4 = 50.
  UINTN Total = Prefix + 4 + NameBytes + 4;
  UINT8 *Path = nullptr;
  if (EFI_ERROR(mAppBootServices->AllocatePool(EfiBootServicesData, Total, (VOID **)&Path))) {
    return nullptr;
  }
  CopyBytes(Path, DevicePath, Prefix);
  UINT8 *Node = Path + Prefix;
  UINT16 NodeLength = (UINT16)(4 + NameBytes);
  Node[0] = MEDIA_DEVICE_PATH;
  Node[1] = MEDIA_FILEPATH_DP;
  Node[2] = (UINT8)NodeLength;
  Node[3] = (UINT8)(NodeLength >> 8);
  CopyBytes(Node + 4, Name, NameBytes);
  UINT8 *End = Node + NodeLength;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

EFI_STATUS ReadWholeFile(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT8 **Data, UINTN *Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = OpenFile(Volume, Name, EFI_FILE_MODE_READ, &File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_INFO *Info = nullptr;
  Status = GetFileInfo(File, &Info);
  if (EFI_ERROR(Status)) {
    File->Close(File);
    return Status;
  }
  UINTN FileSize = (UINTN)Info->FileSize;
  mAppBootServices->FreePool(Info);
  UINT8 *Buffer = nullptr;
  // Pool of at least one byte, so an empty file still yields a buffer.
  Status = mAppBootServices->AllocatePool(EfiBootServicesData, FileSize + 1, (VOID **)&Buffer);
  if (EFI_ERROR(Status)) {
    File->Close(File);
    return Status;
  }
  UINTN Done = 0;
  // Read may deliver less than asked and puts the real count in Chunk, so the loop goes on until
  // the size from the file info is reached. An empty file skips it and keeps the success status of
  // AllocatePool.
  while (Done < FileSize) {
    UINTN Chunk = FileSize - Done;
    Status = File->Read(File, &Chunk, Buffer + Done);
    if (EFI_ERROR(Status) || Chunk == 0) {
      break;
    }
    Done += Chunk;
  }
  File->Close(File);
  // A file that ends before its recorded size leaves Status successful but Done short; that
  // becomes EFI_END_OF_FILE.
  if (EFI_ERROR(Status) || Done != FileSize) {
    mAppBootServices->FreePool(Buffer);
    return EFI_ERROR(Status) ? Status : EFI_END_OF_FILE;
  }
  *Data = Buffer;
  *Size = FileSize;
  return EFI_SUCCESS;
}

EFI_STATUS WriteFileAt(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT64 Offset, const VOID *Bytes,
                       UINTN Count) {
  EFI_FILE_PROTOCOL *File = nullptr;
  // Without the create flag a missing file is an error and is not created.
  EFI_STATUS Status = OpenFile(Volume, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = File->SetPosition(File, Offset);
  UINTN Written = Count;
  if (!EFI_ERROR(Status)) {
    Status = File->Write(File, &Written, (VOID *)Bytes);
  }
  // A short write without an error status is reported as a full volume.
  if (!EFI_ERROR(Status) && Written != Count) {
    Status = EFI_VOLUME_FULL;
  }
  EFI_STATUS CloseStatus = File->Close(File);
  // The first failure wins; the close status matters only when everything before it succeeded.
  return EFI_ERROR(Status) ? Status : CloseStatus;
}

EFI_STATUS SetFileSize(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, UINT64 Size) {
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = OpenFile(Volume, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &File);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_INFO *Info = nullptr;
  Status = GetFileInfo(File, &Info);
  if (!EFI_ERROR(Status)) {
    // Only the size changes; the other fields go back as GetInfo returned them, because SetInfo
    // takes the whole record.
    Info->FileSize = Size;
    Status = File->SetInfo(File, (EFI_GUID *)&kFileInfoGuid, (UINTN)Info->Size, Info);
    mAppBootServices->FreePool(Info);
  }
  EFI_STATUS CloseStatus = File->Close(File);
  return EFI_ERROR(Status) ? Status : CloseStatus;
}

EFI_STATUS PublishVendorVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Backing, const EFI_GUID *VendorGuid,
                               EFI_HANDLE *Handle) {
  VENDOR_VOLUME &Volume = mVendorVolume;
  Volume.FileSystem.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Volume.FileSystem.OpenVolume = VendorOpenVolume;
  Volume.Backing = Backing;
  // Each publication starts counting from zero.
  Volume.OpenCount = 0;
  UINT8 *Node = Volume.Path;
  Node[0] = MESSAGING_DEVICE_PATH;
  Node[1] = MSG_VENDOR_DP;
  Node[2] = 20;
  Node[3] = 0;
  CopyBytes(Node + 4, VendorGuid, sizeof(EFI_GUID));
  UINT8 *End = Node + 20;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  End[2] = 4;
  End[3] = 0;
  *Handle = nullptr;
  // A null handle makes the firmware create a new one. Both protocols are installed or neither is,
  // and the null pointer ends the argument list.
  return mAppBootServices->InstallMultipleProtocolInterfaces(Handle, &kFileSystemGuid, &Volume.FileSystem,
                                                             &kDevicePathGuid, Volume.Path, (VOID *)nullptr);
}

// The interface pointers must be the ones that were installed, or the firmware does not find them
// on the handle.
EFI_STATUS WithdrawVendorVolume(EFI_HANDLE Handle) {
  return mAppBootServices->UninstallMultipleProtocolInterfaces(Handle, &kFileSystemGuid, &mVendorVolume.FileSystem,
                                                               &kDevicePathGuid, mVendorVolume.Path, (VOID *)nullptr);
}

// Still readable after the volume is withdrawn, until the next publication resets it.
UINTN VendorVolumeOpenCount() { return mVendorVolume.OpenCount; }

EFI_STATUS ReadNamedValue(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume, const CHAR16 *Name, const NAMED_VALUE *Names,
                          UINTN Count, const CHAR8 *What, UINT32 *Value, TEXT_LINE &Why) {
  *Value = 0;
  if (Volume == nullptr) {
    Why.Text("no boot volume");
    return EFI_NOT_STARTED;
  }
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(Volume, Name, &Data, &Size);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot read ").Text16(Name, 32);
    return Status;
  }
  UINTN Length = 0;
  while (Length < Size && Data[Length] != '\n' && Data[Length] != '\r') {
    Length++;
  }
  for (UINTN I = 0; I < Count; I++) {
    UINTN NameLength = 0;
    while (Names[I].Name[NameLength] != '\0') {
      NameLength++;
    }
    if (NameLength == Length && BytesEqual(Names[I].Name, Data, Length)) {
      *Value = Names[I].Value;
      break;
    }
  }
  mAppBootServices->FreePool(Data);
  if (*Value == 0) {
    Why.Text("the ").Text(What).Text(" file names no known ").Text(What);
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

const CHAR8 *NameOfValue(const NAMED_VALUE *Names, UINTN Count, UINT32 Value) {
  for (UINTN I = 0; I < Count; I++) {
    if (Names[I].Value == Value) {
      return Names[I].Name;
    }
  }
  return "unknown";
}
