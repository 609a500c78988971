#include "launch/device_path.h"

#include "core/driver_globals.h"
#include "core/primitives.h"

constinit const UINT8 END_NODE_TEMPLATE[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

namespace {
constexpr UINTN NODE_HEADER_SIZE = 4;

// A limit of 0 means none.
BOOLEAN NodeLimitReached(UINTN Count, UINTN Limit) { return (Limit != 0 && Count >= Limit) ? TRUE : FALSE; }
}  // namespace

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type; }
UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->SubType; }
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return ReadU16(Node->Length); }

EFI_DEVICE_PATH_PROTOCOL *NodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + NodeLength(Node));
}

BOOLEAN NodeIsPathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (NodeType(Node) == END_DEVICE_PATH_TYPE && NodeSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE) ? TRUE : FALSE;
}

BOOLEAN PathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize) {
  UINTN Total = 0;
  UINTN Count = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!NodeIsPathEnd(Node)) {
    UINT16 Length = NodeLength(Node);
    if (Length < NODE_HEADER_SIZE) {
      return FALSE;
    }
    if (MaxSize != 0) {
      Total += Length;
      if (Total > MaxSize || MaxSize - Total < NODE_HEADER_SIZE) {
        return FALSE;
      }
    }
    Count++;
    if (NodeLimitReached(Count, MAX_PATH_NODES)) {
      return FALSE;
    }
    Node = NodeNext(Node);
  }
  return NodeLength(Node) == NODE_HEADER_SIZE ? TRUE : FALSE;
}

UINTN PathByteSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || !PathIsWellFormed(Path, 0)) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!NodeIsPathEnd(Node)) {
    Node = NodeNext(Node);
  }
  return (UINTN)((const UINT8 *)Node - (const UINT8 *)Path) + NodeLength(Node);
}

EFI_DEVICE_PATH_PROTOCOL *PathClone(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = PathByteSize(Path);
  if (Size == 0) {
    return nullptr;
  }
  return (EFI_DEVICE_PATH_PROTOCOL *)PoolAllocBootCopy(Size, Path);
}

EFI_DEVICE_PATH_PROTOCOL *PathJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second) {
  if (First == nullptr) {
    return PathClone(Second != nullptr ? Second : (const EFI_DEVICE_PATH_PROTOCOL *)END_NODE_TEMPLATE);
  }
  if (Second == nullptr) {
    return PathClone(First);
  }
  UINTN FirstSize = PathByteSize(First);
  UINTN SecondSize = PathByteSize(Second);
  if (FirstSize == 0 || SecondSize == 0) {
    return nullptr;
  }
  // The first path's end node gives way to the second path.
  UINTN FirstBody = FirstSize - NODE_HEADER_SIZE;
  auto *Joined = (UINT8 *)PoolAllocBoot(FirstBody + SecondSize);
  if (Joined == nullptr) {
    return nullptr;
  }
  MemCopy(Joined, First, FirstSize);
  MemCopy(Joined + FirstBody, Second, SecondSize);
  return (EFI_DEVICE_PATH_PROTOCOL *)Joined;
}

EFI_DEVICE_PATH_PROTOCOL *PathOfHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  HandleProtocol(mBootServices, Handle, &Path);
  return Path;
}

EFI_DEVICE_PATH_PROTOCOL *PathForFile(EFI_HANDLE Device, const CHAR16 *FileName) {
  UINTN NameSize = Ucs2ByteSize(FileName);
  if (NameSize > 0xFFFF - NODE_HEADER_SIZE) {
    return nullptr;  // the node's 16-bit Length could not hold it
  }
  auto *FileNode = (UINT8 *)PoolAllocBoot(NameSize + 2 * NODE_HEADER_SIZE);
  if (FileNode == nullptr) {
    return nullptr;
  }
  FileNode[0] = MEDIA_DEVICE_PATH;
  FileNode[1] = MEDIA_FILEPATH_DP;
  WriteU16(FileNode + 2, (UINT16)(NameSize + NODE_HEADER_SIZE));
  MemCopy(FileNode + NODE_HEADER_SIZE, FileName, NameSize);
  MemCopy(FileNode + NODE_HEADER_SIZE + NameSize, END_NODE_TEMPLATE, sizeof(END_NODE_TEMPLATE));
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = Device != nullptr ? PathOfHandle(Device) : nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Joined = PathJoin(DevicePath, (EFI_DEVICE_PATH_PROTOCOL *)FileNode);
  PoolRelease(FileNode);
  return Joined;
}
