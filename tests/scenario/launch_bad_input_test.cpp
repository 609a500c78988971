// LaunchPackage at its boundary: what a caller can get wrong, and what the
// volume cannot take. Each row is answered with its documented status;
// nothing is loaded that was not written whole, nothing is read past what
// the caller handed over, and the buffer is freed exactly when the service
// owns it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/driver_scenario.h"

namespace {

constexpr EFI_STATUS kAppStatus = EFIERR(0x5A5A);

enum class Bytes { Package, Empty, OneByte, NotAnImage, NoBuffer };
enum class Options { Text237, Text238, Unterminated4KiB, OddAddress, Missing };
enum class Volume { Roomy, NoRoom, TakesHalf };
// Where the buffer lies: the start of a pool block, or one byte into one
// (no pool block starts there, so the service must not free it).
enum class Place { PoolStart, Misaligned };

struct BadInput {
  const char *name;
  Bytes bytes;
  Options options;
  Volume volume;
  Place place;
  EFI_STATUS expected;
  bool service_frees;  // the buffer is the service's to free
  bool runs;
};

// An older package on the volume, which a refused call must leave as it was.
const std::vector<uint8_t> kOlder(300, 0xC3);

class LaunchBadInput : public test::DriverScenario, public ::testing::WithParamInterface<BadInput> {
 protected:
  void SetUp() override {
    ASSERT_EQ(LoadAndStart(&driver_), EFI_SUCCESS);
    launch_ = LocateLaunch();
    ASSERT_NE(launch_, nullptr);
    package_ = sim::BuildPeImage(sim::kPeMachineX64, sim::kPeSubsystemApplication, {'b', 'a', 'd', 1});
    Fw().BindHostImage(package_, [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) -> EFI_STATUS {
      ran_ = true;
      return kAppStatus;
    });
  }

  std::vector<uint8_t> Content(Bytes b) {
    switch (b) {
      case Bytes::Package:
        return package_;
      case Bytes::Empty:
        return {};
      case Bytes::OneByte:
        return {'M'};
      case Bytes::NotAnImage:
        return std::vector<uint8_t>(4096, 'x');
      case Bytes::NoBuffer:
        return {};
    }
    return {};
  }

  EFI_HANDLE driver_ = nullptr;
  UPDATE_PACKAGE_LAUNCH_INTERFACE *launch_ = nullptr;
  std::vector<uint8_t> package_;
  bool ran_ = false;
};

TEST_P(LaunchBadInput, IsAnsweredWithItsStatusAndLosesNothing) {
  const BadInput &row = GetParam();
  sim::Volume &marked = board_.AddMarkedVolume();
  marked.PutFile("\\biosupdatepkg.efi", kOlder);
  const std::vector<uint8_t> content = Content(row.bytes);
  if (row.volume == Volume::NoRoom) marked.SetCapacity(marked.UsedBytes() + content.size() - kOlder.size() - 1);
  if (row.volume == Volume::TakesHalf) marked.FailWriteAfter(content.size() / 2, EFI_VOLUME_FULL);

  // The caller's pool block; 8 spare bytes so a misaligned start still
  // holds the whole package.
  VOID *block = nullptr;
  if (row.bytes != Bytes::NoBuffer) {
    ASSERT_EQ(Bs()->AllocatePool(EfiBootServicesData, content.size() + 8, &block), EFI_SUCCESS);
  }
  auto *buffer = static_cast<uint8_t *>(block);
  if (buffer != nullptr && row.place == Place::Misaligned) buffer += 1;
  if (buffer != nullptr && !content.empty()) std::memcpy(buffer, content.data(), content.size());

  // Options live in host memory sized to exactly what the caller hands
  // over, so the sanitizers see any read past it.
  std::vector<char16_t> options;
  switch (row.options) {
    case Options::Text237:
      options.assign(237, u'o');
      options.push_back(0);
      break;
    case Options::Text238:
      options.assign(238, u'o');
      options.push_back(0);
      break;
    case Options::Unterminated4KiB:
      options.assign(2048, u'o');
      break;
    case Options::OddAddress:
      options.assign(8, u'o');
      options.push_back(0);
      break;
    case Options::Missing:
      break;
  }
  CHAR16 *text = options.empty() ? nullptr : reinterpret_cast<CHAR16 *>(options.data());
  std::vector<uint8_t> odd;
  if (row.options == Options::OddAddress) {
    // The same text one byte off its alignment.
    odd.resize(options.size() * 2 + 1);
    std::memcpy(odd.data() + 1, options.data(), options.size() * 2);
    text = reinterpret_cast<CHAR16 *>(odd.data() + 1);
  }
  const size_t markers = Fw().HandlesWith(test::kMarkerGuid).size();

  EXPECT_EQ(launch_->LaunchPackage(buffer, content.size(), text), row.expected);
  if (Fw().CurrentTpl() != TPL_APPLICATION) Bs()->RestoreTPL(TPL_APPLICATION);

  EXPECT_EQ(ran_, row.runs);
  // Only the driver itself stays loaded: a package that did not load whole
  // leaves no image.
  EXPECT_EQ(Fw().LoadedImages().size(), 1u);
  if (block != nullptr) {
    EXPECT_EQ(Fw().IsLivePool(block), !row.service_frees);
    if (Fw().IsLivePool(block)) Bs()->FreePool(block);
  }
  auto file = marked.File("\\biosupdatepkg.efi");
  ASSERT_TRUE(file.has_value());
  if (row.expected == EFI_INVALID_PARAMETER) {
    // Refused before anything happened.
    EXPECT_EQ(*file, kOlder);
    EXPECT_EQ(Fw().HandlesWith(test::kMarkerGuid).size(), markers);
  } else if (row.volume == Volume::NoRoom) {
    EXPECT_EQ(*file, kOlder);  // the volume took nothing
  } else if (row.volume == Volume::Roomy) {
    EXPECT_EQ(*file, content);  // written whole and cut to its size
  }
  EXPECT_EQ(marked.OpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boundary, LaunchBadInput,
                         ::testing::Values(
                             // The written file is no image: LoadImage's status, the buffer freed.
                             BadInput{"SizeZero", Bytes::Empty, Options::Text237, Volume::Roomy, Place::PoolStart,
                                      EFI_LOAD_ERROR, true, false},
                             BadInput{"SizeOne", Bytes::OneByte, Options::Text237, Volume::Roomy, Place::PoolStart,
                                      EFI_LOAD_ERROR, true, false},
                             BadInput{"NotAnImage", Bytes::NotAnImage, Options::Text237, Volume::Roomy,
                                      Place::PoolStart, EFI_LOAD_ERROR, true, false},
                             // The volume's free space: the write's status, nothing loaded.
                             BadInput{"LargerThanTheFreeSpace", Bytes::Package, Options::Text237, Volume::NoRoom,
                                      Place::PoolStart, EFI_VOLUME_FULL, true, false},
                             BadInput{"VolumeFillsHalfway", Bytes::Package, Options::Text237, Volume::TakesHalf,
                                      Place::PoolStart, EFI_VOLUME_FULL, true, false},
                             // The options' limit, and options the service must not read past.
                             BadInput{"Options237", Bytes::Package, Options::Text237, Volume::Roomy, Place::PoolStart,
                                      kAppStatus, true, true},
                             BadInput{"Options238", Bytes::Package, Options::Text238, Volume::Roomy, Place::PoolStart,
                                      EFI_INVALID_PARAMETER, false, false},
                             BadInput{"OptionsUnterminatedWithin4KiB", Bytes::Package, Options::Unterminated4KiB,
                                      Volume::Roomy, Place::PoolStart, EFI_INVALID_PARAMETER, false, false},
                             BadInput{"OptionsAtAnOddAddress", Bytes::Package, Options::OddAddress, Volume::Roomy,
                                      Place::PoolStart, EFI_INVALID_PARAMETER, false, false},
                             BadInput{"OptionsNull", Bytes::Package, Options::Missing, Volume::Roomy, Place::PoolStart,
                                      EFI_INVALID_PARAMETER, false, false},
                             // The buffer: absent, or not the start of a pool block.
                             BadInput{"BufferNull", Bytes::NoBuffer, Options::Text237, Volume::Roomy, Place::PoolStart,
                                      EFI_INVALID_PARAMETER, false, false},
                             BadInput{"BufferMisaligned", Bytes::Package, Options::Text237, Volume::Roomy,
                                      Place::Misaligned, EFI_INVALID_PARAMETER, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
