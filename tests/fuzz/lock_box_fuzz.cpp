// Fuzzes both ends of the lock box: the client with handler answers of any
// value (status, restore length, and whatever else the handler writes into
// the message), and the simulated handler with parameter blocks of any
// content and size. Checks: the client returns exactly the status written
// and stores exactly the length written (ASan and the pool guards watch
// the message buffer's bounds); the handler never touches memory outside the caller's
// ordinary memory and never writes SMRAM.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "sim/services/lock_box.h"
#include "sim/services/smm_communication.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::Check;

struct Answer {
  std::vector<uint8_t> Bytes;  // written over the message from offset 24
  size_t Calls = 0;
};
Answer gAnswer;

EFI_STATUS EFIAPI FuzzedCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *Size) {
  gAnswer.Calls++;
  const size_t Room = *Size > 24 ? *Size - 24 : 0;
  std::memcpy(static_cast<uint8_t *>(Buffer) + 24, gAnswer.Bytes.data(), std::min(Room, gAnswer.Bytes.size()));
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL gFuzzedProtocol = {FuzzedCommunicate};

struct Platform {
  sim::Firmware Fw;
  sim::LockBoxHandler Handler{sim::FirmwareRam(Fw)};
  uint8_t *Nvs = nullptr;  // message and data area in ACPI NVS
  uint8_t *Smram = nullptr;
  Platform() {
    fuzz::StartLockBoxClient(Fw, &gFuzzedProtocol);
    VOID *P = nullptr;
    Fw.BootServices()->AllocatePool(EfiACPIMemoryNVS, 0x3000, &P);
    Nvs = static_cast<uint8_t *>(P);
    Smram = Nvs + 0x2000;
    Handler.SetSmram({{reinterpret_cast<uintptr_t>(Smram), 0x1000}});
  }
};

void FuzzClient(Platform &P, FuzzedDataProvider &Input) {
  gAnswer.Bytes = Input.ConsumeBytes<uint8_t>(56);
  gAnswer.Bytes.resize(56, 0);
  const EFI_GUID Box = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  uint64_t Written;
  std::memcpy(&Written, gAnswer.Bytes.data() + 8, 8);
  UINTN Length = Input.ConsumeIntegral<UINTN>();
  uint8_t Data[16] = {};
  EFI_STATUS Status;
  switch (Input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      Status = LockBoxSave(&Box, Data, sizeof(Data));
      break;
    case 1:
      Status = LockBoxUpdate(&Box, Input.ConsumeIntegral<UINTN>(), Data, sizeof(Data));
      break;
    case 2:
      Status = LockBoxSetAttributes(&Box, Input.ConsumeIntegralInRange<UINT64>(0, 1));
      break;
    case 3: {
      uint64_t Answered;
      std::memcpy(&Answered, gAnswer.Bytes.data() + 40, 8);  // the restore's Length field
      Status = LockBoxRestore(&Box, Data, &Length);
      Check(Length == Answered);
      break;
    }
    default:
      Status = LockBoxRestore(&Box, nullptr, nullptr);
      break;
  }
  Check(Status == Written);
}

void FuzzHandler(Platform &P, FuzzedDataProvider &Input) {
  std::memset(P.Nvs, 0x5A, 0x3000);
  const size_t Size = Input.ConsumeIntegralInRange<size_t>(0, 96);
  std::vector<uint8_t> Block = Input.ConsumeBytes<uint8_t>(Size);
  Block.resize(Size, 0);
  // Pointers in the block land in the data area, in SMRAM or anywhere.
  for (size_t Offset = 32; Offset + 8 <= Block.size(); Offset += 8) {
    uint64_t Value;
    std::memcpy(&Value, Block.data() + Offset, 8);
    switch (Value % 4) {
      case 0:
        Value = reinterpret_cast<uintptr_t>(P.Nvs) + (Value >> 2) % 0x3000;
        break;
      case 1:
        Value = (Value >> 2) % 0x200;
        break;
      default:
        break;
    }
    std::memcpy(Block.data() + Offset, &Value, 8);
  }
  uint8_t *Message = P.Nvs + 0x1000;
  if (!Block.empty()) std::memcpy(Message, Block.data(), Block.size());
  P.Handler.Handle(Message, Block.size());
  for (size_t I = 0; I < 0x1000; I++) Check(P.Smram[I] == 0x5A);
  for (const auto &B : P.Handler.Boxes()) Check(!B.Bytes.empty());
  if (P.Handler.Boxes().size() > 64) {
    P.Handler = sim::LockBoxHandler(sim::FirmwareRam(P.Fw));
    P.Handler.SetSmram({{reinterpret_cast<uintptr_t>(P.Smram), 0x1000}});
  }
  if (Input.ConsumeBool()) P.Handler.RestoreAllInPlace();
  for (size_t I = 0; I < 0x1000; I++) Check(P.Smram[I] == 0x5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Length) {
  static Platform *P = new Platform;
  fuzz::TrimCallLog(P->Fw);
  FuzzedDataProvider Input(Data, Length);
  if (Input.ConsumeBool()) {
    FuzzClient(*P, Input);
  } else {
    FuzzHandler(*P, Input);
  }
  return 0;
}
