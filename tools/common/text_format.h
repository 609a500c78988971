// The text forms of GUIDs and numbers that the host programs print and
// write into files: the simulated firmware's call log, fvtool's listings and
// the binary-module files of driver_modulec. Header-only, so a tool built
// on its own needs nothing more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "uefi/base.h"

namespace text_format {

// 8-4-4-4-12 upper-case hex digits, as the registry form writes a GUID.
inline std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// "0x" and upper-case hex digits, at least Digits of them.
inline std::string HexText(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace text_format
