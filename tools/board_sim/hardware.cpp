#include "tools/board_sim/hardware.h"

#include <cstdio>

#include "flash/flash_device.h"
#include "platform/board_config.h"
#include "tools/board_sim/text.h"

namespace boardsim {
namespace {

constexpr EFI_GUID kPartSpace = FLASH_PART_TOKEN_SPACE_GUID;
constexpr EFI_GUID kAccessSpace = FLASH_ACCESS_TOKEN_SPACE_GUID;
constexpr EFI_GUID kInfoASpace = FLASH_INFO_A_TOKEN_SPACE_GUID;
constexpr EFI_GUID kInfoBSpace = FLASH_INFO_B_TOKEN_SPACE_GUID;
// The stock store's candidates, replaced when a board lists its own.
constexpr UINTN kStockCandidates[] = {1, 2};
// Bit 7 of the LPC bridge's ACPI_CNTL. ConfigureHardware changes this bit alone, and
// DescribeBoardHardware tests it.
constexpr uint8_t kAcpiDecodeEnable = 0x80;

std::string Hex8(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%08X", Value);
  return Text;
}

// Two hex digits per byte with one space between: the bytes 0xEF, 0x40, 0x17 give "EF 40 17". A
// Count of zero gives an empty string.
std::string Bytes(const uint8_t *Data, size_t Count) {
  std::string Text;
  char Byte[4];
  for (size_t I = 0; I < Count; I++) {
    std::snprintf(Byte, sizeof Byte, "%02X", Data[I]);
    // Two appends: " " + string trips g++ 12's false -Wrestrict at -O3.
    if (I != 0) Text += ' ';
    Text += Byte;
  }
  return Text;
}

// Least significant byte first: EF 40 17 00 reads as 0x001740EF. With fewer than four bytes left
// the result is 0, so a descriptor pointer past the end of the array does no stray read. The top
// byte is cast before its shift because 0x80 or more, shifted by 24, does not fit the int it is
// promoted to.
uint32_t Le32(const std::vector<uint8_t> &B, size_t Offset) {
  if (B.size() < Offset + 4) return 0;
  return B[Offset] | B[Offset + 1] << 8 | B[Offset + 2] << 16 | static_cast<uint32_t>(B[Offset + 3]) << 24;
}

// Takes the largest unit that divides the size without a remainder: 8388608 gives "8 MiB", 1572864
// gives "1536 KiB" and 1500 gives "1500 bytes".
std::string SizeText(uint64_t Bytes) {
  if (Bytes >= (1u << 20) && Bytes % (1u << 20) == 0) return std::to_string(Bytes >> 20) + " MiB";
  if (Bytes >= 1024 && Bytes % 1024 == 0) return std::to_string(Bytes >> 10) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

// A BIOS region as BFPR encodes it: base 14:0 and limit 30:16 in 4 KiB units.
sim::FlashRegion RegionOfBfpr(uint32_t Bfpr) {
  // For 0x07FF0200 the base is 0x200 << 12 = 0x00200000 and the limit is 0x7FF << 12 with its low
  // 12 bits set, 0x007FFFFF. The low bits are filled because the limit names the region's last
  // byte.
  return {(Bfpr & 0x7FFFu) << 12, (((Bfpr >> 16) & 0x7FFFu) << 12) | 0xFFFu};
}

// Starts from the stock store and changes just what the description gives. A candidate list
// replaces the stock one as a whole, so even an empty list takes tokens 1 and 2 out of all four
// token spaces.
std::shared_ptr<sim::PcdStore> BoardPcdStore(const PcdDescription &Pcd) {
  auto Store = sim::StockPcdStore();
  if (Pcd.SelectedToken) {
    Store->DefineNumber(nullptr, PCD_FLASH_SELECTED_TOKEN, 4, *Pcd.SelectedToken, sim::PcdAccess::ReadWrite,
                        sim::PcdLifetime::Persistent);
  }
  if (Pcd.Candidates) {
    for (UINTN Token : kStockCandidates) {
      for (const EFI_GUID *Space : {&kPartSpace, &kAccessSpace, &kInfoASpace, &kInfoBSpace}) {
        Store->Remove(Space, Token);
      }
    }
    for (const PcdCandidate &C : *Pcd.Candidates) {
      Store->DefinePointer(&kPartSpace, C.Token, C.PartRecord);
      // The part record is defined for each candidate, but an empty access or information record
      // is not defined at all rather than stored with no bytes.
      if (!C.AccessRecord.empty()) Store->DefinePointer(&kAccessSpace, C.Token, C.AccessRecord);
      if (!C.InfoA.empty()) Store->DefinePointer(&kInfoASpace, C.Token, C.InfoA);
      if (!C.InfoB.empty()) Store->DefinePointer(&kInfoBSpace, C.Token, C.InfoB);
    }
  }
  return Store;
}

}  // namespace

// Collects a message for each problem instead of stopping at the first, so Runner::Go can print
// them together. An empty result is the go-ahead for ConfigureHardware, which takes the first
// mapped part without checking its address again.
std::vector<std::string> CannotSimulate(const BoardDescription &Board, const std::vector<HardwareFault> &Faults,
                                        bool WantsS3) {
  const HardwareDescription &H = Board.Hardware;
  std::vector<std::string> Missing;
  // The board carries one memory-mapped part at most, at the top of the
  // flash window.
  if (H.MappedParts && H.MappedParts->size() > 1) {
    Missing.push_back("hardware.mapped_parts[1] (the board has room for one memory-mapped part)");
  }
  if (H.MappedParts) {
    for (size_t I = 0; I < H.MappedParts->size(); I++) {
      const uint64_t At = (*H.MappedParts)[I].IdAddress;
      // The window is half open: its base is accepted, and the address just past its last byte is
      // refused.
      if (At < FLASH_WINDOW_BASE || At >= FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE) {
        Missing.push_back("hardware.mapped_parts[" + std::to_string(I) +
                          "].id_address (outside the flash window, where memory-mapped parts answer)");
      }
    }
  }
  return Missing;
}

// mInner takes the clock in use before UseClock replaces it; read afterwards, it would point to
// this object and Advance would call itself without end.
PauseClock::PauseClock(sim::Board &Board) : mBoard(Board), mInner(&Board.Machine().Time()) {
  Board.Machine().UseClock(this);
}

PauseClock::~PauseClock() {
  // Puts the earlier clock back only while this one is still installed, so a clock set later is
  // not displaced. The board must still be alive here.
  if (&mBoard.Machine().Time() == this) mBoard.Machine().UseClock(mInner);
}

// Only a PAUSE is stretched; the time accesses take passes as it is.
void PauseClock::Advance(uint64_t Ns) {
  if (!mBoard.Machine().Pausing()) {
    mInner->Advance(Ns);
    return;
  }
  if (Ns != 0 && mPausedNs >= kShortPausingNs) {
    mLongPauses++;
    Ns = kLongPauseNs;
  }
  mPausedNs += Ns;
  mInner->Advance(Ns);
  if (mListener) mListener();
}

void ConfigureHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults,
                       sim::BoardOptions &Options) {
  // A board with SMM is the shipped one; "smm": {"present": false} takes it away.
  Options.smm = Hardware.SmmPresent.value_or(true);
  if (Hardware.Lpc) {
    const LpcDescription &L = *Hardware.Lpc;
    if (L.AcpiDecode) {
      // Sets or clears bit 7 and keeps the other bits of the default: 0x00 becomes 0x80 when
      // decoding is on, and 0x81 becomes 0x01 when it is off.
      Options.lpc.acpi_cntl = static_cast<uint8_t>(*L.AcpiDecode ? Options.lpc.acpi_cntl | kAcpiDecodeEnable
                                                                 : Options.lpc.acpi_cntl & ~kAcpiDecodeEnable);
    }
    if (L.PmBase) Options.lpc.pmbase = *L.PmBase;
    if (L.Rcba) Options.lpc.rcba = *L.Rcba;
    if (L.BiosCntl) Options.lpc.bios_cntl = *L.BiosCntl;
  }
  if (Hardware.TscHz) Options.tsc_hz = *Hardware.TscHz;
  if (Hardware.Spi) {
    const SpiDescription &S = *Hardware.Spi;
    // A parts list that is present replaces the default parts even if it is empty; an absent one
    // leaves them as they are.
    if (S.Parts) {
      Options.spi.parts.clear();
      for (const SpiPartDescription &P : *S.Parts) {
        sim::SpiPartInfo Info{"described", {}, static_cast<uint32_t>(P.Size)};
        std::copy(P.JedecId.begin(), P.JedecId.end(), Info.jedec);
        Info.jedec_length = static_cast<uint8_t>(P.JedecId.size());
        Options.spi.described_parts.push_back(Info);
      }
    }
    if (S.Descriptor) Options.spi.descriptor = *S.Descriptor;
    if (S.DescriptorFields) {
      const FlashDescriptorDescription &D = *S.DescriptorFields;
      Options.spi.layout.components = static_cast<uint8_t>(D.Components);
      // A density code the description leaves out becomes 0, which also keeps the index inside the
      // vector.
      Options.spi.layout.density0 = D.DensityCodes.empty() ? 0 : D.DensityCodes[0];
      Options.spi.layout.density1 = D.DensityCodes.size() > 1 ? D.DensityCodes[1] : 0;
      if (D.Bfpr) Options.spi.layout.regions[1] = RegionOfBfpr(*D.Bfpr);
      Options.spi.layout_as_given = true;
    }
    if (S.NeverIdle.value_or(false)) Options.spi.fault = sim::SpiController::Fault::NeverIdle;
  }
  // The fault can come from the description or from the command line, and either is enough: a
  // never-idle field set to false does not cancel the command line's fault.
  for (HardwareFault F : Faults) {
    if (F == HardwareFault::SpiNeverIdle) Options.spi.fault = sim::SpiController::Fault::NeverIdle;
  }
  if (Hardware.MappedParts && !Hardware.MappedParts->empty()) {
    const MappedPartDescription &M = Hardware.MappedParts->front();
    const uint64_t WindowEnd = FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE;
    // The part fills the window's top from the 64 KiB block holding its
    // identification address.
    const uint64_t First = M.IdAddress & ~0xFFFFull;
    // The low byte of DeviceId goes first, so 0x1234 is passed as 0x34 and 0x12. The size runs
    // from First to the end of the window, and CannotSimulate's range check keeps that subtraction
    // from wrapping.
    Options.described_mapped_part =
        sim::MappedPartInfo{"described", M.Unlock ? sim::MappedPartInfo::Unlock : sim::MappedPartInfo::ReadId,
                            static_cast<uint8_t>(M.DeviceId & 0xFF), static_cast<uint8_t>(M.DeviceId >> 8),
                            static_cast<uint32_t>(WindowEnd - First)};
  }
  if (Hardware.Pcd) Options.pcd = BoardPcdStore(*Hardware.Pcd);
}

void AttachHardware(const HardwareDescription &Hardware, const std::vector<HardwareFault> &Faults, sim::Board &Board) {
  // An absent field leaves the timer running; it takes an explicit false, or the fault below, to
  // stop it.
  bool TimerStops = Hardware.PmTimerRunning && !*Hardware.PmTimerRunning;
  for (HardwareFault F : Faults) TimerStops = TimerStops || F == HardwareFault::PmTimerStops;
  if (TimerStops) Board.Timer().Stop();
}

std::vector<std::string> DescribeBoardHardware(sim::Board &Board, const sim::BoardOptions &Options) {
  std::vector<std::string> Lines;
  const sim::LpcOptions &L = Options.lpc;
  Lines.push_back("LPC bridge 0:31.0: PMBASE " + Hex(L.pmbase) + ", ACPI decode " +
                  ((L.acpi_cntl & kAcpiDecodeEnable) != 0 ? "on" : "off") + ", RCBA " + Hex8(L.rcba) +
                  ((L.rcba & 1) != 0 ? " (enabled)" : " (disabled)") + ", BIOS_CNTL " + Hex(L.bios_cntl));
  Lines.push_back("TSC " + std::to_string(Options.tsc_hz) + " Hz, ACPI PM timer " +
                  (Board.Timer().Stopped() ? "stopped" : "running") + ", one PAUSE " +
                  std::to_string(Options.pause_ns) + " ns of virtual time (" +
                  std::to_string(PauseClock::kLongPauseNs / 1'000'000) + " ms once the processor has paused " +
                  std::to_string(PauseClock::kShortPausingNs / 1'000'000) + " ms in all)");
  // SpiPart has no count to ask for, so the loop runs until it returns null. Indices start at 0
  // and the printed component numbers at 1.
  for (size_t I = 0;; I++) {
    sim::SpiFlashPart *Part = Board.SpiPart(I);
    if (Part == nullptr) {
      if (I == 0) Lines.push_back("SPI: no part fitted");
      break;
    }
    const sim::SpiPartInfo &Info = Part->Info();
    Lines.push_back("SPI component " + std::to_string(I + 1) + ": JEDEC id " + Bytes(Info.jedec, Info.jedec_length) +
                    ", " + SizeText(Info.density));
  }
  std::string Controller = "SPI controller at RCBA + 0x3800: flash descriptor ";
  Controller += Board.Spi().DescriptorValid() ? "valid" : "not valid (FDV clear)";
  if (Options.spi.fault == sim::SpiController::Fault::NeverIdle) Controller += ", SCIP never clears";
  Lines.push_back(Controller);
  // Decodes the descriptor from the first component's contents. The word at 0x14 holds section
  // bases in units of 16 bytes: bits 7:0 for the components and bits 23:16 for the regions. A
  // value of 0x00040003 puts the component section at 0x30 and FLREG1 at 0x44. Bits 9:8 hold the
  // component count less one.
  if (Board.Spi().DescriptorValid() && Board.SpiPart(0) != nullptr) {
    const std::vector<uint8_t> &D = Board.SpiPart(0)->Array();
    const uint32_t Map0 = Le32(D, 0x14);
    const uint32_t Comp = Le32(D, (Map0 & 0xFF) << 4);
    const uint32_t Bios = Le32(D, ((Map0 >> 16) & 0xFF) * 16 + 4);
    const unsigned Components = ((Map0 >> 8) & 3) + 1;
    std::string Line = "descriptor: " + std::to_string(Components) + " component(s), density " +
                       std::to_string(Comp & 0xF) + (Components > 1 ? "/" + std::to_string((Comp >> 4) & 0xF) : "") +
                       ", BIOS region (FLREG1) " + Hex8(Bios);
    Lines.push_back(Line);
  }
  if (const sim::MappedFlashPart *Mapped = Board.MappedPart()) {
    Lines.push_back("memory-mapped part at flash window + " + Hex(Mapped->PartOffset()));
  }
  Lines.push_back(std::string("SMM ") + (Board.SmmCore() != nullptr ? "present" : "absent"));
  return Lines;
}

std::optional<uint32_t> SelectedFlashToken(sim::Board &Board) {
  auto Value = Board.Pcd().Number(nullptr, PCD_FLASH_SELECTED_TOKEN);
  if (!Value) return std::nullopt;
  return static_cast<uint32_t>(*Value);
}

// Token 0 means nothing is selected and gives an empty string. A record shorter than 16 bytes gets
// a message, because the fields read below reach up to byte 15.
std::string SelectedPartText(sim::Board &Board, uint32_t Token) {
  if (Token == 0) return "";
  auto Part = Board.Pcd().Bytes(&kPartSpace, Token);
  if (!Part || Part->size() < 16) return "token " + std::to_string(Token) + ": no part record";
  const std::vector<uint8_t> &P = *Part;
  static const char *const kTypes[] = {"memory-mapped (type 0)", "memory-mapped (type 1)", "memory-mapped (type 2)",
                                       "SPI"};
  // The block size is stored in units of 256 bytes: 16 in bytes 12 and 13 prints as 4096, and
  // bytes 14 and 15 hold the number of blocks.
  const unsigned BlockSize = P[12] | P[13] << 8;
  const unsigned BlockCount = P[14] | P[15] << 8;
  // The comparison with 4 keeps the type byte inside kTypes; a larger type is printed as its
  // number.
  return "token " + std::to_string(Token) + ": " + (P[0] < 4 ? kTypes[P[0]] : "type " + std::to_string(P[0])) +
         " part " + Hex8(Le32(P, 4)) + ", " + std::to_string(BlockSize * 256u) + "-byte blocks x " +
         std::to_string(BlockCount);
}

std::vector<std::string> ProgrammedRegisters(sim::Board &Board) {
  sim::SpiController &Spi = Board.Spi();
  auto R = [&Spi](uint32_t Offset, uint32_t Width) { return static_cast<uint32_t>(Spi.Read(Offset, Width)); };
  std::vector<std::string> Lines;
  const uint32_t Hsfs = R(sim::SpiController::HSFS, 2);
  // For an HSFS of 0x4020 this prints FDV 1 from bit 14, SCIP 1 from bit 5 and FLOCKDN 0 from bit
  // 15.
  Lines.push_back("HSFS " + Hex(Hsfs) + " (FDV " + std::to_string((Hsfs >> 14) & 1) + ", SCIP " +
                  std::to_string((Hsfs >> 5) & 1) + ", FLOCKDN " + std::to_string((Hsfs >> 15) & 1) + "), BFPR " +
                  Hex8(R(sim::SpiController::BFPR, 4)));
  uint8_t Menu[8];
  for (uint32_t I = 0; I < 8; I++) Menu[I] = static_cast<uint8_t>(R(sim::SpiController::OPMENU + I, 1));
  const uint32_t Preop = R(sim::SpiController::PREOP, 2);
  // Split low byte first, so a PREOP of 0x5006 is shown as "06 50".
  const uint8_t Prefix[2] = {static_cast<uint8_t>(Preop), static_cast<uint8_t>(Preop >> 8)};
  Lines.push_back("OPMENU " + Bytes(Menu, 8) + ", OPTYPE " + Hex(R(sim::SpiController::OPTYPE, 2)) + ", PREOP " +
                  Bytes(Prefix, 2));
  Lines.push_back("LVSCC " + Hex8(R(sim::SpiController::LVSCC, 4)) + ", UVSCC " +
                  Hex8(R(sim::SpiController::UVSCC, 4)));
  Lines.push_back("BIOS_CNTL " + Hex(Board.Lpc().ReadConfig(sim::LpcBridge::BIOS_CNTL, 1)));
  return Lines;
}

}  // namespace boardsim
