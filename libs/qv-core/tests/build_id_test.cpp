// The build id is the revision configure found: the short commit id of the
// checkout, or the release's own text outside one.

#include <algorithm>
#include <string_view>

#include <gtest/gtest.h>

#include "qv-core/version.h"

TEST(BuildId, IsTheConfiguredRevision) {
  const std::string_view id = qv::build_id();
  EXPECT_EQ(id, QV_CONFIGURED_BUILD_ID);
  EXPECT_GE(id.size(), 7u);
  EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) << id;
}
