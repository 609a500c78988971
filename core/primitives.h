// Pool, string, memory and value primitives used by every subsystem instead
// of calling the firmware or a runtime library directly.
#pragma once

#include "uefi/base.h"
#include "uefi/tables.h"

// ---- Pool (failure yields NULL, never a status) --------------------------
VOID *PoolAlloc(EFI_MEMORY_TYPE PoolType, UINTN Size);
VOID *PoolAllocBoot(UINTN Size);
VOID *PoolAllocBootZeroed(UINTN Size);
VOID *PoolAllocCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID *Source);
VOID *PoolAllocBootCopy(UINTN Size, const VOID *Source);
EFI_STATUS PoolRelease(VOID *Buffer);

// ---- Strings (the caller sizes the destination) --------------------------
CHAR16 *Ucs2Copy(CHAR16 *Dest, const CHAR16 *Src);
UINTN Ucs2Length(const CHAR16 *String);
UINTN Ucs2ByteSize(const CHAR16 *String);
CHAR16 *Ucs2Append(CHAR16 *Dest, const CHAR16 *Src);
UINTN AsciiLength(const CHAR8 *String);
UINTN AsciiByteSize(const CHAR8 *String);

// ---- Memory and values ---------------------------------------------------
VOID *MemCopy(VOID *Dest, const VOID *Src, UINTN Count);
VOID *MemZero(VOID *Buffer, UINTN Count);
VOID *MemFill(VOID *Buffer, UINTN Count, UINT8 Value);
VOID *MemFillBytes(VOID *Buffer, UINT8 Value, UINTN Count);
INTN MemCompare(const VOID *A, const VOID *B, UINTN Count);
EFI_GUID *GuidCopy(EFI_GUID *Dest, const EFI_GUID *Src);
BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B);
UINT16 ReadU16(const VOID *Buffer);
UINT32 ReadU32(const VOID *Buffer);
UINT64 ReadU64(const VOID *Buffer);
UINT16 WriteU16(VOID *Buffer, UINT16 Value);
UINT64 WriteU64(VOID *Buffer, UINT64 Value);
UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier);
// Divisor must not be 0.
UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);

// ---- Firmware lookups ----------------------------------------------------
// EFI_SUCCESS: *Table set. EFI_NOT_FOUND: no entry with Guid; *Table is NULL.
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);
// Creates a signal event, registers it for installations of Protocol and
// signals it once, so Notify runs even when the protocol is already there.
// *Event is set before the first signal, so Notify may close it.
//   EFI_SUCCESS  *Event is the new event
//   other        CreateEvent's status; *Event is NULL and Notify never runs
EFI_STATUS NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   VOID **Registration, EFI_EVENT *Event);
