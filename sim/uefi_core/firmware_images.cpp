// Images: private copies of host modules, PE files checked as a loader checks
// them and run through host bindings, StartImage/Exit/UnloadImage, and the
// search for references into an image that goes away.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "sim/uefi_core/firmware_internal.h"
#include "sim/uefi_core/pe_image.h"

namespace sim {
namespace detail {
namespace {

constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kLoadedImagePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
constexpr EFI_GUID kSimpleFileSystemGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
constexpr EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;

// ---- module checks -----------------------------------------------------------------------
struct ModuleRange {
  const char *Path;
  uintptr_t Low = UINTPTR_MAX, High = 0;
};

int FindRange(struct dl_phdr_info *Info, size_t, void *Data) {
  auto *R = static_cast<ModuleRange *>(Data);
  if (Info->dlpi_name == nullptr || std::strcmp(Info->dlpi_name, R->Path) != 0) {
    return 0;
  }
  for (int P = 0; P < Info->dlpi_phnum; P++) {
    const ElfW(Phdr) &Ph = Info->dlpi_phdr[P];
    if (Ph.p_type == PT_LOAD) {
      R->Low = std::min<uintptr_t>(R->Low, Info->dlpi_addr + Ph.p_vaddr);
      R->High = std::max<uintptr_t>(R->High, Info->dlpi_addr + Ph.p_vaddr + Ph.p_memsz);
    }
  }
  return 1;
}

// Names of symbols the module defines but that resolve to another object's
// copy, so the module's own references would reach that copy and its data
// would not be private. Empty when the module binds its symbols locally.
std::vector<std::string> InterposedSymbols(const std::vector<uint8_t> &File, uintptr_t Low, uintptr_t High) {
  std::vector<std::string> Names;
  if (File.size() < sizeof(Elf64_Ehdr)) {
    return Names;
  }
  Elf64_Ehdr Eh;
  std::memcpy(&Eh, File.data(), sizeof Eh);
  if (std::memcmp(Eh.e_ident, ELFMAG, SELFMAG) != 0 || Eh.e_shentsize != sizeof(Elf64_Shdr) ||
      Eh.e_shoff > File.size() || uint64_t{Eh.e_shnum} * sizeof(Elf64_Shdr) > File.size() - Eh.e_shoff) {
    return Names;
  }
  auto Section = [&](size_t Index) {
    Elf64_Shdr Sh;
    std::memcpy(&Sh, File.data() + Eh.e_shoff + Index * sizeof(Elf64_Shdr), sizeof Sh);
    return Sh;
  };
  auto InFile = [&](const Elf64_Shdr &Sh) {
    return Sh.sh_size <= File.size() && Sh.sh_offset <= File.size() - Sh.sh_size;
  };
  for (size_t S = 0; S < Eh.e_shnum; S++) {
    const Elf64_Shdr Sh = Section(S);
    if (Sh.sh_type != SHT_DYNAMIC || !InFile(Sh)) {
      continue;
    }
    for (uint64_t Off = 0; Off + sizeof(Elf64_Dyn) <= Sh.sh_size; Off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn Dyn;
      std::memcpy(&Dyn, File.data() + Sh.sh_offset + Off, sizeof Dyn);
      if (Dyn.d_tag == DT_SYMBOLIC || (Dyn.d_tag == DT_FLAGS && (Dyn.d_un.d_val & DF_SYMBOLIC) != 0)) {
        return Names;
      }
    }
  }
  for (size_t S = 0; S < Eh.e_shnum; S++) {
    const Elf64_Shdr Sh = Section(S);
    if (Sh.sh_type != SHT_DYNSYM || !InFile(Sh) || Sh.sh_link >= Eh.e_shnum) {
      continue;
    }
    const Elf64_Shdr Strings = Section(Sh.sh_link);
    if (!InFile(Strings)) {
      continue;
    }
    for (uint64_t Off = 0; Off + sizeof(Elf64_Sym) <= Sh.sh_size; Off += sizeof(Elf64_Sym)) {
      Elf64_Sym Sym;
      std::memcpy(&Sym, File.data() + Sh.sh_offset + Off, sizeof Sym);
      const int Bind = ELF64_ST_BIND(Sym.st_info);
      const int Type = ELF64_ST_TYPE(Sym.st_info);
      if (Sym.st_shndx == SHN_UNDEF || Sym.st_shndx == SHN_ABS || (Bind != STB_GLOBAL && Bind != STB_WEAK) ||
          ELF64_ST_VISIBILITY(Sym.st_other) != STV_DEFAULT || (Type != STT_FUNC && Type != STT_OBJECT) ||
          Sym.st_name >= Strings.sh_size) {
        continue;
      }
      const char *Name = reinterpret_cast<const char *>(File.data() + Strings.sh_offset + Sym.st_name);
      const size_t Room = Strings.sh_size - Sym.st_name;
      if (strnlen(Name, Room) == Room) {
        continue;
      }
      // Reserved names other than C++ ones belong to the toolchain.
      if (Name[0] == '_' && Name[1] != 'Z') {
        continue;
      }
      const auto Where = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, Name));
      if (Where != 0 && (Where < Low || Where >= High)) {
        Names.emplace_back(Name);
      }
    }
  }
  return Names;
}

std::vector<uint8_t> FileNodePath(const std::u16string &Name) {
  std::vector<uint8_t> Path;
  const size_t NodeBytes = 4 + (Name.size() + 1) * 2;
  Path.push_back(MEDIA_DEVICE_PATH);
  Path.push_back(MEDIA_FILEPATH_DP);
  Path.push_back(static_cast<uint8_t>(NodeBytes));
  Path.push_back(static_cast<uint8_t>(NodeBytes >> 8));
  for (char16_t C : Name) {
    Path.push_back(static_cast<uint8_t>(C));
    Path.push_back(static_cast<uint8_t>(C >> 8));
  }
  Path.insert(Path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint64_t Bytes = Path != nullptr ? DevicePathBytes(Path) : 0;
  const auto *P = reinterpret_cast<const uint8_t *>(Path);
  return Bytes != 0 ? std::vector<uint8_t>(P, P + Bytes) : std::vector<uint8_t>{};
}

bool ReadWholeFile(const std::string &Path, std::vector<uint8_t> *Bytes) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return false;
  }
  // One read of the whole size: a byte-wise stream copy costs a driver
  // module tens of milliseconds in a debug build, at every load.
  In.seekg(0, std::ios::end);
  const std::streamoff Size = In.tellg();
  In.seekg(0, std::ios::beg);
  if (Size < 0) {
    return false;
  }
  Bytes->resize(static_cast<size_t>(Size));
  In.read(reinterpret_cast<char *>(Bytes->data()), Size);
  return !In.bad() && In.gcount() == Size;
}

std::u16string Utf16(const std::string &Text) { return std::u16string(Text.begin(), Text.end()); }
}  // namespace

// ---- image records -----------------------------------------------------------------------
Image *Impl::FindImage(EFI_HANDLE H) const {
  auto It = ImageByHandle.find(H);
  return It != ImageByHandle.end() && !It->second->Unloaded ? It->second : nullptr;
}

EFI_STATUS Impl::NewImage(EFI_HANDLE Parent, EFI_HANDLE Device, const std::vector<uint8_t> &FilePath,
                          const std::vector<uint8_t> &LoadedPath, UINT16 Subsystem, uintptr_t Base, uint64_t Size,
                          std::unique_ptr<Image> Img, EFI_HANDLE *Out) {
  auto *Info =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(InternalPool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  std::memset(Info, 0, sizeof *Info);
  Info->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Info->ParentHandle = Parent;
  Info->SystemTable = St;
  Info->DeviceHandle = Device;
  if (!FilePath.empty()) {
    Img->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(InternalPool(EfiBootServicesData, FilePath.size()));
    std::memcpy(Img->FilePath, FilePath.data(), FilePath.size());
  }
  if (!LoadedPath.empty()) {
    Img->LoadedPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(InternalPool(EfiBootServicesData, LoadedPath.size()));
    std::memcpy(Img->LoadedPath, LoadedPath.data(), LoadedPath.size());
  }
  Info->FilePath = Img->FilePath;
  Info->ImageBase = reinterpret_cast<VOID *>(Base);
  Info->ImageSize = Size;
  switch (Subsystem) {
    case kPeSubsystemApplication:
      Info->ImageCodeType = EfiLoaderCode;
      Info->ImageDataType = EfiLoaderData;
      break;
    case kPeSubsystemRuntimeDriver:
      Info->ImageCodeType = EfiRuntimeServicesCode;
      Info->ImageDataType = EfiRuntimeServicesData;
      break;
    default:
      Info->ImageCodeType = EfiBootServicesCode;
      Info->ImageDataType = EfiBootServicesData;
      break;
  }
  Img->Info = Info;
  Img->Subsystem = Subsystem;
  Img->Base = Base;
  Img->Size = Size;

  EFI_HANDLE H = nullptr;
  Interface *First = nullptr;
  Interface *Second = nullptr;
  bool Created = false;
  InstallOne(&H, &kLoadedImageGuid, Info, &First, &Created);
  InstallOne(&H, &kLoadedImagePathGuid, Img->LoadedPath, &Second, &Created);
  Img->H = FindHandle(H);
  ImageByHandle[H] = Img.get();
  ImageList.push_back(std::move(Img));
  *Out = H;
  NotifyInstalled(First);
  NotifyInstalled(Second);
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LoadModule(const std::string &Path, EFI_HANDLE *Out, const ModuleOptions &Options) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Options.Kind == ImageKind::SmmDriver && SmmDomain == nullptr) {
    return EFI_UNSUPPORTED;  // no SMM core to load it
  }
  EFI_HANDLE Parent = Options.Parent != nullptr ? Options.Parent : CoreImage;
  Handle *ParentHandle = FindHandle(Parent);
  if (ParentHandle == nullptr || FindInterface(ParentHandle, kLoadedImageGuid) == nullptr ||
      (Options.Device != nullptr && FindHandle(Options.Device) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> Bytes;
  if (!ReadWholeFile(Path, &Bytes) || Bytes.empty()) {
    AddFault(FaultKind::ModuleLoad, "cannot read the module " + Path);
    return EFI_LOAD_ERROR;
  }
  // A copy under a name of its own makes the dynamic loader map the module
  // again, with data of its own, instead of handing back the first mapping.
  char Temp[] = "/tmp/uld-image-XXXXXX.so";
  const int Fd = mkstemps(Temp, 3);
  if (Fd < 0) {
    AddFault(FaultKind::ModuleLoad, "cannot create a private copy of " + Path);
    return EFI_LOAD_ERROR;
  }
  const bool Written = write(Fd, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size());
  close(Fd);
  if (!Written) {
    unlink(Temp);
    AddFault(FaultKind::ModuleLoad, "cannot write the private copy of " + Path);
    return EFI_LOAD_ERROR;
  }
  void *Dl = dlopen(Temp, RTLD_NOW | RTLD_LOCAL);
  if (Dl == nullptr) {
    const char *Why = dlerror();
    unlink(Temp);
    AddFault(FaultKind::ModuleLoad, "dlopen of " + Path + ": " + (Why != nullptr ? Why : "?"));
    return EFI_LOAD_ERROR;
  }
  void *Entry = dlsym(Dl, "UldHostModuleEntry");
  ModuleRange Range{Temp};
  dl_iterate_phdr(FindRange, &Range);
  if (Entry == nullptr || Range.High <= Range.Low) {
    dlclose(Dl);
    unlink(Temp);
    AddFault(FaultKind::ModuleLoad, Path + " has no UldHostModuleEntry");
    return EFI_LOAD_ERROR;
  }
  const std::vector<std::string> Interposed = InterposedSymbols(Bytes, Range.Low, Range.High);
  if (!Interposed.empty()) {
    std::string List;
    for (size_t N = 0; N < Interposed.size() && N < 5; N++) {
      List += (N != 0 ? ", " : "") + Interposed[N];
    }
    AddFault(FaultKind::ModuleLoad, Path + ": " + std::to_string(Interposed.size()) +
                                        " symbol(s) resolve outside the image (" + List +
                                        "), so its data is not private; link it with -Wl,-Bsymbolic");
  }
  auto Img = std::make_unique<Image>();
  const size_t Slash = Path.find_last_of('/');
  Img->Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  Img->FromModule = true;
  Img->Smm = Options.Kind == ImageKind::SmmDriver;
  Img->Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Entry);
  Img->Dl = Dl;
  Img->TempPath = Temp;
  std::vector<uint8_t> FilePath = Options.FilePath.empty() ? FileNodePath(u"\\" + Utf16(Img->Name)) : Options.FilePath;
  if (DevicePathBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data()), FilePath.size()) == 0) {
    dlclose(Dl);
    unlink(Temp);
    return EFI_INVALID_PARAMETER;
  }
  std::vector<uint8_t> LoadedPath = FilePath;
  if (Options.Device != nullptr) {
    Interface *DevicePath = FindInterface(FindHandle(Options.Device), kDevicePathGuid);
    std::vector<uint8_t> Prefix =
        PathBytes(DevicePath != nullptr ? static_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath->Pointer) : nullptr);
    if (!Prefix.empty()) {
      Prefix.resize(Prefix.size() - 4);
      LoadedPath.insert(LoadedPath.begin(), Prefix.begin(), Prefix.end());
    }
  }
  const UINT16 Subsystem = Options.Kind == ImageKind::Application     ? kPeSubsystemApplication
                           : Options.Kind == ImageKind::RuntimeDriver ? kPeSubsystemRuntimeDriver
                                                                      : kPeSubsystemBootServiceDriver;
  return NewImage(Parent, Options.Device, FilePath, LoadedPath, Subsystem, Range.Low, Range.High - Range.Low,
                  std::move(Img), Out);
}

// Reads the file a device path names the way firmware does: the longest
// prefix that carries a simple file system, then one Open per file-path node.
EFI_STATUS Impl::ReadFileFromPath(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Device,
                                  std::vector<uint8_t> *FilePathBytes, std::vector<uint8_t> *Bytes) {
  EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
  if (LocateDevicePath(&kSimpleFileSystemGuid, &Rest, Device) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  const uint64_t RestBytes = DevicePathBytes(Rest);
  std::vector<std::u16string> Names;
  const auto *P = reinterpret_cast<const uint8_t *>(Rest);
  for (uint64_t Offset = 0; Offset + 4 < RestBytes;) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P + Offset);
    const uint16_t Length = NodeLength(Node);
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP) {
      return EFI_NOT_FOUND;
    }
    std::u16string Name;
    for (uint16_t At = 4; At + 1 < Length; At += 2) {
      const char16_t C = static_cast<char16_t>(P[Offset + At] | (P[Offset + At + 1] << 8));
      if (C == 0) {
        break;
      }
      Name += C;
    }
    if (!Name.empty()) {
      Names.push_back(Name);
    }
    Offset += Length;
  }
  if (Names.empty()) {
    return EFI_NOT_FOUND;
  }
  FilePathBytes->assign(P, P + RestBytes);
  Interface *Fs = FindInterface(FindHandle(*Device), kSimpleFileSystemGuid);
  auto *Volume = Fs != nullptr ? static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs->Pointer) : nullptr;
  EFI_FILE_PROTOCOL *Current = nullptr;
  if (Volume == nullptr || Volume->OpenVolume(Volume, &Current) != EFI_SUCCESS || Current == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (std::u16string &Name : Names) {
    EFI_FILE_PROTOCOL *Next = nullptr;
    const EFI_STATUS Status = Current->Open(Current, &Next, Name.data(), EFI_FILE_MODE_READ, 0);
    Current->Close(Current);
    if (Status != EFI_SUCCESS || Next == nullptr) {
      return EFI_NOT_FOUND;
    }
    Current = Next;
  }
  std::vector<uint8_t> Info(SIZE_OF_EFI_FILE_INFO + 512);
  UINTN InfoSize = Info.size();
  EFI_GUID InfoGuid = kFileInfoGuid;
  EFI_STATUS Status = Current->GetInfo(Current, &InfoGuid, &InfoSize, Info.data());
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Info.resize(InfoSize);
    Status = Current->GetInfo(Current, &InfoGuid, &InfoSize, Info.data());
  }
  EFI_FILE_INFO Header;
  if (Status != EFI_SUCCESS || InfoSize < SIZE_OF_EFI_FILE_INFO) {
    Current->Close(Current);
    return EFI_NOT_FOUND;
  }
  std::memcpy(&Header, Info.data(), SIZE_OF_EFI_FILE_INFO);
  if ((Header.Attribute & EFI_FILE_DIRECTORY) != 0 || Header.FileSize > kMaxImageBytes) {
    Current->Close(Current);
    return EFI_NOT_FOUND;
  }
  Bytes->assign(Header.FileSize, 0);
  UINTN Done = 0;
  while (Done < Bytes->size()) {
    UINTN Chunk = Bytes->size() - Done;
    Status = Current->Read(Current, &Chunk, Bytes->data() + Done);
    if (Status != EFI_SUCCESS || Chunk == 0) {
      break;
    }
    Done += Chunk;
  }
  Current->Close(Current);
  if (Status != EFI_SUCCESS || Done != Bytes->size()) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Impl::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                           UINTN SourceSize, EFI_HANDLE *Out) {
  if (Out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle *ParentHandle = FindHandle(Parent);
  if (ParentHandle == nullptr || FindInterface(ParentHandle, kLoadedImageGuid) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl > TPL_CALLBACK) {
    return EFI_UNSUPPORTED;  // the TPL fault is already recorded
  }
  std::vector<uint8_t> Bytes;
  std::vector<uint8_t> FilePath;
  std::vector<uint8_t> LoadedPath = PathBytes(Path);
  EFI_HANDLE Device = nullptr;
  if (Source != nullptr) {
    if (SourceSize == 0) {
      return EFI_LOAD_ERROR;
    }
    const auto *S = static_cast<const uint8_t *>(Source);
    Bytes.assign(S, S + SourceSize);
    if (Path != nullptr) {
      EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
      FilePath = LocateDevicePath(&kDevicePathGuid, &Rest, &Device) == EFI_SUCCESS ? PathBytes(Rest) : LoadedPath;
    }
  } else {
    if (Path == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (DevicePathBytes(Path) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS Status = ReadFileFromPath(Path, &Device, &FilePath, &Bytes);
    if (Status != EFI_SUCCESS) {
      return Status;
    }
  }
  PeImage Pe;
  const EFI_STATUS Check = CheckPe(Bytes, &Pe);
  if (Check != EFI_SUCCESS) {
    return Check;
  }
  const bool Refuse = RefuseStatus != EFI_SUCCESS && (!RefuseWhich || RefuseWhich(Bytes));
  if (Refuse && RefuseStatus == EFI_ACCESS_DENIED) {
    return EFI_ACCESS_DENIED;
  }
  // Map it as a loader does: headers and sections at their RVAs in pages of
  // the image's code type.
  const EFI_MEMORY_TYPE CodeType = Pe.Subsystem == kPeSubsystemApplication     ? EfiLoaderCode
                                   : Pe.Subsystem == kPeSubsystemRuntimeDriver ? EfiRuntimeServicesCode
                                                                               : EfiBootServicesCode;
  const uint64_t Pages = (uint64_t{Pe.SizeOfImage} + kPageBytes - 1) / kPageBytes;
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (AllocatePages(AllocateAnyPages, CodeType, Pages, &Base, true, false) != EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Mapped = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Base));
  std::memset(Mapped, 0, Pages * kPageBytes);
  std::memcpy(Mapped, Bytes.data(), Pe.SizeOfHeaders);
  for (const PeSection &S : Pe.Sections) {
    // Raw data is padded to the file alignment; only VirtualSize bytes belong to the section.
    const uint32_t Copy = S.VirtualSize != 0 ? std::min(S.RawSize, S.VirtualSize) : S.RawSize;
    std::memcpy(Mapped + S.VirtualAddress, Bytes.data() + S.RawPointer, Copy);
  }
  auto Img = std::make_unique<Image>();
  Img->Key = BindingKey(Bytes);
  Img->PagesBase = Base;
  Img->Pages = Pages;
  Img->Name = "pe:" + Img->Key.substr(0, 12);
  Img->Refused = Refuse;
  const EFI_STATUS Status = NewImage(Parent, Device, FilePath, LoadedPath, Pe.Subsystem, static_cast<uintptr_t>(Base),
                                     Pe.SizeOfImage, std::move(Img), Out);
  return Status == EFI_SUCCESS && Refuse ? EFI_SECURITY_VIOLATION : Status;
}

namespace {
// Runs an image's entry with a way back for Exit. Nothing with a destructor
// lives in this frame: Exit leaves through longjmp.
EFI_STATUS RunEntry(Image *Img, EFI_SYSTEM_TABLE *St, const HostEntry *Host, bool *Exited) {
  std::jmp_buf Jump;
  Img->ExitJump = &Jump;
  if (setjmp(Jump) != 0) {
    *Exited = true;
    return Img->ExitStatus;
  }
  return Host != nullptr ? (*Host)(Img->H, St) : Img->Entry(Img->H, St);
}
}  // namespace

EFI_STATUS Impl::StartImage(EFI_HANDLE H, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Image *Img = FindImage(H);
  if (Img == nullptr || Img->Started) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl > TPL_CALLBACK) {
    return EFI_UNSUPPORTED;  // the TPL fault is already recorded
  }
  if (Img->Refused) {
    return EFI_SECURITY_VIOLATION;  // platform policy: this image never runs
  }
  Img->Started = true;
  HostEntry Host;
  bool NoBinding = false;
  if (!Img->FromModule) {
    auto It = Bindings.find(Img->Key);
    if (It == Bindings.end()) {
      NoBinding = true;
    } else {
      Host = It->second;
    }
  }
  EFI_STATUS Status = EFI_UNSUPPORTED;
  bool Exited = false;
  if (NoBinding) {
    AddFault(FaultKind::NoHostBinding, "StartImage of " + Img->Name + ": no host binding for its bytes");
  } else {
    const EFI_TPL TplAtStart = Tpl;
    const unsigned DepthAtStart = NotifyDepth;
    const size_t ActiveAtStart = Active.size();
    const unsigned SmmDepthAtStart = SmmDepth;
    Img->Running = true;
    Running.push_back(Img);
    SmmDepth += Img->Smm ? 1 : 0;
    Status = RunEntry(Img, St, Img->FromModule ? nullptr : &Host, &Exited);
    SmmDepth = SmmDepthAtStart;
    Running.erase(std::remove(Running.begin(), Running.end(), Img), Running.end());
    Img->Running = false;
    Img->ExitJump = nullptr;
    // Exit may have left from inside other service calls or notifications.
    NotifyDepth = DepthAtStart;
    if (Active.size() > ActiveAtStart) {
      Active.resize(ActiveAtStart);
    }
    if (Tpl != TplAtStart) {
      AddFault(FaultKind::TplMisuse, "image " + Img->Name + " returned at TPL " + std::to_string(Tpl) +
                                         ", was started at " + std::to_string(TplAtStart));
      if (Tpl > TplAtStart) {
        DispatchAbove(TplAtStart);
      } else {
        Tpl = TplAtStart;
      }
    }
  }
  ImageRun Run{H, Img->Name, Status, Exited, {}, 0, false};
  if (Exited && Img->ExitData != nullptr) {
    // Exit data must come from AllocatePool; only then is it safe to read.
    auto Block = Blocks.find(reinterpret_cast<uintptr_t>(Img->ExitData));
    if (Block == Blocks.end() || Block->second.Internal) {
      AddFault(FaultKind::CallerError, "image " + Img->Name + " passed Exit data that is not a pool block");
      Img->ExitData = nullptr;
      Img->ExitDataSize = 0;
    } else {
      Run.ExitDataSize = Img->ExitDataSize;
      const UINTN Chars = std::min<uint64_t>(Img->ExitDataSize, Block->second.Size) / sizeof(CHAR16);
      for (UINTN N = 0; N < Chars && Img->ExitData[N] != 0; N++) {
        Run.ExitString += Img->ExitData[N];
      }
    }
  }
  if (ExitDataSize != nullptr && ExitData != nullptr) {
    *ExitDataSize = Exited ? Img->ExitDataSize : 0;
    *ExitData = Exited ? Img->ExitData : nullptr;
  } else if (Exited && Img->ExitData != nullptr) {
    FreePool(Img->ExitData);  // nobody asked for it
  }
  Img->ExitData = nullptr;
  Img->ExitDataSize = 0;
  // UEFI: an application is unloaded when it returns, a driver when its entry fails.
  if (Img->Subsystem == kPeSubsystemApplication || EFI_ERROR(Status)) {
    FreeImage(Img, EFI_ERROR(Status) ? "its entry failed" : "the application returned");
    Run.Unloaded = true;
  }
  Runs.push_back(std::move(Run));
  return Status;
}

EFI_STATUS Impl::Exit(EFI_HANDLE H, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData, uint64_t Seq) {
  Image *Img = FindImage(H);
  if (Img == nullptr) {
    return End(Seq, EFI_INVALID_PARAMETER);
  }
  if (!Img->Started) {
    FreeImage(Img, "Exit before StartImage");
    return End(Seq, EFI_SUCCESS);
  }
  if (Running.empty() || Running.back() != Img) {
    return End(Seq, EFI_INVALID_PARAMETER);  // only the image now running can exit
  }
  Img->ExitStatus = Status;
  Img->ExitDataSize = ExitData != nullptr ? ExitDataSize : 0;
  Img->ExitData = ExitData;
  End(Seq, EFI_SUCCESS);
  std::longjmp(*Img->ExitJump, 1);
}

EFI_STATUS Impl::UnloadImage(EFI_HANDLE H) {
  Image *Img = FindImage(H);
  if (Img == nullptr || Img->Running) {
    return EFI_INVALID_PARAMETER;
  }
  if (Tpl > TPL_CALLBACK) {
    return EFI_UNSUPPORTED;  // the TPL fault is already recorded
  }
  if (!Img->Started) {
    FreeImage(Img, "UnloadImage");
    return EFI_SUCCESS;
  }
  EFI_IMAGE_UNLOAD Unload = Img->Info->Unload;
  if (Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  SmmDepth += Img->Smm ? 1 : 0;
  const EFI_STATUS Status = Unload(H);
  SmmDepth -= Img->Smm ? 1 : 0;
  if (EFI_ERROR(Status)) {
    return Status;  // the image stays
  }
  FreeImage(Img, "UnloadImage");
  return EFI_SUCCESS;
}

void Impl::ScanForDangling(const Image *Img) {
  const uintptr_t Low = Img->Base;
  const uintptr_t High = Img->Base + Img->Size;
  auto Inside = [&](uint64_t A) { return A >= Low && A < High; };
  const std::string Where = " points into image " + Img->Name + ", which is being unloaded";
  for (const auto &E : Events) {
    if (!E->Closed && !E->Dead && Inside(reinterpret_cast<uintptr_t>(E->Notify))) {
      AddFault(FaultKind::DanglingReference, "event " + Hex(reinterpret_cast<uintptr_t>(E.get())) + " (notify " +
                                                 Hex(reinterpret_cast<uintptr_t>(E->Notify)) + ", TPL " +
                                                 std::to_string(E->NotifyTpl) + ")" + Where);
      E->Dead = true;
      E->DeadReason = "lies in image " + Img->Name + ", which was unloaded";
    }
  }
  for (const auto &H : Db.HandleList) {
    if (!H->Alive) {
      continue;
    }
    for (const auto &I : H->Protocols) {
      const uint64_t P = reinterpret_cast<uintptr_t>(I->Pointer);
      bool Dangling = Inside(P);
      // The first member of a protocol is usually a function; read it only
      // where the firmware knows the memory is there to read.
      auto Block = Blocks.upper_bound(P);
      if (!Dangling && Block != Blocks.begin()) {
        --Block;
        if (P >= Block->first && Block->second.Size >= 8 && P - Block->first <= Block->second.Size - 8) {
          uint64_t First;
          std::memcpy(&First, reinterpret_cast<const void *>(static_cast<uintptr_t>(P)), sizeof First);
          Dangling = Inside(First);
        }
      }
      if (Dangling) {
        AddFault(FaultKind::DanglingReference,
                 "interface " + Name(&I->Protocol->Guid) + " on handle " + Name(H.get()) + Where);
      }
    }
  }
  for (UINTN N = 0; N < St->NumberOfTableEntries; N++) {
    if (Inside(reinterpret_cast<uintptr_t>(St->ConfigurationTable[N].VendorTable))) {
      AddFault(FaultKind::DanglingReference,
               "configuration table " + Name(&St->ConfigurationTable[N].VendorGuid) + Where);
    }
  }
  if (SmmScan) {
    SmmScan(Low, High, Where);
  }
}

void Impl::FreeImage(Image *Img, const char *Why) {
  if (Img->Unloaded) {
    return;
  }
  // What the image opened as an agent is closed with it.
  for (const auto &H : Db.HandleList) {
    for (const auto &I : H->Protocols) {
      I->Opens.erase(
          std::remove_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord &O) { return O.Agent == Img->H; }),
          I->Opens.end());
    }
  }
  if (Img->H->Alive) {
    for (const EFI_GUID *Guid : {&kLoadedImageGuid, &kLoadedImagePathGuid}) {
      if (Interface *I = FindInterface(Img->H, *Guid)) {
        RemoveInterface(I);
      }
      if (!Img->H->Alive) {
        break;
      }
    }
  }
  if (Img->FromModule) {
    ScanForDangling(Img);
    dlclose(Img->Dl);
    ModuleRange Range{Img->TempPath.c_str()};
    dl_iterate_phdr(FindRange, &Range);
    if (Range.High > Range.Low) {
      AddFault(FaultKind::ModuleLoad, "image " + Img->Name + " stayed mapped after its unload (" + Why + ")");
    }
    unlink(Img->TempPath.c_str());
  } else if (Img->Pages != 0) {
    FreePages(Img->PagesBase, Img->Pages, true);
  }
  FreeInternal(Img->Info);
  if (Img->FilePath != nullptr) {
    FreeInternal(Img->FilePath);
  }
  if (Img->LoadedPath != nullptr) {
    FreeInternal(Img->LoadedPath);
  }
  Img->Info = nullptr;
  Img->Unloaded = true;
  ImageByHandle.erase(Img->H);
}

void Impl::UnloadAllImages() {
  for (const auto &Img : ImageList) {
    if (!Img->Unloaded && Img->FromModule) {
      dlclose(Img->Dl);
      unlink(Img->TempPath.c_str());
    }
    Img->Unloaded = true;
  }
}

// ---- service entries ----------------------------------------------------------------------
namespace {
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                              VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  Impl &I = Fw();
  ServiceCall Call("LoadImage", TPL_CALLBACK,
                   std::string(BootPolicy ? "boot " : "") + I.Name(ParentImageHandle) +
                       (SourceBuffer != nullptr ? " buffer " + std::to_string(SourceSize) : std::string(" path")));
  if (Call.Refused()) {
    return Call.Status();
  }
  const EFI_STATUS Status =
      I.LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  if (Status == EFI_SUCCESS) {
    Call.AppendArgs(" -> " + I.Name(*ImageHandle));
  }
  return Call.End(Status);
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  Impl &I = Fw();
  ServiceCall Call("StartImage", TPL_CALLBACK, I.Name(ImageHandle));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.StartImage(ImageHandle, ExitDataSize, ExitData));
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  // Exit leaves through longjmp: nothing with a destructor may live here.
  Impl &I = Fw();
  const uint64_t Seq = I.Begin("Exit", TPL_CALLBACK, I.Name(ImageHandle) + " " + Impl::Hex(ExitStatus));
  EFI_STATUS RefusedStatus;
  if (I.Refused(Seq, "Exit", &RefusedStatus)) {
    return RefusedStatus;
  }
  return I.Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData, Seq);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  Impl &I = Fw();
  ServiceCall Call("UnloadImage", TPL_CALLBACK, I.Name(ImageHandle));
  if (Call.Refused()) {
    return Call.Status();
  }
  return Call.End(I.UnloadImage(ImageHandle));
}
}  // namespace

void FillImageServices(EFI_BOOT_SERVICES *Bs) {
  Bs->LoadImage = BsLoadImage;
  Bs->StartImage = BsStartImage;
  Bs->Exit = BsExit;
  Bs->UnloadImage = BsUnloadImage;
}

}  // namespace detail

// ---- public -------------------------------------------------------------------------------------

EFI_STATUS Firmware::LoadDriverModule(const std::string &SoPath, EFI_HANDLE *ImageHandle,
                                      const ModuleOptions &Options) {
  return mImpl->LoadModule(SoPath, ImageHandle, Options);
}

void *Firmware::ModuleSymbol(EFI_HANDLE ImageHandle, const char *Name) const {
  const detail::Image *Img = mImpl->FindImage(ImageHandle);
  return Img != nullptr && Img->Dl != nullptr ? dlsym(Img->Dl, Name) : nullptr;
}

void Firmware::BindHostImage(const std::vector<uint8_t> &FileBytes, HostEntry Entry) {
  mImpl->Bindings[detail::BindingKey(FileBytes)] = std::move(Entry);
}

void Firmware::BindHostImage(const std::vector<uint8_t> &FileBytes, EFI_IMAGE_ENTRY_POINT Entry) {
  BindHostImage(FileBytes, HostEntry([Entry](EFI_HANDLE H, EFI_SYSTEM_TABLE *St) { return Entry(H, St); }));
}

void Firmware::RefuseImages(EFI_STATUS Status, std::function<bool(const std::vector<uint8_t> &Bytes)> Which) {
  if (Status != EFI_SECURITY_VIOLATION && Status != EFI_ACCESS_DENIED) {
    std::fprintf(stderr, "sim::Firmware: RefuseImages takes EFI_SECURITY_VIOLATION or EFI_ACCESS_DENIED\n");
    std::abort();
  }
  mImpl->RefuseStatus = Status;
  mImpl->RefuseWhich = std::move(Which);
}

void Firmware::AcceptImages() {
  mImpl->RefuseStatus = EFI_SUCCESS;
  mImpl->RefuseWhich = nullptr;
}

std::vector<EFI_HANDLE> Firmware::LoadedImages() const {
  std::vector<EFI_HANDLE> Out;
  for (const auto &Img : mImpl->ImageList) {
    if (!Img->Unloaded) {
      Out.push_back(Img->H);
    }
  }
  return Out;
}

const std::vector<ImageRun> &Firmware::ImageRuns() const { return mImpl->Runs; }

}  // namespace sim
