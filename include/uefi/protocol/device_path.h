/*
 * Gives the 4-byte header that begins each device path node, and the type and subtype codes for
 * recognising nodes. A path is walked by adding Length to the node's address until the end-entire
 * node is reached.
 */
#pragma once

#include "uefi/base.h"

#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_INIT(0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B)

// Nodes are byte-packed and may sit at any alignment; read Length with an
// unaligned read.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Little-endian and counts the header itself: bytes 0x0C, 0x00 mean 12, so 8 bytes of data
  // follow.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
EFI_PROTOCOL_GUID_OF(EFI_DEVICE_PATH_PROTOCOL, gEfiDevicePathProtocolGuid);

#define HARDWARE_DEVICE_PATH 0x01
#define HW_PCI_DP 0x01
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define ACPI_DP 0x01
#define MESSAGING_DEVICE_PATH 0x03
#define MSG_VENDOR_DP 0x0A
#define MSG_USB_DP 0x05
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
// Ends one instance; another follows in the same path.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
