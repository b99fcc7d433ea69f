// An IPS or IPS32 run takes 8 bytes of file and up to 65,535 in memory: a
// small patch of runs is refused on what it would write before any run is
// expanded (a 256 KB patch once took 2.2 GB), and a patch within the bound
// still gets every byte it writes.

#include <gtest/gtest.h>

#include <cstdio>

#include "tarnwick/mods/patches.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMainId = "0123456789ABCDEF0123456789ABCDEF01234567";

// An IPS32 body of `count` runs of 0xFFFF bytes each, `step` apart from 0x100.
std::string runs(size_t count, uint64_t step, uint8_t value = 0xAB) {
  std::string body = "IPS32";
  for (size_t i = 0; i < count; ++i) {
    const uint64_t offset = 0x100 + i * step;
    for (int shift = 24; shift >= 0; shift -= 8) body += char((offset >> shift) & 0xFF);
    body += std::string("\0\0\xFF\xFF", 4);
    body += char(value);
  }
  return body + "EEOF";
}

TEST(PatchMemory, RunsAreBoundedBeforeTheyAreExpanded) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {"32,768 runs on one place", runs(32768, 0), "patches writing over 16 MiB are refused"},
      {"32,768 runs side by side", runs(32768, 0xFFFF), "patches writing over 16 MiB are refused"},
      {"two runs on one place", runs(2, 0), "records at 0x100 and 0x100 overlap inside one patch"},
      {"255 runs side by side", runs(255, 0xFFFF), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir dir;
    std::string name(kMainId);
    name += ".ips32";
    qv::test::write_file(dir / "mods" / "Bomb" / "exefs" / name, c.body);
    // A limit well above the bound: a patch expanded whole would end the child instead of the machine.
    const int code = qv::test::run_in_child({.address_space = 4ull << 30}, [&] {
      const PatchSet set = load_exefs_patches(dir / "mods", std::string(kMainId), std::nullopt);
      if (set.records.size() != 1) return 10;
      const PatchRecord& r = set.records.front();
      if (c.error) {
        if (!r.error || r.error->find(c.error) == std::string::npos)
          return std::fprintf(stderr, "error: %s\n", r.error.value_or("none").c_str()), 11;
      } else {
        if (r.error) return std::fprintf(stderr, "error: %s\n", r.error->c_str()), 12;
        if (r.writes.size() != 255 || r.writes.back().bytes != qv::Bytes(0xFFFF, 0xAB)) return 13;
      }
      const uint64_t grown = qv::test::child_peak_growth();
      std::fprintf(stderr, "%s: peak grew by %llu KB\n", c.what, static_cast<unsigned long long>(grown >> 10));
      return grown < (64ull << 20) ? 0 : 14;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace tarnwick
