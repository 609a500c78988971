// Device path nodes and whole paths. Nodes are byte-packed; every header
// field is read unaligned. The walks trust Length and stop at the
// end-of-entire-path node.
#pragma once

#include "uefi/uefi.h"

// 0 means the number of nodes in a path is not limited.
#ifndef MAX_PATH_NODES
#define MAX_PATH_NODES 0
#endif

extern const UINT8 END_NODE_TEMPLATE[4];

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL *Node);
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);
EFI_DEVICE_PATH_PROTOCOL *NodeNext(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN NodeIsPathEnd(const EFI_DEVICE_PATH_PROTOCOL *Node);

// MaxSize 0: no size limit.
BOOLEAN PathIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN MaxSize);
// Bytes up to and including the end node; 0 for NULL or a malformed path.
UINTN PathByteSize(const EFI_DEVICE_PATH_PROTOCOL *Path);

// New paths come from EfiBootServicesData pool and belong to the caller;
// NULL when a path is malformed or pool is short.
EFI_DEVICE_PATH_PROTOCOL *PathClone(const EFI_DEVICE_PATH_PROTOCOL *Path);
EFI_DEVICE_PATH_PROTOCOL *PathJoin(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);
EFI_DEVICE_PATH_PROTOCOL *PathOfHandle(EFI_HANDLE Handle);
// The device's path (if any) followed by a file-path node holding FileName.
EFI_DEVICE_PATH_PROTOCOL *PathForFile(EFI_HANDLE Device, const CHAR16 *FileName);
