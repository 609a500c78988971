/*
 * Puts the hardware models back to their reset state on suspend and, on resume, rebuilds state
 * from the lock boxes and then from the boot script. The restore has to come first: a table saved
 * as an in-place box is back in memory before it is parsed, so the saved bytes run and not what
 * was written there since. Replay stops at the first entry it cannot accept, but the writes of
 * earlier entries have been made by then. The report therefore carries both the executed entries
 * and the problems.
 */
#include "sim/services/s3_resume.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "bootscript/boot_script_format.h"
#include "platform/host/sim_bus_access.h"
#include "sim/uefi_core/firmware.h"

namespace sim {
namespace {
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;

std::string Hex(uint64_t V) {
  std::ostringstream S;
  S << "0x" << std::hex << std::uppercase << V;
  return S.str();
}
}  // namespace

std::string ResumeReport::Format() const {
  std::ostringstream S;
  S << "boot script at " << Hex(TableBase) << "\n";
  for (const auto &E : Executed) {
    S << "  +" << std::setw(5) << std::left << E.Offset << std::right << " MEM_WRITE width " << E.Width << " count "
      << E.Count << " at " << Hex(E.Address) << ":";
    // Two-digit hex per byte; the switch back to decimal keeps the next entry's offset, width and
    // count from being printed in hex.
    for (uint8_t B : E.Data) S << ' ' << std::hex << std::setw(2) << std::setfill('0') << unsigned(B) << std::dec;
    // The fill must return to a space, or the next offset would be padded with zeros: 16 in a
    // field of five would read as 16000.
    S << std::setfill(' ') << "\n";
  }
  for (const auto &P : Problems) S << "  problem: " << P << "\n";
  S << (Terminated ? "  terminated\n" : "  not terminated\n");
  return S.str();
}

S3Platform::S3Platform(Bus &Machine, LockBoxHandler &Handler, MemoryCheck Ram)
    : mMachine(Machine), mHandler(Handler), mRam(std::move(Ram)) {}

// Without a memory check nothing counts as RAM, so Replay refuses the table.
bool S3Platform::InRam(uint64_t Base, uint64_t Size) const { return mRam && mRam(Base, Size); }

void S3Platform::Suspend() {
  for (const auto &Reset : mResets) Reset();
  mSuspended = true;
}

ResumeReport S3Platform::Resume() {
  ResumeReport Report;
  mSuspended = false;
  std::vector<const LockBox *> Unwritten;
  // A box that could not be written back is reported below, but it does not stop the resume.
  for (const LockBox *Box : mHandler.RestoreAllInPlace(&Unwritten)) Report.RestoredBoxes.push_back(Box->Guid);
  // Whatever the box was to put back is missing: the resume must not look
  // as if it had run on sound data.
  for (const LockBox *Box : Unwritten) {
    Report.Problems.push_back("in-place box " + GuidToString(Box->Guid) + " at " + Hex(Box->Address) + " (" +
                              std::to_string(Box->Bytes.size()) + " bytes): its memory is no longer allocated");
  }
  const LockBox *Base = mHandler.Find(kBaseBox);
  // The box holds one 64-bit address. Any other size is refused, so the copy below reads exactly
  // what is there; TableBase stays 0 on this path.
  if (Base == nullptr || Base->Bytes.size() != 8) {
    Report.Problems.push_back("no boot script base box");
    return Report;
  }
  std::memcpy(&Report.TableBase, Base->Bytes.data(), 8);
  Replay(Report);
  return Report;
}

// Stores the low Unit bytes of Value, relying on a little-endian host: 0x1234 with Unit 2 becomes
// 34 12. The whole unit must be in RAM, or it goes to the bus.
void S3Platform::WriteUnit(uint64_t Address, uint32_t Unit, uint64_t Value) {
  if (InRam(Address, Unit)) {
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(Address)), &Value, Unit);
  } else {
    mMachine.Access(UldBusMmioWrite, Address, Unit, Value);
  }
}

void S3Platform::Replay(ResumeReport &Report) {
  const uint64_t Base = Report.TableBase;
  // Only the header's own range can be checked here, because the table length is not known until
  // the header is read. The full range follows below.
  if (!InRam(Base, sizeof(BOOT_SCRIPT_TABLE_HEADER))) {
    Report.Problems.push_back("table at " + Hex(Base) + " is not in memory");
    return;
  }
  const auto *Bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Base));
  BOOT_SCRIPT_TABLE_HEADER Header;
  std::memcpy(&Header, Bytes, sizeof(Header));
  if (Header.OpCode != BOOT_SCRIPT_TABLE_HEADER_OPCODE || Header.Length != sizeof(Header)) {
    Report.Problems.push_back("no table header at offset 0");
    return;
  }
  if (Header.TableLength < sizeof(Header) + sizeof(BOOT_SCRIPT_TERMINATE) || !InRam(Base, Header.TableLength)) {
    Report.Problems.push_back("table length " + std::to_string(Header.TableLength) + " is not usable");
    return;
  }
  // Every entry must lie within the length the header gives.
  const uint64_t End = Header.TableLength;
  uint64_t Offset = sizeof(Header);
  while (Offset < End) {
    // Offset is below End inside the loop, so the subtraction cannot wrap.
    if (End - Offset < sizeof(BOOT_SCRIPT_ENTRY_HEAD)) {
      Report.Problems.push_back("truncated entry at offset " + std::to_string(Offset));
      return;
    }
    BOOT_SCRIPT_ENTRY_HEAD Head;
    std::memcpy(&Head, Bytes + Offset, sizeof(Head));
    // A length of zero would leave Offset where it is and loop forever; a length past the end
    // would read beyond the checked range.
    if (Head.Length < sizeof(Head) || Head.Length > End - Offset) {
      Report.Problems.push_back("entry length " + std::to_string(Head.Length) + " at offset " + std::to_string(Offset));
      return;
    }
    // Bytes after the terminate entry are not looked at.
    if (Head.OpCode == BOOT_SCRIPT_TERMINATE_OPCODE) {
      Report.Terminated = true;
      return;
    }
    if (Head.OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
      Report.Problems.push_back("unknown opcode " + Hex(Head.OpCode) + " at offset " + std::to_string(Offset));
      return;
    }
    BOOT_SCRIPT_MEM_WRITE Write;
    if (Head.Length < sizeof(Write)) {
      Report.Problems.push_back("short memory write at offset " + std::to_string(Offset));
      return;
    }
    std::memcpy(&Write, Bytes + Offset, sizeof(Write));
    // The low two bits give units of 1, 2, 4 or 8 bytes.
    const uint32_t Unit = 1u << (Write.Width & 3);
    const uint64_t Data = static_cast<uint64_t>(Unit) * Write.Count;
    // The product is 64 bits wide, so a huge Count cannot wrap into a match. Width 2 with Count 3
    // needs 12 data bytes after the fixed part.
    if (Data != Head.Length - sizeof(Write)) {
      Report.Problems.push_back("memory write data does not match its length at offset " + std::to_string(Offset));
      return;
    }
    // The data is copied before the first write, so a write that lands in the table cannot change
    // the rest of this entry.
    ReplayedEntry Entry{
        Offset,      Head.OpCode,   Write.Width,
        Write.Count, Write.Address, std::vector<uint8_t>(Bytes + Offset + sizeof(Write), Bytes + Offset + Head.Length)};
    for (uint32_t I = 0; I < Write.Count; I++) {
      uint64_t Value = 0;
      std::memcpy(&Value, Entry.Data.data() + static_cast<size_t>(I) * Unit, Unit);
      WriteUnit(Write.Address + static_cast<uint64_t>(I) * Unit, Unit, Value);
    }
    Report.Executed.push_back(std::move(Entry));
    Offset += Head.Length;
  }
  // Reached when the entries end exactly at the table length; Terminated stays false.
  Report.Problems.push_back("no terminate entry within the table length");
}

}  // namespace sim
