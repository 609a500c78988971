// Writes what a firmware build needs to take the driver as a binary module:
// the dependency expression (DXE_DEPEX section contents), the UI name
// (user-interface section contents), the INF that names them with the PE32
// image and the PCDs the driver uses, and the package's DEC file that
// declares those PCDs and their token spaces. Usage:
//   driver_modulec --out-dir DIR --name BASE_NAME --image FILE.efi
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "flash/pcd_tokens.h"
#include "tools/common/text_format.h"
#include "uefi/firmware_volume.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/pcd.h"

namespace {

// The module's identity in a firmware volume; it never changes.
constexpr const char *kFileGuid = "82A58204-81CC-41F7-82FD-E86E097D1F43";
// The package whose DEC declares the driver's PCDs; a workspace holds the
// output directory as this package's directory.
constexpr const char *kPackageName = "UpdateLaunchPkg";
constexpr EFI_GUID kPackageGuid = UPDATE_LAUNCH_PACKAGE_GUID;

struct Requirement {
  EFI_GUID Guid;
  const char *Name;
};

// The entry's steps that find these protocols run once, at load: the string
// package steps need the HII database and string protocols, the flash part
// selection both PCD protocols. Dispatched before them, the driver would
// load and do none of it. Nothing else is required: SMM, the address
// conversion protocol and the variable services are optional or looked for
// later, and the launch protocol needs only boot services.
const Requirement kRequirements[] = {
    {EFI_HII_DATABASE_PROTOCOL_GUID, "gEfiHiiDatabaseProtocolGuid"},
    {EFI_HII_STRING_PROTOCOL_GUID, "gEfiHiiStringProtocolGuid"},
    {EFI_PCD_PROTOCOL_GUID, "gEfiPcdProtocolGuid"},
    {PCD_PROTOCOL_GUID, "gPcdProtocolGuid"},
};

void PushGuid(std::vector<uint8_t> &Out, const EFI_GUID &G) {
  Out.push_back(EFI_DEP_PUSH);
  for (int I = 0; I < 4; I++) Out.push_back(static_cast<uint8_t>(G.Data1 >> (8 * I)));
  for (int I = 0; I < 2; I++) Out.push_back(static_cast<uint8_t>(G.Data2 >> (8 * I)));
  for (int I = 0; I < 2; I++) Out.push_back(static_cast<uint8_t>(G.Data3 >> (8 * I)));
  for (uint8_t B : G.Data4) Out.push_back(B);
}

// Postfix: PUSH a PUSH b AND PUSH c AND ... END.
std::vector<uint8_t> Depex() {
  std::vector<uint8_t> Out;
  bool First = true;
  for (const Requirement &R : kRequirements) {
    PushGuid(Out, R.Guid);
    if (!First) Out.push_back(EFI_DEP_AND);
    First = false;
  }
  Out.push_back(EFI_DEP_END);
  return Out;
}

using text_format::GuidText;
using text_format::HexText;

// { 0x..., 0x...., 0x...., { 0x.., ... } }, as a DEC's [Guids] writes a GUID.
std::string GuidStruct(const EFI_GUID &G) {
  std::string Text = "{ " + HexText(G.Data1, 8) + ", " + HexText(G.Data2, 4) + ", " + HexText(G.Data3, 4) + ", { ";
  for (int I = 0; I < 8; I++) Text += HexText(G.Data4[I], 2) + (I < 7 ? ", " : " } }");
  return Text;
}

// PcdFlashPart1 for slot 1 of a per-candidate PCD; the name alone otherwise.
std::string PcdName(const DRIVER_PCD &P, UINTN Slot) {
  return P.Slots > 1 ? std::string(P.Name) + std::to_string(Slot) : std::string(P.Name);
}

const char *DatumText(PCD_DATUM D) {
  switch (D) {
    case PCD_DATUM::Uint32:
      return "UINT32";
    case PCD_DATUM::Uint64:
      return "UINT64";
    case PCD_DATUM::Pointer:
      return "VOID*";
  }
  return "?";
}

// A number as hex; a pointer as its Size bytes, the first one Default.
std::string DefaultText(const DRIVER_PCD &P) {
  if (P.Datum != PCD_DATUM::Pointer) return HexText(P.Default, 1);
  std::string Text = "{";
  for (UINT32 I = 0; I < P.Size; I++) Text += (I ? ", " : "") + HexText(I == 0 ? (P.Default & 0xFF) : 0, 2);
  return Text + "}";
}

const char *UseText(PCD_USE U) {
  switch (U) {
    case PCD_USE::Consumes:
      return "CONSUMES";
    case PCD_USE::SometimesProduces:
      return "SOMETIMES_PRODUCES";
    case PCD_USE::Produces:
      return "PRODUCES";
  }
  return "?";
}

std::string Dec() {
  std::string Dec;
  Dec += "## @file\n";
  Dec += "#  " + std::string(kPackageName) + ": the token spaces and PCDs of the update-launch driver.\n";
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    if (P->DefaultSpace) {
      Dec += "#  " + std::string(P->Name) + " is read and written as default-space token " + std::to_string(P->Token) +
             ": the platform's build must give it that number.\n";
    }
  }
  Dec += "##\n\n";
  Dec += "[Defines]\n";
  Dec += "  DEC_SPECIFICATION              = 0x00010005\n";
  Dec += "  PACKAGE_NAME                   = " + std::string(kPackageName) + "\n";
  Dec += "  PACKAGE_GUID                   = " + GuidText(kPackageGuid) + "\n";
  Dec += "  PACKAGE_VERSION                = 1.0\n\n";
  Dec += "[Guids]\n";
  std::vector<std::string> Spaces;
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    bool Seen = false;
    for (const std::string &S : Spaces) Seen = Seen || S == P->SpaceName;
    if (Seen) continue;
    Spaces.push_back(P->SpaceName);
    Dec += "  " + std::string(P->SpaceName) + " = " + GuidStruct(P->Space) + "\n";
  }
  Dec += "\n[PcdsDynamic, PcdsDynamicEx]\n";
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    for (UINTN Slot = 1; Slot <= P->Slots; Slot++) {
      Dec += "  ## " + std::string(P->Help) + "\n";
      Dec += "  " + std::string(P->SpaceName) + "." + PcdName(*P, Slot) + "|" + DefaultText(*P) + "|" +
             DatumText(P->Datum) + "|" + HexText(P->Token + Slot - 1, 8) + "\n";
    }
  }
  return Dec;
}

bool WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  return static_cast<bool>(Out);
}

}  // namespace

int main(int argc, char **argv) {
  std::string OutDir, Name, Image;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Key = argv[I];
    if (Key == "--out-dir") {
      OutDir = argv[I + 1];
    } else if (Key == "--name") {
      Name = argv[I + 1];
    } else if (Key == "--image") {
      Image = argv[I + 1];
    } else {
      std::fprintf(stderr, "driver_modulec: unknown option %s\n", Key.c_str());
      return 2;
    }
  }
  if (OutDir.empty() || Name.empty() || Image.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: driver_modulec --out-dir DIR --name BASE_NAME --image FILE.efi\n");
    return 2;
  }
  for (char C : Name) {
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_') {
      std::fprintf(stderr, "driver_modulec: BASE_NAME must be letters, digits and '_'\n");
      return 2;
    }
  }

  // The user-interface section holds the name as NUL-terminated UCS-2.
  std::vector<uint8_t> Ui;
  for (char C : Name) {
    Ui.push_back(static_cast<uint8_t>(C));
    Ui.push_back(0);
  }
  Ui.push_back(0);
  Ui.push_back(0);

  std::string Inf;
  Inf += "## @file\n";
  Inf += "#  " + Name + ": the update-launch driver as a prebuilt binary module.\n";
  Inf += "#  Its dependency expression requires:\n";
  for (const Requirement &R : kRequirements) Inf += "#    " + std::string(R.Name) + " " + GuidText(R.Guid) + "\n";
  Inf += "##\n\n";
  Inf += "[Defines]\n";
  Inf += "  INF_VERSION                    = 0x00010005\n";
  Inf += "  BASE_NAME                      = " + Name + "\n";
  Inf += "  FILE_GUID                      = " + std::string(kFileGuid) + "\n";
  Inf += "  MODULE_TYPE                    = DXE_DRIVER\n";
  Inf += "  VERSION_STRING                 = 1.0\n\n";
  Inf += "[Packages]\n";
  Inf += "  " + std::string(kPackageName) + "/" + kPackageName + ".dec\n\n";
  Inf += "[Binaries.X64]\n";
  Inf += "  PE32|" + Image + "|*\n";
  Inf += "  DXE_DEPEX|" + Name + ".depex|*\n";
  Inf += "  UI|" + Name + ".ui|*\n\n";
  // Every PCD the driver uses, so that the platform's database holds it;
  // the driver confirms each before it touches it.
  Inf += "[PcdEx]\n";
  for (const DRIVER_PCD *P : DRIVER_PCDS) {
    for (UINTN Slot = 1; Slot <= P->Slots; Slot++) {
      Inf += "  " + std::string(P->SpaceName) + "." + PcdName(*P, Slot) + "  ## " + UseText(P->Use) + "\n";
    }
  }

  const std::string Base = OutDir + "/" + Name;
  const std::string DecText = Dec();
  if (!WriteFile(Base + ".depex", Depex()) || !WriteFile(Base + ".ui", Ui) ||
      !WriteFile(Base + ".inf", std::vector<uint8_t>(Inf.begin(), Inf.end())) ||
      !WriteFile(OutDir + "/" + kPackageName + ".dec", std::vector<uint8_t>(DecText.begin(), DecText.end()))) {
    std::fprintf(stderr, "driver_modulec: cannot write into %s\n", OutDir.c_str());
    return 1;
  }
  return 0;
}
