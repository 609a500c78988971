#include "tools/board_sim/board_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tools/board_sim/text.h"

namespace boardsim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A field that is wrong: the message names it by its path in the file.
struct BadField {
  // Holds path and reason, such as "hardware.tsc_hz: must not be 0"; ParseBoard puts the source
  // name in front.
  std::string Message;
};

// Never returns, so code after a failed check can rely on the value without an else branch.
[[noreturn]] void Fail(const std::string &Where, const std::string &What) { throw BadField{Where + ": " + What}; }

// Follows the parser through the document and keeps the path of the first
// key an object repeats ("hardware.spi.parts[1].size").
struct DuplicateKeys {
  struct Level {
    explicit Level(bool IsArray) : Array(IsArray) {}
    bool Array;
    size_t Index = 0;
    std::string Key;
    std::set<std::string> Keys;
  };
  std::vector<Level> Levels;
  std::string First;

  std::string Path() const {
    std::string P;
    for (size_t I = 0; I < Levels.size(); I++) {
      const Level &L = Levels[I];
      if (L.Array) {
        P += "[" + std::to_string(L.Index) + "]";
      } else if (!L.Key.empty()) {
        P += (P.empty() ? "" : ".") + L.Key;
      }
    }
    return P;
  }
  // A value of the innermost container is complete: an array moves on.
  void Completed() {
    if (!Levels.empty() && Levels.back().Array) Levels.back().Index++;
  }
  void See(json::parse_event_t Event, const json &Parsed) {
    switch (Event) {
      case json::parse_event_t::object_start:
        Levels.emplace_back(false);
        break;
      case json::parse_event_t::array_start:
        Levels.emplace_back(true);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!Levels.empty()) Levels.pop_back();
        Completed();
        break;
      case json::parse_event_t::key: {
        Level &L = Levels.back();
        L.Key = Parsed.get<std::string>();
        if (!L.Keys.insert(L.Key).second && First.empty()) First = Path();
        break;
      }
      case json::parse_event_t::value:
        Completed();
        break;
    }
  }
};

// Runs before a section's keys are read. Without it a misspelled optional key would silently leave
// the default in place, and a value that is not an object would look like one with no keys.
void OnlyKnownKeys(const json &Object, const std::string &Where, std::initializer_list<const char *> Keys) {
  if (!Object.is_object()) Fail(Where, "must be an object");
  std::set<std::string> Known(Keys.begin(), Keys.end());
  for (const auto &Item : Object.items()) {
    if (Known.count(Item.key()) == 0) Fail(Where + "." + Item.key(), "unknown field");
  }
}

// How a field's limit is written in a message: registers and addresses in
// hexadecimal, counts and sizes in decimal.
enum class Radix { Hex, Decimal };

std::string InRadix(uint64_t Value, Radix R) { return R == Radix::Hex ? Hex(Value) : std::to_string(Value); }

// Numbers are JSON integers or strings "0x..." / decimal, so registers can be
// written as in a datasheet.
uint64_t Unsigned(const json &Value, const std::string &Where, uint64_t Max, Radix R = Radix::Hex, uint64_t Min = 0) {
  uint64_t Result = 0;
  if (Value.is_number_unsigned()) {
    Result = Value.get<uint64_t>();
  } else if (Value.is_number_integer()) {
    Fail(Where, "must not be negative");
  } else if (Value.is_number_float()) {
    // JSON writes 1e23 and 1.5e9 as numbers with a fraction or an exponent;
    // a field here takes whole numbers only.
    Fail(Where, "must be an integer from " + InRadix(Min, R) + " to " + InRadix(Max, R) +
                    ", written without a fraction or an exponent");
  } else if (Value.is_string()) {
    const std::string Text = Value.get<std::string>();
    const bool IsHex = Text.size() > 2 && (Text.rfind("0x", 0) == 0 || Text.rfind("0X", 0) == 0);
    const std::string Digits = IsHex ? Text.substr(2) : Text;
    if (Digits.empty() || Digits.size() > (IsHex ? 16u : 20u)) Fail(Where, "\"" + Text + "\" is not a number");
    for (char C : Digits) {
      if (IsHex ? !std::isxdigit(static_cast<unsigned char>(C)) : !std::isdigit(static_cast<unsigned char>(C))) {
        Fail(Where, "\"" + Text + "\" is not a number");
      }
    }
    try {
      Result = std::stoull(Digits, nullptr, IsHex ? 16 : 10);
    } catch (const std::exception &) {
      Fail(Where, "\"" + Text + "\" is out of range");
    }
  } else {
    Fail(Where, "must be an integer from " + InRadix(Min, R) + " to " + InRadix(Max, R));
  }
  if (Result > Max) Fail(Where, InRadix(Result, R) + " is above the largest value " + InRadix(Max, R));
  if (Result < Min) Fail(Where, InRadix(Result, R) + " is below the smallest value " + InRadix(Min, R));
  return Result;
}

bool Boolean(const json &Value, const std::string &Where) {
  if (!Value.is_boolean()) Fail(Where, "must be true or false");
  return Value.get<bool>();
}

std::string Text(const json &Value, const std::string &Where) {
  if (!Value.is_string()) Fail(Where, "must be a string");
  return Value.get<std::string>();
}

// Spaces are dropped before the digits are paired, so "9F2003" and "9F 20 03" give the same three
// bytes. An empty string gives no bytes; callers that need a certain length check it themselves.
std::vector<uint8_t> HexBytes(const json &Value, const std::string &Where) {
  std::string Digits;
  for (char C : Text(Value, Where)) {
    if (C == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) Fail(Where, "must be hexadecimal bytes such as \"9F 20 03\"");
    Digits += C;
  }
  // Must precede the loop: "9F2" would otherwise end in a lone digit and yield 9F 02.
  if (Digits.size() % 2 != 0) Fail(Where, "has an odd number of hexadecimal digits");
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2)
    Bytes.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// A file named by a board file: relative to the board file's directory and
// inside it, so a board description cannot reach elsewhere on the machine.
std::vector<uint8_t> ReadRelativeFile(const std::string &BaseDir, const json &Value, const std::string &Where,
                                      uint64_t MaxBytes) {
  const fs::path Relative(Text(Value, Where));
  if (Relative.empty() || Relative.is_absolute()) Fail(Where, "must be a path relative to the board file");
  // Compares whole path components, so a file name that merely contains two dots, such as "a..b",
  // is accepted.
  for (const auto &Part : Relative) {
    if (Part == "..") Fail(Where, "must stay inside the board file's directory (no \"..\")");
  }
  const fs::path Full = fs::path(BaseDir) / Relative;
  std::error_code Ec;
  std::ifstream In(Full, std::ios::binary);
  // With an error code, is_regular_file returns false for a missing path instead of throwing, so
  // the failure is reported with its field. The test also turns away directories, which some
  // platforms let a stream open.
  if (!fs::is_regular_file(Full, Ec) || !In) Fail(Where, "cannot read " + Full.string());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A file of exactly MaxBytes passes, and a shorter one is returned at its own length, without
  // padding.
  if (Bytes.size() > MaxBytes) Fail(Where, Full.string() + " is larger than " + std::to_string(MaxBytes) + " bytes");
  return Bytes;
}

// "2026-12-15" into BCD year-in-century, month, day. Calendar validity is not
// checked: a board may carry a date the driver must refuse.
void BcdDate(const json &Value, const std::string &Where, uint8_t (&Bcd)[3]) {
  const std::string T = Text(Value, Where);
  auto Digit = [&](size_t I) { return std::isdigit(static_cast<unsigned char>(T[I])) != 0; };
  // The length is tested first; the short circuit then keeps the indexing within the string.
  if (T.size() != 10 || T[4] != '-' || T[7] != '-' || !Digit(0) || !Digit(1) || !Digit(2) || !Digit(3) || !Digit(5) ||
      !Digit(6) || !Digit(8) || !Digit(9) || T.compare(0, 2, "20") != 0) {
    Fail(Where, "must be a date YYYY-MM-DD from 2000 to 2099");
  }
  // Packs two digits into one byte, the first in the high half. For "2026-12-15", Pair(2) reads 2
  // and 6 and gives 0x26; the other two give 0x12 and 0x15.
  auto Pair = [&](size_t I) { return static_cast<uint8_t>(((T[I] - '0') << 4) | (T[I + 1] - '0')); };
  Bcd[0] = Pair(2);
  Bcd[1] = Pair(5);
  Bcd[2] = Pair(8);
}

void BcdTime(const json &Value, const std::string &Where, uint8_t (&Bcd)[3]) {
  const std::string T = Text(Value, Where);
  bool Ok = T.size() == 8 && T[2] == ':' && T[5] == ':';
  // Once Ok is false the && skips the indexing, so a short string is not read past its end. Only
  // digits are required, so "25:61:00" is accepted.
  for (size_t I : {0, 1, 3, 4, 6, 7}) Ok = Ok && std::isdigit(static_cast<unsigned char>(T[I])) != 0;
  if (!Ok) Fail(Where, "must be a time hh:mm:ss");
  // The pairs start at 0, 3 and 6, past the colons: "13:05:59" becomes 0x13, 0x05, 0x59.
  for (int K = 0; K < 3; K++) Bcd[K] = static_cast<uint8_t>(((T[K * 3] - '0') << 4) | (T[K * 3 + 1] - '0'));
}

// Writes the lowest byte first: 0x12345678 at offset 4 with width 4 stores 78 56 34 12 in bytes 4
// to 7. The vector must already reach Offset + Width, as nothing is appended, and bits beyond
// Width are dropped.
void PutLe(std::vector<uint8_t> &Bytes, size_t Offset, uint64_t Value, size_t Width) {
  for (size_t I = 0; I < Width; I++) Bytes[Offset + I] = static_cast<uint8_t>(Value >> (8 * I));
}

// Fills F in place. A failure midway can leave it partly changed, which does no harm because the
// description that owns it is discarded with the throw.
void ParseInfoBlock(const json &J, const std::string &W, sim::InfoBlockFields &F) {
  OnlyKnownKeys(J, W, {"date", "time", "version", "product", "build_date", "verex", "prodex", "ccbvex", "rdate"});
  if (J.contains("date")) BcdDate(J["date"], W + ".date", F.date_bcd);
  if (J.contains("time")) BcdTime(J["time"], W + ".time", F.time_bcd);
  struct TextField {
    const char *Key;
    std::string *Into;
    size_t Max;  // what fits between its offset and the next field
  } Texts[] = {{"version", &F.version, 24}, {"product", &F.product, 25}, {"build_date", &F.build_date, 100},
               {"verex", &F.verex, 40},     {"prodex", &F.prodex, 40},   {"ccbvex", &F.ccbvex, 40}};
  for (const auto &T : Texts) {
    if (!J.contains(T.Key)) continue;
    const std::string Value = Text(J[T.Key], W + "." + T.Key);
    // The size counts bytes, and a text of exactly Max bytes is accepted.
    if (Value.size() > T.Max) Fail(W + "." + T.Key, "longer than its " + std::to_string(T.Max) + " characters");
    // Reading each byte as unsigned char matters: where plain char is signed, bytes from 0x80 up
    // would be negative and pass the test.
    for (unsigned char C : Value) {
      if (C >= 0x80) Fail(W + "." + T.Key, "must be ASCII (the block holds bytes, not UTF-8)");
    }
    *T.Into = Value;
  }
  // Three cases: a missing key keeps the default, null switches the date off, and a date sets it
  // and switches it on.
  if (J.contains("rdate")) {
    if (J["rdate"].is_null()) {
      F.has_rdate = false;
    } else {
      BcdDate(J["rdate"], W + ".rdate", F.rdate_bcd);
      F.has_rdate = true;
    }
  }
}

VolumeDescription ParseVolume(const json &J, const std::string &W, const std::string &BaseDir) {
  OnlyKnownKeys(J, W, {"marked", "pci_device", "open_volume_status", "read_only", "capacity", "files"});
  VolumeDescription V;
  if (J.contains("marked")) V.Marked = Boolean(J["marked"], W + ".marked");
  if (J.contains("pci_device"))
    V.PciDevice = static_cast<uint8_t>(Unsigned(J["pci_device"], W + ".pci_device", 31, Radix::Decimal));
  if (J.contains("open_volume_status")) {
    const std::string Name = Text(J["open_volume_status"], W + ".open_volume_status");
    auto Status = StatusFromName(Name);
    if (!Status) Fail(W + ".open_volume_status", "\"" + Name + "\" is not a status name such as EFI_DEVICE_ERROR");
    V.OpenVolumeStatus = *Status;
  }
  if (J.contains("read_only")) V.ReadOnly = Boolean(J["read_only"], W + ".read_only");
  if (J.contains("capacity")) V.Capacity = Unsigned(J["capacity"], W + ".capacity", 1ull << 40, Radix::Decimal);
  if (J.contains("files")) {
    if (!J["files"].is_array()) Fail(W + ".files", "must be an array");
    for (size_t I = 0; I < J["files"].size(); I++) {
      const json &F = J["files"][I];
      const std::string FW = W + ".files[" + std::to_string(I) + "]";
      OnlyKnownKeys(F, FW, {"path", "text", "hex", "file", "size", "fill"});
      if (!F.contains("path")) Fail(FW + ".path", "is required");
      VolumeFile File;
      File.Path = Text(F["path"], FW + ".path");
      if (File.Path.empty() || File.Path[0] != '\\')
        Fail(FW + ".path", "must be absolute, such as \"\\\\EFI\\\\a.bin\"");
      const int Sources = F.contains("text") + F.contains("hex") + F.contains("file") + F.contains("size");
      if (Sources != 1) Fail(FW, "needs exactly one of text, hex, file, size");
      if (F.contains("fill") && !F.contains("size")) Fail(FW + ".fill", "goes with size");
      if (F.contains("text")) {
        const std::string T = Text(F["text"], FW + ".text");
        File.Bytes.assign(T.begin(), T.end());
      } else if (F.contains("hex")) {
        File.Bytes = HexBytes(F["hex"], FW + ".hex");
      } else if (F.contains("file")) {
        File.Bytes = ReadRelativeFile(BaseDir, F["file"], FW + ".file", 64ull << 20);
      } else {
        const uint64_t Size = Unsigned(F["size"], FW + ".size", 64ull << 20, Radix::Decimal);
        const uint8_t Fill = F.contains("fill") ? static_cast<uint8_t>(Unsigned(F["fill"], FW + ".fill", 0xFF)) : 0;
        File.Bytes.assign(Size, Fill);
      }
      V.Files.push_back(std::move(File));
    }
  }
  return V;
}

LpcDescription ParseLpc(const json &J, const std::string &W) {
  OnlyKnownKeys(J, W, {"acpi_decode", "pmbase", "rcba", "bios_cntl"});
  // Members are set only for keys that are present, so a register given as 0 stays distinct from
  // one left out.
  LpcDescription L;
  if (J.contains("acpi_decode")) L.AcpiDecode = Boolean(J["acpi_decode"], W + ".acpi_decode");
  if (J.contains("pmbase")) L.PmBase = static_cast<uint16_t>(Unsigned(J["pmbase"], W + ".pmbase", 0xFFFF));
  if (J.contains("rcba")) L.Rcba = static_cast<uint32_t>(Unsigned(J["rcba"], W + ".rcba", 0xFFFFFFFF));
  if (J.contains("bios_cntl")) L.BiosCntl = static_cast<uint8_t>(Unsigned(J["bios_cntl"], W + ".bios_cntl", 0xFF));
  return L;
}

SpiDescription ParseSpi(const json &J, const std::string &W) {
  OnlyKnownKeys(J, W, {"descriptor", "never_idle", "parts"});
  SpiDescription S;
  if (J.contains("descriptor")) {
    const json &D = J["descriptor"];
    const std::string DW = W + ".descriptor";
    if (D.is_null() || (D.is_boolean() && !D.get<bool>())) {
      S.Descriptor = false;
    } else {
      OnlyKnownKeys(D, DW, {"components", "density", "bfpr"});
      FlashDescriptorDescription F;
      if (D.contains("components"))
        F.Components = static_cast<unsigned>(Unsigned(D["components"], DW + ".components", 2, Radix::Decimal));
      if (F.Components == 0) Fail(DW + ".components", "must be 1 or 2");
      if (!D.contains("density") || !D["density"].is_array() || D["density"].size() != F.Components) {
        Fail(DW + ".density", "must list one density code per component");
      }
      for (size_t I = 0; I < F.Components; I++) {
        F.DensityCodes.push_back(static_cast<uint8_t>(
            Unsigned(D["density"][I], DW + ".density[" + std::to_string(I) + "]", 15, Radix::Decimal)));
      }
      if (D.contains("bfpr")) F.Bfpr = static_cast<uint32_t>(Unsigned(D["bfpr"], DW + ".bfpr", 0xFFFFFFFF));
      S.Descriptor = true;
      S.DescriptorFields = F;
    }
  }
  if (J.contains("never_idle")) S.NeverIdle = Boolean(J["never_idle"], W + ".never_idle");
  if (J.contains("parts")) {
    if (!J["parts"].is_array()) Fail(W + ".parts", "must be an array");
    std::vector<SpiPartDescription> Parts;
    for (size_t I = 0; I < J["parts"].size(); I++) {
      const std::string PW = W + ".parts[" + std::to_string(I) + "]";
      const json &P = J["parts"][I];
      OnlyKnownKeys(P, PW, {"jedec_id", "size"});
      SpiPartDescription Part;
      if (!P.contains("jedec_id")) Fail(PW + ".jedec_id", "is required");
      Part.JedecId = HexBytes(P["jedec_id"], PW + ".jedec_id");
      if (Part.JedecId.empty() || Part.JedecId.size() > 7) Fail(PW + ".jedec_id", "must hold 1 to 7 bytes");
      if (!P.contains("size")) Fail(PW + ".size", "is required");
      Part.Size = Unsigned(P["size"], PW + ".size", 64ull << 20, Radix::Decimal);
      // The part's address lines wrap at its size.
      if (Part.Size < 4096 || (Part.Size & (Part.Size - 1)) != 0) {
        Fail(PW + ".size", "must be a power of two from 0x1000 up");
      }
      Parts.push_back(Part);
    }
    S.Parts = Parts;
  }
  return S;
}

// The records of one candidate, in the layouts the driver reads from PCD.
PcdCandidate ParseCandidate(const json &J, const std::string &W) {
  OnlyKnownKeys(J, W, {"token", "part", "part_hex", "access", "access_hex", "info_a", "info_b"});
  PcdCandidate C;
  if (!J.contains("token")) Fail(W + ".token", "is required");
  C.Token = static_cast<uint32_t>(Unsigned(J["token"], W + ".token", 0xFFFFFFFF, Radix::Decimal));
  if (C.Token == 0) Fail(W + ".token", "0 ends a token walk and cannot be a candidate");
  unsigned Type = 0;
  if (J.contains("part") == J.contains("part_hex")) Fail(W, "needs exactly one of part, part_hex");
  if (J.contains("part_hex")) {
    C.PartRecord = HexBytes(J["part_hex"], W + ".part_hex");
    if (C.PartRecord.empty()) Fail(W + ".part_hex", "must not be empty");
    Type = C.PartRecord[0];
  } else {
    const json &P = J["part"];
    const std::string PW = W + ".part";
    OnlyKnownKeys(P, PW, {"type", "device_id", "part_data", "block_size", "block_count"});
    if (!P.contains("type")) Fail(PW + ".type", "is required");
    // 0 to 2 are memory-mapped parts, 3 an SPI part; a record with another
    // type is written as part_hex.
    Type = static_cast<unsigned>(Unsigned(P["type"], PW + ".type", 3, Radix::Decimal));
    C.PartRecord.assign(16, 0);
    C.PartRecord[0] = static_cast<uint8_t>(Type);
    if (P.contains("device_id")) PutLe(C.PartRecord, 4, Unsigned(P["device_id"], PW + ".device_id", 0xFFFFFFFF), 4);
    if (P.contains("part_data")) PutLe(C.PartRecord, 8, Unsigned(P["part_data"], PW + ".part_data", 0xFFFFFFFF), 4);
    if (P.contains("block_size"))
      PutLe(C.PartRecord, 12, Unsigned(P["block_size"], PW + ".block_size", 0xFFFF, Radix::Decimal), 2);
    if (P.contains("block_count"))
      PutLe(C.PartRecord, 14, Unsigned(P["block_count"], PW + ".block_count", 0xFFFF, Radix::Decimal), 2);
  }
  if (J.contains("access") && J.contains("access_hex")) Fail(W, "has both access and access_hex");
  if (J.contains("access_hex")) {
    C.AccessRecord = HexBytes(J["access_hex"], W + ".access_hex");
  } else if (J.contains("access")) {
    const json &A = J["access"];
    const std::string AW = W + ".access";
    if (Type > 3) {
      Fail(W + ".part_hex", "type " + std::to_string(Type) +
                                " has no access layout: give the access record as access_hex, or a type 0 to 3");
    }
    if (Type == 3) {
      OnlyKnownKeys(A, AW,
                    {"opcode_menu", "opcode_types", "prefix_opcodes", "status_write_required", "write_granularity_64",
                     "id_length", "no_prefix_status_bits", "erase_block_size"});
      C.AccessRecord.assign(40, 0);
      if (A.contains("opcode_menu")) {
        auto Menu = HexBytes(A["opcode_menu"], AW + ".opcode_menu");
        if (Menu.size() != 8) Fail(AW + ".opcode_menu", "must hold 8 opcodes");
        std::copy(Menu.begin(), Menu.end(), C.AccessRecord.begin() + 4);
      }
      if (A.contains("opcode_types"))
        PutLe(C.AccessRecord, 12, Unsigned(A["opcode_types"], AW + ".opcode_types", 0xFFFF), 2);
      if (A.contains("prefix_opcodes")) {
        auto Prefix = HexBytes(A["prefix_opcodes"], AW + ".prefix_opcodes");
        if (Prefix.size() != 2) Fail(AW + ".prefix_opcodes", "must hold 2 opcodes");
        C.AccessRecord[14] = Prefix[0];
        C.AccessRecord[15] = Prefix[1];
      }
      if (A.contains("status_write_required"))
        C.AccessRecord[16] = Boolean(A["status_write_required"], AW + ".status_write_required");
      if (A.contains("write_granularity_64"))
        C.AccessRecord[19] = Boolean(A["write_granularity_64"], AW + ".write_granularity_64");
      if (A.contains("id_length"))
        C.AccessRecord[20] = static_cast<uint8_t>(Unsigned(A["id_length"], AW + ".id_length", 7, Radix::Decimal));
      if (A.contains("no_prefix_status_bits"))
        C.AccessRecord[22] = Boolean(A["no_prefix_status_bits"], AW + ".no_prefix_status_bits");
      if (A.contains("erase_block_size"))
        PutLe(C.AccessRecord, 32, Unsigned(A["erase_block_size"], AW + ".erase_block_size", 0xFFFFFFFF, Radix::Decimal),
              4);
    } else {
      OnlyKnownKeys(A, AW, {"id_address", "command_address1", "command_address2"});
      C.AccessRecord.assign(28, 0);
      if (A.contains("id_address")) PutLe(C.AccessRecord, 4, Unsigned(A["id_address"], AW + ".id_address", ~0ull), 8);
      if (A.contains("command_address1"))
        PutLe(C.AccessRecord, 12, Unsigned(A["command_address1"], AW + ".command_address1", ~0ull), 8);
      if (A.contains("command_address2"))
        PutLe(C.AccessRecord, 20, Unsigned(A["command_address2"], AW + ".command_address2", ~0ull), 8);
    }
  }
  if (J.contains("info_a")) C.InfoA = HexBytes(J["info_a"], W + ".info_a");
  if (J.contains("info_b")) C.InfoB = HexBytes(J["info_b"], W + ".info_b");
  return C;
}

PcdDescription ParsePcd(const json &J, const std::string &W) {
  OnlyKnownKeys(J, W, {"selected_token", "candidates"});
  PcdDescription P;
  if (J.contains("selected_token"))
    P.SelectedToken =
        static_cast<uint32_t>(Unsigned(J["selected_token"], W + ".selected_token", 0xFFFFFFFF, Radix::Decimal));
  if (J.contains("candidates")) {
    if (!J["candidates"].is_array()) Fail(W + ".candidates", "must be an array");
    std::vector<PcdCandidate> List;
    std::set<uint32_t> Tokens;
    for (size_t I = 0; I < J["candidates"].size(); I++) {
      List.push_back(ParseCandidate(J["candidates"][I], W + ".candidates[" + std::to_string(I) + "]"));
      if (!Tokens.insert(List.back().Token).second)
        Fail(W + ".candidates[" + std::to_string(I) + "].token", "appears twice");
    }
    P.Candidates = List;
  }
  return P;
}

HardwareDescription ParseHardware(const json &J, const std::string &W) {
  OnlyKnownKeys(J, W, {"lpc", "tsc_hz", "pm_timer", "spi", "mapped_parts", "pcd", "smm"});
  HardwareDescription H;
  if (J.contains("lpc")) H.Lpc = ParseLpc(J["lpc"], W + ".lpc");
  if (J.contains("tsc_hz")) {
    H.TscHz = Unsigned(J["tsc_hz"], W + ".tsc_hz", 100'000'000'000ull, Radix::Decimal, 1);
  }
  if (J.contains("pm_timer")) {
    OnlyKnownKeys(J["pm_timer"], W + ".pm_timer", {"running"});
    if (J["pm_timer"].contains("running"))
      H.PmTimerRunning = Boolean(J["pm_timer"]["running"], W + ".pm_timer.running");
  }
  if (J.contains("spi")) H.Spi = ParseSpi(J["spi"], W + ".spi");
  if (J.contains("mapped_parts")) {
    if (!J["mapped_parts"].is_array()) Fail(W + ".mapped_parts", "must be an array");
    std::vector<MappedPartDescription> Parts;
    for (size_t I = 0; I < J["mapped_parts"].size(); I++) {
      const std::string PW = W + ".mapped_parts[" + std::to_string(I) + "]";
      const json &P = J["mapped_parts"][I];
      OnlyKnownKeys(P, PW, {"id_address", "device_id", "unlock"});
      MappedPartDescription M;
      if (!P.contains("id_address") || !P.contains("device_id")) Fail(PW, "needs id_address and device_id");
      M.IdAddress = Unsigned(P["id_address"], PW + ".id_address", 0xFFFFFFFF);
      M.DeviceId = static_cast<uint16_t>(Unsigned(P["device_id"], PW + ".device_id", 0xFFFF));
      if (P.contains("unlock")) M.Unlock = Boolean(P["unlock"], PW + ".unlock");
      Parts.push_back(M);
    }
    H.MappedParts = Parts;
  }
  if (J.contains("pcd")) H.Pcd = ParsePcd(J["pcd"], W + ".pcd");
  if (J.contains("smm")) {
    OnlyKnownKeys(J["smm"], W + ".smm", {"present"});
    if (!J["smm"].contains("present")) Fail(W + ".smm.present", "is required");
    H.SmmPresent = Boolean(J["smm"]["present"], W + ".smm.present");
  }
  return H;
}

BoardDescription ParseRoot(const json &J, const std::string &BaseDir) {
  OnlyKnownKeys(
      J, "board",
      {"schema", "name", "description", "firmware", "info_block", "info_block_file", "volumes", "hardware", "expect"});
  BoardDescription B;
  if (!J.contains("schema") || Unsigned(J["schema"], "schema", ~0ull, Radix::Decimal) != 1) Fail("schema", "must be 1");
  if (!J.contains("name")) Fail("name", "is required");
  B.Name = Text(J["name"], "name");
  if (J.contains("description")) B.Description = Text(J["description"], "description");
  if (J.contains("firmware")) {
    const json &F = J["firmware"];
    OnlyKnownKeys(F, "firmware", {"vendor", "revision", "uefi_revision", "hii"});
    if (F.contains("vendor")) {
      auto Vendor = Ucs2FromUtf8(Text(F["vendor"], "firmware.vendor"));
      if (!Vendor) Fail("firmware.vendor", "must be UTF-8 text within the Basic Multilingual Plane (UCS-2)");
      B.Vendor = *Vendor;
    }
    if (F.contains("revision"))
      B.FirmwareRevision = static_cast<UINT32>(Unsigned(F["revision"], "firmware.revision", 0xFFFFFFFF));
    if (F.contains("uefi_revision"))
      B.UefiRevision = static_cast<UINT32>(Unsigned(F["uefi_revision"], "firmware.uefi_revision", 0xFFFFFFFF));
    if (F.contains("hii")) B.Hii = Boolean(F["hii"], "firmware.hii");
  }
  if (J.contains("info_block") && J.contains("info_block_file"))
    Fail("info_block_file", "goes instead of info_block, not with it");
  if (J.contains("info_block")) ParseInfoBlock(J["info_block"], "info_block", B.InfoFields);
  if (J.contains("info_block_file"))
    B.InfoBlockRaw = ReadRelativeFile(BaseDir, J["info_block_file"], "info_block_file", sim::kInfoBlockSize);
  if (J.contains("volumes")) {
    if (!J["volumes"].is_array()) Fail("volumes", "must be an array");
    std::vector<VolumeDescription> Volumes;
    for (size_t I = 0; I < J["volumes"].size(); I++)
      Volumes.push_back(ParseVolume(J["volumes"][I], "volumes[" + std::to_string(I) + "]", BaseDir));
    B.Volumes = Volumes;
  }
  if (J.contains("hardware")) B.Hardware = ParseHardware(J["hardware"], "hardware");
  if (J.contains("expect")) {
    const json &E = J["expect"];
    OnlyKnownKeys(
        E, "expect",
        {"entry_status", "selected_token", "tsc_table", "pointers_not_converted", "s3", "lock_boxes", "files"});
    if (E.contains("entry_status")) {
      const std::string Name = Text(E["entry_status"], "expect.entry_status");
      auto Status = StatusFromName(Name);
      if (!Status) Fail("expect.entry_status", "\"" + Name + "\" is not a status name");
      B.Expect.EntryStatus = *Status;
    }
    if (E.contains("selected_token"))
      B.Expect.SelectedToken =
          static_cast<uint32_t>(Unsigned(E["selected_token"], "expect.selected_token", 0xFFFFFFFF, Radix::Decimal));
    if (E.contains("tsc_table")) B.Expect.TscTable = Boolean(E["tsc_table"], "expect.tsc_table");
    if (E.contains("pointers_not_converted")) {
      B.Expect.PointersNotConverted = static_cast<unsigned>(
          Unsigned(E["pointers_not_converted"], "expect.pointers_not_converted", 1024, Radix::Decimal));
    }
    if (E.contains("s3")) {
      const std::string Outcome = Text(E["s3"], "expect.s3");
      if (Outcome != "replayed" && Outcome != "none") Fail("expect.s3", "must be \"replayed\" or \"none\"");
      B.Expect.S3Resume = Outcome == "replayed" ? Expectations::S3::Replayed : Expectations::S3::None;
      if (B.Expect.S3Resume == Expectations::S3::Replayed && B.Hardware.SmmPresent == false)
        Fail("expect.s3", "\"replayed\" needs SMM, which hardware.smm.present takes away");
    }
    if (E.contains("lock_boxes")) {
      if (!E["lock_boxes"].is_array()) Fail("expect.lock_boxes", "must be an array of lock box names");
      std::vector<std::string> Names;
      for (size_t I = 0; I < E["lock_boxes"].size(); I++)
        Names.push_back(Text(E["lock_boxes"][I], "expect.lock_boxes[" + std::to_string(I) + "]"));
      B.Expect.LockBoxes = Names;
    }
    if (E.contains("files")) {
      if (!E["files"].is_object()) Fail("expect.files", "must be an object of paths, each true (present) or false");
      for (const auto &Item : E["files"].items()) {
        if (Item.key().empty() || Item.key()[0] != '\\')
          Fail("expect.files." + Item.key(), "must be an absolute path, such as \"\\\\biosupdatepkg.efi\"");
        B.Expect.Files.emplace_back(Item.key(), Boolean(Item.value(), "expect.files." + Item.key()));
      }
    }
  }
  return B;
}

}  // namespace

std::optional<BoardDescription> ParseBoard(const std::string &Text, const std::string &Source,
                                           const std::string &BaseDir, std::string &Error) {
  json J;
  DuplicateKeys Duplicates;
  try {
    J = json::parse(Text, [&Duplicates](int, json::parse_event_t Event, json &Parsed) {
      Duplicates.See(Event, Parsed);
      return true;
    });
  } catch (const json::parse_error &E) {
    Error = Source + ": not valid JSON (" + E.what() + ")";
    return std::nullopt;
  }
  if (!Duplicates.First.empty()) {
    // JSON leaves a repeated key to the reader; one of two values would be
    // dropped without a word.
    Error = Source + ": " + Duplicates.First + ": given twice";
    return std::nullopt;
  }
  try {
    BoardDescription B = ParseRoot(J, BaseDir);
    B.Source = Source;
    return B;
  } catch (const BadField &E) {
    Error = Source + ": " + E.Message;
    return std::nullopt;
  }
}

std::string BoardHelp(const std::string &BoardsDir) {
  std::string Text = "Boards (--board FILE; without --board, the stock board):\n";
  std::error_code Ec;
  std::vector<fs::path> Files;
  for (const auto &Entry : fs::directory_iterator(BoardsDir, Ec)) {
    const fs::path &P = Entry.path();
    if (P.extension() == ".json" && P.filename() != "board.schema.json") Files.push_back(P);
  }
  std::sort(Files.begin(), Files.end());
  for (const fs::path &P : Files) {
    std::string Error;
    const auto Board = LoadBoardFile(P.string(), Error);
    Text += "  " + P.string() + "\n      " +
            (Board ? Printable(Board->Name + (Board->Description.empty() ? "" : ": " + Board->Description))
                   : Printable(Error)) +
            "\n";
  }
  if (Files.empty()) Text += "  (no board files in " + BoardsDir + ")\n";
  Text += "\nThe fields, their units and stock values: " + BoardsDir + "/README.md\n";
  Text += "The JSON Schema of a board file: " + BoardsDir + "/board.schema.json\n";
  Text += "A field left out takes the stock board's value; every file needs \"schema\": 1 and a \"name\".\n";
  return Text;
}

std::optional<BoardDescription> LoadBoardFile(const std::string &Path, std::string &Error) {
  std::error_code Ec;
  std::ifstream In(Path, std::ios::binary);
  if (!fs::is_regular_file(Path, Ec) || !In) {
    Error = Path + ": cannot read the board file";
    return std::nullopt;
  }
  std::stringstream Content;
  // An empty file copies nothing and leaves an empty text, which ParseBoard then reports as
  // invalid JSON.
  Content << In.rdbuf();
  // "boards/a.json" gives "boards". A bare file name has no parent path, so "." stands in for the
  // current directory.
  const std::string Dir = fs::path(Path).parent_path().string();
  return ParseBoard(Content.str(), Path, Dir.empty() ? "." : Dir, Error);
}

}  // namespace boardsim
