// An in-memory FAT-like volume behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and
// EFI_FILE_PROTOCOL. Device paths to install it with come from
// sim/uefi_core/device_path_builder.h.
//
// File system model:
//   - a tree of directories and files; names compare case-insensitively (ASCII
//     letters folded, as FAT's upper-case short names and LFN matching do);
//     `\` separates components, `.` and `..` are understood, empty components
//     are ignored; a leading `\` makes a path absolute; `..` above the root is
//     EFI_NOT_FOUND;
//   - directory entries keep creation order; reading a directory other than
//     the root returns `.` and `..` first, as FAT directories store them;
//   - capacity counts file bytes (FileSize); PhysicalSize is FileSize rounded
//     up to the 512-byte cluster;
//   - every Open/OpenVolume makes a separate EFI_FILE_PROTOCOL instance with
//     its own position and mode; Close and Delete end it. An ended instance
//     stays allocated until the volume goes, so a call through it is caught
//     (EFI_INVALID_PARAMETER, printed, counted) instead of reading freed memory.
// Revision 2 members (OpenEx, ReadEx, WriteEx, FlushEx) are not provided:
// they print their name and return EFI_UNSUPPORTED; Revision reads 0x00010000.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/uefi.h"

namespace sim {

class Volume {
 public:
  static constexpr uint64_t kDefaultCapacity = 64ull * 1024 * 1024;
  static constexpr uint32_t kClusterSize = 512;

  struct CallCounts {
    unsigned OpenVolume = 0, Open = 0, Close = 0, Delete = 0, Read = 0, Write = 0, GetPosition = 0, SetPosition = 0,
             GetInfo = 0, SetInfo = 0, Flush = 0, Unsupported = 0;
  };

  struct OpenHandle {
    EFI_FILE_PROTOCOL *Protocol;
    std::u16string Path;  // absolute, as stored ("\" for the root)
    uint64_t Mode;
    bool Directory;
  };

  Volume();
  ~Volume();  // uninstalls if still installed; must go before the firmware does
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol();

  // Puts EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and, with a device path, the
  // EFI_DEVICE_PATH_PROTOCOL (a stable copy of the bytes) on a new handle.
  //   EFI_ALREADY_STARTED  the volume is already installed (a firmware also
  //                        refuses a device path that another handle carries)
  //   other                the status of InstallMultipleProtocolInterfaces
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices, std::vector<uint8_t> DevicePathBytes);
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  // Takes the protocols off the handle again; EFI_NOT_STARTED if not installed.
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;

  // ---- test-side access (no counters, no faults) ----
  // Paths are absolute or relative to the root; ASCII overloads for brevity.
  std::optional<std::vector<uint8_t>> File(std::u16string_view Path) const;
  std::optional<std::vector<uint8_t>> File(std::string_view Path) const;
  // Creates or replaces a file, creating missing parent directories.
  void PutFile(std::u16string_view Path, std::vector<uint8_t> Bytes, uint64_t Attributes = EFI_FILE_ARCHIVE);
  void PutFile(std::string_view Path, std::vector<uint8_t> Bytes, uint64_t Attributes = EFI_FILE_ARCHIVE);
  void MakeDirectory(std::string_view Path);
  bool IsDirectory(std::string_view Path) const;
  bool Exists(std::string_view Path) const;
  std::optional<uint64_t> Attributes(std::string_view Path) const;
  // Names in a directory, creation order, without `.` and `..`.
  std::vector<std::u16string> List(std::string_view Path) const;
  uint64_t UsedBytes() const;
  void SetLabel(std::u16string Label);

  std::vector<OpenHandle> OpenHandles() const;
  size_t OpenHandleCount() const;
  const CallCounts &Calls() const;
  void ResetCalls();

  // ---- faults ----
  // OpenVolume returns Status (EFI_SUCCESS turns the fault off).
  void FailOpenVolume(EFI_STATUS Status);
  // Open returns Status; with Name, only when the last path component equals it.
  void FailOpen(EFI_STATUS Status, std::optional<std::u16string> Name = std::nullopt);
  // The volume takes AfterBytes more bytes in total; the Write that reaches
  // the limit stores the bytes up to it, reports their count in *BufferSize
  // and returns Status; every later Write stores nothing and returns Status.
  void FailWriteAfter(uint64_t AfterBytes, EFI_STATUS Status);
  // GetInfo or SetInfo of any information type returns Status (EFI_SUCCESS
  // turns the fault off).
  void FailGetInfo(EFI_STATUS Status);
  void FailSetInfo(EFI_STATUS Status);
  // A Write or size change that would take the file bytes past Capacity
  // stores nothing and returns EFI_VOLUME_FULL.
  void SetCapacity(uint64_t Capacity);
  // Read-only media: opens for write, creates, writes, deletes and SetInfo
  // answer EFI_WRITE_PROTECTED (Delete: EFI_WARN_DELETE_FAILURE).
  void SetReadOnly(bool ReadOnly);
  // Ends every fault above, read-only media and a reduced capacity included.
  void ClearFaults();

  // Calls made through a handle that was already closed (each also prints).
  unsigned StaleHandleUses() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

}  // namespace sim
