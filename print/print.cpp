// Formatted print engine. Everything lives on the stack of one call, so the
// engine runs at any TPL and nests into itself for GUIDs, times and status
// codes without a name.
#include "print/print.h"

#include "core/primitives.h"

namespace {

constexpr CHAR8 DIGIT_TABLE[] = "0123456789ABCDEF";
constexpr CHAR8 GUID_FORMAT[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 NULL_GUID_TEXT[] = "<null guid>";
constexpr CHAR8 HEX32_FORMAT[] = "%08X";
constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";
constexpr CHAR8 TIME_FORMAT[] = "%02d/%02d/%04d  %02d:%02d";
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
  // ASCII text, UCS-2 text (FLAG_UCS2), or the most significant of the
  // backwards-stored digits (FLAG_NUMBER).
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
  const CHAR8 *Text8 = static_cast<const CHAR8 *>(Text);
  const CHAR16 *Text16 = static_cast<const CHAR16 *>(Text);
  UINTN Count = 0;
  while (!Capped || Count < Item.Precision) {
    if (Ucs2 ? Text16[Count] == 0 : Text8[Count] == '\0') {
      break;
    }
    Count++;
  }
  Item.Count = Count;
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

  CHAR8 *MostSignificant = ValueToDigits(Scratch, Value, Radix);
  Item.Text = MostSignificant;
  Item.Count = static_cast<UINTN>(MostSignificant - Scratch);
  if (Value == 0 && Item.Precision == 0) {
    Item.Count = 0;
  }
  Item.DigitCount = Item.Count;

  Item.CommaPhase = static_cast<UINT32>((3 - Item.Count % 3) % 3);
  if ((Item.Flags & FLAG_COMMA) != 0 && Item.Count != 0) {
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

inline INTN PadCount(UINTN Total, UINTN Used) { return static_cast<INTN>(Total - Used); }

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
    UINT32 Phase = Item.CommaPhase;
    for (UINTN Remaining = Item.DigitCount; Remaining > 0 && Position < Limit; Remaining--, Digit--) {
      *Position++ = *Digit;
      if ((Item.Flags & FLAG_COMMA) != 0 && ++Phase == 3) {
        Phase = 0;
        if (Remaining > 1) {
          Position = FillCharacters(Position, Limit, 1, ',');
        }
      }
    }
  } else {
    Position = FillCharacters(Position, Limit, PadCount(Item.Precision, Item.Count), ' ');
    const CHAR8 *Text8 = static_cast<const CHAR8 *>(Item.Text);
    const CHAR16 *Text16 = static_cast<const CHAR16 *>(Item.Text);
    for (UINTN Index = 0; Index < Item.Count && Position < Limit; Index++) {
      // A UCS-2 character is stored as its low 8 bits.
      *Position++ = (Item.Flags & FLAG_UCS2) != 0 ? static_cast<CHAR8>(Text16[Index] & 0xFF) : Text8[Index];
    }
  }

  if ((Item.Flags & (FLAG_WIDTH | FLAG_LEFT)) == (FLAG_WIDTH | FLAG_LEFT)) {
    Position = FillCharacters(Position, Limit, PadCount(Item.Width, Item.Precision), ' ');
  }
  return Position;
}

// The text of "%g": the GUID rendered into Scratch, or "<null guid>".
const CHAR8 *GuidText(CHAR8 *Scratch, const UINT8 *Guid) {
  if (Guid == nullptr) {
    return NULL_GUID_TEXT;
  }
  // Read byte-wise: a GUID inside a packed structure need not be aligned.
  PrintToAsciiBuffer(Scratch, PRINT_SCRATCH_SIZE, GUID_FORMAT, static_cast<UINT64>(ReadU32(Guid)),
                     static_cast<UINT64>(ReadU16(Guid + 4)), static_cast<UINT64>(ReadU16(Guid + 6)),
                     static_cast<UINT64>(Guid[8]), static_cast<UINT64>(Guid[9]), static_cast<UINT64>(Guid[10]),
                     static_cast<UINT64>(Guid[11]), static_cast<UINT64>(Guid[12]), static_cast<UINT64>(Guid[13]),
                     static_cast<UINT64>(Guid[14]), static_cast<UINT64>(Guid[15]));
  return Scratch;
}

// The text of "%t": the time rendered into Scratch, or "<null time>".
const CHAR8 *TimeText(CHAR8 *Scratch, const UINT8 *Time) {
  if (Time == nullptr) {
    return NULL_TIME_TEXT;
  }
  PrintToAsciiBuffer(
      Scratch, PRINT_SCRATCH_SIZE, TIME_FORMAT, static_cast<UINT64>(Time[offsetof(EFI_TIME, Month)]),
      static_cast<UINT64>(Time[offsetof(EFI_TIME, Day)]), static_cast<UINT64>(ReadU16(Time + offsetof(EFI_TIME, Year))),
      static_cast<UINT64>(Time[offsetof(EFI_TIME, Hour)]), static_cast<UINT64>(Time[offsetof(EFI_TIME, Minute)]));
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
  PrintToAsciiBuffer(Scratch, PRINT_SCRATCH_SIZE, HEX32_FORMAT, Status);
  return Scratch;
}

}  // namespace

CHAR8 *FillCharacters(CHAR8 *Position, CHAR8 *Limit, INTN Count, CHAR8 Character) {
  for (; Count > 0 && Position < Limit; Count--) {
    *Position++ = Character;
  }
  return Position;
}

CHAR8 *ValueToDigits(CHAR8 *Scratch, UINT64 Value, UINT32 Radix) {
  // Only 10 and 16 are used; anything else must not index past the table.
  if (Radix < 2 || Radix > 16) {
    Radix = 10;
  }
  CHAR8 *Digit = Scratch;
  *Digit = '\0';
  do {
    UINT32 Remainder;
    Value = DivideU64ByU32(Value, Radix, &Remainder);
    *++Digit = DIGIT_TABLE[Remainder];
  } while (Value != 0);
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
    UINT32 Flag = 0;
    for (const auto &Entry : FLAG_CHARACTERS) {
      Flag = (*Format == Entry.Character) ? Entry.Flag : Flag;
    }
    if (Flag != 0) {
      Item.Flags |= Flag;
      continue;
    }
    switch (*Format) {
      case '0':
        if ((Item.Flags & FLAG_PRECISION) == 0) {
          Item.Flags |= FLAG_ZERO;
        }
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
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
        break;
      }
      default:
        return Format;
    }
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
void ConvertDirective(const CHAR8 *&Format, PRINT_ITEM &Item, UINT64 Slot, ITEM_STORAGE &Storage) {
  switch (*Format) {
    case '\0':
      // Step back so that the main loop stops at the NUL; a given width
      // still pads the empty item.
      Format--;
      Item.Precision = 0;
      MeasureText(Item, EMPTY_TEXT, FALSE, FALSE);
      break;

    case 'd': {
      UINT64 Value = (Item.Flags & FLAG_LONG) != 0
                         ? Slot
                         : static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(Slot))));
      PrepareNumber(Item, Value, Storage.Scratch);
      break;
    }

    case 'X':
      Item.Flags |= FLAG_ZERO;
      [[fallthrough]];
    case 'x':
      Item.Flags |= FLAG_HEX;
      PrepareNumber(Item, (Item.Flags & FLAG_LONG) != 0 ? Slot : static_cast<UINT32>(Slot), Storage.Scratch);
      break;

    case 'p':
      Item.Flags |= FLAG_HEX | FLAG_ZERO;
      Item.Flags &= ~(FLAG_PLUS | FLAG_SPACE);
      PrepareNumber(Item, Slot, Storage.Scratch);
      break;

    case 'c':
      Storage.Character[0] = static_cast<CHAR16>(Slot & 0xFFFF);
      Storage.Character[1] = 0;
      MeasureText(Item, Storage.Character, TRUE, FALSE);
      break;

    case 'a': {
      const CHAR8 *String = SlotPointer<CHAR8>(Slot);
      MeasureText(Item, String != nullptr ? String : NULL_STRING_TEXT, FALSE, TRUE);
      break;
    }

    case 's':
    case 'S': {
      // NULL prints the ASCII placeholder.
      const CHAR16 *String = SlotPointer<CHAR16>(Slot);
      MeasureText(Item, String != nullptr ? static_cast<const VOID *>(String) : NULL_STRING_TEXT,
                  String != nullptr ? TRUE : FALSE, TRUE);
      break;
    }

    case 'g':
      MeasureText(Item, GuidText(Storage.Scratch, SlotPointer<UINT8>(Slot)), FALSE, FALSE);
      break;

    case 't':
      MeasureText(Item, TimeText(Storage.Scratch, SlotPointer<UINT8>(Slot)), FALSE, FALSE);
      break;

    case 'r':
      MeasureText(Item, StatusText(Storage.Scratch, Slot), FALSE, FALSE);
      break;

    case '\n':
    case '\r':
      MeasureText(Item, LineEndText(Format), FALSE, FALSE);
      break;

    default:
      // "%%", "%i", "%u" and every other character print themselves.
      Storage.Literal[0] = *Format;
      Storage.Literal[1] = '\0';
      MeasureText(Item, Storage.Literal, FALSE, FALSE);
      break;
  }
}

// A format character outside a directive: a line end or itself.
void ConvertLiteral(const CHAR8 *&Format, PRINT_ITEM &Item, ITEM_STORAGE &Storage) {
  if (*Format == '\n' || *Format == '\r') {
    MeasureText(Item, LineEndText(Format), FALSE, FALSE);
    return;
  }
  Storage.Literal[0] = *Format;
  Storage.Literal[1] = '\0';
  MeasureText(Item, Storage.Literal, FALSE, FALSE);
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
    PRINT_ITEM Item = {0, 0, 1, 0, '\0', 0, EMPTY_TEXT, 0};
    if (*Format == '%') {
      Format = ParseFlags(Format + 1, Item);
      while (*Format == '*') {
        TakeStarArgument(Item, EFI_VA_ARG(Arguments, UINT64));
        Format = ParseFlags(Format + 1, Item);
      }
      UINT64 Slot = TakesArgument(*Format) ? EFI_VA_ARG(Arguments, UINT64) : 0;
      ConvertDirective(Format, Item, Slot, Storage);
    } else {
      ConvertLiteral(Format, Item, Storage);
    }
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
