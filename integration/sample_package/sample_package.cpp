// The sample update package: an EFI application that reports the load
// options it was started with, on ConOut and in a record the harness reads,
// and returns a status of its own.
#include "integration/common/efi_app.h"
#include "integration/common/package_report.h"

namespace {
constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID kReportGuid = SAMPLE_PACKAGE_REPORT_PROTOCOL_GUID;

VOID RecordFilePath(SAMPLE_PACKAGE_REPORT *Report, const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (Node == nullptr) {
    return;
  }
  Report->FilePathType = Node->Type;
  Report->FilePathSubType = Node->SubType;
  Report->FilePathLength = (UINT16)(Node->Length[0] | (Node->Length[1] << 8));
  if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_FILEPATH_DP || Report->FilePathLength < 6) {
    return;
  }
  // The name is byte-packed after the 4-byte header and need not be aligned.
  UINTN Chars = (Report->FilePathLength - 4) / 2;
  if (Chars > REPORT_PATH_NAME_CHARS - 1) {
    Chars = REPORT_PATH_NAME_CHARS - 1;
  }
  CopyBytes(Report->FilePathName, (const UINT8 *)Node + 4, Chars * 2);
  Report->FilePathName[Chars] = 0;
}

#ifdef SAMPLE_PACKAGE_PADDING_BYTES
// Makes the file longer without changing what the package does; the volatile
// read keeps the linker from dropping it.
constinit const UINT8 mPadding[SAMPLE_PACKAGE_PADDING_BYTES] = {0x5A};
#endif
}  // namespace

extern "C" EFI_STATUS EFIAPI SamplePackageMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  AppInit(ImageHandle, SystemTable);
  EFI_TPL EntryTpl = CurrentTpl();
#ifdef SAMPLE_PACKAGE_PADDING_BYTES
  if (*(volatile const UINT8 *)&mPadding[0] != 0x5A) {
    return EFI_LOAD_ERROR;
  }
#endif

  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = mAppBootServices->HandleProtocol(ImageHandle, (EFI_GUID *)&kLoadedImageGuid, (VOID **)&Image);
  if (EFI_ERROR(Status)) {
    TEXT_LINE().Text("sample package: no loaded image (").Status(Status).Text(")").Print();
    return Status;
  }

  SAMPLE_PACKAGE_REPORT *Report = nullptr;
  Status = mAppBootServices->AllocatePool(EfiBootServicesData, sizeof(*Report), (VOID **)&Report);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  FillBytes(Report, 0, sizeof(*Report));
  Report->Signature = SAMPLE_PACKAGE_REPORT_SIGNATURE;
  Report->EntryTpl = EntryTpl;
  Report->ParentHandle = Image->ParentHandle;
  Report->DeviceHandle = Image->DeviceHandle;
  Report->LoadOptionsSize = Image->LoadOptionsSize;
  Report->LoadOptionsPresent = Image->LoadOptions != nullptr ? TRUE : FALSE;
  if (Image->LoadOptions != nullptr) {
    UINTN Copied = Image->LoadOptionsSize < REPORT_OPTIONS_BYTES ? Image->LoadOptionsSize : REPORT_OPTIONS_BYTES;
    CopyBytes(Report->Options, Image->LoadOptions, Copied);
    Report->OptionsCopied = (UINT32)Copied;
  }
  RecordFilePath(Report, Image->FilePath);

  // The options as text: the characters up to the first NUL within the size.
  TEXT_LINE Line;
  Line.Text("sample package: LoadOptionsSize ").Dec(Report->LoadOptionsSize).Text(" options \"");
  CHAR16 Text[REPORT_OPTIONS_BYTES / 2 + 1];
  UINTN Chars = Report->OptionsCopied / 2;
  CopyBytes(Text, Report->Options, Chars * 2);
  Text[Chars] = 0;
  Line.Text16(Text, Chars).Text("\"").Print();

  EFI_HANDLE ReportHandle = nullptr;
  Status =
      mAppBootServices->InstallProtocolInterface(&ReportHandle, (EFI_GUID *)&kReportGuid, EFI_NATIVE_INTERFACE, Report);
  if (EFI_ERROR(Status)) {
    mAppBootServices->FreePool(Report);
    return Status;
  }
  return SAMPLE_PACKAGE_EXIT_STATUS;
}
