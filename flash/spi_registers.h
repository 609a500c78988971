// The PCH SPI controller's registers, as offsets from the SPI block at
// RCBA + 0x3800, in the typed-register style of platform/registers.h.
// Write-one-to-clear bits are listed per register in W1C.
#pragma once

#include "platform/registers.h"

namespace spi {

using hw::Field;
using hw::FieldsFit;
using hw::Register;

// BIOS flash primary region, in 4 KiB units.
struct BFPR : Register<UINT32, 0x00> {
  using PRB = Field<14, 0>;   // base
  using PRL = Field<30, 16>;  // limit
};
static_assert(FieldsFit<BFPR, BFPR::PRB, BFPR::PRL>());

// Hardware sequencing flash status.
struct HSFS : Register<UINT16, 0x04> {
  using FDONE = Field<0, 0>;
  using FCERR = Field<1, 1>;
  using AEL = Field<2, 2>;
  using SCIP = Field<5, 5>;
  using FDV = Field<14, 14>;
  static constexpr UINT16 W1C = FDONE::MASK | FCERR::MASK | AEL::MASK;
};
static_assert(FieldsFit<HSFS, HSFS::FDONE, HSFS::FCERR, HSFS::AEL, HSFS::SCIP, HSFS::FDV>());

// HSFS read as the dword it begins, for the descriptor-valid test.
struct HSFS_DWORD : Register<UINT32, 0x04> {
  using FDV = Field<14, 14>;
};

// Hardware sequencing flash control.
struct HSFC : Register<UINT16, 0x06> {
  using FGO = Field<0, 0>;     // self-clearing
  using FCYCLE = Field<2, 1>;  // 0 read, 2 write, 3 erase
  using FDBC = Field<13, 8>;   // byte count minus one
};
static_assert(FieldsFit<HSFC, HSFC::FGO, HSFC::FCYCLE, HSFC::FDBC>());

struct FADDR : Register<UINT32, 0x08> {
  using FLA = Field<24, 0>;
};
struct FDATA0 : Register<UINT32, 0x10> {};

// Software sequencing status.
struct SSFS : Register<UINT8, 0x90> {
  using SCIP = Field<0, 0>;
  using CDS = Field<2, 2>;
  using FCERR = Field<3, 3>;
  using AEL = Field<4, 4>;
  static constexpr UINT8 W1C = CDS::MASK | FCERR::MASK | AEL::MASK;
};
static_assert(FieldsFit<SSFS, SSFS::SCIP, SSFS::CDS, SSFS::FCERR, SSFS::AEL>());

// Software sequencing control, its low 16 bits. The hardware places it at
// the odd offset 0x91, right after SSFS in the same dword; the access is
// misaligned by design.
struct SSFC : Register<UINT16, 0x91> {
  using SCGO = Field<1, 1>;  // self-clearing
  using ACS = Field<2, 2>;   // atomic cycle: prefix, then opcode
  using SPOP = Field<3, 3>;  // prefix opcode 1 instead of 0
  using COP = Field<6, 4>;   // index into OPMENU
  using DBC = Field<13, 8>;  // data byte count minus one
  using DS = Field<14, 14>;  // data cycle
  using SME = Field<15, 15>;
  // Bits a cycle start keeps from the old value: SME, reserved bit 7 and
  // bits 1:0.
  static constexpr UINT16 KEPT = SME::MASK | (1u << 7) | SCGO::MASK | 1u;
};
static_assert(FieldsFit<SSFC, SSFC::SCGO, SSFC::ACS, SSFC::SPOP, SSFC::COP, SSFC::DBC, SSFC::DS, SSFC::SME>());

struct PREOP : Register<UINT16, 0x94> {
  using PREOP0 = Field<7, 0>;
  using PREOP1 = Field<15, 8>;
};
// Two bits per menu slot: bit 1 an address phase, bit 0 a write.
struct OPTYPE : Register<UINT16, 0x96> {};
inline constexpr UINT16 OPTYPE_READ_NO_ADDRESS = 0;
inline constexpr UINT16 OPTYPE_WRITE_NO_ADDRESS = 1;
inline constexpr UINT32 OPTYPE_SLOT_BITS = 2;
inline constexpr UINT16 OPTYPE_SLOT_MASK = 3;
// Opcodes 0 to 3 and 4 to 7, one byte each, lowest first.
struct OPMENU_LOW : Register<UINT32, 0x98> {};
struct OPMENU_HIGH : Register<UINT32, 0x9C> {};

// Flash descriptor observability: select a section and word, read it in FDOD.
struct FDOC : Register<UINT32, 0xB0> {
  using FDSI = Field<11, 2>;   // dword index
  using FDSS = Field<14, 12>;  // section
};
static_assert(FieldsFit<FDOC, FDOC::FDSI, FDOC::FDSS>());
struct FDOD : Register<UINT32, 0xB4> {};

// Descriptor words seen through FDOC/FDOD.
inline constexpr UINT32 FDOC_FLMAP0 = 1u << FDOC::FDSI::LOW;   // map section 0, word 1
inline constexpr UINT32 FDOC_FLCOMP = 1u << FDOC::FDSS::LOW;   // component section, word 0
inline constexpr UINT32 FDOC_FLMSTR1 = 3u << FDOC::FDSS::LOW;  // master section, word 0
static_assert(FDOC_FLMAP0 == 4 && FDOC_FLCOMP == 0x1000 && FDOC_FLMSTR1 == 0x3000);
using FLMAP0_NC = Field<9, 8>;            // number of components minus one
using FLCOMP_C1DEN = Field<3, 0>;         // component 1 density
using FLCOMP_C2DEN = Field<7, 4>;         // component 2 density
using FLMSTR1_WRITE_LOW = Field<27, 24>;  // host write access to regions 0 to 3

// Vendor-specific component capabilities, lower and upper flash partitions.
template <UINT32 Offset>
struct VSCC : Register<UINT32, Offset> {
  using BES = Field<1, 0>;   // block erase size: 0 256 B, 1 4 KiB, 3 64 KiB
  using WG = Field<2, 2>;    // write granularity of 64 bytes
  using WSR = Field<3, 3>;   // status write needs the enable-status-write opcode
  using WEWS = Field<4, 4>;  // status write needs write enable
  using EO = Field<15, 8>;   // erase opcode
};
using LVSCC = VSCC<0xC4>;
using UVSCC = VSCC<0xC8>;
static_assert(FieldsFit<LVSCC, LVSCC::BES, LVSCC::WG, LVSCC::WSR, LVSCC::WEWS, LVSCC::EO>());

// The dwords recorded in the S3 boot script, as offsets from RCBA: SSFS and
// SSFC, PREOP and OPTYPE, both halves of OPMENU, LVSCC, UVSCC. Internal
// linkage, so the host module holds no unique symbol that pins it mapped.
inline constexpr UINTN SPI_BLOCK_OFFSET = 0x3800;
constexpr UINT32 SPI_BOOT_SCRIPT_OFFSETS[] = {
    SPI_BLOCK_OFFSET + (SSFS::OFFSET & ~3u), SPI_BLOCK_OFFSET + PREOP::OFFSET, SPI_BLOCK_OFFSET + OPMENU_LOW::OFFSET,
    SPI_BLOCK_OFFSET + OPMENU_HIGH::OFFSET,  SPI_BLOCK_OFFSET + LVSCC::OFFSET, SPI_BLOCK_OFFSET + UVSCC::OFFSET,
};
static_assert(SPI_BOOT_SCRIPT_OFFSETS[0] == 0x3890 && SPI_BOOT_SCRIPT_OFFSETS[1] == 0x3894 &&
              SPI_BOOT_SCRIPT_OFFSETS[2] == 0x3898 && SPI_BOOT_SCRIPT_OFFSETS[3] == 0x389C &&
              SPI_BOOT_SCRIPT_OFFSETS[4] == 0x38C4 && SPI_BOOT_SCRIPT_OFFSETS[5] == 0x38C8);

// SPI opcodes this driver names.
inline constexpr UINT8 OPCODE_JEDEC_ID = 0x9F;
inline constexpr UINT8 OPCODE_WRITE_ENABLE = 0x06;
inline constexpr UINT8 OPCODE_WRITE_DISABLE = 0x04;
inline constexpr UINT8 OPCODE_READ_STATUS = 0x05;
inline constexpr UINT8 OPCODE_ENABLE_STATUS_WRITE = 0x50;

// The part's status register, as the read-status opcode returns it.
using PART_STATUS_WEL = Field<1, 1>;  // write-enable latch

}  // namespace spi
