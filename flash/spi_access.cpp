// Where the SPI registers and the flash window are, and what keeps them
// usable after the switch to virtual addressing.
#include "flash/spi_access.h"

#include "core/driver_globals.h"
#include "flash/spi_registers.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
#include "platform/runtime_registration.h"
#include "platform/service_tables.h"
#include "platform/smm_context.h"

UINT64 mSpiBase;
UINT64 mFlashBase;
EFI_EVENT mExitBootServicesEvent;
BOOLEAN mAfterExitBootServices;

namespace {
constexpr EFI_GUID EXIT_BOOT_SERVICES_GROUP =
    EFI_GUID_INIT(0x27ABF055, 0xB1B8, 0x4C26, 0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF);
constexpr hw::PCI_MMIO_WINDOW LPC_MMIO = {(UINTN)PCI_EXPRESS_BASE_ADDRESS, lpc::LPC_BRIDGE};
}  // namespace

UINT32 ReadRcbaBase() {
  // Only the enable bit is masked off.
  return LPC_MMIO.Read<lpc::RCBA>() & ~(UINT32)lpc::RCBA::EN::MASK;
}

BOOLEAN RcbaDecodes() {
  const UINT32 Rcba = LPC_MMIO.Read<lpc::RCBA>();
  return lpc::RCBA::EN::Get(Rcba) != 0 && lpc::RCBA::BA::Get(Rcba) != 0 ? TRUE : FALSE;
}

BOOLEAN IsInSmm() { return RunningInSmm(); }

namespace {
// Adds EFI_MEMORY_RUNTIME to the attributes each piece of the range already
// has. RUNTIME alone would, under the PI rule, drop the cache type, and the
// OS's memory map would then give the registers none.
//   EFI_SUCCESS  every piece of the range carries RUNTIME
//   other        the first failing GetMemorySpaceDescriptor or
//                SetMemorySpaceAttributes; earlier pieces stay marked
EFI_STATUS AddRuntimeAttribute(UINT64 Base, UINT64 Length) {
  const UINT64 End = Base + Length;
  for (UINT64 At = Base; At < End;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
    EFI_STATUS Status = mDxeServices->GetMemorySpaceDescriptor(At, &Descriptor);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A descriptor that does not hold At would never let the walk move on.
    if (Descriptor.BaseAddress > At || Descriptor.Length <= At - Descriptor.BaseAddress) {
      return EFI_NOT_FOUND;
    }
    const UINT64 Left = Descriptor.Length - (At - Descriptor.BaseAddress);
    const UINT64 Piece = Left < End - At ? Left : End - At;
    Status = mDxeServices->SetMemorySpaceAttributes(At, Piece, Descriptor.Attributes | EFI_MEMORY_RUNTIME);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    At += Piece;
  }
  return EFI_SUCCESS;
}
}  // namespace

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context) { mAfterExitBootServices = TRUE; }

BOOLEAN IsAfterExitBootServices() { return mAfterExitBootServices; }

EFI_STATUS SpiRuntimeSetup() {
  if (!IsInSmm()) {
    mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, nullptr, &EXIT_BOOT_SERVICES_GROUP,
                                 &mExitBootServicesEvent);
  }
  // No DXE services table (step 6 found none): nothing to call.
  if (mDxeServices == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // No block decoded: nothing to map, and at a base of 0 the range is RAM.
  if (!RcbaDecodes()) {
    return EFI_NOT_FOUND;
  }
  // The whole root complex block, SPI registers included, gets a virtual
  // mapping at runtime.
  return AddRuntimeAttribute(ReadRcbaBase(), RCBA_WINDOW_SIZE);
}

EFI_STATUS SpiAccessInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSpiBase = (UINT32)(ReadRcbaBase() + spi::SPI_BLOCK_OFFSET);
  mFlashBase = FLASH_MAPPED_WINDOW_BASE;
  SpiRuntimeSetup();
  RegisterRuntimeAddress(&mFlashBase);
  RegisterRuntimeAddress(&mSpiBase);
  return EFI_SUCCESS;
}

EFI_STATUS SpiAccessFini(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (mExitBootServicesEvent != nullptr) {
    mBootServices->CloseEvent(mExitBootServicesEvent);
    mExitBootServicesEvent = nullptr;
  }
  UnregisterRuntimeAddress(&mFlashBase);
  UnregisterRuntimeAddress(&mSpiBase);
  return EFI_SUCCESS;
}
