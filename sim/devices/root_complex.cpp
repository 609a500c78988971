/*
 * Routes each access to the attached model whose range holds its starting offset, passing an
 * offset relative to that model, and otherwise to a little-endian byte array that simply remembers
 * writes.
 */
#include "sim/devices/root_complex.h"

namespace sim {

const RootComplexBlock::Child *RootComplexBlock::Find(uint64_t offset) const {
  for (const Child &c : children_) {
    // The lower bound is tested first so the subtraction cannot wrap. Only the first byte of an
    // access selects the model.
    if (offset >= c.offset && offset - c.offset < c.size) {
      return &c;
    }
  }
  return nullptr;
}

bool RootComplexBlock::Attach(uint64_t offset, uint64_t size, std::shared_ptr<MmioDevice> device) {
  // Checking size against kSize first keeps kSize - size from wrapping: 0x200 bytes at 0x3800 fit,
  // since 0x3800 <= 0x3E00.
  if (size == 0 || device == nullptr || size > kSize || offset > kSize - size) {
    return false;
  }
  for (const Child &c : children_) {
    if (offset < c.offset + c.size && c.offset < offset + size) {
      return false;
    }
  }
  children_.push_back({offset, size, std::move(device)});
  return true;
}

uint64_t RootComplexBlock::Read(uint64_t offset, uint32_t width) {
  if (const Child *c = Find(offset)) {
    return c->device->Read(offset - c->offset, width);
  }
  if (width > kSize || offset > kSize - width) {
    return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1;
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; i++) {
    v |= static_cast<uint64_t>(bytes_[offset + i]) << (8 * i);
  }
  return v;
}

void RootComplexBlock::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (const Child *c = Find(offset)) {
    c->device->Write(offset - c->offset, width, value);
    return;
  }
  if (width > kSize || offset > kSize - width) {
    return;
  }
  for (uint32_t i = 0; i < width; i++) {
    bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace sim
