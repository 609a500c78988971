// Memory: an arena below 4 GiB carved into pages, pool blocks in page chunks
// of their memory type, the UEFI memory map and the GCD memory-space map.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sim/uefi_core/firmware_internal.h"

namespace sim {
namespace detail {
namespace {

constexpr uint64_t kFourGiB = 1ull << 32;
// Small pool blocks of one memory type share chunks of this size. A block whose span exceeds a
// quarter of it, 16 KiB, gets a chunk to itself.
constexpr uint64_t kChunkBytes = 64 * 1024;
// The least number of guard bytes behind a pool block; rounding the size up to 8 can add up to 7
// more.
constexpr uint64_t kRedzone = 16;
// Freed pool spans wait in a queue until it holds more than this many bytes or more than
// kQuarantineBlocks entries, whichever comes first.
constexpr uint64_t kQuarantineBytes = 1ull << 20;
constexpr size_t kQuarantineBlocks = 4096;
constexpr uint64_t kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;  // callers must step by DescriptorSize
// Exclusive end of the GCD map. The entries tile the range from 0 to here without gaps, which the
// lookups below depend on.
constexpr uint64_t kAddressSpaceTop = 1ull << 48;
constexpr UINT64 kCacheAttributes = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// The bits a processor's caches and page tables carry, which OVMF keeps
// when a call gives none of them.
constexpr UINT64 kProcessorAttributes =
    kCacheAttributes | EFI_MEMORY_UCE | EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

// Keeps spans, and so block addresses, multiples of 8: 13 becomes 20 and then 16, while 16 stays
// 16. The addition can wrap near the top of the range, so CarvePool bounds the size first.
uint64_t RoundUp8(uint64_t Value) { return (Value + 7) & ~uint64_t{7}; }

// Shared by page and pool allocation. Types from EfiMaxMemoryType up to 0x6FFFFFFF are refused;
// 0x70000000 and above pass as OEM or OS types, which MemoryTypeName tells apart at 0x80000000.
bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  const UINT32 T = Type;
  if (T >= EfiMaxMemoryType && T < 0x70000000u) {
    return false;
  }
  // Free memory is what the firmware hands out, never a type to ask for.
  return T != EfiConventionalMemory && T != EfiPersistentMemory && T != EfiUnacceptedMemoryType;
}

// The table is indexed by the enum value, so its order must follow EFI_MEMORY_TYPE and it needs
// one entry for each value below EfiMaxMemoryType.
const char *MemoryTypeName(EFI_MEMORY_TYPE Type) {
  static const char *const Names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory",
                                      "EfiUnacceptedMemoryType"};
  return Type < EfiMaxMemoryType ? Names[Type] : (Type >= 0x80000000u ? "OS-defined" : "OEM-defined");
}

bool IsRuntimeType(UINT32 Type) { return Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData; }

// The types that RetireBootMemory makes inaccessible. RestoreBootMemory and CheckLiveGuards use
// the same test, so the three must keep agreeing on which memory is affected.
bool IsRetiredType(UINT32 Type) {
  return Type == EfiBootServicesCode || Type == EfiBootServicesData || Type == EfiLoaderCode || Type == EfiLoaderData;
}

#if !defined(SIM_ASAN)
// Retired ranges for the fault handler, which may use nothing but these.
struct RetiredRange {
  uintptr_t Base, End;
};
constexpr size_t kMaxRetired = 8192;
// A fixed array, because a signal handler may run while the heap or a std::map is half changed.
// Ranges are half-open: End is the first address past the memory.
RetiredRange gRetired[kMaxRetired];
volatile sig_atomic_t gRetiredCount = 0;
// The action in force before RetireBootMemory installed OnSegv; both the handler and
// RestoreBootMemory put it back.
struct sigaction gPreviousSegv;

// Uses write, which is async-signal-safe, where stdio is not. The negation before the cast quiets
// the compiler's warning about an unused result.
void WriteText(const char *Text) {
  size_t N = 0;
  while (Text[N] != 0) {
    N++;
  }
  (void)!write(STDERR_FILENO, Text, N);
}

// Names the address if it lies in a retired range, then reinstates the previous action and
// returns. The faulting instruction runs again and faults again, this time under that previous
// action, so the process ends or is handled as it would have been without this handler.
void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  const auto Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  for (sig_atomic_t N = 0; N < gRetiredCount; N++) {
    if (Address >= gRetired[N].Base && Address < gRetired[N].End) {
      char Hex[19] = "0x";
      for (int D = 0; D < 16; D++) {
        // Takes the highest nibble first: the shift is 60 for D = 0 and 0 for D = 15. With "0x" in
        // front and the terminator behind, that fills the 19 bytes exactly.
        Hex[2 + D] = "0123456789abcdef"[(Address >> (60 - 4 * D)) & 0xF];
      }
      Hex[18] = 0;
      WriteText("sim::Firmware fault [AfterExitBootServices]: access to ");
      WriteText(Hex);
      WriteText(", boot-services or loader memory the firmware gave up at ExitBootServices\n");
      break;
    }
  }
  // Whatever it was, the default action follows.
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
  (void)Signal, (void)Context;
}
#endif

void *Ptr(uint64_t Address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(Address)); }
}  // namespace

// ---- arena and pages ------------------------------------------------------------
void *MapBelow4GiB(uint64_t Bytes, uint64_t FirstHint, uint64_t HintStep) {
  void *Map =
      mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);
  // The end of the mapping counts, not just its start; one that crosses 4 GiB is given back and
  // the hint search below takes over.
  if (Map != MAP_FAILED && reinterpret_cast<uintptr_t>(Map) + Bytes > kFourGiB) {
    munmap(Map, Bytes);
    Map = MAP_FAILED;
  }
  // Some environments ignore MAP_32BIT; ask for free places below 4 GiB.
  for (uint64_t Hint = FirstHint; Map == MAP_FAILED && Hint + Bytes <= kFourGiB; Hint += HintStep) {
    Map = mmap(Ptr(Hint), Bytes, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a mere hint and may
    // map elsewhere, so a mapping at another address is undone and counts as a failure.
    if (Map != MAP_FAILED && Map != Ptr(Hint)) {
      munmap(Map, Bytes);
      Map = MAP_FAILED;
    }
  }
  return Map == MAP_FAILED ? nullptr : Map;
}

// Sets up the address space the allocators carve from. Each arena starts as one free run and is
// poisoned as a whole, so in a sanitizer build memory is accessible only once an allocation
// unpoisons it. Failing to map is fatal, since nothing else here works without an arena.
void Impl::MapArena() {
  // Rounds up to whole pages with a floor of 4 MiB; a request of 5 MiB plus one byte becomes 5 MiB
  // plus one page.
  const uint64_t Bytes = std::max<uint64_t>((Options.ArenaBytes + kPageBytes - 1) & ~(kPageBytes - 1), 4ull << 20);
  void *Map = MapBelow4GiB(Bytes, 0x10000000, 0x10000000);
  if (Map == nullptr) {
    std::fprintf(stderr, "sim::Firmware: cannot map %" PRIu64 " bytes below 4 GiB\n", Bytes);
    std::abort();
  }
  Arena = static_cast<uint8_t *>(Map);
  ArenaBase = reinterpret_cast<uintptr_t>(Map);
  ArenaBytes = Bytes;
  FreeRuns[ArenaBase] = Bytes / kPageBytes;
  SIM_POISON(Arena, Bytes);
  if (!Options.MemoryAbove4GiB) {
    return;
  }
  void *High = MAP_FAILED;
  // Tries 2^36, then doubles up to 2^45, ten places in all, so the second arena lies far above 4
  // GiB and cannot touch the first.
  for (uint64_t Hint = 0x100000000ull << 4; High == MAP_FAILED && Hint < (1ull << 46); Hint <<= 1) {
    High = mmap(Ptr(Hint), Bytes, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (High != MAP_FAILED && High != Ptr(Hint)) {
      munmap(High, Bytes);
      High = MAP_FAILED;
    }
  }
  if (High == MAP_FAILED) {
    std::fprintf(stderr, "sim::Firmware: cannot map %" PRIu64 " bytes above 4 GiB\n", Bytes);
    std::abort();
  }
  HighArena = static_cast<uint8_t *>(High);
  HighBase = reinterpret_cast<uintptr_t>(High);
  HighBytes = Bytes;
  FreeRuns[HighBase] = Bytes / kPageBytes;
  SIM_POISON(HighArena, Bytes);
}

// A second call does nothing, because Arena is null after the first. Pointers into either arena
// are invalid from here on.
void Impl::UnmapArena() {
  if (Arena == nullptr) {
    return;
  }
  // The shadow must be clean before the range can be mapped again.
  SIM_UNPOISON(Arena, ArenaBytes);
  munmap(Arena, ArenaBytes);
  Arena = nullptr;
  if (HighArena != nullptr) {
    SIM_UNPOISON(HighArena, HighBytes);
    munmap(HighArena, HighBytes);
    HighArena = nullptr;
  }
}

bool Impl::InArena(uint64_t Address, uint64_t Bytes) const {
  auto In = [&](uint64_t Base, uint64_t Size) {
    // Compares by subtraction so that Address + Bytes is never formed and cannot wrap. With Size
    // 0x1000 and Bytes 0x10, the last offset accepted is 0xFF0.
    return Address >= Base && Bytes <= Size && Address - Base <= Size - Bytes;
  };
  return In(ArenaBase, ArenaBytes) || (HighArena != nullptr && In(HighBase, HighBytes));
}

// Finds a free run, cuts the pages out of it and stores their base in *Address. It only updates
// FreeRuns: recording the owner, unpoisoning, filling and changing the map key are left to the
// caller. On failure *Address and FreeRuns are unchanged.
bool Impl::TakePages(EFI_ALLOCATE_TYPE Type, uint64_t Pages, uint64_t *Address) {
  // Besides refusing hopeless requests, this bound keeps the multiplication below from
  // overflowing.
  if (Pages == 0 || Pages > (ArenaBytes + HighBytes) / kPageBytes) {
    return false;
  }
  const uint64_t Bytes = Pages * kPageBytes;
  // Replaces a run by what remains on either side. Taking 2 pages at 0x10003000 from a 10-page run
  // at 0x10000000 leaves 3 pages at 0x10000000 and 5 at 0x10005000. The run's bounds are copied
  // first because the erase invalidates the iterator.
  auto Carve = [&](std::map<uint64_t, uint64_t>::iterator Run, uint64_t At) {
    const uint64_t RunBase = Run->first;
    const uint64_t RunEnd = RunBase + Run->second * kPageBytes;
    FreeRuns.erase(Run);
    if (At > RunBase) {
      FreeRuns[RunBase] = (At - RunBase) / kPageBytes;
    }
    if (At + Bytes < RunEnd) {
      FreeRuns[At + Bytes] = (RunEnd - At - Bytes) / kPageBytes;
    }
    *Address = At;
  };
  if (Type == AllocateAddress) {
    const uint64_t At = *Address;
    // The run that could hold the address is the last one starting at or below it, the one before
    // upper_bound. If there is none, the address is below all free memory.
    auto Run = FreeRuns.upper_bound(At);
    if (Run == FreeRuns.begin()) {
      return false;
    }
    --Run;
    const uint64_t RunEnd = Run->first + Run->second * kPageBytes;
    if (At >= RunEnd || Bytes > RunEnd - At) {
      return false;
    }
    Carve(Run, At);
    return true;
  }
  // Top down, as firmware usually hands out memory.
  uint64_t Limit = std::max(ArenaBase + ArenaBytes, HighBase + HighBytes);
  if (Type == AllocateMaxAddress && *Address != UINT64_MAX) {
    // *Address is the highest byte the caller accepts, so the exclusive limit is one more, rounded
    // down to a page: 0x10004FFF gives 0x10005000, and so does 0x10005800. UINT64_MAX is excluded
    // above because adding one would wrap it to 0.
    Limit = std::min(Limit, (*Address + 1) & ~(kPageBytes - 1));
  }
  // Walks from the highest run down and takes the top of the first one that fits under the limit.
  // With a high arena present, an unrestricted request is therefore served above 4 GiB as long as
  // there is room.
  for (auto Run = FreeRuns.end(); Run != FreeRuns.begin();) {
    --Run;
    const uint64_t RunEnd = Run->first + Run->second * kPageBytes;
    const uint64_t Top = std::min(RunEnd, Limit);
    if (Top <= Run->first || Top - Run->first < Bytes) {
      continue;
    }
    Carve(Run, Top - Bytes);
    return true;
  }
  return false;
}

// Puts pages back and joins them with free neighbours, so that no two runs in FreeRuns touch.
// TakePages relies on this, as it looks for space within single runs. The caller must already have
// dropped the pages from PageRuns and poisoned them.
void Impl::ReturnPages(uint64_t Address, uint64_t Pages) {
  uint64_t Base = Address;
  uint64_t Count = Pages;
  auto Next = FreeRuns.lower_bound(Address);
  if (Next != FreeRuns.end() && Next->first == Address + Pages * kPageBytes) {
    Count += Next->second;
    Next = FreeRuns.erase(Next);
  }
  // Next is now the first run above the returned pages, whether or not one was merged, so its
  // predecessor is the neighbour below.
  if (Next != FreeRuns.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second * kPageBytes == Address) {
      Base = Prev->first;
      Count += Prev->second;
      FreeRuns.erase(Prev);
    }
  }
  FreeRuns[Base] = Count;
}

// Must follow each change to the set of page runs, since GetMemoryMap hands out MapKey and a stale
// key is how ExitBootServices recognises an outdated map.
void Impl::MapChanged() { MapKey++; }

// Only records a fault and has no status to return, so callers have no failure branch for it.
void Impl::MemoryServiceCheck(const char *Service) {
  if (InExitNotify) {
    AddFault(FaultKind::ExitBootServicesNotify,
             std::string(Service) + " called from an ExitBootServices notification (the memory map must not change)");
  }
}

// Words a fault message for an address that was not valid to free. The tests run from the most
// specific to the most general, since a pool block also lies in a page run and a page run lies in
// the arena.
std::string Impl::DescribeAddress(uint64_t Address) const {
  // Comes first because a freed block has left Blocks while its chunk is often still in PageRuns,
  // which would otherwise describe it as plain pool memory.
  if (Quarantined.count(Address) != 0) {
    return "a pool block that was already freed";
  }
  auto Block = Blocks.upper_bound(Address);
  if (Block != Blocks.begin()) {
    --Block;
    if (Address > Block->first && Address - Block->first < std::max<uint64_t>(Block->second.Size, 1)) {
      return "the inside of a pool block (offset " + std::to_string(Address - Block->first) + ")";
    }
  }
  auto Run = PageRuns.upper_bound(Address);
  if (Run != PageRuns.begin()) {
    --Run;
    if (Address - Run->first < Run->second.Pages * kPageBytes) {
      return Run->second.Chunk ? "pool memory that is not the start of a block" : "page memory";
    }
  }
  return InArena(Address, 1) ? "free memory" : "memory the firmware never handed out";
}

// Checks the arguments, then gives failure injection its turn, then takes the pages and records
// them. Internal marks pages of the firmware itself, which the usage queries leave out and a
// caller's FreePages will not match.
EFI_STATUS Impl::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemType, UINTN Pages,
                               EFI_PHYSICAL_ADDRESS *Memory, bool Internal, bool CountsForInjection) {
  MemoryServiceCheck("AllocatePages");
  if (Type >= MaxAllocateType || Memory == nullptr || !ValidPoolType(MemType) || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // An unaligned address can never be the start of a page, so it is answered like an address that
  // is not free.
  if (Type == AllocateAddress && (*Memory & (kPageBytes - 1)) != 0) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Injected;
  // Stands after the argument checks, so a call that is invalid anyway does not reach the
  // injection logic.
  if (CountsForInjection && AllocationFails(&Injected)) {
    MarkInjected(CurrentSeq());
    return Injected;
  }
  uint64_t At = *Memory;
  if (!TakePages(Type, Pages, &At)) {
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  PageRuns[At] = PageRun{Pages, MemType, CurrentSeq(), CurrentService(), Internal, false};
  // Has to precede the fill, which would otherwise write to poisoned memory. The fresh-byte
  // pattern makes reads of uninitialised pages show up instead of seeing zeros.
  SIM_UNPOISON(Ptr(At), Pages * kPageBytes);
  std::memset(Ptr(At), kFreshByte, Pages * kPageBytes);
  *Memory = At;
  MapChanged();
  return EFI_SUCCESS;
}

// Accepts the whole or part of one page allocation, but not a range that spans two of them, even
// if they are adjacent. Unlike pool blocks, the pages are free for reuse at once, without a
// quarantine.
EFI_STATUS Impl::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages, bool Internal) {
  MemoryServiceCheck("FreePages");
  if ((Memory & (kPageBytes - 1)) != 0 || Pages == 0 || Pages > (ArenaBytes + HighBytes) / kPageBytes) {
    return EFI_INVALID_PARAMETER;
  }
  const uint64_t Bytes = Pages * kPageBytes;
  auto Run = PageRuns.upper_bound(Memory);
  bool Found = Run != PageRuns.begin();
  if (Found) {
    --Run;
    const uint64_t RunBytes = Run->second.Pages * kPageBytes;
    // Pool chunks are refused, as their pages are released only through FreePool. The length is
    // compared with what remains of the run after the offset, so no sum can overflow.
    Found = !Run->second.Chunk && Memory - Run->first < RunBytes && Bytes <= RunBytes - (Memory - Run->first) &&
            Run->second.Internal == Internal;
  }
  if (!Found) {
    AddFault(FaultKind::BadFree, "FreePages(" + Hex(Memory) + ", " + std::to_string(Pages) + ") of " +
                                     DescribeAddress(Memory) + ", not pages from AllocatePages");
    return EFI_NOT_FOUND;
  }
  // A part of an allocation may be freed; the rest stays allocated.
  const uint64_t RunBase = Run->first;
  // Copied because the erase below destroys the record, while the remaining pieces inherit its
  // type, call number and service. Freeing page 2 of a 4-page allocation, counted from 0, leaves
  // one piece of 2 pages and one of 1.
  const PageRun Meta = Run->second;
  const uint64_t RunEnd = RunBase + Meta.Pages * kPageBytes;
  PageRuns.erase(Run);
  if (Memory > RunBase) {
    PageRuns[RunBase] =
        PageRun{(Memory - RunBase) / kPageBytes, Meta.Type, Meta.Seq, Meta.Service, Meta.Internal, false};
  }
  if (Memory + Bytes < RunEnd) {
    PageRuns[Memory + Bytes] =
        PageRun{(RunEnd - Memory - Bytes) / kPageBytes, Meta.Type, Meta.Seq, Meta.Service, Meta.Internal, false};
  }
  std::memset(Ptr(Memory), kFreedByte, Bytes);
  SIM_POISON(Ptr(Memory), Bytes);
  ReturnPages(Memory, Pages);
  MapChanged();
  return EFI_SUCCESS;
}

// ---- pool ---------------------------------------------------------------------------
VOID *Impl::CarvePool(EFI_MEMORY_TYPE Type, uint64_t Size, bool Internal) {
  // Keeps RoundUp8 and the page arithmetic below from overflowing on huge sizes.
  if (Size > ArenaBytes + HighBytes) {
    return nullptr;
  }
  const uint64_t Span = RoundUp8(Size) + kRedzone;
  uint64_t At = 0;
  uint64_t ChunkBase = 0;
  // With 4 KiB pages, a size of 16368 has a span of exactly 16384 and is shared, while 16369 has a
  // span of 16392 and gets 5 pages of its own.
  if (Span > kChunkBytes / 4) {
    const uint64_t Pages = (Span + kPageBytes - 1) / kPageBytes;
    if (!TakePages(AllocateAnyPages, Pages, &At)) {
      return nullptr;
    }
    // The chunk is recorded as internal and as a chunk, with no call of its own, so it is not
    // counted as pages on top of its blocks and FreePages refuses it.
    PageRuns[At] = PageRun{Pages, Type, kNoCall, "pool", true, true};
    PoolChunk Chunk{Pages * kPageBytes, Type, {}, 0, true};
    Chunks[At] = std::move(Chunk);
    ChunkBase = At;
    MapChanged();
  } else {
    // First fit, by chunk address and then by offset. Chunk.Free maps an offset within the chunk
    // to the length of a free span there.
    for (auto &[Base, Chunk] : Chunks) {
      if (Chunk.Type != Type || Chunk.Dedicated) {
        continue;
      }
      for (auto Free = Chunk.Free.begin(); Free != Chunk.Free.end(); ++Free) {
        if (Free->second >= Span) {
          At = Base + Free->first;
          // Both remainders are computed before the erase invalidates the iterator. The loop is
          // then left at once, so the changed map is not walked any further.
          const uint64_t Offset = Free->first + Span;
          const uint64_t Left = Free->second - Span;
          Chunk.Free.erase(Free);
          if (Left != 0) {
            Chunk.Free[Offset] = Left;
          }
          ChunkBase = Base;
          break;
        }
      }
      // Zero can mean "not found" because no arena is mapped at address 0.
      if (At != 0) {
        break;
      }
    }
    if (At == 0) {
      uint64_t Base = 0;
      if (!TakePages(AllocateAnyPages, kChunkBytes / kPageBytes, &Base)) {
        return nullptr;
      }
      PageRuns[Base] = PageRun{kChunkBytes / kPageBytes, Type, kNoCall, "pool", true, true};
      PoolChunk Chunk{kChunkBytes, Type, {}, 0, false};
      // The new block takes offset 0, and everything behind its span becomes a single free span.
      Chunk.Free[Span] = kChunkBytes - Span;
      Chunks[Base] = std::move(Chunk);
      At = Base;
      ChunkBase = Base;
      MapChanged();
    }
  }
  // Counts the spans handed out from this chunk, including freed ones in quarantine; only
  // RecycleSpan lowers it.
  Chunks[ChunkBase].Spans++;
  Blocks[At] = PoolBlock{Size, Span, Type, CurrentSeq(), Internal ? "firmware" : CurrentService(), Internal, ChunkBase};
  // Just the requested bytes are opened. The rest of the span stays poisoned in a sanitizer build
  // and holds guard bytes otherwise, so a one-byte overrun is noticed in both.
  SIM_UNPOISON(Ptr(At), Size);
  std::memset(Ptr(At), kFreshByte, Size);
#if !defined(SIM_ASAN)
  std::memset(Ptr(At + Size), kGuardByte, Span - Size);
#endif
  return Ptr(At);
}

// Moves a live block into quarantine. B must be the caller's own copy, not a reference into
// Blocks, because the first line destroys that entry and B is used throughout.
void Impl::ReleaseSpan(uint64_t Address, const PoolBlock &B) {
  Blocks.erase(Address);
  // Otherwise an overrun of a later block at the same address would be taken as already reported.
  GuardReported.erase(Address);
  SIM_UNPOISON(Ptr(Address), B.Span);
  std::memset(Ptr(Address), kFreedByte, B.Span);
  SIM_POISON(Ptr(Address), B.Span);
  // Freed blocks wait before reuse, so a late access meets the poison rather
  // than someone else's data, and a second free is recognised.
  Quarantine.emplace_back(Address, B);
  Quarantined[Address] = B.Span;
  QuarantineBytes += B.Span;
  // Evicts the oldest spans first. A single span larger than the byte limit pushes out everything
  // before it and then itself, so it is recycled immediately.
  while (QuarantineBytes > kQuarantineBytes || Quarantine.size() > kQuarantineBlocks) {
    // A copy, since a reference to the front element would dangle after the pop.
    auto [Oldest, Block] = Quarantine.front();
    Quarantine.pop_front();
    Quarantined.erase(Oldest);
    QuarantineBytes -= Block.Span;
    RecycleSpan(Oldest, Block);
  }
}

// Makes a span that has left quarantine usable again. In a shared chunk it is merged with its free
// neighbours; once the last span is back, or if the chunk was dedicated, the pages return to the
// arena. A FreePool call can therefore change the map key because of an older block that it pushed
// out.
void Impl::RecycleSpan(uint64_t Address, const PoolBlock &B) {
  auto It = Chunks.find(B.Chunk);
  if (It == Chunks.end()) {
    return;
  }
  PoolChunk &Chunk = It->second;
  bool Release = Chunk.Dedicated;
  if (!Chunk.Dedicated) {
    // Free spans are kept by offset, not by address. Returning offset 120, length 120, next to
    // free spans 0..120 and 240..65536 leaves one span of 65536 bytes.
    uint64_t Offset = Address - B.Chunk;
    uint64_t Length = B.Span;
    auto Next = Chunk.Free.lower_bound(Offset);
    if (Next != Chunk.Free.end() && Next->first == Offset + Length) {
      Length += Next->second;
      Next = Chunk.Free.erase(Next);
    }
    if (Next != Chunk.Free.begin()) {
      auto Prev = std::prev(Next);
      if (Prev->first + Prev->second == Offset) {
        Offset = Prev->first;
        Length += Prev->second;
        Chunk.Free.erase(Prev);
      }
    }
    Chunk.Free[Offset] = Length;
    // Reaches zero only when no block of this chunk is live or in quarantine, so no record refers
    // to the pages about to be released.
    Release = --Chunk.Spans == 0;
  }
  if (Release) {
    // Read before the erase, after which Chunk is a dangling reference.
    const uint64_t Pages = Chunk.Bytes / kPageBytes;
    Chunks.erase(It);
    PageRuns.erase(B.Chunk);
    SIM_UNPOISON(Ptr(B.Chunk), Pages * kPageBytes);
    std::memset(Ptr(B.Chunk), kFreedByte, Pages * kPageBytes);
    SIM_POISON(Ptr(B.Chunk), Pages * kPageBytes);
    ReturnPages(B.Chunk, Pages);
    MapChanged();
  }
}

// A size of 0 is valid and yields a block that can be freed. *Buffer is written only on success.
EFI_STATUS Impl::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer, bool CountsForInjection) {
  MemoryServiceCheck("AllocatePool");
  if (Buffer == nullptr || !ValidPoolType(Type)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Injected;
  if (CountsForInjection && AllocationFails(&Injected)) {
    MarkInjected(CurrentSeq());
    return Injected;
  }
  VOID *Block = CarvePool(Type, Size, false);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Block;
  return EFI_SUCCESS;
}

// Accepts only the exact start of a live block that belongs to a caller; anything else is a fault,
// NULL included. A damaged guard is reported too, but the block is still freed and the call
// succeeds.
EFI_STATUS Impl::FreePool(VOID *Buffer) {
  MemoryServiceCheck("FreePool");
  const uint64_t Address = reinterpret_cast<uintptr_t>(Buffer);
  auto It = Blocks.find(Address);
  if (Buffer == nullptr || It == Blocks.end()) {
    AddFault(FaultKind::BadFree, "FreePool(" + Hex(Address) + ") of " +
                                     (Buffer == nullptr ? std::string("NULL") : DescribeAddress(Address)));
    return EFI_INVALID_PARAMETER;
  }
  // A copy, because ReleaseSpan erases the entry that the iterator points to.
  const PoolBlock Block = It->second;
  if (Block.Internal) {
    AddFault(FaultKind::BadFree, "FreePool(" + Hex(Address) + ") of a block the firmware owns");
    return EFI_INVALID_PARAMETER;
  }
  uint64_t BadOffset = 0;
  if (!GuardIntact(Address, Block, &BadOffset)) {
    // CheckLiveGuards may have reported this block while it was live; one overrun gives one fault.
    if (GuardReported.count(Address) == 0) {
      AddFault(FaultKind::PoolCorruption, "pool block " + Hex(Address) + " of " + std::to_string(Block.Size) +
                                              " bytes (" + Block.Service + ", call #" + std::to_string(Block.Seq) +
                                              ") was written past its end at offset " + std::to_string(BadOffset));
    }
  }
  ReleaseSpan(Address, Block);
  return EFI_SUCCESS;
}

// Looks for the first changed guard byte and gives its offset from the start of the block: writing
// the byte just past a 100-byte block yields 100. *BadOffset is left alone when the guard is
// intact.
bool Impl::GuardIntact(uint64_t Address, const PoolBlock &B, uint64_t *BadOffset) const {
#if !defined(SIM_ASAN)
  const auto *Guard = static_cast<const uint8_t *>(Ptr(Address + B.Size));
  for (uint64_t Index = 0; Index < B.Span - B.Size; Index++) {
    if (Guard[Index] != kGuardByte) {
      *BadOffset = B.Size + Index;
      return false;
    }
  }
#else
  // The redzone is poisoned instead: the sanitizer stops the overrun itself.
  (void)Address, (void)B, (void)BadOffset;
#endif
  return true;
}

void Impl::CheckLiveGuards() {
  for (const auto &[Address, Block] : Blocks) {
    // Without the sanitizer these pages are mapped PROT_NONE after retirement, so even reading
    // their guards here would raise a fault.
    if (Retired && IsRetiredType(Block.Type)) {
      continue;  // checked when it was retired
    }
    uint64_t BadOffset = 0;
    if (GuardIntact(Address, Block, &BadOffset)) {
      continue;
    }
    // The insert both tests and marks: repeated checks report a damaged block just once.
    if (!GuardReported.insert(Address).second) {
      continue;
    }
    AddFault(FaultKind::PoolCorruption, "live pool block " + Hex(Address) + " of " + std::to_string(Block.Size) +
                                            " bytes (" + Block.Service + ", call #" + std::to_string(Block.Seq) +
                                            ") was written past its end at offset " + std::to_string(BadOffset));
  }
}

// Takes boot-services and loader memory away from the code under test. It works on PageRuns, so
// pool chunks are covered along with page allocations. Call it once before each RestoreBootMemory,
// since a second call would save OnSegv as its own predecessor.
void Impl::RetireBootMemory() {
  // Has to come before Retired is set and the pages are protected, while all guards can still be
  // read.
  CheckLiveGuards();
  Retired = true;
  for (const auto &[Base, Run] : PageRuns) {
    if (!IsRetiredType(Run.Type)) {
      continue;
    }
    // Made inaccessible, contents kept: the board's own teardown after the
    // run still needs them.
    const uint64_t Bytes = Run.Pages * kPageBytes;
    SIM_POISON(Ptr(Base), Bytes);
#if !defined(SIM_ASAN)
    // When the table is full, further ranges are still protected; an access to them faults without
    // the explanatory message.
    if (gRetiredCount < static_cast<sig_atomic_t>(kMaxRetired)) {
      gRetired[gRetiredCount] = RetiredRange{static_cast<uintptr_t>(Base), static_cast<uintptr_t>(Base + Bytes)};
      // Raised only after the entry is filled in, so the handler does not read an unfinished
      // range.
      gRetiredCount = gRetiredCount + 1;
    }
    mprotect(Ptr(Base), Bytes, PROT_NONE);
#endif
  }
#if !defined(SIM_ASAN)
  // SA_SIGINFO selects the three-argument handler, which needs si_addr to match the fault with a
  // retired range.
  struct sigaction Action {};
  Action.sa_sigaction = OnSegv;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, &gPreviousSegv);
#endif
}

// Undoes RetireBootMemory and does nothing if it has not run. Retired memory must be restored this
// way before anything reads or frees it.
void Impl::RestoreBootMemory() {
  if (!Retired) {
    return;
  }
  Retired = false;
#if !defined(SIM_ASAN)
  sigaction(SIGSEGV, &gPreviousSegv, nullptr);
  gRetiredCount = 0;
#endif
  for (const auto &[Base, Run] : PageRuns) {
    if (!IsRetiredType(Run.Type)) {
      continue;
    }
    const uint64_t Bytes = Run.Pages * kPageBytes;
#if !defined(SIM_ASAN)
    mprotect(Ptr(Base), Bytes, PROT_READ | PROT_WRITE);
#endif
    // Page allocations are opened in full. Pool chunks are left to the loop below, which knows
    // where their blocks are.
    if (!Run.Chunk) {
      SIM_UNPOISON(Ptr(Base), Bytes);
    }
  }
  // Pool: only the blocks themselves, so redzones and free space stay poisoned.
  for (const auto &[Address, Block] : Blocks) {
    if (IsRetiredType(Block.Type)) {
      SIM_UNPOISON(Ptr(Address), Block.Size);
    }
  }
}

// Allocates for the firmware itself and aborts when memory runs out, so callers need no null
// check. Release such a block with FreeInternal; FreePool refuses it.
VOID *Impl::InternalPool(EFI_MEMORY_TYPE Type, UINTN Size) {
  VOID *Block = CarvePool(Type, Size, true);
  if (Block == nullptr) {
    std::fprintf(stderr, "sim::Firmware: the arena is exhausted\n");
    std::abort();
  }
  return Block;
}

// For results that a service allocates on behalf of its caller, who owns the block and releases it
// with FreePool. It returns null when memory is exhausted.
VOID *Impl::CallerPool(UINTN Size) {
  // A buffer handed back changes the memory map like any allocation.
  MemoryServiceCheck(CurrentService());
  return CarvePool(EfiBootServicesData, Size, false);
}

// A wrong pointer here is an error in the simulator rather than in the code under test, so it
// aborts instead of recording a fault.
void Impl::FreeInternal(VOID *Buffer) {
  auto It = Blocks.find(reinterpret_cast<uintptr_t>(Buffer));
  if (It == Blocks.end() || !It->second.Internal) {
    std::fprintf(stderr, "sim::Firmware: internal free of %p that is not a firmware block\n", Buffer);
    std::abort();
  }
  const PoolBlock Block = It->second;
  ReleaseSpan(It->first, Block);
}

// ---- memory map ------------------------------------------------------------------------
std::vector<EFI_MEMORY_DESCRIPTOR> Impl::BuildMemoryMap() const {
  struct Range {
    uint64_t Base, Pages;
    UINT32 Type;
  };
  std::vector<Range> Ranges;
  for (const auto &[Base, Pages] : FreeRuns) {
    Ranges.push_back({Base, Pages, EfiConventionalMemory});
  }
  for (const auto &[Base, Run] : PageRuns) {
    Ranges.push_back({Base, Run.Pages, Run.Type});
  }
  std::sort(Ranges.begin(), Ranges.end(), [](const Range &A, const Range &B) { return A.Base < B.Base; });
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  for (const Range &R : Ranges) {
    // Joins touching ranges of one type, so callers cannot see where allocations begin: two
    // adjacent EfiBootServicesData runs of 3 and 16 pages become one descriptor of 19.
    if (!Map.empty() && Map.back().Type == R.Type &&
        Map.back().PhysicalStart + Map.back().NumberOfPages * kPageBytes == R.Base) {
      Map.back().NumberOfPages += R.Pages;
      continue;
    }
    Map.push_back(EFI_MEMORY_DESCRIPTOR{R.Type, R.Base, 0, R.Pages,
                                        kCacheAttributes | (IsRuntimeType(R.Type) ? EFI_MEMORY_RUNTIME : 0)});
  }
  // Memory-mapped I/O that needs a runtime mapping is part of the map too.
  for (const auto &[Base, G] : Gcd) {
    if ((G.Attributes & EFI_MEMORY_RUNTIME) != 0 &&
        (G.Type == EfiGcdMemoryTypeMemoryMappedIo || G.Type == EfiGcdMemoryTypeReserved)) {
      // Widens the range to whole pages. A base of 0xFED00100 with length 0x1000 starts at
      // 0xFED00000 and needs (0x1100 + 0xFFF) / 0x1000 = 2 pages.
      const uint64_t First = Base & ~(kPageBytes - 1);
      const uint64_t Pages = (Base + G.Length - First + kPageBytes - 1) / kPageBytes;
      Map.push_back(EFI_MEMORY_DESCRIPTOR{G.Type == EfiGcdMemoryTypeMemoryMappedIo
                                              ? static_cast<UINT32>(EfiMemoryMappedIO)
                                              : static_cast<UINT32>(EfiReservedMemoryType),
                                          First, 0, Pages, G.Attributes});
    }
  }
  // A second sort, because the I/O ranges were appended behind the memory they may lie below.
  std::sort(Map.begin(), Map.end(), [](const EFI_MEMORY_DESCRIPTOR &A, const EFI_MEMORY_DESCRIPTOR &B) {
    return A.PhysicalStart < B.PhysicalStart;
  });
  return Map;
}

// Supports the usual two-step use: a first call with too small a size learns the size needed, a
// second fetches the map. Allocating the buffer in between can itself add descriptors, so callers
// should leave some room.
EFI_STATUS Impl::GetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                              UINT32 *Version) {
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<EFI_MEMORY_DESCRIPTOR> Descriptors = BuildMemoryMap();
  const UINTN Needed = Descriptors.size() * kDescriptorSize;
  // The descriptor size and version are filled in before the size check, so the first call gets
  // them as well. The key is given only with a complete map.
  if (DescriptorSize != nullptr) {
    *DescriptorSize = kDescriptorSize;
  }
  if (Version != nullptr) {
    *Version = 1;  // EFI_MEMORY_DESCRIPTOR_VERSION
  }
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Out = reinterpret_cast<uint8_t *>(Map);
  for (size_t Index = 0; Index < Descriptors.size(); Index++) {
    // Clears the whole stride, including the 8 extra bytes behind each descriptor that the copy
    // does not fill.
    std::memset(Out + Index * kDescriptorSize, 0, kDescriptorSize);
    std::memcpy(Out + Index * kDescriptorSize, &Descriptors[Index], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  *Size = Needed;
  if (Key != nullptr) {
    *Key = MapKey;
  }
  return EFI_SUCCESS;
}

// ---- GCD memory space --------------------------------------------------------------------
void Impl::InitGcd() {
  Gcd[0] = GcdEntry{kAddressSpaceTop, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
  AddMemorySpace(EfiGcdMemoryTypeSystemMemory, ArenaBase, ArenaBytes,
                 kCacheAttributes | EFI_MEMORY_RP | EFI_MEMORY_WP | EFI_MEMORY_XP | EFI_MEMORY_RO | EFI_MEMORY_RUNTIME);
  // Makes sure an entry begins at this address; the index operator below would otherwise insert an
  // empty one. AddMemorySpace leaves attributes at 0, so write-back is set directly.
  GcdSplit(ArenaBase);
  Gcd[ArenaBase].Attributes = EFI_MEMORY_WB;
  if (HighArena != nullptr) {
    AddMemorySpace(
        EfiGcdMemoryTypeSystemMemory, HighBase, HighBytes,
        kCacheAttributes | EFI_MEMORY_RP | EFI_MEMORY_WP | EFI_MEMORY_XP | EFI_MEMORY_RO | EFI_MEMORY_RUNTIME);
    GcdSplit(HighBase);
    Gcd[HighBase].Attributes = EFI_MEMORY_WB;
  }
}

// Makes Address the start of an entry without changing what the map says. Splitting an entry at 0
// of length 0x10000 at 0x4000 leaves lengths 0x4000 and 0xC000. The top of the address space needs
// no split, which lets callers pass the end of any valid range.
void Impl::GcdSplit(uint64_t Address) {
  if (Address >= kAddressSpaceTop) {
    return;
  }
  auto It = Gcd.upper_bound(Address);
  --It;
  if (It->first == Address) {
    return;
  }
  GcdEntry Tail = It->second;
  Tail.Length = It->first + It->second.Length - Address;
  It->second.Length = Address - It->first;
  Gcd[Address] = Tail;
}

// Joins neighbours that differ in nothing but position and length. Operations that split run it on
// success and on failure, so a refused call leaves no stray boundaries behind.
void Impl::GcdMerge() {
  for (auto It = Gcd.begin(); It != Gcd.end();) {
    auto Next = std::next(It);
    if (Next == Gcd.end()) {
      break;
    }
    const GcdEntry &A = It->second;
    const GcdEntry &B = Next->second;
    if (A.Type == B.Type && A.Capabilities == B.Capabilities && A.Attributes == B.Attributes &&
        A.ImageHandle == B.ImageHandle && A.DeviceHandle == B.DeviceHandle) {
      // The iterator stays put after a merge, so a series of equal entries collapses into one.
      It->second.Length += B.Length;
      Gcd.erase(Next);
    } else {
      It = Next;
    }
  }
}

namespace {
bool GcdRangeValid(uint64_t Base, uint64_t Length) {
  // Testing the length first keeps the subtraction from wrapping, and no sum of base and length is
  // needed.
  return Length <= kAddressSpaceTop && Base <= kAddressSpaceTop - Length;
}
}  // namespace

// Only a range that is entirely nonexistent can be added. One loop checks and a second changes, so
// a refusal leaves the map untouched.
EFI_STATUS Impl::AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, uint64_t Base, uint64_t Length, UINT64 Capabilities) {
  if (Length == 0 || Type == EfiGcdMemoryTypeNonExistent || Type >= EfiGcdMemoryTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GcdRangeValid(Base, Length)) {
    return EFI_UNSUPPORTED;
  }
  GcdSplit(Base);
  GcdSplit(Base + Length);
  for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
    if (It->second.Type != EfiGcdMemoryTypeNonExistent) {
      GcdMerge();
      return EFI_ACCESS_DENIED;
    }
  }
  for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
    It->second.Type = Type;
    It->second.Capabilities = Capabilities;
    It->second.Attributes = 0;
  }
  GcdMerge();
  return EFI_SUCCESS;
}

EFI_STATUS Impl::RemoveMemorySpace(uint64_t Base, uint64_t Length) {
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GcdRangeValid(Base, Length)) {
    return EFI_UNSUPPORTED;
  }
  // Half-open overlap test: a range that merely touches an arena is allowed. The sums cannot
  // overflow, as GcdRangeValid has bounded them.
  if ((Base < ArenaBase + ArenaBytes && ArenaBase < Base + Length) ||
      (HighArena != nullptr && Base < HighBase + HighBytes && HighBase < Base + Length)) {
    return EFI_ACCESS_DENIED;  // the firmware's own memory is in use
  }
  GcdSplit(Base);
  GcdSplit(Base + Length);
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
    // A hole in the range outweighs an owned entry: NOT_FOUND replaces an earlier ACCESS_DENIED,
    // but not the other way round.
    if (It->second.Type == EfiGcdMemoryTypeNonExistent) {
      Status = EFI_NOT_FOUND;
    } else if (It->second.ImageHandle != nullptr && Status == EFI_SUCCESS) {
      Status = EFI_ACCESS_DENIED;
    }
  }
  if (Status == EFI_SUCCESS) {
    for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
      It->second = GcdEntry{It->second.Length, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr};
    }
  }
  GcdMerge();
  return Status;
}

EFI_STATUS Impl::GetMemorySpaceDescriptor(uint64_t Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Out) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Base >= kAddressSpaceTop) {
    return EFI_NOT_FOUND;
  }
  // The entry containing Base is the last one starting at or below it, and it exists because the
  // map begins at 0. The descriptor covers that whole entry, so its base can be lower than the one
  // asked for.
  auto It = std::prev(Gcd.upper_bound(Base));
  *Out = EFI_GCD_MEMORY_SPACE_DESCRIPTOR{
      It->first,       It->second.Length,      It->second.Capabilities, It->second.Attributes,
      It->second.Type, It->second.ImageHandle, It->second.DeviceHandle};
  return EFI_SUCCESS;
}

// Changes every GCD entry of a page-aligned range, or none: Allowed judges
// each entry first, Apply then changes them all.
EFI_STATUS Impl::GcdUpdateRange(uint64_t Base, uint64_t Length, const std::function<bool(const GcdEntry &)> &Allowed,
                                const std::function<void(GcdEntry &)> &Apply) {
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Joining the two values with OR tests both alignments at once: a low bit set in either
  // survives.
  if (((Base | Length) & (kPageBytes - 1)) != 0 || !GcdRangeValid(Base, Length)) {
    return EFI_UNSUPPORTED;
  }
  GcdSplit(Base);
  GcdSplit(Base + Length);
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
    if (It->second.Type == EfiGcdMemoryTypeNonExistent || !Allowed(It->second)) {
      Status = EFI_UNSUPPORTED;
    }
  }
  if (Status == EFI_SUCCESS) {
    for (auto It = Gcd.find(Base); It != Gcd.end() && It->first < Base + Length; ++It) {
      Apply(It->second);
    }
  }
  GcdMerge();
  return Status;
}

// Each requested attribute must be among the capabilities of every entry in the range.
// SetMemorySpaceCapabilities makes the reverse check, so attributes stay a subset of capabilities.
EFI_STATUS Impl::SetMemorySpaceAttributes(uint64_t Base, uint64_t Length, UINT64 Attributes) {
  return GcdUpdateRange(
      Base, Length, [&](const GcdEntry &E) { return (E.Capabilities & Attributes) == Attributes; },
      [&](GcdEntry &E) {
        // Under this rule, asking for EFI_MEMORY_RUNTIME alone on an entry with WB and XP gives
        // all three. Asking for WB names a processor attribute, so the old set is replaced and XP
        // is lost.
        const bool Keep = Options.GcdAttributes == GcdAttributeRule::KeepsCacheAndProtection &&
                          (Attributes & kProcessorAttributes) == 0;
        E.Attributes = Keep ? Attributes | (E.Attributes & kProcessorAttributes) : Attributes;
      });
}

// New capabilities must still cover the attributes in force; an attribute has to be cleared before
// its capability can be withdrawn.
EFI_STATUS Impl::SetMemorySpaceCapabilities(uint64_t Base, uint64_t Length, UINT64 Capabilities) {
  return GcdUpdateRange(
      Base, Length, [&](const GcdEntry &E) { return (Capabilities & E.Attributes) == E.Attributes; },
      [&](GcdEntry &E) { E.Capabilities = Capabilities; });
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Impl::GcdDescriptors() const {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Out;
  for (const auto &[Base, G] : Gcd) {
    Out.push_back({Base, G.Length, G.Capabilities, G.Attributes, G.Type, G.ImageHandle, G.DeviceHandle});
  }
  return Out;
}

// The caller owns the returned array and frees it with FreePool. Both outputs are written only
// after the allocation has succeeded.
EFI_STATUS Impl::GetMemorySpaceMap(UINTN *Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Map) {
  if (Count == nullptr || Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto Descriptors = GcdDescriptors();
  auto *Out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(
      CallerPool(Descriptors.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)));
  if (Out == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::copy(Descriptors.begin(), Descriptors.end(), Out);
  *Count = Descriptors.size();
  *Map = Out;
  return EFI_SUCCESS;
}

// ---- service entries ------------------------------------------------------------------------
namespace {
// This and the entries below follow one pattern: record the call and its arguments, return early
// if it is refused, and otherwise pass the result through End. Here the pages are marked as the
// caller's and are subject to failure injection.
EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  Impl &I = Fw();
  // The text is built before any argument is checked, so Memory is tested here before it is read.
  ServiceCall Call("AllocatePages", TPL_NOTIFY,
                   std::to_string(Type) + " " + MemoryTypeName(MemoryType) + " " + std::to_string(Pages) + " pages" +
                       (Memory != nullptr ? " at " + Impl::Hex(*Memory) : ""));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.AllocatePages(Type, MemoryType, Pages, Memory, false, true));
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  Impl &I = Fw();
  ServiceCall Call("FreePages", TPL_NOTIFY, Impl::Hex(Memory) + " " + std::to_string(Pages) + " pages");
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.FreePages(Memory, Pages, false));
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *Size, EFI_MEMORY_DESCRIPTOR *Map, UINTN *Key, UINTN *DescriptorSize,
                                 UINT32 *Version) {
  Impl &I = Fw();
  ServiceCall Call("GetMemoryMap", TPL_NOTIFY, Size != nullptr ? std::to_string(*Size) + " bytes" : "NULL");
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.GetMemoryMap(Size, Map, Key, DescriptorSize, Version));
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Impl &I = Fw();
  ServiceCall Call("AllocatePool", TPL_NOTIFY, std::string(MemoryTypeName(PoolType)) + " " + std::to_string(Size));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.AllocatePool(PoolType, Size, Buffer, true));
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  Impl &I = Fw();
  ServiceCall Call("FreePool", TPL_NOTIFY, Impl::Hex(reinterpret_cast<uintptr_t>(Buffer)));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.FreePool(Buffer));
}

EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                   UINT64 Capabilities) {
  Impl &I = Fw();
  ServiceCall Call(
      "DS.AddMemorySpace", TPL_NOTIFY,
      std::to_string(Type) + " " + Impl::Hex(Base) + " " + Impl::Hex(Length) + " caps=" + Impl::Hex(Capabilities));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.AddMemorySpace(Type, Base, Length, Capabilities));
}

EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  Impl &I = Fw();
  ServiceCall Call("DS.RemoveMemorySpace", TPL_NOTIFY, Impl::Hex(Base) + " " + Impl::Hex(Length));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.RemoveMemorySpace(Base, Length));
}

EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Out) {
  Impl &I = Fw();
  ServiceCall Call("DS.GetMemorySpaceDescriptor", TPL_NOTIFY, Impl::Hex(Base));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.GetMemorySpaceDescriptor(Base, Out));
}

EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  Impl &I = Fw();
  ServiceCall Call("DS.SetMemorySpaceAttributes", TPL_NOTIFY,
                   Impl::Hex(Base) + " " + Impl::Hex(Length) + " attrs=" + Impl::Hex(Attributes));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.SetMemorySpaceAttributes(Base, Length, Attributes));
}

EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities) {
  Impl &I = Fw();
  ServiceCall Call("DS.SetMemorySpaceCapabilities", TPL_NOTIFY,
                   Impl::Hex(Base) + " " + Impl::Hex(Length) + " caps=" + Impl::Hex(Capabilities));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.SetMemorySpaceCapabilities(Base, Length, Capabilities));
}

EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN *Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Map) {
  Impl &I = Fw();
  ServiceCall Call("DS.GetMemorySpaceMap", TPL_NOTIFY, "");
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.GetMemorySpaceMap(Count, Map));
}
}  // namespace

// Sets only the memory entries of the table; the other fields keep their values.
void FillMemoryServices(EFI_BOOT_SERVICES *Bs) {
  Bs->AllocatePages = BsAllocatePages;
  Bs->FreePages = BsFreePages;
  Bs->GetMemoryMap = BsGetMemoryMap;
  Bs->AllocatePool = BsAllocatePool;
  Bs->FreePool = BsFreePool;
}

void FillMemorySpaceServices(EFI_DXE_SERVICES *Ds) {
  Ds->AddMemorySpace = DsAddMemorySpace;
  Ds->RemoveMemorySpace = DsRemoveMemorySpace;
  Ds->GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  Ds->SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  Ds->SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
  Ds->GetMemorySpaceMap = DsGetMemorySpaceMap;
}

}  // namespace detail

// ---- Firmware: memory queries -------------------------------------------------------------
MemoryUsage Firmware::Usage(EFI_MEMORY_TYPE Type) const {
  MemoryUsage U;
  for (const auto &[Address, Block] : mImpl->Blocks) {
    if (!Block.Internal && Block.Type == Type) {
      U.PoolBytes += Block.Size;
      U.PoolBlocks++;
    }
  }
  for (const auto &[Address, Run] : mImpl->PageRuns) {
    if (!Run.Internal && !Run.Chunk && Run.Type == Type) {
      U.Pages += Run.Pages;
      U.PageAllocations++;
    }
  }
  return U;
}

MemoryUsage Firmware::TotalUsage() const {
  MemoryUsage U;
  for (const Allocation &A : LiveAllocations()) {
    if (A.Kind == Allocation::Pool) {
      U.PoolBytes += A.Bytes;
      U.PoolBlocks++;
    } else {
      U.Pages += A.Bytes / EFI_PAGE_SIZE;
      U.PageAllocations++;
    }
  }
  return U;
}

// The common source for TotalUsage and LeakReport. Firmware-owned memory and freed blocks in
// quarantine do not appear.
std::vector<Allocation> Firmware::LiveAllocations() const {
  std::vector<Allocation> Out;
  for (const auto &[Address, Block] : mImpl->Blocks) {
    if (!Block.Internal) {
      Out.push_back({Allocation::Pool, Address, Block.Size, Block.Type, Block.Seq, Block.Service});
    }
  }
  for (const auto &[Address, Run] : mImpl->PageRuns) {
    if (!Run.Internal && !Run.Chunk) {
      Out.push_back({Allocation::Pages, Address, Run.Pages * EFI_PAGE_SIZE, Run.Type, Run.Seq, Run.Service});
    }
  }
  // Orders by the call that allocated. Pieces left by a partial FreePages share a call number, so
  // their order among themselves is not fixed.
  std::sort(Out.begin(), Out.end(), [](const Allocation &A, const Allocation &B) { return A.CallSeq < B.CallSeq; });
  return Out;
}

// One line per live allocation in call order, or an empty string if there are none. A line longer
// than the buffer would be cut short, not overflow.
std::string Firmware::LeakReport() const {
  std::string Text;
  for (const Allocation &A : LiveAllocations()) {
    char Line[256];
    std::snprintf(Line, sizeof Line, "%s %s %" PRIu64 " bytes at 0x%" PRIx64 " from %s (call #%" PRIu64 ")\n",
                  A.Kind == Allocation::Pool ? "pool" : "pages", detail::MemoryTypeName(A.Type), A.Bytes, A.Address,
                  A.Service, A.CallSeq);
    Text += Line;
  }
  return Text;
}

// True only for the exact start of a block, including blocks the firmware owns; a pointer into the
// middle, a freed block or null gives false.
bool Firmware::IsLivePool(const void *Buffer) const {
  auto It = mImpl->Blocks.find(reinterpret_cast<uintptr_t>(Buffer));
  return It != mImpl->Blocks.end();
}

uint64_t Firmware::ArenaBase() const { return mImpl->ArenaBase; }
uint64_t Firmware::ArenaBytes() const { return mImpl->ArenaBytes; }
uint64_t Firmware::HighArenaBase() const { return mImpl->HighBase; }
uint64_t Firmware::HighArenaBytes() const { return mImpl->HighBytes; }
std::vector<EFI_MEMORY_DESCRIPTOR> Firmware::MemoryMap() const { return mImpl->BuildMemoryMap(); }
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Firmware::MemorySpaceMap() const { return mImpl->GcdDescriptors(); }

}  // namespace sim
