// Leaf hardware operations of the real image: one instruction or one
// volatile access of exactly the stated width each.
#include "platform/arch_access.h"

// The "Nd" constraint lets a constant port below 256 be encoded in the instruction; other ports go
// through DX. The data always passes through the accumulator.
UINT8 ArchIoRead8(UINT16 Port) {
  UINT8 V;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(V) : "Nd"(Port));
  return V;
}
UINT16 ArchIoRead16(UINT16 Port) {
  UINT16 V;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(V) : "Nd"(Port));
  return V;
}
UINT32 ArchIoRead32(UINT16 Port) {
  UINT32 V;
  __asm__ __volatile__("inl %w1, %0" : "=a"(V) : "Nd"(Port));
  return V;
}
// AT&T operand order: the value comes first, then the port.
VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" ::"a"(Value), "Nd"(Port)); }
VOID ArchIoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" ::"a"(Value), "Nd"(Port)); }
VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" ::"a"(Value), "Nd"(Port)); }

// The volatile access keeps the compiler from dropping, repeating or merging device reads and
// writes.
UINT8 ArchMmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 ArchMmioRead16(UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 ArchMmioRead32(UINTN Address) { return *(volatile UINT32 *)Address; }
UINT64 ArchMmioRead64(UINTN Address) { return *(volatile UINT64 *)Address; }
VOID ArchMmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }
VOID ArchMmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *)Address = Value; }
VOID ArchMmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *)Address = Value; }
VOID ArchMmioWrite64(UINTN Address, UINT64 Value) { *(volatile UINT64 *)Address = Value; }

// RDTSC returns the counter in EDX:EAX and does not wait for earlier instructions to finish.
UINT64 ArchReadTsc() {
  UINT32 Lo, Hi;
  __asm__ __volatile__("rdtsc" : "=a"(Lo), "=d"(Hi));
  // With Hi 1 and Lo 5 the result is 0x100000005.
  return ((UINT64)Hi << 32) | Lo;
}
// The memory clobber makes a polling loop reload its variables after each pause.
VOID ArchPause() { __asm__ __volatile__("pause" ::: "memory"); }
UINT64 ArchReadFlags() {
  UINT64 F;
  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(F)::"memory");
  return F;
}
// The clobber keeps the compiler from moving memory accesses across the point where interrupts go
// off.
VOID ArchDisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }
VOID ArchEnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }
