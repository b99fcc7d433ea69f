// A bare interpreter with the real registry and run-time "nvn:" slots, for
// calling NVN handlers one at a time with chosen registers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::testing {

template <uint64_t kMemoryBytes, uint64_t kSlotBase>
class NvnHandlerCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = lift::Interpreter::create(kMemoryBytes);
    ASSERT_TRUE(made);
    interp_.emplace(std::move(*made));
    own_host(*interp_);
    interp_->hooks.host_functions.base = kSlotBase;
    interp_->hooks.host_functions.capacity = 256;
  }

  // Calls `key` (an "nvn:" slot name or an import name) with x0.. set to `args`.
  HleResult call(std::string_view key, std::initializer_list<uint64_t> args) {
    auto& interp = *interp_;
    interp.cpu.x = {};
    std::copy(args.begin(), args.end(), interp.cpu.x.begin());
    interp.cpu.pc = key.starts_with("nvn:") ? interp.hooks.host_functions.host_function_for(key).value() : 0;
    auto found = registry_lookup(registry_, key);
    EXPECT_TRUE(found) << key;
    HleResult result;
    if (found) found->handler(result, interp);
    return result;
  }
  uint64_t ok(std::string_view key, std::initializer_list<uint64_t> args) {
    const HleResult r = call(key, args);
    EXPECT_TRUE(r.is<HleResult::Ok>()) << key << ": " << (r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "");
    return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~0ull;
  }
  std::string err(std::string_view key, std::initializer_list<uint64_t> args) {
    const HleResult r = call(key, args);
    EXPECT_TRUE(r.is<HleResult::Err>()) << key;
    return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "";
  }

  HleRegistry registry_ = build_registry();
  std::optional<lift::Interpreter> interp_;
};

}  // namespace qv::boot::testing
