// A file of gigabytes in a profile (a disk image someone kept there) is
// refused from its size: the Saves page lists it with the problem and never
// holds it (a 3 GiB file once took 80 s and 3.3 GB).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tarnwick/saves/slot_listing.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

TEST(HugeSlot, IsListedWithItsProblemAndNeverRead) {
  qv::test::TempDir dir;
  const auto file = dir / "profile" / "0001";
  qv::test::write_file(file, std::string("\xDD\xBC\xEF\xCD", 4));
  ASSERT_EQ(::truncate(file.c_str(), 3ll << 30), 0);  // sparse: costs the disk nothing
  const int code = qv::test::run_in_child({.address_space = 2ull << 30}, [&] {
    const SaveIdTables ids;
    const auto listed = load_save_slot(dir / "profile", ids);
    if (listed.size() != 1 || listed[0].size != (3ull << 30) || listed[0].problems.size() != 1) return 10;
    const std::string& problem = listed[0].problems[0];
    if (problem.find("is 3221225472 bytes, more than the 68157440 bytes it may hold") == std::string::npos)
      return std::fprintf(stderr, "%s\n", problem.c_str()), 11;
    return qv::test::child_peak_growth() < (64ull << 20) ? 0 : 12;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnwick
