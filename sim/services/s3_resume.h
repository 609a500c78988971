// S3 suspend and resume of the simulated board: the modelled hardware goes
// back to its power-on state, the lock boxes marked in place are written
// back, and the boot script that the base box points to is replayed, its
// memory writes going through the bus so that device registers get their
// values again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/services/lock_box.h"
#include "sim/devices/sim_bus.h"

namespace sim {

struct ReplayedEntry {
  uint64_t Offset;  // in the table
  uint16_t OpCode;
  uint32_t Width;
  uint32_t Count;
  uint64_t Address;
  std::vector<uint8_t> Data;
};

struct ResumeReport {
  std::vector<EFI_GUID> RestoredBoxes;  // written back in place, in order
  uint64_t TableBase = 0;               // 0: no base box
  std::vector<ReplayedEntry> Executed;
  std::vector<std::string> Problems;  // what could not be parsed or run
  bool Terminated = false;            // the replay reached the terminate entry
  std::string Format() const;
};

class S3Platform {
 public:
  // Ram: ordinary memory, where the table lives and writes to it land;
  // every other address is a device register on the bus.
  S3Platform(Bus &Machine, LockBoxHandler &Handler, MemoryCheck Ram);
  // Each runs at suspend to put a hardware model back to power-on state.
  void AddPowerOnReset(std::function<void()> Reset) { mResets.push_back(std::move(Reset)); }
  void Suspend();
  ResumeReport Resume();
  bool Suspended() const { return mSuspended; }

 private:
  void Replay(ResumeReport &Report);
  void WriteUnit(uint64_t Address, uint32_t Unit, uint64_t Value);
  bool InRam(uint64_t Base, uint64_t Size) const;

  Bus &mMachine;
  LockBoxHandler &mHandler;
  MemoryCheck mRam;
  std::vector<std::function<void()>> mResets;
  bool mSuspended = false;
};

}  // namespace sim
