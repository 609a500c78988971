// LaunchPackage of a 16 MiB package against the volume write alone, and the
// simulated LoadImage of the same file, on the simulated board. The counter
// "driver_copies" counts allocations of at least the package's size made
// through the firmware during a call: a copy of the package the driver made.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/board/board.h"
#include "update_launch.h"

namespace {

// Three timed loops push one generated image of about 16 MiB through a simulated board: written to
// a volume, loaded from it by device path, and handed to the driver's LaunchPackage. Package
// builds the bytes before the loop starts, so the timing leaves the generation out. Throughput is
// iterations times the image's real size, which makes the three rates comparable. The launch loop
// also reads the firmware's call log after a launch, so the log has to be cleared between the
// benchmark's own allocation and the call.
constexpr size_t kPackageBytes = 16u << 20;
constexpr EFI_GUID kLaunchGuid = UPDATE_PACKAGE_LAUNCH_PROTOCOL_GUID;
constexpr EFI_GUID kVendorGuid = UPDATE_VOLUME_VENDOR_GUID;
constexpr uint8_t kSignature[16] = {0x5A, 0x17, 0x3C, 0x91, 0x02, 0x4E, 0x4B, 0x7D,
                                    0x8E, 0x11, 0x42, 0xA0, 0xC9, 0x40, 0x53, 0xD1};

std::vector<uint8_t> Package() {
  std::vector<uint8_t> Payload(kPackageBytes - 1024);
  // The cast keeps the low byte: indexes 0, 1 and 2 give 7, 138 and 269 - 256 = 13. As 131 is odd,
  // the pattern repeats after 256 bytes.
  for (size_t I = 0; I < Payload.size(); I++) Payload[I] = static_cast<uint8_t>(I * 131 + 7);
  return sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, Payload);
}

void BM_VolumeWrite16MiB(benchmark::State &State) {
  sim::Board Board;
  sim::Volume &Volume = Board.AddMarkedVolume();
  const std::vector<uint8_t> Bytes = Package();
  EFI_FILE_PROTOCOL *Root = nullptr;
  Volume.Protocol()->OpenVolume(Volume.Protocol(), &Root);
  for (auto _ : State) {
    EFI_FILE_PROTOCOL *File = nullptr;
    // The first iteration creates the file and later ones open it again, so the loop mostly times
    // overwriting.
    Root->Open(Root, &File, const_cast<CHAR16 *>(UPDATE_PACKAGE_FILE_NAME_TEXT),
               EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_FILE_ARCHIVE);
    // Write takes the size by pointer and reports the stored count through it, so it is set afresh
    // for each call.
    UINTN Size = Bytes.size();
    File->Write(File, &Size, const_cast<uint8_t *>(Bytes.data()));
    File->Close(File);
  }
  Root->Close(Root);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes.size()));
}

void BM_LoadImage16MiB(benchmark::State &State) {
  sim::Board Board;
  sim::Volume &Volume = Board.AddMarkedVolume();
  const std::vector<uint8_t> Bytes = Package();
  Volume.PutFile(std::string_view("\\biosupdatepkg.efi"), Bytes);
  sim::DevicePathBuilder Path;
  // With no source buffer, LoadImage has to find the file through this path.
  Path.PciRoot(0).Pci(0x1D, 0).VendorMessaging(kVendorGuid).HardDrive(1, 2048, 0x100000, kSignature);
  Path.FilePath(u"biosupdatepkg.efi").End();
  std::vector<uint8_t> PathBytes = Path.Bytes();
  for (auto _ : State) {
    EFI_HANDLE Image = nullptr;
    Board.Bs()->LoadImage(TRUE, Board.Fw().FirmwareImageHandle(),
                          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathBytes.data()), nullptr, 0, &Image);
    State.PauseTiming();
    // Unloading is left out of the time, and a failed load leaves Image null.
    if (Image != nullptr) Board.Bs()->UnloadImage(Image);
    State.ResumeTiming();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes.size()));
}

void BM_LaunchPackage16MiB(benchmark::State &State) {
  sim::Board Board;
  sim::Firmware &Fw = Board.Fw();
  Board.AddMarkedVolume();
  EFI_HANDLE Driver = nullptr;
  if (EFI_ERROR(Board.LoadDriver(&Driver, ULD_DRIVER_MODULE_PATH)) || EFI_ERROR(Board.StartDriver(Driver))) {
    State.SkipWithError("the driver did not start");
    return;
  }
  const std::vector<uint8_t> Bytes = Package();
  Fw.BindHostImage(Bytes, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS { return EFI_SUCCESS; });
  auto *Launch =
      static_cast<UPDATE_PACKAGE_LAUNCH_INTERFACE *>(Fw.InterfaceOf(Fw.HandlesWith(kLaunchGuid)[0], kLaunchGuid));
  CHAR16 Options[] = u"-flash";
  double Copies = 0;
  for (auto _ : State) {
    State.PauseTiming();
    VOID *Buffer = nullptr;
    // LaunchPackage takes the buffer over, so each iteration needs a new one.
    Board.Bs()->AllocatePool(EfiBootServicesData, Bytes.size(), &Buffer);
    std::memcpy(Buffer, Bytes.data(), Bytes.size());
    // Cleared after the AllocatePool above, which would otherwise count as a copy made by the
    // driver.
    Fw.ClearCallLog();
    State.ResumeTiming();
    const EFI_STATUS Status = Launch->LaunchPackage(Buffer, Bytes.size(), Options);
    State.PauseTiming();
    if (Status != EFI_SUCCESS) State.SkipWithError("LaunchPackage failed");
    for (const sim::CallRecord &R : Fw.Calls("AllocatePool")) {
      const size_t Space = R.Args.rfind(' ');
      // The size is read as the last word of the arguments. Depth 0 leaves out nested calls.
      if (R.Depth == 0 && Space != std::string::npos && std::stoull(R.Args.substr(Space + 1)) >= Bytes.size()) {
        Copies++;
      }
    }
    Board.Bs()->RestoreTPL(TPL_APPLICATION);
    State.ResumeTiming();
  }
  // kAvgIterations divides the total by the iterations: one copy in each launch reads 1.
  State.counters["driver_copies"] = benchmark::Counter(Copies, benchmark::Counter::kAvgIterations);
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Bytes.size()));
}

}  // namespace

BENCHMARK(BM_VolumeWrite16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadImage16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchPackage16MiB)->Unit(benchmark::kMillisecond);
