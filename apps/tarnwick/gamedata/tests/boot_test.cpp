// The boot test's inputs: the job from the settings and the report, the run
// options it makes, and when "--boot-test" may start it.

#include <system_error>

#include <gtest/gtest.h>

#include "tarnwick/gamedata/boot.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// Both edges stand beside their neighbours: 65 stays 65 MiB, while 8193 falls back to 8192. 0 is
// raised to 64 MiB and does not mean "no heap". The 10 row spells out its bytes, 64 * 1024 * 1024
// = 67108864, as a check on the shifts.
TEST(BootOptions, HeapIsClampedTo64To8192MiB) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 64ull << 20},           {10, 67108864},        {64, 64ull << 20},
      {65, 65ull << 20},          {4096, 4096ull << 20}, {8192, 8192ull << 20},
      {8193, 8192ull << 20},      {100000, 8192ull << 20}, {UINT64_MAX, 8192ull << 20},
  };
  for (const auto& [mib, bytes] : cases) EXPECT_EQ(boot_heap_bytes(mib), bytes) << mib;
}

TEST(BootOptions, JobFromTheSettingsAndTheReport) {
  Config config;
  config.system.language = "fr-FR";
  config.system.user_name = "Mireille";
  config.runtime.max_steps = 1234;
  config.runtime.heap_mib = 10;
  GameDataReport report;
  report.decoded = "/d/decoded";
  report.exefs = "/d/exefs";
  // A package file instead of a folder: the job must take the path as it stands, since a RomFS may
  // be read in place.
  report.romfs = "/d/game.nup";
  report.title = GameTitle{"Brasswind", "1.2.0"};
  const BootJob job = boot_job(config, report);
  EXPECT_EQ(job.language, "fr-FR");
  EXPECT_EQ(job.user_name, "Mireille");
  EXPECT_EQ(job.decoded, report.decoded);
  EXPECT_EQ(job.exefs, report.exefs);
  EXPECT_EQ(job.romfs, report.romfs);
  EXPECT_EQ(job.title, report.title);
  EXPECT_EQ(job.max_steps, 1234u);
  // Still the raw setting, though below the minimum of 64: the job carries what the user chose,
  // and the clamp comes when the run options are made.
  EXPECT_EQ(job.heap_mib, 10u);

  // The settings the guest reads: the display version only with title metadata, never the name.
  EXPECT_EQ(boot_settings(job),
            (qv::boot::LauncherSettings{{"display_version", "1.2.0"}, {"language", "fr-FR"}, {"user_name", "Mireille"}}));
  // A copy with only the title taken away, so the lost display_version can have no other cause.
  BootJob untitled = job;
  untitled.title.reset();
  EXPECT_EQ(boot_settings(untitled), (qv::boot::LauncherSettings{{"language", "fr-FR"}, {"user_name", "Mireille"}}));
}

TEST(BootOptions, EntriesBudgetsAndFixedValues) {
  BootJob job;
  job.language = "en-US";
  job.user_name = "Player";
  job.romfs = "/d/romfs";
  job.max_steps = 777;
  // Above the maximum on purpose, so heap_bytes below shows that boot_run_options applies the
  // clamp: 8192 MiB, not 100000.
  job.heap_mib = 100000;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<std::atomic<uint64_t>>(0);
  // The addresses are out of order on purpose. The first entry becomes the start and the others
  // queue in the order given, so sorting by address would put 0x40 first and fail.
  const std::vector<qv::boot::EntryPoint> entries = {{"nninitStartup", 0x100}, {"module entry", 0x40}, {"nnMain", 0x200}};
  const qv::boot::RunOptions o = boot_run_options(job, entries, {{}, fs::path("/d/work/boot-save"), cancel, progress});
  EXPECT_EQ(o.first_entry_name, "nninitStartup");
  EXPECT_EQ(o.first_entry, 0x100u);
  ASSERT_EQ(o.entry_queue.size(), 2u);
  EXPECT_EQ(o.entry_queue[0].name, "module entry");
  EXPECT_EQ(o.entry_queue[0].address, 0x40u);
  EXPECT_EQ(o.entry_queue[1].name, "nnMain");
  EXPECT_EQ(o.entry_queue[1].address, 0x200u);
  EXPECT_TRUE(o.extra_modules.empty());
  EXPECT_FALSE(o.run_module_inits);
  EXPECT_EQ(o.step_budget, 777u);
  EXPECT_EQ(o.dispatch_budget, UINT64_MAX);
  EXPECT_EQ(o.scan_limit, 1024u);
  EXPECT_EQ(o.trace_line_limit, 64u);
  EXPECT_EQ(o.initial_x0, 0u);
  EXPECT_EQ(o.heap_bytes, 8192ull << 20);
  EXPECT_EQ(o.window_title, std::nullopt);  // no game window in a boot test
  EXPECT_EQ(o.romfs_path, job.romfs);
  EXPECT_EQ(o.save_dir, fs::path("/d/work/boot-save"));
  // Language and user name only: this job has no title, so there is no display version.
  EXPECT_EQ(o.settings.size(), 2u);
  EXPECT_TRUE(o.watch_addresses.empty());
  EXPECT_EQ(o.snapshot_at, std::nullopt);
  EXPECT_EQ(o.snapshot_dir, std::nullopt);
  // Comparing shared pointers compares the objects they point to. The options must hold the
  // caller's own flag and counter; a fresh pair with equal values would cut the run off from
  // cancel and progress.
  EXPECT_EQ(o.cancel, cancel);
  EXPECT_EQ(o.progress, progress);
  EXPECT_EQ(o.native_table, nullptr);

  // Only the module entry: it starts, nothing follows.
  const qv::boot::RunOptions bare = boot_run_options(job, {{"module entry", 0x40}}, {});
  EXPECT_EQ(bare.first_entry_name, "module entry");
  EXPECT_TRUE(bare.entry_queue.empty());
  EXPECT_EQ(bare.save_dir, std::nullopt);
}

TEST(BootOptions, BootTestWaitsForCompleteSegmentsAndARomfs) {
  GameDataReport ready;
  ready.decoded = "/d/decoded";
  ready.romfs = "/d/romfs";
  // The complete set: three rows, each with two equal sizes. Each case below spoils one thing in
  // it.
  ready.segment_checks = {{100, 100, "text"}, {20, 20, "rodata"}, {8, 8, "data"}};
  EXPECT_TRUE(boot_data_ready(ready));
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(GameDataReport&);
  };
  // "A row missing" leaves two matching rows, so agreement among the rows present is not enough.
  // In "sizes differ" 104 stands against 100: a larger file is refused too, not just a short one.
  const Case cases[] = {
      {"no decoded folder", [](GameDataReport& r) { r.decoded.reset(); }},
      {"no romfs", [](GameDataReport& r) { r.romfs.reset(); }},
      {"no segment rows yet", [](GameDataReport& r) { r.segment_checks.clear(); }},
      {"a row missing", [](GameDataReport& r) { r.segment_checks.pop_back(); }},
      {"a segment file missing", [](GameDataReport& r) { r.segment_checks[1].actual_size.reset(); }},
      {"no declared size", [](GameDataReport& r) { r.segment_checks[2].expected_size.reset(); }},
      {"sizes differ", [](GameDataReport& r) { r.segment_checks[0].actual_size = 104; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one change cannot hide behind an earlier one.
    GameDataReport r = ready;
    c.change(r);
    EXPECT_FALSE(boot_data_ready(r)) << c.what;
  }
}

// Beside a data folder only its own work folder counts; without one the
// working folder's, as an absolute path.
TEST(BootOptions, DefaultDecodedFolder) {
  qv::test::TempDir root;
  // Puts the working folder back even when the ASSERT below leaves the test early. Declared after
  // `root`, it is destroyed first, so the process has left the temporary folder before `root`
  // goes.
  struct Cwd {
    fs::path was = fs::current_path();
    ~Cwd() { fs::current_path(was); }
  } cwd;
  fs::current_path(root.path());
  // A valid folder below the working folder. It is the bait for the `empty` case and the right
  // answer when no data folder is given.
  qv::test::write_file(root / "work/decoded/main/text.bin", "text");
  const fs::path data = root / "data", empty = root / "empty";
  qv::test::write_file(data / "work/decoded/main/text.bin", "text");
  fs::create_directories(empty);
  qv::test::write_file(root / "linked/elsewhere.bin", "text");
  fs::create_directories(root / "linked/work/decoded/main");
  // Takes the failure where links cannot be made; the link case is then skipped instead of the
  // test throwing.
  std::error_code linked;
  fs::create_symlink(root / "linked/elsewhere.bin", root / "linked/work/decoded/main/text.bin", linked);
  // Here text.bin is a folder: the name alone must not pass for the segment file.
  fs::create_directories(root / "folder/work/decoded/main/text.bin");

  EXPECT_EQ(default_decoded_dir(data), data / "work/decoded/main");
  EXPECT_EQ(default_decoded_dir(empty), std::nullopt);  // the working folder's is not tried
  if (!linked) {
    EXPECT_EQ(default_decoded_dir(root / "linked"), std::nullopt);  // wine makes no links
  }
  EXPECT_EQ(default_decoded_dir(root / "folder"), std::nullopt);
  const auto own = default_decoded_dir(std::nullopt);
  // ASSERT, not EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_absolute()) << *own;
  // Compares the folders themselves, not their spelling, as the working folder may be reported
  // with links in the temporary path resolved.
  EXPECT_TRUE(fs::equivalent(*own, root / "work/decoded/main"));
}

}  // namespace
