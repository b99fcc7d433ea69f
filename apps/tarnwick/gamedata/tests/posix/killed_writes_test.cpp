// A launcher killed at any moment loses nothing: a child doing one unpack, one
// config.json save or one task log's opening is sent SIGKILL at a random point,
// many times over. Afterwards every published file is complete and equal to
// what a finished run writes, or absent; the next start's sweep leaves no
// temporary behind. QV_KILL_ROUNDS sets the rounds (default 50, for a CI
// machine where every fsync waits on the disk; the unpack takes half of
// them, being slower); QV_KILL_ROUNDS=300 is the full check, run by hand.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "apps/tarnwick/gamedata/tests/posix/game_fixture.h"
#include "qv-core/files.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/prepare.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

int kill_rounds(int divisor) {
  const char* set = std::getenv("QV_KILL_ROUNDS");
  const int rounds = set ? std::atoi(set) : 50;
  return std::max(1, rounds / divisor);
}

// Runs `step` in a fresh child and sends it SIGKILL after `delay` (it may have
// finished by then). Returns how long a run took when it was not killed.
Clock::duration run_child(const std::function<void()>& step, std::optional<Clock::duration> delay) {
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    step();
    ::_exit(0);
  }
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return Clock::now() - start;
}

// Kills `step` at uniformly random points over the length of one whole run,
// calling `check` after each kill; `before` runs in this process ahead of each child.
void kill_at_random_points(int rounds, const std::function<void()>& step, const std::function<void(int)>& check,
                           const std::function<void()>& before = [] {}) {
  before();
  const auto whole = run_child(step, std::nullopt);
  std::mt19937_64 rng(0x5eed);
  std::uniform_int_distribution<int64_t> at(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  for (int round = 0; round < rounds; ++round) {
    before();
    run_child(step, std::chrono::microseconds(at(rng)));
    check(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::vector<fs::path> temporaries_below(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".qvtmp") found.push_back(it->path());
  return found;
}

std::string text_or(const fs::path& p, std::string none) {
  std::error_code ec;
  return fs::exists(p, ec) ? qv::test::read_file_text(p) : none;
}

TEST(KilledWrites, ConfigSaveLeavesTheOldFileOrTheNewOne) {
  LauncherEnv env;
  const fs::path dir = *data_dir();
  Config old_config = default_config(), new_config = default_config();
  // Large enough that its write takes several system calls.
  new_config.paths.game_root = std::string(200000, 'g');
  ASSERT_TRUE(save_config(new_config, dir));
  const std::string new_text = qv::test::read_file_text(dir / "config.json");
  ASSERT_TRUE(save_config(old_config, dir));
  const std::string old_text = qv::test::read_file_text(dir / "config.json");

  kill_at_random_points(
      kill_rounds(1), [&] { (void)save_config(new_config, dir); },
      [&](int round) {
        const std::string now = text_or(dir / "config.json", "");
        ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
        // The next start sweeps the data folder, then the old text stands again.
        ASSERT_TRUE(qv::remove_stale_temporaries(dir));
        ASSERT_EQ(temporaries_below(dir), std::vector<fs::path>{}) << "round " << round;
        ASSERT_TRUE(save_config(old_config, dir));
      });
}

TEST(KilledWrites, ATaskLogShowsOnlyWithItsWholeHeader) {
  LauncherEnv env;
  const fs::path logs = env.root() / "logs";
  auto finished = open_task_log(logs, TaskKind::Boot);
  ASSERT_TRUE(finished);
  std::fclose(finished->file);
  const std::string header = qv::test::read_file_text(finished->path);
  fs::remove_all(logs);
  // The header's second line carries the time; the other lines are the same in every run.
  auto without_time = [](const std::string& text) {
    const size_t first = text.find('\n'), second = text.find('\n', first + 1);
    return text.substr(0, first) + text.substr(second);
  };

  kill_at_random_points(
      kill_rounds(1),
      [&] {
        auto opened = open_task_log(logs, TaskKind::Boot);
        if (opened) std::fclose(opened->file);
      },
      [&](int round) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(logs, ec)) {
          if (e.path().extension() == ".qvtmp") continue;
          const std::string text = qv::test::read_file_text(e.path());
          ASSERT_EQ(text.size(), header.size()) << "round " << round << ": " << e.path();
          ASSERT_EQ(without_time(text), without_time(header)) << "round " << round;
        }
        ASSERT_TRUE(qv::remove_stale_temporaries(logs));
        ASSERT_EQ(temporaries_below(logs), std::vector<fs::path>{}) << "round " << round;
      });
}

TEST(KilledWrites, AnUnpackLeavesCompleteFilesOrNoneAndTheNextRunFinishes) {
  LauncherEnv env;
  const SampleGame game = sample_game();
  qv::test::TempDir dir;
  const fs::path package = dir / "game.nsp";
  qv::test::write_file(package, qv::test::build_nsp(game_ncas(game)));
  Paths paths;
  paths.game_root = package.string();
  const fs::path data = *data_dir();
  auto unpack = [&] { (void)prepare_game_data(paths, {}); };

  // What a finished run publishes, file by file.
  unpack();
  std::map<fs::path, std::string> finished;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) finished[e.path().lexically_relative(data)] = qv::test::read_file_text(e.path());
  ASSERT_EQ(temporaries_below(data), std::vector<fs::path>{});
  ASSERT_GT(finished.size(), 6u);

  int marked = 0;
  kill_at_random_points(
      kill_rounds(2), [&] { unpack(); },
      [&](int round) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (!it->is_regular_file() || it->path().extension() == ".qvtmp") continue;
          const fs::path rel = it->path().lexically_relative(data);
          ASSERT_TRUE(finished.contains(rel)) << "round " << round << ": " << rel;
          ASSERT_EQ(qv::test::read_file_text(it->path()), finished[rel]) << "round " << round << ": " << rel;
        }
        // All or nothing: a copy counts by its marker, and with the marker every file of it stands
        // whole (the add-ons' copy inside it has a marker of its own).
        const auto below = [](const fs::path& rel, const fs::path& marker) {
          return rel.native().starts_with(marker.parent_path().native() + "/");
        };
        const auto is_marker = [](const fs::path& rel) {
          return rel.filename() == "dump.txt" || rel.filename() == ".nup-dlc";
        };
        for (const auto& [marker, text] : finished) {
          if (!is_marker(marker) || !fs::exists(data / marker)) continue;
          if (marker.filename() == "dump.txt") ++marked;
          for (const auto& [rel, bytes] : finished) {
            if (!below(rel, marker)) continue;
            const bool inner = std::any_of(finished.begin(), finished.end(), [&](const auto& other) {
              return other.first != marker && is_marker(other.first) && below(other.first, marker) &&
                     below(rel, other.first);
            });
            if (inner) continue;
            ASSERT_TRUE(fs::exists(data / rel)) << "round " << round << ": " << rel << " missing beside " << marker;
            ASSERT_EQ(qv::test::read_file_text(data / rel), bytes) << "round " << round << ": " << rel;
          }
        }
      },
      // Here, not in the child: a kill during the removal would leave a marker beside files it took.
      [&] { fs::remove_all(data); });
  std::printf("%d of %d kills came after a copy was marked whole\n", marked, kill_rounds(2));
  // The next start sweeps the data folder, and its unpack finishes the copy with nothing left over.
  ASSERT_TRUE(qv::remove_stale_temporaries(data));
  unpack();
  std::map<fs::path, std::string> again;
  for (const auto& e : fs::recursive_directory_iterator(data))
    if (e.is_regular_file()) again[e.path().lexically_relative(data)] = qv::test::read_file_text(e.path());
  EXPECT_EQ(again, finished);
  EXPECT_EQ(temporaries_below(data), std::vector<fs::path>{});
}

}  // namespace
