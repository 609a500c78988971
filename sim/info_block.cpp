#include "sim/info_block.h"

#include <algorithm>

namespace sim {
namespace {
void PutText(std::vector<uint8_t> &block, size_t offset, size_t field, const std::string &text) {
  // One byte is kept for the terminator, so a field of 8 holds at most 7 characters; field must be
  // at least 1 or this wraps.
  size_t n = std::min(text.size(), field - 1);
  std::copy_n(text.begin(), n, block.begin() + static_cast<long>(offset));
  block[offset + n] = 0;
}
}  // namespace

std::vector<uint8_t> BuildInfoBlock(const InfoBlockFields &fields) {
  std::vector<uint8_t> block(kInfoBlockSize, 0xFF);
  std::copy_n(fields.date_bcd, 3, block.begin() + 0x06);
  std::copy_n(fields.time_bcd, 3, block.begin() + 0x0A);
  PutText(block, 0x0E, 25, fields.version);
  PutText(block, 0x27, 26, fields.product);
  PutText(block, 0x41, 0x15B - 0x41, fields.build_date);
  size_t at = 0x15B;
  auto entry = [&](const std::string &tag, const std::string &text) {
    if (text.empty()) return;
    std::string e = tag + text;
    if (at + e.size() + 1 > kInfoBlockSize) return;
    std::copy(e.begin(), e.end(), block.begin() + static_cast<long>(at));
    at += e.size();
    block[at++] = 0;
  };
  entry("$VEREX", fields.verex);
  entry("$PRODEX", fields.prodex);
  entry("$CCBVEX", fields.ccbvex);
  if (fields.has_rdate && at + 9 <= kInfoBlockSize) {
    const std::string tag = "$RDATE";
    std::copy(tag.begin(), tag.end(), block.begin() + static_cast<long>(at));
    std::copy_n(fields.rdate_bcd, 3, block.begin() + static_cast<long>(at + tag.size()));
  }
  return block;
}

}  // namespace sim
