// The identity string packages on the simulated board: both lists registered
// at load, list A's version, product and date rewritten from the flash block.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/driver_globals.h"
#include "identity/identity_strings.h"
#include "identity/identity_strings_data.h"
#include "sim/board/board.h"
#include "support/driver_scenario.h"
#include "tools/strpkg/strpkg.h"

namespace {

using test::DriverScenario;

constexpr const EFI_GUID &kListA = gIdentityPackageListGuid;
constexpr const EFI_GUID &kListB = gBootMaintPackageListGuid;
const char *const kLanguages[] = {"en-US", "fr-FR", "zh-TW", "ja-JP"};

// ASCII only: each byte becomes the character of the same value.
std::u16string AsciiToUcs2(const std::string &s) { return std::u16string(s.begin(), s.end()); }

strpkg::StringSource LoadSource(const std::string &name) {
  std::ifstream in(std::string(ULD_SOURCE_DIR) + "/identity/strings/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  strpkg::Diagnostic error;
  auto source = strpkg::ParseStringSource(text.str(), name, error);
  EXPECT_TRUE(source.has_value()) << error.ToString();
  return source.value_or(strpkg::StringSource{});
}

class IdentityStrings : public DriverScenario {
 protected:
  explicit IdentityStrings(const sim::BoardOptions &options = {}) : DriverScenario(options) {}

  EFI_HII_HANDLE ListHandle(const EFI_GUID &guid) {
    auto list = board_.Hii().FindPackageList(guid);
    return list ? list->Handle : nullptr;
  }

  std::optional<std::u16string> Read(const EFI_GUID &list, const char *language, EFI_STRING_ID id) {
    return board_.Hii().String(ListHandle(list), language, id);
  }

  // Every string of the source reads back, in every language, as written,
  // except the ids in `rewritten`.
  void ExpectListMatchesSource(const EFI_GUID &list, const std::string &file, std::set<int> rewritten = {}) {
    const strpkg::StringSource source = LoadSource(file);
    ASSERT_NE(ListHandle(list), nullptr);
    for (size_t i = 0; i < source.Strings.size(); i++) {
      const int id = static_cast<int>(i + 1);
      if (rewritten.count(id) != 0) continue;
      for (size_t l = 0; l < source.Languages.size(); l++) {
        const auto &want = source.Strings[i].Texts[l];
        EXPECT_EQ(Read(list, source.Languages[l].Code.c_str(), static_cast<EFI_STRING_ID>(id)), want)
            << file << " id " << id << " " << source.Languages[l].Code;
      }
    }
  }
};

TEST_F(IdentityStrings, BothListsAreRegisteredAndReadBackAsTheirSources) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);

  auto a = board_.Hii().FindPackageList(kListA);
  auto b = board_.Hii().FindPackageList(kListB);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->DriverHandle, image);
  EXPECT_EQ(b->DriverHandle, image);
  EXPECT_EQ(a->Languages, (std::vector<std::string>{"en-US", "fr-FR", "zh-TW", "ja-JP"}));
  ExpectListMatchesSource(kListA, "identity_strings.uni", {13, 14, 15});
  ExpectListMatchesSource(kListB, "bootmaint_strings.uni");
}

TEST_F(IdentityStrings, VersionProductAndDateAreRewrittenInEveryLanguage) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const sim::InfoBlockFields block;  // what the board's flash holds
  for (const char *language : kLanguages) {
    EXPECT_EQ(Read(kListA, language, 13), AsciiToUcs2(block.version)) << language;
    EXPECT_EQ(Read(kListA, language, 14), AsciiToUcs2(block.product)) << language;
    EXPECT_EQ(Read(kListA, language, 15), AsciiToUcs2(block.build_date)) << language;
  }
}

using IdentityItemLimits = IdentityStrings;

// 31 characters fit the 32-character buffer; 32 or more leave the build-time
// text in place.
TEST_F(IdentityItemLimits, AnItemOf32CharactersOrMoreLeavesItsIdUnchanged) {
  std::vector<uint8_t> block = sim::BuildInfoBlock(sim::InfoBlockFields{});
  // A product name that runs on for 40 characters before its NUL (it spills
  // over the build-date text's start, as a corrupt block would).
  for (size_t i = 0; i < 40; i++) block[0x27 + i] = 'p';
  block[0x27 + 40] = 0;
  for (size_t i = 0; i < 31; i++) block[0x41 + i] = 'd';
  block[0x41 + 31] = 0;
  board_.WriteInfoBlock(block);

  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  // Only en-US carries the build-time text; the others never get one.
  EXPECT_EQ(Read(kListA, "en-US", 14), u"Pelmarock Reference Board");
  for (const char *language : {"fr-FR", "zh-TW", "ja-JP"}) {
    EXPECT_EQ(Read(kListA, language, 14), std::nullopt) << language;
  }
  for (const char *language : kLanguages) {
    EXPECT_EQ(Read(kListA, language, 15), std::u16string(31, u'd')) << language;
  }
}

TEST_F(IdentityStrings, ListANotRegisteredAbortsAndRewritesNothing) {
  board_.Hii().FailNewPackageList(EFI_OUT_OF_RESOURCES, kListA);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(board_.LoadDriver(&image, ULD_DRIVER_MODULE_PATH), EFI_SUCCESS);
  Fw().ClearCallLog();
  ASSERT_EQ(board_.StartDriver(image), EFI_SUCCESS);

  EXPECT_FALSE(board_.Hii().FindPackageList(kListA).has_value());
  EXPECT_TRUE(board_.Hii().FindPackageList(kListB).has_value());
  EXPECT_EQ(board_.Hii().Calls().SetString, 0u);
  // No watched-protocol notification was armed by the aborted step.
  static const EFI_GUID watched = WATCHED_PROTOCOL_GUID;
  for (const auto &notify : Fw().ProtocolNotifies()) {
    EXPECT_FALSE(sim::GuidEquals(notify.Protocol, watched));
  }
}

struct WatchedCase {
  const char *name;
  bool null_interface;  // installed with a NULL interface, which LocateProtocol hands out too
  bool before_load;
};

class WatchedProtocol : public IdentityStrings, public ::testing::WithParamInterface<WatchedCase> {};

// The notification closes its own event once it finds the protocol; neither
// the entry nor the unload may close it again, whatever the interface is.
// A second close is a recorded fault, which fails the test at its end.
TEST_P(WatchedProtocol, EventIsClosedExactlyOnce) {
  const EFI_GUID &watched = gWatchedProtocolGuid;
  static int interface;
  VOID *pointer = GetParam().null_interface ? nullptr : &interface;
  const size_t events_before = Fw().LiveEvents().size();
  EFI_HANDLE h = nullptr;
  auto install = [&] {
    ASSERT_EQ(Bs()->InstallProtocolInterface(&h, FirmwareGuid(watched), EFI_NATIVE_INTERFACE, pointer), EFI_SUCCESS);
  };
  if (GetParam().before_load) install();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  const size_t events_loaded = Fw().LiveEvents().size();
  if (!GetParam().before_load) {
    install();
    EXPECT_EQ(Fw().LiveEvents().size(), events_loaded - 1);
  }
  ASSERT_EQ(Bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(Fw().LiveEvents().size(), events_before);
  EXPECT_TRUE(Fw().Faults().empty()) << Fw().FaultReport();
  ExpectNoDanglingReferences();
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchedProtocol,
                         ::testing::Values(WatchedCase{"InterfaceAfterLoad", false, false},
                                           WatchedCase{"InterfaceBeforeLoad", false, true},
                                           WatchedCase{"NullInterfaceAfterLoad", true, false},
                                           WatchedCase{"NullInterfaceBeforeLoad", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdentityStrings, TheListsHandedToTheDatabaseAreFreedAfterwards) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadAndStart(&image), EFI_SUCCESS);
  ASSERT_TRUE(board_.Hii().FindPackageList(kListA).has_value());

  // The database keeps its own copy; a block that still starts with a list
  // GUID is the driver's, left behind.
  for (const sim::Allocation &a : Fw().LiveAllocations()) {
    if (a.Kind != sim::Allocation::Pool || a.Bytes < sizeof(EFI_GUID)) continue;
    const void *block = reinterpret_cast<const void *>(static_cast<uintptr_t>(a.Address));
    EXPECT_NE(std::memcmp(block, &kListA, sizeof(EFI_GUID)), 0) << a.Service;
    EXPECT_NE(std::memcmp(block, &kListB, sizeof(EFI_GUID)), 0) << a.Service;
  }
}

// The helper that sets one string in a list of languages, linked in and run
// on the simulated HII database.
class SetStringInLanguages : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreServiceTables(board_.Fw().FirmwareImageHandle(), board_.Fw().SystemTable());
    ASSERT_EQ(HiiProtocolsInit(board_.Fw().FirmwareImageHandle(), board_.Fw().SystemTable()), EFI_SUCCESS);
    list_ = HiiAddPackageList(&kListA, board_.Fw().FirmwareImageHandle(), IdentityStringsArray, (VOID *)nullptr);
    ASSERT_NE(list_, nullptr);
    board_.Fw().ClearCallLog();
  }
  void TearDown() override { EXPECT_TRUE(board_.Fw().Faults().empty()) << board_.Fw().FaultReport(); }

  sim::Board board_;
  EFI_HII_HANDLE list_ = nullptr;
};

TEST_F(SetStringInLanguages, SetsEachNamedLanguageAndNoOther) {
  EXPECT_EQ(HiiSetStringAllLanguages(list_, STR_PRODUCT_NAME, u"Board", "fr-FR"), STR_PRODUCT_NAME);
  EXPECT_EQ(board_.Fw().Calls("HII.SetString").size(), 1u);
  EXPECT_EQ(board_.Hii().String(list_, "fr-FR", STR_PRODUCT_NAME), u"Board");
  EXPECT_NE(board_.Hii().String(list_, "en-US", STR_PRODUCT_NAME), u"Board");

  EXPECT_EQ(HiiSetStringAllLanguages(list_, STR_PRODUCT_NAME, u"Two", "en-US;ja-JP"), STR_PRODUCT_NAME);
  EXPECT_EQ(board_.Fw().Calls("HII.SetString").size(), 3u);
  EXPECT_EQ(board_.Hii().String(list_, "ja-JP", STR_PRODUCT_NAME), u"Two");
}

TEST_F(SetStringInLanguages, AFailedLanguageStopsTheWalkAndGivesNoId) {
  board_.Hii().FailSetString(STR_PRODUCT_NAME, EFI_OUT_OF_RESOURCES, "fr-FR");
  EXPECT_EQ(HiiSetStringAllLanguages(list_, STR_PRODUCT_NAME, u"Board", "en-US;fr-FR;ja-JP"), 0);
  EXPECT_EQ(board_.Fw().Calls("HII.SetString").size(), 2u);
  EXPECT_NE(board_.Hii().String(list_, "ja-JP", STR_PRODUCT_NAME), u"Board");
}

}  // namespace
