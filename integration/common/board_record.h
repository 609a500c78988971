// What the QEMU board driver (board_driver/) saw in the DXE phase, published
// on BOARD_RECORD_PROTOCOL_GUID for the harness application to read at
// boot-manager time. Times are TSC values; 0 means the event was not seen.
#pragma once

#include "uefi/uefi.h"

#define BOARD_RECORD_PROTOCOL_GUID \
  EFI_GUID_INIT(0x3D1F6A52, 0x9C0B, 0x4E8D, 0xA7, 0x41, 0x5E, 0x22, 0x90, 0xB3, 0x6C, 0x1F)
// The board driver's FFS file name (its FILE_GUID in the firmware volume).
#define BOARD_DRIVER_FILE_GUID EFI_GUID_INIT(0x6B0E3C71, 0x2A44, 0x4F19, 0x8D, 0x5B, 0xC1, 0x07, 0x3E, 0x9A, 0x42, 0xD8)
// The driver's FFS file name, as the INF declares it.
#define UPDATE_LAUNCH_DXE_FILE_GUID \
  EFI_GUID_INIT(0x82A58204, 0x81CC, 0x41F7, 0x82, 0xFD, 0xE8, 0x6E, 0x09, 0x7D, 0x1F, 0x43)

inline constexpr UINT32 BOARD_RECORD_SIGNATURE = 0x44524342;  // "BCRD"
inline constexpr UINT32 BOARD_RECORD_REVISION = 1;

// The driver's boot-script record as seen at one moment.
struct BOARD_SCRIPT_SNAPSHOT {
  UINT64 Tsc;
  UINT64 Record;  // token 0x30000 of the board data; 0 before the driver set it
  UINT64 TableBase;
  UINT32 TableLength;
  UINT8 Closed;
  UINT8 Taken;  // 1 once the snapshot was made
  UINT8 Reserved[2];
};

// One message through SMM communication whose header GUID is the lock box's.
inline constexpr UINTN BOARD_MESSAGE_BYTES = 80;
struct BOARD_LOCK_BOX_MESSAGE {
  UINT64 Tsc;
  UINT64 Address;
  UINT64 Size;        // *CommSize as passed
  EFI_STATUS Status;  // of Communicate
  UINT8 Sent[BOARD_MESSAGE_BYTES];
  UINT8 Answered[BOARD_MESSAGE_BYTES];
};

// One EFI_S3_SAVE_STATE_PROTOCOL Write call.
struct BOARD_SAVE_STATE_WRITE {
  UINT64 Tsc;
  UINT64 OpCode;
  UINT64 Arguments[4];  // the first four after OpCode, as passed
  UINT64 Data;          // a memory write's first 8 data bytes (opcode 2)
  EFI_STATUS Status;
};

// One PCD write the board data did not take, passed on to the firmware.
struct BOARD_FORWARDED_WRITE {
  UINT64 Tsc;
  EFI_GUID Space;  // zero: the default space
  UINT64 Token;
};

enum BOARD_BOOT_MANAGER_SOURCE : UINT32 {
  BOARD_BOOT_MANAGER_UNSEEN = 0,
  BOARD_BOOT_MANAGER_BDS_ENTRY = 1,  // the DXE core called the BDS architectural protocol's Entry
};

inline constexpr UINTN BOARD_MAX_MESSAGES = 24;
inline constexpr UINTN BOARD_MAX_SAVE_STATE_WRITES = 16;
inline constexpr UINTN BOARD_MAX_FORWARDED_WRITES = 16;

struct BOARD_RECORD {
  UINT32 Signature;
  UINT32 Revision;
  UINT64 TscBoardEntry;
  UINT64 TscDriverLoaded;     // loaded-image protocol installed for FvFile(82A58204-...)
  UINT64 TscDriverInstalled;  // UPDATE_PACKAGE_LAUNCH_PROTOCOL installed
  UINT64 TscEndOfDxe;
  UINT64 TscReadyToLock;  // DXE-SMM ready-to-lock, at TPL_NOTIFY: before any TPL_CALLBACK notify
  UINT64 TscBootManager;
  UINT64 TscReadyToBoot;
  UINT32 BootManagerSource;
  UINT32 Reserved0;
  // The driver's loaded image at its load: where the DXE core took it from.
  UINT8 DriverFromVolumeFile;  // its FilePath ends in FvFile(82A58204-...)
  UINT8 SaveStateFronted;      // the recording front stands before EFI_S3_SAVE_STATE_PROTOCOL
  UINT8 CommunicationFronted;  // the recording front stands before EFI_SMM_COMMUNICATION_PROTOCOL
  UINT8 PcdFronted;            // the board data answers through both PCD protocols
  UINT32 Reserved1;
  UINT64 TscSaveStateFronted;
  UINT64 TscCommunicationFronted;
  // The driver's boot-script record: at its protocol install, at end-of-DXE,
  // at DXE-SMM ready-to-lock before the driver's notify, right after it, at
  // ready-to-boot.
  BOARD_SCRIPT_SNAPSHOT AtInstall;
  BOARD_SCRIPT_SNAPSHOT AtEndOfDxe;
  BOARD_SCRIPT_SNAPSHOT BeforeLock;
  BOARD_SCRIPT_SNAPSHOT AfterLock;
  BOARD_SCRIPT_SNAPSHOT AtReadyToBoot;
  UINT64 Messages;  // every Communicate call through the front
  UINT64 LockBoxMessageCount;
  BOARD_LOCK_BOX_MESSAGE LockBoxMessages[BOARD_MAX_MESSAGES];
  UINT64 SaveStateWriteCount;
  BOARD_SAVE_STATE_WRITE SaveStateWrites[BOARD_MAX_SAVE_STATE_WRITES];
  UINT64 BoardReads;
  UINT64 BoardWrites;
  UINT64 RefusedWrites;
  UINT64 ForwardedWriteCount;
  BOARD_FORWARDED_WRITE ForwardedWrites[BOARD_MAX_FORWARDED_WRITES];
};
