#include "tools/board_sim/faults.h"

#include <algorithm>
#include <sstream>

#include "sim/uefi_core/firmware.h"
#include "tools/board_sim/text.h"

namespace boardsim {
namespace {

// Every name a service of the simulated board logs itself under; the tests
// check that each call a run logs is in here.
constexpr std::string_view kServices[] = {
    // boot services
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent",
    "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
    "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol", "RegisterProtocolNotify",
    "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage", "Exit", "UnloadImage",
    "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController",
    "DisconnectController", "OpenProtocol", "CloseProtocol", "OpenProtocolInformation", "ProtocolsPerHandle",
    "LocateHandleBuffer", "LocateProtocol", "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx",
    // runtime services
    "RT.GetTime", "RT.SetTime", "RT.GetWakeupTime", "RT.SetWakeupTime", "RT.SetVirtualAddressMap", "RT.ConvertPointer",
    "RT.GetVariable", "RT.GetNextVariableName", "RT.SetVariable", "RT.GetNextHighMonotonicCount", "RT.ResetSystem",
    "RT.UpdateCapsule", "RT.QueryCapsuleCapabilities", "RT.QueryVariableInfo",
    // DXE services
    "DS.AddMemorySpace", "DS.AllocateMemorySpace", "DS.FreeMemorySpace", "DS.RemoveMemorySpace",
    "DS.GetMemorySpaceDescriptor", "DS.SetMemorySpaceAttributes", "DS.GetMemorySpaceMap", "DS.AddIoSpace",
    "DS.AllocateIoSpace", "DS.FreeIoSpace", "DS.RemoveIoSpace", "DS.GetIoSpaceDescriptor", "DS.GetIoSpaceMap",
    "DS.Dispatch", "DS.Schedule", "DS.Trust", "DS.ProcessFirmwareVolume", "DS.SetMemorySpaceCapabilities",
    // the platform's address conversion service
    "AC.RegisterAddress", "AC.UnregisterAddress",
    // PCD, both protocols
    "PCD.SetSku", "PCD.Get8", "PCD.Get16", "PCD.Get32", "PCD.Get64", "PCD.GetPtr", "PCD.GetBool", "PCD.GetSize",
    "PCD.Get8Ex", "PCD.Get16Ex", "PCD.Get32Ex", "PCD.Get64Ex", "PCD.GetPtrEx", "PCD.GetBoolEx", "PCD.GetSizeEx",
    "PCD.Set8", "PCD.Set16", "PCD.Set32", "PCD.Set64", "PCD.SetPtr", "PCD.SetBool", "PCD.Set8Ex", "PCD.Set16Ex",
    "PCD.Set32Ex", "PCD.Set64Ex", "PCD.SetPtrEx", "PCD.SetBoolEx", "PCD.CallbackOnSet", "PCD.CancelCallback",
    "PCD.GetNextToken", "PCD.GetNextTokenSpace", "EfiPcd.SetSku", "EfiPcd.Get8", "EfiPcd.Get16", "EfiPcd.Get32",
    "EfiPcd.Get64", "EfiPcd.GetPtr", "EfiPcd.GetBool", "EfiPcd.GetSize", "EfiPcd.Set8", "EfiPcd.Set16", "EfiPcd.Set32",
    "EfiPcd.Set64", "EfiPcd.SetPtr", "EfiPcd.SetBool", "EfiPcd.CallbackOnSet", "EfiPcd.CancelCallback",
    "EfiPcd.GetNextToken", "EfiPcd.GetNextTokenSpace",
    // HII
    "HII.NewPackageList", "HII.RemovePackageList", "HII.UpdatePackageList", "HII.ListPackageLists",
    "HII.ExportPackageLists", "HII.RegisterPackageNotify", "HII.UnregisterPackageNotify", "HII.FindKeyboardLayouts",
    "HII.GetKeyboardLayout", "HII.SetKeyboardLayout", "HII.GetPackageListHandle", "HII.NewString", "HII.GetString",
    "HII.SetString", "HII.GetLanguages", "HII.GetSecondaryLanguages",
    // volumes and files
    "SFS.OpenVolume", "File.Open", "File.Close", "File.Delete", "File.Read", "File.Write", "File.GetPosition",
    "File.SetPosition", "File.GetInfo", "File.SetInfo", "File.Flush",
    // SMM
    "SmmBase2.InSmm", "SmmBase2.GetSmstLocation", "SMM.Communicate", "SMI", "SMM.SmmInstallConfigurationTable",
    "SMM.SmmAllocatePool", "SMM.SmmFreePool", "SMM.SmmAllocatePages", "SMM.SmmFreePages", "SMM.SmmStartupThisAp",
    "SMM.SmmInstallProtocolInterface", "SMM.SmmUninstallProtocolInterface", "SMM.SmmHandleProtocol",
    "SMM.SmmRegisterProtocolNotify", "SMM.SmmLocateHandle", "SMM.SmmLocateProtocol", "SMM.SmiManage",
    "SMM.SmiHandlerRegister", "SMM.SmiHandlerUnRegister"};

bool Number(const std::string &Text, unsigned &Into) {
  if (Text.empty() || Text.size() > 9 || Text.find_first_not_of("0123456789") != std::string::npos) return false;
  Into = static_cast<unsigned>(std::stoul(Text));
  return true;
}

// Words in lines of at most 100 characters, each line indented by two.
// Appends one piece at a time: "x" + string trips g++ 12's false -Wrestrict
// at -O3.
void AppendWords(std::string &Text, const std::vector<std::string_view> &Words) {
  size_t Width = 0;
  for (std::string_view W : Words) {
    if (Width != 0 && Width + 1 + W.size() > 100) {
      Text += '\n';
      Width = 0;
    }
    Text += Width == 0 ? "  " : " ";
    Text.append(W);
    Width += (Width == 0 ? 2 : 1) + W.size();
  }
  Text += '\n';
}

}  // namespace

const std::vector<std::string_view> &KnownServices() {
  static const std::vector<std::string_view> List(std::begin(kServices), std::end(kServices));
  return List;
}

bool IsKnownService(std::string_view Name) {
  return std::find(std::begin(kServices), std::end(kServices), Name) != std::end(kServices);
}

std::optional<FaultSpec> ParseFault(const std::string &Spec, std::string &Error) {
  FaultSpec F;
  F.Text = Spec;
  const std::string Shown = Printable(Spec);
  auto Status = [&](const std::string &Name) {
    auto S = StatusFromName(Name);
    if (!S) {
      Error = "--fault " + Shown + ": \"" + Printable(Name) +
              "\" is not a status name such as EFI_DEVICE_ERROR (--fault help lists them)";
    }
    return S;
  };
  if (Spec == "pm-timer:stop" || Spec == "spi:hang") {
    F.Kind = FaultSpec::Hardware;
    F.Device = Spec == "spi:hang" ? HardwareFault::SpiNeverIdle : HardwareFault::PmTimerStops;
    return F;
  }
  if (Spec.rfind("alloc:", 0) == 0) {
    F.Kind = FaultSpec::Allocation;
    std::string Rest = Spec.substr(6);
    const size_t Eq = Rest.find('=');
    if (Eq != std::string::npos) {
      auto S = Status(Rest.substr(Eq + 1));
      if (!S) return std::nullopt;
      F.Status = *S;
      Rest = Rest.substr(0, Eq);
    }
    if (!Number(Rest, F.Nth) || F.Nth == 0) {
      Error = "--fault " + Shown + ": alloc:N needs N from 1 up (1 is the entry's first allocation)";
      return std::nullopt;
    }
    return F;
  }
  if (Spec.rfind("service:", 0) == 0) {
    F.Kind = FaultSpec::Service;
    std::vector<std::string> Parts;
    std::stringstream In(Spec.substr(8));
    for (std::string Part; std::getline(In, Part, ':');) Parts.push_back(Part);
    const size_t Eq = Parts.empty() ? std::string::npos : Parts[0].find('=');
    if (Eq == std::string::npos || Eq == 0) {
      Error = "--fault " + Shown + ": service:NAME=STATUS, such as service:LocateHandleBuffer=EFI_DEVICE_ERROR";
      return std::nullopt;
    }
    F.ServiceName = Parts[0].substr(0, Eq);
    if (!IsKnownService(F.ServiceName)) {
      Error = "--fault " + Shown + ": \"" + Printable(F.ServiceName) +
              "\" is no service of the simulated firmware (--fault help lists them)";
      return std::nullopt;
    }
    auto S = Status(Parts[0].substr(Eq + 1));
    if (!S) return std::nullopt;
    F.Status = *S;
    for (size_t I = 1; I < Parts.size(); I++) {
      const std::string &P = Parts[I];
      if (P.rfind("after=", 0) == 0 && Number(P.substr(6), F.After)) continue;
      if (P == "count=always") {
        F.Count = sim::Firmware::kAlways;
        continue;
      }
      if (P.rfind("count=", 0) == 0 && Number(P.substr(6), F.Count) && F.Count > 0) continue;
      Error = "--fault " + Shown + ": \"" + Printable(P) + "\" is neither after=K nor count=C|always";
      return std::nullopt;
    }
    return F;
  }
  Error = "--fault " + Shown +
          ": unknown fault; one of alloc:N[=STATUS], service:NAME=STATUS[:after=K][:count=C|always], "
          "pm-timer:stop, spi:hang (--fault help)";
  return std::nullopt;
}

std::string FaultHelp() {
  std::string Text =
      "Faults (--fault SPEC, repeatable):\n"
      "  alloc:N[=STATUS]        the Nth AllocatePool/AllocatePages from the image entry on fails with STATUS\n"
      "                          (EFI_OUT_OF_RESOURCES when not given); N from 1\n"
      "  service:NAME=STATUS[:after=K][:count=C|always]\n"
      "                          calls of the service NAME answer STATUS without running: the first K calls\n"
      "                          run, then C calls fail (1 when not given; always: every later call)\n"
      "  pm-timer:stop           the ACPI PM timer stops counting\n"
      "  spi:hang                the SPI controller's SCIP never clears\n"
      "A call fault that never fired is named on the result line.\n"
      "\nServices (NAME):\n";
  std::vector<std::string_view> Statuses;
  const std::vector<std::string> StatusList = StatusNames();
  for (const std::string &S : StatusList) Statuses.push_back(S);
  AppendWords(Text, KnownServices());
  Text += "\nStatuses (STATUS):\n";
  AppendWords(Text, Statuses);
  return Text;
}

}  // namespace boardsim
