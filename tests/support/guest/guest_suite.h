#pragma once
// A gtest suite over one guest module: built once for the suite, freed when
// the suite ends, run through a fresh registry in every test.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/support/guest/guest_run.h"

namespace qv::boot::testing {

// One module for every test of `Suite`, which names it with a static
// `GuestSource guest_source()`. Each test gets a fresh registry to add rows to.
struct GuestSource {
  std::string label;
  std::string source;
  GuestModuleOptions options = {};
};

template <typename Suite>
class GuestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!guest_tools_available()) return;
    const GuestSource s = Suite::guest_source();
    auto image = load_guest_module(s.label, s.source, s.options);
    ASSERT_TRUE(image) << image.error().text();
    image_.emplace(std::move(*image));
  }
  static void TearDownTestSuite() { image_.reset(); }

  void SetUp() override {
    if (!guest_tools_available()) GTEST_SKIP() << kGuestToolsMissing;
    ASSERT_TRUE(image_) << "the suite's guest module did not build";
  }

  static const ModuleImage& image() { return *image_; }

  // Options for a run of export `entry`; a missing export fails the test.
  static RunOptions options_for(std::string_view entry) {
    auto options = export_options(*image_, entry);
    EXPECT_TRUE(options) << options.error().text();
    return options ? std::move(*options) : run_options_at(entry, kModuleEntry);
  }
  static uint64_t address_of(std::string_view name) {
    auto address = export_address(*image_, name);
    EXPECT_TRUE(address) << address.error().text();
    return address.value_or(0);
  }

  // The run's report; a run that cannot start fails the test and reports nothing.
  RunReport run(const RunOptions& options) const {
    auto report = run_module(*image_, options, registry_);
    EXPECT_TRUE(report) << report.error().text();
    return report ? std::move(*report) : RunReport{};
  }

  void serve(std::string_view name, HleHandler handler, std::string_view description) {
    registry_add(registry_, name, handler, description);
  }

  HleRegistry registry_ = build_registry();

 private:
  static inline std::optional<ModuleImage> image_;
};

}  // namespace qv::boot::testing
