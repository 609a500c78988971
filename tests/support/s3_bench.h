// A simulated firmware with a device window on a bus of its own, the
// platform's lock box handler and its S3 suspend and resume: the bench of
// tests that replay a boot script into device registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "sim/devices/sim_bus.h"
#include "sim/services/s3_resume.h"
#include "sim/uefi_core/firmware.h"

namespace test {

class S3Bench : public ::testing::Test {
 protected:
  static constexpr uint64_t kRegisters = 0xFED1F000;

  void SetUp() override { bus_.MapMmio(kRegisters, 0x1000, registers_); }
  // The dword at `offset` of the window.
  uint32_t Register(uint64_t offset) { return static_cast<uint32_t>(registers_->Read(offset, 4)); }

  sim::Firmware fw_;
  sim::Bus bus_;
  std::shared_ptr<sim::MemoryRegion> registers_ = std::make_shared<sim::MemoryRegion>(0x1000, 0, true);
  sim::LockBoxHandler handler_{sim::FirmwareRam(fw_)};
  sim::S3Platform platform_{bus_, handler_, sim::FirmwareRam(fw_)};
};

}  // namespace test
