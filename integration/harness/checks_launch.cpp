// LaunchPackage on real firmware: through the vendor-marked volume, the
// command line the package sees, the file left on the FAT volume, the marker
// handles, the refusals, and the path without a qualifying volume.
#include "integration/harness/harness.h"
#include "integration/harness/volume_files.h"

namespace {
constexpr EFI_GUID kMarkerGuid = UPDATE_LAUNCH_MARKER_PROTOCOL_GUID;
constexpr EFI_GUID kReportGuid = SAMPLE_PACKAGE_REPORT_PROTOCOL_GUID;
constexpr EFI_GUID kVendorGuid = UPDATE_VOLUME_VENDOR_GUID;
constexpr const CHAR16 *kPackageOnVolume = UPDATE_PACKAGE_FILE_NAME_TEXT;
constexpr const CHAR16 *kMainOptions = u"/flash /verify -id=0x1234";
constexpr UINTN kTailBytes = 64;

// Options of Length characters, printable and not all alike.
VOID MakeOptions(CHAR16 *Options, UINTN Length) {
  // Options needs room for Length + 1 characters, since the terminator lands at index Length. The
  // letters repeat every 26 (index 25 is 'z', index 26 is 'a' again), so a copy shifted by one
  // character compares unequal.
  for (UINTN Index = 0; Index < Length; Index++) {
    Options[Index] = (CHAR16)(u'a' + Index % 26);
  }
  Options[Length] = 0;
}

// Moves the record of the package's run into Result, uninstalls it and frees
// it. More than one record means more than one run.
VOID CollectReport(LAUNCH_RESULT &Result) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // With no record installed the lookup fails and Result stays as LaunchBytes zeroed it: no report
  // and a count of 0.
  if (EFI_ERROR(
          mAppBootServices->LocateHandleBuffer(ByProtocol, (EFI_GUID *)&kReportGuid, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    SAMPLE_PACKAGE_REPORT *Report = nullptr;
    if (EFI_ERROR(mAppBootServices->HandleProtocol(Handles[Index], (EFI_GUID *)&kReportGuid, (VOID **)&Report))) {
      continue;
    }
    // The content comes from the first handle and needs the right signature, but the count below
    // rises for each record that can be opened. A first record with a wrong signature therefore
    // leaves Reports at 1 and HaveReport FALSE, which ExpectPackageRan rejects.
    if (Index == 0 && Report->Signature == SAMPLE_PACKAGE_REPORT_SIGNATURE) {
      CopyBytes(&Result.Report, Report, sizeof(*Report));
      Result.HaveReport = TRUE;
    }
    Result.Reports++;
    // Removing the record keeps it from being counted again after the next launch. The interface
    // goes before its memory, so no handle is left pointing at freed pool.
    mAppBootServices->UninstallProtocolInterface(Handles[Index], (EFI_GUID *)&kReportGuid, Report);
    mAppBootServices->FreePool(Report);
  }
  mAppBootServices->FreePool(Handles);
}

EFI_STATUS Launch(HARNESS &H, const CHAR16 *Options, LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  return LaunchBytes(H, H.Package, H.PackageSize, Options, Result, Why);
}

// The buffer of a call the service refused is still the caller's: freeing it
// must succeed exactly once.
EFI_STATUS FreeCallersBuffer(LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  // Call this after a refusal and not otherwise: once a call is accepted, the buffer is no longer
  // the harness's to free.
  EFI_STATUS Status = mAppBootServices->FreePool(Result.Buffer);
  Result.Buffer = nullptr;
  if (EFI_ERROR(Status)) {
    Why.Text("FreePool of the caller's buffer failed");
  }
  return Status;
}

EFI_STATUS ExpectPackageRan(const LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  if (Result.Status != SAMPLE_PACKAGE_EXIT_STATUS) {
    Why.Text("LaunchPackage returned ").Status(Result.Status);
    // A wrong status that is not an error becomes EFI_PROTOCOL_ERROR, because returning it
    // unchanged would make the check look passed.
    return EFI_ERROR(Result.Status) ? Result.Status : EFI_PROTOCOL_ERROR;
  }
  if (!Result.HaveReport || Result.Reports != 1) {
    Why.Text("package left ").Dec(Result.Reports).Text(" reports");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// The package saw "biosupdatepkg.efi " + Options with its terminator, and a
// LoadOptionsSize of exactly those bytes.
EFI_STATUS ExpectCommandLine(const LAUNCH_RESULT &Result, const CHAR16 *Options, TEXT_LINE &Why) {
  // The extra element leaves room for the terminator at the longest length the test below lets
  // through.
  CHAR16 Expected[COMMAND_LINE_CHARS + 1];
  const CHAR16 *Prefix = u"biosupdatepkg.efi ";
  UINTN Prefixed = Str16Length(Prefix);
  UINTN OptionChars = Str16Length(Options);
  if (Prefixed + OptionChars >= COMMAND_LINE_CHARS + 1) {
    Why.Text("expected command line too long");
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyBytes(Expected, Prefix, Prefixed * 2);
  CopyBytes(Expected + Prefixed, Options, (OptionChars + 1) * 2);
  // The prefix has 18 characters, so the 25 characters of kMainOptions give (18 + 25) * 2 + 2 = 88
  // bytes.
  UINTN ExpectedBytes = (Prefixed + OptionChars) * 2 + 2;
  const SAMPLE_PACKAGE_REPORT &Report = Result.Report;
  if (!Report.LoadOptionsPresent || Report.LoadOptionsSize != ExpectedBytes) {
    Why.Text("LoadOptionsSize ").Dec(Report.LoadOptionsSize).Text(", expected ").Dec(ExpectedBytes);
    return EFI_BAD_BUFFER_SIZE;
  }
  // LoadOptionsSize is what the package was told, OptionsCopied what it stored in its report. Both
  // must be the full length before the bytes are compared.
  if (Report.OptionsCopied != ExpectedBytes || !BytesEqual(Report.Options, Expected, ExpectedBytes)) {
    // Sized for a full options area plus a terminator, because the copied bytes need not end in
    // one.
    CHAR16 Seen[REPORT_OPTIONS_BYTES / 2 + 1];
    UINTN Chars = Report.OptionsCopied / 2;
    CopyBytes(Seen, Report.Options, Chars * 2);
    Seen[Chars] = 0;
    Why.Text("command line \"").Text16(Seen, 80).Text("\"");
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ExpectOneMarker(const LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  // MarkersAdded is an unsigned difference, so a launch that lost a marker wraps to a huge number
  // and fails here too.
  if (Result.MarkersAdded != 1) {
    Why.Text("call added ").Dec(Result.MarkersAdded).Text(" marker handles");
    return EFI_PROTOCOL_ERROR;
  }
  return EFI_SUCCESS;
}

// The file on the volume: the package's bytes, then Tail (if any).
EFI_STATUS ExpectFile(HARNESS &H, const UINT8 *Tail, UINTN TailBytes, TEXT_LINE &Why) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadWholeFile(H.BootVolume, kPackageOnVolume, &Data, &Size);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot read biosupdatepkg.efi back");
    return Status;
  }
  // The length is compared first, since the byte compares below reach up to PackageSize +
  // TailBytes in Data. With a package of 1000 bytes and a tail of 64, the file must have 1064
  // bytes and the tail is read from offset 1000.
  if (Size != H.PackageSize + TailBytes) {
    Why.Text("file has ").Dec(Size).Text(" bytes, expected ").Dec(H.PackageSize + TailBytes);
    Status = EFI_BAD_BUFFER_SIZE;
  } else if (!BytesEqual(Data, H.Package, H.PackageSize)) {
    Why.Text("file bytes differ from the package's");
    Status = EFI_COMPROMISED_DATA;
  } else if (TailBytes != 0 && !BytesEqual(Data + H.PackageSize, Tail, TailBytes)) {
    Why.Text("the earlier file's tail changed");
    Status = EFI_COMPROMISED_DATA;
  }
  mAppBootServices->FreePool(Data);
  return Status;
}

// Runs one launch that must reach the package; checks status, report and
// marker, and the command line for Options.
EFI_STATUS LaunchExpectingRun(HARNESS &H, const CHAR16 *Options, LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  EFI_STATUS Status = Launch(H, Options, Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The order matters: ExpectCommandLine reads the copied report, which is known to be filled once
  // ExpectPackageRan has passed.
  Status = ExpectPackageRan(Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = ExpectOneMarker(Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ExpectCommandLine(Result, Options, Why);
}

EFI_STATUS NeedMainLaunch(HARNESS &H, TEXT_LINE &Why) {
  // MainMade says that the call was made, not that it went well, so checks that read the report
  // test HaveReport as well.
  if (!H.MainMade) {
    Why.Text("the first launch was not made");
    return EFI_NOT_STARTED;
  }
  return EFI_SUCCESS;
}
}  // namespace

// EFI_SUCCESS means that the call was made and recorded. What LaunchPackage itself answered is in
// Result.Status, so callers have to look at both.
EFI_STATUS LaunchBytes(HARNESS &H, const UINT8 *Package, UINTN PackageSize, const CHAR16 *Options,
                       LAUNCH_RESULT &Result, TEXT_LINE &Why) {
  FillBytes(&Result, 0, sizeof(Result));
  if (H.Launch == nullptr || Package == nullptr) {
    Why.Text("no driver instance or no package");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = mAppBootServices->AllocatePool(EfiBootServicesData, PackageSize, &Result.Buffer);
  if (EFI_ERROR(Status)) {
    Why.Text("no pool for the package buffer");
    return Status;
  }
  // The service gets a pool copy because it keeps the buffer unless it refuses the call. The
  // caller's Package stays untouched, which lets H.Package be launched again in later checks.
  CopyBytes(Result.Buffer, Package, PackageSize);
  UINTN MarkersBefore = CountHandles(&kMarkerGuid);
  Result.Status = H.Launch->LaunchPackage(Result.Buffer, PackageSize, (CHAR16 *)Options);
  // The TPL is noted before it is lowered, since CheckLaunchStatus compares it with
  // LAUNCH_RETURN_TPL. The handle and pool calls that follow then run at TPL_APPLICATION again.
  Result.ReturnTpl = CurrentTpl();
  if (Result.ReturnTpl > TPL_APPLICATION) {
    mAppBootServices->RestoreTPL(TPL_APPLICATION);
  }
  Result.MarkersAdded = CountHandles(&kMarkerGuid) - MarkersBefore;
  CollectReport(Result);
  return EFI_SUCCESS;
}

// Rests on [volume.vendor-node] in docs/ovmf-facts.md.
EFI_STATUS CheckVendorVolume(HARNESS &H, TEXT_LINE &Why) {
  if (H.BootVolume == nullptr) {
    Why.Text("no boot volume");
    return EFI_NOT_STARTED;
  }
  EFI_STATUS Status = PublishVendorVolume(H.BootVolume, &kVendorGuid, &H.VendorVolume);
  if (EFI_ERROR(Status)) {
    // Cleared so that later checks see no vendor volume instead of a handle from a failed install.
    H.VendorVolume = nullptr;
    Why.Text("installing the volume's protocols failed");
  }
  return Status;
}

EFI_STATUS CheckLaunchStatus(HARNESS &H, TEXT_LINE &Why) {
  if (H.VendorVolume == nullptr) {
    Why.Text("no vendor volume");
    return EFI_NOT_STARTED;
  }
  // The count itself does not matter, but it has to move during the launch, which shows that this
  // volume was opened by the call.
  UINTN OpensBefore = VendorVolumeOpenCount();
  EFI_STATUS Status = Launch(H, kMainOptions, H.Main, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Set before the result is judged, so a wrong status or TPL here does not keep the later checks
  // from examining the same launch.
  H.MainMade = TRUE;
  Status = ExpectPackageRan(H.Main, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (H.Main.ReturnTpl != LAUNCH_RETURN_TPL) {
    Why.Text("returned at TPL ").Dec(H.Main.ReturnTpl);
    return EFI_PROTOCOL_ERROR;
  }
  if (VendorVolumeOpenCount() == OpensBefore) {
    Why.Text("the vendor volume was never opened");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckLaunchCommandLine(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedMainLaunch(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Without this test a zeroed report would show up as a wrong LoadOptionsSize and hide the real
  // cause.
  if (!H.Main.HaveReport) {
    Why.Text("the package did not run");
    return EFI_NOT_FOUND;
  }
  return ExpectCommandLine(H.Main, kMainOptions, Why);
}

EFI_STATUS CheckLaunchImage(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedMainLaunch(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const SAMPLE_PACKAGE_REPORT &Report = H.Main.Report;
  if (!H.Main.HaveReport) {
    Why.Text("the package did not run");
    return EFI_NOT_FOUND;
  }
  // The report holds what the package read from its own loaded image. The driver has to be the
  // parent, and the device has to be the vendor volume's handle.
  if (Report.ParentHandle != H.Driver) {
    Why.Text("parent image is not the driver");
    return EFI_PROTOCOL_ERROR;
  }
  if (Report.DeviceHandle != H.VendorVolume) {
    Why.Text("device handle is not the vendor volume");
    return EFI_PROTOCOL_ERROR;
  }
  if (Report.EntryTpl != TPL_APPLICATION) {
    Why.Text("package ran at TPL ").Dec(Report.EntryTpl);
    return EFI_PROTOCOL_ERROR;
  }
  // The driver rewrites the name of the image's file-path node to "\".
  if (Report.FilePathType != MEDIA_DEVICE_PATH || Report.FilePathSubType != MEDIA_FILEPATH_DP ||
      Report.FilePathName[0] != u'\\' || Report.FilePathName[1] != 0) {
    Why.Text("image file path reads \"").Text16(Report.FilePathName, REPORT_PATH_NAME_CHARS).Text("\"");
    return EFI_COMPROMISED_DATA;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckLaunchFile(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedMainLaunch(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Looks at the file as the latest launch left it, so this has to run before another check
  // changes biosupdatepkg.efi.
  return ExpectFile(H, nullptr, 0, Why);
}

EFI_STATUS CheckLaunchMarker(HARNESS &H, TEXT_LINE &Why) {
  EFI_STATUS Status = NeedMainLaunch(H, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ExpectOneMarker(H.Main, Why);
}

EFI_STATUS CheckEmptyOptions(HARNESS &H, TEXT_LINE &Why) {
  LAUNCH_RESULT Result;
  EFI_STATUS Status = LaunchExpectingRun(H, u"", Result, Why);
  // Just the 18 prefix characters and the terminator: (18 + 0) * 2 + 2 = 38. The literal does not
  // depend on the formula in ExpectCommandLine.
  if (!EFI_ERROR(Status) && Result.Report.LoadOptionsSize != 38) {
    Why.Text("LoadOptionsSize ").Dec(Result.Report.LoadOptionsSize);
    return EFI_BAD_BUFFER_SIZE;
  }
  return Status;
}

EFI_STATUS CheckLongestOptions(HARNESS &H, TEXT_LINE &Why) {
  CHAR16 Options[MAX_OPTIONS_CHARS + 1];
  MakeOptions(Options, MAX_OPTIONS_CHARS);
  LAUNCH_RESULT Result;
  EFI_STATUS Status = LaunchExpectingRun(H, Options, Result, Why);
  // COMMAND_LINE_CHARS includes the terminator, so this holds when 18 prefix characters,
  // MAX_OPTIONS_CHARS and 1 add up to it.
  if (!EFI_ERROR(Status) && Result.Report.LoadOptionsSize != COMMAND_LINE_CHARS * 2) {
    Why.Text("LoadOptionsSize ").Dec(Result.Report.LoadOptionsSize);
    return EFI_BAD_BUFFER_SIZE;
  }
  return Status;
}

// The driver cuts the file to the package after writing it: a tail left
// behind a signed image makes Secure Boot refuse it.
EFI_STATUS CheckFileCutToPackage(HARNESS &H, TEXT_LINE &Why) {
  if (H.Launch == nullptr || H.BootVolume == nullptr) {
    Why.Text("no driver instance");
    return EFI_NOT_STARTED;
  }
  UINT8 Tail[kTailBytes];
  for (UINTN Index = 0; Index < kTailBytes; Index++) {
    Tail[Index] = (UINT8)(0xA5 ^ Index);
  }
  EFI_STATUS Status = WriteFileAt(H.BootVolume, kPackageOnVolume, H.PackageSize, Tail, kTailBytes);
  if (EFI_ERROR(Status)) {
    Why.Text("cannot lengthen biosupdatepkg.efi");
    return Status;
  }
  LAUNCH_RESULT Result;
  Status = LaunchExpectingRun(H, u"tail", Result, Why);
  if (!EFI_ERROR(Status)) {
    Status = ExpectFile(H, nullptr, 0, Why);
  }
  // Back to exactly the package even when the driver left the tail, as the
  // host expects to find it.
  EFI_STATUS CutStatus = SetFileSize(H.BootVolume, kPackageOnVolume, H.PackageSize);
  if (!EFI_ERROR(Status) && EFI_ERROR(CutStatus)) {
    Why.Text("cannot cut the file back");
    Status = CutStatus;
  }
  return Status;
}

EFI_STATUS CheckTooLongOptions(HARNESS &H, TEXT_LINE &Why) {
  // Room for MAX_OPTIONS_CHARS + 1 characters, one above the limit, and the terminator.
  CHAR16 Options[MAX_OPTIONS_CHARS + 2];
  MakeOptions(Options, MAX_OPTIONS_CHARS + 1);
  LAUNCH_RESULT Result;
  EFI_STATUS Status = Launch(H, Options, Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Result.Status != EFI_INVALID_PARAMETER) {
    Why.Text("LaunchPackage returned ").Status(Result.Status);
    // Only a refused call left the buffer with the caller.
    return EFI_ERROR(Result.Status) ? Result.Status : EFI_PROTOCOL_ERROR;
  }
  Status = FreeCallersBuffer(Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The refusal has to come before any side effect: no marker, no run, and below, a file that
  // still equals the package.
  if (Result.MarkersAdded != 0 || Result.Reports != 0) {
    Why.Text("a refused call still acted");
    return EFI_PROTOCOL_ERROR;
  }
  return ExpectFile(H, nullptr, 0, Why);
}

EFI_STATUS CheckNoVolume(HARNESS &H, TEXT_LINE &Why) {
  if (H.VendorVolume != nullptr) {
    EFI_STATUS Status = WithdrawVendorVolume(H.VendorVolume);
    if (EFI_ERROR(Status)) {
      Why.Text("cannot withdraw the vendor volume");
      return Status;
    }
    // Cleared so that checks needing the volume stop early instead of using a withdrawn handle.
    H.VendorVolume = nullptr;
  }
  LAUNCH_RESULT Result;
  EFI_STATUS Status = Launch(H, kMainOptions, Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Result.Status != EFI_NOT_FOUND) {
    Why.Text("LaunchPackage returned ").Status(Result.Status);
    return EFI_ERROR(Result.Status) ? Result.Status : EFI_PROTOCOL_ERROR;
  }
  Status = FreeCallersBuffer(Result, Why);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Result.Reports != 0) {
    Why.Text("the package ran");
    return EFI_PROTOCOL_ERROR;
  }
  // Unlike the call with too-long options, which may add no marker, a call that finds no volume
  // still has to add exactly one.
  return ExpectOneMarker(Result, Why);
}
