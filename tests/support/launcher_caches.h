#pragma once
// The launcher keeps some facts for the life of its process (the toolchain
// scans, the tool PATH override, the dependency snapshot). In a test program
// every test starts without them, as a fresh launcher would, so that tests pass
// in any order and all in one process. Included once by each launcher test program.

#include <gtest/gtest.h>

#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick::test {

class ForgetLauncherCaches : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    forget_toolchain_facts();
    forget_dependency_snapshot();
  }
};

inline const bool kLauncherCachesForgottenPerTest = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetLauncherCaches);
  return true;
}();

}  // namespace tarnwick::test
