// Host leaf operations: every access goes to the simulated bus, so the host
// build never touches a fixed physical address.
#include "platform/arch_access.h"
#include "platform/host/sim_bus_access.h"

// The bus call always returns 64 bits, so the cast cuts the result to the access width. The final
// 0 fills the value argument, which a read has no use for.
UINT8 ArchIoRead8(UINT16 Port) { return (UINT8)UldSimBusAccess(UldBusIoRead, Port, 1, 0); }
UINT16 ArchIoRead16(UINT16 Port) { return (UINT16)UldSimBusAccess(UldBusIoRead, Port, 2, 0); }
UINT32 ArchIoRead32(UINT16 Port) { return (UINT32)UldSimBusAccess(UldBusIoRead, Port, 4, 0); }
// The value is widened to 64 bits without sign, and the bus call's result is ignored.
VOID ArchIoWrite8(UINT16 Port, UINT8 Value) { UldSimBusAccess(UldBusIoWrite, Port, 1, Value); }
VOID ArchIoWrite16(UINT16 Port, UINT16 Value) { UldSimBusAccess(UldBusIoWrite, Port, 2, Value); }
VOID ArchIoWrite32(UINT16 Port, UINT32 Value) { UldSimBusAccess(UldBusIoWrite, Port, 4, Value); }

// Same call as for ports, but the operation code tells the simulator which address space is meant.
UINT8 ArchMmioRead8(UINTN Address) { return (UINT8)UldSimBusAccess(UldBusMmioRead, Address, 1, 0); }
UINT16 ArchMmioRead16(UINTN Address) { return (UINT16)UldSimBusAccess(UldBusMmioRead, Address, 2, 0); }
UINT32 ArchMmioRead32(UINTN Address) { return (UINT32)UldSimBusAccess(UldBusMmioRead, Address, 4, 0); }
// Already the full width, so no cast is needed.
UINT64 ArchMmioRead64(UINTN Address) { return UldSimBusAccess(UldBusMmioRead, Address, 8, 0); }
VOID ArchMmioWrite8(UINTN Address, UINT8 Value) { UldSimBusAccess(UldBusMmioWrite, Address, 1, Value); }
VOID ArchMmioWrite16(UINTN Address, UINT16 Value) { UldSimBusAccess(UldBusMmioWrite, Address, 2, Value); }
VOID ArchMmioWrite32(UINTN Address, UINT32 Value) { UldSimBusAccess(UldBusMmioWrite, Address, 4, Value); }
VOID ArchMmioWrite64(UINTN Address, UINT64 Value) { UldSimBusAccess(UldBusMmioWrite, Address, 8, Value); }

UINT64 ArchReadTsc() { return UldSimBusAccess(UldBusReadTsc, 0, 8, 0); }
// Passed on as an operation of its own, so the simulator sees each pause of a wait loop.
VOID ArchPause() { UldSimBusAccess(UldBusPause, 0, 0, 0); }
// Callers test the interrupt flag in this value, so it has to follow the two operations below.
UINT64 ArchReadFlags() { return UldSimBusAccess(UldBusReadFlags, 0, 8, 0); }
// Only the simulated flag is concerned; a real CLI would fault in an ordinary process.
VOID ArchDisableInterrupts() { UldSimBusAccess(UldBusCli, 0, 0, 0); }
VOID ArchEnableInterrupts() { UldSimBusAccess(UldBusSti, 0, 0, 0); }
