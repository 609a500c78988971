// Typed registers and the windows they are reached through.
//
// A register is a type with its offset, its width as its storage type and its
// fields as (high, low) bit pairs in datasheet order:
//
//   struct ACPI_CNTL : Register<UINT8, 0x44> {
//     using ACPI_EN = Field<7, 7>;
//   };
//   static_assert(FieldsFit<ACPI_CNTL, ACPI_CNTL::ACPI_EN>());
//
// A window is a value that says where a register block lies (an I/O port
// base, an MMIO base, a PCI function through the 0xCF8/0xCFC pair or through
// the memory-mapped configuration space). Read<R>() and Write<R>() call the
// access routine of platform_access.h that matches R's width; those routines
// stay the only place that issues an instruction. Everything here is
// constexpr or inline: nothing runs at start-up.
#pragma once

#include "platform/platform_access.h"
#include "uefi/base.h"

namespace hw {

// Bits High..Low of a register.
template <unsigned High, unsigned Low>
struct Field {
  static_assert(High >= Low, "fields are written (high, low)");
  static_assert(High < 64, "no register is wider than 64 bits");
  static constexpr unsigned HIGH = High;
  static constexpr unsigned LOW = Low;
  static constexpr unsigned BITS = High - Low + 1;
  static constexpr UINT64 MASK = (BITS == 64 ? ~0ull : ((1ull << BITS) - 1)) << Low;

  // The field's value within a register value.
  template <typename T>
  static constexpr T Get(T RegisterValue) {
    return (T)((RegisterValue & MASK) >> Low);
  }
  // The field set to Value for a read-modify-write; bits of Value beyond the
  // field are dropped.
  struct VALUE {
    UINT64 Mask;
    UINT64 Bits;
  };
  static constexpr VALUE Of(UINT64 Value) { return VALUE{MASK, (Value << Low) & MASK}; }
  // The field with every bit set, as a register value.
  static constexpr UINT64 All() { return MASK; }
};

// A set of field values for one read-modify-write: Values(F::Of(1), G::Of(0)).
struct FIELD_VALUES {
  UINT64 Mask;
  UINT64 Bits;
};
template <typename V>
constexpr FIELD_VALUES Values(V A) {
  return FIELD_VALUES{A.Mask, A.Bits};
}
template <typename V, typename... Rest>
constexpr FIELD_VALUES Values(V A, Rest... More) {
  FIELD_VALUES Tail = Values(More...);
  return FIELD_VALUES{A.Mask | Tail.Mask, A.Bits | Tail.Bits};
}

// A register of Storage width at Offset within its block.
template <typename Storage, UINT32 Offset>
struct Register {
  using TYPE = Storage;
  static constexpr UINT32 OFFSET = Offset;
  static constexpr UINT32 WIDTH = sizeof(Storage);
  static constexpr unsigned BITS = sizeof(Storage) * 8;

  // Value with the given fields replaced; the other bits kept.
  static constexpr Storage With(Storage Value, FIELD_VALUES Fields) {
    return (Storage)((Value & ~Fields.Mask) | Fields.Bits);
  }
};

// True when every field lies inside R and no two fields share a bit.
template <typename R, typename... F>
constexpr bool FieldsFit() {
  const bool Inside = ((F::HIGH < R::BITS) && ...);
  // Disjoint masks add up to their union; an overlap counts a bit twice.
  const UINT64 Sum = (F::MASK + ... + 0ull);
  const UINT64 Union = (F::MASK | ... | 0ull);
  return Inside && Sum == Union;
}

template <typename R>
inline constexpr bool IsWidth = sizeof(typename R::TYPE) == 1 || sizeof(typename R::TYPE) == 2 ||
                                sizeof(typename R::TYPE) == 4;

// ---- PCI configuration addresses -------------------------------------------

// A PCI function; Address() packs bus << 20 | device << 15 | function << 12 |
// register as PCI_CFG_ADDRESS does.
struct PCI_FUNCTION {
  UINT8 Bus;
  UINT8 Device;    // 0-31
  UINT8 Function;  // 0-7

  constexpr PCI_CFG_ADDRESS Address(UINT32 Register) const {
    return ((PCI_CFG_ADDRESS)Bus << 20) | ((PCI_CFG_ADDRESS)(Device & 0x1F) << 15) |
           ((PCI_CFG_ADDRESS)(Function & 0x7) << 12) | (PCI_CFG_ADDRESS)(Register & 0xFFF);
  }
};

// ---- Windows -----------------------------------------------------------------

// Registers at I/O ports Base + OFFSET.
struct PORT_WINDOW {
  UINT16 Base;

  template <typename R>
  UINT16 PortOf() const {
    return (UINT16)(Base + R::OFFSET);
  }
  template <typename R>
  typename R::TYPE Read() const {
    static_assert(IsWidth<R>, "ports are 8, 16 or 32 bits wide");
    if constexpr (R::WIDTH == 1) {
      return PortRead8(PortOf<R>());
    } else if constexpr (R::WIDTH == 2) {
      return PortRead16(PortOf<R>());
    } else {
      return PortRead32(PortOf<R>());
    }
  }
  template <typename R>
  typename R::TYPE Write(typename R::TYPE Value) const {
    static_assert(IsWidth<R>, "ports are 8, 16 or 32 bits wide");
    if constexpr (R::WIDTH == 1) {
      return PortWrite8(PortOf<R>(), Value);
    } else if constexpr (R::WIDTH == 2) {
      return PortWrite16(PortOf<R>(), Value);
    } else {
      return PortWrite32(PortOf<R>(), Value);
    }
  }
  // Returns the value written.
  template <typename R>
  typename R::TYPE Or(typename R::TYPE Bits) const {
    static_assert(R::WIDTH == 1, "only byte ports have an OR operation");
    return PortOr8(PortOf<R>(), Bits);
  }
};

// Memory-mapped registers at Base + OFFSET; each access is one load or store
// of exactly R's width between barriers.
struct MMIO_WINDOW {
  UINTN Base;

  template <typename R>
  UINTN AddressOf() const {
    return Base + R::OFFSET;
  }
  template <typename R>
  typename R::TYPE Read() const {
    static_assert(IsWidth<R>, "memory-mapped registers are 8, 16 or 32 bits wide here");
    if constexpr (R::WIDTH == 1) {
      return MemRead8(AddressOf<R>());
    } else if constexpr (R::WIDTH == 2) {
      return MemRead16(AddressOf<R>());
    } else {
      return MemRead32(AddressOf<R>());
    }
  }
  template <typename R>
  typename R::TYPE Write(typename R::TYPE Value) const {
    static_assert(IsWidth<R>, "memory-mapped registers are 8, 16 or 32 bits wide here");
    if constexpr (R::WIDTH == 1) {
      return MemWrite8(AddressOf<R>(), Value);
    } else if constexpr (R::WIDTH == 2) {
      return MemWrite16(AddressOf<R>(), Value);
    } else {
      return MemWrite32(AddressOf<R>(), Value);
    }
  }
  // Read, replace the given fields, write back; returns the value written.
  // A byte register uses MemAndOr8, the one read-modify-write primitive.
  template <typename R>
  typename R::TYPE Update(FIELD_VALUES Fields) const {
    if constexpr (R::WIDTH == 1) {
      return MemAndOr8(AddressOf<R>(), (UINT8)~Fields.Mask, (UINT8)Fields.Bits);
    } else {
      return Write<R>(R::With(Read<R>(), Fields));
    }
  }
};

// A PCI function's registers through the 0xCF8/0xCFC pair. The pair offers
// byte and word reads, word writes and a byte OR, nothing else.
struct PCI_PORT_WINDOW {
  PCI_FUNCTION Function;

  template <typename R>
  PCI_CFG_ADDRESS AddressOf() const {
    return Function.Address(R::OFFSET);
  }
  template <typename R>
  typename R::TYPE Read() const {
    static_assert(R::WIDTH == 1 || R::WIDTH == 2, "the port pair reads bytes and words");
    if constexpr (R::WIDTH == 1) {
      return PciCfgRead8(AddressOf<R>());
    } else {
      return PciCfgRead16(AddressOf<R>());
    }
  }
  template <typename R>
  typename R::TYPE Write(typename R::TYPE Value) const {
    static_assert(R::WIDTH == 2, "the port pair writes words only");
    return PciCfgWrite16(AddressOf<R>(), Value);
  }
  // Returns the value written.
  template <typename R>
  typename R::TYPE Or(typename R::TYPE Bits) const {
    static_assert(R::WIDTH == 1, "the port pair ORs bytes only");
    return PciCfgOr8(AddressOf<R>(), Bits);
  }
};

// A PCI function's registers in the memory-mapped configuration space at
// EcamBase + its PCI_CFG_ADDRESS.
struct PCI_MMIO_WINDOW {
  UINTN EcamBase;
  PCI_FUNCTION Function;

  constexpr MMIO_WINDOW Mmio() const { return MMIO_WINDOW{EcamBase + Function.Address(0)}; }
  template <typename R>
  UINTN AddressOf() const {
    return Mmio().template AddressOf<R>();
  }
  template <typename R>
  typename R::TYPE Read() const {
    return Mmio().template Read<R>();
  }
  template <typename R>
  typename R::TYPE Write(typename R::TYPE Value) const {
    return Mmio().template Write<R>(Value);
  }
  template <typename R>
  typename R::TYPE Update(FIELD_VALUES Fields) const {
    return Mmio().template Update<R>(Fields);
  }
};

}  // namespace hw
