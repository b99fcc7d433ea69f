// stdio through real guest code over a RomFS folder and over a test-built
// .nup (stored and compressed files): fread in odd pieces gives what nn::fs
// ReadFile gives, and positions, items, seeks and misses answer the same on both.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "tests/support/guest/libc_oracle.h"
#include "tests/support/nup_writer.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

constexpr std::string_view kStdioCases = R"(
typedef unsigned long u64;
typedef struct FILE FILE;
extern int mount_rom(const char *, void *, u64) __asm__("_ZN2nn2fs8MountRomEPKcPvm");
extern int open_file(u64 *, const char *, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int read_file(u64 *, u64, long, void *, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int close_file(u64) __asm__("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
FILE *fopen(const char *, const char *);
size_t fread(void *, size_t, size_t, FILE *);
int fseek(FILE *, long, int);
long ftell(FILE *);
int fclose(FILE *);
int memcmp(const void *, const void *, size_t);
int *__errno_location(void);
#define ERR (*__errno_location())

static unsigned char a[140000], b[140000];
static char cache[4096];

static long sum(const unsigned char *p, long n) {
  long s = 0;
  for (long i = 0; i < n; ++i) s = s * 31 + p[i];
  return s;
}

static void read_whole(const char *path, size_t piece) {
  FILE *f = fopen(path, "rb");
  host_record(f != 0);
  long total = 0;
  size_t n;
  while ((n = fread(a + total, 1, piece, f)) > 0) total += n;
  host_record(total);
  host_record(ftell(f));
  u64 h = 0, got = 0;
  host_record(open_file(&h, path, 1));
  host_record(read_file(&got, h, 0, b, sizeof b));
  host_record((long)got);
  close_file(h);
  host_record(memcmp(a, b, got) == 0);
  host_record(sum(a, total));
  host_record(fclose(f));
}

static void run_cases(void) {
  host_record(mount_rom("rom", cache, sizeof cache));
  read_whole("rom:/data/big.bin", 777);
  read_whole("rom:/data/stored.bin", 65536);
  read_whole("rom:/ten.bin", 3);

  FILE *g = fopen("rom:/ten.bin", "r");
  FILE *g2 = fopen("rom:/ten.bin", "");
  host_record((long)g2 - (long)g);
  host_record(fread(a, 4, 3, g)); host_record(ftell(g));
  host_record(fread(a, 4, 3, g)); host_record(ftell(g));
  host_record(fseek(g, -1, 2)); host_record(ftell(g));
  ERR = 0; host_record(fseek(g, -11, 2)); host_record(ERR); host_record(ftell(g));
  ERR = 0; host_record(fseek(g, 0, 3)); host_record(ERR);
  host_record(fseek(g, 5, 0)); host_record(fread(a, 1, 100, g)); host_record(sum(a, 5)); host_record(ftell(g));
  host_record(fseek(g, 3, 1)); host_record(ftell(g)); host_record(fread(a, 1, 1, g));
  host_record(fseek(g, 0x7fffffffffffffff, 0));
  ERR = 0; host_record(fseek(g, 1, 1)); host_record(ERR); host_record(ftell(g));
  host_record(fseek(g, 2, 0));
  host_record(fread(a, 0, 5, g)); host_record(fread(a, 5, 0, g));
  host_record(fread(a, 0x8000000000000000, 4, g)); host_record(ftell(g));
  ERR = 0; host_record(fopen("rom:/data/none.bin", "r") == 0); host_record(ERR);
  ERR = 0; host_record(fopen("rom:/data", "rb") == 0); host_record(ERR);
  host_record(fclose(g)); host_record(fclose(g)); host_record(fclose(g2)); host_record(fclose((FILE *)12345));
}
)";

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

TEST(StdioGuest, RomfsFolderAndNupReadAsNnFsReads) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  qv::test::TempDir dir;
  const Bytes big = pattern(131073, 3), stored = pattern(70001, 9), ten = pattern(10, 1);
  qv::test::write_file(dir / "romfs" / "data" / "big.bin", std::string(big.begin(), big.end()));
  qv::test::write_file(dir / "romfs" / "data" / "stored.bin", std::string(stored.begin(), stored.end()));
  qv::test::write_file(dir / "romfs" / "ten.bin", std::string(ten.begin(), ten.end()));
  qv::test::NupEntryContents base;
  base.romfs = {{"data/big.bin", big, true}, {"data/stored.bin", stored, false}, {"ten.bin", ten, true}};
  qv::test::write_nup({base}).save(dir / "game.nup");

  std::vector<std::vector<std::string>> runs;
  for (const auto& source : {dir / "romfs", dir / "game.nup"}) {
    SCOPED_TRACE(source.string());
    auto lines = testing::oracle_guest_lines("libc-stdio", kStdioCases, source);
    ASSERT_TRUE(lines) << lines.error().text();
    runs.push_back(std::move(*lines));
  }
  const auto& l = runs[0];
  EXPECT_EQ(runs[1], l);
  ASSERT_EQ(l.size(), 64u);
  // Each whole read: opened, total, position, ReadFile's result and count, same bytes.
  const std::vector<std::string> whole = {"1", "131073", "131073", "0", "0", "131073", "1"};
  EXPECT_EQ(std::vector<std::string>(l.begin() + 1, l.begin() + 8), whole);
  EXPECT_EQ(l[10], "1");
  EXPECT_EQ(l[11], "70001");
  EXPECT_EQ(l[20], "10");
  int64_t sum = 0;
  for (size_t i = 5; i < 10; ++i) sum = sum * 31 + ten[i];
  const std::string tail_sum = std::to_string(sum);
  const std::vector<std::string> edges = {
      "1",                            // a second stream is the next handle
      "2", "8", "0", "8",             // 4 x 3 on 10 bytes: two items; then the two left make none
      "0", "9",                       // SEEK_END - 1
      "-1", "22", "9",                // before the start: errno, position kept
      "-1", "0",                      // whence 3: no errno
      "0", "5", tail_sum, "10",         // from 5: the last five bytes
      "0", "13", "0",                 // past the end is allowed, reads nothing
      "0", "-1", "22", "9223372036854775807",  // no wrap past 2^63 - 1
      "0", "0", "0", "0", "2",        // zero sizes; an overflowing limit reads what is there
      "1", "2", "1", "2",             // a missing file, a folder
      "0", "0", "0", "0"};
  EXPECT_EQ(std::vector<std::string>(l.begin() + 28, l.end()), edges);
}

}  // namespace
}  // namespace qv::boot
