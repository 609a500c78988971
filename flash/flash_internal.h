// The flash module's own data and routines, for its tests.
#pragma once

#include "flash/flash_device.h"

// Memory-mapped identification: command stores, one word read, barriers,
// in the order the part's command state machine needs them.
enum class MAPPED_STEP_KIND : UINT8 { Command, ReadId, Barrier };
enum class MAPPED_TARGET : UINT8 { IdAddress, CommandAddress1, CommandAddress2 };

struct MAPPED_STEP {
  MAPPED_STEP_KIND Kind;
  MAPPED_TARGET Where;
  UINT8 Value;
};

struct MAPPED_SEQUENCE {
  const MAPPED_STEP *Steps;
  UINTN Count;
};

inline constexpr UINT8 MAPPED_UNLOCK_1 = 0xAA;
inline constexpr UINT8 MAPPED_UNLOCK_2 = 0x55;
inline constexpr UINT8 MAPPED_READ_ID = 0x90;
inline constexpr UINT8 MAPPED_RESET = 0xF0;       // back to read mode after the unlocked identify
inline constexpr UINT8 MAPPED_READ_ARRAY = 0xFF;  // back to read mode after the plain identify

// Internal linkage: an inline variable would become a unique symbol that
// keeps the host module from unmapping.
constexpr MAPPED_STEP UNLOCK_ID_STEPS[] = {
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::CommandAddress1, MAPPED_UNLOCK_1},
    {MAPPED_STEP_KIND::Barrier, MAPPED_TARGET::CommandAddress1, 0},
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::CommandAddress2, MAPPED_UNLOCK_2},
    {MAPPED_STEP_KIND::Barrier, MAPPED_TARGET::CommandAddress2, 0},
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::CommandAddress1, MAPPED_READ_ID},
    {MAPPED_STEP_KIND::Barrier, MAPPED_TARGET::CommandAddress1, 0},
    {MAPPED_STEP_KIND::ReadId, MAPPED_TARGET::IdAddress, 0},
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::CommandAddress1, MAPPED_RESET},
    {MAPPED_STEP_KIND::Barrier, MAPPED_TARGET::CommandAddress1, 0},
};
constexpr MAPPED_STEP READ_ID_STEPS[] = {
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::IdAddress, MAPPED_READ_ID},
    {MAPPED_STEP_KIND::ReadId, MAPPED_TARGET::IdAddress, 0},
    {MAPPED_STEP_KIND::Command, MAPPED_TARGET::IdAddress, MAPPED_READ_ARRAY},
};
constexpr MAPPED_SEQUENCE UNLOCK_ID_SEQUENCE = {UNLOCK_ID_STEPS, sizeof(UNLOCK_ID_STEPS) / sizeof(MAPPED_STEP)};
constexpr MAPPED_SEQUENCE READ_ID_SEQUENCE = {READ_ID_STEPS, sizeof(READ_ID_STEPS) / sizeof(MAPPED_STEP)};

// Runs the steps in order; returns the last word read (0 when none).
UINT16 RunMappedSequence(const MAPPED_SEQUENCE &Sequence, const FLASH_MAPPED_SUBRECORD &Sub);

// Forgets the cached PCD interfaces, for tests that link the driver code and
// boot more than one simulated firmware in one process.
VOID PcdAccessReset();
