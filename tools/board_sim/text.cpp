#include "tools/board_sim/text.h"

#include <cctype>
#include <cstdio>

#include "tools/common/unicode.h"

namespace boardsim {
namespace {

struct StatusEntry {
  EFI_STATUS Status;
  const char *Name;
};

// Serves both directions, value to name and name to value. A status missing here prints as bare
// hexadecimal and cannot be given by name.
constexpr StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
};

// Host addresses of this machine's user space: above the 4 GiB that the
// simulated machine's own addresses (arena, flash, registers) live in, below
// the 47-bit top. Statuses have their top bit set and never fall in here.
bool LooksLikeHostAddress(uint64_t Value) { return Value >= (1ull << 32) && Value < (1ull << 47); }

}  // namespace

std::string Utf8FromUcs2(std::u16string_view Text) { return unicode::Utf16ToUtf8(Text); }

// Rejects the whole text at the first bad sequence, with no partial result. Empty input gives an
// empty string, not std::nullopt. The loop has no step of its own because DecodeUtf8 advances I.
std::optional<std::u16string> Ucs2FromUtf8(std::string_view Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    const std::optional<char32_t> C = unicode::DecodeUtf8(Text, I);
    // Four-byte forms lie outside UCS-2.
    if (!C || *C > 0xFFFF) return std::nullopt;
    Out += static_cast<char16_t>(*C);
  }
  return Out;
}

std::string Hex(uint64_t Value) {
  // The longest result is "0x", 16 digits and the NUL, 19 bytes.
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string StatusName(EFI_STATUS Status) {
  for (const auto &E : kStatuses) {
    if (E.Status == Status) return E.Name;
  }
  return "";
}

std::string StatusText(EFI_STATUS Status) {
  const std::string Name = StatusName(Status);
  return Name.empty() ? Hex(Status) : Name + " (" + Hex(Status) + ")";
}

// The match is exact and case-sensitive, prefix included: "NOT_FOUND" is not accepted for
// "EFI_NOT_FOUND".
std::optional<EFI_STATUS> StatusFromName(std::string_view Name) {
  for (const auto &E : kStatuses) {
    if (Name == E.Name) return E.Status;
  }
  return std::nullopt;
}

std::vector<std::string> StatusNames() {
  std::vector<std::string> Names;
  for (const auto &E : kStatuses) Names.push_back(E.Name);
  return Names;
}

std::string Printable(std::string_view Text) {
  std::string Out;
  char Escape[12];
  for (size_t I = 0; I < Text.size();) {
    const size_t Start = I;
    const std::optional<char32_t> C = unicode::DecodeUtf8(Text, I);
    if (!C) {
      std::snprintf(Escape, sizeof Escape, "\\x%02X", static_cast<unsigned char>(Text[Start]));
      Out += Escape;
      I = Start + 1;
      continue;
    }
    if (*C == '\n') {
      Out += "\\n";
    } else if (*C == '\t') {
      Out += "\\t";
    } else if (*C == '\r') {
      Out += "\\r";
    } else if (*C < 0x20 || *C == 0x7F) {
      std::snprintf(Escape, sizeof Escape, "\\x%02X", static_cast<unsigned>(*C));
      Out += Escape;
    } else if (*C >= 0x80 && *C < 0xA0) {
      std::snprintf(Escape, sizeof Escape, "\\u%04X", static_cast<unsigned>(*C));
      Out += Escape;
    } else {
      Out.append(Text.substr(Start, I - Start));
    }
  }
  return Out;
}

std::string TplText(EFI_TPL Tpl) {
  struct Level {
    EFI_TPL Tpl;
    const char *Name;
  };
  static constexpr Level kLevels[] = {{TPL_APPLICATION, "TPL_APPLICATION"},
                                      {TPL_CALLBACK, "TPL_CALLBACK"},
                                      {TPL_NOTIFY, "TPL_NOTIFY"},
                                      {TPL_HIGH_LEVEL, "TPL_HIGH_LEVEL"}};
  const char *Below = nullptr;
  for (const Level &L : kLevels) {
    if (L.Tpl == Tpl) return std::string(L.Name) + " (" + std::to_string(Tpl) + ")";
    if (L.Tpl < Tpl) Below = L.Name;
  }
  return "TPL " + std::to_string(Tpl) + (Below != nullptr ? std::string(" (above ") + Below + ")" : std::string());
}

std::string EventTypeText(uint32_t Type) {
  struct Entry {
    uint32_t Type;
    const char *Name;
  };
  // Compared as whole values before the bits are split, since these types contain the
  // EVT_NOTIFY_SIGNAL bit and would otherwise be shown as a list of flags.
  static constexpr Entry kWhole[] = {
      {EVT_SIGNAL_EXIT_BOOT_SERVICES, "EVT_SIGNAL_EXIT_BOOT_SERVICES"},
      {EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, "EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE"},
  };
  for (const auto &E : kWhole) {
    if (E.Type == Type) return std::string(E.Name) + " (" + Hex(Type) + ")";
  }
  static constexpr Entry kBits[] = {{EVT_TIMER, "EVT_TIMER"},
                                    {EVT_RUNTIME, "EVT_RUNTIME"},
                                    {EVT_NOTIFY_WAIT, "EVT_NOTIFY_WAIT"},
                                    {EVT_NOTIFY_SIGNAL, "EVT_NOTIFY_SIGNAL"}};
  std::string Names;
  // Bits not yet named. What remains is printed as one number: 0x80000001 gives "EVT_TIMER|0x1
  // (0x80000001)".
  uint32_t Left = Type;
  for (const auto &E : kBits) {
    if ((Type & E.Type) != 0) {
      // Two appends: "|" + string trips g++ 12's false -Wrestrict at -O3.
      if (!Names.empty()) Names += '|';
      Names += E.Name;
      Left &= ~E.Type;
    }
  }
  // The second test covers type 0, which has no bits to name and becomes "0x0 (0x0)".
  if (Left != 0 || Names.empty()) {
    if (!Names.empty()) Names += '|';
    Names += Hex(Left);
  }
  return Names + " (" + Hex(Type) + ")";
}

// The first range added wins where ranges overlap. The pointer refers into mRanges, so a later
// AddRange may invalidate it.
const ArgumentNamer::Range *ArgumentNamer::RangeOf(uint64_t Value) const {
  for (const Range &R : mRanges) {
    // Subtracting after the lower-bound check avoids computing Base + Bytes, which could wrap. A
    // range of zero bytes matches nothing.
    if (Value >= R.Base && Value - R.Base < R.Bytes) return &R;
  }
  return nullptr;
}

std::string ArgumentNamer::Value(uint64_t Value) {
  return LooksLikeHostAddress(Value) || InArena(Value) ? NameOf(Value, "", "") : Hex(Value);
}

// Ranges come first, so an image loaded inside the arena shows its own prefix instead of "mem+".
std::string ArgumentNamer::NameOf(uint64_t Value, std::string_view Service, std::string_view Before) {
  if (const Range *R = RangeOf(Value)) return R->Prefix + "+" + Hex(Value - R->Base);
  if (Value >= mArenaBase && Value - mArenaBase < mArenaBytes) return "mem+" + Hex(Value - mArenaBase);
  if (mHighBytes != 0 && Value >= mHighBase && Value - mHighBase < mHighBytes) return "high+" + Hex(Value - mHighBase);
  // The first name sticks: an address first seen as "host#0" stays so even when an event call
  // passes it later.
  auto Known = mNames.find(Value);
  if (Known != mNames.end()) return Known->second;
  std::string Kind = "host";
  // Tested before the service name, because "CreateEvent" contains "Event" and its callback would
  // otherwise be numbered as an event.
  if (Before.size() >= 7 && Before.substr(Before.size() - 7) == "notify=") {
    Kind = "notify";
  } else if (Service.find("Event") != std::string_view::npos || Service == "RegisterProtocolNotify" ||
             Service == "SetTimer") {
    Kind = "event";
  }
  // Each kind has its own counter, which starts at 0 because the map value-initializes a new
  // entry.
  const std::string Name = Kind + "#" + std::to_string(mNext[Kind]++);
  mNames.emplace(Value, Name);
  return Name;
}

// Copies Args through, replacing only the numbers it recognises. For CreateEvent, "0x200 tpl=8
// notify=0x7F0012345678" becomes "EVT_NOTIFY_SIGNAL (0x200) tpl=TPL_CALLBACK (8) notify=notify#0",
// if that address is new and in no range or arena.
std::string ArgumentNamer::Rewrite(std::string_view Service, std::string_view Args) {
  // These services are handled here only when the argument is a lone decimal number; under ten
  // digits, std::stoull cannot overflow.
  if ((Service == "RaiseTPL" || Service == "RestoreTPL") && !Args.empty() &&
      Args.find_first_not_of("0123456789") == std::string_view::npos && Args.size() < 10) {
    return TplText(std::stoull(std::string(Args)));
  }
  std::string Out;
  const bool Creates = Service == "CreateEvent" || Service == "CreateEventEx";
  size_t I = 0;
  size_t Word = 0;  // index of the whitespace-separated word
  while (I < Args.size()) {
    const bool AtWordStart = I == 0 || Args[I - 1] == ' ';
    if (AtWordStart && Args[I] != ' ' && I > 0) Word++;
    // A "0x" right after a letter or digit is part of a longer token, not the start of a number.
    if (Args.compare(I, 2, "0x") == 0 && (I == 0 || !std::isalnum(static_cast<unsigned char>(Args[I - 1])))) {
      size_t End = I + 2;
      while (End < Args.size() && std::isxdigit(static_cast<unsigned char>(Args[End]))) End++;
      // At most 16 digits fit in 64 bits, so the conversion cannot throw. Longer runs, and "0x"
      // without digits, are copied as they stand.
      if (End > I + 2 && End - I - 2 <= 16) {
        const uint64_t Value = std::stoull(std::string(Args.substr(I + 2, End - I - 2)), nullptr, 16);
        // Taken from the input, not from Out, so NameOf sees the original "notify=" label.
        const std::string_view Before = Args.substr(0, I);
        // The first word of an event creation is its type, so it is decoded as flags before the
        // address test.
        if (Creates && Word == 0) {
          Out += EventTypeText(static_cast<uint32_t>(Value));
        } else if (LooksLikeHostAddress(Value) || InArena(Value)) {
          Out += NameOf(Value, Service, Before);
        } else {
          // Copies the original spelling, so letter case and leading zeros survive.
          Out += Args.substr(I, End - I);
        }
        I = End;
        continue;
      }
    }
    if (Creates && Args.compare(I, 4, "tpl=") == 0) {
      size_t End = I + 4;
      while (End < Args.size() && std::isdigit(static_cast<unsigned char>(Args[End]))) End++;
      if (End > I + 4) {
        Out += "tpl=" + TplText(std::stoull(std::string(Args.substr(I + 4, End - I - 4))));
        I = End;
        continue;
      }
    }
    Out += Args[I++];
  }
  return Out;
}

}  // namespace boardsim
