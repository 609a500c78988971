// Device path operations that allocate, and the command-line hand-over to a
// loaded image, against the simulated firmware's pool.
#include <gtest/gtest.h>

#include <vector>

#include "launch/device_path.h"
#include "core/driver_globals.h"
#include "launch/launch_package.h"
#include "sim/uefi_core/device_path_builder.h"
#include "sim/uefi_core/firmware.h"
#include "sim/services/volume.h"

namespace {

using Bytes = std::vector<uint8_t>;

// PathByteSize supplies the length, so a null or malformed path comes back as an empty vector, not
// as an overrun.
Bytes AsBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN size = PathByteSize(path);
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  return Bytes(p, p + size);
}

// Borrows the vector's storage: the vector must outlive the pointer and must not grow while it is
// in use.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data());
}

class PoolPathTest : public ::testing::Test {
 protected:
  // PathClone, PathJoin and PathForFile take no firmware argument, so the tables stored here are
  // what makes their allocations come from fw_. Without this step FailAllocation and IsLivePool
  // would not see them.
  void SetUp() override { StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable()); }
  // Each test must have freed its pool blocks by now. This check is also what catches a block left
  // behind on a path that returned null.
  void TearDown() override { EXPECT_EQ(fw_.LeakReport(), ""); }

  // Takes ownership of a returned path. The bytes are copied before FreePool, and the live-pool
  // check shows that the result is an allocated block, not one of the input pointers handed back.
  // EXPECT is used because ASSERT cannot return from a non-void function; a null path yields empty
  // bytes, which fails the caller's comparison too.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL *path) {
    EXPECT_NE(path, nullptr);
    if (path == nullptr) return {};
    Bytes b = AsBytes(path);
    EXPECT_TRUE(fw_.IsLivePool(path));
    fw_.BootServices()->FreePool(path);
    return b;
  }

  sim::Firmware fw_;
};

// Type 0x7F, subtype 0xFF, then the length 4 stored low byte first.
const Bytes kEnd = {0x7F, 0xFF, 4, 0};

TEST_F(PoolPathTest, JoinCoversEitherSideMissingOrMalformed) {
  const Bytes a = sim::DevicePathBuilder().PciRoot(0).Pci(2, 0).End().Bytes();
  const Bytes b = sim::DevicePathBuilder().FilePath(u"x.efi").End().Bytes();
  // Only the second path's end node may survive a join, so the first path's last 4 bytes are
  // dropped.
  Bytes joined(a.begin(), a.end() - 4);
  joined.insert(joined.end(), b.begin(), b.end());

  EXPECT_EQ(Take(PathJoin(AsPath(a), AsPath(b))), joined);
  EXPECT_EQ(Take(PathJoin(nullptr, AsPath(b))), b);
  EXPECT_EQ(Take(PathJoin(AsPath(a), nullptr)), a);
  // With nothing on either side the result is still a valid path, a lone end node, and not null.
  EXPECT_EQ(Take(PathJoin(nullptr, nullptr)), kEnd);

  // The first node declares a length of 3, shorter than its own 4-byte header, although a proper
  // end node follows.
  const Bytes malformed = {0x01, 0x01, 0x03, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(PathJoin(AsPath(a), AsPath(malformed)), nullptr);
  EXPECT_EQ(PathJoin(AsPath(malformed), AsPath(b)), nullptr);
  EXPECT_EQ(PathClone(AsPath(malformed)), nullptr);
}

TEST_F(PoolPathTest, ShortPoolGivesNull) {
  const Bytes a = sim::DevicePathBuilder().PciRoot(0).End().Bytes();
  fw_.FailAllocation(1);
  EXPECT_EQ(PathClone(AsPath(a)), nullptr);
  // Armed again before each call, so that each one meets the failure at its own first allocation.
  fw_.FailAllocation(1);
  EXPECT_EQ(PathJoin(AsPath(a), AsPath(a)), nullptr);
  fw_.FailAllocation(1);
  EXPECT_EQ(PathForFile(nullptr, u"f"), nullptr);
  // The file node is allocated, the join fails: the node must not leak.
  fw_.FailAllocation(2);
  EXPECT_EQ(PathForFile(nullptr, u"f"), nullptr);
}

TEST_F(PoolPathTest, PathForFileJoinsTheDevicePathAndAFileNode) {
  const Bytes file = sim::DevicePathBuilder().FilePath(u"biosupdatepkg.efi").End().Bytes();
  // A handle without a device path: the file node and the end node alone.
  EFI_HANDLE bare = fw_.NewAgentHandle();
  EXPECT_EQ(Take(PathForFile(bare, u"biosupdatepkg.efi")), file);
  EXPECT_EQ(Take(PathForFile(nullptr, u"biosupdatepkg.efi")), file);
  // 4 bytes of node header, 17 characters and a terminator at 2 bytes each (36), then the 4-byte
  // end node.
  EXPECT_EQ(file.size(), 4u + 36 + 4);

  sim::Volume volume;
  const Bytes device = sim::DevicePathBuilder().PciRoot(0).Pci(0x1F, 2).End().Bytes();
  ASSERT_EQ(volume.Install(fw_.BootServices(), device), EFI_SUCCESS);
  Bytes expected(device.begin(), device.end() - 4);
  expected.insert(expected.end(), file.begin(), file.end());
  EXPECT_EQ(Take(PathForFile(volume.Handle(), u"biosupdatepkg.efi")), expected);
  // Confirms that the bare handle used above really has no device path, so that case did test the
  // fallback.
  EXPECT_EQ(PathOfHandle(bare), nullptr);
  volume.Uninstall();
}

// SetImageCommandLine on images whose first file-path node takes many shapes.
struct CommandLineCase {
  const char *name;
  Bytes path;  // empty: no FilePath at all
  // Whether the first node's name is expected to become a lone backslash.
  bool rewritten;
};

class CommandLineTest : public PoolPathTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, RootNameOnlyOverALargeEnoughFileNodeAndOptionsAlways) {
  const CommandLineCase &c = GetParam();
  // SetImageCommandLine edits the node in place, so the image gets a copy and c.path stays intact
  // as the reference for the comparison below.
  Bytes path = c.path;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  image.FilePath = path.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  VOID *old_options = nullptr;
  // The old options must be a real pool block, because the call is expected to free them;
  // IsLivePool checks that afterwards.
  ASSERT_EQ(fw_.BootServices()->AllocatePool(EfiBootServicesData, 8, &old_options), EFI_SUCCESS);
  image.LoadOptions = old_options;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  // Installing on a null handle makes the firmware create one. The interface is a stack object,
  // which is why it is uninstalled before this function returns.
  ASSERT_EQ(fw_.BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &image), EFI_SUCCESS);

  ASSERT_EQ(SetImageCommandLine(handle, u"biosupdatepkg.efi go"), EFI_SUCCESS);

  EXPECT_FALSE(fw_.IsLivePool(old_options));
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(image.LoadOptions)), u"biosupdatepkg.efi go");
  // 20 characters at 2 bytes each plus the 2-byte terminator, 42 in all: the size counts bytes and
  // includes the terminator.
  EXPECT_EQ(image.LoadOptionsSize, 2u * 20 + 2);
  Bytes expected = c.path;
  if (c.rewritten) {
    // Bytes 4 to 7 follow the 4-byte node header and now hold a backslash and a terminator in
    // UTF-16. The node's length and the rest of the old name stay: "abc.efi" loses "ab", and
    // "c.efi" remains behind the terminator.
    expected[4] = '\\';
    expected[5] = 0;
    expected[6] = 0;
    expected[7] = 0;
  }
  EXPECT_EQ(path, expected);
  // The new options are a pool block that nothing else in the test frees, so leaving them would
  // fail the leak check.
  fw_.BootServices()->FreePool(image.LoadOptions);
  fw_.BootServices()->UninstallProtocolInterface(handle, &guid, &image);
}

// The rewrite needs 4 bytes of text. A 6-byte node has only 2, so writing there would run over the
// end node behind it; 8 bytes is the smallest node that can take it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CommandLineTest,
    ::testing::Values(CommandLineCase{"file_node", sim::DevicePathBuilder().FilePath(u"abc.efi").End().Bytes(), true},
                      CommandLineCase{"no_file_path", {}, false},
                      CommandLineCase{"first_node_not_a_file",
                                      sim::DevicePathBuilder().PciRoot(0).FilePath(u"a").End().Bytes(), false},
                      CommandLineCase{"file_node_of_6_bytes", {4, 4, 6, 0, 'a', 0, 0x7F, 0xFF, 4, 0}, false},
                      CommandLineCase{"file_node_of_8_bytes", {4, 4, 8, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0}, true}),
    [](const auto &info) { return info.param.name; });

TEST_F(PoolPathTest, CommandLineOnAHandleWithoutALoadedImage) {
  EXPECT_NE(SetImageCommandLine(fw_.NewAgentHandle(), u"x"), EFI_SUCCESS);
}

}  // namespace
