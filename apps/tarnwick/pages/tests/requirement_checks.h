#pragma once
// Check lists for the Requirements page: a PC with every tool, and the states
// the page has to show, made from the real requirements table. The page tests,
// its screenshots and the frame benchmark share them.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick::test {

// The version each tool reports on the PC with everything.
inline std::string_view found_text(RequirementKind kind) {
  static constexpr std::string_view kTexts[kRequirementCount] = {
      "17.14.36203.30 (MSVC 14.44.35207)", "10.0.26100.0", "23.1.0", "3.31.6", "1.12.1", "2.16.01", "2.47.1", "7.5.0",
      "0.6.3", "", "", "bundled with this release (carries its own .NET runtime)", "3.12.8", "0.4.1", "zig cc"};
  return kTexts[size_t(kind)];
}

// Every row found, the release carrying the shader translator (so no .NET is needed).
inline std::vector<DependencyCheck> all_found_checks() {
  std::vector<DependencyCheck> out;
  for (const Requirement& row : requirements()) {
    DependencyCheck c;
    c.requirement = &row;
    c.needed = row.level == RequirementLevel::Required;
    const std::filesystem::path at = std::filesystem::path("/opt/tools") / std::string(row.id);
    switch (row.kind) {
      case RequirementKind::dotnet_sdk: c.status = DependencyStatus::not_needed(kSdkNotNeeded); break;
      case RequirementKind::dotnet_runtime: c.status = DependencyStatus::not_needed(kRuntimeNotNeeded); break;
      case RequirementKind::cc: c.status = DependencyStatus::found(std::nullopt, std::string(found_text(row.kind))); break;
      default: c.status = DependencyStatus::found(at, std::string(found_text(row.kind)));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The first check of the row of `kind`.
inline DependencyCheck& check_of(std::vector<DependencyCheck>& checks, RequirementKind kind) {
  return *std::ranges::find_if(checks, [kind](const DependencyCheck& c) { return c.row().kind == kind; });
}

// A second row with CMake's install line, as a table with two rows sharing
// one command would have.
inline const Requirement& cmake_twin() {
  // One per table: the rows' hints follow installs_build_tools().
  static std::optional<Requirement> twins[2];
  std::optional<Requirement>& row = twins[installs_build_tools() ? 1 : 0];
  if (!row) {
    row = requirements()[size_t(RequirementKind::cmake)];
    row->name = "CMake (second copy)";
  }
  return *row;
}

enum class PageState : uint8_t { AllFound, SdkMissing, TranslatorMissing, SharedCommand, Prebuilt, NasmMissing };

struct PageStateCase {
  PageState state;
  std::string_view key;  // names the screenshot
};
inline constexpr PageStateCase kPageStates[] = {
    {PageState::AllFound, "all-found"},         {PageState::SdkMissing, "sdk-missing"},
    {PageState::TranslatorMissing, "translator-missing"}, {PageState::SharedCommand, "shared-command"},
    {PageState::Prebuilt, "prebuilt"},          {PageState::NasmMissing, "nasm-missing"},
};

inline std::vector<DependencyCheck> checks_for(PageState state) {
  std::vector<DependencyCheck> c = all_found_checks();
  switch (state) {
    case PageState::AllFound:
    case PageState::Prebuilt: break;
    case PageState::SdkMissing: check_of(c, RequirementKind::sdk).status = DependencyStatus::missing(); break;
    case PageState::TranslatorMissing:
      // Without the bundled translator the .NET SDK is needed too, and this PC has it.
      check_of(c, RequirementKind::translator).status = DependencyStatus::missing();
      check_of(c, RequirementKind::dotnet_sdk) = {DependencyStatus::found("/opt/tools/dotnet", "10.0.100"),
                                                  check_of(c, RequirementKind::dotnet_sdk).requirement, true};
      break;
    case PageState::SharedCommand: {
      check_of(c, RequirementKind::cmake).status = DependencyStatus::missing();
      DependencyCheck twin{DependencyStatus::too_old("/opt/old/cmake", "3.22.1"), &cmake_twin(), true};
      c.insert(c.begin() + size_t(RequirementKind::cmake) + 1, std::move(twin));
      break;
    }
    case PageState::NasmMissing: check_of(c, RequirementKind::nasm).status = DependencyStatus::missing(); break;
  }
  return c;
}

}  // namespace tarnwick::test
