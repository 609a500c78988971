// PI SMM base 2 and SMM communication protocols and the SMM system table.
#pragma once

#include "uefi/tables.h"

#define EFI_SMM_BASE2_PROTOCOL_GUID \
  EFI_GUID_INIT(0xF4CCBFB7, 0xF6E0, 0x47FD, 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91)
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID \
  EFI_GUID_INIT(0xC68ED8E2, 0x9DC6, 0x4CBD, 0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32)
// Seen in the DXE protocol database; the GUID after it is its counterpart in the separate SMM
// database.
#define EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  EFI_GUID_INIT(0x60FF8964, 0xE906, 0x41D0, 0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E)
#define EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID \
  EFI_GUID_INIT(0x47B7FA8C, 0xF4BD, 0x4AF6, 0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8)

#define SMM_SMST_SIGNATURE 0x54534D53ULL

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_BASE2_PROTOCOL;
// Reports through InSmram whether the caller is running from SMRAM; the return status does not
// carry the answer.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
// Meant for code running inside SMM; a call from outside is refused, so InSmm is checked first.
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);

struct EFI_SMM_COMMUNICATION_PROTOCOL;
// CommBuffer starts with an EFI_SMM_COMMUNICATE_HEADER. CommSize covers header and data on entry
// and may be changed to the size of the reply.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// Header of a communication buffer; Data follows.
struct EFI_SMM_COMMUNICATE_HEADER {
  // Selects the handler: it is matched against the HandlerType given to SmiHandlerRegister.
  EFI_GUID HeaderGuid;
  // Counts the bytes of Data alone. A 16-byte message therefore needs a buffer of 24 + 16 = 40
  // bytes.
  UINTN MessageLength;
  UINT8 Data[1];
};
// Size buffers from this offset: sizeof the header is 32, because the one-byte Data array is
// padded to 8-byte alignment.
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);

// ---- SMM system table ------------------------------------------------------
struct EFI_SMM_CPU_IO2_PROTOCOL;
// Count is a number of units of the given Width, not of bytes, so Buffer must hold Count times the
// unit size.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(const EFI_SMM_CPU_IO2_PROTOCOL *This, UINTN Width, UINT64 Address,
                                            UINTN Count, VOID *Buffer);
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

// Unlike the boot service of similar purpose, this one takes the table's size.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(const EFI_SMM_SYSTEM_TABLE2 *SystemTable,
                                                                 const EFI_GUID *Guid, VOID *Table, UINTN TableSize);
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *ProcedureArgument);
// Runs Procedure on another processor. CpuNumber is an index below NumberOfCpus and must not name
// the calling processor.
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments);
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
// Registration receives a token for the request. Passing that token with a NULL Function cancels
// the notification.
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
// DispatchHandle is the value that SmiHandlerRegister returned for this handler, and it is also
// what SmiHandlerUnRegister expects.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                         VOID *CommBuffer, UINTN *CommBufferSize);
// A NULL HandlerType addresses the root handlers, which are not tied to one GUID.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(const EFI_GUID *HandlerType, const VOID *Context, VOID *CommBuffer,
                                                     UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

// The SMM counterpart of the system table, with services and processor state in one structure. The
// 4 bytes of padding after SmmFirmwareRevision put the next pointer at 0x28.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Embedded by value, not a pointer: its four function pointers fill 0x30 to 0x4F, which is why
  // SmmAllocatePool is at 0x50.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // Shares the boot services' function types, but the memory comes from SMRAM and must go back
  // through the matching Smm free call.
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // Index of the processor running this code; it selects that processor's entry in the two arrays
  // below.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // Parallel to CpuSaveState, each with NumberOfCpus entries: entry i gives the size in bytes of
  // the save area that CpuSaveState[i] points to.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  // Works on a protocol database of its own, so protocols installed here are not found through the
  // boot services, nor the reverse.
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 0x28);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 0x60);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);
