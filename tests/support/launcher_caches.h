#pragma once
// The launcher keeps some facts for the life of its process (the toolchain
// scans, the tool PATH override, the dependency snapshot). In a test program
// every test starts without them, as a fresh launcher would, so that tests pass
// in any order and all in one process; the stand-ins a test put in their place
// (a dependency checker, the platform's installer answer and build gate) go too, as one that
// failed half-way left them. Included once by each test program whose tests
// reach those facts (the core and the shell test programs, the shell's window tests).

#include <optional>

#include <gtest/gtest.h>

#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/facts.h"
#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick::test {

class ForgetLauncherCaches : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    set_dependency_checker({});
    set_installs_build_tools(std::nullopt);
    set_builds_game_here(std::nullopt);
    forget_toolchain_facts();
    forget_dependency_snapshot();
  }
};

inline const bool kLauncherCachesForgottenPerTest = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ForgetLauncherCaches);
  return true;
}();

}  // namespace tarnwick::test
