// The PCH SPI controller behind RCBA + 0x3800.
#include "flash/spi_controller.h"

#include "bootscript/boot_script.h"
#include "core/primitives.h"
#include "flash/spi_access.h"
#include "flash/spi_registers.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
#include "platform/platform_access.h"
#include "platform/poll.h"

SPI_LAYOUT mSpiLayout;

namespace {
using namespace spi;

hw::MMIO_WINDOW Spi() { return hw::MMIO_WINDOW{(UINTN)mSpiBase}; }

template <typename R>
typename R::TYPE Read() {
  return Spi().Read<R>();
}
template <typename R>
VOID Write(typename R::TYPE Value) {
  Spi().Write<R>(Value);
}
// A field's value at its bits.
template <typename F>
constexpr UINT32 Place(UINT32 Value) {
  return (UINT32)F::Of(Value).Bits;
}

constexpr hw::PCI_MMIO_WINDOW LPC_MMIO = {(UINTN)PCI_EXPRESS_BASE_ADDRESS, lpc::LPC_BRIDGE};

UINT32 DensityOf(UINT32 Nibble, BOOLEAN *Known) {
  if (Nibble > 7) {
    *Known = FALSE;
    return 0;
  }
  return 0x80000u << Nibble;
}

UINT32 EraseSizeCode(UINT32 EraseBlockSize) {
  switch (EraseBlockSize) {
    case 256:
      return 0;
    case 4096:
      return 1;
    case 65536:
      return 3;
    default:
      return 0;
  }
}

VOID RangeFromBfpr(UINT64 *Base, UINT64 *Limit) {
  const UINT32 Bfpr = Read<BFPR>();
  const UINT64 RegionBase = (UINT64)BFPR::PRB::Get(Bfpr) << 12;
  const UINT64 RegionLimit = (UINT64)BFPR::PRL::Get(Bfpr) << 12;
  if (RegionBase < RegionLimit) {
    *Base = RegionBase;
    *Limit = RegionLimit | 0xFFF;
  }
}
}  // namespace

EFI_STATUS SpiWaitIdleAndClear(BOOLEAN Hardware) {
  if (Hardware) {
    if (PollUntil([] { return HSFS::SCIP::Get(Read<HSFS>()) == 0; }) == EFI_TIMEOUT) {
      return EFI_TIMEOUT;
    }
    // FDONE, FCERR and AEL are write-one-to-clear; the other bits go back as read.
    Write<HSFS>((UINT16)(Read<HSFS>() | HSFS::W1C));
    return EFI_SUCCESS;
  }
  UINT8 Status = 0;
  if (PollUntil([&Status] { return SSFS::SCIP::Get(Status = Read<SSFS>()) == 0; }) == EFI_TIMEOUT) {
    return EFI_TIMEOUT;
  }
  // CDS, FCERR and AEL are write-one-to-clear.
  Write<SSFS>((UINT8)(Status | SSFS::W1C));
  return EFI_SUCCESS;
}

EFI_STATUS SpiWaitCycleDone(BOOLEAN Hardware) {
  if (Hardware) {
    UINT16 Status = 0;
    if (PollUntil([&Status] {
          Status = Read<HSFS>();
          return (Status & (HSFS::FDONE::MASK | HSFS::FCERR::MASK)) != 0;
        }) == EFI_TIMEOUT) {
      return EFI_TIMEOUT;
    }
    // Clears FDONE, FCERR and AEL (write-one-to-clear).
    Write<HSFS>((UINT16)(Status | HSFS::W1C));
    return (Status & (HSFS::FCERR::MASK | HSFS::AEL::MASK)) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  UINT8 Status = 0;
  if (PollUntil([&Status] {
        Status = Read<SSFS>();
        return (Status & (SSFS::CDS::MASK | SSFS::FCERR::MASK)) != 0;
      }) == EFI_TIMEOUT) {
    return EFI_TIMEOUT;
  }
  // Clears CDS, FCERR and AEL (write-one-to-clear).
  Write<SSFS>((UINT8)(Status | SSFS::W1C));
  return (Status & (SSFS::FCERR::MASK | SSFS::AEL::MASK)) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS SpiStartCycle(BOOLEAN Hardware, UINT32 Address, UINT8 CountField, UINT8 CycleField, BOOLEAN UsePrefix1,
                         BOOLEAN Atomic, BOOLEAN DataCycle) {
  if (SpiWaitIdleAndClear(Hardware) == EFI_TIMEOUT) {
    return EFI_TIMEOUT;
  }
  Write<FADDR>(Address);
  if (Hardware) {
    // Three separate read-modify-writes, FGO last, so the cycle starts only
    // once count and type are in place.
    Spi().Update<HSFC>(hw::Values(HSFC::FDBC::Of(CountField)));
    Spi().Update<HSFC>(hw::Values(HSFC::FCYCLE::Of(CycleField)));
    Spi().Update<HSFC>(hw::Values(HSFC::FGO::Of(1)));
  } else {
    UINT32 Value = (UINT32)CountField << SSFC::DBC::LOW | (UINT32)CycleField << SSFC::COP::LOW | SSFC::SCGO::MASK;
    Value |= UsePrefix1 ? SSFC::SPOP::MASK : 0;
    Value |= Atomic ? SSFC::ACS::MASK : 0;
    Value |= DataCycle ? SSFC::DS::MASK : 0;
    // One 16-bit write; the fields are not masked to their width, so a
    // count above 0x3F would spill into DS and SME (the caller keeps it in range).
    Write<SSFC>((UINT16)((Read<SSFC>() & SSFC::KEPT) | Value));
  }
  return SpiWaitCycleDone(Hardware);
}

EFI_STATUS SpiGetComponentCount(UINT8 *Count) {
  if (HSFS_DWORD::FDV::Get(Read<HSFS_DWORD>()) == 0) {
    return EFI_UNSUPPORTED;
  }
  Write<FDOC>(FDOC_FLMAP0);
  *Count = (UINT8)(FLMAP0_NC::Get(Read<FDOD>()) + 1);
  return EFI_SUCCESS;
}

EFI_STATUS SpiDecodeDensity(UINT8 Count, FLASH_DEVICE_DESCRIPTOR *Descriptor, FLASH_SPI_SUBRECORD *Sub) {
  Write<FDOC>(FDOC_FLCOMP);
  const UINT32 Flcomp = Read<FDOD>() & 0xFF;
  BOOLEAN Known = TRUE;
  const UINT32 Component1 = DensityOf(FLCOMP_C1DEN::Get(Flcomp), &Known);
  const UINT32 Component2 = Count == 2 ? DensityOf(FLCOMP_C2DEN::Get(Flcomp), &Known) : 0;
  mSpiLayout.TotalSize = Component1 + Component2;
  if (Descriptor->DeviceId == FLASH_ID_ANY) {
    Sub->DeviceSize = Component1;
    Descriptor->SizeCode = FlashSizeCode(Component1);
    // Without a block size there is no block count to compute.
    const UINT32 BlockBytes = (UINT32)Descriptor->BlockSize * 256u;
    Descriptor->BlockCount = BlockBytes != 0 ? (UINT16)(Component1 / BlockBytes) : 0;
  }
  return Known ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

UINT32 SpiVsccValue(const FLASH_SPI_SUBRECORD &Sub) {
  UINT32 Vscc = Place<LVSCC::EO>(Sub.OpcodeMenu[1]) | Place<LVSCC::BES>(EraseSizeCode(Sub.EraseBlockSize));
  Vscc |= (Sub.Flags & FLASH_SPI_WRITE_GRANULARITY_64) != 0 ? LVSCC::WG::MASK : 0;
  Vscc |= (Sub.Flags & FLASH_SPI_STATUS_WRITE_REQUIRED) != 0 ? LVSCC::WSR::MASK : 0;
  if ((Sub.Flags & FLASH_SPI_NO_PREFIX_STATUS_BITS) == 0) {
    const UINT8 Prefix0 = (UINT8)PREOP::PREOP0::Get(Sub.PrefixOpcodes);
    const UINT8 Prefix1 = (UINT8)PREOP::PREOP1::Get(Sub.PrefixOpcodes);
    if (Prefix0 == OPCODE_WRITE_ENABLE || Prefix1 == OPCODE_WRITE_ENABLE) {
      Vscc |= LVSCC::WEWS::MASK;
    } else if (Prefix0 == OPCODE_ENABLE_STATUS_WRITE || Prefix1 == OPCODE_ENABLE_STATUS_WRITE) {
      Vscc |= LVSCC::WSR::MASK;
    }
  }
  return Vscc;
}

EFI_STATUS SpiControllerSetup(FLASH_DEVICE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr || Descriptor->SubRecord == nullptr) {
    return EFI_UNSUPPORTED;
  }
  FLASH_SPI_SUBRECORD *Sub = (FLASH_SPI_SUBRECORD *)Descriptor->SubRecord;

  // The identification opcode's slot holds the opcode menu's fourth byte as 0.
  Write<OPMENU_LOW>(ReadU32(&Sub->OpcodeMenu[0]) & 0x00FFFFFFu);
  Write<OPMENU_HIGH>(ReadU32(&Sub->OpcodeMenu[4]));
  Write<OPTYPE>(Sub->OpcodeTypes);
  Write<PREOP>(Sub->PrefixOpcodes);
  const UINT32 Vscc = SpiVsccValue(*Sub);
  Write<LVSCC>(Vscc);
  Write<UVSCC>(Vscc);

  if (Descriptor->DeviceId != FLASH_ID_ANY) {
    const UINT8 IdLength = (UINT8)((Sub->Flags >> FLASH_SPI_ID_LENGTH_SHIFT) & 7u);
    // No byte count of 0: the count field would wrap to 0xFF.
    if (IdLength == 0) {
      return EFI_UNSUPPORTED;
    }
    Write<FDATA0>(0);
    // FCERR or AEL alone do not fail the part; the identification bytes decide.
    if (SpiStartCycle(FALSE, 0, (UINT8)(IdLength - 1), 0, FALSE, TRUE, TRUE) == EFI_TIMEOUT) {
      return EFI_TIMEOUT;
    }
    if (Read<FDATA0>() != Descriptor->DeviceId) {
      return EFI_UNSUPPORTED;
    }
  }

  if (!IsAfterExitBootServices()) {
    // SRC 00: no prefetching and no caching of flash reads; the other bits kept.
    LPC_MMIO.Update<lpc::BIOS_CNTL>(hw::Values(lpc::BIOS_CNTL::SRC::Of(0)));
  }
  MemCopy(&mSpiLayout.SubRecordCopy, Sub, sizeof(*Sub));
  UINT8 Count = 0;
  if (SpiGetComponentCount(&Count) == EFI_SUCCESS) {
    SpiDecodeDensity(Count, Descriptor, Sub);
  }
  mSpiLayout.RangeABase = 0;
  mSpiLayout.RangeALimit = (UINT32)(mSpiLayout.TotalSize - 1);
  mSpiLayout.RangeBBase = 0;
  mSpiLayout.RangeBLimit = (UINT32)(mSpiLayout.TotalSize - 1);
  if (HSFS::FDV::Get(Read<HSFS>()) != 0) {
    mSpiLayout.DescriptorMode = TRUE;
    Write<FDOC>(FDOC_FLMSTR1);
    if (FLMSTR1_WRITE_LOW::Get(Read<FDOD>()) == 0) {
      RangeFromBfpr(&mSpiLayout.RangeABase, &mSpiLayout.RangeALimit);
    }
    RangeFromBfpr(&mSpiLayout.RangeBBase, &mSpiLayout.RangeBLimit);
  } else {
    mSpiLayout.DescriptorMode = FALSE;
  }

  // Each entry holds the register's content now, read through the seam; RCBA
  // is read afresh for every entry.
  for (UINT32 Offset : SPI_BOOT_SCRIPT_OFFSETS) {
    const UINT32 Address = ReadRcbaBase() + Offset;
    const UINT32 Value = MemRead32(Address);
    RecordMemoryWrite(EfiBootScriptWidthUint32, Address, 1, &Value);
  }
  return EFI_SUCCESS;
}
