// A folder read one entry per ReadDirectory through real guest code, with the
// host changing the folder between calls: a listing kept on the handle must
// still answer as a fresh one would (new entries seen, sizes current), for a
// folder changed long ago and for one changed just now.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

namespace stdfs = std::filesystem;

// Steps a guest through a folder one entry at a time while host callbacks alter that folder
// between the steps. The guest calls host_change to trigger each alteration and passes what it
// read to host_entry and host_count, which turn it into lines of the host log. The test then
// compares those lines, in order, with what a fresh listing would give at each position. The same
// program runs twice, differing only in how old the folder's modification time is.
constexpr std::string_view kListingSource = R"(
typedef unsigned long u64;
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int open_dir(u64*, const char*, int) __asm__("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci");
extern int read_dir(long*, void*, u64, long) __asm__("_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl");
extern int count_dir(long*, u64) __asm__("_ZN2nn2fs22GetDirectoryEntryCountEPlNS0_15DirectoryHandleE");
extern void host_change(long step);
extern void host_entry(const void* entry, long count);
extern void host_count(long count);

static unsigned char entry[0x310];

static void next(u64 dir) {
  long n = 0;
  read_dir(&n, entry, dir, 1);
  host_entry(entry, n);
}

long nnMain(void) {
  static const u64 user[2] = {1, 2};
  u64 dir = 0;
  long n = 0;
  mount_save("save", user);
  if (open_dir(&dir, "save:/d", 3)) return 1;
  next(dir);          /* a.bin */
  host_change(1);     /* c.bin grows */
  next(dir);          /* c.bin, its new size */
  host_change(2);     /* b.bin is added */
  count_dir(&n, dir);
  host_count(n);
  next(dir);          /* position 2 of a, b, c */
  next(dir);          /* the end */
  return 0;
}
)";

// Step 1 replaces the single byte of c.bin with five, and step 2 adds b.bin, which sorts between
// the two existing names. The folder comes from the running program's own options, so save_dir
// must be set before the run.
void change(HleResult& r, lift::Interpreter& interp) {
  const stdfs::path d = *host(interp).save_dir / "d";
  if (interp.cpu.x[0] == 1) qv::test::write_file(d / "c.bin", "12345");
  if (interp.cpu.x[0] == 2) qv::test::write_file(d / "b.bin", "bb");
  r = HleResult::Ok{0};
}

// Decodes the entry straight from guest memory: x0 is the guest address of the buffer, used as an
// offset into the memory array, and x1 is the number of entries read.
void entry(HleResult& r, lift::Interpreter& interp) {
  const uint8_t* e = interp.machine.memory.data() + interp.cpu.x[0];
  uint64_t size = 0;
  // Puts the 64-bit size together from its low byte up, so bytes 05 00 00 00 00 00 00 00 give 5
  // whatever the host's alignment or byte order.
  for (int b = 0; b < 8; ++b) size |= uint64_t{e[0x308 + b]} << (8 * b);
  // The guest reuses one buffer, so after a read of zero entries it may still hold the previous
  // one. The count decides, and the fields are left out when it is 0.
  host(interp).host_log.push_back(
      interp.cpu.x[1] ? fmt::format("entry {} type {} size {}", reinterpret_cast<const char*>(e), e[0x304], size)
                      : std::string("entry none"));
  r = HleResult::Ok{0};
}

void count(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("count {}", interp.cpu.x[0]));
  r = HleResult::Ok{0};
}

TEST(FsListingGuest, KeptListingsAnswerAsFreshOnes) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = testing::GuestProgram::load("fs-listing-guest", kListingSource);
  ASSERT_TRUE(program) << program.error().text();
  // The served names must match the extern declarations in the guest source, as that is how its
  // calls reach these handlers.
  program->serve("host_change", change, "changes the folder");
  program->serve("host_entry", entry, "logs the entry");
  program->serve("host_count", count, "logs the count");
  auto options = program->options("nnMain");
  ASSERT_TRUE(options) << options.error().text();
  options->step_budget = 5'000'000;

  for (const bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "folder changed an hour ago" : "folder changed just now");
    qv::test::TempDir dir;
    const stdfs::path d = dir / "save" / "d";
    stdfs::create_directories(d);
    qv::test::write_file(d / "a.bin", "abc");
    qv::test::write_file(d / "c.bin", "c");
    // This has to follow the file writes, because adding a file to the folder renews its
    // modification time.
    if (settled) stdfs::last_write_time(d, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    options->save_dir = dir / "save";
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
    std::vector<std::string> seen;
    // Other handlers write to the host log too, so only the lines logged by entry and count are
    // kept.
    for (const auto& line : report->host_log)
      if (line.starts_with("entry") || line.starts_with("count")) seen.push_back(line);
    // c.bin appears twice on purpose. It is at position 1 of a, c, and once b.bin is added it is
    // at position 2 of a, b, c. A stale two-name listing would report the end there instead. The 5
    // in its first line shows the size was taken after the file grew.
    EXPECT_EQ(seen, (std::vector<std::string>{"entry a.bin type 1 size 3", "entry c.bin type 1 size 5", "count 3",
                                              "entry c.bin type 1 size 5", "entry none"}));
  }
}

}  // namespace
}  // namespace qv::boot
