#pragma once
// Whether this system makes folder links at all: wine 8 makes neither
// junctions nor symbolic links, so tests of links skip there.

#include <filesystem>

#include "qv-platform/dir_links.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

inline bool folder_links_work() {
  static const bool works = [] {
    TempDir dir;
    std::filesystem::create_directories(dir / "target");
    return static_cast<bool>(qv::platform::create_dir_link(dir / "target", dir / "link"));
  }();
  return works;
}

}  // namespace qv::test
