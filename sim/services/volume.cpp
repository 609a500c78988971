/*
 * Keeps a tree of files in memory and serves it through UEFI's simple file system and file
 * protocols, with host-side methods to fill it, inspect it and inject failures. Install publishes
 * the file system protocol; its OpenVolume hands out a root handle, and FileOpen resolves paths
 * against a handle's node to give further ones. The file calls count themselves, then pass through
 * Impl::Check, which stops closed handles before their node is used. Parents own their child
 * nodes, while handles point at nodes without owning them. Handle objects stay allocated after
 * closing, so late use can be detected. The host-side methods work on the same tree directly,
 * without handles or open modes.
 */
#include "sim/services/volume.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "sim/uefi_core/firmware.h"
#include "tools/common/unicode.h"

namespace sim {

namespace {

// FileOpen accepts exactly these three combinations; write without read, or create without write,
// is an invalid parameter.
constexpr uint64_t kModeRead = EFI_FILE_MODE_READ;
constexpr uint64_t kModeReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr uint64_t kModeCreate = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// FileSetPosition takes this value as a request for the end of the file; FileWrite uses it as the
// largest offset a write may end at.
constexpr uint64_t kEndOfFile = 0xFFFFFFFFFFFFFFFFull;
constexpr size_t kMaxNameChars = 255;  // FAT long-name limit

bool GuidEq(const EFI_GUID *a, const EFI_GUID &b) { return std::memcmp(a, &b, sizeof(EFI_GUID)) == 0; }

// Folds ASCII letters alone, so other letters that differ in case stay different names.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

bool NameEq(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// FileOpen and SetFileInfo ask this before a name enters the tree. The dot names are refused
// because Resolve gives them a meaning of their own.
bool ValidName(std::u16string_view n) {
  if (n.empty() || n.size() > kMaxNameChars || n == u"." || n == u"..") return false;
  for (char16_t c : n) {
    if (c < 0x20) return false;
    if (std::u16string_view(u"\"*/:<>?|\\").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

// The test-side UTF-8 paths; a malformed one names nothing that can exist.
std::u16string PathFromUtf8(std::string_view s) {
  std::optional<std::u16string> path = unicode::Utf8ToUtf16(s);
  if (!path) {
    std::fprintf(stderr, "sim::Volume: a path that is not UTF-8\n");
    return std::u16string(1, char16_t(unicode::kReplacement));
  }
  return *path;
}

// Needs a non-null, NUL-terminated string; FileOpen rules out null before calling.
std::u16string FromUcs2(const CHAR16 *s) {
  std::u16string r;
  while (*s) r.push_back(*s++);
  return r;
}

std::string ForLog(std::u16string_view s) { return unicode::Utf16ToUtf8(s); }

// A fixed time: the simulation has no wall clock and results must not vary.
constexpr EFI_TIME kFixedTime = {2024, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};

// Empty pieces are dropped, so "\EFI\\BOOT\" gives "EFI" and "BOOT", and "\" gives nothing. The
// parts are views into p, so the caller's string must outlive them.
std::vector<std::u16string_view> SplitPath(std::u16string_view p) {
  std::vector<std::u16string_view> parts;
  size_t i = 0;
  // i may equal the size, as after a trailing backslash; find then reports npos, j equals i and no
  // part is added.
  while (i <= p.size()) {
    size_t j = p.find(u'\\', i);
    if (j == std::u16string_view::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

// A node is owned by its parent's Children, and the root by Impl. Since the vector holds pointers,
// a node's address survives insertions, renames and moves, which the handles and Parent links rely
// on. Parent is null for the root alone.
struct VolumeNode {
  std::u16string Name;
  bool Directory = false;
  uint64_t Attribute = 0;
  std::vector<uint8_t> Data;
  std::vector<std::unique_ptr<VolumeNode>> Children;
  VolumeNode *Parent = nullptr;
  // Number of open handles on this node. NewHandle raises it and CloseHandle lowers it; FileDelete
  // uses it to spare a file that others still have open.
  unsigned OpenCount = 0;
  EFI_TIME Create = kFixedTime, Access = kFixedTime, Modify = kFixedTime;

  // Compares without regard to ASCII case, so the callers that add nodes check here first to keep
  // "a.txt" and "A.TXT" from living side by side.
  VolumeNode *Child(std::u16string_view n) const {
    for (auto &c : Children)
      if (NameEq(c->Name, n)) return c.get();
    return nullptr;
  }
  // A node counts as its own ancestor, so the rename check also refuses moving a directory into
  // itself.
  bool IsAncestorOf(const VolumeNode *n) const {
    for (; n; n = n->Parent)
      if (n == this) return true;
    return false;
  }
};

// One open of a node. Position and Mode belong to the handle, so two handles on one file move
// independently but see the same data.
struct VolumeFile {
  EFI_FILE_PROTOCOL Proto;  // first: This maps back to the handle
  Volume::Impl *Vol;
  VolumeNode *Node;
  uint64_t Mode;
  uint64_t Position;  // bytes for files, entry index for directories
  bool Closed;
};
// The protocol functions cast This straight to VolumeFile, which is valid only while Proto sits at
// offset 0 of a standard-layout struct.
static_assert(std::is_standard_layout_v<VolumeFile> && offsetof(VolumeFile, Proto) == 0);

struct VolumeFs {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Proto;  // first: This maps back to the volume
  Volume::Impl *Vol;
};
static_assert(std::is_standard_layout_v<VolumeFs> && offsetof(VolumeFs, Proto) == 0);

// The state behind Volume. The protocol structures point back to it, so it has to keep its address
// for as long as they are in use.
struct Volume::Impl {
  VolumeFs Fs{};
  std::unique_ptr<VolumeNode> Root;
  std::vector<std::unique_ptr<VolumeFile>> Handles;  // open and closed; closed ones stay to catch stale use
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_HANDLE Handle = nullptr;
  // The protocol database refers to these bytes while the volume is installed, so they are
  // released after a successful uninstall.
  std::unique_ptr<uint8_t[]> DevicePath;
  bool Installed = false;
  CallCounts Calls;
  unsigned Stale = 0;
  std::u16string Label = u"SIMVOL";
  uint64_t Capacity = kDefaultCapacity;
  bool ReadOnly = false;
  // In the fault fields EFI_SUCCESS means that no failure is injected.
  EFI_STATUS OpenVolumeFault = EFI_SUCCESS;
  EFI_STATUS OpenFault = EFI_SUCCESS;
  std::optional<std::u16string> OpenFaultName;
  // A separate flag, because a remaining count of 0 is a valid setting: fail from the first byte.
  bool WriteFaultArmed = false;
  uint64_t WriteFaultRemaining = 0;
  EFI_STATUS WriteFault = EFI_SUCCESS;
  EFI_STATUS GetInfoFault = EFI_SUCCESS;
  EFI_STATUS SetInfoFault = EFI_SUCCESS;

  // Sums the data bytes of all files afresh on each call. Names, directories and cluster rounding
  // cost nothing here, although FileInfo reports a rounded physical size.
  uint64_t Used() const {
    uint64_t total = 0;
    Walk(Root.get(), [&](const VolumeNode *n) { total += n->Data.size(); });
    return total;
  }
  template <class F>
  static void Walk(const VolumeNode *n, F &&f) {
    f(n);
    for (auto &c : n->Children) Walk(c.get(), f);
  }

  // Builds the path from the leaf upwards: for b inside a, first "\b", then "\a\b". The node must
  // still be in the tree, or the climb would miss the root.
  std::u16string PathOf(const VolumeNode *n) const {
    if (n == Root.get()) return u"\\";
    std::u16string p;
    for (; n != Root.get(); n = n->Parent) p = u"\\" + n->Name + p;
    return p;
  }

  // Resolves Path against Base. On success *Parent is the directory that
  // holds (or would hold) the last component, *Leaf that component (empty
  // when the path names Base itself or uses . / .. last) and *Found the node
  // or nullptr.
  EFI_STATUS Resolve(VolumeNode *Base, std::u16string_view Path, VolumeNode **Parent, VolumeNode **Found,
                     std::u16string *Leaf) {
    VolumeNode *cur = Base;
    // A leading backslash makes the path absolute and Base irrelevant. A relative path needs a
    // directory to start from, so a handle on a file cannot resolve one, not even "..".
    if (!Path.empty() && Path[0] == u'\\')
      cur = Root.get();
    else if (!Base->Directory)
      return EFI_NOT_FOUND;
    // The outputs are set before the loop, so an empty path or "\" succeeds with the starting
    // directory as Found. The root, having no parent, is reported as its own.
    auto parts = SplitPath(Path);
    *Leaf = u"";
    *Parent = cur->Parent ? cur->Parent : cur;
    *Found = cur;
    for (size_t i = 0; i < parts.size(); ++i) {
      auto part = parts[i];
      bool last = i + 1 == parts.size();
      if (part == u".") {
        *Parent = cur->Parent ? cur->Parent : cur;
        *Found = cur;
        continue;
      }
      if (part == u"..") {
        // Climbing above the root is an error here, whereas MakeDirs stays at the root.
        if (!cur->Parent) return EFI_NOT_FOUND;
        cur = cur->Parent;
        *Parent = cur->Parent ? cur->Parent : cur;
        *Found = cur;
        continue;
      }
      VolumeNode *next = cur->Child(part);
      // A missing last component is still a success, with a null Found, so that FileOpen can
      // create it. For "\a\b" with just a present, Parent is a, Found is null and Leaf is "b".
      if (last) {
        *Parent = cur;
        *Found = next;
        *Leaf = std::u16string(part);
        return EFI_SUCCESS;
      }
      // Each component before the last must be an existing directory; nothing is created on the
      // way.
      if (!next || !next->Directory) return EFI_NOT_FOUND;
      cur = next;
      *Parent = cur->Parent;
      *Found = cur;
    }
    // Reached when the path has no components or ends in a dot name. Found is then set and Leaf is
    // empty, which SetFileInfo uses to refuse such a rename target.
    return EFI_SUCCESS;
  }

  VolumeNode *Lookup(std::u16string_view Path) const {
    VolumeNode *parent, *found;
    std::u16string leaf;
    // Resolve hands out mutable nodes and so is not const, but it changes nothing in the tree; the
    // cast relies on that. A success can still leave found null for a missing last component.
    if (const_cast<Impl *>(this)->Resolve(Root.get(), Path, &parent, &found, &leaf) != EFI_SUCCESS) return nullptr;
    return found;
  }

  VolumeNode *AddChild(VolumeNode *Dir, std::u16string Name, bool Directory, uint64_t Attr) {
    auto n = std::make_unique<VolumeNode>();
    n->Name = std::move(Name);
    n->Directory = Directory;
    // The directory bit follows the Directory argument, whatever Attr says, so the attribute and
    // the flag agree from the start.
    n->Attribute = (Attr & ~EFI_FILE_DIRECTORY) | (Directory ? EFI_FILE_DIRECTORY : 0);
    n->Parent = Dir;
    Dir->Children.push_back(std::move(n));
    // Remains valid when more children are added, as the vector moves its owning pointers and not
    // the nodes.
    return Dir->Children.back().get();
  }

  // Makes (or finds) every directory along Path.
  VolumeNode *MakeDirs(std::u16string_view Path) {
    VolumeNode *cur = Root.get();
    for (auto part : SplitPath(Path)) {
      if (part == u".") continue;
      if (part == u"..") {
        if (cur->Parent) cur = cur->Parent;
        continue;
      }
      VolumeNode *next = cur->Child(part);
      if (!next) next = AddChild(cur, std::u16string(part), true, EFI_FILE_DIRECTORY);
      // A file in the way ends the walk with null, which PutFile and MakeDirectory report on
      // stderr.
      if (!next->Directory) return nullptr;
      cur = next;
    }
    return cur;
  }

  EFI_FILE_PROTOCOL *NewHandle(VolumeNode *Node, uint64_t Mode);
  // The handle object stays in Handles. Calling this twice would lower OpenCount twice, so the
  // callers go through Check first.
  void CloseHandle(VolumeFile *h) {
    h->Closed = true;
    h->Node->OpenCount--;
  }

  // Reading Closed from a closed handle is valid because Handles keeps the object until the volume
  // is destroyed. Late uses are counted in Stale for the tests and yield null.
  VolumeFile *Check(EFI_FILE_PROTOCOL *This, const char *Op) {
    auto *h = reinterpret_cast<VolumeFile *>(This);
    if (!h) return nullptr;
    if (h->Closed) {
      ++Stale;
      std::fprintf(stderr, "sim::Volume: %s called on a closed file handle %p\n", Op, static_cast<void *>(h));
      return nullptr;
    }
    return h;
  }

  std::vector<uint8_t> FileInfo(const VolumeNode *n, std::u16string_view Name) const {
    // The fixed part, the name and its terminator: a name of 5 characters adds 12 bytes. The
    // zero-filled vector supplies the terminator.
    size_t size = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
    std::vector<uint8_t> b(size, 0);
    EFI_FILE_INFO info{};
    info.Size = size;
    info.FileSize = n->Directory ? 0 : n->Data.size();
    // Rounds up to whole clusters: an empty file takes 0, one byte takes one cluster, a full
    // cluster stays one and a byte more makes two.
    info.PhysicalSize = (info.FileSize + kClusterSize - 1) / kClusterSize * kClusterSize;
    info.CreateTime = n->Create;
    info.LastAccessTime = n->Access;
    info.ModificationTime = n->Modify;
    info.Attribute = n->Attribute;
    std::memcpy(b.data(), &info, SIZE_OF_EFI_FILE_INFO);
    if (!Name.empty()) std::memcpy(b.data() + SIZE_OF_EFI_FILE_INFO, Name.data(), Name.size() * sizeof(CHAR16));
    return b;
  }

  std::vector<uint8_t> SystemInfo() const {
    size_t size = SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16);
    std::vector<uint8_t> b(size, 0);
    EFI_FILE_SYSTEM_INFO info{};
    info.Size = size;
    info.ReadOnly = ReadOnly ? TRUE : FALSE;
    info.VolumeSize = Capacity;
    uint64_t used = Used();
    // SetCapacity and PutFile do not compare usage with capacity, so more may be used than fits;
    // the subtraction would then wrap, and 0 is reported instead.
    info.FreeSpace = used > Capacity ? 0 : Capacity - used;
    info.BlockSize = kClusterSize;
    std::memcpy(b.data(), &info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
    std::memcpy(b.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.data(), Label.size() * sizeof(CHAR16));
    return b;
  }

  // Bytes the volume may still take before the capacity is reached.
  bool Fits(uint64_t Growth) const {
    uint64_t used = Used();
    // The first test keeps the subtraction from wrapping. With a capacity of 100 and 90 used, a
    // growth of 10 fits and 11 does not.
    return used <= Capacity && Growth <= Capacity - used;
  }
};

// ---- EFI_FILE_PROTOCOL -------------------------------------------------------

namespace {

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);

// Counts the call without going through Check, so a closed handle is not added to the stale uses
// here.
EFI_STATUS Unsupported(EFI_FILE_PROTOCOL *This, const char *Name) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.Unsupported++;
  std::fprintf(stderr, "sim::Volume: EFI_FILE_PROTOCOL.%s is not provided\n", Name);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64,
                             EFI_FILE_IO_TOKEN *) {
  return Unsupported(This, "OpenEx");
}
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *) { return Unsupported(This, "ReadEx"); }
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *) { return Unsupported(This, "WriteEx"); }
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *) { return Unsupported(This, "FlushEx"); }

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode,
                           UINT64 Attributes) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  // Counted before any check, so Calls includes refused calls and those on closed handles; the
  // other file calls do the same.
  if (h) h->Vol->Calls.Open++;
  h = h ? h->Vol->Check(This, "Open") : nullptr;
  if (!h || !NewHandle || !FileName) return EFI_INVALID_PARAMETER;
  auto &v = *h->Vol;
  if (OpenMode != kModeRead && OpenMode != kModeReadWrite && OpenMode != kModeCreate) return EFI_INVALID_PARAMETER;
  // Attributes matter just for a create; for the other modes they are ignored.
  if ((OpenMode & EFI_FILE_MODE_CREATE) && (Attributes & ~EFI_FILE_VALID_ATTR)) return EFI_INVALID_PARAMETER;

  std::u16string path = FromUcs2(FileName);
  VolumeNode *parent, *found;
  std::u16string leaf;
  EFI_STATUS s = v.Resolve(h->Node, path, &parent, &found, &leaf);
  // An injected failure takes precedence over the outcome of Resolve, so it strikes even for a
  // missing file. With a name set it applies when the last component matches: "boot.cfg" hits
  // "\EFI\BOOT.CFG" but not "\boot.cfg\x".
  if (v.OpenFault != EFI_SUCCESS) {
    auto parts = SplitPath(path);
    std::u16string_view last = parts.empty() ? std::u16string_view() : parts.back();
    if (!v.OpenFaultName || NameEq(last, *v.OpenFaultName)) return v.OpenFault;
  }
  if (s != EFI_SUCCESS) return s;
  if (v.ReadOnly && (OpenMode & EFI_FILE_MODE_WRITE)) return EFI_WRITE_PROTECTED;
  if (found) {
    // Create on an existing file or directory opens it as it is.
    if ((found->Attribute & EFI_FILE_READ_ONLY) && (OpenMode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
    *NewHandle = v.NewHandle(found, OpenMode);
    return EFI_SUCCESS;
  }
  // Found is null here, so Resolve has set parent to an existing directory and leaf to the missing
  // name.
  if (!(OpenMode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
  if (!ValidName(leaf)) return EFI_INVALID_PARAMETER;
  bool dir = (Attributes & EFI_FILE_DIRECTORY) != 0;
  // The read-only attribute is tested above for existing nodes alone, so the handle that creates a
  // read-only file can still write it, while later opens for write are denied.
  VolumeNode *n = v.AddChild(parent, leaf, dir, Attributes);
  *NewHandle = v.NewHandle(n, OpenMode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (!h) return EFI_SUCCESS;
  h->Vol->Calls.Close++;
  // A null or already closed handle still gets EFI_SUCCESS; the second close shows up in the stale
  // count and leaves OpenCount alone.
  if (!h->Vol->Check(This, "Close")) return EFI_SUCCESS;
  h->Vol->CloseHandle(h);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (!h) return EFI_WARN_DELETE_FAILURE;
  h->Vol->Calls.Delete++;
  if (!h->Vol->Check(This, "Delete")) return EFI_WARN_DELETE_FAILURE;
  auto &v = *h->Vol;
  VolumeNode *n = h->Node;
  // Deleting needs a handle opened for write on writable media; the root, a
  // non-empty directory and a file another handle still has open stay.
  bool can = n->Parent && (h->Mode & EFI_FILE_MODE_WRITE) && !v.ReadOnly && n->Children.empty() && n->OpenCount == 1;
  // The handle is closed whether or not the node goes. The test above has to come first, since its
  // OpenCount == 1 counts this very handle.
  v.CloseHandle(h);
  if (!can) return EFI_WARN_DELETE_FAILURE;
  auto &siblings = n->Parent->Children;
  // Erasing the owning pointer frees the node. Closed handles still hold its address, so Node must
  // not be followed on a handle that Check refuses.
  siblings.erase(std::find_if(siblings.begin(), siblings.end(), [&](auto &c) { return c.get() == n; }));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.Read++;
  h = h ? h->Vol->Check(This, "Read") : nullptr;
  // A null Buffer is accepted when the size is 0, as nothing will be copied.
  if (!h || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  VolumeNode *n = h->Node;
  if (!n->Directory) {
    uint64_t size = n->Data.size();
    // Being past the end is an error, while being exactly at it is a success with 0 bytes.
    if (h->Position > size) return EFI_DEVICE_ERROR;
    // A short read is a success: in a 10-byte file at position 8, a request for 4 bytes returns 2
    // and leaves the position at 10.
    uint64_t count = std::min<uint64_t>(*BufferSize, size - h->Position);
    if (count) std::memcpy(Buffer, n->Data.data() + h->Position, count);
    h->Position += count;
    *BufferSize = count;
    return EFI_SUCCESS;
  }
  // A directory other than the root lists "." and ".." before its children. Position 2 is then
  // Children[0], whereas in the root position 0 is.
  uint64_t dots = n->Parent ? 2 : 0;
  uint64_t entries = dots + n->Children.size();
  // The end of a directory is told by a success with size 0.
  if (h->Position >= entries) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  std::vector<uint8_t> info;
  if (h->Position == 0 && dots)
    info = h->Vol->FileInfo(n, u".");
  else if (h->Position == 1 && dots)
    info = h->Vol->FileInfo(n->Parent, u"..");
  else {
    const VolumeNode *c = n->Children[h->Position - dots].get();
    info = h->Vol->FileInfo(c, c->Name);
  }
  // The position stays put, so the caller can repeat the call with the reported size and get the
  // same entry.
  if (*BufferSize < info.size()) {
    *BufferSize = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, info.data(), info.size());
  *BufferSize = info.size();
  h->Position++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.Write++;
  h = h ? h->Vol->Check(This, "Write") : nullptr;
  if (!h || !BufferSize || (*BufferSize && !Buffer)) return EFI_INVALID_PARAMETER;
  auto &v = *h->Vol;
  VolumeNode *n = h->Node;
  if (n->Directory) return EFI_UNSUPPORTED;
  // The mode was settled when the handle was opened; the node's read-only attribute is not looked
  // at again.
  if (!(h->Mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  if (v.ReadOnly) return EFI_WRITE_PROTECTED;
  uint64_t count = *BufferSize;
  uint64_t size = n->Data.size();
  // Tests by subtraction that Position + count does not wrap, before the sum is formed.
  if (count > kEndOfFile - h->Position) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  uint64_t end = h->Position + count;
  // The capacity check is all or nothing, and overwriting existing bytes needs no room. A gap
  // counts as growth: for a 10-byte file, 5 bytes at position 100 end at 105 and need 95.
  if (end > size && !v.Fits(end - size)) {
    *BufferSize = 0;
    return EFI_VOLUME_FULL;
  }
  EFI_STATUS result = EFI_SUCCESS;
  if (v.WriteFaultArmed) {
    // The budget is shared by all files and carries over between calls. With 100 bytes left, a
    // write of 60 succeeds and leaves 40; the next write of 60 stores 40, reports that count and
    // returns the injected status.
    if (count > v.WriteFaultRemaining) {
      count = v.WriteFaultRemaining;
      result = v.WriteFault;
    }
    v.WriteFaultRemaining -= count;
    // end was computed for the full count, so it is formed again for what is actually stored.
    end = h->Position + count;
  }
  if (end > size) n->Data.resize(end, 0);  // a position past the end leaves zeros between
  // The data pointer is taken after the resize, which may have moved the bytes.
  if (count) std::memcpy(n->Data.data() + h->Position, Buffer, count);
  h->Position = end;
  *BufferSize = count;
  return result;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.GetPosition++;
  h = h ? h->Vol->Check(This, "GetPosition") : nullptr;
  if (!h || !Position) return EFI_INVALID_PARAMETER;
  if (h->Node->Directory) return EFI_UNSUPPORTED;
  *Position = h->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.SetPosition++;
  h = h ? h->Vol->Check(This, "SetPosition") : nullptr;
  if (!h) return EFI_INVALID_PARAMETER;
  if (h->Node->Directory) {
    // Directories can only be rewound.
    if (Position != 0) return EFI_UNSUPPORTED;
    h->Position = 0;
    return EFI_SUCCESS;
  }
  // Positions past the end are accepted. A read from there fails, while a write fills the gap with
  // zeros.
  h->Position = Position == kEndOfFile ? h->Node->Data.size() : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.GetInfo++;
  h = h ? h->Vol->Check(This, "GetInfo") : nullptr;
  if (!h || !InformationType || !BufferSize) return EFI_INVALID_PARAMETER;
  auto &v = *h->Vol;
  // An injected failure comes before the type is looked at, so it covers all three kinds of
  // information, and even unknown ones.
  if (v.GetInfoFault != EFI_SUCCESS) return v.GetInfoFault;
  std::vector<uint8_t> info;
  if (GuidEq(InformationType, gEfiFileInfoGuid)) {
    // The root is reported with an empty name, the same name SetFileInfo expects back for it.
    info = v.FileInfo(h->Node, h->Node->Parent ? std::u16string_view(h->Node->Name) : std::u16string_view());
  } else if (GuidEq(InformationType, gEfiFileSystemInfoGuid)) {
    info = v.SystemInfo();
  } else if (GuidEq(InformationType, gEfiFileSystemVolumeLabelInfoIdGuid)) {
    // This type is the bare label with its terminator and has no fixed part in front.
    info.assign((v.Label.size() + 1) * sizeof(CHAR16), 0);
    std::memcpy(info.data(), v.Label.data(), v.Label.size() * sizeof(CHAR16));
  } else {
    return EFI_UNSUPPORTED;
  }
  // Tested before Buffer, so a caller may pass size 0 and a null buffer to learn the size needed.
  if (*BufferSize < info.size()) {
    *BufferSize = info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, info.data(), info.size());
  *BufferSize = info.size();
  return EFI_SUCCESS;
}

// Reads a NUL-terminated name from Bytes at Offset; nullopt when none ends
// within the buffer.
std::optional<std::u16string> NameIn(const uint8_t *Bytes, size_t Size, size_t Offset) {
  std::u16string r;
  // The first condition keeps Size - sizeof(CHAR16) from wrapping for a tiny buffer. With Size 6
  // and Offset 0, i takes the values 0, 2 and 4.
  for (size_t i = Offset; Size >= sizeof(CHAR16) && i <= Size - sizeof(CHAR16); i += sizeof(CHAR16)) {
    CHAR16 c;
    // Copied instead of read through a CHAR16 pointer, because the caller's bytes need not be
    // aligned.
    std::memcpy(&c, Bytes + i, sizeof c);
    if (!c) return r;
    r.push_back(c);
  }
  return std::nullopt;
}

// Makes every check before the first change, so a refused request leaves the node as it was. New
// checks belong above the resize.
EFI_STATUS SetFileInfo(VolumeFile *h, UINTN BufferSize, const uint8_t *Buffer) {
  auto &v = *h->Vol;
  VolumeNode *n = h->Node;
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  EFI_FILE_INFO info;
  std::memcpy(&info, Buffer, SIZE_OF_EFI_FILE_INFO);
  // The Size field inside the structure bounds the search for the name, so it may not reach beyond
  // the buffer the caller gave.
  if (info.Size < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) || info.Size > BufferSize) return EFI_BAD_BUFFER_SIZE;
  auto name = NameIn(Buffer, info.Size, SIZE_OF_EFI_FILE_INFO);
  if (!name) return EFI_BAD_BUFFER_SIZE;
  if (info.Attribute & ~EFI_FILE_VALID_ATTR) return EFI_INVALID_PARAMETER;
  if (v.ReadOnly) return EFI_WRITE_PROTECTED;
  if (!(h->Mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  // The directory bit must match the node: a file cannot be turned into a directory or back.
  if (((info.Attribute & EFI_FILE_DIRECTORY) != 0) != n->Directory) return EFI_ACCESS_DENIED;
  uint64_t oldSize = n->Directory ? 0 : n->Data.size();
  if (n->Directory && info.FileSize != 0) return EFI_ACCESS_DENIED;

  // A new name may carry a path; it is taken relative to the file's directory.
  VolumeNode *newParent = n->Parent;
  std::u16string newLeaf = n->Name;
  // The comparison is exact, so a change of case alone counts as a rename. For the root a
  // non-empty name does.
  bool rename = n->Parent ? *name != n->Name : !name->empty();
  if (rename) {
    if (!n->Parent) return EFI_ACCESS_DENIED;  // the root keeps its empty name
    VolumeNode *parent, *found;
    std::u16string leaf;
    // Resolving from the parent lets a plain name stay in the same directory. An empty leaf means
    // that the path names no new entry, for example "..".
    if (v.Resolve(n->Parent, *name, &parent, &found, &leaf) != EFI_SUCCESS || leaf.empty()) return EFI_ACCESS_DENIED;
    // The target may be the node itself, which happens when just the case changes, as from "boot"
    // to "BOOT"; any other existing node is left alone.
    if (found && found != n) return EFI_ACCESS_DENIED;
    if (!ValidName(leaf)) return EFI_INVALID_PARAMETER;
    // Moving a directory below itself would cut it off from the root and make it its own ancestor,
    // so the upward walks would not end.
    if (n->IsAncestorOf(parent)) return EFI_ACCESS_DENIED;
    newParent = parent;
    newLeaf = leaf;
  }
  if (info.FileSize > oldSize && !v.Fits(info.FileSize - oldSize)) return EFI_VOLUME_FULL;

  // Shrinks the file or extends it with zeros; other handles keep their positions, which may now
  // lie past the end.
  if (!n->Directory) n->Data.resize(info.FileSize, 0);
  n->Attribute = info.Attribute;
  n->Create = info.CreateTime;
  n->Access = info.LastAccessTime;
  n->Modify = info.ModificationTime;
  if (rename) {
    n->Name = newLeaf;
    // Within one directory the new name is enough and the entry keeps its place in the listing.
    if (newParent != n->Parent) {
      auto &from = n->Parent->Children;
      auto it = std::find_if(from.begin(), from.end(), [&](auto &c) { return c.get() == n; });
      // Ownership is taken out before the erase, which would otherwise free the node. Its address
      // does not change, so open handles follow the file to its new directory.
      std::unique_ptr<VolumeNode> moved = std::move(*it);
      from.erase(it);
      moved->Parent = newParent;
      newParent->Children.push_back(std::move(moved));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType, UINTN BufferSize, VOID *Buffer) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.SetInfo++;
  h = h ? h->Vol->Check(This, "SetInfo") : nullptr;
  if (!h || !InformationType || !Buffer) return EFI_INVALID_PARAMETER;
  auto &v = *h->Vol;
  if (v.SetInfoFault != EFI_SUCCESS) return v.SetInfoFault;
  auto *bytes = static_cast<const uint8_t *>(Buffer);
  if (GuidEq(InformationType, gEfiFileInfoGuid)) return SetFileInfo(h, BufferSize, bytes);
  std::optional<std::u16string> label;
  if (GuidEq(InformationType, gEfiFileSystemInfoGuid)) {
    if (BufferSize < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
    UINT64 size;
    // The structure starts with its own size, which is read first to bound the search for the
    // label.
    std::memcpy(&size, bytes, sizeof size);
    if (size < SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16) || size > BufferSize) return EFI_BAD_BUFFER_SIZE;
    label = NameIn(bytes, size, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  } else if (GuidEq(InformationType, gEfiFileSystemVolumeLabelInfoIdGuid)) {
    // This type has no size field, so the caller's buffer size is the bound.
    label = NameIn(bytes, BufferSize, 0);
  } else {
    return EFI_UNSUPPORTED;
  }
  if (!label) return EFI_BAD_BUFFER_SIZE;
  if (v.ReadOnly) return EFI_WRITE_PROTECTED;
  v.Label = *label;
  return EFI_SUCCESS;
}

// Writes go straight into the node's data, so there is nothing to flush and just the handle's mode
// and the volume's state are checked.
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  auto *h = reinterpret_cast<VolumeFile *>(This);
  if (h) h->Vol->Calls.Flush++;
  h = h ? h->Vol->Check(This, "Flush") : nullptr;
  if (!h) return EFI_INVALID_PARAMETER;
  if (!(h->Mode & EFI_FILE_MODE_WRITE)) return EFI_ACCESS_DENIED;
  if (h->Vol->ReadOnly) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  auto *fs = reinterpret_cast<VolumeFs *>(This);
  if (!fs) return EFI_INVALID_PARAMETER;
  auto &v = *fs->Vol;
  v.Calls.OpenVolume++;
  if (!Root) return EFI_INVALID_PARAMETER;
  // An injected failure leaves *Root unwritten. Otherwise the root handle is writable unless the
  // volume is read-only, which lets its label and information be set.
  if (v.OpenVolumeFault != EFI_SUCCESS) return v.OpenVolumeFault;
  *Root = v.NewHandle(v.Root.get(), v.ReadOnly ? kModeRead : kModeReadWrite);
  return EFI_SUCCESS;
}

// File and file-system calls are boot services: logged, at or below
// TPL_CALLBACK, refused after ExitBootServices.
constexpr char kNameFileOpen[] = "File.Open";
constexpr char kNameFileClose[] = "File.Close";
constexpr char kNameFileDelete[] = "File.Delete";
constexpr char kNameFileRead[] = "File.Read";
constexpr char kNameFileWrite[] = "File.Write";
constexpr char kNameFileGetPosition[] = "File.GetPosition";
constexpr char kNameFileSetPosition[] = "File.SetPosition";
constexpr char kNameFileGetInfo[] = "File.GetInfo";
constexpr char kNameFileSetInfo[] = "File.SetInfo";
constexpr char kNameFileFlush[] = "File.Flush";
constexpr char kNameOpenVolume[] = "SFS.OpenVolume";
}  // namespace

// Each handle carries its own table of functions. The logged ones go through ProviderService,
// whose name is a template argument; that must be an object with a fixed address, hence the named
// arrays above instead of literals.
EFI_FILE_PROTOCOL *Volume::Impl::NewHandle(VolumeNode *Node, uint64_t Mode) {
  auto h = std::make_unique<VolumeFile>();
  h->Proto = EFI_FILE_PROTOCOL{EFI_FILE_PROTOCOL_REVISION,
                               ProviderService<decltype(&FileOpen)>::Call<kNameFileOpen, FileOpen>,
                               ProviderService<decltype(&FileClose)>::Call<kNameFileClose, FileClose>,
                               ProviderService<decltype(&FileDelete)>::Call<kNameFileDelete, FileDelete>,
                               ProviderService<decltype(&FileRead)>::Call<kNameFileRead, FileRead>,
                               ProviderService<decltype(&FileWrite)>::Call<kNameFileWrite, FileWrite>,
                               ProviderService<decltype(&FileGetPosition)>::Call<kNameFileGetPosition, FileGetPosition>,
                               ProviderService<decltype(&FileSetPosition)>::Call<kNameFileSetPosition, FileSetPosition>,
                               ProviderService<decltype(&FileGetInfo)>::Call<kNameFileGetInfo, FileGetInfo>,
                               ProviderService<decltype(&FileSetInfo)>::Call<kNameFileSetInfo, FileSetInfo>,
                               ProviderService<decltype(&FileFlush)>::Call<kNameFileFlush, FileFlush>,
                               FileOpenEx,
                               FileReadEx,
                               FileWriteEx,
                               FileFlushEx};
  h->Vol = this;
  h->Node = Node;
  // Create matters just at the moment of opening; dropping it leaves read and perhaps write as the
  // mode that is tested and listed later.
  h->Mode = Mode & ~EFI_FILE_MODE_CREATE;
  h->Position = 0;
  h->Closed = false;
  Node->OpenCount++;
  Handles.push_back(std::move(h));
  // The handle is allocated separately, so this pointer holds while the vector grows and after the
  // handle is closed, until the volume is destroyed.
  return &Handles.back()->Proto;
}

// ---- Volume ----------------------------------------------------------------

Volume::Volume() : mImpl(std::make_unique<Impl>()) {
  mImpl->Fs.Proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  mImpl->Fs.Proto.OpenVolume = ProviderService<decltype(&FsOpenVolume)>::Call<kNameOpenVolume, FsOpenVolume>;
  mImpl->Fs.Vol = mImpl.get();
  mImpl->Root = std::make_unique<VolumeNode>();
  mImpl->Root->Directory = true;
  // Set by hand because the root does not come from AddChild, which would derive the bit.
  mImpl->Root->Attribute = EFI_FILE_DIRECTORY;
}

Volume::~Volume() {
  if (mImpl->Installed) {
    // Uses the boot services table given to Install, so that table must outlive an installed
    // volume. A failure can just be reported here, as a destructor returns no status.
    EFI_STATUS s = Uninstall();
    if (EFI_ERROR(s))
      std::fprintf(stderr, "sim::Volume: uninstall at destruction failed (0x%llx)\n", (unsigned long long)s);
  }
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume::Protocol() { return &mImpl->Fs.Proto; }

EFI_STATUS Volume::Install(EFI_BOOT_SERVICES *BootServices, std::vector<uint8_t> DevicePathBytes) {
  auto &v = *mImpl;
  if (v.Installed) return EFI_ALREADY_STARTED;
  if (!BootServices) return EFI_INVALID_PARAMETER;
  // The database stores a pointer and not the bytes, so the path gets a buffer of its own, which
  // the volume keeps after success.
  std::unique_ptr<uint8_t[]> dp;
  if (!DevicePathBytes.empty()) {
    dp = std::make_unique<uint8_t[]>(DevicePathBytes.size());
    std::memcpy(dp.get(), DevicePathBytes.data(), DevicePathBytes.size());
  }
  // A null handle asks the firmware to create a new one.
  EFI_HANDLE handle = nullptr;
  // Both protocols go in with one call, so either both are installed or neither is. The trailing
  // nullptr ends the variable argument list.
  EFI_STATUS s = dp ? BootServices->InstallMultipleProtocolInterfaces(
                          &handle, FirmwareGuid(gEfiSimpleFileSystemProtocolGuid), &v.Fs.Proto,
                          FirmwareGuid(gEfiDevicePathProtocolGuid), dp.get(), nullptr)
                    : BootServices->InstallMultipleProtocolInterfaces(
                          &handle, FirmwareGuid(gEfiSimpleFileSystemProtocolGuid), &v.Fs.Proto, nullptr);
  // Nothing in the volume has changed yet, so a failed attempt can be repeated; the copied path is
  // freed on return.
  if (EFI_ERROR(s)) return s;
  v.Bs = BootServices;
  v.Handle = handle;
  v.DevicePath = std::move(dp);
  v.Installed = true;
  return EFI_SUCCESS;
}

EFI_STATUS Volume::Install(EFI_BOOT_SERVICES *BootServices) { return Install(BootServices, {}); }

EFI_STATUS Volume::Uninstall() {
  auto &v = *mImpl;
  if (!v.Installed) return EFI_NOT_STARTED;
  EFI_STATUS s = v.DevicePath ? v.Bs->UninstallMultipleProtocolInterfaces(
                                    v.Handle, FirmwareGuid(gEfiSimpleFileSystemProtocolGuid), &v.Fs.Proto,
                                    FirmwareGuid(gEfiDevicePathProtocolGuid), v.DevicePath.get(), nullptr)
                              : v.Bs->UninstallMultipleProtocolInterfaces(
                                    v.Handle, FirmwareGuid(gEfiSimpleFileSystemProtocolGuid), &v.Fs.Proto, nullptr);
  // On failure the volume stays marked as installed and keeps the device path, as the database may
  // still refer to both.
  if (EFI_ERROR(s)) return s;
  v.Installed = false;
  v.Handle = nullptr;
  v.DevicePath.reset();
  return EFI_SUCCESS;
}

EFI_HANDLE Volume::Handle() const { return mImpl->Handle; }

const EFI_DEVICE_PATH_PROTOCOL *Volume::DevicePath() const {
  // Null before installation, after uninstalling, or when no path bytes were given.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(mImpl->DevicePath.get());
}

std::optional<std::vector<uint8_t>> Volume::File(std::u16string_view Path) const {
  const VolumeNode *n = mImpl->Lookup(Path);
  // A missing file and a directory both give nullopt, while an empty file gives an empty vector.
  // The bytes are a copy, so later writes do not show in it.
  if (!n || n->Directory) return std::nullopt;
  return n->Data;
}
std::optional<std::vector<uint8_t>> Volume::File(std::string_view Path) const { return File(PathFromUtf8(Path)); }

// Sets up a file from the host side, making missing directories on the way. Read-only state,
// capacity and injected failures are not consulted.
void Volume::PutFile(std::u16string_view Path, std::vector<uint8_t> Bytes, uint64_t Attributes) {
  auto parts = SplitPath(Path);
  if (parts.empty()) {
    std::fprintf(stderr, "sim::Volume: PutFile needs a file name\n");
    return;
  }
  std::u16string_view leaf = parts.back();
  // The leaf is a view into Path, so the pointer difference is its offset: in "\EFI\A.TXT" it is
  // 5, which leaves "\EFI\" for MakeDirs.
  std::u16string_view dirPath = Path.substr(0, size_t(leaf.data() - Path.data()));
  VolumeNode *dir = mImpl->MakeDirs(dirPath);
  if (!dir) {
    std::fprintf(stderr, "sim::Volume: PutFile: a file is in the way of %s\n", ForLog(Path).c_str());
    return;
  }
  VolumeNode *n = dir->Child(leaf);
  if (n && n->Directory) {
    std::fprintf(stderr, "sim::Volume: PutFile: %s is a directory\n", ForLog(Path).c_str());
    return;
  }
  if (!n) n = mImpl->AddChild(dir, std::u16string(leaf), false, Attributes);
  // An existing node is refilled and not replaced, so it keeps its name and its open handles see
  // the new content.
  n->Data = std::move(Bytes);
  n->Attribute = Attributes & ~EFI_FILE_DIRECTORY;
}
void Volume::PutFile(std::string_view Path, std::vector<uint8_t> Bytes, uint64_t Attributes) {
  PutFile(PathFromUtf8(Path), std::move(Bytes), Attributes);
}

void Volume::MakeDirectory(std::string_view Path) {
  if (!mImpl->MakeDirs(PathFromUtf8(Path)))
    std::fprintf(stderr, "sim::Volume: MakeDirectory: a file is in the way of %.*s\n", int(Path.size()), Path.data());
}

bool Volume::IsDirectory(std::string_view Path) const {
  const VolumeNode *n = mImpl->Lookup(PathFromUtf8(Path));
  return n && n->Directory;
}

bool Volume::Exists(std::string_view Path) const { return mImpl->Lookup(PathFromUtf8(Path)) != nullptr; }

std::optional<uint64_t> Volume::Attributes(std::string_view Path) const {
  const VolumeNode *n = mImpl->Lookup(PathFromUtf8(Path));
  if (!n) return std::nullopt;
  return n->Attribute;
}

std::vector<std::u16string> Volume::List(std::string_view Path) const {
  std::vector<std::u16string> names;
  const VolumeNode *n = mImpl->Lookup(PathFromUtf8(Path));
  // Names come in the order of Children, without "." and "..". A missing path and an empty
  // directory both give an empty list.
  if (n && n->Directory)
    for (auto &c : n->Children) names.push_back(c->Name);
  return names;
}

uint64_t Volume::UsedBytes() const { return mImpl->Used(); }
void Volume::SetLabel(std::u16string Label) { mImpl->Label = std::move(Label); }

std::vector<Volume::OpenHandle> Volume::OpenHandles() const {
  std::vector<OpenHandle> r;
  // Skipping closed handles matters because their node may be gone. An open one's node is still in
  // the tree, since FileDelete spares a node with another open handle, so PathOf can climb from
  // it.
  for (auto &h : mImpl->Handles)
    if (!h->Closed) r.push_back({&h->Proto, mImpl->PathOf(h->Node), h->Mode, h->Node->Directory});
  return r;
}

size_t Volume::OpenHandleCount() const {
  return size_t(std::count_if(mImpl->Handles.begin(), mImpl->Handles.end(), [](auto &h) { return !h->Closed; }));
}

const Volume::CallCounts &Volume::Calls() const { return mImpl->Calls; }
// Clears the call counters; the stale-use count is kept apart and goes on.
void Volume::ResetCalls() { mImpl->Calls = CallCounts{}; }
unsigned Volume::StaleHandleUses() const { return mImpl->Stale; }

void Volume::FailOpenVolume(EFI_STATUS Status) { mImpl->OpenVolumeFault = Status; }
// Without a name each open fails. The setting stays until it is replaced or cleared; EFI_SUCCESS
// switches it off.
void Volume::FailOpen(EFI_STATUS Status, std::optional<std::u16string> Name) {
  mImpl->OpenFault = Status;
  mImpl->OpenFaultName = std::move(Name);
}
// AfterBytes counts bytes stored from now on, over all files. Once it is used up, a write of at
// least one byte fails until the fault is set anew or cleared.
void Volume::FailWriteAfter(uint64_t AfterBytes, EFI_STATUS Status) {
  mImpl->WriteFaultArmed = true;
  mImpl->WriteFaultRemaining = AfterBytes;
  mImpl->WriteFault = Status;
}
void Volume::FailGetInfo(EFI_STATUS Status) { mImpl->GetInfoFault = Status; }
void Volume::FailSetInfo(EFI_STATUS Status) { mImpl->SetInfoFault = Status; }
// May be set below the current usage: existing data stays, growth is refused and free space reads
// 0.
void Volume::SetCapacity(uint64_t Capacity) { mImpl->Capacity = Capacity; }
void Volume::SetReadOnly(bool ReadOnly) { mImpl->ReadOnly = ReadOnly; }
// Also makes the volume writable and restores the default capacity, so a test that set either has
// to set it again. Files, handles, the label and the counters are untouched.
void Volume::ClearFaults() {
  mImpl->OpenVolumeFault = EFI_SUCCESS;
  mImpl->OpenFault = EFI_SUCCESS;
  mImpl->OpenFaultName.reset();
  mImpl->WriteFaultArmed = false;
  mImpl->GetInfoFault = EFI_SUCCESS;
  mImpl->SetInfoFault = EFI_SUCCESS;
  mImpl->ReadOnly = false;
  mImpl->Capacity = kDefaultCapacity;
}

}  // namespace sim
