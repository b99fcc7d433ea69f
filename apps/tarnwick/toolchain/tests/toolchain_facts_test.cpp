/*
 * Checks that a remembered fact is learned once, served unchanged until it is forgotten, and
 * learned again at the next read. One test drives a single RememberedFact with a counter; the
 * other changes PATH and goes through forget_toolchain_facts, which acts on facts shared by the
 * whole program.
 */
#include <gtest/gtest.h>

#include "qv-platform/environment.h"
#include "tarnwick/toolchain/facts.h"
#include "tarnwick/toolchain/path_override.h"
#include "tests/support/launcher_caches.h"
#include "tests/support/test_order_main.h"  // this program's main, which can run it in reverse

namespace {

using namespace tarnwick;

TEST(ToolchainFacts, KeptUntilForgottenThenLearnedAgain) {
  int learned = 0;
  // The value is the number of the learning run, so 1 means still remembered and 2 means learned
  // afresh.
  RememberedFact<int> fact([&] { return ++learned; });
  const int& first = fact.get();
  EXPECT_EQ(fact.get(), 1);
  fact.forget();
  EXPECT_EQ(fact.get(), 2);
  EXPECT_EQ(first, 1);  // a value handed out before stays readable
  EXPECT_EQ(learned, 2);
}

TEST(ToolchainFacts, AChangedPathIsSeenAfterForgetting) {
  const auto saved = qv::platform::env_text("PATH");
  qv::platform::set_env_text("PATH", std::string("/first/folder"));
  const std::string before = tool_path_override();
  qv::platform::set_env_text("PATH", std::string("/second/folder"));
  EXPECT_EQ(tool_path_override(), before) << "kept while nothing asked to look again";
  forget_toolchain_facts();
  const std::string after = tool_path_override();
  // PATH is put back before the last checks, which work on the copies in `before` and `after`.
  qv::platform::set_env_text("PATH", saved);
  EXPECT_NE(after.find("/second/folder"), std::string::npos) << after;
  EXPECT_EQ(after.find("/first/folder"), std::string::npos) << after;
}

}  // namespace
