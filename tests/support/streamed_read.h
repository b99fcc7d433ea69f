#pragma once
// Both reads of a package file, held against each other: read_file_to must
// hand on exactly the bytes read_file returns, or fail with the same text.

#include <gtest/gtest.h>

#include <cstdint>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::test {

template <typename Package>
Result<Bytes> read_both(const Package& package, uint32_t index) {
  Bytes streamed;
  const auto r = package.read_file_to(index, [&](ByteSpan piece) -> Result<void> {
    streamed.insert(streamed.end(), piece.begin(), piece.end());
    return {};
  });
  auto whole = package.read_file(index);
  EXPECT_EQ(bool(r), bool(whole)) << "file " << index;
  if (!whole) {
    if (!r) {
      EXPECT_EQ(r.error().text(), whole.error().text()) << "file " << index;
    }
    return fail(std::move(whole.error()));
  }
  Bytes bytes(whole->begin(), whole->end());
  if (r) {
    EXPECT_TRUE(streamed == bytes) << "file " << index << ": " << streamed.size() << " bytes streamed";
  }
  return bytes;
}

}  // namespace qv::test
