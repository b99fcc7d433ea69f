/*
 * Checks bounded reads from memory and from files, together with the overflow-checked arithmetic
 * such reads need. The memory tests work on short literal arrays and push offsets and sizes past
 * the end, up to values where their 64-bit sum wraps. The file tests share a fixture that writes
 * ten known bytes before each test and deletes them after it.
 */
#include "qv-core/bytes.h"

#include <fstream>

#include <gtest/gtest.h>

#include "qv-core/checked.h"

namespace {

TEST(Bytes, ReadsLittleEndianAndRefusesShortSpans) {
  const qv::Bytes data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  EXPECT_EQ(*qv::read_le<uint32_t>(data, 0), 0x04030201u);
  EXPECT_EQ(*qv::read_le<uint64_t>(data, 1), 0x0908070605040302ull);
  // Eight bytes from offset 2 would need ten, one more than there are.
  auto past = qv::read_le<uint64_t>(data, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "reading 8 bytes at 0x2 runs past the end of 9 bytes");
  EXPECT_FALSE(qv::read_le<uint8_t>(data, ~0ull));
  // 4 + (2^64 - 2) wraps to 2, which a plain check of the sum against 9 would accept.
  EXPECT_FALSE(qv::sub_span(data, 4, ~0ull - 1));  // offset + size wraps
}

TEST(Bytes, SequentialReaderStopsAtTheEnd) {
  const qv::Bytes data = {0xAA, 0xBB, 0xCC, 'h', 'i', 0, 'x'};
  qv::ByteReader r(data);
  EXPECT_EQ(*r.u8(), 0xAA);
  EXPECT_EQ(*r.u16(), 0xCCBB);
  auto s = r.bytes(4);
  ASSERT_TRUE(s);
  // The four bytes are h, i, 0 and x; the text ends at the zero, so the x is dropped.
  EXPECT_EQ(qv::c_string(*s), "hi");
  EXPECT_FALSE(r.u16());
  EXPECT_EQ(r.pos(), 7u);  // a failed read does not move
  EXPECT_FALSE(r.seek(8));
}

TEST(Checked, OverflowIsCaught) {
  EXPECT_FALSE(qv::checked_add(~0ull, 1));
  EXPECT_EQ(*qv::checked_add(1, 2), 3u);
  // 2^33 * 2^31 is exactly 2^64, which would wrap to 0.
  EXPECT_FALSE(qv::checked_mul(1ull << 33, 1ull << 31));
  // The arguments are offset, size and total: an empty range may start right at the end, but not
  // beyond it.
  EXPECT_TRUE(qv::range_fits(8, 0, 8));
  EXPECT_FALSE(qv::range_fits(9, 0, 8));
  EXPECT_FALSE(qv::range_fits(4, ~0ull, 8));
  EXPECT_EQ(*qv::align_up(0x1001, 0x1000), 0x2000u);
  EXPECT_FALSE(qv::align_up(~0ull, 0x1000));
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path(testing::TempDir()) / "qv_bytes_file_test.bin";
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(FileTest, PositionedReads) {
  auto f = qv::File::open(path_);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->size(), 10u);
  auto b = f->read_exact_at(3, 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), "3456");
  EXPECT_EQ(f->read_exact_at(8, 4).error().text(), "failed to fill whole buffer (4 bytes at 0x8 of a 10-byte file)");
  EXPECT_EQ(f->read_at(8, 4).error().text(), "reading 4 bytes at 0x8: failed to fill whole buffer (4 bytes at 0x8 of a 10-byte file)");
  // A huge size from a damaged header fails without allocating it.
  EXPECT_FALSE(f->read_exact_at(0, 1ull << 62));
}

TEST_F(FileTest, MissingFileNamesThePath) {
  auto f = qv::File::open(path_.string() + ".missing");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().outer(), "opening " + path_.string() + ".missing");
  EXPECT_EQ(f.error().kind(), qv::ErrorKind::Os);
}

}  // namespace
