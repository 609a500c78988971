// Builds firmware information blocks as the board's flash carries them, for
// the simulated board and for tests that need a block of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "identity/firmware_info_layout.h"

namespace sim {

struct InfoBlockFields {
  uint8_t date_bcd[3] = {0x26, 0x12, 0x15};  // year in century, month, day
  uint8_t time_bcd[3] = {0x10, 0x30, 0x45};  // hour, minute, second
  std::string version = "PLMRK.86A.0107.2026.1215";
  std::string product = "Pelmarock Board Rev B2";
  std::string build_date = "12/15/2026";
  // Tagged entries from FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET; empty text leaves
  // the entry out.
  std::string verex = "0107.R01";
  std::string prodex = "PLMRK-RB";
  std::string ccbvex = "CCB.2026.50";
  bool has_rdate = true;
  uint8_t rdate_bcd[3] = {0x26, 0x11, 0x30};
};

// Up to the last place "$RDATE" and its date may stand.
inline constexpr size_t kInfoBlockSize = FIRMWARE_INFO_BLOCK_BYTES;

// Places the texts at their offsets; a text longer than its field is cut so
// the block keeps its layout. The rest of the block is filled with 0xFF, as
// erased flash reads.
std::vector<uint8_t> BuildInfoBlock(const InfoBlockFields &fields);

}  // namespace sim
