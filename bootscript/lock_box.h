// Client of the platform's SMM lock box: each operation sends one request
// through EFI_SMM_COMMUNICATION_PROTOCOL (in SMM code: straight to the
// handler through the SMST) and returns the handler's status.
#pragma once

#include "uefi/protocol/smm.h"
#include "uefi/uefi.h"

#define LOCK_BOX_MESSAGE_GUID EFI_GUID_INIT(0x2A3CFEBD, 0x27E8, 0x4D0A, 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0)

enum LOCK_BOX_COMMAND : UINT32 {
  LOCK_BOX_COMMAND_SAVE = 1,
  LOCK_BOX_COMMAND_UPDATE = 2,
  LOCK_BOX_COMMAND_RESTORE = 3,
  LOCK_BOX_COMMAND_SET_ATTRIBUTES = 4,
};

inline constexpr UINT64 LOCK_BOX_ATTRIBUTE_IN_PLACE = 1;
// Sent in ReturnStatus; a handler that never ran leaves it there.
inline constexpr UINT64 LOCK_BOX_STATUS_NOT_ANSWERED = 0xFFFFFFFFFFFFFFFFull;

#pragma pack(push, 1)
// The communication header as the platform defines it, without its
// variable tail.
struct LOCK_BOX_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINT64 MessageLength;
};
static_assert(sizeof(LOCK_BOX_COMMUNICATE_HEADER) == 24);

struct LOCK_BOX_PARAMETER_HEADER {
  UINT32 Command;
  UINT32 DataLength;
  UINT64 ReturnStatus;
};
static_assert(sizeof(LOCK_BOX_PARAMETER_HEADER) == 16);

struct LOCK_BOX_SAVE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;
  UINT64 Length;
};
static_assert(sizeof(LOCK_BOX_SAVE_PARAMETERS) == 48);

struct LOCK_BOX_UPDATE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Offset;
  UINT64 Buffer;
  UINT64 Length;
};
static_assert(sizeof(LOCK_BOX_UPDATE_PARAMETERS) == 56);

struct LOCK_BOX_RESTORE_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Buffer;
  UINT64 Length;
};
static_assert(sizeof(LOCK_BOX_RESTORE_PARAMETERS) == 48);

struct LOCK_BOX_ATTRIBUTES_PARAMETERS {
  LOCK_BOX_PARAMETER_HEADER Header;
  EFI_GUID Guid;
  UINT64 Attributes;
};
static_assert(sizeof(LOCK_BOX_ATTRIBUTES_PARAMETERS) == 40);

// Whole messages, as sent.
struct LOCK_BOX_SAVE_MESSAGE {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  LOCK_BOX_SAVE_PARAMETERS Parameters;
};
static_assert(sizeof(LOCK_BOX_SAVE_MESSAGE) == 72);
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Parameters.Header.ReturnStatus) == 32);
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Parameters.Guid) == 40);
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Parameters.Buffer) == 56);
static_assert(offsetof(LOCK_BOX_SAVE_MESSAGE, Parameters.Length) == 64);

struct LOCK_BOX_UPDATE_MESSAGE {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  LOCK_BOX_UPDATE_PARAMETERS Parameters;
};
static_assert(sizeof(LOCK_BOX_UPDATE_MESSAGE) == 80);
static_assert(offsetof(LOCK_BOX_UPDATE_MESSAGE, Parameters.Offset) == 56);
static_assert(offsetof(LOCK_BOX_UPDATE_MESSAGE, Parameters.Length) == 72);

struct LOCK_BOX_RESTORE_MESSAGE {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  LOCK_BOX_RESTORE_PARAMETERS Parameters;
};
static_assert(sizeof(LOCK_BOX_RESTORE_MESSAGE) == 72);
static_assert(offsetof(LOCK_BOX_RESTORE_MESSAGE, Parameters.Length) == 64);

struct LOCK_BOX_ATTRIBUTES_MESSAGE {
  LOCK_BOX_COMMUNICATE_HEADER Header;
  LOCK_BOX_ATTRIBUTES_PARAMETERS Parameters;
};
static_assert(sizeof(LOCK_BOX_ATTRIBUTES_MESSAGE) == 64);
static_assert(offsetof(LOCK_BOX_ATTRIBUTES_MESSAGE, Parameters.Attributes) == 56);
#pragma pack(pop)

// The largest message; the one message buffer holds it.
inline constexpr UINTN LOCK_BOX_MESSAGE_BUFFER_SIZE = sizeof(LOCK_BOX_UPDATE_MESSAGE);

// Allocates the message buffer once, in memory the communication service
// accepts after SMM is locked (ACPI NVS), or in SMRAM for SMM code. Kept for
// the life of the image.
//   EFI_SUCCESS           the buffer exists
//   EFI_OUT_OF_RESOURCES  it could not be allocated
EFI_STATUS LockBoxBufferInit();
// Frees it when the image goes away.
VOID LockBoxBufferFini();
// For SMM code: from now on every request is built in SMRAM and handed to the
// lock box handler through the SMM system table's SmiManage. Inside SMM no
// SMI can be raised, and after ExitBootServices neither boot services nor the
// communication protocol exist; the SMST stays. Call before
// LockBoxBufferInit.
VOID LockBoxUseSmm(EFI_SMM_SYSTEM_TABLE2 *Smst);

// Each returns:
//   EFI_INVALID_PARAMETER  an argument check failed; nothing was sent
//   EFI_OUT_OF_RESOURCES   no message buffer; nothing was sent
//   EFI_NOT_STARTED        no communication protocol
//   otherwise              the handler's ReturnStatus (all ones when it never ran)
EFI_STATUS LockBoxSave(const EFI_GUID *Guid, const VOID *Buffer, UINTN Length);
EFI_STATUS LockBoxSetAttributes(const EFI_GUID *Guid, UINT64 Attributes);
EFI_STATUS LockBoxUpdate(const EFI_GUID *Guid, UINTN Offset, const VOID *Buffer, UINTN Length);
// Length gives Buffer's size and receives the handler's length; Buffer and
// Length are both NULL (restore in place) or both given.
EFI_STATUS LockBoxRestore(const EFI_GUID *Guid, VOID *Buffer, UINTN *Length);
