// The handler the run's registry serves a name with, for tests that call one
// handler at a time: the name must resolve, so a test of a handler also shows
// it is registered where the guest looks for it.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "qv-boot/hle/registry.h"

namespace qv::boot::testing {

inline HleHandler served(std::string_view name) {
  static const HleRegistry registry = build_registry();
  const auto hit = registry_lookup(registry, name);
  EXPECT_TRUE(hit) << name << " is not served";
  return hit ? hit->handler : nullptr;
}

}  // namespace qv::boot::testing
