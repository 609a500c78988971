// The simulated volume as a file system: open modes, paths, reads, writes,
// positions, information, deletion, faults and its installation on a handle.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim/uefi_core/device_path_builder.h"
#include "sim/uefi_core/firmware.h"
#include "sim/services/volume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// These three are the only mode combinations that Open accepts; the OpenModeTest rows show others
// refused with EFI_INVALID_PARAMETER.
constexpr uint64_t kR = EFI_FILE_MODE_READ;
constexpr uint64_t kRW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr uint64_t kCRW = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// Counting bytes from start: Seq(3, 10) is 10, 11, 12. Values wrap at 256, so Seq(1000) repeats
// its pattern every 256 bytes.
Bytes Seq(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

// Gives each test a fresh volume with its root open, plus wrappers that turn the raw protocol
// calls into values that can be compared.
class VolumeTest : public ::testing::Test {
 protected:
  // The root counts as an open handle, which is why the tests below expect a count of 1 when
  // everything else is closed.
  void SetUp() override { ASSERT_EQ(vol.Protocol()->OpenVolume(vol.Protocol(), &root), EFI_SUCCESS); }
  // Fails a test that touched a handle after closing it, even when all its own checks passed.
  void TearDown() override { EXPECT_EQ(vol.StaleHandleUses(), 0u); }

  // Returns the raw status, for opens that may be refused. The cast is needed because the UEFI
  // prototype takes a non-const name.
  EFI_STATUS Open(EFI_FILE_PROTOCOL *dir, const std::u16string &path, uint64_t mode, EFI_FILE_PROTOCOL **out,
                  uint64_t attr = 0) {
    return dir->Open(dir, out, const_cast<CHAR16 *>(path.c_str()), mode, attr);
  }
  // For opens that are part of the setup, starting at the root. It uses EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  EFI_FILE_PROTOCOL *MustOpen(const std::u16string &path, uint64_t mode, uint64_t attr = 0) {
    EFI_FILE_PROTOCOL *f = nullptr;
    EXPECT_EQ(Open(root, path, mode, &f, attr), EFI_SUCCESS);
    return f;
  }
  // The count goes in as the request and comes back as what was stored. written receives it on
  // failure too, which the partial-write tests depend on.
  EFI_STATUS Write(EFI_FILE_PROTOCOL *f, const Bytes &b, UINTN *written = nullptr) {
    UINTN n = b.size();
    EFI_STATUS s = f->Write(f, &n, const_cast<uint8_t *>(b.data()));
    if (written) *written = n;
    return s;
  }
  // Returns just the bytes delivered: a short read shrinks the result and a failed one empties it.
  // Pass status where end of file and an error must be told apart.
  Bytes Read(EFI_FILE_PROTOCOL *f, UINTN n, EFI_STATUS *status = nullptr) {
    Bytes b(n);
    EFI_STATUS s = f->Read(f, &n, b.data());
    if (status) *status = s;
    b.resize(s == EFI_SUCCESS ? n : 0);
    return b;
  }
  // The usual two steps: a zero-sized call must fail and report the needed size, then a buffer of
  // exactly that size must be accepted and filled completely.
  Bytes Info(EFI_FILE_PROTOCOL *f, EFI_GUID id) {
    UINTN n = 0;
    EXPECT_EQ(f->GetInfo(f, &id, &n, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes b(n);
    EXPECT_EQ(f->GetInfo(f, &id, &n, b.data()), EFI_SUCCESS);
    EXPECT_EQ(n, b.size());
    return b;
  }
  // Copies the fixed part of the record; the name follows it in the buffer and is returned only
  // through name. The FileName member of the result is not filled.
  EFI_FILE_INFO FileInfo(EFI_FILE_PROTOCOL *f, std::u16string *name = nullptr) {
    Bytes b = Info(f, EFI_FILE_INFO_ID);
    EFI_FILE_INFO info;
    std::memcpy(&info, b.data(), SIZE_OF_EFI_FILE_INFO);
    if (name) name->assign(reinterpret_cast<const char16_t *>(b.data() + SIZE_OF_EFI_FILE_INFO));
    return info;
  }

  sim::Volume vol;
  // Owned by the fixture from SetUp on. A test that closes or deletes it must not use it again.
  EFI_FILE_PROTOCOL *root = nullptr;
};

// ---- open modes and attributes ----------------------------------------------

struct OpenCase {
  const char *name;
  bool exists;  // \F.BIN exists (3 bytes) before the open
  // Attributes the file is stored with before the open; not used when exists is false.
  uint64_t existingAttr;
  uint64_t mode;
  // Passed to Open. When the open creates the file, the stored attributes must equal this exactly.
  uint64_t attr;
  EFI_STATUS expect;
  bool directoryAfter;  // what \F.BIN is afterwards (when it exists)
};
// Lets gtest show the row's name in a failure instead of the raw bytes of the struct.
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenModeTest : public VolumeTest, public ::testing::WithParamInterface<OpenCase> {};

// Opens \F.BIN as the row says, then checks the volume and not only the status: a successful open
// must leave the right kind of object, a refused one must change nothing.
TEST_P(OpenModeTest, ModeAndAttributesDecide) {
  const OpenCase &c = GetParam();
  if (c.exists) vol.PutFile("\\F.BIN", {7, 8, 9}, c.existingAttr);
  EFI_FILE_PROTOCOL *f = nullptr;
  EXPECT_EQ(Open(root, u"F.BIN", c.mode, &f, c.attr), c.expect);
  if (c.expect == EFI_SUCCESS) {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vol.IsDirectory("\\F.BIN"), c.directoryAfter);
    if (c.exists) {
      EXPECT_EQ(vol.File("\\F.BIN"), Bytes({7, 8, 9}));  // opened unchanged, never truncated
    } else {
      // Newly created, so it must carry the requested attributes with none added.
      EXPECT_EQ(*vol.Attributes("\\F.BIN"), c.attr);
    }
    f->Close(f);
  } else {
    // A refused open neither creates the file nor removes an existing one.
    EXPECT_EQ(vol.Exists("\\F.BIN"), c.exists);
  }
  EXPECT_EQ(vol.OpenHandleCount(), 1u);  // the root only
}

// Attributes matter only for creation: asking for a directory over an existing file just opens the
// file. A new read-only file can be opened for writing by the call that creates it, while an
// existing read-only file refuses write access with EFI_ACCESS_DENIED.
INSTANTIATE_TEST_SUITE_P(
    Volume, OpenModeTest,
    ::testing::Values(
        OpenCase{"ReadMissing", false, 0, kR, 0, EFI_NOT_FOUND, false},
        OpenCase{"ReadWriteMissing", false, 0, kRW, 0, EFI_NOT_FOUND, false},
        OpenCase{"ReadExisting", true, EFI_FILE_ARCHIVE, kR, 0, EFI_SUCCESS, false},
        OpenCase{"ReadWriteExisting", true, EFI_FILE_ARCHIVE, kRW, 0, EFI_SUCCESS, false},
        OpenCase{"CreateMakesFile", false, 0, kCRW, EFI_FILE_ARCHIVE, EFI_SUCCESS, false},
        OpenCase{"CreateMakesDirectory", false, 0, kCRW, EFI_FILE_DIRECTORY, EFI_SUCCESS, true},
        OpenCase{"CreateExistingOpensUnchanged", true, EFI_FILE_ARCHIVE, kCRW, EFI_FILE_ARCHIVE, EFI_SUCCESS, false},
        OpenCase{"CreateDirectoryOverFileOpensFile", true, 0, kCRW, EFI_FILE_DIRECTORY, EFI_SUCCESS, false},
        OpenCase{"CreateReadOnlyFile", false, 0, kCRW, EFI_FILE_READ_ONLY, EFI_SUCCESS, false},
        OpenCase{"WriteOnly", true, 0, EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER, false},
        OpenCase{"CreateRead", false, 0, EFI_FILE_MODE_CREATE | kR, 0, EFI_INVALID_PARAMETER, false},
        OpenCase{"CreateWrite", false, 0, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER, false},
        OpenCase{"NoMode", true, 0, 0, 0, EFI_INVALID_PARAMETER, false},
        OpenCase{"UnknownModeBit", true, 0, kRW | 4, 0, EFI_INVALID_PARAMETER, false},
        OpenCase{"CreateWithUnknownAttribute", false, 0, kCRW, 0x40, EFI_INVALID_PARAMETER, false},
        OpenCase{"WriteReadOnlyFile", true, EFI_FILE_READ_ONLY, kRW, 0, EFI_ACCESS_DENIED, false},
        OpenCase{"CreateOverReadOnlyFile", true, EFI_FILE_READ_ONLY, kCRW, 0, EFI_ACCESS_DENIED, false},
        OpenCase{"ReadReadOnlyFile", true, EFI_FILE_READ_ONLY, kR, 0, EFI_SUCCESS, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- paths -------------------------------------------------------------------

struct PathCase {
  const char *name;
  const char16_t *path;  // opened with READ from a handle on \EFI\BOOT
  EFI_STATUS expect;
  // Null in the rows that fail, where it is not read.
  const char16_t *opened;  // absolute path of what was opened
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class PathTest : public VolumeTest, public ::testing::WithParamInterface<PathCase> {};

// Opens each path from a handle on \EFI\BOOT and compares the resolved path, so a row fails if it
// opens the wrong file as well as if it opens none.
TEST_P(PathTest, ResolvesFromTheOpeningDirectory) {
  const PathCase &c = GetParam();
  // PutFile makes the parent directories too; no other line creates \EFI or \EFI\BOOT.
  vol.PutFile("\\EFI\\BOOT\\BootX64.efi", {1});
  vol.PutFile("\\EFI\\Tools\\shell.efi", {2});
  vol.PutFile("\\top.txt", {3});
  // Spelled in lower case on purpose: lookups ignore case while the volume keeps the stored
  // spelling.
  EFI_FILE_PROTOCOL *boot = MustOpen(u"\\efi\\boot", kR);
  EFI_FILE_PROTOCOL *f = nullptr;
  EXPECT_EQ(Open(boot, c.path, kR, &f), c.expect);
  if (c.expect == EFI_SUCCESS) {
    auto handles = vol.OpenHandles();
    // The root, boot and f. The newest handle is last in the list, so back() is the one just
    // opened.
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(handles.back().Path, c.opened);
    f->Close(f);
  }
  boot->Close(boot);
}

// In DotsAndDoubleSeparators the dot stays in \EFI\BOOT, the two dots go up to \EFI, the empty
// part between the separators is skipped, and BOOT leads back down. From \EFI\BOOT two steps up
// reach the root; a third is refused with EFI_NOT_FOUND rather than stopping there.
INSTANTIATE_TEST_SUITE_P(
    Volume, PathTest,
    ::testing::Values(PathCase{"Relative", u"bootx64.EFI", EFI_SUCCESS, u"\\EFI\\BOOT\\BootX64.efi"},
                      PathCase{"Absolute", u"\\TOP.TXT", EFI_SUCCESS, u"\\top.txt"},
                      PathCase{"Parent", u"..\\tools\\SHELL.efi", EFI_SUCCESS, u"\\EFI\\Tools\\shell.efi"},
                      PathCase{"DotsAndDoubleSeparators", u".\\..\\\\BOOT\\.\\bootx64.efi", EFI_SUCCESS,
                               u"\\EFI\\BOOT\\BootX64.efi"},
                      PathCase{"SelfByDot", u".", EFI_SUCCESS, u"\\EFI\\BOOT"},
                      PathCase{"SelfByEmpty", u"", EFI_SUCCESS, u"\\EFI\\BOOT"},
                      PathCase{"RootBySeparator", u"\\", EFI_SUCCESS, u"\\"},
                      PathCase{"UpToRoot", u"..\\..", EFI_SUCCESS, u"\\"},
                      PathCase{"AboveRoot", u"..\\..\\..", EFI_NOT_FOUND, nullptr},
                      PathCase{"Missing", u"nothere.efi", EFI_NOT_FOUND, nullptr},
                      PathCase{"MissingDirectory", u"\\nodir\\x", EFI_NOT_FOUND, nullptr},
                      PathCase{"FileAsDirectory", u"\\top.txt\\x", EFI_NOT_FOUND, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VolumeTest, CreateChecksNamesAndParents) {
  EFI_FILE_PROTOCOL *f = nullptr;
  // Each name holds one character that may not appear in a file name; the last one is a control
  // character.
  for (const char16_t *bad : {u"a*b", u"a?b", u"a:b", u"a|b", u"a<b", u"a>b", u"a\"b", u"tab\tname"})
    EXPECT_EQ(Open(root, bad, kCRW, &f, 0), EFI_INVALID_PARAMETER);
  // One long name: 256 characters are too many for a single path component.
  EXPECT_EQ(Open(root, std::u16string(256, u'x'), kCRW, &f, 0), EFI_INVALID_PARAMETER);
  // Create makes only the last component; a parent directory that does not exist is not added.
  EXPECT_EQ(Open(root, u"\\missing\\new.txt", kCRW, &f, 0), EFI_NOT_FOUND);
  // None of the refused creates may leave an entry behind.
  EXPECT_TRUE(vol.List("\\").empty());

  vol.PutFile("\\file", {1});
  EFI_FILE_PROTOCOL *file = MustOpen(u"file", kR);
  EXPECT_EQ(Open(file, u"x", kCRW, &f, 0), EFI_NOT_FOUND);  // relative to a file: nothing below it
  EXPECT_EQ(Open(file, u"\\file", kR, &f), EFI_SUCCESS);    // absolute works from any handle
  f->Close(f);
  file->Close(file);
}

// ---- reads, writes and positions ---------------------------------------------

TEST_F(VolumeTest, CreatedFileTakesWritesAndReadsBack) {
  // Create, write, rewind and read back through one handle, then compare with what the volume
  // itself holds.
  EFI_FILE_PROTOCOL *f = MustOpen(u"biosupdatepkg.efi", kCRW, EFI_FILE_ARCHIVE);
  UINTN n = 0;
  EXPECT_EQ(Write(f, Seq(1000), &n), EFI_SUCCESS);
  EXPECT_EQ(n, 1000u);
  // The write left the position at 1000, so without this the read would start at the end of the
  // file.
  EXPECT_EQ(f->SetPosition(f, 0), EFI_SUCCESS);
  EXPECT_EQ(Read(f, 4096), Seq(1000));  // short at the end
  EXPECT_EQ(Read(f, 16), Bytes());      // at the end: nothing, no error
  EXPECT_EQ(f->Close(f), EFI_SUCCESS);
  // Looked up in another case than it was created with, and still the same file.
  EXPECT_EQ(vol.File("\\BIOSUPDATEPKG.EFI"), Seq(1000));
  EXPECT_EQ(vol.OpenHandleCount(), 1u);
}

TEST_F(VolumeTest, OverwriteFromStartKeepsLongerTail) {
  // Holds 100 to 109. Writing three bytes replaces 100, 101 and 102 and leaves the other seven:
  // opening with create does not truncate, so a shorter new file keeps the old tail.
  vol.PutFile("\\pkg.efi", Seq(10, 100));
  EFI_FILE_PROTOCOL *f = MustOpen(u"pkg.efi", kCRW, EFI_FILE_ARCHIVE);
  EXPECT_EQ(Write(f, {1, 2, 3}), EFI_SUCCESS);
  f->Close(f);
  EXPECT_EQ(vol.File("\\pkg.efi"), Bytes({1, 2, 3, 103, 104, 105, 106, 107, 108, 109}));
}

TEST_F(VolumeTest, PositionEdges) {
  vol.PutFile("\\f", Seq(8));
  EFI_FILE_PROTOCOL *f = MustOpen(u"f", kRW);
  // Starts at 1 so that the 0 checked below must come from the call.
  UINT64 pos = 1;
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 0u);
  // All ones is the UEFI value for seeking to the end, so the position becomes 8 and not the huge
  // number.
  EXPECT_EQ(f->SetPosition(f, 0xFFFFFFFFFFFFFFFFull), EFI_SUCCESS);  // end of file
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 8u);
  EXPECT_EQ(f->SetPosition(f, 12), EFI_SUCCESS);  // past the end is allowed
  EFI_STATUS s;
  // The failed read leaves the position at 12, which is where the following write lands.
  Read(f, 4, &s);
  EXPECT_EQ(s, EFI_DEVICE_ERROR);  // reading from beyond the end
  // One byte at offset 12 of an 8-byte file: offsets 8 to 11 are filled with zeros, the file grows
  // to 13 bytes and the position ends at 13.
  EXPECT_EQ(Write(f, {0xEE}), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\f"), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0xEE}));  // gap reads as zeros
  EXPECT_EQ(f->GetPosition(f, &pos), EFI_SUCCESS);
  EXPECT_EQ(pos, 13u);
  EXPECT_EQ(f->SetPosition(f, 6), EFI_SUCCESS);
  // Starts at offset 6, so it returns the last two old bytes and the first byte of the zero fill.
  EXPECT_EQ(Read(f, 3), Bytes({7, 8, 0}));
  EXPECT_EQ(f->GetPosition(f, nullptr), EFI_INVALID_PARAMETER);
  f->Close(f);
}

// Two handles on one file share its contents but not their positions or access rights.
TEST_F(VolumeTest, HandlesKeepTheirOwnPositionAndMode) {
  vol.PutFile("\\f", Seq(6));
  EFI_FILE_PROTOCOL *a = MustOpen(u"f", kR);
  EFI_FILE_PROTOCOL *b = MustOpen(u"F", kRW);
  EXPECT_NE(a, b);
  EXPECT_EQ(Read(a, 2), Bytes({1, 2}));
  EXPECT_EQ(Read(b, 3), Bytes({1, 2, 3}));
  // Continues at offset 2: the read through b did not move a.
  EXPECT_EQ(Read(a, 1), Bytes({3}));
  EXPECT_EQ(Write(a, {9}), EFI_ACCESS_DENIED);
  EXPECT_EQ(a->Flush(a), EFI_ACCESS_DENIED);
  // b stands at offset 3 after its read, so the 9 replaces the 4.
  EXPECT_EQ(Write(b, {9}), EFI_SUCCESS);
  EXPECT_EQ(b->Flush(b), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\f"), Bytes({1, 2, 3, 9, 5, 6}));
  EXPECT_EQ(vol.OpenHandleCount(), 3u);
  a->Close(a);
  b->Close(b);
  EXPECT_EQ(vol.OpenHandleCount(), 1u);
}

// Even with write access, a directory handle has no byte position and takes no data.
TEST_F(VolumeTest, DirectoryHandlesRefuseFileOperations) {
  vol.MakeDirectory("\\d");
  EFI_FILE_PROTOCOL *d = MustOpen(u"d", kRW);
  UINT64 pos;
  EXPECT_EQ(Write(d, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(d->GetPosition(d, &pos), EFI_UNSUPPORTED);
  EXPECT_EQ(d->SetPosition(d, 1), EFI_UNSUPPORTED);
  // Zero is the one position a directory accepts; it restarts the listing.
  EXPECT_EQ(d->SetPosition(d, 0), EFI_SUCCESS);
  d->Close(d);
}

TEST_F(VolumeTest, DirectoryReadReturnsOneEntryPerCall) {
  // 700 bytes is not a multiple of the block size, so the logical and the physical size below
  // differ.
  vol.PutFile("\\d\\first.txt", Seq(700));
  vol.MakeDirectory("\\d\\sub");
  EFI_FILE_PROTOCOL *d = MustOpen(u"d", kR);
  // Reads one entry and returns its size, or 0 at the end of the directory. On the way it checks
  // that a buffer that is too small costs nothing: the same entry is still there for the next
  // read.
  auto readEntry = [&](std::u16string *name, EFI_FILE_INFO *info) {
    UINTN n = 0;
    // With size 0 an entry answers EFI_BUFFER_TOO_SMALL and gives its size, while the end of the
    // directory answers EFI_SUCCESS and leaves 0.
    EFI_STATUS s = d->Read(d, &n, nullptr);
    if (s == EFI_SUCCESS) return n;  // end of directory
    EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
    UINTN need = n;
    Bytes b(need);
    n = need - 1;
    EXPECT_EQ(d->Read(d, &n, b.data()), EFI_BUFFER_TOO_SMALL);  // one byte short: nothing consumed
    // The failed call put the full size back into n, which the read that follows relies on.
    EXPECT_EQ(n, need);
    EXPECT_EQ(d->Read(d, &n, b.data()), EFI_SUCCESS);
    std::memcpy(info, b.data(), SIZE_OF_EFI_FILE_INFO);
    // Size in the record covers the name and its terminator too, so it equals the bytes returned.
    EXPECT_EQ(info->Size, need);
    name->assign(reinterpret_cast<const char16_t *>(b.data() + SIZE_OF_EFI_FILE_INFO));
    return n;
  };
  std::vector<std::u16string> names;
  std::u16string name;
  EFI_FILE_INFO info;
  while (readEntry(&name, &info) != 0) {
    names.push_back(name);
    if (name == u"first.txt") {
      EXPECT_EQ(info.FileSize, 700u);
      // 700 bytes take two blocks of 512.
      EXPECT_EQ(info.PhysicalSize, 1024u);
      EXPECT_EQ(info.Attribute, EFI_FILE_ARCHIVE);
    } else {
      EXPECT_EQ(info.Attribute & EFI_FILE_DIRECTORY, EFI_FILE_DIRECTORY);
    }
  }
  // The dot entries come first, then the contents of the directory.
  EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"first.txt", u"sub"}));
  EXPECT_EQ(d->SetPosition(d, 0), EFI_SUCCESS);
  // After the rewind the listing starts again from its first entry.
  ASSERT_NE(readEntry(&name, &info), 0u);
  EXPECT_EQ(name, u".");
  d->Close(d);

  // The root has no dot entries: its first entry is the directory made above.
  UINTN n = 256;
  Bytes b(n);
  ASSERT_EQ(root->Read(root, &n, b.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(b.data() + SIZE_OF_EFI_FILE_INFO)), u"d");
}

// ---- information -------------------------------------------------------------

TEST_F(VolumeTest, GetInfoReportsFileAndVolume) {
  // One byte more than a block, so the physical size below must round up to 1024.
  vol.PutFile("\\EFI\\App.efi", Seq(513), EFI_FILE_ARCHIVE | EFI_FILE_HIDDEN);
  vol.SetCapacity(100000);
  vol.SetLabel(u"UPDATE");
  EFI_FILE_PROTOCOL *f = MustOpen(u"efi\\app.EFI", kR);
  std::u16string name;
  EFI_FILE_INFO info = FileInfo(f, &name);
  // sizeof includes the terminator: eight characters of two bytes, 16 in all.
  EXPECT_EQ(info.Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"App.efi"));
  EXPECT_EQ(info.FileSize, 513u);
  EXPECT_EQ(info.PhysicalSize, 1024u);
  EXPECT_EQ(info.Attribute, EFI_FILE_ARCHIVE | EFI_FILE_HIDDEN);
  EXPECT_EQ(name, u"App.efi");  // the stored name, not the one used to open

  EFI_GUID id = EFI_FILE_INFO_ID;
  // One byte short. The call must refuse it and write the full size back into n.
  UINTN n = info.Size - 1;
  Bytes small(n);
  EXPECT_EQ(f->GetInfo(f, &id, &n, small.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, info.Size);
  // A valid GUID that names no information type, so the refusal is about the type and not the
  // buffer.
  EFI_GUID unknown = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EXPECT_EQ(f->GetInfo(f, &unknown, &n, small.data()), EFI_UNSUPPORTED);

  Bytes fs = Info(f, EFI_FILE_SYSTEM_INFO_ID);
  EFI_FILE_SYSTEM_INFO fsi;
  std::memcpy(&fsi, fs.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(fsi.Size, fs.size());
  EXPECT_EQ(fsi.ReadOnly, FALSE);
  EXPECT_EQ(fsi.VolumeSize, 100000u);
  // Free space is counted in file bytes: 513 are taken off, not the 1024 of the two blocks.
  EXPECT_EQ(fsi.FreeSpace, 100000u - 513u);
  EXPECT_EQ(fsi.BlockSize, 512u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(fs.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO)), u"UPDATE");
  f->Close(f);

  FileInfo(root, &name);
  EXPECT_EQ(name, u"");  // the root's name is empty
}

// Builds the variable-length record that SetInfo expects: the fixed part, then the name. The
// buffer starts out zeroed and has room for one extra character, which terminates the name; times
// and physical size stay zero. For f.bin the name takes 12 bytes.
Bytes MakeFileInfo(uint64_t size, uint64_t attr, const std::u16string &name) {
  Bytes b(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2, 0);
  EFI_FILE_INFO info{};
  info.Size = b.size();
  info.FileSize = size;
  info.Attribute = attr;
  std::memcpy(b.data(), &info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(b.data() + SIZE_OF_EFI_FILE_INFO, name.data(), name.size() * 2);
  return b;
}

// A size of 0 stands for the whole buffer; any other value claims a different length, to test the
// size check. The buffer is taken by value because SetInfo wants a non-const pointer.
EFI_STATUS SetFileInfo(EFI_FILE_PROTOCOL *f, Bytes b, UINTN size = 0) {
  EFI_GUID id = EFI_FILE_INFO_ID;
  return f->SetInfo(f, &id, size ? size : b.size(), b.data());
}

// One SetInfo call carries size, attributes and name together, so each step changes one of them
// and repeats the rest. The refused calls after that must leave the file as it was, which the
// later steps on the same handle depend on.
TEST_F(VolumeTest, SetInfoResizesRenamesAndGuards) {
  vol.PutFile("\\d\\f.bin", Seq(10));
  EFI_FILE_PROTOCOL *f = MustOpen(u"d\\f.bin", kRW);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(4, EFI_FILE_ARCHIVE, u"f.bin")), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\d\\f.bin"), Bytes({1, 2, 3, 4}));
  // Growing again adds zeros; the bytes cut off before do not come back.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, EFI_FILE_ARCHIVE, u"f.bin")), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\d\\f.bin"), Bytes({1, 2, 3, 4, 0, 0}));
  // Same size and attributes with a new name: a rename. The open handle stays valid and follows
  // the file.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, EFI_FILE_ARCHIVE, u"g.bin")), EFI_SUCCESS);
  EXPECT_FALSE(vol.Exists("\\d\\f.bin"));
  EXPECT_EQ(vol.File("\\d\\g.bin"), Bytes({1, 2, 3, 4, 0, 0}));
  // The new name is resolved from the file's own directory, so two dots from \d move the file to
  // the root.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, EFI_FILE_ARCHIVE, u"..\\moved.bin")), EFI_SUCCESS);
  EXPECT_EQ(vol.OpenHandles().back().Path, u"\\moved.bin");

  vol.PutFile("\\other", {1});
  // The comparison ignores case, so OTHER collides with \other.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, EFI_FILE_ARCHIVE, u"OTHER")), EFI_ACCESS_DENIED);  // name taken
  // A file cannot be turned into a directory by setting the attribute.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, EFI_FILE_DIRECTORY, u"moved.bin")), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, 0x80, u"moved.bin")), EFI_INVALID_PARAMETER);
  // The size covers the fixed part only, leaving no room for a name.
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(6, 0, u"moved.bin"), SIZE_OF_EFI_FILE_INFO), EFI_BAD_BUFFER_SIZE);
  Bytes unterminated = MakeFileInfo(6, 0, u"moved.bin");
  // Overwrites the low byte of the terminator, so the name runs to the end of the buffer without
  // one.
  unterminated[unterminated.size() - 2] = 'x';
  EXPECT_EQ(SetFileInfo(f, unterminated), EFI_BAD_BUFFER_SIZE);
  // The file has 6 bytes and 3 are left free. Growing to 10 needs 4 and is refused; growing to 9
  // needs exactly 3 and fits.
  vol.SetCapacity(vol.UsedBytes() + 3);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(10, 0, u"moved.bin")), EFI_VOLUME_FULL);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(9, 0, u"moved.bin")), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\moved.bin")->size(), 9u);
  f->Close(f);

  // Setting information needs a handle opened for writing, and the refused resize to 0 must not
  // empty the file.
  EFI_FILE_PROTOCOL *ro = MustOpen(u"other", kR);
  EXPECT_EQ(SetFileInfo(ro, MakeFileInfo(0, 0, u"other")), EFI_ACCESS_DENIED);
  ro->Close(ro);
  EXPECT_EQ(vol.File("\\other"), Bytes({1}));
}

// Forces errors from both information calls and checks that nothing was changed on the way, then
// clears the faults and sees the same calls work on the same handle.
TEST_F(VolumeTest, InfoFaultsFailTheCallAndChangeNothing) {
  vol.PutFile("\\f.bin", Seq(10));
  EFI_FILE_PROTOCOL *f = MustOpen(u"f.bin", kRW);
  EFI_GUID id = EFI_FILE_INFO_ID;
  UINTN size = 0;
  vol.FailGetInfo(EFI_DEVICE_ERROR);
  EXPECT_EQ(f->GetInfo(f, &id, &size, nullptr), EFI_DEVICE_ERROR);
  // A failed GetInfo does not report a needed size.
  EXPECT_EQ(size, 0u);
  vol.FailSetInfo(EFI_VOLUME_FULL);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(4, EFI_FILE_ARCHIVE, u"f.bin")), EFI_VOLUME_FULL);
  // The forced status arrives before the resize, so the file keeps its 10 bytes.
  EXPECT_EQ(vol.File("\\f.bin")->size(), 10u);
  vol.ClearFaults();
  EXPECT_EQ(f->GetInfo(f, &id, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(SetFileInfo(f, MakeFileInfo(4, EFI_FILE_ARCHIVE, u"f.bin")), EFI_SUCCESS);
  EXPECT_EQ(vol.File("\\f.bin"), Bytes({1, 2, 3, 4}));
  f->Close(f);
}

// ---- delete ------------------------------------------------------------------

TEST_F(VolumeTest, DeleteRemovesOrWarnsAndAlwaysCloses) {
  vol.PutFile("\\d\\inner", {1});
  vol.PutFile("\\plain", {2});
  vol.PutFile("\\shared", {3});
  vol.MakeDirectory("\\empty");

  EFI_FILE_PROTOCOL *f = MustOpen(u"plain", kRW);
  // Delete also closes the handle, so f is reassigned below without a Close in between; closing it
  // here would count as a stale use and fail TearDown.
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_FALSE(vol.Exists("\\plain"));

  f = MustOpen(u"empty", kRW);
  EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
  EXPECT_FALSE(vol.Exists("\\empty"));

  f = MustOpen(u"d", kRW);
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // not empty
  f = MustOpen(u"\\d\\inner", kR);
  // Deleting needs a handle with write access.
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // opened read-only
  // A second handle on the file is enough to block the deletion, even one that only reads.
  EFI_FILE_PROTOCOL *keep = MustOpen(u"shared", kR);
  f = MustOpen(u"shared", kRW);
  EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);  // still open elsewhere
  keep->Close(keep);
  EXPECT_TRUE(vol.Exists("\\d\\inner"));
  EXPECT_TRUE(vol.Exists("\\shared"));

  // Only the root is left: the failed deletes closed their handles too.
  EXPECT_EQ(vol.OpenHandleCount(), 1u);
  // The root directory cannot be deleted, but its handle is closed like the others.
  EXPECT_EQ(root->Delete(root), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(vol.OpenHandleCount(), 0u);
  root = nullptr;
}

// Uses a volume of its own and not the fixture, whose TearDown demands that no stale handle was
// used.
TEST(VolumeHandles, UseAfterCloseIsCaught) {
  sim::Volume v;
  EFI_FILE_PROTOCOL *r = nullptr;
  ASSERT_EQ(v.Protocol()->OpenVolume(v.Protocol(), &r), EFI_SUCCESS);
  EXPECT_EQ(r->Close(r), EFI_SUCCESS);
  UINTN n = 1;
  uint8_t b;
  EXPECT_EQ(r->Read(r, &n, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(r->Close(r), EFI_SUCCESS);  // Close always succeeds, even the second time
  // The read and the second close each count as one stale use; the first close was valid.
  EXPECT_EQ(v.StaleHandleUses(), 2u);
  // The call counter takes both closes, so it counts calls made and not handles released.
  EXPECT_EQ(v.Calls().Close, 2u);
}

// ---- faults ------------------------------------------------------------------

TEST_F(VolumeTest, OpenVolumeAndOpenFaults) {
  sim::Volume other;
  other.FailOpenVolume(EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *r = nullptr;
  EXPECT_EQ(other.Protocol()->OpenVolume(other.Protocol(), &r), EFI_DEVICE_ERROR);
  EXPECT_EQ(other.OpenHandleCount(), 0u);
  // Setting the fault to EFI_SUCCESS turns it off again.
  other.FailOpenVolume(EFI_SUCCESS);
  EXPECT_EQ(other.Protocol()->OpenVolume(other.Protocol(), &r), EFI_SUCCESS);
  r->Close(r);

  vol.PutFile("\\a.efi", {1});
  vol.PutFile("\\b.efi", {2});
  // Limits the fault to one file. The name is matched without regard to case and without the
  // leading separator, so \b.efi fails while a.efi still opens.
  vol.FailOpen(EFI_VOLUME_CORRUPTED, u"B.EFI");
  EFI_FILE_PROTOCOL *f = nullptr;
  EXPECT_EQ(Open(root, u"\\b.efi", kR, &f), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Open(root, u"a.efi", kR, &f), EFI_SUCCESS);
  f->Close(f);
  // Without a name the fault hits every open, including one that would create a file.
  vol.FailOpen(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Open(root, u"a.efi", kR, &f), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Open(root, u"new.efi", kCRW, &f, 0), EFI_OUT_OF_RESOURCES);
  // The fault strikes before the file is created.
  EXPECT_FALSE(vol.Exists("\\new.efi"));
  // Failed opens count as well; the OpenVolume call in SetUp does not.
  EXPECT_EQ(vol.Calls().Open, 4u);
  EXPECT_EQ(vol.OpenHandleCount(), 1u);
}

// The limit counts bytes over all writes together. With 5 allowed, the first write takes 3, the
// second stores 2 of its 4 bytes and fails, and the third stores none.
TEST_F(VolumeTest, WriteFaultStoresBytesUpToTheLimit) {
  vol.FailWriteAfter(5, EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *f = MustOpen(u"f", kCRW, 0);
  UINTN n = 0;
  EXPECT_EQ(Write(f, Seq(3), &n), EFI_SUCCESS);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Write(f, Seq(4, 10), &n), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 2u);  // the part that made it
  EXPECT_EQ(Write(f, Seq(4), &n), EFI_DEVICE_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vol.File("\\f"), Bytes({1, 2, 3, 10, 11}));
  UINT64 pos;
  f->GetPosition(f, &pos);
  // The position moved past the stored bytes although the write reported an error.
  EXPECT_EQ(pos, 5u);
  vol.ClearFaults();
  EXPECT_EQ(Write(f, {0xAA}), EFI_SUCCESS);
  f->Close(f);
}

// Unlike the write fault above, a lack of space refuses the whole write. With 90 of 100 bytes
// used, 11 store nothing and 10 fit exactly.
TEST_F(VolumeTest, FullVolumeTakesNothingOfAWriteThatDoesNotFit) {
  vol.PutFile("\\old", Seq(90));
  vol.SetCapacity(100);
  EFI_FILE_PROTOCOL *f = MustOpen(u"new", kCRW, 0);
  UINTN n = 0;
  EXPECT_EQ(Write(f, Seq(11), &n), EFI_VOLUME_FULL);
  EXPECT_EQ(n, 0u);
  // The create itself needed no space, so the file exists and is empty.
  EXPECT_EQ(vol.File("\\new"), Bytes());
  EXPECT_EQ(Write(f, Seq(10), &n), EFI_SUCCESS);  // exactly fits
  EXPECT_EQ(f->SetPosition(f, 0), EFI_SUCCESS);
  EXPECT_EQ(Write(f, Seq(10, 50), &n), EFI_SUCCESS);  // overwriting takes no new space
  // The position is at the end of the file again, so a single byte would have to extend it on a
  // full volume.
  EXPECT_EQ(Write(f, {1}, &n), EFI_VOLUME_FULL);
  EXPECT_EQ(vol.File("\\new"), Seq(10, 50));
  f->Close(f);
}

TEST_F(VolumeTest, ReadOnlyMediaRefusesEveryChange) {
  vol.PutFile("\\f", {1, 2});
  // Has to come before the switch: on read-only media an open for writing is refused, and there
  // would be no handle to test the later calls with.
  EFI_FILE_PROTOCOL *rw = MustOpen(u"f", kRW);  // opened before the media turned read-only
  vol.SetReadOnly(true);
  EFI_FILE_PROTOCOL *f = nullptr;
  EXPECT_EQ(Open(root, u"f", kRW, &f), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(root, u"g", kCRW, &f, 0), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(rw, {9}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(SetFileInfo(rw, MakeFileInfo(0, 0, u"f")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(rw->Flush(rw), EFI_WRITE_PROTECTED);
  // A refused delete still closes rw, so it needs no Close below.
  EXPECT_EQ(rw->Delete(rw), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(vol.File("\\f"), Bytes({1, 2}));
  EXPECT_FALSE(vol.Exists("\\g"));

  // Opening for reading and reading itself are unaffected.
  ASSERT_EQ(Open(root, u"f", kR, &f), EFI_SUCCESS);
  EXPECT_EQ(Read(f, 2), Bytes({1, 2}));
  Bytes fs = Info(f, EFI_FILE_SYSTEM_INFO_ID);
  // Looks at the single byte of the flag in the raw buffer, without copying the structure out.
  EXPECT_EQ(fs[offsetof(EFI_FILE_SYSTEM_INFO, ReadOnly)], TRUE);
  f->Close(f);

  sim::Volume ro;
  ro.SetReadOnly(true);
  EFI_FILE_PROTOCOL *r = nullptr;
  ASSERT_EQ(ro.Protocol()->OpenVolume(ro.Protocol(), &r), EFI_SUCCESS);
  EXPECT_EQ(ro.OpenHandles()[0].Mode, kR);  // the root of read-only media is opened for reading only
  r->Close(r);
}

// The protocol reports the first revision, so a caller should not expect the Ex functions to work.
// They are still there to be called: each returns EFI_UNSUPPORTED and is counted.
TEST_F(VolumeTest, RevisionTwoMembersAreRefused) {
  EXPECT_EQ(root->Revision, EFI_FILE_PROTOCOL_REVISION);
  EFI_FILE_IO_TOKEN token{};
  EXPECT_EQ(root->ReadEx(root, &token), EFI_UNSUPPORTED);
  EXPECT_EQ(root->WriteEx(root, &token), EFI_UNSUPPORTED);
  EXPECT_EQ(root->FlushEx(root, &token), EFI_UNSUPPORTED);
  EFI_FILE_PROTOCOL *f;
  EXPECT_EQ(root->OpenEx(root, &f, const_cast<CHAR16 *>(u"x"), kR, 0, &token), EFI_UNSUPPORTED);
  EXPECT_EQ(vol.Calls().Unsupported, 4u);
}

// ---- installation ----------------------------------------------------------------

TEST(VolumeInstall, PutsProtocolsOnANewHandle) {
  sim::Firmware fw;
  EFI_BOOT_SERVICES *bs = fw.BootServices();
  // Baseline of the handles the firmware starts with, compared with the database after the
  // uninstall.
  const std::vector<EFI_HANDLE> firmwareHandles = fw.Handles();
  sim::Volume withPath, withoutPath;
  const EFI_GUID vendor = EFI_GUID_INIT(0x06ED4DD0, 0xFF78, 0x11D3, 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1);
  // The trailing End node is part of what Install is given.
  Bytes path = sim::DevicePathBuilder().PciRoot().Pci(0x1F, 2).VendorMessaging(vendor).End().Bytes();
  ASSERT_EQ(withPath.Install(bs, path), EFI_SUCCESS);
  // One volume can be installed once at a time; the refused call leaves the first installation in
  // place.
  EXPECT_EQ(withPath.Install(bs, path), EFI_ALREADY_STARTED);
  ASSERT_EQ(withoutPath.Install(bs), EFI_SUCCESS);
  EXPECT_NE(withPath.Handle(), withoutPath.Handle());

  EFI_GUID fsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, dpGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  void *iface = nullptr;
  ASSERT_EQ(bs->HandleProtocol(withPath.Handle(), &fsGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, withPath.Protocol());
  ASSERT_EQ(bs->HandleProtocol(withPath.Handle(), &dpGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, withPath.DevicePath());
  // Changes the caller's buffer after the install. The installed path must still begin with the
  // unchanged root node, whose 12 bytes are compared next.
  path[0] = 0xEE;  // the volume keeps its own copy
  EXPECT_EQ(std::memcmp(iface, sim::DevicePathBuilder().PciRoot().Bytes().data(), 12), 0);
  // Installed without a path, the handle carries no device path protocol. The handle itself is
  // valid, so the answer is EFI_UNSUPPORTED.
  EXPECT_EQ(bs->HandleProtocol(withoutPath.Handle(), &dpGuid, &iface), EFI_UNSUPPORTED);

  // Saved first because Uninstall resets the volume's handle to null, and the checks below still
  // need the old value.
  EFI_HANDLE removed = withPath.Handle();
  EXPECT_EQ(withPath.Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(withPath.Uninstall(), EFI_NOT_STARTED);
  EXPECT_EQ(withPath.Handle(), nullptr);
  // Both protocols left, and the handle with them.
  EXPECT_EQ(fw.InterfaceOf(removed, fsGuid), nullptr);
  EXPECT_EQ(fw.InterfaceOf(removed, dpGuid), nullptr);
  EXPECT_FALSE(fw.IsHandleAlive(removed));
  // With its last protocol removed the handle no longer exists, so the lookup fails on the handle
  // and not on the protocol.
  EXPECT_EQ(bs->HandleProtocol(removed, &fsGuid, &iface), EFI_INVALID_PARAMETER);
  // What the volumes leave in the database: withoutPath's file system alone.
  std::vector<EFI_HANDLE> want = firmwareHandles;
  want.push_back(withoutPath.Handle());
  // Compares the order too: the remaining new handle comes after those of the firmware.
  EXPECT_EQ(fw.Handles(), want);
  std::vector<EFI_GUID> onHandle = fw.ProtocolsOn(withoutPath.Handle());
  ASSERT_EQ(onHandle.size(), 1u);
  EXPECT_TRUE(sim::GuidEquals(onHandle[0], fsGuid));
  EXPECT_EQ(fw.HandlesWith(fsGuid), std::vector<EFI_HANDLE>{withoutPath.Handle()});
  EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
}

TEST(VolumeInstall, OnTheSimulatedFirmware) {
  sim::Firmware fw;
  EFI_BOOT_SERVICES *bs = fw.BootServices();
  const EFI_GUID fsGuid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  {
    // The inner scope ends the volumes while fw is still alive, so the database can be checked
    // after their destructors have run.
    sim::Volume first, second;
    ASSERT_EQ(first.Install(bs, sim::DevicePathBuilder().PciRoot().Pci(1, 0).End().Bytes()), EFI_SUCCESS);
    ASSERT_EQ(second.Install(bs, sim::DevicePathBuilder().PciRoot().Pci(2, 0).End().Bytes()), EFI_SUCCESS);
    // Handles are listed in the order in which they were installed.
    EXPECT_EQ(fw.HandlesWith(fsGuid), (std::vector<EFI_HANDLE>{first.Handle(), second.Handle()}));
    EXPECT_EQ(fw.InterfaceOf(second.Handle(), EFI_GUID(EFI_DEVICE_PATH_PROTOCOL_GUID)), second.DevicePath());

    // Reached the way a driver reaches it: through the firmware's tables.
    auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fw.InterfaceOf(first.Handle(), fsGuid));
    EFI_FILE_PROTOCOL *root = nullptr;
    ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    // The call made through the installed interface reached this volume's own counter.
    EXPECT_EQ(first.Calls().OpenVolume, 1u);
  }
  EXPECT_TRUE(fw.HandlesWith(fsGuid).empty());  // destroyed volumes leave the database
  EXPECT_TRUE(fw.Faults().empty()) << fw.FaultReport();
}

// ---- device path builder -------------------------------------------------------

TEST(DevicePathBuilder, NodesHaveTheirFirmwareLayout) {
  const EFI_GUID g = EFI_GUID_INIT(0x06ED4DD0, 0xFF78, 0x11D3, 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1);
  const uint8_t sig[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Compares whole nodes byte by byte. A node starts with type, subtype and a 16-bit little-endian
  // length that includes these four bytes: the vendor node has 4 + 16 + 1 = 21, and the file path
  // 4 plus three 2-byte characters, terminator included, which is 10. RawNode writes the length it
  // is told, 2 here, so malformed nodes can be built as well.
  struct Case {
    const char *name;
    Bytes got, want;
  } cases[] = {
      {"Pci", sim::DevicePathBuilder().Pci(0x1F, 3).Bytes(), {1, 1, 6, 0, 3, 0x1F}},
      {"PciRoot", sim::DevicePathBuilder().PciRoot(1).Bytes(), {2, 1, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}},
      {"Vendor",
       sim::DevicePathBuilder().VendorMessaging(g, {0xAA}).Bytes(),
       {3,    10,   21,   0,    0xD0, 0x4D, 0xED, 0x06, 0x78, 0xFF, 0xD3,
        0x11, 0xBD, 0xC4, 0x00, 0xA0, 0xC9, 0x40, 0x53, 0xD1, 0xAA}},
      {"FilePath", sim::DevicePathBuilder().FilePath(u"\\a").Bytes(), {4, 4, 10, 0, '\\', 0, 'a', 0, 0, 0}},
      {"Ends", sim::DevicePathBuilder().EndInstance().End().Bytes(), {0x7F, 1, 4, 0, 0x7F, 0xFF, 4, 0}},
      {"Raw", sim::DevicePathBuilder().RawNode(3, 10, 2, {}).RawBytes({9}).Bytes(), {3, 10, 2, 0, 9}},
  };
  for (auto &c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Checked by offset because the node is long: 4 bytes of header, 4 of partition number, 8 of
  // start, 8 of size, 16 of signature and two single bytes make 42.
  Bytes hd = sim::DevicePathBuilder().HardDrive(1, 0x800, 0x1000, sig).Bytes();
  ASSERT_EQ(hd.size(), 42u);
  EXPECT_EQ(Bytes(hd.begin(), hd.begin() + 8), Bytes({4, 1, 42, 0, 1, 0, 0, 0}));
  // 0x800 is stored as 00 08, so its only non-zero byte is the second one, at offset 9.
  EXPECT_EQ(hd[9], 0x08);   // start 0x800, little-endian at byte 8
  EXPECT_EQ(hd[17], 0x10);  // size 0x1000 at byte 16
  // The signature is copied as it stands, without any change of byte order.
  EXPECT_EQ(Bytes(hd.begin() + 24, hd.begin() + 40), Bytes(sig, sig + 16));
  EXPECT_EQ(hd[40], 2);
  EXPECT_EQ(hd[41], 2);
}

}  // namespace
