// Formatted print engine: renders a format string and its arguments as a
// NUL-terminated 8-bit string in a caller's fixed-size buffer. It allocates
// nothing, keeps no state between calls and has no failure status.
//
// Directives: %[flags][width][.precision][l|L]conversion
//   flags      "-" left-justify, "+" sign, " " space before a non-negative
//              number, "," comma grouping (decimal), "0" zero padding,
//              "*" width or precision taken from the next argument
//   conversion d (signed decimal), x and X (upper-case hexadecimal; X zero
//              pads), p (pointer, zero-padded hexadecimal), c (UCS-2
//              character), a (ASCII string), s and S (UCS-2 string),
//              g (EFI_GUID *), t (EFI_TIME *), r (EFI_STATUS); any other
//              character prints itself ("%%" prints "%").
// A line feed in the format, alone or paired with a carriage return, prints
// "\r\n".
//
// Arguments: the firmware (Microsoft) variadic convention gives every
// argument one 64-bit slot, and the engine reads every slot as a UINT64.
// Pass numbers as UINTN, UINT64, INTN, INT64 or EFI_STATUS and strings,
// GUIDs and times as pointers. A narrower integer (int, UINT32, UINT8, a
// CHAR16) must be cast to a 64-bit type first: the upper half of its slot
// is undefined, which "%d", "%x" and "%c" tolerate but "%ld", "%lx", "%p",
// "%r" and "*" do not.
#pragma once

#include "uefi/base.h"

// Size of the per-call scratch that numbers, GUIDs, times and unnamed status
// codes are written into.
#define PRINT_SCRATCH_SIZE 38

// Formats into Buffer (BufferSize characters, terminator included) and
// returns the number of characters written before the terminating NUL.
// BufferSize 0 writes nothing; otherwise the result is always terminated and
// text beyond BufferSize - 1 characters is dropped. A NULL Buffer writes
// nothing and a NULL Format gives an empty text.
UINTN EFIAPI PrintToAsciiBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);

// The engine proper over an argument list that has already been started.
UINTN FormatCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, EFI_VA_LIST Arguments);

// Writes Character Count times from Position on, stopping when Position
// reaches Limit; a Count of zero or less writes nothing. Returns the position
// behind the last character written.
CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *Limit, INTN Count, CHAR8 Character);

// Stores NUL at Scratch[0], then the digits of Value in Radix (10 or 16),
// least significant first, from Scratch[1] on; at least one digit. Returns a
// pointer to the most significant digit. Scratch must hold 21 characters.
CHAR8 *ValueToDigits(CHAR8 *Scratch, UINT64 Value, UINT32 Radix);
