// The PCH LPC bridge (bus 0, device 31, function 0): the configuration
// registers the driver uses, with datasheet names.
#pragma once

#include "platform/registers.h"

namespace lpc {

// Not inline: an inline variable that is odr-used becomes a unique symbol,
// which would keep a host module copy from ever unmapping.
constexpr hw::PCI_FUNCTION LPC_BRIDGE = {0, 31, 0};

// ACPI base address. Only bits 15:7 hold the base (128-byte aligned I/O
// range); RTE reads 1 (I/O space) and is read-only.
struct PMBASE : hw::Register<UINT16, 0x40> {
  using BA = hw::Field<15, 7>;
  using RTE = hw::Field<0, 0>;
};
static_assert(hw::FieldsFit<PMBASE, PMBASE::BA, PMBASE::RTE>());
static_assert(PMBASE::BA::MASK == 0xFF80);

// ACPI control: decode of the ACPI I/O range and the SCI routing.
struct ACPI_CNTL : hw::Register<UINT8, 0x44> {
  using ACPI_EN = hw::Field<7, 7>;
  using SCI_IRQ_SEL = hw::Field<2, 0>;
};
static_assert(hw::FieldsFit<ACPI_CNTL, ACPI_CNTL::ACPI_EN, ACPI_CNTL::SCI_IRQ_SEL>());
static_assert(ACPI_CNTL::ACPI_EN::MASK == 0x80);

// BIOS control: flash write enable and its lock-down.
struct BIOS_CNTL : hw::Register<UINT8, 0xDC> {
  using SMM_BWP = hw::Field<5, 5>;
  using TSS = hw::Field<4, 4>;  // top-swap status, read-only
  // SPI read configuration: bit 3 enables prefetching, bit 2 disables the
  // read cache. 00 caching without prefetching (the reset value), 01 neither,
  // 10 both, 11 reserved (prefetching needs the cache).
  using SRC = hw::Field<3, 2>;
  static constexpr UINT8 SRC_CACHE_NO_PREFETCH = 0;
  using BLE = hw::Field<1, 1>;  // write-once lock of BIOSWE
  using BIOSWE = hw::Field<0, 0>;
};
static_assert(
    hw::FieldsFit<BIOS_CNTL, BIOS_CNTL::SMM_BWP, BIOS_CNTL::TSS, BIOS_CNTL::SRC, BIOS_CNTL::BLE, BIOS_CNTL::BIOSWE>());

// Root-complex register block base: 16 KiB aligned.
struct RCBA : hw::Register<UINT32, 0xF0> {
  using BA = hw::Field<31, 14>;
  using EN = hw::Field<0, 0>;
};
static_assert(hw::FieldsFit<RCBA, RCBA::BA, RCBA::EN>());
static_assert(RCBA::BA::MASK == 0xFFFFC000);

// The packed configuration addresses these registers have on the bridge.
static_assert(LPC_BRIDGE.Address(PMBASE::OFFSET) == 0xF8040);
static_assert(LPC_BRIDGE.Address(ACPI_CNTL::OFFSET) == 0xF8044);
static_assert(LPC_BRIDGE.Address(BIOS_CNTL::OFFSET) == 0xF80DC);
static_assert(LPC_BRIDGE.Address(RCBA::OFFSET) == 0xF80F0);

// The bridge through the 0xCF8/0xCFC pair.
constexpr hw::PCI_PORT_WINDOW LPC_CONFIG = {LPC_BRIDGE};

}  // namespace lpc
