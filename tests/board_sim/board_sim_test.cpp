// The board simulator as its users meet it: the command line, the board
// files of boards/, the exit statuses and the output's stability. The tool
// runs in this process (BoardSimMain), on the real driver module.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/board_sim/board_file.h"
#include "tools/board_sim/cli.h"
#include "tools/board_sim/text.h"

#include "tests/board_sim/tool_run.h"

namespace {

using namespace board_sim_test;

// ---------------------------------------------------------------- text

TEST(BoardSimText, Ucs2ToUtf8) {
  // In holds raw UCS-2 code units, so a surrogate can stand alone; Out is the exact byte sequence
  // expected. Each half that finds no partner becomes U+FFFD (EF BF BD) by itself, which is why
  // the last row gives two of them.
  struct Case {
    std::u16string In;
    std::string Out;
  } Cases[] = {
      {u"Board B2", "Board B2"},
      {u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},
      {u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},
      {u"\uFFFF", "\xEF\xBF\xBF"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},          // a pair is one code point
      {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},               // lone high surrogate
      {std::u16string{u'x', 0xDC00}, "x\xEF\xBF\xBD"},               // lone low surrogate
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the wrong order is no pair
  };
  for (const auto &C : Cases) EXPECT_EQ(boardsim::Utf8FromUcs2(C.In), C.Out);
}

// The opposite direction may fail, so Ucs2FromUtf8 returns an optional instead of substituting a
// replacement character. The first check keeps one-, two- and three-byte sequences together in one
// string that must still convert.
TEST(BoardSimText, Utf8ToUcs2RefusesWhatUcs2CannotHold) {
  EXPECT_EQ(boardsim::Ucs2FromUtf8("Fi\xC3\xA9 \xE4\xB8\xAD"), std::u16string(u"Fi\u00E9 \u4E2D"));
  // Each string breaks a different rule: U+1F600 would need a surrogate pair, C0 80 and E0 80 AF
  // are overlong forms of NUL and "/", ED A0 80 encodes the surrogate U+D800, C3 and E4 B8 stop
  // before their last byte, and 80 is a continuation byte with nothing in front of it.
  for (const char *Bad : {"\xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\xAF", "\xED\xA0\x80", "\xC3", "\x80", "\xE4\xB8"}) {
    EXPECT_FALSE(boardsim::Ucs2FromUtf8(Bad).has_value()) << Bad;
  }
}

TEST(BoardSimText, ArgumentNamerReplacesHostAddressesOnly) {
  // The first argument is the start of the simulated memory, and addresses in it are printed as
  // offsets: 0x40001078 - 0x40000000 = 0x1078. One namer serves the whole test because the numbers
  // it hands out depend on the calls before, so these checks cannot be reordered freely.
  boardsim::ArgumentNamer Namer(0x40000000, 0x08000000);
  EXPECT_EQ(Namer.Rewrite("FreePool", "0x40001078"), "mem+0x1078");
  // Events and notify functions are counted separately, so both can be number 0 in one line. The
  // address after the arrow is the new event, and it is remembered from here on.
  EXPECT_EQ(Namer.Rewrite("CreateEvent", "0x200 tpl=8 notify=0x7f5c3472fcb8 -> 0x564d3c20adf0"),
            "EVT_NOTIFY_SIGNAL (0x200) tpl=TPL_CALLBACK (8) notify=notify#0 -> event#0");
  // The address returned by CreateEvent above must come back under the same name, or a reader
  // could not follow one event through the output.
  EXPECT_EQ(Namer.Rewrite("SignalEvent", "0x564d3c20adf0"), "event#0");
  // An event address the namer has not met gets the next free number, even where it first turns up
  // in a call that creates nothing.
  EXPECT_EQ(Namer.Rewrite("CloseEvent", "0x564d3c20ae40"), "event#1");
  // Statuses, device addresses and small numbers stay as they are.
  EXPECT_EQ(Namer.Rewrite("Exit", "#3 0x8000000000000014"), "#3 0x8000000000000014");
  EXPECT_EQ(Namer.Rewrite("DS.SetMemorySpaceAttributes", "0xFED1C000 0x4000"), "0xFED1C000 0x4000");
  // 6 is no named TPL: it lies between TPL_APPLICATION (4) and TPL_CALLBACK (8), so the text names
  // the nearest level below it. An exact level, as in the next check, is printed by name with its
  // number.
  EXPECT_EQ(Namer.Rewrite("RaiseTPL", "6"), "TPL 6 (above TPL_APPLICATION)");
  EXPECT_EQ(Namer.Rewrite("RestoreTPL", "4"), "TPL_APPLICATION (4)");
}

// ---------------------------------------------------------------- command line

struct UsageCase {
  // The command line without the program name, in the order the tool is to read it; the order of
  // the phases matters, as several of the cases show.
  std::vector<std::string> Args;
  int Exit;
  std::string Says;  // in the output (exit 0) or the error text (exit 2)
};

class BoardSimUsage : public testing::TestWithParam<UsageCase> {};

// Says is searched in the stream that belongs to the status: a request for help succeeds and
// writes to the output, a usage error explains itself in the error text. Both streams are printed
// on a mismatch, so a message sent to the wrong one is easy to spot.
TEST_P(BoardSimUsage, ExitsWithAClearMessage) {
  const ToolRun R = RunTool(GetParam().Args);
  EXPECT_EQ(R.Exit, GetParam().Exit) << R.Out << R.Err;
  EXPECT_NE((R.Exit == 0 ? R.Out : R.Err).find(GetParam().Says), std::string::npos) << R.Out << R.Err;
  // A phase that had already started would have printed something, so empty output shows that the
  // whole command line is checked before the driver is loaded.
  if (R.Exit == 2) {
    EXPECT_EQ(R.Out, "") << "nothing may run on a usage error";
  }
}

// Says is a substring, not the whole message, so the wording around it may change. Several rows
// repeat the same arguments (--help, --fault help, --board help) to check different parts of one
// long text. /tmp stands for a path that exists but is a directory, which has to be refused as
// clearly as a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardSimUsage,
    testing::Values(
        UsageCase{{"--help"}, 0, "--board FILE"}, UsageCase{{"--bogus"}, 2, "--bogus"},
        UsageCase{{"--board"}, 2, "--board"},
        UsageCase{{"--board", "/nonexistent/board.json"}, 2, "/nonexistent/board.json: cannot read"},
        UsageCase{{"--board", "/tmp"}, 2, "/tmp: cannot read the board file"},
        UsageCase{{"--package", "/nonexistent/pkg.efi", "launch"}, 2, "cannot read the package"},
        UsageCase{{"flash"}, 2, "unknown phase \"flash\""},
        UsageCase{{"virtual-address-map"}, 2, "comes after exit-boot-services"},
        UsageCase{{"exit-boot-services", "launch"}, 2, "launch needs boot services"},
        UsageCase{{"exit-boot-services", "exit-boot-services"}, 2, "given twice"},
        UsageCase{{"--fault", "alloc:0"}, 2, "N from 1 up"}, UsageCase{{"--fault", "alloc:x"}, 2, "N from 1 up"},
        UsageCase{{"--fault", "service:LocateProtocol=EFI_BOGUS"}, 2, "\"EFI_BOGUS\" is not a status"},
        UsageCase{{"--fault", "service:LocateProtocol=EFI_NOT_FOUND:soon"}, 2, "\"soon\""},
        UsageCase{{"--fault", "disk:fail"}, 2, "unknown fault"}, UsageCase{{"--image", "smm"}, 2, "--image"},
        UsageCase{{"--options", "\xF0\x9F\x98\x80", "launch"}, 2, "UCS-2"},
        UsageCase{{"--trace", "/nonexistent/dir/t.jsonl"}, 2, "cannot write the trace file"},
        // A fault that names no service could never fire.
        UsageCase{{"--fault", "service:NoSuchCall=EFI_DEVICE_ERROR"},
                  2,
                  "\"NoSuchCall\" is no service of the simulated firmware"},
        UsageCase{{"--fault", "service:locateprotocol=EFI_DEVICE_ERROR"}, 2, "is no service"},
        // Nothing of boot comes after the resume.
        UsageCase{{"s3", "ready-to-lock"}, 2, "ready-to-lock cannot follow s3"},
        UsageCase{{"ready-to-lock", "s3", "launch"}, 2, "launch cannot follow s3"},
        UsageCase{{"--trace-filter", "calls,disk"}, 2, "--trace-filter calls,disk"},
        UsageCase{{"--trace-filter", ""}, 2, "--trace-filter"}, UsageCase{{"--help"}, 0, "Exit status:\n  0  "},
        UsageCase{{"--help"}, 0, "  3  the output or the trace could not be written"},
        UsageCase{{"--help"}, 0, "Examples:\n  board_sim launch"}, UsageCase{{"--version"}, 0, "board_sim 1."},
        UsageCase{{"--fault", "help"}, 0, "service:NAME=STATUS[:after=K][:count=C|always]"},
        UsageCase{{"--fault", "help"}, 0, " LocateHandleBuffer "},
        UsageCase{{"--fault", "help"}, 0, " EFI_WARN_STALE_DATA"},
        UsageCase{{"--board", "help"}, 0, "/boards/never_idle.json\n      never-idle: "},
        UsageCase{{"--board", "help"}, 0, "board.schema.json"}));

// ---------------------------------------------------------------- board files

TEST(BoardSimBoards, BadFieldsAreNamed) {
  // Json is a board that is wrong in one place, and Says must carry the path of the field at
  // fault, with array indexes, for example volumes[0].pci_device. Limits are tested just past
  // their edge: 32 where 31 is the largest PCI device, or 26 letters where the product field holds
  // 25.
  struct Case {
    std::string Json;
    std::string Says;
  } Cases[] = {
      {R"({"name":"x"})", "schema: must be 1"},
      {R"({"schema":2,"name":"x"})", "schema: must be 1"},
      {R"({"schema":1})", "name: is required"},
      {R"({"schema":1,"name":"x","colour":"red"})", "board.colour: unknown field"},
      {R"({"schema":1,"name":"x","firmware":{"revision":-1}})", "firmware.revision: must not be negative"},
      {R"({"schema":1,"name":"x","firmware":{"revision":"0x100000000"}})", "firmware.revision: 0x100000000 is above"},
      {R"({"schema":1,"name":"x","firmware":{"revision":"12ab"}})", "firmware.revision: \"12ab\" is not a number"},
      {R"({"schema":1,"name":"x","firmware":{"hii":"yes"}})", "firmware.hii: must be true or false"},
      {"{\"schema\":1,\"name\":\"x\",\"firmware\":{\"vendor\":\"\xF0\x9F\x98\x80\"}}",
       "firmware.vendor: must be UTF-8"},
      {"{\"schema\":1,\"name\":\"x\",\"info_block\":{\"product\":\"\xC3\xA9\"}}", "info_block.product: must be ASCII"},
      {R"({"schema":1,"name":"x","info_block":{"product":"abcdefghijklmnopqrstuvwxyz"}})",
       "info_block.product: longer than its 25"},
      {R"({"schema":1,"name":"x","info_block":{"date":"1999-12-15"}})", "info_block.date: must be a date"},
      {R"({"schema":1,"name":"x","info_block":{"time":"10:30"}})", "info_block.time: must be a time"},
      {R"({"schema":1,"name":"x","info_block":{},"info_block_file":"a.bin"})", "info_block_file: goes instead"},
      {R"({"schema":1,"name":"x","info_block_file":"../a.bin"})", "info_block_file: must stay inside"},
      {R"({"schema":1,"name":"x","info_block_file":"/etc/hostname"})", "info_block_file: must be a path relative"},
      {R"({"schema":1,"name":"x","volumes":[{"pci_device":32}]})",
       "volumes[0].pci_device: 32 is above the largest value 31"},
      {R"({"schema":1,"name":"x","volumes":[{"open_volume_status":"BAD"}]})", "volumes[0].open_volume_status"},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"a","text":""}]}]})", "files[0].path: must be absolute"},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"\\a","text":"","hex":"00"}]}]})",
       "needs exactly one of"},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"\\a","hex":"0"}]}]})", "odd number"},
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":0}})", "hardware.tsc_hz: 0 is below the smallest value 1"},
      {R"({"schema":1,"name":"x","hardware":{"lpc":{"pmbase":"0x10000"}}})", "hardware.lpc.pmbase"},
      {R"({"schema":1,"name":"x","hardware":{"spi":{"descriptor":{"components":3,"density":[1,1,1]}}}})",
       "hardware.spi.descriptor.components"},
      {R"({"schema":1,"name":"x","hardware":{"spi":{"descriptor":{"components":2,"density":[1]}}}})",
       "one density code per component"},
      {R"({"schema":1,"name":"x","hardware":{"spi":{"parts":[{"jedec_id":"","size":1}]}}})", "1 to 7 bytes"},
      {R"({"schema":1,"name":"x","hardware":{"spi":{"parts":[{"jedec_id":"EF","size":"0x300000"}]}}})",
       "hardware.spi.parts[0].size: must be a power of two"},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":0,"part":{"type":3}}]}}})",
       "candidates[0].token: 0 ends a token walk"},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":1,"part":{"type":3}},{"token":1,"part":{"type":3}}]}}})",
       "candidates[1].token: appears twice"},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":1,"part":{"type":3},"access":{"id_address":1}}]}}})",
       "candidates[0].access.id_address: unknown field"},
      {R"({"schema":1,"name":"x","hardware":{"smm":{}}})", "hardware.smm.present: is required"},
      {R"({"schema":1,"name":"x","expect":{"entry_status":"SUCCESS"}})", "expect.entry_status"},
      {R"({"schema":1,"name":"x",})", "not valid JSON"},
      // Numbers JSON writes with a fraction or an exponent are numbers, not integers.
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":1e23}})",
       "hardware.tsc_hz: must be an integer from 1 to 100000000000, written without a fraction"},
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":1.5e9}})",
       "hardware.tsc_hz: must be an integer from 1 to 100000000000, written without a fraction"},
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":true}})", "hardware.tsc_hz: must be an integer from 1"},
      {R"({"schema":1,"name":"x","volumes":[{"capacity":"99999999999999"}]})",
       "volumes[0].capacity: 99999999999999 is above the largest value 1099511627776"},
      {R"({"schema":1,"name":"x","firmware":{"revision":1.0}})",
       "firmware.revision: must be an integer from 0x0 to 0xFFFFFFFF"},
      // The part's type is wrong, not the access field its layout would have.
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":1,"part":{"type":5},"access":{"erase_block_size":4096}}]}}})",
       "candidates[0].part.type: 5 is above the largest value 3"},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":1,"part_hex":"09","access":{"erase_block_size":4096}}]}}})",
       "candidates[0].part_hex: type 9 has no access layout"},
      // A repeated key would drop one of its values.
      {R"({"schema":1,"name":"x","name":"y"})", "b.json: name: given twice"},
      {R"({"schema":1,"name":"x","hardware":{"spi":{"never_idle":true,"never_idle":false}}})",
       "hardware.spi.never_idle: given twice"},
      {R"({"schema":1,"name":"x","volumes":[{},{"marked":true,"pci_device":3,"marked":false}]})",
       "volumes[1].marked: given twice"},
      {R"({"schema":1,"name":"x","info_block_file":"big.bin"})", "big.bin is larger than 520 bytes"},
      {R"({"schema":1,"name":"x","expect":{"s3":"maybe"}})", "expect.s3: must be \"replayed\" or \"none\""},
      {R"({"schema":1,"name":"x","hardware":{"smm":{"present":false}},"expect":{"s3":"replayed"}})",
       "expect.s3: \"replayed\" needs SMM"},
      {R"({"schema":1,"name":"x","expect":{"files":{"a.efi":true}}})", "expect.files.a.efi: must be an absolute path"},
      {R"({"schema":1,"name":"x","expect":{"files":{"\\a.efi":1}}})", "expect.files.\\a.efi: must be true or false"},
      {R"({"schema":1,"name":"x","expect":{"lock_boxes":"BootScriptBaseBox"}})", "expect.lock_boxes: must be an array"},
  };
  // One directory serves all the cases, because info_block_file is looked up relative to the
  // directory handed to ParseBoard. The files have to be written before the loops below parse a
  // board that names them.
  BoardDir Dir;
  // One byte more than the block holds; the block's own size is accepted.
  Dir.Write("big.bin", std::string(521, '\xFF'));
  // 520 bytes is the largest size accepted, so this file and the 521-byte one above pin the limit
  // from both sides.
  Dir.Write("whole.bin", std::string(520, '\xFF'));
  // Receives the error text if the parse fails, so that an unexpected refusal of the full-size
  // block explains itself in the test log.
  std::string Whole;
  EXPECT_TRUE(
      boardsim::ParseBoard(R"({"schema":1,"name":"x","info_block_file":"whole.bin"})", "b.json", Dir.Dir(), Whole))
      << Whole;
  for (const auto &C : Cases) {
    // Declared inside the loop so that a case which sets no message cannot pass on the text left
    // by the case before it.
    std::string Error;
    EXPECT_FALSE(boardsim::ParseBoard(C.Json, "b.json", Dir.Dir(), Error).has_value()) << C.Json;
    EXPECT_NE(Error.find(C.Says), std::string::npos) << C.Json << "\n  gave: " << Error;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test: the
    // message has to open with the name of the board file given to ParseBoard.
    EXPECT_EQ(Error.rfind("b.json: ", 0), 0u) << Error;
  }
}

// Compares the records made from JSON byte by byte. The driver reads them as packed structures, so
// a field that moves or changes its byte order would make it read wrong values without any parse
// error.
TEST(BoardSimBoards, CandidatesAreEncodedInTheDriversLayouts) {
  std::string Error;
  auto Board = boardsim::LoadBoardFile(BoardPath("two_candidates.json"), Error);
  ASSERT_TRUE(Board) << Error;
  // Both the PCD section and its candidate list are optional. The check has to be an ASSERT,
  // because the next line dereferences them.
  ASSERT_TRUE(Board->Hardware.Pcd && Board->Hardware.Pcd->Candidates);
  const auto &Second = (*Board->Hardware.Pcd->Candidates)[1];
  EXPECT_EQ(Second.Token, 2u);
  // Multi-byte fields are little-endian: type 3 fills the first four bytes, and the identifier
  // 0x001820C2 follows as C2 20 18 00, which is also the order in which a part sends its JEDEC
  // bytes. The last four bytes are the 16-bit values 0x0010 and 0x1000.
  EXPECT_EQ(Second.PartRecord,
            (std::vector<uint8_t>{0x03, 0, 0, 0, 0xC2, 0x20, 0x18, 0x00, 0, 0, 0, 0, 0x10, 0x00, 0x00, 0x10}));
  // The size is asserted first because the ranges below are cut out with plain iterator
  // arithmetic, up to begin() + 36; a shorter record would be read past its end.
  ASSERT_EQ(Second.AccessRecord.size(), 40u);
  // Bytes 4 to 23 hold the eight opcodes of the menu, the opcode types 0x64EC stored as EC 64, the
  // prefix opcodes 06 50, four zero bytes and the identifier length 3 as a 32-bit number.
  EXPECT_EQ(std::vector<uint8_t>(Second.AccessRecord.begin() + 4, Second.AccessRecord.begin() + 24),
            (std::vector<uint8_t>{0x9F, 0x20, 0x03, 0x02, 0x05, 0x01, 0x0B, 0x06, 0xEC, 0x64,
                                  0x06, 0x50, 0,    0,    0,    0,    3,    0,    0,    0}));
  // The erase block size as a little-endian 32-bit number at offset 32: 00 10 00 00 is 0x1000, or
  // 4096 bytes.
  EXPECT_EQ(std::vector<uint8_t>(Second.AccessRecord.begin() + 32, Second.AccessRecord.begin() + 36),
            (std::vector<uint8_t>{0x00, 0x10, 0x00, 0x00}));
  ASSERT_TRUE(Board->Hardware.Spi && Board->Hardware.Spi->DescriptorFields);
  EXPECT_EQ(Board->Hardware.Spi->DescriptorFields->DensityCodes, std::vector<uint8_t>{5});
  EXPECT_EQ(Board->Expect.SelectedToken, 2u);
}

// The parameter is a file name below boards/, turned into a full path by BoardPath.
class BoardSimBoardFiles : public testing::TestWithParam<const char *> {};

// LoadBoardFile yields a value only for a board that passes its checks, so a plain load already
// tests the file. Name and Description are checked on top because a person choosing a board sees
// them.
TEST_P(BoardSimBoardFiles, ReadsAndChecks) {
  std::string Error;
  auto Board = boardsim::LoadBoardFile(BoardPath(GetParam()), Error);
  ASSERT_TRUE(Board) << Error;
  EXPECT_FALSE(Board->Name.empty());
  EXPECT_FALSE(Board->Description.empty());
}

// The list is kept by hand: a board file added to boards/ is covered by this test once its name is
// added here.
INSTANTIATE_TEST_SUITE_P(Files, BoardSimBoardFiles,
                         testing::Values("stock.json", "two_candidates.json", "no_descriptor.json", "never_idle.json",
                                         "no_smm.json"));

// ---------------------------------------------------------------- runs

TEST(BoardSimRun, StockBoardLoadsAndLaunches) {
  // The main success path. The checks follow the run from the identity strings published at load,
  // through the protocol installation and the command line handed to the package, to the verdict
  // in the last line.
  const ToolRun R = RunTool({"--board", BoardPath("stock.json"), "launch"});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("identity string en-US #14: \"Pelmarock Board Rev B2\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("InstallMultipleProtocolInterfaces(#"), std::string::npos) << R.Out;
  // The size counts bytes of UCS-2 with the terminator: "biosupdatepkg.efi -flash -reboot" has 32
  // characters, and (32 + 1) * 2 = 66.
  EXPECT_NE(R.Out.find("with the command line \"biosupdatepkg.efi -flash -reboot\", LoadOptionsSize 66"),
            std::string::npos)
      << R.Out;
  // A UEFI warning has the top bit clear and is no error, so the run still ends in OK although
  // LaunchPackage does not return EFI_SUCCESS.
  EXPECT_NE(R.Out.find("LaunchPackage returned EFI_WARN_STALE_DATA (0x5) at TPL 6 (above TPL_APPLICATION): the "
                       "sample package returns this warning on purpose"),
            std::string::npos)
      << R.Out;
  // "load" is listed although the arguments name only launch: loading the driver comes before the
  // requested phases without being asked for.
  EXPECT_EQ(LastLine(R.Out), "result: OK (load, launch on board stock)");
  std::string Pointer;
  // HasHostPointer puts what it found into Pointer for the message. An address of the test process
  // in the output would change from run to run and make the text useless for comparison.
  EXPECT_FALSE(HasHostPointer(R.Out, Pointer)) << Pointer;
}

TEST(BoardSimRun, TwoRunsPrintTheSameText) {
  // Launch may be repeated, unlike exit-boot-services, which is refused as a usage error when
  // given twice. Both runs happen in this one process, so state left behind by the first would
  // show up as a difference in the second.
  const std::vector<std::string> Args{"launch", "launch", "exit-boot-services", "virtual-address-map"};
  const ToolRun First = RunTool(Args);
  const ToolRun Second = RunTool(Args);
  EXPECT_EQ(First.Exit, 0) << First.Out;
  EXPECT_EQ(First.Out, Second.Out);
  EXPECT_NE(First.Out.find("handles with the launch marker: +1"), std::string::npos);
  EXPECT_NE(First.Out.find("SetVirtualAddressMap EFI_SUCCESS"), std::string::npos);
}

TEST(BoardSimRun, QuietPrintsTheResultOnly) {
  const ToolRun R = RunTool({"--quiet", "launch"});
  EXPECT_EQ(R.Exit, 0);
  // Compared as a whole, newline included, so one extra line in quiet mode fails the test. Without
  // --board the tool uses the stock board, as the name in the result shows.
  EXPECT_EQ(R.Out, "result: OK (load, launch on board stock)\n");
}

// Follows values from the JSON to the driver's own output. The vendor mixes accented Latin and
// Chinese characters, so it must survive the conversion to UCS-2 and back. The product arrives as
// string 14 and the version as string 13, each looked up in a different language to show that the
// values are not tied to en-US.
TEST(BoardSimRun, DescribedFirmwareAndInformationBlockReachTheDriver) {
  BoardDir Dir;
  const std::string Path = Dir.Write("b.json", R"({
    "schema": 1, "name": "quartz",
    "firmware": {"vendor": "Fïrmwäre 中文", "revision": "0x00020003"},
    "info_block": {"product": "Quartz Board Rev C1", "version": "QRTZ.0001"}
  })");
  const ToolRun R = RunTool({"--board", Path});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("firmware vendor \"Fïrmwäre 中文\", revision 0x00020003"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("identity string ja-JP #14: \"Quartz Board Rev C1\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("identity string fr-FR #13: \"QRTZ.0001\""), std::string::npos) << R.Out;
}

TEST(BoardSimRun, RawInformationBlockFile) {
  BoardDir Dir;
  // A block shorter than the 520 bytes allowed is accepted too. The bytes are 0xFF except where
  // the test puts a field.
  std::string Block(512, '\xFF');
  const std::string Product = "Raw Block Board";
  // The product field starts at offset 0x27 and ends with a NUL, which the + '\0' adds to the
  // string. The 15 characters and their terminator replace 16 bytes of filler, so the block keeps
  // its length and the fields after it their offsets.
  Block.replace(0x27, Product.size() + 1, Product + '\0');
  Dir.Write("block.bin", Block);
  const ToolRun R =
      RunTool({"--board", Dir.Write("b.json", R"({"schema":1,"name":"raw","info_block_file":"block.bin"})")});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("identity string en-US #14: \"Raw Block Board\""), std::string::npos) << R.Out;
}

// The volume already holds a 1500-byte file under the package's name. Writing the 1024-byte
// package over it without shortening it would leave 476 bytes of 0xEE at the end, so the regular
// expression demands the exact size.
TEST(BoardSimRun, OlderLongerFileIsCutToThePackage) {
  BoardDir Dir;
  const ToolRun R = RunTool({"--board", Dir.Write("b.json", R"({"schema":1,"name":"old-file",
      "volumes":[{"files":[{"path":"\\biosupdatepkg.efi","size":1500,"fill":"0xEE"}]}]})"),
                             "launch"});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  // The handle number is left open because it depends on how many handles the firmware has made by
  // then, which is not what this test is about.
  static const std::regex Cut(R"(biosupdatepkg\.efi on the volume of handle #[0-9]+: 1024 bytes, exactly the package)");
  EXPECT_TRUE(std::regex_search(R.Out, Cut)) << R.Out;
}

struct FailureCase {
  // Becomes part of the test's name through the generator at the end of the instantiation, so it
  // must be unique among the cases and consist of letters, digits and underscores.
  const char *Name;
  std::vector<std::string> Args;
  std::string Board;   // JSON of a board, empty for the stock board
  std::string Reason;  // in the last line
  std::string Shows;   // elsewhere in the output
};

class BoardSimFailure : public testing::TestWithParam<FailureCase> {};

// Exit status 1 means that the tool ran and the board's expectations were not met, as opposed to
// 2, where nothing ran. The reason must stand in the last line, where a script finds it, while
// Shows checks that the output above it gives the detail.
TEST_P(BoardSimFailure, ExitsOneWithTheReason) {
  const FailureCase &C = GetParam();
  BoardDir Dir;
  // A copy, because the test parameter is const and the steps below add the board option and fill
  // in the package path.
  std::vector<std::string> Args = C.Args;
  if (!C.Board.empty()) {
    // Put in front, so that the option and its file name stay together ahead of the phases already
    // in the list.
    Args.insert(Args.begin(), {"--board", Dir.Write("b.json", C.Board)});
  }
  for (auto &A : Args) {
    // "@pkg" is a placeholder: the temporary directory does not exist yet when the table of cases
    // is built, so the file is written here and its path put in. Dir has to outlive the run that
    // reads it.
    if (A == "@pkg") A = Dir.Write("pkg.efi", "not a PE image");
  }
  const ToolRun R = RunTool(Args);
  EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
  // Again a "starts with" test, so that a line which merely mentions a failure does not count as
  // the verdict.
  EXPECT_EQ(LastLine(R.Out).rfind("result: FAILED: ", 0), 0u) << LastLine(R.Out);
  EXPECT_NE(LastLine(R.Out).find(C.Reason), std::string::npos) << LastLine(R.Out);
  EXPECT_NE(R.Out.find(C.Shows), std::string::npos) << R.Out;
}

// 300 characters is above the 237 that LaunchPackage accepts by the message expected below. It is
// a named constant because that case needs the same text twice, in the arguments and in the
// expected output.
const std::string kLongOptions(300, 'o');

// Each case breaks a different step between loading the driver and cleaning up after the launch.
// With count=always the fault hits every call of the service, so a later attempt cannot hide it.
// In NoVolumeFound and VolumeDoesNotOpen the device error stays inside the search for a volume,
// and the caller sees EFI_NOT_FOUND. EntryDiffersFromTheBoard has no phases at all, as the load
// alone settles it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoardSimFailure,
    testing::Values(
        FailureCase{"OptionsTooLong",
                    {"--options", kLongOptions, "launch"},
                    "",
                    "LaunchPackage returned EFI_INVALID_PARAMETER (0x8000000000000002) and the package did not run "
                    "(the options have 300 characters, more than 237)",
                    "options \"" + kLongOptions + "\" (300 characters)"},
        FailureCase{"InstallRefused",
                    {"--fault", "service:InstallMultipleProtocolInterfaces=EFI_DEVICE_ERROR"},
                    "",
                    "the image entry returned EFI_DEVICE_ERROR (0x8000000000000007), the board expects EFI_SUCCESS",
                    "InstallMultipleProtocolInterfaces(#"},
        FailureCase{"NoVolumeFound",
                    {"--fault", "service:LocateHandleBuffer=EFI_DEVICE_ERROR:count=always", "launch"},
                    "",
                    "LaunchPackage returned EFI_NOT_FOUND (0x800000000000000E)",
                    "the package buffer is still allocated"},
        FailureCase{"VolumeDoesNotOpen",
                    {"launch"},
                    R"({"schema":1,"name":"dead-volume","volumes":[{"open_volume_status":"EFI_DEVICE_ERROR"}]})",
                    "LaunchPackage returned EFI_NOT_FOUND",
                    "OpenVolume answers EFI_DEVICE_ERROR"},
        FailureCase{"UnmarkedVolumeOnly",
                    {"launch"},
                    R"({"schema":1,"name":"plain","volumes":[{"marked":false}]})",
                    "LaunchPackage returned EFI_NOT_FOUND",
                    "without the update vendor node"},
        FailureCase{"NotAnImage",
                    {"--package", "@pkg", "launch"},
                    "",
                    "LaunchPackage returned EFI_LOAD_ERROR (0x8000000000000001) and the package did not run: the "
                    "package is not a PE image (no MZ header)",
                    "  the package is not a PE image (no MZ header)\n"},
        FailureCase{"FirmwareRecordsAFault",
                    {"--fault", "service:CloseEvent=EFI_INVALID_PARAMETER:count=always"},
                    "",
                    "fault(s), the first: DanglingReference: event event#0",
                    "CloseEvent(event#0) = EFI_INVALID_PARAMETER (0x8000000000000002) [injected]"},
        FailureCase{"BufferKeptAfterTakingItOver",
                    {"--fault", "service:FreePool=EFI_INVALID_PARAMETER:count=always", "launch"},
                    "",
                    "LaunchPackage left the buffer allocated after taking it over",
                    "the package buffer is still allocated"},
        FailureCase{"EntryDiffersFromTheBoard",
                    {},
                    R"({"schema":1,"name":"x","expect":{"entry_status":"EFI_ALREADY_STARTED"}})",
                    "the image entry returned EFI_SUCCESS (0x0), the board expects EFI_ALREADY_STARTED",
                    "entry returned EFI_SUCCESS"}),
    [](const testing::TestParamInfo<FailureCase> &Info) { return std::string(Info.param.Name); });

TEST(BoardSimRun, InjectedAllocationFailureIsShown) {
  const ToolRun R = RunTool({"--fault", "alloc:1"});
  EXPECT_EQ(R.Exit, 0) << "a failing step does not fail the entry\n" << R.Out;
  static const std::regex Injected(
      R"(AllocatePool\([^)]*\) = EFI_OUT_OF_RESOURCES \(0x8000000000000009\) \[injected\])");
  // The distance between the two iterators is the number of matches. alloc:1 must fail the first
  // allocation and no other, so exactly one line may carry the [injected] mark.
  EXPECT_EQ(std::distance(std::sregex_iterator(R.Out.begin(), R.Out.end(), Injected), std::sregex_iterator()), 1)
      << R.Out;
}

TEST(BoardSimRun, TraceHoldsEveryCallAndBusAccessAsJsonLines) {
  BoardDir Dir;
  const std::string Trace = Dir.Dir() + "/trace.jsonl";
  // --quiet shortens the printed text and must leave the trace complete; the checks below depend
  // on both options working together.
  const ToolRun R = RunTool({"--trace", Trace, "--quiet", "launch", "exit-boot-services"});
  ASSERT_EQ(R.Exit, 0) << R.Out;
  std::ifstream In(Trace);
  std::string Line, Text;
  size_t Calls = 0, Bus = 0;
  bool Installed = false, Launched = false, Exited = false;
  // The sequence is expected to start at 0 and rise by one with each line, so a lost or doubled
  // record is caught at once. Time may stand still between records but not go back.
  uint64_t Seq = 0, Time = 0;
  nlohmann::json Last;
  while (std::getline(In, Line)) {
    Text += Line + "\n";
    const auto J = nlohmann::json::parse(Line);  // throws, failing the test, on a bad line
    // Numbered in order, on a clock that never runs backwards.
    ASSERT_EQ(J.at("seq"), Seq++) << Line;
    ASSERT_GE(J.at("time_ns").get<uint64_t>(), Time) << Line;
    Time = J["time_ns"];
    Last = J;
    // The closing record belongs to no phase, so it is passed over here, after its number and time
    // have been checked like those of any other line.
    if (J.contains("verdict")) continue;
    ASSERT_TRUE(J.contains("phase")) << Line;
    // Other than the verdict there are two kinds of record: service calls, with status, arguments
    // and TPL, and bus accesses, with address, width and value. One that fits neither shape fails
    // in the else branch.
    if (J.contains("call")) {
      Calls++;
      ASSERT_TRUE(J.contains("status") && J.contains("args") && J.contains("tpl")) << Line;
      // The |= makes each flag stay set once a matching record is seen, whatever follows. The
      // phase is part of the condition, so a call made at the wrong time does not count.
      Installed |=
          J["call"] == "InstallMultipleProtocolInterfaces" && J["phase"] == "load" && J["status"] == "EFI_SUCCESS";
      Launched |= J["call"] == "StartImage" && J["phase"] == "launch" && J["status"] == "EFI_WARN_STALE_DATA";
      Exited |= J["call"] == "ExitBootServices" && J["phase"] == "exit-boot-services";
    } else {
      ASSERT_TRUE(J.contains("bus") && J.contains("address") && J.contains("width") && J.contains("value")) << Line;
      Bus++;
    }
  }
  EXPECT_TRUE(Installed && Launched && Exited) << Text;
  // Last is whatever record was read last. If the trace ended early, it would hold no "verdict"
  // and this comparison would fail.
  EXPECT_EQ(Last["verdict"], "OK") << "the last record is the verdict";
  EXPECT_EQ(Last["exit"], 0);
  // One millisecond is 1,000,000 ns. Time still holds the stamp of the final record, so this is
  // the length of the whole run.
  EXPECT_GT(Time, 1'000'000u) << "the calibration alone takes a millisecond of virtual time";
  EXPECT_GT(Calls, 20u);
  EXPECT_GT(Bus, 0u) << "the information block is read over the bus";
  std::string Pointer;
  EXPECT_FALSE(HasHostPointer(Text, Pointer)) << Pointer;
}

// The DXE ready-to-lock announcement is the platform's on every board; what
// a board without SMM lacks are the SMM base and communication protocols.
TEST(BoardSimBoardRuns, NoSmmBoardLocksWithoutTalkingToSmm) {
  BoardDir Dir;
  const std::string Trace = Dir.Dir() + "/trace.jsonl";
  const ToolRun R = RunTool({"--board", BoardPath("no_smm.json"), "--trace", Trace, "launch", "ready-to-lock"});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_EQ(LastLine(R.Out), "result: OK (load, launch, ready-to-lock on board no-smm)");
  EXPECT_NE(R.Out.find("  SMM absent\n"), std::string::npos) << R.Out;
  std::ifstream In(Trace);
  size_t Lookups = 0;
  for (std::string Line; std::getline(In, Line);) {
    // Skipping by a text search spares parsing the many bus records; the closing verdict has no
    // "call" either and is skipped with them.
    if (Line.find("\"call\":") == std::string::npos) continue;  // bus accesses
    const auto J = nlohmann::json::parse(Line);
    // Matches the method name but not the protocol: "Communicate" does not occur in
    // "SmmCommunication", so the driver may still look for the protocol without failing this
    // check.
    EXPECT_EQ(Line.find("Communicate"), std::string::npos) << Line;
    // The dot marks a call through the protocol. A LocateProtocol whose arguments name SmmBase2 is
    // allowed, and the next lines require it to fail.
    EXPECT_EQ(Line.find("SmmBase2."), std::string::npos) << Line;
    const std::string Args = J["args"];
    if (J["call"] == "LocateProtocol" &&
        (Args.find("SmmBase2") != std::string::npos || Args.find("SmmCommunication") != std::string::npos)) {
      Lookups++;
      EXPECT_EQ(J["status"], "EFI_NOT_FOUND") << "an SMM protocol was found on a board without SMM: " << Line;
    }
  }
  // Without this the loop could pass on a trace in which the driver made no lookup at all.
  EXPECT_GT(Lookups, 0u) << "the driver looks for SMM on every board";
}

// The stock board has SMM, so the board file's "present": false is what
// takes it away.
TEST(BoardSimBoardRuns, StockBoardHasSmm) {
  const ToolRun R = RunTool({"--board", BoardPath("stock.json")});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("  SMM present\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("LocateProtocol(EfiSmmBase2) = EFI_SUCCESS (0x0)"), std::string::npos) << R.Out;
}

struct HardwareBoardCase {
  const char *File;
  std::vector<std::string> Phases;
  // Kept as text because it is compared with the printed line; "0" stands for no part selected.
  std::string Token;  // PcdFlashSelectedToken the driver must leave
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const HardwareBoardCase &C, std::ostream *Os) { *Os << C.File; }

class BoardSimHardwareBoards : public testing::TestWithParam<HardwareBoardCase> {};

// Covers the choice of the flash part from end to end: the board file describes the hardware, the
// driver probes it, and the token it leaves must be the one listed. The verdict has to be OK even
// where the token is 0.
TEST_P(BoardSimHardwareBoards, DriverSelectsThePartTheBoardCarries) {
  std::vector<std::string> Args{"--board", BoardPath(GetParam().File)};
  Args.insert(Args.end(), GetParam().Phases.begin(), GetParam().Phases.end());
  const ToolRun R = RunTool(Args);
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  // The newline closes the number, so that an expected 2 does not match a token such as 20.
  EXPECT_NE(R.Out.find("PcdFlashSelectedToken: " + GetParam().Token + "\n"), std::string::npos) << R.Out;
  EXPECT_EQ(LastLine(R.Out).rfind("result: OK", 0), 0u) << LastLine(R.Out);
  std::string Pointer;
  EXPECT_FALSE(HasHostPointer(R.Out, Pointer)) << Pointer;
}

INSTANTIATE_TEST_SUITE_P(Boards, BoardSimHardwareBoards,
                         testing::Values(HardwareBoardCase{"two_candidates.json", {"launch"}, "2"},
                                         HardwareBoardCase{"no_descriptor.json", {"launch"}, "1"},
                                         HardwareBoardCase{"never_idle.json", {"launch"}, "0"}),
                         [](const testing::TestParamInfo<HardwareBoardCase> &Info) {
                           const std::string File = Info.param.File;
                           // Cuts the name at the dot, since GoogleTest allows no dots in test
                           // names: "no_smm.json" would become "no_smm".
                           return File.substr(0, File.find('.'));
                         });

// Each hardware field of a board file reaches its model: the driver's result
// changes with it.
struct HardwareFieldCase {
  const char *Name;
  std::string Hardware;            // the board's "hardware" object
  std::vector<std::string> Shows;  // lines of the output, each whole
};

void PrintTo(const HardwareFieldCase &C, std::ostream *Os) { *Os << C.Name; }

class BoardSimHardwareFields : public testing::TestWithParam<HardwareFieldCase> {};

// The fragment from the case is pasted in as the value of "hardware", so it must be a complete
// JSON object. What it leaves out keeps the simulator's default.
TEST_P(BoardSimHardwareFields, ReachTheModels) {
  BoardDir Dir;
  const ToolRun R =
      RunTool({"--board", Dir.Write("b.json", R"({"schema":1,"name":"hw","hardware":)" + GetParam().Hardware + "}")});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  for (const std::string &Line : GetParam().Shows) {
    // The newlines on both sides demand a whole line, with its indentation. "
    // PcdFlashSelectedToken: 0" therefore cannot match inside a longer line.
    EXPECT_NE(R.Out.find("\n" + Line + "\n"), std::string::npos) << Line << "\n" << R.Out;
  }
}

// A fragment without outer braces, to be joined with other members of "hardware". TYPE is no valid
// JSON until MappedBoard replaces it.
const std::string kMappedCandidate =
    R"("pcd":{"candidates":[{"token":7,"part":{"type":TYPE,"device_id":"0x5ABF"},"access":{"id_address":"0xFFF00000",)"
    R"("command_address1":"0xFFF05555","command_address2":"0xFFF02AAA"}}]})";
// The board's part and the candidate carry the same address and device id, so the candidate's type
// and the part's unlock setting alone decide whether they match. Type is given as text because it
// goes straight into the JSON.
std::string MappedBoard(const char *Type, bool Unlock) {
  std::string Candidate = kMappedCandidate;
  // The search is case-sensitive, so it finds the placeholder and not the "type" key before it; 4
  // is the length of the placeholder.
  Candidate.replace(Candidate.find("TYPE"), 4, Type);
  return std::string(R"({"mapped_parts":[{"id_address":"0xFFF00000","device_id":"0x5ABF","unlock":)") +
         (Unlock ? "true" : "false") + "}]," + Candidate + "}";
}
// The identifier 0x011740EF is the little-endian form of the bytes EF 40 17 01, and id_length 4
// makes the fourth byte count. Two cases below use this candidate against a part that sends 01
// there and one that does not.
const std::string kFourByteCandidate =
    R"("pcd":{"candidates":[{"token":1,"part":{"type":3,"device_id":"0x011740EF","block_size":16,"block_count":2048},)"
    R"("access":{"opcode_menu":"9F 20 03 02 05 01 0B 06","opcode_types":"0x64EC","prefix_opcodes":"06 50",)"
    R"("id_length":4,"erase_block_size":4096}}]})";

// Each case changes one piece of hardware, and StockHardware with its empty object is the baseline
// to compare with. In TwoComponents density 4 goes with the 0x800000-byte part and density 3 with
// the one half that size. In BiosControl 0x0D is binary 1101; clearing the SRC field, bits 2 and
// 3, leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, BoardSimHardwareFields,
    testing::Values(
        HardwareFieldCase{"StockHardware",
                          "{}",
                          {"  SPI component 1: JEDEC id EF 40 17, 8 MiB", "  PcdFlashSelectedToken: 2",
                           "  selected flash part: token 2: SPI part 0x001740EF, 4096-byte blocks x 2048",
                           "    HSFS 0x6008 (FDV 1, SCIP 0, FLOCKDN 0), BFPR 0x07FF0200",
                           "    OPMENU 9F 20 03 00 02 0B D8 01, OPTYPE 0x7B2C, PREOP 06 50",
                           "    LVSCC 0x00002011, UVSCC 0x00002011", "  runtime registrations: 0"}},
        HardwareFieldCase{"MappedPartAfterUnlock", MappedBoard("0", true), {"  PcdFlashSelectedToken: 7"}},
        // A part that wants the unlock does not answer the plain read-id command.
        HardwareFieldCase{"MappedPartWithoutUnlockRefused", MappedBoard("1", true), {"  PcdFlashSelectedToken: 0"}},
        HardwareFieldCase{"MappedReadIdPart", MappedBoard("1", false), {"  PcdFlashSelectedToken: 7"}},
        HardwareFieldCase{
            "FourIdBytes",
            R"({"spi":{"parts":[{"jedec_id":"EF 40 17 01","size":"0x800000"}]},)" + kFourByteCandidate + "}",
            {"  SPI component 1: JEDEC id EF 40 17 01, 8 MiB", "  PcdFlashSelectedToken: 1"}},
        // The fourth byte a three-byte part answers is 0x00, not the candidate's 0x01.
        HardwareFieldCase{"ThreeIdBytesAgainstFour",
                          R"({"spi":{"parts":[{"jedec_id":"EF 40 17","size":"0x800000"}]},)" + kFourByteCandidate + "}",
                          {"  PcdFlashSelectedToken: 0", "  selected flash part: none"}},
        HardwareFieldCase{
            "TwoComponents",
            R"({"spi":{"descriptor":{"components":2,"density":[4,3],"bfpr":"0x0BFF0100"},)"
            R"("parts":[{"jedec_id":"EF 40 17","size":"0x800000"},{"jedec_id":"EF 40 16","size":"0x400000"}]}})",
            {"  SPI component 2: JEDEC id EF 40 16, 4 MiB",
             "  descriptor: 2 component(s), density 4/3, BIOS region (FLREG1) 0x0BFF0100",
             "    HSFS 0x6008 (FDV 1, SCIP 0, FLOCKDN 0), BFPR 0x0BFF0100"}},
        HardwareFieldCase{
            "NoPartFitted", R"({"spi":{"parts":[]}})", {"  SPI: no part fitted", "  PcdFlashSelectedToken: 0"}},
        // The driver turns SRC to 00 and keeps the other bits.
        HardwareFieldCase{"BiosControl", R"({"lpc":{"bios_cntl":"0x0D"}})", {"    BIOS_CNTL 0x1"}},
        HardwareFieldCase{"StoppedPmTimer",
                          R"({"pm_timer":{"running":false}})",
                          {"  TSC 2000000000 Hz, ACPI PM timer stopped, one PAUSE 10 ns of virtual time (1 ms once the "
                           "processor has paused 5 ms in all)",
                           "  TSC frequency table: not published"}}),
    [](const testing::TestParamInfo<HardwareFieldCase> &Info) { return std::string(Info.param.Name); });

// The TSC frequency the driver measures against the PM timer, wherever the
// board decodes it: within 0.1 % of the board's TSC.
TEST(BoardSimHardwareRuns, TscIsMeasuredAgainstThePmTimerWhereverItDecodes) {
  struct Case {
    std::string Hardware;
    // Inclusive bounds at 0.1 % on either side: for 1,500,000,000 Hz that is 1,500,000 up or down.
    // The last case sets no tsc_hz and is measured against the default of 2,000,000,000 Hz.
    uint64_t Low, High;
    // The timer sits at offset 8 from the PM base, and bit 0 of the base register only marks I/O
    // space: 0x0501 gives 0x500 + 8 = 0x508. In the last case the base is the driver's own 0x400,
    // so the port is 0x408.
    std::string PortRead;  // the PM timer's port, read during the calibration; empty: not traced
  } Cases[] = {
      {R"({"tsc_hz":"1500000000","lpc":{"pmbase":"0x0501"}})", 1'498'500'000, 1'501'500'000, "0x508"},
      {R"({"tsc_hz":"3200000000"})", 3'196'800'000, 3'203'200'000, ""},
      // Without decode the driver puts in its own base and turns decode on.
      {R"({"lpc":{"acpi_decode":false,"pmbase":"0x0001"}})", 1'998'000'000, 2'002'000'000, "0x408"},
  };
  for (const Case &C : Cases) {
    BoardDir Dir;
    const std::string Trace = Dir.Dir() + "/trace.jsonl";
    std::vector<std::string> Args{"--board",
                                  Dir.Write("b.json", R"({"schema":1,"name":"tsc","hardware":)" + C.Hardware + "}")};
    if (!C.PortRead.empty()) Args.insert(Args.end(), {"--trace", Trace});
    const ToolRun R = RunTool(Args);
    ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
    static const std::regex Measured(R"(TSC frequency table: ([0-9]+) Hz measured)");
    std::smatch M;
    ASSERT_TRUE(std::regex_search(R.Out, M, Measured)) << R.Out;
    // The match refers into R.Out rather than copying it, so R has to stay alive and unchanged
    // until the number has been taken out.
    const uint64_t Hz = std::stoull(M[1].str());
    EXPECT_GE(Hz, C.Low) << C.Hardware;
    EXPECT_LE(Hz, C.High) << C.Hardware;
    if (C.PortRead.empty()) continue;
    std::ifstream In(Trace);
    size_t Reads = 0;
    // Includes the closing quote, so that port 0x508 does not match a longer address beginning
    // with the same digits.
    const std::string Port = "\"address\":\"" + C.PortRead + "\"";
    for (std::string Line; std::getline(In, Line);) {
      // Both conditions must hold on one line; the result is a bool that adds 0 or 1 to the count.
      Reads += Line.find("\"bus\":\"io-read\"") != std::string::npos && Line.find(Port) != std::string::npos;
    }
    // The calibration waits by reading the timer over and over, so hundreds of reads are expected;
    // a handful would mean that the port was touched for some other reason.
    EXPECT_GT(Reads, 500u) << C.Hardware << ": the calibration polls the timer at " << C.PortRead;
  }
}

// Loaded as a runtime driver, the driver registers its pointer variables
// with the platform's address conversion service; SetVirtualAddressMap
// converts each. The output names them by their place in the image.
TEST(BoardSimHardwareRuns, RuntimeImageRegistersItsPointers) {
  // The same phases with the default image type, to show that the registrations come from loading
  // the driver as a runtime image and not from the phases.
  const ToolRun Dxe = RunTool({"exit-boot-services", "virtual-address-map"});
  ASSERT_EQ(Dxe.Exit, 0) << Dxe.Out;
  EXPECT_NE(Dxe.Out.find("  runtime registrations: 0\n"), std::string::npos) << Dxe.Out;
  // exit-boot-services must come first: the tool refuses virtual-address-map without it. The new
  // address is the old one plus 0xFFFF800000000000, so 0xFED1F800 becomes 0xFFFF8000FED1F800.
  const ToolRun R = RunTool({"--image", "runtime", "exit-boot-services", "virtual-address-map"});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  // The first group is the number of registrations, the second the list of their places in the
  // image. The list may be empty for the expression, but what follows it must be the end of the
  // line, so a pointer printed in another form breaks the match.
  static const std::regex Registered(R"(runtime registrations: ([0-9]+)((?: image\+0x[0-9A-F]+)*)\n)");
  std::smatch M;
  ASSERT_TRUE(std::regex_search(R.Out, M, Registered)) << R.Out;
  EXPECT_GE(std::stoul(M[1].str()), 4u);
  // The root-complex block is a runtime range: its pointer moves to the upper half.
  EXPECT_NE(R.Out.find(": 0xFED1F800 -> 0xFFFF8000FED1F800 EFI_SUCCESS (0x0)\n"), std::string::npos) << R.Out;
  std::string Pointer;
  EXPECT_FALSE(HasHostPointer(R.Out, Pointer)) << Pointer;
}

// What the board cannot hold is refused before anything runs.
TEST(BoardSimHardwareRuns, UnbuildableHardwareIsRefused) {
  struct Case {
    std::string Hardware, Says;
  } Cases[] = {
      {R"({"mapped_parts":[{"id_address":"0xFFF00000","device_id":1},{"id_address":"0xFFE00000","device_id":2}]})",
       "hardware.mapped_parts[1] (the board has room for one memory-mapped part)"},
      {R"({"mapped_parts":[{"id_address":"0xFEF00000","device_id":1}]})",
       "hardware.mapped_parts[0].id_address (outside the flash window"},
  };
  for (const Case &C : Cases) {
    BoardDir Dir;
    const ToolRun R =
        RunTool({"--board", Dir.Write("b.json", R"({"schema":1,"name":"x","hardware":)" + C.Hardware + "}")});
    // The same status as a usage error, again with empty output: the refusal comes before the
    // driver is loaded.
    EXPECT_EQ(R.Exit, 2) << R.Out << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_NE(R.Err.find(C.Says), std::string::npos) << R.Err;
  }
}

// The root-complex block where the board puts it: the driver programs the
// SPI controller there.
TEST(BoardSimHardwareRuns, SpiControllerFollowsRcba) {
  BoardDir Dir;
  const std::string Trace = Dir.Dir() + "/trace.jsonl";
  // Bit 0 of the register is its enable bit, so 0xFED00001 puts the block at 0xFED00000. The SPI
  // registers lie 0x3800 above the base, at 0xFED03800.
  const ToolRun R =
      RunTool({"--board", Dir.Write("b.json", R"({"schema":1,"name":"rcba","hardware":{"lpc":{"rcba":"0xFED00001"}}})"),
               "--trace", Trace});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("  PcdFlashSelectedToken: 2\n"), std::string::npos) << R.Out;
  std::ifstream In(Trace);
  size_t Moved = 0, Stock = 0;
  for (std::string Line; std::getline(In, Line);) {
    // The quote is left open, so the prefix covers the 256 bytes from 0xFED03800. The next line
    // does the same for 0xFED1F800, where the controller sits when the block has its usual base
    // 0xFED1C000.
    Moved += Line.find("\"address\":\"0xFED038") != std::string::npos;
    Stock += Line.find("\"address\":\"0xFED1F8") != std::string::npos;
  }
  EXPECT_GT(Moved, 10u);
  // A single access at the usual place would mean that the driver uses a fixed address in part
  // instead of reading the base from the board.
  EXPECT_EQ(Stock, 0u);
}

// ready-to-lock has to come before s3, because that is where the driver saves its boot script. The
// test then compares the controller's registers in the two states the output prints.
TEST(BoardSimHardwareRuns, S3ResumeOnTheStockBoard) {
  const ToolRun R = RunTool({"--board", BoardPath("stock.json"), "ready-to-lock", "s3"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_EQ(LastLine(R.Out), "result: OK (load, ready-to-lock, s3 on board stock)");
  // The controller loses its opcodes in S3 and the replay gives them back.
  const size_t Suspended = R.Out.find(
      "  SPI controller while suspended:\n    HSFS 0x6008 (FDV 1, SCIP 0, FLOCKDN 0), "
      "BFPR 0x07FF0200\n    OPMENU 00 00 00 00 00 00 00 00, OPTYPE 0x0, PREOP 00 00\n");
  // The same opcode values as in the stock hardware case, so the replay must restore what the
  // driver had programmed and not just something other than zero.
  const size_t Resumed = R.Out.find(
      "  SPI controller after the resume:\n    HSFS 0x6008 (FDV 1, SCIP 0, FLOCKDN 0), BFPR 0x07FF0200\n"
      "    OPMENU 9F 20 03 00 02 0B D8 01, OPTYPE 0x7B2C, PREOP 06 50\n    LVSCC 0x00002011, UVSCC 0x00002011\n");
  ASSERT_NE(Suspended, std::string::npos) << R.Out;
  ASSERT_NE(Resumed, std::string::npos) << R.Out;
  // Both blocks could be present in the wrong order; the positions show that the empty registers
  // come first and the restored ones after.
  EXPECT_LT(Suspended, Resumed);
  // One 32-bit write restores two registers. Read as little-endian, 06 50 2C 7B is 0x7B2C5006: the
  // low half holds the prefix opcodes 06 50, the high half the opcode types 0x7B2C.
  EXPECT_NE(R.Out.find("    +36   MEM_WRITE 32-bit x 1 at 0xFED1F894: 06 50 2C 7B, reads 0x7B2C5006 now\n"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find("  the replay reached the terminate entry\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("    BootScriptBaseBox: 8 bytes from mem+"), std::string::npos) << R.Out;
  std::string Pointer;
  EXPECT_FALSE(HasHostPointer(R.Out, Pointer)) << Pointer;
}

// S3 resume as the operating system meets it, and the boards where the
// replay has nothing to work with.
TEST(BoardSimHardwareRuns, S3ResultFollowsTheLockBox) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    // Compared as a whole line, so the list of phases and the note after the board's name must
    // match too.
    std::string Last;
  } Cases[] = {
      {{"ready-to-lock", "exit-boot-services", "virtual-address-map", "s3"},
       0,
       "result: OK (load, ready-to-lock, exit-boot-services, virtual-address-map, s3 on board stock)"},
      {{"s3"},
       1,
       "result: FAILED: the S3 resume found no boot script in a lock box: ready-to-lock, where the driver saves it, "
       "did "
       "not run"},
      {{"--board", BoardPath("no_smm.json"), "ready-to-lock", "s3"},
       0,
       "result: OK (load, ready-to-lock, s3 on board no-smm); no boot script replayed at the S3 resume"},
  };
  // The missing script is judged by its cause. On the stock board it is a failure, because
  // ready-to-lock was left out; on the board without SMM the same outcome is accepted, and the
  // verdict only adds a note.
  for (const Case &C : Cases) {
    const ToolRun R = RunTool(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Out << R.Err;
    EXPECT_EQ(LastLine(R.Out), C.Last);
  }
}

// The calibration waits for a timer that does not move, so only its own limit can end it. The
// driver must still load and launch, without publishing a frequency it could not measure.
TEST(BoardSimHardwareRuns, StoppedPmTimerEndsTheCalibrationWithinItsBound) {
  const ToolRun R = RunTool({"--fault", "pm-timer:stop", "launch"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("entry returned EFI_SUCCESS"), std::string::npos) << R.Out;
  // The calibration gave up after its 2^25 TSC ticks (16.8 ms at 2 GHz) and published nothing.
  EXPECT_NE(R.Out.find("  TSC frequency table: not published\n"), std::string::npos) << R.Out;
  // 2^25 = 33,554,432 ticks at 2,000,000,000 Hz take 0.016777 s, and the rest of the run accounts
  // for the remaining 0.000086 s. An exact value can be expected because the clock is virtual and
  // does not depend on the machine running the test.
  EXPECT_NE(R.Out.find("  virtual time 0.016863 s\n"), std::string::npos) << R.Out;
}

// The same board selects token 2 when the controller works, as the hardware board cases show. A
// run that selects nothing can still end in OK, so it is the token expected by this board file
// that turns the result into exit status 1.
TEST(BoardSimHardwareRuns, HungControllerLeavesNoPartSelected) {
  const ToolRun R = RunTool({"--board", BoardPath("two_candidates.json"), "--fault", "spi:hang"});
  EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
  EXPECT_NE(LastLine(R.Out).find("PcdFlashSelectedToken is 0, the board expects 2"), std::string::npos)
      << LastLine(R.Out);
}

}  // namespace
