/*
 * Collects memory writes made through the protocol into a boot script table in firmware memory and
 * finally hands the table, and a pointer to it, to the lock box handler. The constructor allocates
 * the pages and writes the header, Write checks its arguments and appends entries at mLength, and
 * SaveToLockBox closes the table and fills in its length. The static protocol members get back to
 * their object through the Self pointer kept beside the protocol. When the allocation fails
 * mTableBase stays 0: valid writes then answer EFI_OUT_OF_RESOURCES and the save does nothing.
 */
#include "sim/services/s3_save_state.h"

#include <cstring>
#include <sstream>

#include "bootscript/boot_script.h"
#include "bootscript/boot_script_format.h"
#include "bootscript/lock_box.h"

namespace sim {
namespace {
constexpr EFI_GUID kTableBox = BOOT_SCRIPT_TABLE_BOX_GUID;
constexpr EFI_GUID kBaseBox = BOOT_SCRIPT_BASE_BOX_GUID;
// Room for this entry is held back on each append, so closing the table cannot run out of space.
constexpr uint32_t kTerminate = sizeof(BOOT_SCRIPT_TERMINATE);

std::string Hex(uint64_t V) {
  std::ostringstream S;
  S << "0x" << std::hex << std::uppercase << V;
  return S.str();
}

void Send(LockBoxHandler &Handler, void *Parameters, uint64_t Size) {
  // The platform saves before the lock, as its own end of DXE does.
  Handler.Handle(static_cast<uint8_t *>(Parameters), Size);
}

// Takes two commands: the save creates the box, then the attribute command marks it by GUID, so
// the order matters. The table box and the base box are both marked in place.
void SaveBox(LockBoxHandler &Handler, const EFI_GUID &Guid, uint64_t Buffer, uint64_t Length) {
  LOCK_BOX_SAVE_PARAMETERS Save{};
  Save.Header = {LOCK_BOX_COMMAND_SAVE, sizeof(Save), LOCK_BOX_STATUS_NOT_ANSWERED};
  Save.Guid = Guid;
  Save.Buffer = Buffer;
  Save.Length = Length;
  Send(Handler, &Save, sizeof(Save));
  LOCK_BOX_ATTRIBUTES_PARAMETERS Attributes{};
  Attributes.Header = {LOCK_BOX_COMMAND_SET_ATTRIBUTES, sizeof(Attributes), LOCK_BOX_STATUS_NOT_ANSWERED};
  Attributes.Guid = Guid;
  Attributes.Attributes = LOCK_BOX_ATTRIBUTE_IN_PLACE;
  Send(Handler, &Attributes, sizeof(Attributes));
}
}  // namespace

PlatformBootScript::PlatformBootScript(Firmware &Fw, uint32_t Pages) : mFw(Fw), mPages(Pages) {
  mFw.RegisterGuidName(gEfiS3SaveStateProtocolGuid, "S3SaveState");
  mInterface.Protocol = {Write, Insert, Label, Compare};
  mInterface.Self = this;
  // The resume code reads the table before paging is set up above 4 GiB.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFF;
  // One page more than the table may use: with mPages 2, the table has the first two and the third
  // holds the table's address.
  if (!EFI_ERROR(mFw.BootServices()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, mPages + 1, &Address))) {
    mTableBase = Address;
    BOOT_SCRIPT_TABLE_HEADER Header{};
    Header.OpCode = BOOT_SCRIPT_TABLE_HEADER_OPCODE;
    Header.Length = sizeof(Header);
    // TableLength is still zero here and stays so until SaveToLockBox; Replay would refuse such a
    // table as too short.
    std::memcpy(Table(), &Header, sizeof(Header));
    mLength = sizeof(Header);
  }
}

PlatformBootScript::~PlatformBootScript() {
  // The firmware may have been destroyed first, and mFw must not be used then.
  if (mHandle != nullptr && FirmwareAlive()) {
    mFw.BootServices()->UninstallProtocolInterface(mHandle, FirmwareGuid(gEfiS3SaveStateProtocolGuid),
                                                   &mInterface.Protocol);
  }
}

EFI_STATUS PlatformBootScript::Install() {
  // A handle that is set means the protocol is installed; installing again would add it to the
  // same handle twice.
  if (mHandle != nullptr) return EFI_ALREADY_STARTED;
  return mFw.BootServices()->InstallProtocolInterface(&mHandle, FirmwareGuid(gEfiS3SaveStateProtocolGuid),
                                                      EFI_NATIVE_INTERFACE, &mInterface.Protocol);
}

PlatformBootScript &PlatformBootScript::From(const EFI_S3_SAVE_STATE_PROTOCOL *This) {
  // The cast holds only while Protocol is the first member of Interface, so that both have the
  // same address.
  return *reinterpret_cast<const Interface *>(This)->Self;
}

EFI_STATUS PlatformBootScript::AppendMemWrite(uint32_t Width, uint64_t Address, uint64_t Count, const void *Buffer) {
  // This also bounds the shift below: Width 3 gives the largest unit, 8 bytes.
  if (Width > EfiBootScriptWidthUint64) return EFI_INVALID_PARAMETER;
  const uint64_t Unit = 1ull << Width;
  // Count is tested alone first because the product could wrap: 2^61 units of 8 bytes would come
  // out as 0.
  if (Count > BOOT_SCRIPT_MAX_ENTRY_DATA || Unit * Count > BOOT_SCRIPT_MAX_ENTRY_DATA) return EFI_INVALID_PARAMETER;
  if (Count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t Size = static_cast<uint32_t>(sizeof(BOOT_SCRIPT_MEM_WRITE) + Unit * Count);
  // The last page holds the base the base box keeps.
  const uint64_t Capacity = static_cast<uint64_t>(mPages) * BOOT_SCRIPT_PAGE_SIZE;
  // The length is checked with the terminate entry included, and nothing has been written yet when
  // the append is refused.
  if (mTableBase == 0 || mLength + Size + kTerminate > Capacity) return EFI_OUT_OF_RESOURCES;
  // The entry length is stored in eight bits, so BOOT_SCRIPT_MAX_ENTRY_DATA must keep head and
  // data together at 255 bytes or less.
  BOOT_SCRIPT_MEM_WRITE Head{EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, static_cast<UINT8>(Size), Width,
                             static_cast<UINT32>(Count), Address};
  std::memcpy(Table() + mLength, &Head, sizeof(Head));
  const auto *Data = static_cast<const uint8_t *>(Buffer);
  // A Count of zero is accepted even with a null Buffer and gives an entry without data.
  if (Count != 0) std::memcpy(Table() + mLength + sizeof(Head), Data, Unit * Count);
  mLength += Size;
  // Entries keeps its own copy of the data, so it still shows what was asked for if the table in
  // memory is changed.
  mEntries.push_back(
      {Width, Address, Count, Count != 0 ? std::vector<uint8_t>(Data, Data + Unit * Count) : std::vector<uint8_t>{}});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformBootScript::Write(const EFI_S3_SAVE_STATE_PROTOCOL *This, UINTN OpCode, ...) {
  ServiceCall Call("S3SaveState.Write", TPL_NOTIFY, "opcode " + Hex(OpCode));
  if (Call.Refused()) return Call.Status();
  if (This == nullptr) return Call.End(EFI_INVALID_PARAMETER);
  PlatformBootScript &Self = From(This);
  if (OpCode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
    // Recorded before the refusal, so a caller can find out through Unsupported what a driver
    // tried to use.
    Self.mUnsupported.push_back("Write opcode " + Hex(OpCode));
    return Call.End(EFI_UNSUPPORTED);
  }
  // The arguments as the firmware's calling convention passes them: each in
  // a 64-bit slot; the width is the 32-bit enum.
  EFI_VA_LIST Args;
  EFI_VA_START(Args, OpCode);
  // The slot is read at full width and then cut to 32 bits; its upper half is ignored. The four
  // reads must stay in this order, which is the order of the caller's arguments.
  const auto Width = static_cast<uint32_t>(EFI_VA_ARG(Args, UINTN));
  const UINT64 Address = EFI_VA_ARG(Args, UINT64);
  const UINTN Count = EFI_VA_ARG(Args, UINTN);
  const VOID *Buffer = EFI_VA_ARG(Args, VOID *);
  EFI_VA_END(Args);
  Call.AppendArgs(" width " + std::to_string(Width) + " at " + Hex(Address) + " count " + std::to_string(Count));
  return Call.End(Self.AppendMemWrite(Width, Address, Count, Buffer));
}

EFI_STATUS EFIAPI PlatformBootScript::Insert(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN,
                                             EFI_S3_BOOT_SCRIPT_POSITION *, UINTN OpCode, ...) {
  ServiceCall Call("S3SaveState.Insert", TPL_NOTIFY, "opcode " + Hex(OpCode));
  if (Call.Refused()) return Call.Status();
  // A null This has no object to record in, so only the service call log shows it. The variable
  // arguments are not read.
  if (This != nullptr) From(This).mUnsupported.push_back("Insert");
  return Call.End(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI PlatformBootScript::Label(const EFI_S3_SAVE_STATE_PROTOCOL *This, BOOLEAN, BOOLEAN,
                                            EFI_S3_BOOT_SCRIPT_POSITION *, const CHAR8 *) {
  ServiceCall Call("S3SaveState.Label", TPL_NOTIFY, "");
  if (Call.Refused()) return Call.Status();
  if (This != nullptr) From(This).mUnsupported.push_back("Label");
  return Call.End(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI PlatformBootScript::Compare(const EFI_S3_SAVE_STATE_PROTOCOL *This, EFI_S3_BOOT_SCRIPT_POSITION,
                                              EFI_S3_BOOT_SCRIPT_POSITION, UINTN *) {
  ServiceCall Call("S3SaveState.Compare", TPL_NOTIFY, "");
  if (Call.Refused()) return Call.Status();
  if (This != nullptr) From(This).mUnsupported.push_back("Compare");
  return Call.End(EFI_UNSUPPORTED);
}

void PlatformBootScript::SaveToLockBox(LockBoxHandler &Handler) {
  if (mTableBase == 0) return;
  BOOT_SCRIPT_TERMINATE Terminate{BOOT_SCRIPT_TERMINATE_OPCODE, kTerminate};
  // mLength is not advanced, so a later append overwrites this entry in memory while the box keeps
  // the closed table.
  std::memcpy(Table() + mLength, &Terminate, sizeof(Terminate));
  const uint32_t Total = mLength + kTerminate;
  // Only the length field is patched; the rest of the header stands since the constructor.
  std::memcpy(Table() + offsetof(BOOT_SCRIPT_TABLE_HEADER, TableLength), &Total, sizeof(Total));
  const uint64_t BaseAt = mTableBase + static_cast<uint64_t>(mPages) * BOOT_SCRIPT_PAGE_SIZE;
  // The base box needs a buffer that holds the address, and it lies outside the table's capacity
  // so that entries cannot overwrite it.
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(BaseAt)), &mTableBase, sizeof(mTableBase));
  // Total covers the header, the entries and the terminate entry, the same span that Replay walks.
  SaveBox(Handler, kTableBox, mTableBase, Total);
  // Eight bytes, the exact size S3Platform::Resume insists on.
  SaveBox(Handler, kBaseBox, BaseAt, sizeof(mTableBase));
}

}  // namespace sim
