// Every write that replaces a tree the game or the launcher reads, killed
// with SIGKILL at random times by a real second process (atomic_writer), then
// mended as the next start mends it: afterwards the tree is the old one or
// the new one, whole, and no staging is left. Also a save import from a
// folder holding a FIFO: refused by its kind, and nothing moved.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <variant>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/shell/shell.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::test::TempDir;
using qv::test::write_file;

constexpr uint64_t kOwner = 0x0100ABCD12340000;
constexpr int kKillsPerOperation = 24;

// A save of `slots` slot files plus the global file, all filled with `fill`.
void save_tree(const fs::path& user_folder, uint8_t fill, int slots) {
  for (int i = 0; i < slots; ++i) {
    const qv::Bytes slot = test::slot_bytes(qv::Bytes(3000, uint8_t(fill + i)));
    write_file(user_folder / "000" / fmt::format("Slot{}", i),
               std::string_view(reinterpret_cast<const char*>(slot.data()), slot.size()));
  }
  write_file(user_folder / "000" / "global", std::string(2000, char('g' + fill % 8)));
}

// A mod source with two variants, each a romfs of many files.
void mod_source(const fs::path& source) {
  for (std::string_view variant : {"A", "B"})
    for (int i = 0; i < 150; ++i)
      write_file(source / variant / "romfs" / "Map" / fmt::format("m{}.bin", i), std::string(2048, char('a' + i % 26)));
}

// A launcher folder with the launcher and its engine, and a release that changes most of it.
void launcher_and_release(const fs::path& root) {
  const fs::path launcher = root / "launcher", engine = launcher / "engine" / "ravk-recomp";
  write_file(launcher / "tarnwick.exe", std::string(1 << 20, 'o'));
  write_file(root / "release" / "tarnwick.exe", std::string(1 << 20, 'n'));
  write_file(launcher / "README.md", "old readme");
  for (int i = 0; i < 200; ++i) write_file(engine / "src" / fmt::format("f{}.c", i), fmt::format("old {}", i));
  write_file(engine / "work" / "keep.txt", "mine");
  const fs::path release = root / "release";
  write_file(release / "README.md", "new readme");
  write_file(release / "docs" / "PACKAGE.md", "package");
  for (int i = 0; i < 300; ++i)
    write_file(release / "engine" / "ravk-recomp" / "src" / fmt::format("f{}.c", i), fmt::format("new {}", i));
  write_file(release / "engine" / "ravk-recomp" / "work" / "keep.txt", "release");
}

struct Operation {
  std::string name;
  void (*fixture)(const fs::path& root);
  fs::path watched;  // below the root: the tree compared
};

const Operation kOperations[] = {
    {"save-import",
     [](const fs::path& r) {
       save_tree(save_user_dir(r / "data" / "save"), 1, 40);
       save_tree(r / "source" / "account" / std::string(kSaveUserId), 60, 40);
     },
     "data/save"},
    {"profile-load",
     [](const fs::path& r) {
       save_tree(save_user_dir(r / "data" / "save"), 1, 40);
       save_tree(r / "data" / "save" / "profiles" / "Next", 90, 40);
     },
     "data/save"},
    {"profile-create", [](const fs::path& r) { save_tree(r / "source", 30, 60); }, "data/save"},
    {"mod-install", [](const fs::path& r) { mod_source(r / "source"); }, "data/play"},
    {"update-install", launcher_and_release, "launcher"},
    {"patch-apply",
     [](const fs::path& r) {
       std::string main(8 << 20, '\0');
       for (size_t i = 0; i < main.size(); ++i) main[i] = char(i * 7 % 251);
       write_file(r / "exefs" / "main", main);
     },
     "exefs"},
    {"config-save",
     [](const fs::path& r) {
       auto text = config_to_json(Config{});
       write_file(r / "data" / "config.json", text.value());
     },
     "data"},
};

// The launcher copies an update makes beside the launcher: the script's to
// move, then none once the next start has swept what a kill left.
bool launcher_copy(std::string_view name) {
  return name.ends_with(kStagedLauncherSuffix) || name.ends_with(kLauncherBackupSuffix) || name.ends_with(".exe.old");
}

// Every file below `root` by relative path with its digest (the game reads
// files; a folder made empty for a rename to land in is no part of a tree);
// backups are
// named by the clock, so their stamp is left out of the key. Staging folders
// are checked apart (staging_left).
std::map<std::string, std::string> tree_digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  (void)qv::walk_tree(root, [&](const qv::WalkEntry& e) {
    std::string rel = e.relative.generic_string();
    if (rel.starts_with(".staging") || rel.starts_with("mods-incoming") || rel.find("tarnwick-update-rollback") != std::string::npos)
      return true;
    if (rel.starts_with("backups/")) {
      const size_t end = rel.find('/', 8);
      rel = "backups/*" + (end == std::string::npos ? std::string() : rel.substr(end));
    }
    if (launcher_copy(rel)) return true;
    if (e.type == fs::file_type::regular) out[rel] = qv::file_sha256_hex(e.path).value_or("?");
    return true;
  });
  return out;
}

// The first key where two listings differ, for the failure text.
std::string difference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : a)
    if (auto it = b.find(k); it == b.end() || it->second != v) return "+" + k;
  for (const auto& [k, v] : b)
    if (!a.contains(k)) return "-" + k;
  return "same";
}

// What a kill may leave that the next start must have removed.
std::vector<std::string> staging_left(const fs::path& root) {
  std::vector<std::string> left;
  for (const fs::path& parent : staging_parents(root / "data")) {
    std::error_code ec;
    if (fs::exists(parent, ec) && !fs::is_empty(parent, ec)) left.push_back(parent.string());
  }
  (void)qv::walk_tree(root, [&](const qv::WalkEntry& e) {
    const std::string name = e.path.filename().string();
    if (name.ends_with(".qvtmp") || name == kUpdateRollbackName || name == kEngineRollbackName ||
        name.ends_with(kStagedLauncherSuffix) || name.ends_with(kLauncherBackupSuffix))
      left.push_back(e.path.string());
    return true;
  });
  return left;
}

pid_t spawn_writer(const Operation& op, const fs::path& root) {
  const std::string program = QV_ATOMIC_WRITER, name = op.name, where = root.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()), const_cast<char*>(where.c_str()),
                  nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  return pid;
}

// The next start: staging mended, an update journal completed or undone. How
// many switches under way it found (and finished or rolled back).
int next_start(const fs::path& root, const std::string& running_version) {
  int switches = 0;
  for (const fs::path& parent : staging_parents(root / "data"))
    for (const RecoveredWrite& r : recover_staging(parent)) switches += r.completed ? 1 : 0;
  const fs::path launcher = root / "launcher";
  // As app_new: the journal first, then the leftovers unless that failed.
  const auto update = recover_update_journal({root / "temp", launcher, launcher / "engine" / "ravk-recomp", running_version});
  remove_update_leftovers(root / "temp", launcher, update && std::holds_alternative<UpdateFailed>(*update), {},
                          "tarnwick.exe");
  (void)qv::remove_stale_temporaries(root / "exefs");  // as the start does for the game's ExeFS folder
  (void)remove_stale_temporaries_below(root);
  if (update && (std::holds_alternative<UpdateRolledBack>(*update) || std::holds_alternative<UpdateFinished>(*update)))
    ++switches;
  return switches;
}

struct Counts {
  int old_tree = 0, new_tree = 0, mixed = 0, left_staging = 0, switches_mended = 0;
};

Counts kill_at_random(const Operation& op, const std::string& running_version, std::mt19937& random) {
  // The tree before, and after a run left alone, with how long that run takes.
  TempDir ref;
  op.fixture(ref.path());
  const auto old_tree = tree_digests(ref.path() / op.watched);
  const auto started = Clock::now();
  const pid_t whole = spawn_writer(op, ref.path());
  int status = 0;
  waitpid(whole, &status, 0);
  const auto took = Clock::now() - started;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << op.name << " did not run to its end";
  // The new tree as the writer left it (an update's next start may still roll it back).
  const auto new_tree = tree_digests(ref.path() / op.watched);
  EXPECT_NE(old_tree, new_tree) << op.name;
  next_start(ref.path(), running_version);
  EXPECT_EQ(staging_left(ref.path()), std::vector<std::string>()) << op.name << " run to its end";

  Counts counts;
  std::uniform_int_distribution<int64_t> when(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  for (int i = 0; i < kKillsPerOperation; ++i) {
    TempDir run;
    op.fixture(run.path());
    const pid_t writer = spawn_writer(op, run.path());
    std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
    counts.switches_mended += next_start(run.path(), running_version);
    const auto now = tree_digests(run.path() / op.watched);
    if (now == old_tree) ++counts.old_tree;
    else if (now == new_tree) ++counts.new_tree;
    else ++counts.mixed;
    if (!staging_left(run.path()).empty()) ++counts.left_staging;
    EXPECT_TRUE(now == old_tree || now == new_tree) << op.name << " kill " << i << " left a mixed tree: "
                                                    << difference(now, old_tree) << " / " << difference(now, new_tree);
    EXPECT_EQ(staging_left(run.path()), std::vector<std::string>()) << op.name << " kill " << i;
  }
  return counts;
}

TEST(AtomicWrites, AKillAnywhereLeavesTheOldTreeOrTheNewOneWhole) {
  std::mt19937 random(std::random_device{}());
  struct Run {
    const Operation* op;
    std::string running;  // the version the next start runs, for the update
  };
  std::vector<Run> runs;
  for (const Operation& op : kOperations) runs.push_back({&op, "0.0.1"});
  runs.push_back({&kOperations[4], "9.9.9"});  // the swap went through: the install is completed
  for (const Run& r : runs) {
    const Counts c = kill_at_random(*r.op, r.running, random);
    const std::string line = fmt::format(
        "{} (next start {}): {} kills, {} old, {} new, {} mixed, {} with staging left; {} switches under way mended",
        r.op->name, r.running, kKillsPerOperation, c.old_tree, c.new_tree, c.mixed, c.left_staging, c.switches_mended);
    std::printf("%s\n", line.c_str());
    ::testing::Test::RecordProperty(r.op->name + "-" + r.running, line);
    EXPECT_EQ(c.mixed, 0) << line;
    if (r.op->name == "update-install" && r.running == "0.0.1") {
      EXPECT_EQ(c.new_tree, 0) << "the old launcher runs";
    }
  }
}

TEST(AtomicWrites, ASaveImportFromAFolderWithAFifoIsRefusedAndMovesNothing) {
  TempDir dir;
  const fs::path save_root = dir / "save";
  save_tree(save_user_dir(save_root), 1, 3);
  const fs::path source = dir / "source" / "account" / std::string(kSaveUserId);
  save_tree(source, 50, 3);
  const fs::path fifo = source / "000" / "Slot9";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto before = tree_digests(save_root);
  // A plain open of the FIFO would wait for a writer for good: the call runs
  // on a thread of its own so that a hang fails the test instead of ending it.
  auto done = std::make_shared<std::optional<qv::Result<InstallReport>>>();
  std::thread([done, source = dir / "source", save_root] {
    *done = install_save_tree(source, save_root, kOwner, "1700000000");
  }).detach();
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!done->has_value() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done->has_value()) << "the import waited on the FIFO";
  const auto& result = **done;
  ASSERT_FALSE(result);
  // "copying {fifo} to {its place in the staging folder}: ..."
  EXPECT_TRUE(result.error().text().starts_with(fmt::format("copying {} to ", fifo.string()))) << result.error().text();
  EXPECT_TRUE(result.error().text().ends_with(": it is a named pipe (FIFO), not a file")) << result.error().text();
  EXPECT_EQ(tree_digests(save_root), before) << "nothing moved";
  EXPECT_FALSE(fs::exists(save_root / "backups"));
  EXPECT_TRUE(!fs::exists(save_staging_parent(save_root)) || fs::is_empty(save_staging_parent(save_root)));
}

// Every process with a file open or its working folder below `root`, for
// at most `seconds`, until there is none; what is left.
std::vector<int64_t> live_writers(const fs::path& root, int seconds) {
  std::vector<int64_t> left = qv::platform::processes_within(root);
  for (int i = 0; i < seconds * 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = qv::platform::processes_within(root);
  }
  return left;
}

// The launcher killed while bsdtar unpacks a mod of 3 GiB of zeros (a 3 MB
// zip): the unpacker ends with it, and the next start takes the staging.
TEST(AtomicWrites, ALauncherKilledMidInstallLeavesNoLiveWriter) {
  TempDir dir;
  const char* zip =
      "import struct, sys, zlib\n"
      "MiB = 1 << 20\n"
      "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
      "data = (c.compress(bytes(MiB)) + c.flush(zlib.Z_FULL_FLUSH)) * 3072 + c.flush(zlib.Z_FINISH)\n"
      "name, size = b'romfs/zeros.bin', 3072 * MiB\n"
      "out = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, 0, len(data), size, len(name), 0) + name + data\n"
      "central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, 0, len(data), size, len(name),\n"
      "                      0, 0, 0, 0, 0, 0) + name\n"
      "at = len(out)\n"
      "out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), at, 0)\n"
      "open(sys.argv[1], 'wb').write(out)\n";
  auto made = qv::platform::run({.argv = {"python3", "-c", zip, (dir / "mod.zip").string()}});
  ASSERT_TRUE(made && made->status.success());
  const Operation op{"mod-archive", nullptr, "data/play"};
  const pid_t launcher = spawn_writer(op, dir.path());
  const fs::path incoming = dir / "data" / "play" / "mods-incoming";
  // Killed once its unpacker runs: a process other than it working in the staging.
  std::vector<int64_t> unpacker;
  for (int i = 0; i < 2000 && unpacker.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int64_t pid : qv::platform::processes_within(incoming))
      if (pid != launcher) unpacker.push_back(pid);
  }
  ASSERT_FALSE(unpacker.empty()) << "bsdtar never started";
  kill(launcher, SIGKILL);
  int status = 0;
  waitpid(launcher, &status, 0);
  EXPECT_EQ(live_writers(dir.path(), 10), std::vector<int64_t>()) << "the unpacker outlived the launcher";
  for (int64_t pid : unpacker) EXPECT_FALSE(qv::platform::process_alive(pid)) << pid;
  // Ended, not finished: an unpacker left to itself writes the whole 3 GiB.
  uint64_t written = 0;
  (void)qv::walk_tree(incoming, [&](const qv::WalkEntry& e) {
    written += e.size;
    return true;
  });
  EXPECT_LT(written, uint64_t{3072} << 20);
  for (const RecoveredWrite& r : recover_staging(incoming)) EXPECT_FALSE(r.problem) << *r.problem;
  EXPECT_TRUE(fs::is_empty(incoming));
}

// A writer the launcher could not tie to itself (started by an older build,
// or one that left the launcher's care) still works in a staging folder
// whose launcher is gone: the next start ends it before it sweeps.
TEST(AtomicWrites, TheNextStartEndsAnOrphanedWriterBeforeItSweeps) {
  TempDir dir;
  // A launcher's id that no longer runs: a child of ours, ended and reaped.
  int64_t dead_pid = 0;
  {
    auto dead = qv::platform::Process::start({.argv = {"true"}});
    ASSERT_TRUE(dead);
    dead_pid = dead->pid();
    dead->wait();
  }
  ASSERT_FALSE(qv::platform::process_alive(dead_pid));
  const fs::path incoming = dir / "data" / "play" / "mods-incoming";
  const fs::path staging = incoming / fmt::format("1-{}", dead_pid);
  write_file(staging / "unpacked" / "romfs" / "a.bin", "a");
  qv::platform::ProcessOptions orphan{.argv = {"sleep", "600"}};
  orphan.working_dir = staging / "unpacked";
  orphan.outlives_launcher = true;
  auto writer = qv::platform::Process::start(std::move(orphan));
  ASSERT_TRUE(writer) << writer.error().text();
  writer->release();
  ASSERT_EQ(qv::platform::processes_within(staging), std::vector<int64_t>{writer->pid()});
  recover_staging(incoming);
  const auto finished = writer->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(finished) << "the orphan still runs";
  EXPECT_EQ(finished->signal, SIGKILL);
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace tarnwick
