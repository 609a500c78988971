// The command line of fvtool. Errors name what was wrong and leave no output
// file: the image is written to a temporary beside the output and renamed
// only once it has been parsed back and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include "tools/fvtool/fvtool.h"

namespace fvtool {

namespace {

constexpr const char *kUsage =
    "usage: fvtool --list IMAGE\n"
    "       fvtool insert --in IMAGE --out OUT\n"
    "                     --driver FILE.efi --guid FILE_GUID --name UI_NAME (--depex DEPEX_FILE | --before GUID)\n"
    "                     [--driver ... --guid ... --name ... (--depex ... | --before ...)]...\n"
    "                     [--lzma-preset 0-9]\n"
    "       fvtool --help\n";

constexpr const char *kHelp =
    "\n"
    "--list shows the image's firmware volumes and their files (offset, size,\n"
    "file GUID, type, UI name), with the volumes nested in compressed sections.\n"
    "\n"
    "insert adds one DRIVER file per --driver to the DXE volume (the volume that\n"
    "holds the DXE core), in the order given, at the start of its free space. Each\n"
    "file holds a DXE_DEPEX section (the contents of DEPEX_FILE, or BEFORE GUID),\n"
    "a PE32 section (FILE.efi, a PE32+ image for x64) and a USER_INTERFACE section\n"
    "(UI_NAME). When the DXE volume sits in an LZMA-compressed section, that\n"
    "section is compressed again (liblzma, --lzma-preset, default 6, with the\n"
    "properties of the original stream) and its file rewritten in place. No volume\n"
    "changes size; every size and checksum is set, and the result is parsed back\n"
    "and compared with the input before OUT is written.\n"
    "\n"
    "Exit status: 0 done, 1 bad input (nothing written), 2 bad command line.\n";

bool ReadFile(const std::string &Path, Bytes &Out, std::string &Why) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Why = Path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  if (In.bad()) {
    Why = Path + ": read failed";
    return false;
  }
  return true;
}

// Writes Data to a temporary in Path's directory, then renames it onto Path.
bool WriteFileAtomically(const std::string &Path, ByteView Data, std::string &Why) {
  std::string Temp = Path + ".tmp-XXXXXX";
  const int Fd = mkstemp(Temp.data());
  if (Fd < 0) {
    Why = Path + ": cannot create a temporary file beside it: " + std::strerror(errno);
    return false;
  }
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      Why = Path + ": write failed: " + std::strerror(errno);
      close(Fd);
      unlink(Temp.c_str());
      return false;
    }
    Done += static_cast<size_t>(N);
  }
  // mkstemp gives 0600; an image is an ordinary file.
  if (fchmod(Fd, 0644) != 0 || fsync(Fd) != 0 || close(Fd) != 0) {
    Why = Path + ": cannot finish the temporary file: " + std::strerror(errno);
    unlink(Temp.c_str());
    return false;
  }
  if (std::rename(Temp.c_str(), Path.c_str()) != 0) {
    Why = Path + ": cannot rename the temporary file onto it: " + std::strerror(errno);
    unlink(Temp.c_str());
    return false;
  }
  return true;
}

struct DriverArgs {
  std::string Pe32Path;
  std::optional<std::string> Guid, Name, DepexPath, Before;
};

int UsageError(std::ostream &Err, const std::string &Why) {
  Err << "fvtool: " << Why << "\n" << kUsage;
  return 2;
}

int InputError(std::ostream &Err, const std::string &Why) {
  Err << "fvtool: " << Why << "\n";
  return 1;
}

int List(const std::string &Path, std::ostream &Out, std::ostream &Err) {
  Bytes Data;
  std::string Why;
  if (!ReadFile(Path, Data, Why)) return InputError(Err, Why);
  std::optional<Image> Img = ParseImage(Data, Why);
  if (!Img) return InputError(Err, Path + ": " + Why);
  ListImage(*Img, Out);
  return 0;
}

int Insert(const std::vector<std::string> &Args, std::ostream &Out, std::ostream &Err) {
  std::string InPath, OutPath;
  std::vector<DriverArgs> Drivers;
  InsertOptions Options;
  for (size_t I = 1; I < Args.size(); I += 2) {
    const std::string &Key = Args[I];
    if (I + 1 >= Args.size()) return UsageError(Err, Key + " needs a value");
    const std::string &Value = Args[I + 1];
    // The per-driver options belong to the last --driver, once each.
    std::optional<std::string> DriverArgs::*Slot = nullptr;
    if (Key == "--guid") {
      Slot = &DriverArgs::Guid;
    } else if (Key == "--name") {
      Slot = &DriverArgs::Name;
    } else if (Key == "--depex") {
      Slot = &DriverArgs::DepexPath;
    } else if (Key == "--before") {
      Slot = &DriverArgs::Before;
    }
    if (Slot) {
      if (Drivers.empty()) return UsageError(Err, Key + " before any --driver");
      if (Drivers.back().*Slot) return UsageError(Err, Key + " given twice for driver " + Drivers.back().Pe32Path);
      Drivers.back().*Slot = Value;
    } else if (Key == "--in") {
      InPath = Value;
    } else if (Key == "--out") {
      OutPath = Value;
    } else if (Key == "--driver") {
      Drivers.push_back({Value, {}, {}, {}, {}});
    } else if (Key == "--lzma-preset") {
      if (Value.size() != 1 || Value[0] < '0' || Value[0] > '9') return UsageError(Err, "--lzma-preset takes 0 to 9");
      Options.LzmaPreset = static_cast<uint32_t>(Value[0] - '0');
    } else {
      return UsageError(Err, "unknown option " + Key);
    }
  }
  if (InPath.empty() || OutPath.empty()) return UsageError(Err, "insert needs --in and --out");
  if (Drivers.empty()) return UsageError(Err, "insert needs at least one --driver");
  std::vector<NewDriver> New;
  for (const DriverArgs &D : Drivers) {
    const std::string Who = "driver " + D.Pe32Path + ": ";
    if (!D.Guid || !D.Name) return UsageError(Err, Who + "needs --guid and --name");
    if (D.DepexPath.has_value() == D.Before.has_value())
      return UsageError(Err, Who + "needs one of --depex and --before");
    NewDriver N;
    std::optional<EFI_GUID> Guid = ParseGuid(*D.Guid);
    if (!Guid)
      return InputError(Err, Who + "--guid " + *D.Guid + " is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    N.Guid = *Guid;
    std::string Why;
    std::optional<std::u16string> Name = UiName(*D.Name, Why);
    if (!Name) return InputError(Err, Who + Why);
    N.Name = std::move(*Name);
    if (!ReadFile(D.Pe32Path, N.Pe32, Why)) return InputError(Err, Why);
    if (!CheckPe32Plus(N.Pe32, Why)) return InputError(Err, D.Pe32Path + ": " + Why);
    if (D.Before) {
      std::optional<EFI_GUID> Before = ParseGuid(*D.Before);
      if (!Before) return InputError(Err, Who + "--before " + *D.Before + " is not a GUID");
      N.Depex = BeforeDepex(*Before);
    } else {
      if (!ReadFile(*D.DepexPath, N.Depex, Why)) return InputError(Err, Why);
      if (!CheckDepex(N.Depex, Why)) return InputError(Err, *D.DepexPath + ": " + Why);
    }
    New.push_back(std::move(N));
  }
  Bytes Data;
  std::string Why;
  if (!ReadFile(InPath, Data, Why)) return InputError(Err, Why);
  const auto Start = std::chrono::steady_clock::now();
  std::optional<InsertReport> Report = InsertDrivers(Data, New, Why, Options);
  if (!Report) return InputError(Err, InPath + ": " + Why);
  if (!WriteFileAtomically(OutPath, Report->Image, Why)) return InputError(Err, Why);
  const auto Ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  char Text[32];
  for (size_t I = 0; I < New.size(); I++) {
    std::snprintf(Text, sizeof Text, "0x%zx", Report->NewFileOffsets[I]);
    Out << "inserted " << GuidText(New[I].Guid) << " \"" << Drivers[I].Name.value_or("") << "\" at " << Text
        << " in the DXE volume, " << Report->NewFileSizes[I] << " bytes\n";
  }
  Out << "DXE volume free space " << Report->DxeFreeBefore << " -> " << Report->DxeFreeAfter << " bytes\n";
  if (Report->Compressed) {
    const long long Growth =
        static_cast<long long>(Report->CompressedAfter) - static_cast<long long>(Report->CompressedBefore);
    Out << "compressed section " << Report->CompressedBefore << " -> " << Report->CompressedAfter << " bytes ("
        << (Growth >= 0 ? "+" : "") << Growth << "), " << Report->CompressedRoomAfter << " bytes of room left\n";
  }
  Out << "wrote " << OutPath << " in " << Ms << " ms\n";
  return 0;
}

}  // namespace

int RunFvtool(const std::vector<std::string> &Args, std::ostream &Out, std::ostream &Err) {
  if (Args.empty()) return UsageError(Err, "no command");
  if (Args[0] == "--help" || Args[0] == "-h") {
    Out << kUsage << kHelp;
    return 0;
  }
  if (Args[0] == "--list") {
    if (Args.size() != 2) return UsageError(Err, "--list takes one image");
    return List(Args[1], Out, Err);
  }
  if (Args[0] == "insert") return Insert(Args, Out, Err);
  return UsageError(Err, "unknown command " + Args[0]);
}

}  // namespace fvtool
