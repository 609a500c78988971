// Device paths from outside: with the buffer's size as the limit, the
// well-formedness check must stay inside the buffer, and a path it accepts
// must measure no larger than the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  // An exact-size heap copy, so any read past the end is caught.
  std::vector<uint8_t> path(data, data + size);
  auto *p = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  if (PathIsWellFormed(p, size)) {
    UINTN measured = PathByteSize(p);
    if (measured < 4 || measured > size) {
      abort();
    }
  }
  return 0;
}
