// Board descriptions: the JSON files of boards/ (boards/README.md,
// boards/board.schema.json), read and checked in full before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/info_block.h"
#include "uefi/uefi.h"

namespace boardsim {

struct VolumeFile {
  std::string Path;  // absolute on the volume, "\" separated
  std::vector<uint8_t> Bytes;
};

struct VolumeDescription {
  bool Marked = true;        // carries the update vendor node
  uint8_t PciDevice = 0x1D;  // the PCI device of its device path
  std::optional<EFI_STATUS> OpenVolumeStatus;
  bool ReadOnly = false;
  std::optional<uint64_t> Capacity;
  std::vector<VolumeFile> Files;
};

// The hardware part of a board. Every member is optional: a member left out
// takes the stock board's value. Which of them this build can simulate is
// decided in hardware.cpp.
struct LpcDescription {
  std::optional<bool> AcpiDecode;
  std::optional<uint16_t> PmBase;
  std::optional<uint32_t> Rcba;
  std::optional<uint8_t> BiosCntl;
};

struct FlashDescriptorDescription {
  unsigned Components = 1;            // 1 or 2
  std::vector<uint8_t> DensityCodes;  // one per component: 0 (512 KiB) .. 7 (64 MiB), other values kept as given
  std::optional<uint32_t> Bfpr;       // BIOS region register, when given
};

struct SpiPartDescription {
  std::vector<uint8_t> JedecId;  // the bytes it answers to 0x9F, first byte first
  uint64_t Size = 0;
};

struct SpiDescription {
  std::optional<bool> Descriptor;  // false: no valid flash descriptor (FDV clear)
  std::optional<FlashDescriptorDescription> DescriptorFields;
  std::optional<bool> NeverIdle;  // SCIP stays set
  std::optional<std::vector<SpiPartDescription>> Parts;
};

struct MappedPartDescription {
  uint64_t IdAddress = 0;
  uint16_t DeviceId = 0;
  bool Unlock = true;  // answers only after the 0xAA/0x55 unlock
};

struct PcdCandidate {
  uint32_t Token = 0;
  std::vector<uint8_t> PartRecord;    // 16 bytes
  std::vector<uint8_t> AccessRecord;  // 28 (memory-mapped) or 40 (SPI) bytes
  std::vector<uint8_t> InfoA, InfoB;  // up to 32 bytes each
};

struct PcdDescription {
  std::optional<uint32_t> SelectedToken;
  std::optional<std::vector<PcdCandidate>> Candidates;
};

struct HardwareDescription {
  std::optional<LpcDescription> Lpc;
  std::optional<uint64_t> TscHz;
  std::optional<bool> PmTimerRunning;
  std::optional<SpiDescription> Spi;
  std::optional<std::vector<MappedPartDescription>> MappedParts;
  std::optional<PcdDescription> Pcd;
  std::optional<bool> SmmPresent;
};

// What the board expects of the driver; a run that differs exits 1.
// Left out, a field is not checked, except s3 below.
struct Expectations {
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  std::optional<uint32_t> SelectedToken;  // PcdFlashSelectedToken after the load
  std::optional<bool> TscTable;           // the TSC frequency table is published
  // SetVirtualAddressMap: how many registered pointers the conversion leaves
  // unconverted.
  std::optional<unsigned> PointersNotConverted;
  // The s3 phase: a boot script is replayed and puts the registers back
  // (Replayed, the default on a board with SMM) or none is found (None, the
  // only outcome without SMM).
  enum class S3 { Replayed, None };
  std::optional<S3> S3Resume;
  std::optional<std::vector<std::string>> LockBoxes;  // the boxes saved at the end, by name, in any order
  std::vector<std::pair<std::string, bool>> Files;    // a path on the volumes, present or absent at the end
};

struct BoardDescription {
  std::string Name = "stock";
  std::string Description;
  std::string Source;  // the file it came from, as given; empty for the built-in board
  std::u16string Vendor = u"ULD Simulated Firmware";
  UINT32 FirmwareRevision = 0x00010000;
  UINT32 UefiRevision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bool Hii = true;
  sim::InfoBlockFields InfoFields;
  std::optional<std::vector<uint8_t>> InfoBlockRaw;       // replaces InfoFields when present
  std::optional<std::vector<VolumeDescription>> Volumes;  // absent: one marked volume
  HardwareDescription Hardware;
  Expectations Expect;
};

// Reads and checks a board file. Paths inside it (raw information block,
// volume file contents) are relative to the file's directory.
// On failure returns std::nullopt with Error naming the file and the field.
std::optional<BoardDescription> LoadBoardFile(const std::string &Path, std::string &Error);
// The same from text; BaseDir resolves the relative paths.
std::optional<BoardDescription> ParseBoard(const std::string &Text, const std::string &Source,
                                           const std::string &BaseDir, std::string &Error);

// The text of --board help: the boards of the source tree's boards/
// directory (BoardsDir, when it exists) and where their schema is.
std::string BoardHelp(const std::string &BoardsDir);

}  // namespace boardsim
