/*
 * Checks the memory facts in two ways: the live values against what other tools report for the
 * same machine, and the two readers behind fixed input, one given meminfo text and the other a
 * folder laid out like the kernel's memory blocks. The fixed inputs cover what a live system
 * rarely shows, such as overcommitment, bad numbers and offline blocks. A fact that cannot be read
 * is left empty and not set to 0.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "qv-platform/memory_facts.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::SystemMemoryFacts;

// std::stoull stops at the first character that is not a digit, so a trailing newline does no
// harm, but it throws on text without a number. Callers therefore rule out empty output first.
uint64_t number(const std::string& text) { return std::stoull(text); }

// Memory changes between two reads; these move only with the kernel's own accounting.
TEST(SystemMemoryFacts, TotalAndInstalledMatchTheSystemTools) {
  const SystemMemoryFacts f = qv::platform::system_memory_facts();
  const std::string total = qv::test::command_output(
      "python3 -c \"print(next(int(l.split()[1]) >> 10 for l in open('/proc/meminfo') if l.startswith('MemTotal:')))\"");
  ASSERT_FALSE(total.empty());
  ASSERT_TRUE(f.total_mib);
  EXPECT_EQ(*f.total_mib, number(total));
  ASSERT_TRUE(f.available_mib);
  EXPECT_LE(*f.available_mib, *f.total_mib);
  EXPECT_TRUE(f.commit_free_mib);

  const std::string online = qv::test::command_output(
      "lsmem -b --summary=only 2>/dev/null | awk '/Total online memory/ {print $4}'");
  if (online.empty()) GTEST_SKIP() << "lsmem cannot read the memory blocks here";
  ASSERT_TRUE(f.installed_mib);
  // lsmem -b prints bytes, so the shift by 20 gives MiB; the kB of meminfo above need only 10.
  EXPECT_EQ(*f.installed_mib, number(online) >> 20);
  EXPECT_GE(*f.installed_mib, *f.total_mib);
}

TEST(SystemMemoryFacts, MeminfoLines) {
  struct Case {
    const char* what;
    const char* text;
    SystemMemoryFacts want;
  };
  // The facts stand in the order installed, total, available, commit free. Meminfo has no
  // installed size, so the first stays empty. In the first row 16777216 kB is 16384 MiB, and the
  // commit left is (3145728 - 1048576) / 1024 = 2048. More committed than the limit gives 0 and
  // does not wrap around.
  const Case cases[] = {
      {"all four", "MemTotal: 16777216 kB\nMemFree: 1 kB\nMemAvailable: 2097152 kB\nCommitLimit: 3145728 kB\n"
                   "Committed_AS: 1048576 kB\n",
       {std::nullopt, 16384, 2048, 2048}},
      {"overcommitted: nothing left", "CommitLimit: 1024 kB\nCommitted_AS: 4096 kB\n", {{}, {}, {}, 0}},
      {"a part below 1 MiB is dropped", "MemTotal: 2047 kB\n", {{}, 1, {}, {}}},
      {"no limit, no commit fact", "MemTotal: 1024 kB\nCommitted_AS: 4096 kB\n", {{}, 1, {}, {}}},
      {"a bad number leaves the fact out", "MemTotal: lots kB\nMemAvailable: 1024 kB\n", {{}, {}, 1, {}}},
      {"a longer name is another line", "MemTotalX: 1024 kB\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::platform::memory_facts_from_meminfo(c.text), c.want) << c.what;
}

TEST(SystemMemoryFacts, InstalledCountsOnlineBlocks) {
  qv::test::TempDir dir;
  // A null state makes the block's folder without a state file.
  auto block = [&](const std::string& name, const char* state) {
    fs::create_directories(dir / name);
    if (state) qv::test::write_file(dir / name / "state", state);
  };
  EXPECT_EQ(qv::platform::installed_mib_from_sysfs(dir.path()), std::nullopt);  // no block size
  // The size is hexadecimal without a prefix: 8000000 is 134217728 bytes.
  qv::test::write_file(dir / "block_size_bytes", "8000000\n");                // 128 MiB
  EXPECT_EQ(qv::platform::installed_mib_from_sysfs(dir.path()), std::nullopt);  // no block
  block("memory0", "online\n");
  block("memory1", "online\n");
  block("memory7", "offline\n");
  block("memory9", nullptr);
  block("memoryX", "online\n");
  block("power", "online\n");
  // Only memory0 and memory1 count, 2 x 128 MiB. The others are offline, have no state, have no
  // number after "memory", or are not blocks at all.
  EXPECT_EQ(qv::platform::installed_mib_from_sysfs(dir.path()), 256u);
  // Online blocks are still there, but without a readable block size there is no answer.
  qv::test::write_file(dir / "block_size_bytes", "zz\n");
  EXPECT_EQ(qv::platform::installed_mib_from_sysfs(dir.path()), std::nullopt);
}

}  // namespace
