#pragma once
// The main of a test program that may also run its tests in the reverse of
// their usual order, all in one process (QV_TEST_ORDER=reverse): a test that
// passes only after what an earlier one left behind fails one of the two
// runs. tests/order runs both. Included by one source of each such program;
// otherwise it is GoogleTest's own main.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* order = std::getenv("QV_TEST_ORDER");
  if (!order || std::string_view(order) != "reverse") return RUN_ALL_TESTS();
  // Not for the programs the tests start (a death test's new process is this one).
#ifdef _WIN32
  _putenv_s("QV_TEST_ORDER", "");
#else
  unsetenv("QV_TEST_ORDER");
#endif
  // GoogleTest runs the tests it selects in their own order: one at a time,
  // by name, from the last to the first.
  std::vector<std::string> names;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
      if (!name.starts_with("DISABLED_") && name.find(".DISABLED_") == std::string::npos) names.push_back(name);
    }
  }
  // One run per test: only failures are printed, and a count at the end.
  struct FailuresOnly : testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& r) override {
      if (r.failed()) std::printf("%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
    }
    void OnTestEnd(const testing::TestInfo& t) override {
      if (t.result()->Failed()) std::printf("[  FAILED  ] %s.%s\n", t.test_suite_name(), t.name());
      std::fflush(stdout);
    }
  };
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new FailuresOnly);
  size_t failed = 0;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    GTEST_FLAG_SET(filter, *it);
    if (RUN_ALL_TESTS() != 0) ++failed;
  }
  std::printf("%zu tests run one by one in reverse order, %zu failed\n", names.size(), failed);
  return failed == 0 ? 0 : 1;
}
