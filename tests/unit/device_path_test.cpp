// Device path walks, checks and sizes over byte-exact fixtures.
#include <gtest/gtest.h>

#include <vector>

#include "launch/device_path.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The declared length goes into the header as given, but the buffer never shrinks below 4 bytes,
// so the header writes stay in bounds. Node(1, 1, 3) is thus 4 bytes long and claims 3.
Bytes Node(uint8_t type, uint8_t subtype, uint16_t length, uint8_t fill = 0xAB) {
  Bytes n(length < 4 ? 4 : length, fill);
  n[0] = type;
  n[1] = subtype;
  n[2] = static_cast<uint8_t>(length);
  n[3] = static_cast<uint8_t>(length >> 8);
  return n;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEnd = {0x7F, 0xFF, 4, 0};
// Shares type 0x7F with the path end, but its subtype 0x01 closes just one instance, so a walk
// must carry on past it.
const Bytes kInstanceEnd = {0x7F, 0x01, 4, 0};

const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data());
}

struct PathCase {
  const char *name;
  Bytes path;
  bool well_formed;
  // Zero for a malformed path, which no well-formed one can have, since even a lone end node takes
  // 4 bytes.
  size_t size;  // PathByteSize
};

class PathShapeTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathShapeTest, WellFormednessAndSize) {
  const PathCase &c = GetParam();
  // A limit of 0 means no limit here: the well-formed shapes pass with it whatever their size.
  EXPECT_EQ(PathIsWellFormed(AsPath(c.path), 0) != 0, c.well_formed);
  EXPECT_EQ(PathByteSize(AsPath(c.path)), c.size);
}

// An end node must be exactly 4 bytes, so both 3 and 5 are refused. Sizes include the end node:
// the instance case is 12 + 4 + 8 + 4 = 28 and the unaligned one 21 + 7 + 4 = 32.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PathShapeTest,
    ::testing::Values(
        PathCase{"end_only", kEnd, true, 4}, PathCase{"end_node_of_length_5", {0x7F, 0xFF, 5, 0, 0}, false, 0},
        PathCase{"end_node_of_length_3", {0x7F, 0xFF, 3, 0}, false, 0},
        PathCase{"node_of_length_3", Cat({Node(1, 1, 3), kEnd}), false, 0},
        PathCase{"node_of_length_0", Cat({Node(1, 1, 0), kEnd}), false, 0},
        // Walked with its length of 2, it would land on a node and an end.
        PathCase{
            "node_of_length_2_over_a_path", {0x01, 0x01, 0x02, 0x00, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}, false, 0},
        PathCase{"pci_then_end", Cat({Node(1, 1, 6), kEnd}), true, 10},
        PathCase{"instance_end_is_walked_over", Cat({Node(2, 1, 12), kInstanceEnd, Node(4, 4, 8), kEnd}), true, 28},
        PathCase{"odd_lengths_unaligned", Cat({Node(3, 10, 21), Node(4, 4, 7), kEnd}), true, 32}),
    [](const auto &info) { return info.param.name; });

TEST(PathMaxSizeTest, ExactSizeIsWellFormedAndOneByteLessIsNot) {
  // 6 + 20 + 4 = 30 bytes, so limits of 30 and 130 pass and 29 cuts into the end node.
  const Bytes path = Cat({Node(1, 1, 6), Node(3, 10, 20), kEnd});
  ASSERT_EQ(PathByteSize(AsPath(path)), path.size());
  EXPECT_TRUE(PathIsWellFormed(AsPath(path), path.size()));
  EXPECT_TRUE(PathIsWellFormed(AsPath(path), path.size() + 100));
  EXPECT_FALSE(PathIsWellFormed(AsPath(path), path.size() - 1));
  // Enough for the first node's header but not for the 6 bytes it declares.
  EXPECT_FALSE(PathIsWellFormed(AsPath(path), 5));
  // A limit stops the walk before it reads a node beyond it.
  Bytes runaway = Cat({Node(1, 1, 6), kEnd});
  runaway[2] = 0xF0;  // claims 0xFFF0 bytes in a 10-byte buffer
  runaway[3] = 0xFF;
  EXPECT_FALSE(PathIsWellFormed(AsPath(runaway), runaway.size()));
}

TEST(NodeTest, HeaderFieldsAndNextReadUnaligned) {
  // One leading byte pushes the path off its natural alignment, so the accessors have to work at
  // an odd offset.
  Bytes raw(1, 0xEE);
  // 0x0115 needs both length bytes; a read of the low byte alone would give 0x15.
  const Bytes path = Cat({Node(3, 10, 0x0115), kEnd});
  raw.insert(raw.end(), path.begin(), path.end());
  auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(raw.data() + 1);
  EXPECT_EQ(NodeType(node), 3);
  EXPECT_EQ(NodeSubType(node), 10);
  EXPECT_EQ(NodeLength(node), 0x0115);
  EXPECT_FALSE(NodeIsPathEnd(node));
  const EFI_DEVICE_PATH_PROTOCOL *next = NodeNext(node);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(next), raw.data() + 1 + 0x0115);
  EXPECT_TRUE(NodeIsPathEnd(next));
  // The type alone does not decide it: the instance end has type 0x7F as well, and only the
  // subtype differs.
  EXPECT_FALSE(NodeIsPathEnd(AsPath(kInstanceEnd)));
}

// Null gives the same answer as a malformed path, so the size alone does not tell a caller which
// of the two it had.
TEST(PathByteSizeTest, NullIsZero) { EXPECT_EQ(PathByteSize(nullptr), 0u); }

}  // namespace
