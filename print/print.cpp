// Formatted print engine. Everything lives on the stack of one call, so the
// engine runs at any TPL; GUIDs, times and status codes without a name are
// written into a scratch of that call.
#include "print/print.h"

#include "core/primitives.h"

namespace {

constexpr CHAR8 DIGIT_TABLE[] = "0123456789ABCDEF";
constexpr CHAR8 NULL_GUID_TEXT[] = "<null guid>";
constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
constexpr CHAR8 NULL_TIME_TEXT[] = "<null time>";
constexpr CHAR8 LINE_END_TEXT[] = "\r\n";
constexpr CHAR8 CARRIAGE_RETURN_TEXT[] = "\r";
constexpr CHAR8 EMPTY_TEXT[] = "";

constexpr UINTN WARNING_NAME_COUNT = 6;
constexpr UINTN ERROR_NAME_COUNT = 33;

// Success and warnings by value, then errors by code (value without bit 63)
// starting at code 1; the two arrays lie one behind the other.
struct STATUS_NAMES {
  const CHAR8 *Warning[WARNING_NAME_COUNT];
  const CHAR8 *Error[ERROR_NAME_COUNT];
};

constexpr STATUS_NAMES STATUS_NAME_TABLE = {
    {
        "Success",
        "Warning Unknown Glyph",
        "Warning Delete Failure",
        "Warning Write Failure",
        "Warning Buffer Too Small",
        "Warning Stale Data",
    },
    {
        "Load Error",           "Invalid Parameter",  "Unsupported",
        "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
        "Device Error",         "Write Protected",    "Out of Resources",
        "Volume Corrupt",       "Volume Full",        "No Media",
        "Media changed",        "Not Found",          "Access Denied",
        "No Response",          "No mapping",         "Time out",
        "Not started",          "Already started",    "Aborted",
        "ICMP Error",           "TFTP Error",         "Protocol Error",
        "Incompatible Version", "Security Violation", "CRC Error",
        "End of Media",         "Reserved (29)",      "Reserved (30)",
        "End of File",          "Invalid Language",   "Compromised Data",
    },
};

enum : UINT32 {
  FLAG_LEFT = 1u << 0,
  FLAG_PLUS = 1u << 1,
  FLAG_SPACE = 1u << 2,
  FLAG_COMMA = 1u << 3,
  FLAG_LONG = 1u << 4,
  FLAG_ZERO = 1u << 5,
  FLAG_HEX = 1u << 6,
  FLAG_WIDTH = 1u << 7,
  FLAG_PRECISION = 1u << 8,
  FLAG_UCS2 = 1u << 9,
  FLAG_NUMBER = 1u << 10,
};

// The state of one directive or literal.
struct PRINT_ITEM {
  UINT32 Flags;
  UINTN Width;
  UINTN Precision;
  UINTN Count;
  CHAR8 Prefix;
  UINT32 CommaPhase;
  // ASCII text, UCS-2 text (FLAG_UCS2), or the digits, most significant
  // first (FLAG_NUMBER).
  const VOID *Text;
  UINTN DigitCount;
};

template <typename T>
inline const T *SlotPointer(UINT64 Slot) {
  return reinterpret_cast<const T *>(static_cast<UINTN>(Slot));
}

// Count is the text's length, cut to Precision only when one was given; a
// string without a given precision gets Precision 0 so that it is not padded.
void MeasureText(PRINT_ITEM &Item, const VOID *Text, BOOLEAN Ucs2, BOOLEAN IsString) {
  Item.Text = Text;
  if (Ucs2) {
    Item.Flags |= FLAG_UCS2;
  }
  BOOLEAN Capped = (Item.Flags & FLAG_PRECISION) != 0;
  if (IsString && !Capped) {
    Item.Precision = 0;
  }
  UINTN Count = 0;
  if (Ucs2) {
    for (const CHAR16 *Text16 = static_cast<const CHAR16 *>(Text);
         (!Capped || Count < Item.Precision) && Text16[Count] != 0;) {
      Count++;
    }
  } else if (Capped) {
    for (const CHAR8 *Text8 = static_cast<const CHAR8 *>(Text); Count < Item.Precision && Text8[Count] != '\0';) {
      Count++;
    }
  } else {
    // The common case, an uncapped ASCII text, tests one thing per character.
    const CHAR8 *End = static_cast<const CHAR8 *>(Text);
    while (*End != '\0') {
      End++;
    }
    Count = static_cast<UINTN>(End - static_cast<const CHAR8 *>(Text));
  }
  Item.Count = Count;
}

// Writes the digits of Value in Radix so that they end just before End, most
// significant first, and returns the first. Constant divisors become shifts
// and multiplications, far cheaper than a division by a variable; decimal
// goes two digits per step.
CHAR8 *DigitsBefore(CHAR8 *End, UINT64 Value, UINT32 Radix) {
  CHAR8 *First = End;
  if (Radix == 10) {
    for (; Value >= 100; Value /= 100) {
      UINT32 Pair = static_cast<UINT32>(Value % 100);
      // Pair / 10 for Pair < 100, without a division.
      UINT32 Tens = (Pair * 103) >> 10;
      *--First = static_cast<CHAR8>('0' + Pair - Tens * 10);
      *--First = static_cast<CHAR8>('0' + Tens);
    }
    if (Value >= 10) {
      *--First = static_cast<CHAR8>('0' + Value % 10);
      Value /= 10;
    }
    *--First = static_cast<CHAR8>('0' + Value);
    return First;
  }
  if (Radix == 16) {
    do {
      *--First = DIGIT_TABLE[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
    return First;
  }
  do {
    UINT32 Remainder;
    Value = DivideU64ByU32(Value, Radix, &Remainder);
    *--First = DIGIT_TABLE[Remainder];
  } while (Value != 0);
  return First;
}

void PrepareNumber(PRINT_ITEM &Item, UINT64 Value, CHAR8 *Scratch) {
  Item.Flags |= FLAG_NUMBER;
  if ((Item.Flags & FLAG_SPACE) != 0) {
    Item.Prefix = ' ';
  }
  if ((Item.Flags & FLAG_PLUS) != 0) {
    Item.Prefix = '+';
  }

  UINT32 Radix;
  if ((Item.Flags & FLAG_HEX) != 0) {
    Radix = 16;
    Item.Flags &= ~FLAG_COMMA;
  } else {
    Radix = 10;
    if ((Item.Flags & FLAG_COMMA) != 0) {
      Item.Flags &= ~FLAG_ZERO;
      Item.Precision = 1;
    }
    if (static_cast<INT64>(Value) < 0) {
      Item.Prefix = '-';
      // Unsigned negation, so the most negative value keeps its magnitude.
      Value = 0 - Value;
    }
  }

  CHAR8 *End = Scratch + PRINT_SCRATCH_SIZE;
  CHAR8 *MostSignificant = DigitsBefore(End, Value, Radix);
  Item.Text = MostSignificant;
  Item.Count = static_cast<UINTN>(End - MostSignificant);
  if (Value == 0 && Item.Precision == 0) {
    Item.Count = 0;
  }
  Item.DigitCount = Item.Count;

  if ((Item.Flags & FLAG_COMMA) != 0 && Item.Count != 0) {
    Item.CommaPhase = static_cast<UINT32>((3 - Item.Count % 3) % 3);
    Item.Count += (Item.Count - 1) / 3;
  }
  if (Item.Prefix != '\0') {
    Item.Count++;
    Item.Precision++;
  }
  if ((Item.Flags & (FLAG_ZERO | FLAG_WIDTH | FLAG_LEFT | FLAG_PRECISION)) == (FLAG_ZERO | FLAG_WIDTH)) {
    Item.Precision = Item.Width;
  }
}

// Texts here are a few characters long: the compiler must not turn their
// loops into library calls or vector code, which cost more than they save.
inline void KeepLoop(CHAR8 *&Position) { __asm__("" : "+r"(Position)); }

inline INTN PadCount(UINTN Total, UINTN Used) { return static_cast<INTN>(Total - Used); }

// Copies up to Count characters of Text, as many as fit before Limit; the
// room is checked once, not per character.
CHAR8 *CopyCharacters(CHAR8 *Position, const CHAR8 *Limit, const CHAR8 *Text, UINTN Count) {
  UINTN Room = static_cast<UINTN>(Limit - Position);
  if (Count > Room) {
    Count = Room;
  }
  // Eight at a time while they last: a fixed-size copy is one move.
  for (; Count >= sizeof(UINT64); Count -= sizeof(UINT64), Text += sizeof(UINT64)) {
    UINT64 Word;
    __builtin_memcpy(&Word, Text, sizeof(Word));
    __builtin_memcpy(Position, &Word, sizeof(Word));
    Position += sizeof(UINT64);
    KeepLoop(Position);
  }
  for (const CHAR8 *End = Text + Count; Text != End;) {
    *Position++ = *Text++;
    KeepLoop(Position);
  }
  return Position;
}

CHAR8 *EmitItem(CHAR8 *Position, CHAR8 *Limit, PRINT_ITEM &Item) {
  if (Item.Precision < Item.Count) {
    Item.Precision = Item.Count;
  }
  if ((Item.Flags & (FLAG_WIDTH | FLAG_LEFT)) == FLAG_WIDTH) {
    Position = FillCharacters(Position, Limit, PadCount(Item.Width, Item.Precision), ' ');
  }

  if ((Item.Flags & FLAG_NUMBER) != 0) {
    if (Item.Prefix != '\0') {
      Position = FillCharacters(Position, Limit, 1, Item.Prefix);
    }
    Position = FillCharacters(Position, Limit, PadCount(Item.Precision, Item.Count), '0');
    const CHAR8 *Digit = static_cast<const CHAR8 *>(Item.Text);
    if ((Item.Flags & FLAG_COMMA) == 0) {
      Position = CopyCharacters(Position, Limit, Digit, Item.DigitCount);
    } else {
      UINT32 Phase = Item.CommaPhase;
      for (UINTN Remaining = Item.DigitCount; Remaining > 0 && Position < Limit; Remaining--, Digit++) {
        *Position++ = *Digit;
        if (++Phase == 3) {
          Phase = 0;
          if (Remaining > 1) {
            Position = FillCharacters(Position, Limit, 1, ',');
          }
        }
      }
    }
  } else {
    Position = FillCharacters(Position, Limit, PadCount(Item.Precision, Item.Count), ' ');
    if ((Item.Flags & FLAG_UCS2) != 0) {
      const CHAR16 *Text16 = static_cast<const CHAR16 *>(Item.Text);
      for (UINTN Index = 0; Index < Item.Count && Position < Limit; Index++) {
        // A UCS-2 character is stored as its low 8 bits.
        *Position++ = static_cast<CHAR8>(Text16[Index] & 0xFF);
      }
    } else {
      Position = CopyCharacters(Position, Limit, static_cast<const CHAR8 *>(Item.Text), Item.Count);
    }
  }

  if ((Item.Flags & (FLAG_WIDTH | FLAG_LEFT)) == (FLAG_WIDTH | FLAG_LEFT)) {
    Position = FillCharacters(Position, Limit, PadCount(Item.Width, Item.Precision), ' ');
  }
  return Position;
}

// The fixed shapes of "%g", "%t" and "%r" are written straight into the
// scratch; none comes near its size, so none is cut there.

// Digits hexadecimal digits of Value, most significant first.
CHAR8 *PutHex(CHAR8 *Out, UINT32 Value, UINT32 Digits) {
  for (UINT32 Shift = Digits * 4; Shift != 0;) {
    Shift -= 4;
    *Out++ = DIGIT_TABLE[(Value >> Shift) & 0xF];
  }
  return Out;
}

// Value in decimal, zero-padded to at least MinDigits digits.
CHAR8 *PutDecimal(CHAR8 *Out, UINT32 Value, UINTN MinDigits) {
  CHAR8 Digits[10];
  CHAR8 *End = Digits + sizeof(Digits);
  CHAR8 *First = DigitsBefore(End, Value, 10);
  Out = FillCharacters(Out, Out + MinDigits, static_cast<INTN>(MinDigits) - (End - First), '0');
  while (First != End) {
    *Out++ = *First++;
  }
  return Out;
}

// The text of "%g": the GUID rendered into Scratch, or "<null guid>".
const CHAR8 *GuidText(CHAR8 *Scratch, const UINT8 *Guid) {
  if (Guid == nullptr) {
    return NULL_GUID_TEXT;
  }
  // Read byte-wise: a GUID inside a packed structure need not be aligned.
  CHAR8 *Out = PutHex(Scratch, ReadU32(Guid), 8);
  *Out++ = '-';
  Out = PutHex(Out, ReadU16(Guid + 4), 4);
  *Out++ = '-';
  Out = PutHex(Out, ReadU16(Guid + 6), 4);
  for (UINTN Index = 8; Index < sizeof(EFI_GUID); Index++) {
    if (Index == 8 || Index == 10) {
      *Out++ = '-';
    }
    Out = PutHex(Out, Guid[Index], 2);
  }
  *Out = '\0';
  return Scratch;
}

// The text of "%t": "MM/DD/YYYY  HH:MM" rendered into Scratch, or
// "<null time>".
const CHAR8 *TimeText(CHAR8 *Scratch, const UINT8 *Time) {
  if (Time == nullptr) {
    return NULL_TIME_TEXT;
  }
  CHAR8 *Out = PutDecimal(Scratch, Time[offsetof(EFI_TIME, Month)], 2);
  *Out++ = '/';
  Out = PutDecimal(Out, Time[offsetof(EFI_TIME, Day)], 2);
  *Out++ = '/';
  Out = PutDecimal(Out, ReadU16(Time + offsetof(EFI_TIME, Year)), 4);
  *Out++ = ' ';
  *Out++ = ' ';
  Out = PutDecimal(Out, Time[offsetof(EFI_TIME, Hour)], 2);
  *Out++ = ':';
  Out = PutDecimal(Out, Time[offsetof(EFI_TIME, Minute)], 2);
  *Out = '\0';
  return Scratch;
}

const CHAR8 *StatusText(CHAR8 *Scratch, UINT64 Status) {
  if (Status < WARNING_NAME_COUNT) {
    return STATUS_NAME_TABLE.Warning[Status];
  }
  UINT64 Code = Status & ~EFI_MAX_BIT;
  if ((Status & EFI_MAX_BIT) != 0 && Code >= 1 && Code <= ERROR_NAME_COUNT) {
    return STATUS_NAME_TABLE.Error[Code - 1];
  }
  // As "%08X" would: the low 32 bits.
  *PutHex(Scratch, static_cast<UINT32>(Status), 8) = '\0';
  return Scratch;
}

}  // namespace

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *Limit, INTN Count, CHAR8 Character) {
  if (Count <= 0 || Position >= Limit) {
    return Position;
  }
  // The room is checked once, not per character.
  UINTN Room = static_cast<UINTN>(Limit - Position);
  UINTN Fill = static_cast<UINTN>(Count) < Room ? static_cast<UINTN>(Count) : Room;
  for (CHAR8 *End = Position + Fill; Position != End;) {
    *Position++ = Character;
    KeepLoop(Position);
  }
  return Position;
}

CHAR8 *ValueToDigits(CHAR8 *Scratch, UINT64 Value, UINT32 Radix) {
  // Only 10 and 16 are used; anything else must not index past the table.
  if (Radix < 2 || Radix > 16) {
    Radix = 10;
  }
  // A UINT64 has at most 64 digits, in radix 2.
  CHAR8 Digits[64];
  CHAR8 *End = Digits + sizeof(Digits);
  CHAR8 *Digit = Scratch;
  *Digit = '\0';
  for (CHAR8 *First = DigitsBefore(End, Value, Radix); End != First;) {
    *++Digit = *--End;
  }
  return Digit;
}

namespace {
// The text of a line end at *Format: a line feed or a carriage return takes
// its partner character along when it follows, giving one CR LF; a lone
// carriage return stays alone. Format is left on the last character used.
const CHAR8 *LineEndText(const CHAR8 *&Format) {
  if (Format[0] == '\n') {
    if (Format[1] == '\r') {
      Format++;
    }
    return LINE_END_TEXT;
  }
  if (Format[1] == '\n') {
    Format++;
    return LINE_END_TEXT;
  }
  return CARRIAGE_RETURN_TEXT;
}

// Texts an item may point at until it is emitted.
struct ITEM_STORAGE {
  CHAR8 Scratch[PRINT_SCRATCH_SIZE];
  CHAR8 Literal[2];
  CHAR16 Character[2];
};

// ---- Parse -----------------------------------------------------------------

// Gathers flags, width and precision from Format on. Returns the position of
// the first character that is none of them: the conversion, or a "*" whose
// argument the caller takes (TakeStarArgument) before parsing on behind it.
const CHAR8 *ParseFlags(const CHAR8 *Format, PRINT_ITEM &Item) {
  // Characters that only set a flag; "." makes the precision present even
  // when no digits follow.
  constexpr struct {
    CHAR8 Character;
    UINT32 Flag;
  } FLAG_CHARACTERS[] = {
      {'-', FLAG_LEFT},      {'+', FLAG_PLUS}, {' ', FLAG_SPACE}, {',', FLAG_COMMA},
      {'.', FLAG_PRECISION}, {'l', FLAG_LONG}, {'L', FLAG_LONG},
  };
  for (;; Format++) {
    CHAR8 Character = *Format;
    if (Character >= '0' && Character <= '9') {
      if (Character == '0' && (Item.Flags & FLAG_PRECISION) == 0) {
        Item.Flags |= FLAG_ZERO;
      }
      UINTN Number = 0;
      for (; *Format >= '0' && *Format <= '9'; Format++) {
        Number = Number * 10 + static_cast<UINTN>(*Format - '0');
      }
      // The character behind the number is examined again.
      Format--;
      if ((Item.Flags & FLAG_PRECISION) != 0) {
        Item.Precision = Number;
      } else {
        Item.Width = Number;
        Item.Flags |= FLAG_WIDTH;
      }
      continue;
    }
    // Every conversion letter lies above all flags save "l": most
    // directives leave here without a table or jump-table lookup.
    UINT32 Flag = 0;
    if (Character <= 'L' || Character == 'l') {
      for (const auto &Entry : FLAG_CHARACTERS) {
        Flag = (Character == Entry.Character) ? Entry.Flag : Flag;
      }
    }
    if (Flag == 0) {
      return Format;
    }
    Item.Flags |= Flag;
  }
}

// A "*" takes a whole slot as the width or, after ".", as the precision.
void TakeStarArgument(PRINT_ITEM &Item, UINT64 Slot) {
  if ((Item.Flags & FLAG_PRECISION) != 0) {
    Item.Precision = Slot;
  } else {
    Item.Width = Slot;
    Item.Flags |= FLAG_WIDTH;
  }
}

// ---- Conversions -------------------------------------------------------------

// Every conversion that takes an argument takes exactly one 64-bit slot.
BOOLEAN TakesArgument(CHAR8 Conversion) {
  switch (Conversion) {
    case 'd':
    case 'x':
    case 'X':
    case 'p':
    case 'c':
    case 'a':
    case 's':
    case 'S':
    case 'g':
    case 't':
    case 'r':
      return TRUE;
    default:
      return FALSE;
  }
}

// Gives the item of the conversion at *Format its text, from Slot when the
// conversion takes an argument. Format is left on the last character used.
// Numbers and texts each meet one preparation call at the end, so that both
// are inlined and the item stays out of memory.
void ConvertDirective(const CHAR8 *&Format, PRINT_ITEM &Item, UINT64 Slot, ITEM_STORAGE &Storage) {
  const VOID *Text = nullptr;
  BOOLEAN Ucs2 = FALSE;
  BOOLEAN IsString = FALSE;
  UINT64 Value = Slot;
  switch (*Format) {
    case '\0':
      // Step back so that the main loop stops at the NUL; a given width
      // still pads the empty item.
      Format--;
      Item.Precision = 0;
      Text = EMPTY_TEXT;
      break;

    case 'd':
      Value = (Item.Flags & FLAG_LONG) != 0
                  ? Slot
                  : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Slot))));
      break;

    case 'X':
      Item.Flags |= FLAG_ZERO;
      [[fallthrough]];
    case 'x':
      Item.Flags |= FLAG_HEX;
      Value = (Item.Flags & FLAG_LONG) != 0 ? Slot : static_cast<UINT32>(Slot);
      break;

    case 'p':
      Item.Flags |= FLAG_HEX | FLAG_ZERO;
      Item.Flags &= ~(FLAG_PLUS | FLAG_SPACE);
      break;

    case 'c':
      Storage.Character[0] = static_cast<CHAR16>(Slot & 0xFFFF);
      Storage.Character[1] = 0;
      Text = Storage.Character;
      Ucs2 = TRUE;
      break;

    case 'a': {
      const CHAR8 *String = SlotPointer<CHAR8>(Slot);
      Text = String != nullptr ? String : NULL_STRING_TEXT;
      IsString = TRUE;
      break;
    }

    case 's':
    case 'S': {
      // NULL prints the ASCII placeholder.
      const CHAR16 *String = SlotPointer<CHAR16>(Slot);
      Text = String != nullptr ? static_cast<const VOID *>(String) : NULL_STRING_TEXT;
      Ucs2 = String != nullptr ? TRUE : FALSE;
      IsString = TRUE;
      break;
    }

    case 'g':
      Text = GuidText(Storage.Scratch, SlotPointer<UINT8>(Slot));
      break;

    case 't':
      Text = TimeText(Storage.Scratch, SlotPointer<UINT8>(Slot));
      break;

    case 'r':
      Text = StatusText(Storage.Scratch, Slot);
      break;

    case '\n':
    case '\r':
      Text = LineEndText(Format);
      break;

    default:
      // "%%", "%i", "%u" and every other character print themselves.
      Storage.Literal[0] = *Format;
      Storage.Literal[1] = '\0';
      Text = Storage.Literal;
      break;
  }
  if (Text == nullptr) {
    PrepareNumber(Item, Value, Storage.Scratch);
  } else {
    MeasureText(Item, Text, Ucs2, IsString);
  }
}

}  // namespace

UINTN FormatCore(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, EFI_VA_LIST Arguments) {
  // No status to return: a NULL buffer writes nothing, a NULL format an
  // empty text.
  if (Buffer == nullptr || BufferSize == 0) {
    return 0;
  }
  if (Format == nullptr) {
    Format = EMPTY_TEXT;
  }
  CHAR8 *Position = Buffer;
  CHAR8 *const Limit = Buffer + BufferSize - 1;
  ITEM_STORAGE Storage;

  // Arguments are read only here, in format order: GCC loses the Microsoft
  // list type when one is passed on by reference.
  for (; *Format != '\0' && Position < Limit; Format++) {
    // Plain characters, the most of most formats, go straight through.
    if (*Format != '%' && *Format != '\n' && *Format != '\r') {
      *Position++ = *Format;
      continue;
    }
    PRINT_ITEM Item = {0, 0, 1, 0, '\0', 0, EMPTY_TEXT, 0};
    // A line end outside a directive converts as one inside does.
    UINT64 Slot = 0;
    if (*Format == '%') {
      for (;;) {
        Format = ParseFlags(Format + 1, Item);
        if (*Format != '*') {
          break;
        }
        TakeStarArgument(Item, EFI_VA_ARG(Arguments, UINT64));
      }
      Slot = TakesArgument(*Format) ? EFI_VA_ARG(Arguments, UINT64) : 0;
    }
    ConvertDirective(Format, Item, Slot, Storage);
    Position = EmitItem(Position, Limit, Item);
  }

  *Position = '\0';
  return static_cast<UINTN>(Position - Buffer);
}

UINTN EFIAPI PrintToAsciiBuffer(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  EFI_VA_LIST Arguments;
  EFI_VA_START(Arguments, Format);
  UINTN Written = FormatCore(Buffer, BufferSize, Format, Arguments);
  EFI_VA_END(Arguments);
  return Written;
}
