// What the Windows range commits, and when.
#include "qv-platform/virtual_memory.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include "qv-platform/win32/win32_util.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::platform::VirtualMemory;

// Gives the state of the region holding p, or 0 when the query fails; 0 is none of the MEM_
// states, so a comparison with one of them then fails.
DWORD state_at(const void* p) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(p, &info, sizeof info) != sizeof info) return 0;
  return info.State;
}

// Committed bytes in [p, p + n).
uint64_t committed(const uint8_t* p, uint64_t n) {
  uint64_t total = 0, offset = 0;
  while (offset < n) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(p + offset, &info, sizeof info) != sizeof info) break;
    // RegionSize is measured from BaseAddress, the start of the page holding the address asked
    // about, so the bytes before that address are taken off. The run is then cut at n, since a
    // region may reach past the range.
    const uint64_t run =
        std::min<uint64_t>(info.RegionSize - (p + offset - static_cast<const uint8_t*>(info.BaseAddress)), n - offset);
    if (info.State == MEM_COMMIT) total += run;
    offset += run;
  }
  return total;
}

TEST(VirtualMemory, CommitsOnlyWhatIsTouched) {
  constexpr uint64_t kLarge = uint64_t{8} << 30;
  auto m = VirtualMemory::reserve(kLarge);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(committed(m->data(), kLarge), 0u);

  m->data()[kLarge / 2] = 1;
  // A read touches memory as a write does. This byte lies almost 4 GiB above the one written, so
  // both touches count towards the limit below.
  EXPECT_EQ(m->data()[kLarge - 1], 0);
  const uint64_t after_touch = committed(m->data(), kLarge);
  EXPECT_GT(after_touch, 0u);
  EXPECT_LE(after_touch, uint64_t{4} << 20);  // a chunk per touch, not the range
  EXPECT_EQ(state_at(m->data()), static_cast<DWORD>(MEM_RESERVE));

  m->discard(0, kLarge);
  EXPECT_EQ(committed(m->data(), kLarge), 0u);
  // Read only after the count: it touches the range again and would commit pages.
  EXPECT_EQ(m->data()[kLarge / 2], 0);
}

TEST(VirtualMemory, CommittedPagesTakeSystemCallWrites) {
  qv::test::TempDir dir;
  qv::test::write_file(dir / "data.bin", std::string(10000, 'q'));
  auto m = VirtualMemory::reserve(uint64_t{1} << 30);
  ASSERT_TRUE(m) << m.error().text();
  const uint64_t at = uint64_t{512} << 20;
  // 10000 bytes from a page boundary reach into the third 4096-byte page; all of them must be
  // backed before ReadFile fills them.
  ASSERT_TRUE(m->commit(at, 10000));
  EXPECT_EQ(state_at(m->data() + at), static_cast<DWORD>(MEM_COMMIT));
  qv::platform::win32::Handle file(CreateFileW((dir / "data.bin").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(file.get(), m->data() + at, 10000, &n, nullptr));
  EXPECT_EQ(n, 10000u);
  EXPECT_EQ(m->data()[at + 9999], 'q');
}

}  // namespace
