// Names and text for the board simulator's output: statuses, TPLs, event
// types and memory types by name, UCS-2 to UTF-8, and the rewriting of the
// firmware's call-log arguments so that no host pointer reaches the output.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace boardsim {

// UTF-8 of UCS-2 text. A surrogate pair becomes its one code point; a lone
// surrogate, which UCS-2 cannot carry, becomes U+FFFD. The one converter of
// this tool: everything that prints firmware text goes through it.
std::string Utf8FromUcs2(std::u16string_view Text);
// UCS-2 of UTF-8 text; std::nullopt when the text is not valid UTF-8 or holds
// a code point outside the Basic Multilingual Plane (UCS-2 has no room for it).
std::optional<std::u16string> Ucs2FromUtf8(std::string_view Text);

// Text as the output shows it: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 become escapes (\n, \t, \x1B, \u0085), so one fact
// stays on one line and a terminal is never driven by a name in a file.
std::string Printable(std::string_view Text);

// "EFI_NOT_FOUND (0x800000000000000E)"; an unnamed status shows its value.
std::string StatusText(EFI_STATUS Status);
// "EFI_NOT_FOUND"; empty when the status has no name.
std::string StatusName(EFI_STATUS Status);
std::optional<EFI_STATUS> StatusFromName(std::string_view Name);
std::vector<std::string> StatusNames();  // every status with a name, in table order
// "TPL_CALLBACK (8)"; a level between the named ones says where it lies:
// "TPL 6 (above TPL_APPLICATION)".
std::string TplText(EFI_TPL Tpl);
std::string EventTypeText(uint32_t Type);  // "EVT_NOTIFY_SIGNAL (0x200)"
std::string Hex(uint64_t Value);           // "0x1F"

// Rewrites the hexadecimal numbers of a call-log argument text that are host
// addresses: those inside the firmware's memory arena below 4 GiB become
// "mem+0xOFFSET", those inside the arena above 4 GiB "high+0xOFFSET" (the
// allocator is deterministic, so offsets repeat from run to run); other
// host addresses (above 4 GiB and below the top of user space) become
// "event#N" for event arguments, "notify#N" after "notify=" and "host#N"
// otherwise, numbered in order of first appearance. Event types and TPLs of
// event creation get their names.
class ArgumentNamer {
 public:
  ArgumentNamer(uint64_t ArenaBase, uint64_t ArenaBytes, uint64_t HighBase = 0, uint64_t HighBytes = 0)
      : mArenaBase(ArenaBase), mArenaBytes(ArenaBytes), mHighBase(HighBase), mHighBytes(HighBytes) {}
  std::string Rewrite(std::string_view Service, std::string_view Args);
  // Addresses in [Base, Base + Bytes) become "Prefix+0xOFFSET" from now on
  // (a loaded image's own variables, say).
  void AddRange(uint64_t Base, uint64_t Bytes, std::string Prefix) {
    mRanges.push_back({Base, Bytes, std::move(Prefix)});
  }
  // One address, named as Rewrite names it.
  std::string Address(uint64_t Value) { return NameOf(Value, "", ""); }
  // One value: named when it is a host address, in hexadecimal otherwise.
  std::string Value(uint64_t Value);

 private:
  std::string NameOf(uint64_t Value, std::string_view Service, std::string_view Before);
  struct Range {
    uint64_t Base, Bytes;
    std::string Prefix;
  };
  const Range *RangeOf(uint64_t Value) const;
  bool InArena(uint64_t Value) const {
    return (Value >= mArenaBase && Value - mArenaBase < mArenaBytes) ||
           (mHighBytes != 0 && Value >= mHighBase && Value - mHighBase < mHighBytes) || RangeOf(Value) != nullptr;
  }
  uint64_t mArenaBase, mArenaBytes, mHighBase, mHighBytes;
  std::vector<Range> mRanges;
  std::map<uint64_t, std::string> mNames;
  std::map<std::string, unsigned> mNext;
};

}  // namespace boardsim
