// Routines the compiler may emit calls to; the image links no C library.
// Built with -ffreestanding, so these loops are not turned back into calls
// to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *Dest, const void *Src, size_t Count) {
  auto *D = static_cast<unsigned char *>(Dest);
  const auto *S = static_cast<const unsigned char *>(Src);
  for (size_t I = 0; I < Count; I++) {
    D[I] = S[I];
  }
  return Dest;
}

void *memmove(void *Dest, const void *Src, size_t Count) {
  auto *D = static_cast<unsigned char *>(Dest);
  const auto *S = static_cast<const unsigned char *>(Src);
  if (D < S) {
    for (size_t I = 0; I < Count; I++) {
      D[I] = S[I];
    }
  } else if (D > S) {
    for (size_t I = Count; I > 0; I--) {
      D[I - 1] = S[I - 1];
    }
  }
  return Dest;
}

void *memset(void *Dest, int Value, size_t Count) {
  auto *D = static_cast<unsigned char *>(Dest);
  for (size_t I = 0; I < Count; I++) {
    D[I] = static_cast<unsigned char>(Value);
  }
  return Dest;
}

int memcmp(const void *A, const void *B, size_t Count) {
  const auto *PA = static_cast<const unsigned char *>(A);
  const auto *PB = static_cast<const unsigned char *>(B);
  for (size_t I = 0; I < Count; I++) {
    if (PA[I] != PB[I]) {
      return PA[I] - PB[I];
    }
  }
  return 0;
}
}
