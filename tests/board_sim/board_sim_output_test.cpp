// What a machine and a careful reader take from the board simulator: the
// verdict and what it names as degraded, the board's own expectations, the
// JSON summary against its schema, the trace's records and filter, the
// board files against theirs, write errors and escaped text. About the
// tool's behaviour, not the driver's figures.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <streambuf>
#include <string>
#include <vector>

#include "tests/board_sim/json_schema.h"
#include "tests/board_sim/tool_run.h"
#include "tools/board_sim/board_file.h"
#include "tools/board_sim/faults.h"
#include "tools/board_sim/simulation.h"

namespace {

using namespace board_sim_test;
using nlohmann::json;

json ReadJsonFile(const std::string &Path) {
  std::ifstream In(Path);
  return json::parse(In);
}

schema_check::Validator &SummarySchema() {
  static schema_check::Validator V(ReadJsonFile(std::string(ULD_SOURCE_DIR) + "/tools/board_sim/summary.schema.json"));
  return V;
}

schema_check::Validator &BoardSchema() {
  static schema_check::Validator V(ReadJsonFile(std::string(ULD_SOURCE_DIR) + "/boards/board.schema.json"));
  return V;
}

std::string Joined(const std::vector<std::string> &Lines) {
  std::string Text;
  for (const auto &L : Lines) Text += L + "\n";
  return Text;
}

std::vector<json> TraceRecords(const std::string &Path) {
  std::vector<json> Records;
  std::ifstream In(Path);
  for (std::string Line; std::getline(In, Line);) Records.push_back(json::parse(Line));
  return Records;
}

// ---------------------------------------------------------------- the verdict

// A run that ends boot services tears the board down after the verdict:
// nothing may follow the result line, on either stream.
TEST(BoardSimVerdict, NothingIsPrintedAfterTheResult) {
  testing::internal::CaptureStderr();
  const ToolRun R = RunTool({"launch", "exit-boot-services", "virtual-address-map"});
  const std::string Stderr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(R.Exit, 0) << R.Out;
  EXPECT_EQ(LastLine(R.Out).rfind("result: OK", 0), 0u) << LastLine(R.Out);
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(Stderr, "") << "the board's teardown spoke after the verdict";
  EXPECT_NE(R.Out.find("faults recorded by the firmware: 0\n"), std::string::npos) << R.Out;
}

// What the run did not do, though the board allows it, is on the result line.
TEST(BoardSimVerdict, ResultLineNamesWhatWasDegraded) {
  struct Case {
    std::vector<std::string> Args;
    std::string Pattern;  // a regular expression the result line matches as a whole
  } Cases[] = {
      {{"launch"}, R"(result: OK \(load, launch on board stock\))"},
      {{"--board", BoardPath("never_idle.json")}, R"(result: OK \(load on board never-idle\); no flash part selected)"},
      {{"--fault", "pm-timer:stop"}, R"(result: OK \(load on board stock\); no TSC frequency table)"},
      {{"--fault", "alloc:9999"}, R"(result: OK \(load on board stock\); the fault alloc:9999 never fired)"},
      {{"--fault", "service:RT.GetTime=EFI_DEVICE_ERROR"},
       R"(result: OK \(load on board stock\); the fault service:RT.GetTime=EFI_DEVICE_ERROR never fired)"},
      {{"--image", "runtime", "exit-boot-services", "virtual-address-map"},
       R"(result: OK \(load, exit-boot-services, virtual-address-map on board stock\)(; [0-9]+ pointer\(s\) not converted)?)"},
      {{"--board", BoardPath("no_smm.json"), "ready-to-lock", "s3"},
       R"(result: OK \(load, ready-to-lock, s3 on board no-smm\); no boot script replayed at the S3 resume)"},
  };
  for (const Case &C : Cases) {
    const ToolRun R = RunTool(C.Args);
    EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
    EXPECT_TRUE(std::regex_match(LastLine(R.Out), std::regex(C.Pattern))) << LastLine(R.Out);
  }
}

// The board file says what the end state must show; a run that differs
// fails with the difference, one that matches passes however degraded.
TEST(BoardSimVerdict, BoardExpectationsDecideTheResult) {
  struct Case {
    std::string Expect;  // the board's "expect" object
    std::vector<std::string> Args;
    int Exit;
    std::string Says;             // in the last line
    std::string Hardware = "{}";  // the board's "hardware" object
  } Cases[] = {
      {R"({"s3":"none"})", {"ready-to-lock", "s3"}, 1, "the S3 resume replayed a boot script, the board expects none"},
      {R"({"s3":"replayed"})", {"ready-to-lock", "s3"}, 0, "result: OK (load, ready-to-lock, s3 on board e)"},
      {R"({"tsc_table":false})", {}, 1, "the TSC frequency table is published, the board expects it not published"},
      {R"({"tsc_table":false})", {"--fault", "pm-timer:stop"}, 0, "result: OK"},
      {R"({"tsc_table":true})", {"--fault", "pm-timer:stop"}, 1, "is not published, the board expects it published"},
      {R"({"pointers_not_converted":0})", {"exit-boot-services", "virtual-address-map"}, 0, "result: OK"},
      {R"({"pointers_not_converted":1000})",
       {"exit-boot-services", "virtual-address-map"},
       1,
       "0 registered pointer(s) not converted, the board expects 1000"},
      {R"({"lock_boxes":["NoSuchBox"]})", {"ready-to-lock"}, 1, ", the board expects NoSuchBox"},
      // Without SMM nothing reaches a lock box.
      {R"({"lock_boxes":[]})", {"ready-to-lock"}, 0, "result: OK", R"({"smm":{"present":false}})"},
      {R"({"files":{"\\biosupdatepkg.efi":true}})", {"launch"}, 0, "result: OK"},
      {R"({"files":{"\\biosupdatepkg.efi":true}})",
       {},
       1,
       "\\biosupdatepkg.efi is on no volume, the board expects it present"},
      {R"({"files":{"\\biosupdatepkg.efi":false}})", {"launch"}, 1, "is on a volume, the board expects it absent"},
  };
  for (const Case &C : Cases) {
    BoardDir Dir;
    std::vector<std::string> Args{"--board", Dir.Write("b.json", R"({"schema":1,"name":"e","hardware":)" + C.Hardware +
                                                                     R"(,"expect":)" + C.Expect + "}")};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const ToolRun R = RunTool(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.Expect << "\n" << R.Out << R.Err;
    EXPECT_NE(LastLine(R.Out).find(C.Says), std::string::npos) << C.Expect << ": " << LastLine(R.Out);
  }
}

// The never-idle board expects no boot script: its S3 resume is a
// deliberate pass, not a missing lock box.
TEST(BoardSimVerdict, NeverIdleBoardResumesWithNothingToReplay) {
  const ToolRun R = RunTool({"--board", BoardPath("never_idle.json"), "ready-to-lock", "s3"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_EQ(LastLine(R.Out),
            "result: OK (load, ready-to-lock, s3 on board never-idle); no flash part selected; "
            "no boot script replayed at the S3 resume");
}

// A stream that refuses every byte, as /dev/full does.
class FullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char *, std::streamsize) override { return 0; }
};

TEST(BoardSimVerdict, WriteErrorsExitThree) {
  FullBuffer Full;
  std::ostream Out(&Full);
  std::ostringstream Err;
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"-q"}, {"--json"}, {"--version"}, {"--fault", "help"}}) {
    Out.clear();
    Err.str("");
    EXPECT_EQ(RunToolInto(Args, Out, Err), boardsim::kExitWrite) << Args[0];
    EXPECT_NE(Err.str().find("cannot write the output"), std::string::npos) << Err.str();
  }
  std::error_code Ec;
  if (!fs::exists("/dev/full", Ec)) GTEST_SKIP() << "no /dev/full on this machine";
  const ToolRun R = RunTool({"--trace", "/dev/full", "-q"});
  EXPECT_EQ(R.Exit, boardsim::kExitWrite) << R.Out << R.Err;
  EXPECT_NE(R.Err.find("cannot write the trace file /dev/full"), std::string::npos) << R.Err;
}

// Control characters from the command line or a board file stay escapes:
// one fact, one line, and nothing that drives a terminal.
TEST(BoardSimVerdict, ControlCharactersAreEscaped) {
  BoardDir Dir;
  const std::string Board = Dir.Write("b.json", R"({"schema":1,"name":"evil\u001b[2Jboard","description":"two\nlines",
      "firmware":{"vendor":"V\u0085endor"}})");
  const ToolRun R = RunTool({"--board", Board, "--options", "-flash\x1b[31m\nrm", "launch"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  for (char C : R.Out) {
    ASSERT_TRUE(C == '\n' || static_cast<unsigned char>(C) >= 0x20) << "a raw control character " << int(C);
  }
  EXPECT_EQ(R.Out.find("\xC2\x85"), std::string::npos) << "a raw C1 control";
  EXPECT_NE(R.Out.find("board evil\\x1B[2Jboard ("), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find(": two\\nlines\n"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("vendor \"V\\u0085endor\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("options \"-flash\\x1B[31m\\nrm\""), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("command line \"biosupdatepkg.efi -flash\\x1B[31m\\nrm\""), std::string::npos) << R.Out;
  EXPECT_EQ(LastLine(R.Out), "result: OK (load, launch on board evil\\x1B[2Jboard)");

  const ToolRun Bad = RunTool({"bad\x07phase"});
  EXPECT_EQ(Bad.Exit, 2);
  EXPECT_NE(Bad.Err.find("unknown phase \"bad\\x07phase\""), std::string::npos) << Bad.Err;
}

// The phases as --help lists them are an order a machine can take.
TEST(BoardSimVerdict, HelpListsThePhasesInAWorkingOrder) {
  const ToolRun R = RunTool({"--help"});
  static const std::regex Listed(R"(in this order: ([a-z0-9, -]+))");
  std::smatch M;
  ASSERT_TRUE(std::regex_search(R.Out, M, Listed)) << R.Out;
  std::vector<boardsim::Phase> Phases;
  std::stringstream In(M[1].str());
  for (std::string Name; std::getline(In, Name, ',');) {
    Name.erase(0, Name.find_first_not_of(' '));
    auto P = boardsim::PhaseFromName(Name);
    ASSERT_TRUE(P) << Name;
    Phases.push_back(*P);
  }
  EXPECT_EQ(Phases.size(), 5u);
  EXPECT_EQ(boardsim::CheckPhaseOrder(Phases), "");
}

// ---------------------------------------------------------------- the JSON summary

TEST(BoardSimJson, SummaryFollowsItsSchemaAndTheVerdict) {
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    json Phases;
  } Cases[] = {
      {{"launch"}, 0, {"load", "launch"}},
      {{"--image", "runtime", "exit-boot-services", "virtual-address-map"},
       0,
       {"load", "exit-boot-services", "virtual-address-map"}},
      {{"ready-to-lock", "s3"}, 0, {"load", "ready-to-lock", "s3"}},
      {{"--board", BoardPath("never_idle.json"), "--fault", "alloc:9999", "launch"}, 0, {"load", "launch"}},
      {{"--fault", "service:InstallMultipleProtocolInterfaces=EFI_DEVICE_ERROR", "--fault", "spi:hang"},
       1,
       json::array({"load"})},
      {{"s3"}, 1, {"load", "s3"}},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.begin(), "--json");
    const ToolRun Json = RunTool(Args);
    const ToolRun Text = RunTool(C.Args);
    ASSERT_EQ(Json.Exit, C.Exit) << Json.Out << Json.Err;
    json Summary;
    ASSERT_NO_THROW(Summary = json::parse(Json.Out)) << "stdout is one JSON document:\n" << Json.Out;
    EXPECT_EQ(Joined(SummarySchema().Check(Summary)), "") << Summary.dump(2);
    // The summary says what the text says.
    EXPECT_EQ(Summary["verdict"]["exit"], C.Exit);
    EXPECT_EQ("result: " + Summary["verdict"]["line"].get<std::string>(), LastLine(Text.Out));
    EXPECT_EQ(Summary["verdict"]["reason"].is_null(), C.Exit == 0);
    EXPECT_EQ(Summary["phases"], C.Phases);
  }
}

TEST(BoardSimJson, SummaryCarriesWhatTheRunLeft) {
  const ToolRun R = RunTool(
      {"--json", "--fault", "alloc:9999", "--fault", "service:LocateProtocol=EFI_NOT_FOUND", "ready-to-lock", "s3"});
  ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
  const json S = json::parse(R.Out);
  EXPECT_EQ(S["phases"], json({"load", "ready-to-lock", "s3"}));
  EXPECT_EQ(S["board"]["source"], nullptr);
  ASSERT_EQ(S["faults"].size(), 2u);
  EXPECT_EQ(S["faults"][0]["fired"], 0);
  EXPECT_EQ(S["faults"][1]["fired"], 1);
  EXPECT_EQ(S["verdict"]["degraded"], json({"the fault alloc:9999 never fired"}));
  EXPECT_TRUE(S["s3"].is_object());
  EXPECT_TRUE(S["s3"]["boot_script"]);
  EXPECT_FALSE(S["lock_boxes"].empty());
  EXPECT_GT(S["virtual_time_ns"].get<uint64_t>(), 0u);
  std::string Pointer;
  EXPECT_FALSE(HasHostPointer(R.Out, Pointer)) << Pointer;
}

// The schema check can fail: a summary that breaks it is reported by path.
TEST(BoardSimJson, SchemaCheckRefusesABrokenSummary) {
  const ToolRun R = RunTool({"--json"});
  const json Good = json::parse(R.Out);
  ASSERT_EQ(Joined(SummarySchema().Check(Good)), "");
  struct Case {
    std::function<void(json &)> Break;
    std::string Says;
  } Cases[] = {
      {[](json &S) { S.erase("verdict"); }, "$.verdict: is required"},
      {[](json &S) { S["verdict"]["exit"] = 2; }, "$.verdict.exit: 2 is not one of"},
      {[](json &S) { S["selected_token"] = "2"; }, "$.selected_token: is not of type"},
      {[](json &S) { S["colour"] = "red"; }, "$.colour: not allowed"},
      {[](json &S) { S["phases"].push_back("flash"); }, "$.phases[1]"},
      {[](json &S) { S["entry_status"] = "success"; }, "$.entry_status: \"success\" does not match"},
      {[](json &S) { S["s3"] = 1; }, "$.s3: matches 0 of the anyOf alternatives"},
  };
  for (const Case &C : Cases) {
    json Bad = Good;
    C.Break(Bad);
    EXPECT_NE(Joined(SummarySchema().Check(Bad)).find(C.Says), std::string::npos) << C.Says << "\n"
                                                                                  << Joined(SummarySchema().Check(Bad));
  }
}

// ---------------------------------------------------------------- the trace

// The filter splits the records between its kinds, no record lost or
// doubled; each trace is numbered from 0 and ends with the verdict.
TEST(BoardSimTrace, FilterPartitionsTheRecords) {
  BoardDir Dir;
  std::map<std::string, std::vector<json>> Traces;
  for (const char *Filter : {"all", "calls", "bus", "pm-timer", "calls,bus"}) {
    const std::string Path = Dir.Dir() + "/" + Filter + ".jsonl";
    const ToolRun R = RunTool({"--trace", Path, "--trace-filter", Filter, "-q", "launch"});
    ASSERT_EQ(R.Exit, 0) << R.Out << R.Err;
    Traces[Filter] = TraceRecords(Path);
    const auto &T = Traces[Filter];
    ASSERT_FALSE(T.empty());
    for (size_t I = 0; I < T.size(); I++) ASSERT_EQ(T[I]["seq"], I) << Filter;
    EXPECT_EQ(T.back()["verdict"], "OK") << Filter;
    EXPECT_EQ(T.back()["exit"], 0) << Filter;
  }
  auto Count = [](const std::vector<json> &T, const char *Key) {
    return std::count_if(T.begin(), T.end(), [Key](const json &J) { return J.contains(Key); });
  };
  const auto &All = Traces["all"];
  EXPECT_EQ(Count(Traces["calls"], "bus"), 0);
  EXPECT_EQ(Count(Traces["bus"], "call"), 0);
  EXPECT_EQ(Count(Traces["calls"], "call"), Count(All, "call"));
  EXPECT_EQ(Count(Traces["bus"], "bus") + Count(Traces["pm-timer"], "bus"), Count(All, "bus"));
  EXPECT_EQ(Traces["calls,bus"].size() + Traces["pm-timer"].size() - 1, All.size());
  // The calibration polls the PM timer: its reads are the ones the filter takes apart.
  EXPECT_GT(Count(Traces["pm-timer"], "bus"), 100);
  for (const json &J : Traces["pm-timer"]) {
    if (J.contains("bus")) {
      EXPECT_EQ(J["bus"], "io-read") << J;
    }
  }
}

// Records are in the order of the virtual clock, and the clock moves during
// the load (the calibration waits on the PM timer).
TEST(BoardSimTrace, RecordsCarryTheVirtualTime) {
  BoardDir Dir;
  const std::string Path = Dir.Dir() + "/t.jsonl";
  const ToolRun R = RunTool({"--trace", Path, "--trace-filter", "calls,pm-timer", "-q"});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  const auto T = TraceRecords(Path);
  std::set<uint64_t> Times;
  uint64_t Last = 0;
  for (const json &J : T) {
    const uint64_t Now = J.at("time_ns");
    EXPECT_GE(Now, Last) << J;
    Last = Now;
    Times.insert(Now);
  }
  EXPECT_GT(Times.size(), 100u) << "the records carry the time they happened at, not one time a window";
  EXPECT_EQ(T.back()["time_ns"], Last);
}

// A fault can name every service a run calls: the list of names the tool
// accepts covers what the firmware and the board's providers log.
TEST(BoardSimTrace, EveryLoggedServiceCanBeFaulted) {
  BoardDir Dir;
  const std::vector<std::vector<std::string>> Runs = {
      {"launch", "ready-to-lock", "exit-boot-services", "virtual-address-map", "s3"},
      {"--image", "runtime", "launch", "exit-boot-services", "virtual-address-map"},
      {"--board", BoardPath("no_smm.json"), "launch", "ready-to-lock"},
  };
  std::set<std::string> Seen;
  for (std::vector<std::string> Args : Runs) {
    const std::string Path = Dir.Dir() + "/t.jsonl";
    Args.insert(Args.begin(), {"--trace", Path, "--trace-filter", "calls", "-q"});
    ASSERT_LE(RunTool(Args).Exit, 1);
    for (const json &J : TraceRecords(Path)) {
      if (J.contains("call")) Seen.insert(J["call"].get<std::string>());
    }
  }
  EXPECT_GT(Seen.size(), 20u);
  for (const std::string &Name : Seen) EXPECT_TRUE(boardsim::IsKnownService(Name)) << Name;
}

// ---------------------------------------------------------------- board files and their schema

TEST(BoardSimBoardSchema, BoardFilesFollowTheSchema) {
  size_t Files = 0;
  for (const auto &Entry : fs::directory_iterator(std::string(ULD_SOURCE_DIR) + "/boards")) {
    if (Entry.path().extension() != ".json" || Entry.path().filename() == "board.schema.json") continue;
    Files++;
    EXPECT_EQ(Joined(BoardSchema().Check(ReadJsonFile(Entry.path().string()))), "") << Entry.path();
  }
  EXPECT_GE(Files, 5u);
}

// Where the schema can say it, schema and reader agree: what one refuses the
// other refuses, what one takes the other takes.
TEST(BoardSimBoardSchema, SchemaAndReaderAgree) {
  struct Case {
    std::string Json;
    bool Valid;
  } Cases[] = {
      {R"({"schema":1,"name":"x"})", true},
      {R"({"schema":1,"name":"q","firmware":{"vendor":"Q","revision":"0x00020003","hii":false},
          "info_block":{"product":"Quartz Board Rev C1","rdate":null},
          "volumes":[{"pci_device":"29","files":[{"path":"\\a.bin","size":10,"fill":"0xEE"}]}],
          "hardware":{"tsc_hz":"1500000000","lpc":{"pmbase":"0x0501"},"smm":{"present":true},
                      "mapped_parts":[{"id_address":"0xFFF00000","device_id":"0x5ABF","unlock":false}],
                      "pcd":{"candidates":[{"token":7,"part":{"type":1,"device_id":"0x5ABF"},
                                            "access":{"id_address":"0xFFF00000"}}]}},
          "expect":{"s3":"replayed","tsc_table":true,"lock_boxes":[],"files":{"\\a.bin":true}}})",
       true},
      {R"({"name":"x"})", false},
      {R"({"schema":1,"name":"x","colour":"red"})", false},
      {R"({"schema":1,"name":"x","firmware":{"revision":-1}})", false},
      {R"({"schema":1,"name":"x","firmware":{"revision":"0x100000000"}})", false},
      {R"({"schema":1,"name":"x","firmware":{"hii":"yes"}})", false},
      {R"({"schema":1,"name":"x","volumes":[{"pci_device":32}]})", false},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"a","text":""}]}]})", false},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"\\a","text":"","hex":"00"}]}]})", false},
      {R"({"schema":1,"name":"x","volumes":[{"files":[{"path":"\\a","hex":"0"}]}]})", false},
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":1.5e9}})", false},
      {R"({"schema":1,"name":"x","hardware":{"tsc_hz":0}})", false},
      {R"({"schema":1,"name":"x","hardware":{"smm":{}}})", false},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":1,"part":{"type":5}}]}}})", false},
      {R"({"schema":1,"name":"x","hardware":{"pcd":{"candidates":[{"token":0,"part":{"type":3}}]}}})", false},
      {R"({"schema":1,"name":"x","info_block":{"product":"abcdefghijklmnopqrstuvwxyz"}})", false},
      {"{\"schema\":1,\"name\":\"x\",\"info_block\":{\"product\":\"\xC3\xA9\"}}", false},
      {R"({"schema":1,"name":"x","info_block_file":"../a.bin"})", false},
      {R"({"schema":1,"name":"x","expect":{"s3":"maybe"}})", false},
      {R"({"schema":1,"name":"x","expect":{"files":{"a.efi":true}}})", false},
  };
  BoardDir Dir;
  Dir.Write("a.bin", "x");
  for (const Case &C : Cases) {
    const json J = json::parse(C.Json);
    const std::string Problems = Joined(BoardSchema().Check(J));
    std::string Error;
    const bool Read = boardsim::ParseBoard(C.Json, "b.json", Dir.Dir(), Error).has_value();
    EXPECT_EQ(Problems.empty(), C.Valid) << C.Json << "\n" << Problems;
    EXPECT_EQ(Read, C.Valid) << C.Json << "\n" << Error;
  }
}

}  // namespace
