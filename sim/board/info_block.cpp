#include "sim/board/info_block.h"

#include <algorithm>

#include "identity/firmware_info_layout.h"

namespace sim {
namespace {
void PutText(std::vector<uint8_t> &block, size_t offset, size_t field, const std::string &text) {
  size_t n = std::min(text.size(), field - 1);
  std::copy_n(text.begin(), n, block.begin() + static_cast<long>(offset));
  block[offset + n] = 0;
}
}  // namespace

std::vector<uint8_t> BuildInfoBlock(const InfoBlockFields &fields) {
  std::vector<uint8_t> block(kInfoBlockSize, 0xFF);
  std::copy_n(fields.date_bcd, FIRMWARE_INFO_BCD_BYTES, block.begin() + FIRMWARE_INFO_BUILD_DATE_OFFSET);
  std::copy_n(fields.time_bcd, FIRMWARE_INFO_BCD_BYTES, block.begin() + FIRMWARE_INFO_BUILD_TIME_OFFSET);
  PutText(block, FIRMWARE_INFO_VERSION_OFFSET, FIRMWARE_INFO_VERSION_FIELD, fields.version);
  PutText(block, FIRMWARE_INFO_PRODUCT_OFFSET, FIRMWARE_INFO_PRODUCT_FIELD, fields.product);
  PutText(block, FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET,
          FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET - FIRMWARE_INFO_BUILD_DATE_TEXT_OFFSET, fields.build_date);
  size_t at = FIRMWARE_INFO_TAGGED_ENTRIES_OFFSET;
  auto entry = [&](const std::string &tag, const std::string &text) {
    if (text.empty()) return;
    std::string e = tag + text;
    if (at + e.size() + 1 > kInfoBlockSize) return;
    std::copy(e.begin(), e.end(), block.begin() + static_cast<long>(at));
    at += e.size();
    block[at++] = 0;
  };
  entry(FIRMWARE_INFO_VERSION_EX_TAG, fields.verex);
  entry(FIRMWARE_INFO_PRODUCT_EX_TAG, fields.prodex);
  entry(FIRMWARE_INFO_CCB_VERSION_EX_TAG, fields.ccbvex);
  const std::string tag = FIRMWARE_INFO_RELEASE_DATE_TAG;
  if (fields.has_rdate && at + tag.size() + FIRMWARE_INFO_BCD_BYTES <= kInfoBlockSize) {
    std::copy(tag.begin(), tag.end(), block.begin() + static_cast<long>(at));
    std::copy_n(fields.rdate_bcd, FIRMWARE_INFO_BCD_BYTES, block.begin() + static_cast<long>(at + tag.size()));
  }
  return block;
}

}  // namespace sim
