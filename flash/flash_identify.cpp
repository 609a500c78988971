// The flash descriptor built from a candidate, and the identification of
// memory-mapped parts by their command sequences.
#include "core/primitives.h"
#include "flash/flash_device.h"
#include "flash/flash_internal.h"
#include "flash/spi_controller.h"
#include "platform/platform_access.h"
#include "platform/runtime_registration.h"

// Stays set after a candidate fails its probe, so a non-NULL pointer does not mean that a part was
// identified.
FLASH_DEVICE_DESCRIPTOR *mFlashDescriptor;

namespace {
// One descriptor and one sub-record of each kind serve all candidates. Each conversion overwrites
// them, so nothing may rely on an earlier candidate's data once the next is tried.
constinit FLASH_DEVICE_DESCRIPTOR mDescriptor = {};
constinit FLASH_MAPPED_SUBRECORD mMappedSubRecord = {};
constinit FLASH_SPI_SUBRECORD mSpiSubRecord = {};

UINT32 Bit0(UINT8 Byte) { return Byte & 1u; }

// Only the lowest bit of each flag byte counts, while IdLength and Field21 keep three bits each.
// StatusWriteRequired 1, WriteGranularity64 1 and IdLength 3, with the rest 0, give 0x01 | 0x08 |
// 0x30 = 0x39.
UINT32 PackSpiFlags(const FLASH_SPI_ACCESS_RECORD &Record) {
  return FLASH_SPI_STATUS_WRITE_REQUIRED * Bit0(Record.StatusWriteRequired) | Bit0(Record.Flag17) << 1 |
         Bit0(Record.Flag18) << 2 | FLASH_SPI_WRITE_GRANULARITY_64 * Bit0(Record.WriteGranularity64) |
         (UINT32)(Record.IdLength & 7u) << FLASH_SPI_ID_LENGTH_SHIFT | (UINT32)(Record.Field21 & 7u) << 7 |
         FLASH_SPI_NO_PREFIX_STATUS_BITS * Bit0(Record.NoPrefixStatusBits);
}

UINT64 Target(const FLASH_MAPPED_SUBRECORD &Sub, MAPPED_TARGET Which) {
  switch (Which) {
    case MAPPED_TARGET::IdAddress:
      return Sub.IdAddress;
    case MAPPED_TARGET::CommandAddress1:
      return Sub.CommandAddress1;
    case MAPPED_TARGET::CommandAddress2:
      return Sub.CommandAddress2;
  }
  // Reached only with a value outside the three enumerators.
  return Sub.IdAddress;
}

// The type is checked before SubRecord is read: the pointer is untyped, and for a type 3 part it
// leads to an SPI sub-record, whose bytes would be taken for addresses to write to.
EFI_STATUS ProbeMapped(const FLASH_DEVICE_DESCRIPTOR *Descriptor, UINT32 Type, const MAPPED_SEQUENCE &Sequence) {
  if (Descriptor == nullptr || Descriptor->Type != Type || Descriptor->SubRecord == nullptr) {
    return EFI_UNSUPPORTED;
  }
  FLASH_MAPPED_SUBRECORD Sub;
  MemCopy(&Sub, Descriptor->SubRecord, sizeof(Sub));
  // The read-mode command at the end goes out whatever the word is.
  const UINT16 Word = RunMappedSequence(Sequence, Sub);
  // The high half of DeviceId is ignored: 0xABCD1234 is matched by a word of 0x1234.
  return Word == (UINT16)Descriptor->DeviceId ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
}  // namespace

// The word is held in a local, so the command that follows the read cannot disturb it. Barrier
// steps ignore Where and Value.
UINT16 RunMappedSequence(const MAPPED_SEQUENCE &Sequence, const FLASH_MAPPED_SUBRECORD &Sub) {
  UINT16 Word = 0;
  for (UINTN Index = 0; Index < Sequence.Count; Index++) {
    const MAPPED_STEP &Step = Sequence.Steps[Index];
    switch (Step.Kind) {
      case MAPPED_STEP_KIND::Command:
        MemWrite8((UINTN)Target(Sub, Step.Where), Step.Value);
        break;
      case MAPPED_STEP_KIND::ReadId:
        Word = MemRead16((UINTN)Target(Sub, Step.Where));
        break;
      case MAPPED_STEP_KIND::Barrier:
        AccessBarrier();
        break;
    }
  }
  return Word;
}

// Only exact powers of two in the range match. 0x80000 is met on the third pass and gives 3;
// 0x180000 or 0 matches nothing and gives 255.
UINT8 FlashSizeCode(UINT32 Size) {
  UINT32 Known = 0x20000;
  for (UINT8 Code = 1; Code <= 8; Code++, Known <<= 1) {
    if (Size == Known) {
      return Code;
    }
  }
  return 255;
}

// AccessRecord is read without a check, so it must point at 28 readable bytes for types 0 to 2 and
// at 40 for type 3.
EFI_STATUS ConvertFlashRecord(const FLASH_CANDIDATE *Candidate, FLASH_DEVICE_DESCRIPTOR *Descriptor) {
  if (Candidate == nullptr || Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const FLASH_PART_RECORD &Part = Candidate->Part;
  Descriptor->Type = Part.Type;
  Descriptor->DeviceId = Part.DeviceId;
  Descriptor->PartData = Part.PartData;
  Descriptor->BlockSize = Part.BlockSize;
  Descriptor->BlockCount = Part.BlockCount;
  Descriptor->Reserved = 0xFFFF;
  MemCopy(Descriptor->InfoBlockA, Candidate->InfoBlockA, FLASH_INFO_BLOCK_SIZE);
  MemCopy(Descriptor->InfoBlockB, Candidate->InfoBlockB, FLASH_INFO_BLOCK_SIZE);
  // 32-bit arithmetic, as the size code table expects.
  const UINT32 TotalSize = (UINT32)Part.BlockSize * Part.BlockCount * 256u;
  // BlockSize 16 and BlockCount 2048 make 0x800000 bytes, code 7. For a type 3 part with
  // FLASH_ID_ANY, SpiDecodeDensity may later replace the code.
  Descriptor->SizeCode = FlashSizeCode(TotalSize);

  if (Part.Type <= FlashNoIdentify) {
    // Skips the record's leading 4 bytes; the three addresses after them have the sub-record's
    // order and size, so one copy fills it.
    MemCopy(&mMappedSubRecord, Candidate->AccessRecord + offsetof(FLASH_MAPPED_ACCESS_RECORD, IdAddress),
            sizeof(mMappedSubRecord));
    Descriptor->SubRecord = &mMappedSubRecord;
    return EFI_SUCCESS;
  }
  if (Part.Type == FlashSpi) {
    FLASH_SPI_ACCESS_RECORD Record;
    MemCopy(&Record, Candidate->AccessRecord, sizeof(Record));
    // Copied field by field because the layouts differ: seven record bytes shrink into Flags, and
    // DeviceSize has no source in the record.
    MemCopy(mSpiSubRecord.OpcodeMenu, Record.OpcodeMenu, sizeof(Record.OpcodeMenu));
    mSpiSubRecord.OpcodeTypes = Record.OpcodeTypes;
    mSpiSubRecord.PrefixOpcodes = Record.PrefixOpcodes;
    mSpiSubRecord.Flags = PackSpiFlags(Record);
    MemCopy(mSpiSubRecord.Carried, Record.Carried, sizeof(Record.Carried));
    mSpiSubRecord.DeviceSize = TotalSize;
    mSpiSubRecord.EraseBlockSize = Record.EraseBlockSize;
    mSpiSubRecord.Carried36 = Record.Carried36;
    Descriptor->SubRecord = &mSpiSubRecord;
    return EFI_SUCCESS;
  }
  return EFI_DEVICE_ERROR;
}

// Keeps the pointer, not a copy, so the descriptor must outlive its use here.
EFI_STATUS SetFlashDescriptor(FLASH_DEVICE_DESCRIPTOR *Descriptor) {
  if (Descriptor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mFlashDescriptor = Descriptor;
  return EFI_SUCCESS;
}

// The order matters: ProbeFlashDevice takes no argument and sees only what has been converted and
// published before it.
EFI_STATUS IdentifyFlashCandidate(FLASH_CANDIDATE *Candidate) {
  ConvertFlashRecord(Candidate, &mDescriptor);
  SetFlashDescriptor(&mDescriptor);
  return ProbeFlashDevice();
}

EFI_STATUS ProbeFlashDevice() {
  if (mFlashDescriptor == nullptr) {
    return EFI_UNSUPPORTED;
  }
  switch (mFlashDescriptor->Type) {
    case FlashMappedUnlockId:
      return ProbeUnlockIdMapped(mFlashDescriptor);
    case FlashMappedReadId:
      return ProbeReadIdMapped(mFlashDescriptor);
    case FlashSpi:
      // More than a probe: it programs the SPI controller and may change the descriptor and its
      // sub-record.
      return SpiControllerSetup(mFlashDescriptor);
    // FlashNoIdentify ends here too, so TryFlashCandidate rejects such a candidate although its
    // record converts.
    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS ProbeUnlockIdMapped(const FLASH_DEVICE_DESCRIPTOR *Descriptor) {
  return ProbeMapped(Descriptor, FlashMappedUnlockId, UNLOCK_ID_SEQUENCE);
}

// Every step of this sequence targets IdAddress, so the two command addresses play no part for
// this type.
EFI_STATUS ProbeReadIdMapped(const FLASH_DEVICE_DESCRIPTOR *Descriptor) {
  return ProbeMapped(Descriptor, FlashMappedReadId, READ_ID_SEQUENCE);
}

// Registered while still NULL, so whatever it holds at the switch to virtual
// addressing is converted.
EFI_STATUS FlashDescriptorPointerInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RegisterRuntimeAddress(&mFlashDescriptor);
  return EFI_SUCCESS;
}

EFI_STATUS FlashDescriptorPointerFini(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  UnregisterRuntimeAddress(&mFlashDescriptor);
  return EFI_SUCCESS;
}
