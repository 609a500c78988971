// The lock box client against the simulated SMM communication protocol and
// lock box handler.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bootscript/boot_script_internal.h"
#include "bootscript/lock_box.h"
#include "core/driver_globals.h"
#include "sim/services/smm.h"
#include "sim/services/smm_communication.h"

namespace {

// Sends save, update, attribute and restore requests to a simulated lock box handler and checks
// the message bytes, the returned status and the memory touched. The fixture gives each test a
// fresh firmware and message buffer, and the test decides whether to install the communication
// protocol and when to lock. A client call builds its request in the shared message buffer, the
// protocol records it as sent and as answered, and the handler's answer becomes the call's status.
// Some tests call Communicate directly, for messages the client would refuse to build or would not
// place in such memory.
constexpr EFI_GUID kBoxG = EFI_GUID_INIT(0x00112233, 0x4455, 0x6677, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF);

class LockBoxClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer is global and outlives the firmware of the previous test, so it is cleared
    // before a buffer is allocated from the new one.
    mLockBoxMessageBuffer = nullptr;
    StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable());
    ASSERT_EQ(LockBoxBufferInit(), EFI_SUCCESS);
  }
  // Checked after each test, so a fault the simulated firmware recorded fails the test even when
  // every status matched.
  void TearDown() override { EXPECT_TRUE(fw_.Faults().empty()) << fw_.FaultReport(); }

  // Kept out of SetUp so that a test can also run with the protocol absent.
  void Install() { ASSERT_EQ(comm_.Install(), EFI_SUCCESS); }
  // The caller picks the memory type because it decides, once locked, whether a message placed
  // there is delivered.
  uint8_t *Pool(EFI_MEMORY_TYPE type, size_t size, uint8_t fill = 0) {
    VOID *p = nullptr;
    EXPECT_EQ(fw_.BootServices()->AllocatePool(type, size, &p), EFI_SUCCESS);
    std::memset(p, fill, size);
    return static_cast<uint8_t *>(p);
  }
  // Both halves must be locked: the handler then refuses changes to boxes, and the protocol then
  // limits where a message may lie.
  void Lock() {
    handler_.Lock();
    comm_.Lock();
  }

  // The order of these members matters: the handler is built on the RAM of fw_, and comm_ on both,
  // so each must be declared after what it uses.
  sim::Firmware fw_;
  sim::LockBoxHandler handler_{sim::FirmwareRam(fw_)};
  sim::SmmCommunication comm_{fw_, handler_};
};

TEST_F(LockBoxClient, SaveMessageIsByteExact) {
  Install();
  // The status is ignored, as only the bytes sent matter here. The length 0x103 has two different
  // non-zero bytes, which makes its byte order visible as 03 01.
  LockBoxSave(&kBoxG, reinterpret_cast<VOID *>(0x7FF00000), 0x103);
  ASSERT_EQ(comm_.Records().size(), 1u);
  // The 24-byte header is a GUID and the length of what follows. The 48 bytes after it are command
  // and length (8), status (8), box GUID (16), buffer (8) and length (8), 72 in all. The first
  // three GUID fields are little-endian, so 0x00112233 appears as 33 22 11 00, while the last
  // eight bytes keep their order.
  const std::vector<uint8_t> golden = {
      0xBD, 0xFE, 0x3C, 0x2A, 0xE8, 0x27, 0x0A, 0x4D, 0x8B, 0x79, 0xD6, 0x88, 0xC2, 0xA3, 0xE1, 0xC0,  // message GUID
      0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                                                  // 48
      0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,                                                  // save, 48
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,                                                  // not answered
      0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,  // G
      0x00, 0x00, 0xF0, 0x7F, 0x00, 0x00, 0x00, 0x00,                                                  // buffer
      0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};                                                 // length
  EXPECT_EQ(comm_.Records()[0].Sent, golden);
  EXPECT_TRUE(comm_.Records()[0].Delivered);
}

TEST_F(LockBoxClient, MessagesHaveTheirSizesAndComeFromTheAcpiNvsBuffer) {
  Install();
  uint8_t *data = Pool(EfiBootServicesData, 16, 0x5A);
  UINTN length = 16;
  EXPECT_EQ(LockBoxSave(&kBoxG, data, 16), EFI_SUCCESS);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, 0, data, 4), EFI_SUCCESS);  // offset 0 is valid
  EXPECT_EQ(LockBoxRestore(&kBoxG, data, &length), EFI_SUCCESS);
  EXPECT_EQ(LockBoxSetAttributes(&kBoxG, 1), EFI_SUCCESS);
  // Header, command block and box GUID take 24 + 16 + 16 = 56 bytes. Save and restore add two
  // 8-byte fields for 72, update adds three for 80, and set-attributes adds one for 64.
  const size_t sizes[] = {72, 80, 72, 64};
  ASSERT_EQ(comm_.Records().size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const auto &r = comm_.Records()[i];
    EXPECT_EQ(r.Sent.size(), sizes[i]) << i;
    EXPECT_EQ(r.Address, reinterpret_cast<uintptr_t>(mLockBoxMessageBuffer));
  }
  // The buffer must hold the longest message, the 80-byte update, and be of a memory type from
  // which messages are still delivered after the lock.
  bool in_nvs = false;
  for (const auto &a : fw_.LiveAllocations()) {
    in_nvs |=
        a.Address == reinterpret_cast<uintptr_t>(mLockBoxMessageBuffer) && a.Type == EfiACPIMemoryNVS && a.Bytes >= 80;
  }
  EXPECT_TRUE(in_nvs);
  // The handler marks what it handled, as OVMF does; the rest stays as sent.
  for (const auto &r : comm_.Records()) {
    auto expected = r.Sent;
    // Offset 24 holds the command, which comes back as all ones, and offset 32 the status, which
    // changes from the unanswered mark to success.
    std::memset(expected.data() + 24, 0xFF, 4);
    std::memset(expected.data() + 32, 0, 8);                        // EFI_SUCCESS
    // Save and restore are both 72 bytes long, so the command value 3 tells the restore apart.
    if (r.Sent.size() == 72 && r.Sent[24] == 3) expected[64] = 16;  // the restore's length stays 16
    EXPECT_EQ(r.Answered, expected);
  }
  // Update fields: offset at 56, buffer at 64, length at 72.
  const auto &update = comm_.Records()[1].Sent;
  uint64_t field;
  std::memcpy(&field, update.data() + 16, 8);
  // The header's length leaves out the header itself: 80 - 24 = 56.
  EXPECT_EQ(field, 56u);
  std::memcpy(&field, update.data() + 72, 8);
  EXPECT_EQ(field, 4u);
}

TEST_F(LockBoxClient, ArgumentChecksSendNothing) {
  Install();
  uint8_t byte = 0;
  UINTN length = 1;
  // The calls run while the array is being initialised, so each row already holds its status and
  // the loop below only compares. The restore rows show that buffer and length must be given
  // together.
  struct Case {
    const char *Name;
    EFI_STATUS Status;
  } cases[] = {
      {"save without guid", LockBoxSave(nullptr, &byte, 1)},
      {"save without buffer", LockBoxSave(&kBoxG, nullptr, 1)},
      {"save of zero bytes", LockBoxSave(&kBoxG, &byte, 0)},
      {"update without guid", LockBoxUpdate(nullptr, 0, &byte, 1)},
      {"update without buffer", LockBoxUpdate(&kBoxG, 3, nullptr, 1)},
      {"update of zero bytes", LockBoxUpdate(&kBoxG, 3, &byte, 0)},
      {"attributes 2", LockBoxSetAttributes(&kBoxG, 2)},
      {"attributes high bit", LockBoxSetAttributes(&kBoxG, 0x8000000000000001ull)},
      {"attributes without guid", LockBoxSetAttributes(nullptr, 0)},
      {"restore buffer without length", LockBoxRestore(&kBoxG, &byte, nullptr)},
      {"restore length without buffer", LockBoxRestore(&kBoxG, nullptr, &length)},
      {"restore without guid", LockBoxRestore(nullptr, nullptr, nullptr)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.Status, EFI_INVALID_PARAMETER) << c.Name;
  EXPECT_TRUE(comm_.Records().empty());
  // The empty record list is backed by the firmware's call count, which shows that Communicate was
  // not even entered.
  EXPECT_EQ(fw_.Count("SMM.Communicate"), 0u);
}

TEST_F(LockBoxClient, AttributesAreCheckedBeforeTheProtocolIsLookedFor) {
  // The setup calls are dropped from the log so that the counts below cover only this test.
  fw_.ClearCallLog();
  EXPECT_EQ(LockBoxSetAttributes(&kBoxG, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw_.Count("LocateProtocol"), 0u);
  // Attribute 1 passes the argument check, so the call goes on to the lookup, which fails because
  // Install was not called.
  EXPECT_EQ(LockBoxSetAttributes(&kBoxG, 1), EFI_NOT_STARTED);
  EXPECT_EQ(fw_.Count("LocateProtocol"), 1u);
}

TEST_F(LockBoxClient, WithoutItsBufferNothingIsSent) {
  Install();
  mLockBoxMessageBuffer = nullptr;
  uint8_t byte = 0;
  UINTN length = 1;
  // The arguments of these four calls are valid and the protocol is installed, which leaves the
  // absent buffer as the reason for the status.
  EXPECT_EQ(LockBoxSave(&kBoxG, &byte, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, 0, &byte, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LockBoxRestore(&kBoxG, &byte, &length), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(LockBoxSetAttributes(&kBoxG, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(comm_.Records().empty());
  // A failed allocation leaves it absent.
  fw_.FailAllocation(1);
  EXPECT_EQ(LockBoxBufferInit(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mLockBoxMessageBuffer, nullptr);
}

TEST_F(LockBoxClient, RestoreWithNeitherBufferNorLengthSendsZeros) {
  Install();
  uint8_t *data = Pool(EfiACPIMemoryNVS, 8, 0x11);
  ASSERT_EQ(LockBoxSave(&kBoxG, data, 8), EFI_SUCCESS);
  // Without this attribute a restore that names no buffer is refused, as the box would have no
  // permission to write back to its source.
  ASSERT_EQ(LockBoxSetAttributes(&kBoxG, LOCK_BOX_ATTRIBUTE_IN_PLACE), EFI_SUCCESS);
  // The source is overwritten first, so the 0x11 bytes found later can only have come from the
  // box.
  std::memset(data, 0xEE, 8);
  EXPECT_EQ(LockBoxRestore(&kBoxG, nullptr, nullptr), EFI_SUCCESS);
  const auto &sent = comm_.Records().back().Sent;
  const std::vector<uint8_t> zeros(16, 0);
  // The box GUID ends at offset 56; the 16 bytes after it are the buffer address and the length,
  // both zero when the caller gives neither.
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 56, sent.end()), zeros);
  EXPECT_EQ(data[0], 0x11);  // written back in place
  EXPECT_EQ(data[7], 0x11);
}

TEST_F(LockBoxClient, RestoreReportsTheBoxLengthAndRefusesASmallBuffer) {
  Install();
  uint8_t *data = Pool(EfiBootServicesData, 32, 0x22);
  uint8_t *out = Pool(EfiBootServicesData, 32, 0);
  ASSERT_EQ(LockBoxSave(&kBoxG, data, 20), EFI_SUCCESS);
  // The box holds 20 bytes. Offset 18 plus 2 ends exactly at 20 and fits, while 19 plus 2 reaches
  // 21 and is refused. An offset of all ones plus 2 would wrap to 1 and look small, so it has to
  // be refused too.
  ASSERT_EQ(LockBoxUpdate(&kBoxG, 18, data, 2), EFI_SUCCESS);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, 19, data, 2), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, ~static_cast<UINTN>(0), data, 2), EFI_BUFFER_TOO_SMALL);  // would wrap
  // The length goes in as the buffer's size and comes back as the box's size. With 19 the restore
  // fails, reports the 20 bytes needed and leaves the buffer alone.
  UINTN length = 19;
  EXPECT_EQ(LockBoxRestore(&kBoxG, out, &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out[0], 0);
  // A larger buffer is accepted: 32 comes back as 20, and byte 20 is still zero because only the
  // box's bytes are copied.
  length = 32;
  EXPECT_EQ(LockBoxRestore(&kBoxG, out, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out[19], 0x22);
  EXPECT_EQ(out[20], 0);
  // A second save under the same GUID is refused even though its 4 bytes would fit; changing a box
  // takes an update.
  EXPECT_EQ(LockBoxSave(&kBoxG, data, 4), EFI_ALREADY_STARTED);
  EXPECT_EQ(LockBoxRestore(&kBoxG, nullptr, nullptr), EFI_INVALID_PARAMETER);  // not in place
  constexpr EFI_GUID other = EFI_GUID_INIT(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);
  EXPECT_EQ(LockBoxSetAttributes(&other, 1), EFI_NOT_FOUND);
}

// What OVMF's SMM build answered at boot-manager time, with SMM locked.
TEST_F(LockBoxClient, AfterTheLockTheHandlerRefusesChangesAndInPlaceRestores) {
  Install();
  uint8_t *data = Pool(EfiACPIMemoryNVS, 8, 0x33);
  ASSERT_EQ(LockBoxSave(&kBoxG, data, 8), EFI_SUCCESS);
  // The box is saved before the lock, so the calls below can tell an existing box from an unknown
  // one.
  Lock();
  UINTN length = 8;
  constexpr EFI_GUID unknown = EFI_GUID_INIT(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9);
  // A GUID that has no box is used here, so the refusal comes from the lock and not from a box
  // that already exists.
  EXPECT_EQ(LockBoxSave(&unknown, data, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, 0, data, 8), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockBoxSetAttributes(&kBoxG, 1), EFI_ACCESS_DENIED);
  EXPECT_EQ(LockBoxRestore(&unknown, data, &length), EFI_NOT_FOUND);
  // Before the lock this restore of a box that is not in place gives EFI_INVALID_PARAMETER;
  // afterwards the lock's answer comes first.
  EXPECT_EQ(LockBoxRestore(&kBoxG, nullptr, nullptr), EFI_ACCESS_DENIED);
  for (const auto &r : comm_.Records()) EXPECT_TRUE(r.Delivered);
  // Reading a box into a buffer named by the caller still works after the lock.
  EXPECT_EQ(LockBoxRestore(&kBoxG, data, &length), EFI_SUCCESS);
  // A restore to the box's own address is refused whatever the length; a
  // buffer of no length is looked up.
  length = 0;
  EXPECT_EQ(LockBoxRestore(&unknown, data, &length), EFI_NOT_FOUND);
  // The client rejects a length without a buffer, so this request is made by hand. It reuses the
  // header the last client call left in the message buffer and rewrites just the command block,
  // address and length.
  auto *restore = reinterpret_cast<LOCK_BOX_RESTORE_MESSAGE *>(mLockBoxMessageBuffer);
  restore->Parameters.Header = {LOCK_BOX_COMMAND_RESTORE, 48, LOCK_BOX_STATUS_NOT_ANSWERED};
  restore->Parameters.Buffer = 0;
  restore->Parameters.Length = 64;
  UINTN size = sizeof(*restore);
  EXPECT_EQ(comm_.Protocol()->Communicate(comm_.Protocol(), restore, &size), EFI_SUCCESS);
  EXPECT_EQ(restore->Parameters.Header.ReturnStatus, EFI_ACCESS_DENIED);
  // A locked save too short for its command is refused for the lock.
  auto *save = reinterpret_cast<LOCK_BOX_SAVE_MESSAGE *>(mLockBoxMessageBuffer);
  // A save needs a 48-byte block. With 40 the handler would answer EFI_INVALID_PARAMETER while
  // unlocked, so EFI_ACCESS_DENIED shows that the lock is checked before the size. The size passed
  // is 24 + 40 = 64.
  save->Header.MessageLength = 40;
  save->Parameters.Header = {LOCK_BOX_COMMAND_SAVE, 40, LOCK_BOX_STATUS_NOT_ANSWERED};
  size = 64;
  EXPECT_EQ(comm_.Protocol()->Communicate(comm_.Protocol(), save, &size), EFI_SUCCESS);
  EXPECT_EQ(save->Parameters.Header.ReturnStatus, EFI_ACCESS_DENIED);
}

TEST_F(LockBoxClient, AfterTheLockAMessageOutsideTheCommunicationRegionsNeverArrives) {
  Install();
  Lock();
  struct Case {
    EFI_MEMORY_TYPE Type;
    bool Arrives;
  } cases[] = {
      {EfiBootServicesData, false}, {EfiLoaderData, false}, {EfiACPIMemoryNVS, true}, {EfiRuntimeServicesData, true}};
  for (const auto &c : cases) {
    uint8_t *message = Pool(c.Type, 72);
    // Buffer and length stay zero, which asks for a restore in place. The handler refuses that
    // after the lock, so its refusal in the status field proves that the message arrived.
    LOCK_BOX_RESTORE_MESSAGE m{};
    const EFI_GUID guid = LOCK_BOX_MESSAGE_GUID;
    m.Header.HeaderGuid = guid;
    m.Header.MessageLength = 48;
    m.Parameters.Header = {LOCK_BOX_COMMAND_RESTORE, 48, LOCK_BOX_STATUS_NOT_ANSWERED};
    m.Parameters.Guid = kBoxG;
    std::memcpy(message, &m, sizeof(m));
    UINTN size = 72;
    EFI_STATUS status = comm_.Protocol()->Communicate(comm_.Protocol(), message, &size);
    uint64_t answer;
    std::memcpy(&answer, message + 32, 8);
    if (c.Arrives) {
      EXPECT_EQ(status, EFI_SUCCESS) << c.Type;
      EXPECT_EQ(answer, EFI_ACCESS_DENIED) << c.Type;  // in place, after the lock
    } else {
      // Here the protocol itself refuses. The status field still holds the unanswered mark, so the
      // handler never saw the message.
      EXPECT_EQ(status, EFI_ACCESS_DENIED) << c.Type;
      EXPECT_EQ(answer, LOCK_BOX_STATUS_NOT_ANSWERED) << c.Type;
    }
  }
}

// Requests a careful handler answers without touching what they point at.
TEST_F(LockBoxClient, MalformedRequestsGetClearAnswers) {
  Install();
  uint8_t *data = Pool(EfiACPIMemoryNVS, 64, 0x44);
  ASSERT_EQ(LockBoxSave(&kBoxG, data, 16), EFI_SUCCESS);
  // The upper half of the 64 bytes, offsets 32 to 63, is declared SMRAM, while the saved box came
  // from offsets 0 to 15. The rows can thus aim at either side of the border.
  handler_.SetSmram({{reinterpret_cast<uintptr_t>(data) + 32, 32}});
  struct Case {
    const char *Name;
    uint64_t MessageLength;
    uint32_t Command, DataLength;
    // The meaning depends on the command: save and restore read buffer and length from F1 and F2,
    // while update reads offset, buffer and length from F1 to F3. The update row covers offsets 30
    // to 33 and so crosses into SMRAM at 32. The save at 0xFFFFFFFFFFFFF000 with length 0x2000
    // runs past the end of the address space.
    uint64_t F1, F2, F3;  // the body's fields after the box GUID
    UINTN CommSize;
    // Two results are kept apart: what the protocol returns and what the handler writes into the
    // message. A refused request can be delivered successfully. A message length of 80 plus the
    // 24-byte header exceeds the 80-byte buffer, so that row fails in the protocol and stays
    // unanswered.
    EFI_STATUS Communicate, Answer;
  } cases[] = {
      {"unknown command", 56, 9, 56, 0, 0, 0, 80, EFI_SUCCESS, LOCK_BOX_STATUS_NOT_ANSWERED},
      {"block shorter than its command", 40, LOCK_BOX_COMMAND_SAVE, 40, 0, 0, 0, 80, EFI_SUCCESS,
       EFI_INVALID_PARAMETER},
      {"data length past the message, not looked at", 48, LOCK_BOX_COMMAND_RESTORE, 56,
       reinterpret_cast<uintptr_t>(data), 16, 0, 80, EFI_SUCCESS, EFI_SUCCESS},
      {"restore into a buffer of no length", 48, LOCK_BOX_COMMAND_RESTORE, 48, reinterpret_cast<uintptr_t>(data), 0, 0,
       80, EFI_SUCCESS, EFI_BUFFER_TOO_SMALL},
      {"message longer than the buffer", 80, LOCK_BOX_COMMAND_SAVE, 48, 0, 0, 0, 80, EFI_BAD_BUFFER_SIZE,
       LOCK_BOX_STATUS_NOT_ANSWERED},
      {"buffer smaller than the header", 48, LOCK_BOX_COMMAND_SAVE, 48, 0, 0, 0, 16, EFI_INVALID_PARAMETER,
       LOCK_BOX_STATUS_NOT_ANSWERED},
      {"update source in SMRAM", 56, LOCK_BOX_COMMAND_UPDATE, 56, 0, reinterpret_cast<uintptr_t>(data) + 30, 4, 80,
       EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"restore into SMRAM", 48, LOCK_BOX_COMMAND_RESTORE, 48, reinterpret_cast<uintptr_t>(data) + 24, 64, 0, 80,
       EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"save of memory that is not there", 48, LOCK_BOX_COMMAND_SAVE, 48, 0xFFFFFFFFFFFFF000ull, 0x2000, 0, 80,
       EFI_SUCCESS, EFI_ACCESS_DENIED},
      {"restore of a huge length", 48, LOCK_BOX_COMMAND_RESTORE, 48, reinterpret_cast<uintptr_t>(data), ~0ull, 0, 80,
       EFI_SUCCESS, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    // A new buffer for each row keeps an earlier answer from being taken for this one. It is 80
    // bytes, the size of the longest message, so all three fields can be written whatever the
    // command.
    uint8_t *message = Pool(EfiACPIMemoryNVS, 80);
    const EFI_GUID guid = LOCK_BOX_MESSAGE_GUID;
    std::memcpy(message, &guid, 16);
    std::memcpy(message + 16, &c.MessageLength, 8);
    std::memcpy(message + 24, &c.Command, 4);
    std::memcpy(message + 28, &c.DataLength, 4);
    // Written before the call, so a request that nobody answered can be recognised afterwards.
    const uint64_t unanswered = LOCK_BOX_STATUS_NOT_ANSWERED;
    std::memcpy(message + 32, &unanswered, 8);
    std::memcpy(message + 40, &kBoxG, 16);
    std::memcpy(message + 56, &c.F1, 8);
    std::memcpy(message + 64, &c.F2, 8);
    std::memcpy(message + 72, &c.F3, 8);
    UINTN size = c.CommSize;
    EXPECT_EQ(comm_.Protocol()->Communicate(comm_.Protocol(), message, &size), c.Communicate) << c.Name;
    uint64_t answer;
    std::memcpy(&answer, message + 32, 8);
    EXPECT_EQ(answer, c.Answer) << c.Name;
  }
  // The box kept its bytes and SMRAM was never written.
  ASSERT_NE(handler_.Find(kBoxG), nullptr);
  EXPECT_EQ(handler_.Find(kBoxG)->Bytes, std::vector<uint8_t>(16, 0x44));
  for (int i = 32; i < 64; i++) EXPECT_EQ(data[i], 0x44) << i;
  EXPECT_EQ(comm_.Protocol()->Communicate(comm_.Protocol(), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The handler behind an SMM core, with the client as SMM code uses it.
class LockBoxInSmm : public ::testing::Test {
 protected:
  void SetUp() override {
    mLockBoxMessageBuffer = nullptr;
    mLockBoxSmst = nullptr;
    StoreServiceTables(fw_.FirmwareImageHandle(), fw_.SystemTable());
    ASSERT_EQ(comm_.Install(), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(fw_.Faults().empty()) << fw_.FaultReport();
    mLockBoxMessageBuffer = nullptr;
    mLockBoxSmst = nullptr;
  }
  void Lock() {
    handler_.Lock();
    comm_.Lock();
    smm_.Lock();
  }
  // A save request's parameter block for 8 bytes at data.
  static LOCK_BOX_SAVE_PARAMETERS SaveBlock(const EFI_GUID &guid, const void *data) {
    return {{LOCK_BOX_COMMAND_SAVE, 48, LOCK_BOX_STATUS_NOT_ANSWERED}, guid, reinterpret_cast<uintptr_t>(data), 8};
  }

  sim::Firmware fw_;
  sim::Smm smm_{fw_};
  sim::LockBoxHandler handler_{sim::FirmwareRam(fw_)};
  sim::SmmCommunication comm_{fw_, handler_, &smm_};
};

// The handler cannot know who sent a block, only where it lies: after the
// lock a block in SMRAM (only SMM code can have written it) may change the
// boxes, and the same block anywhere else may not, whoever hands it over.
TEST_F(LockBoxInSmm, AfterTheLockTheHandlerTrustsABlockByWhereItLies) {
  VOID *data = nullptr;
  ASSERT_EQ(fw_.BootServices()->AllocatePool(EfiACPIMemoryNVS, 8 + sizeof(LOCK_BOX_SAVE_MESSAGE), &data), EFI_SUCCESS);
  std::memset(data, 0x66, 8);
  auto *outside = reinterpret_cast<LOCK_BOX_SAVE_MESSAGE *>(static_cast<uint8_t *>(data) + 8);
  Lock();
  constexpr EFI_GUID first = EFI_GUID_INIT(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  constexpr EFI_GUID second = EFI_GUID_INIT(2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2);
  constexpr EFI_GUID message = LOCK_BOX_MESSAGE_GUID;
  sim::Smm::Scope in_smm;
  EFI_SMM_SYSTEM_TABLE2 *smst = smm_.Smst();
  VOID *pool = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(LOCK_BOX_SAVE_PARAMETERS), &pool), EFI_SUCCESS);
  auto *inside = static_cast<LOCK_BOX_SAVE_PARAMETERS *>(pool);
  *inside = SaveBlock(first, data);
  UINTN size = sizeof(*inside);
  ASSERT_EQ(smst->SmiManage(&message, nullptr, inside, &size), EFI_SUCCESS);
  EXPECT_EQ(inside->Header.ReturnStatus, EFI_SUCCESS);
  outside->Parameters = SaveBlock(second, data);
  size = sizeof(outside->Parameters);
  ASSERT_EQ(smst->SmiManage(&message, nullptr, &outside->Parameters, &size), EFI_SUCCESS);
  EXPECT_EQ(outside->Parameters.Header.ReturnStatus, EFI_ACCESS_DENIED);
  ASSERT_NE(handler_.Find(first), nullptr);
  EXPECT_EQ(handler_.Find(first)->Bytes, std::vector<uint8_t>(8, 0x66));
  EXPECT_EQ(handler_.Find(second), nullptr);
  EXPECT_EQ(smst->SmmFreePool(pool), EFI_SUCCESS);
}

// SMM code's client: requests built in SMRAM and handed over through the
// SMST, after the lock and after ExitBootServices; never through
// Communicate, which from SMM is a fault.
TEST_F(LockBoxInSmm, SmmCodeReachesTheHandlerThroughTheSmstAlsoAfterExitBootServices) {
  VOID *data = nullptr;
  ASSERT_EQ(fw_.BootServices()->AllocatePool(EfiACPIMemoryNVS, 16, &data), EFI_SUCCESS);
  std::memset(data, 0x77, 16);
  {
    sim::Smm::Scope in_smm;
    LockBoxUseSmm(smm_.Smst());
    ASSERT_EQ(LockBoxBufferInit(), EFI_SUCCESS);
    EXPECT_TRUE(smm_.OverlapsSmram(reinterpret_cast<uintptr_t>(mLockBoxMessageBuffer), LOCK_BOX_MESSAGE_BUFFER_SIZE));
  }
  Lock();
  ASSERT_EQ(fw_.ExitBootServicesNow(), EFI_SUCCESS);
  sim::Smm::Scope in_smm;
  EXPECT_EQ(LockBoxSave(&kBoxG, data, 16), EFI_SUCCESS);
  const uint8_t changed[4] = {1, 2, 3, 4};
  std::memcpy(data, changed, 4);
  EXPECT_EQ(LockBoxUpdate(&kBoxG, 12, data, 4), EFI_SUCCESS);
  UINTN length = 0;
  EXPECT_EQ(LockBoxRestore(&kBoxG, data, &length), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  EXPECT_TRUE(comm_.Records().empty());
  ASSERT_NE(handler_.Find(kBoxG), nullptr);
  EXPECT_EQ(handler_.Find(kBoxG)->Bytes,
            (std::vector<uint8_t>{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 1, 2, 3, 4}));

  fw_.ExpectFault(sim::FaultKind::CallerError);
  UINTN size = sizeof(LOCK_BOX_SAVE_MESSAGE);
  EXPECT_EQ(comm_.Protocol()->Communicate(comm_.Protocol(), mLockBoxMessageBuffer, &size), EFI_UNSUPPORTED);
  ASSERT_EQ(fw_.FaultsOf(sim::FaultKind::CallerError).size(), 1u);
  fw_.ClearFaults();
}

// After ExitBootServices boot-services memory is the operating system's: no
// request names it as a caller's memory any more, in SMM or not.
TEST(FirmwareRam, AfterExitBootServicesBootServicesMemoryIsNoCallersAnyMore) {
  sim::Firmware fw;
  VOID *boot = nullptr, *nvs = nullptr;
  ASSERT_EQ(fw.BootServices()->AllocatePool(EfiBootServicesData, 8, &boot), EFI_SUCCESS);
  ASSERT_EQ(fw.BootServices()->AllocatePool(EfiACPIMemoryNVS, 8, &nvs), EFI_SUCCESS);
  const sim::MemoryCheck ram = sim::FirmwareRam(fw);
  EXPECT_TRUE(ram(reinterpret_cast<uintptr_t>(boot), 8));
  EXPECT_TRUE(ram(reinterpret_cast<uintptr_t>(nvs), 8));
  ASSERT_EQ(fw.ExitBootServicesNow(), EFI_SUCCESS);
  EXPECT_FALSE(ram(reinterpret_cast<uintptr_t>(boot), 8));
  EXPECT_TRUE(ram(reinterpret_cast<uintptr_t>(nvs), 8));
}

}  // namespace
