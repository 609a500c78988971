/*
 * Supplies the pool, string, memory, GUID, byte-order and firmware lookup helpers used by the rest
 * of the driver. The pool and event helpers go through mBootServices and the table lookup through
 * mSystemTable, so they work only after StoreServiceTables has run. GUID compares and word copies
 * are built on the byte-wise ReadU64 and WriteU64, so they need no alignment.
 */
#include "core/primitives.h"

#include "core/driver_globals.h"

// Turns any allocation failure into NULL; the firmware's status is lost, so callers report their
// own.
VOID *PoolAlloc(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(mBootServices->AllocatePool(PoolType, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *PoolAllocBoot(UINTN Size) { return PoolAlloc(EfiBootServicesData, Size); }

VOID *PoolAllocBootZeroed(UINTN Size) {
  VOID *Buffer = PoolAllocBoot(Size);
  if (Buffer != nullptr) {
    MemZero(Buffer, Size);
  }
  return Buffer;
}

VOID *PoolAllocCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID *Source) {
  VOID *Buffer = PoolAlloc(PoolType, Size);
  if (Buffer != nullptr) {
    MemCopy(Buffer, Source, Size);
  }
  return Buffer;
}

VOID *PoolAllocBootCopy(UINTN Size, const VOID *Source) { return PoolAllocCopy(EfiBootServicesData, Size, Source); }

EFI_STATUS PoolRelease(VOID *Buffer) { return mBootServices->FreePool(Buffer); }

// Copies up to and including the terminator with no bound, so Dest must have room for
// Ucs2ByteSize(Src) bytes.
CHAR16 *Ucs2Copy(CHAR16 *Dest, const CHAR16 *Src) {
  CHAR16 *Out = Dest;
  while ((*Out++ = *Src++) != 0) {
  }
  return Dest;
}

UINTN Ucs2Length(const CHAR16 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

// Counts the terminator: "ab" takes 2 * 2 + 2 = 6 bytes, an empty string 2.
UINTN Ucs2ByteSize(const CHAR16 *String) { return Ucs2Length(String) * 2 + 2; }

// The first character of Src lands on Dest's old terminator. Dest must therefore already be
// terminated, as a zeroed buffer is, and have room for both texts.
CHAR16 *Ucs2Append(CHAR16 *Dest, const CHAR16 *Src) {
  Ucs2Copy(Dest + Ucs2Length(Dest), Src);
  return Dest;
}

UINTN AsciiLength(const CHAR8 *String) {
  UINTN Length = 0;
  while (String[Length] != 0) {
    Length++;
  }
  return Length;
}

UINTN AsciiByteSize(const CHAR8 *String) { return AsciiLength(String) + 1; }

VOID *MemCopy(VOID *Dest, const VOID *Src, UINTN Count) {
  UINT8 *D = (UINT8 *)Dest;
  const UINT8 *S = (const UINT8 *)Src;
  if (Count == 0 || D == S) {
    return Dest;
  }
  // With Dest 4 bytes above Src and Count 10, an upward copy would overwrite source bytes 4 to 9
  // before reading them.
  if (S < D && D - S < (INTN)Count) {
    // Source below an overlapping destination: copy from the top down so no
    // source byte is overwritten before it is read.
    for (UINTN I = Count; I > 0; I--) {
      D[I - 1] = S[I - 1];
    }
    return Dest;
  }
  UINTN I = 0;
  // Each word is read whole before it is written, so an upward copy is safe
  // even when the destination overlaps the source from below.
  for (; Count - I >= 8; I += 8) {
    UINT64 Word = ReadU64(S + I);
    WriteU64(D + I, Word);
  }
  for (; I < Count; I++) {
    D[I] = S[I];
  }
  return Dest;
}

VOID *MemZero(VOID *Buffer, UINTN Count) {
  UINT8 *B = (UINT8 *)Buffer;
  UINTN I = 0;
  for (; Count - I >= 8; I += 8) {
    WriteU64(B + I, 0);
  }
  for (; I < Count; I++) {
    B[I] = 0;
  }
  return Buffer;
}

VOID *MemFill(VOID *Buffer, UINTN Count, UINT8 Value) {
  UINT8 *B = (UINT8 *)Buffer;
  for (UINTN I = 0; I < Count; I++) {
    B[I] = Value;
  }
  return Buffer;
}

// Same fill as MemFill with the last two arguments swapped; both convert silently, so check the
// order at each call.
VOID *MemFillBytes(VOID *Buffer, UINT8 Value, UINTN Count) { return MemFill(Buffer, Count, Value); }

INTN MemCompare(const VOID *A, const VOID *B, UINTN Count) {
  const UINT8 *PA = (const UINT8 *)A;
  const UINT8 *PB = (const UINT8 *)B;
  if (Count == 0 || PA == PB) {
    return 0;
  }
  UINTN I = 0;
  // Stopping at the last byte keeps the final read inside both buffers. For 01 02 against 01 05
  // the result is 2 - 5 = -3; equal buffers give 0.
  while (I + 1 < Count && PA[I] == PB[I]) {
    I++;
  }
  return (INTN)PA[I] - (INTN)PB[I];
}

EFI_GUID *GuidCopy(EFI_GUID *Dest, const EFI_GUID *Src) {
  WriteU64(Dest, ReadU64(Src));
  WriteU64((UINT8 *)Dest + 8, ReadU64((const UINT8 *)Src + 8));
  return Dest;
}

BOOLEAN GuidEqual(const EFI_GUID *A, const EFI_GUID *B) {
  return (ReadU64(A) == ReadU64(B) && ReadU64((const UINT8 *)A + 8) == ReadU64((const UINT8 *)B + 8)) ? TRUE : FALSE;
}

UINT16 ReadU16(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  return (UINT16)(P[0] | (P[1] << 8));
}

UINT32 ReadU32(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  // Each byte is widened before the shift; a top byte of 0x80 or more, shifted by 24 as a signed
  // int, would reach the sign bit.
  return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24);
}

UINT64 ReadU64(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  // The low half comes first: 01 00 00 00 02 00 00 00 reads as 0x0000000200000001.
  return (UINT64)ReadU32(P) | ((UINT64)ReadU32(P + 4) << 32);
}

UINT16 WriteU16(VOID *Buffer, UINT16 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  P[0] = (UINT8)Value;
  P[1] = (UINT8)(Value >> 8);
  return Value;
}

UINT64 WriteU64(VOID *Buffer, UINT64 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  for (int I = 0; I < 8; I++) {
    P[I] = (UINT8)(Value >> (8 * I));
  }
  return Value;
}

// The product wraps modulo 2^64 without notice.
UINT64 MultiplyU64ByU32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

// Divisor must not be 0. The remainder is smaller than Divisor, so it fits 32 bits; pass NULL when
// it is not wanted.
UINT64 DivideU64ByU32(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
}

// The first entry with a matching GUID wins; Table is NULL when none matches.
EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    if (GuidEqual(&mSystemTable->ConfigurationTable[Index].VendorGuid, Guid)) {
      *Table = mSystemTable->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The caller owns the returned event and must close it before the code behind Notify goes away.
EFI_STATUS NotifyOnProtocolInstall(const EFI_GUID *Protocol, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                   VOID **Registration, EFI_EVENT *Event) {
  *Event = nullptr;
  EFI_EVENT Created = nullptr;
  EFI_STATUS Status = mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, Notify, Context, &Created);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Event = Created;
  mBootServices->RegisterProtocolNotify(FirmwareGuid(*Protocol), Created, Registration);
  // Registration reports only later installs, so this signal runs Notify once for instances
  // already present. Notify must therefore cope with finding none. Event is filled in beforehand
  // because Notify may run before SignalEvent returns.
  mBootServices->SignalEvent(Created);
  return EFI_SUCCESS;
}
