#include "qv-core/large_buffer.h"

#include <gtest/gtest.h>

#include "qv-core/bytes.h"

namespace {

using qv::LargeBytes;

void fill(std::span<uint8_t> b, uint8_t seed) {
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 12));
}

bool holds(std::span<const uint8_t> b, uint8_t seed) {
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i] != static_cast<uint8_t>(seed + i * 31 + (i >> 12))) return false;
  return true;
}

// Heap and mapped buffers, and growth that moves a buffer from one to the other.
TEST(LargeBuffer, KeepsBytesAcrossSizesAndGrowth) {
  constexpr size_t kMapped = qv::detail::kLargeBufferMapped;
  for (size_t size : {size_t{0}, size_t{1}, kMapped - 1, kMapped, kMapped + 4095, 3 * kMapped + 17}) {
    SCOPED_TRACE(size);
    LargeBytes b(size);
    fill(b, 7);
    b.resize(size + kMapped);  // reallocates: the old bytes move, the new ones are just room
    EXPECT_TRUE(holds(std::span(b).first(size), 7));
    fill(b, 9);
    b.resize(size / 2);
    b.shrink_to_fit();
    EXPECT_TRUE(holds(b, 9));
  }
}

TEST(LargeBuffer, PrefaultLeavesBytesAlone) {
  LargeBytes b(3 * qv::detail::kLargeBufferMapped + 100);
  fill(std::span(b).first(b.size() / 2), 3);
  qv::prefault(std::span(b).subspan(5, b.size() - 10));  // unaligned ends, half written
  qv::prefault({});
  EXPECT_TRUE(holds(std::span(b).first(b.size() / 2), 3));
  fill(b, 4);
  EXPECT_TRUE(holds(b, 4));
}

TEST(LargeBuffer, ComparesWithBytes) {
  LargeBytes a{1, 2, 3};
  EXPECT_EQ(a, (qv::Bytes{1, 2, 3}));
  EXPECT_FALSE(a == (qv::Bytes{1, 2}));
  EXPECT_FALSE(a == (qv::Bytes{1, 2, 4}));
  EXPECT_EQ(LargeBytes(), qv::Bytes());
}

}  // namespace
