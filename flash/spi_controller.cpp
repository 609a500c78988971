// The PCH SPI controller behind RCBA + 0x3800.
#include "flash/spi_controller.h"

#include "bootscript/boot_script.h"
#include "core/driver_globals.h"
#include "core/primitives.h"
#include "flash/spi_access.h"
#include "flash/spi_registers.h"
#include "platform/board_config.h"
#include "platform/lpc_registers.h"
#include "platform/platform_access.h"
#include "platform/poll.h"
#include "platform/tsc_frequency.h"

SPI_LAYOUT mSpiLayout;
BOOLEAN mSpiTimedOut;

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

constexpr EFI_GUID kTscFrequencyGuid = TSC_FREQUENCY_TABLE_GUID;

// The controller registers a failed candidate puts back as it found them.
struct SPI_PROGRAMMED {
  UINT32 OpmenuLow;
  UINT32 OpmenuHigh;
  UINT16 Optype;
  UINT16 Preop;
  UINT32 Lvscc;
  UINT32 Uvscc;
};

SPI_PROGRAMMED ReadProgrammed() {
  return SPI_PROGRAMMED{Read<OPMENU_LOW>(), Read<OPMENU_HIGH>(), Read<OPTYPE>(),
                        Read<PREOP>(),      Read<LVSCC>(),       Read<UVSCC>()};
}

VOID WriteProgrammed(const SPI_PROGRAMMED &Values) {
  Write<OPMENU_LOW>(Values.OpmenuLow);
  Write<OPMENU_HIGH>(Values.OpmenuHigh);
  Write<OPTYPE>(Values.Optype);
  Write<PREOP>(Values.Preop);
  Write<LVSCC>(Values.Lvscc);
  Write<UVSCC>(Values.Uvscc);
}

// The menu slot the set-up leaves 0 (byte 3 of OPMENU_LOW) carries the
// status read and the write disable around the identification, each for one
// cycle; the slot and OPTYPE then go back to the set-up's values.
//   EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_TIMEOUT  the cycle's status
//   EFI_ACCESS_DENIED  the menu is locked down and kept its own opcode: nothing sent
constexpr UINT8 SCRATCH_SLOT = 3;
EFI_STATUS ScratchCycle(const SPI_PROGRAMMED &Set, UINT8 Opcode, UINT16 Type, BOOLEAN ReadsByte, UINT8 *Byte) {
  const UINT32 Shift = SCRATCH_SLOT * 8;
  const UINT32 Menu = (Set.OpmenuLow & ~(0xFFu << Shift)) | (UINT32)Opcode << Shift;
  const UINT32 TypeShift = SCRATCH_SLOT * OPTYPE_SLOT_BITS;
  const UINT16 Types = (UINT16)((Set.Optype & ~(OPTYPE_SLOT_MASK << TypeShift)) | Type << TypeShift);
  Write<OPMENU_LOW>(Menu);
  Write<OPTYPE>(Types);
  EFI_STATUS Status = EFI_ACCESS_DENIED;
  if (Read<OPMENU_LOW>() == Menu && Read<OPTYPE>() == Types) {
    Status = SpiStartCycle(FALSE, 0, 0, SCRATCH_SLOT, FALSE, FALSE, ReadsByte);
    if (ReadsByte && Status == EFI_SUCCESS) {
      *Byte = (UINT8)Read<FDATA0>();
    }
  }
  Write<OPMENU_LOW>(Set.OpmenuLow);
  Write<OPTYPE>(Set.Optype);
  return Status;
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

UINT64 SpiWaitBudget() {
  VOID *Table = nullptr;
  if (mSystemTable == nullptr || FindConfigurationTable(&kTscFrequencyGuid, &Table) != EFI_SUCCESS ||
      Table == nullptr) {
    return SPI_WAIT_UNCALIBRATED_TSC_TICKS;
  }
  const UINT64 Ticks = ReadU64(Table) / 1000 * SPI_WAIT_MS;
  if (Ticks < SPI_WAIT_MIN_TSC_TICKS) {
    return SPI_WAIT_MIN_TSC_TICKS;
  }
  return Ticks > POLL_BUDGET_TSC_TICKS ? POLL_BUDGET_TSC_TICKS : Ticks;
}

EFI_STATUS SpiWaitIdleAndClear(BOOLEAN Hardware) {
  // A controller that did not answer once is not waited on again.
  if (mSpiTimedOut) {
    return EFI_TIMEOUT;
  }
  if (Hardware) {
    if (PollUntil([] { return HSFS::SCIP::Get(Read<HSFS>()) == 0; }, SpiWaitBudget()) == EFI_TIMEOUT) {
      mSpiTimedOut = TRUE;
      return EFI_TIMEOUT;
    }
    // FDONE, FCERR and AEL are write-one-to-clear; the other bits go back as read.
    Write<HSFS>((UINT16)(Read<HSFS>() | HSFS::W1C));
    return EFI_SUCCESS;
  }
  UINT8 Status = 0;
  if (PollUntil([&Status] { return SSFS::SCIP::Get(Status = Read<SSFS>()) == 0; }, SpiWaitBudget()) == EFI_TIMEOUT) {
    mSpiTimedOut = TRUE;
    return EFI_TIMEOUT;
  }
  // CDS, FCERR and AEL are write-one-to-clear.
  Write<SSFS>((UINT8)(Status | SSFS::W1C));
  return EFI_SUCCESS;
}

EFI_STATUS SpiWaitCycleDone(BOOLEAN Hardware) {
  if (mSpiTimedOut) {
    return EFI_TIMEOUT;
  }
  if (Hardware) {
    UINT16 Status = 0;
    if (PollUntil(
            [&Status] {
              Status = Read<HSFS>();
              return (Status & (HSFS::FDONE::MASK | HSFS::FCERR::MASK)) != 0;
            },
            SpiWaitBudget()) == EFI_TIMEOUT) {
      mSpiTimedOut = TRUE;
      return EFI_TIMEOUT;
    }
    // Clears FDONE, FCERR and AEL (write-one-to-clear).
    Write<HSFS>((UINT16)(Status | HSFS::W1C));
    return (Status & (HSFS::FCERR::MASK | HSFS::AEL::MASK)) != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  UINT8 Status = 0;
  if (PollUntil(
          [&Status] {
            Status = Read<SSFS>();
            return (Status & (SSFS::CDS::MASK | SSFS::FCERR::MASK)) != 0;
          },
          SpiWaitBudget()) == EFI_TIMEOUT) {
    mSpiTimedOut = TRUE;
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
  // Without a decoded root-complex block there is no controller: its
  // offsets would land in RAM (RCBA 0) or nowhere.
  if (!RcbaDecodes()) {
    return EFI_NOT_FOUND;
  }
  FLASH_SPI_SUBRECORD *Sub = (FLASH_SPI_SUBRECORD *)Descriptor->SubRecord;

  // The platform's own flash access uses these registers too: a candidate
  // that fails leaves them as it found them.
  const SPI_PROGRAMMED Found = ReadProgrammed();
  // The identification opcode's slot holds the opcode menu's fourth byte as 0.
  const UINT32 Vscc = SpiVsccValue(*Sub);
  const SPI_PROGRAMMED Set = {ReadU32(&Sub->OpcodeMenu[0]) & 0x00FFFFFFu,
                              ReadU32(&Sub->OpcodeMenu[4]),
                              Sub->OpcodeTypes,
                              Sub->PrefixOpcodes,
                              Vscc,
                              Vscc};
  WriteProgrammed(Set);

  if (Descriptor->DeviceId != FLASH_ID_ANY) {
    const UINT8 IdLength = (UINT8)((Sub->Flags >> FLASH_SPI_ID_LENGTH_SHIFT) & 7u);
    // No byte count of 0: the count field would wrap to 0xFF.
    if (IdLength == 0) {
      WriteProgrammed(Found);
      return EFI_UNSUPPORTED;
    }
    // The atomic identification sends the write-enable prefix; the latch is
    // read first so that it can be cleared again when it was clear. A status
    // the cycle could not read (an error, a locked menu) counts as clear: a
    // latch left clear cannot let a stray program through, one left set can.
    UINT8 PartStatus = 0;
    const EFI_STATUS StatusRead = ScratchCycle(Set, OPCODE_READ_STATUS, OPTYPE_READ_NO_ADDRESS, TRUE, &PartStatus);
    if (StatusRead == EFI_TIMEOUT) {
      WriteProgrammed(Found);
      return EFI_TIMEOUT;
    }
    const BOOLEAN LatchWasSet = StatusRead == EFI_SUCCESS && PART_STATUS_WEL::Get(PartStatus) != 0;
    Write<FDATA0>(0);
    // FCERR or AEL alone do not fail the part; the identification bytes decide.
    if (SpiStartCycle(FALSE, 0, (UINT8)(IdLength - 1), 0, FALSE, TRUE, TRUE) == EFI_TIMEOUT) {
      WriteProgrammed(Found);
      return EFI_TIMEOUT;
    }
    const UINT32 Id = Read<FDATA0>();
    if (!LatchWasSet) {
      ScratchCycle(Set, OPCODE_WRITE_DISABLE, OPTYPE_WRITE_NO_ADDRESS, FALSE, nullptr);
    }
    if (Id != Descriptor->DeviceId) {
      WriteProgrammed(Found);
      return EFI_UNSUPPORTED;
    }
  }

  if (!IsAfterExitBootServices()) {
    // SRC 00, the reset value: flash reads cached, no prefetching; the other
    // bits kept.
    LPC_MMIO.Update<lpc::BIOS_CNTL>(hw::Values(lpc::BIOS_CNTL::SRC::Of(lpc::BIOS_CNTL::SRC_CACHE_NO_PREFETCH)));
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
  if (HSFS_DWORD::FDV::Get(Read<HSFS_DWORD>()) != 0) {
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
