// The cheat tools on a running stand-in game: its regions, reads and writes
// against python3 reading /proc/PID/maps and /proc/PID/mem, the identity of
// an opened game, the scans against a python3 oracle, and the live thread.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qv-platform/game_process.h"
#include "qv-platform/process.h"
#include "qv-platform/thread.h"
#include "tarnwick/cheats/live_cheats.h"
#include "tarnwick/cheats/table_scan.h"
#include "tarnwick/cheats/unit_scan.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/cheat_game.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kGold = 0x7801234567;

struct Stage {
  qv::test::TempDir dir;
  fs::path engine = test::make_stand_in_engine(dir / "engine");
  fs::path exe = built_game_exe_path(engine);
  Stage() {
    set_game_finder([folder = exe.parent_path()] { return qv::platform::find_game_process(folder); });
    (void)game_process_alive();  // lets go of a game an earlier test ended
  }
  ~Stage() { set_game_finder({}); }
};

// python3 run on the game: `script` gets the pid as sys.argv[1]; its stdout.
std::string python(std::string_view script, uint32_t pid, std::vector<std::string> args = {}) {
  qv::platform::ProcessOptions o;
  o.argv = {"python3", "-c", std::string(script), std::to_string(pid)};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto done = qv::platform::run(std::move(o));
  EXPECT_TRUE(done && done->status.success()) << (done ? done->text(qv::platform::Stream::Stderr) : "");
  return done ? done->text(qv::platform::Stream::Stdout) : "";
}

// The regions python3 reads from maps: readable, writable, private or shared.
constexpr std::string_view kMapsScript = R"(import sys
lo, hi = int(sys.argv[2], 16), int(sys.argv[3], 16)
for line in open('/proc/%s/maps' % sys.argv[1]):
    a, b = (int(x, 16) for x in line.split()[0].split('-'))
    p = line.split()[1]
    if p[0] == 'r' and p[1] == 'w' and p[3] in 'ps' and b > lo and a < hi:
        print('%x %x' % (max(a, lo), min(b, hi)))
)";

std::string describe(const std::vector<MemoryRegion>& regions) {
  std::string out;
  for (const auto& r : regions) out += fmt::format("{}{:x} {:x}", out.empty() ? "" : "\n", r.start, r.end);
  return out;
}

TEST(GameMemory, RegionsReadsAndWritesOfTheRunningGame) {
  Stage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  const auto process = game_process_alive();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->pid(), game->pid());

  const auto regions = writable_regions(*process, kGuestWindowStart, kGuestWindowEnd);
  EXPECT_EQ(describe(regions), python(kMapsScript, game->pid(), {"6000000000", "7c00000000"}));
  const auto has = [&](const std::string& name) {
    const auto r = game->region(name);
    return std::ranges::any_of(regions, [&](const MemoryRegion& m) { return m.start <= r.start && r.end <= m.end; });
  };
  EXPECT_TRUE(has("heap") && has("alias") && has("shared") && has("main_data"));
  EXPECT_FALSE(has("readonly") || has("none") || has("main_code") || has("below"));
  const auto heap = game->region("heap");
  EXPECT_EQ(writable_regions(*process, heap.start + 0x10, heap.start + 0x100),
            (std::vector<MemoryRegion>{{heap.start + 0x10, heap.start + 0x100}}));
  EXPECT_TRUE(writable_regions(*process, heap.start, heap.start).empty());

  // Reads equal python3 reading /proc/PID/mem.
  constexpr std::string_view kMemScript = R"(import sys
with open('/proc/%s/mem' % sys.argv[1], 'rb') as mem:
    for item in sys.argv[2:]:
        a, n = item.split(':')
        mem.seek(int(a, 16))
        print(mem.read(int(n)).hex())
)";
  const std::pair<uint64_t, size_t> reads[] = {{0x7804000000 - 16, 48}, {0x6000000100, 48}, {0x7020000040, 64},
                                               {game->region("main_code").start, 32}, {0x7800400000 - 8, 16}};
  std::vector<std::string> ranges;
  std::string ours;
  for (const auto& [a, n] : reads) {
    ranges.push_back(fmt::format("{:x}:{}", a, n));
    std::vector<uint8_t> bytes(n);
    ASSERT_TRUE(read_process_memory(*process, a, bytes.data(), n)) << fmt::format("{:#x}", a);
    for (const uint8_t b : bytes) ours += fmt::format("{:02x}", b);
    ours += "\n";
  }
  ours.pop_back();
  EXPECT_EQ(ours, python(kMemScript, game->pid(), ranges));

  uint8_t buffer[8];
  EXPECT_FALSE(read_process_memory(*process, heap.end - 4, buffer, 8));  // into an unmapped page
  const uint64_t page = game->region("alias").start + 0x10000;
  EXPECT_TRUE(read_process_memory(*process, page, buffer, 8));
  ASSERT_TRUE(game->protect(page, 0x1000));
  EXPECT_FALSE(read_process_memory(*process, page, buffer, 8));

  // Writes: a read-only page stays as it was, even through the raw call.
  const uint64_t readonly = game->region("readonly").start + 0x100;
  const auto before = game->peek(readonly, 8);
  const uint8_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_FALSE(write_process_memory(*process, readonly, ones, 8));
  EXPECT_FALSE(process->memory().write(readonly, ones, 8));
  EXPECT_EQ(game->peek(readonly, 8), before);
  EXPECT_FALSE(write_process_memory(*process, page, ones, 8));  // no longer a writable region
  EXPECT_TRUE(write_process_memory(*process, heap.start + 0x5000, ones, 8));
  EXPECT_EQ(game->peek(heap.start + 0x5000, 8), std::vector<uint8_t>(8, 1));
  // Codes, freezes and table values stay inside the guest window.
  const uint64_t below = game->region("below").start + 0x800;
  EXPECT_TRUE(write_process_memory(*process, below, ones, 8));
  ProcessGameMemory guest_only(*process, true);
  EXPECT_FALSE(guest_only.write(below + 8, ones, 8));
  EXPECT_EQ(game->peek(below + 8, 8), std::vector<uint8_t>(8, 0));
}

// The live thread's batches: reads through whole pages, writes held until
// commit, every rule of a single write checked when the write is made.
TEST(GameMemory, ABatchHoldsWritesUntilCommitAndKeepsTheRules) {
  Stage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  const auto process = game_process_alive();
  ASSERT_TRUE(process);
  const auto heap = game->region("heap");
  const uint64_t at = heap.start + 0x6000, edge = heap.start + 0x7FFC;
  game->poke(edge, {1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<uint8_t> nines(8, 9);

  BatchedGameMemory batch(*process, true);
  std::vector<uint8_t> got(8);
  ASSERT_TRUE(batch.read(edge, got.data(), 8));  // across two pages
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(batch.write(at, nines.data(), 8));
  EXPECT_TRUE(batch.write(edge + 2, nines.data(), 4));  // over a page already read
  EXPECT_EQ(game->peek(at, 8), std::vector<uint8_t>(8, 0)) << "held until commit";
  ASSERT_TRUE(batch.read(at - 4, got.data(), 8));  // a page read after the write sees it
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 9, 9, 9, 9}));
  ASSERT_TRUE(batch.read(edge, got.data(), 8));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 9, 9, 9, 9, 7, 8}));

  // Refused when made, as a single write would be.
  const struct {
    const char* what;
    uint64_t address;
  } refused[] = {
      {"a read-only page", game->region("readonly").start + 0x100},
      {"below the guest window", game->region("below").start + 0x800},
      {"code", game->region("main_code").start},
      {"past the heap's end", heap.end - 4},
  };
  for (const auto& r : refused) EXPECT_FALSE(batch.write(r.address, nines.data(), 8)) << r.what;
  EXPECT_FALSE(batch.read(heap.end - 4, got.data(), 8)) << "into an unmapped page";

  EXPECT_EQ(batch.commit(), 0u);
  EXPECT_EQ(game->peek(at, 8), nines);
  EXPECT_EQ(game->peek(edge, 8), (std::vector<uint8_t>{1, 2, 9, 9, 9, 9, 7, 8}));
  // The next batch reads the game afresh.
  game->poke(at, {5});
  ASSERT_TRUE(batch.read(at, got.data(), 1));
  EXPECT_EQ(got[0], 5);

  // A page taken away after the write was allowed: the commit counts it, the rest land.
  const uint64_t page = game->region("alias").start + 0x20000;
  EXPECT_TRUE(batch.write(page, nines.data(), 8));
  EXPECT_TRUE(batch.write(at + 8, nines.data(), 8));
  ASSERT_TRUE(game->protect(page, 0x1000));
  EXPECT_EQ(batch.commit(), 1u);
  EXPECT_EQ(game->peek(at + 8, 8), nines);
}

size_t open_pidfds() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]") ++n;
  }
  return n;
}

TEST(GameMemory, ARestartedGameIsANewRecordAndTheOldClosesWithItsLastHolder) {
  Stage stage;
  const size_t before = open_pidfds();
  auto first = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(first.has_value());
  GameProcessRef old = game_process_alive();
  ASSERT_TRUE(old);
  EXPECT_EQ(game_process_alive(), old);  // the cached record while it runs
  first->stop();
  auto second = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(second.has_value());
  GameProcessRef fresh = game_process_alive();  // the call that notices the end finds the new game
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_NE(fresh->serial(), old->serial());
  EXPECT_EQ(fresh->pid(), second->pid());
  EXPECT_FALSE(old->memory().alive());
  EXPECT_EQ(open_pidfds(), before + 2);
  old.reset();
  EXPECT_EQ(open_pidfds(), before + 1);  // the thread's cache holds the new one
  second->stop();
  EXPECT_EQ(game_process_alive(), nullptr);
  EXPECT_EQ(open_pidfds(), before + 1);  // the cache let go; `fresh` still holds it
  fresh.reset();
  EXPECT_EQ(open_pidfds(), before);
}

TEST(GameMemory, AReusedPidIsNotTheOpenedGame) {
  Stage stage;
  std::optional<qv::test::CheatGame> other;
  GameProcessRef old;
  uint32_t old_pid = 0;
  for (int attempt = 0; attempt < 20 && !other; ++attempt) {
    auto game = qv::test::CheatGame::start(stage.exe);
    ASSERT_TRUE(game.has_value());
    old = game_process_alive();
    ASSERT_TRUE(old);
    old_pid = game->pid();
    game->stop();
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string last = std::to_string(old_pid - 1);
    const bool written = fd >= 0 && ::write(fd, last.data(), last.size()) == ssize_t(last.size());
    if (fd >= 0) ::close(fd);
    if (!written) GTEST_SKIP() << "this system refuses writes to ns_last_pid (needs root in the pid namespace)";
    // Another program, with the same memory layout, under the old pid.
    auto next = qv::test::CheatGame::start(stage.dir / "other" / "other-game");
    ASSERT_TRUE(next.has_value());
    if (next->pid() == old_pid) other.emplace(std::move(*next));  // else another process took the pid first
  }
  if (!other) GTEST_SKIP() << "the old pid went to another process 20 times";
  EXPECT_FALSE(old->memory().alive());
  const uint8_t ones[4] = {1, 1, 1, 1};
  uint8_t buffer[4];
  const auto before = other->peek(0x7802000000, 48);
  EXPECT_FALSE(old->memory().write(0x7802000000, ones, 4));
  EXPECT_FALSE(write_process_memory(*old, 0x7802000000, ones, 4));
  EXPECT_FALSE(read_process_memory(*old, 0x7802000000, buffer, 4));
  EXPECT_EQ(other->peek(0x7802000000, 48), before);
  EXPECT_EQ(game_process_alive(), nullptr);  // not ravk.exe
}

// Every 4-aligned unit record and the lowest pattern match, as python3 finds
// them in mem over the regions of maps; "-" for no match.
constexpr std::string_view kOracleScript = R"(import re, struct, sys
pid, lo, hi = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3], 16)
pattern = [None if t == '??' else int(t, 16) for t in sys.argv[4].split()]
regex = re.compile(b''.join(b'.' if b is None else re.escape(bytes([b])) for b in pattern), re.S)
units, best = [], None
zero = bytes(4096)
with open('/proc/%s/maps' % pid) as maps, open('/proc/%s/mem' % pid, 'rb') as mem:
    for line in maps:
        a, b = (int(x, 16) for x in line.split()[0].split('-'))
        p = line.split()[1]
        if not (p[0] == 'r' and p[1] == 'w' and p[3] in 'ps') or b <= lo or a >= hi:
            continue
        a, b = max(a, lo), min(b, hi)
        mem.seek(a)
        data = mem.read(b - a)
        m = regex.search(data)
        if m and (best is None or a + m.start() < best):
            best = a + m.start()
        for page in range(0, len(data), 4096):
            if data[page:page + 4096] == zero:
                continue  # a record starts with five values that are not 0
            for o in range(page, min(page + 4096, len(data) - 47), 4):
                v = data[o:o + 5]
                if data[o + 5:o + 8] != b'\0\0\0' or any(x == 0 or x > 100 or x % 5 for x in v):
                    continue
                hp, = struct.unpack_from('<H', data, o + 32)
                counter, = struct.unpack_from('<I', data, o + 44)
                if data[o + 8] != 0 and data[o + 8] >= hp and 1 <= data[o + 38] <= 60 and counter <= 9999999:
                    units.append(a + o)
print(' '.join('%x' % u for u in sorted(set(units))) or '-')
print('%x' % best if best is not None else '-')
)";

std::string hex_list(const std::vector<uint64_t>& list) {
  std::string out;
  for (const uint64_t a : list) out += fmt::format("{}{:x}", out.empty() ? "" : " ", a);
  return out.empty() ? "-" : out;
}

TEST(GameMemory, ScansAgreeWithAPythonOracle) {
  Stage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  const auto process = game_process_alive();
  ASSERT_TRUE(process);
  const std::string pattern_text = "54 57 ?? 21 90 13 ?? C0";
  std::vector<std::optional<uint8_t>> pattern;
  for (const auto token : {"54", "57", "??", "21", "90", "13", "??", "C0"})
    pattern.push_back(std::string_view(token) == "??" ? std::nullopt : std::optional(uint8_t(std::stoi(token, nullptr, 16))));

  const auto units = find_unit_records(*process, kGuestWindowStart, kGuestWindowEnd);
  ProcessScanMemory memory(*process);
  const auto found = find_pattern(memory, pattern, kGuestWindowStart, kGuestWindowEnd);
  const std::string oracle = python(kOracleScript, game->pid(), {"6000000000", "7c00000000", pattern_text});
  EXPECT_EQ(hex_list(units) + "\n" + (found ? fmt::format("{:x}", *found) : "-"), oracle);
  // What the stand-in planted: the record across 0x7804000000 once, the one at 2 mod 4 never,
  // the pattern across the 4 MiB block below its higher copy.
  EXPECT_EQ(std::ranges::count(units, 0x7804000000 - 16), 1);
  EXPECT_EQ(std::ranges::count(units, 0x7801000002), 0);
  EXPECT_EQ(found, 0x7800400000 - 5);
  EXPECT_EQ(find_units(memory), units);  // a match in the window: no wider search

  qv::SharedSlot<std::vector<SymbolMatch>> slot;
  table_scan_thread({{{"TWK", pattern}, {"none", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1, 0x23}}}, process, slot, {}});
  EXPECT_EQ(slot.take(), (std::vector<SymbolMatch>{{"twk", 0x7800400000 - 5}, {"none", std::nullopt}}));
}

TEST(GameMemory, TheWideSearchRunsWhenTheWindowHoldsNoUnit) {
  Stage stage;
  auto game = qv::test::CheatGame::start(stage.exe, {"no-window-units"});
  ASSERT_TRUE(game.has_value());
  const auto process = game_process_alive();
  ASSERT_TRUE(process);
  qv::SharedSlot<std::vector<uint64_t>> slot;
  find_units_thread(process, slot);
  const auto units = slot.take();
  ASSERT_TRUE(units.has_value());
  const std::string oracle = python(kOracleScript, game->pid(), {"10000", "7fffffffffff", "54"});
  EXPECT_EQ(hex_list(*units), oracle.substr(0, oracle.find('\n')));
  EXPECT_EQ(std::ranges::count(*units, 0x5000000200), 1);
}

// Waits (up to 10 s) for `done`; how long it took.
template <typename F>
std::optional<std::chrono::milliseconds> wait_for(F done) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 10s) {
    if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

TEST(GameMemory, TheLiveThreadAppliesCodesFreezesAndUnitCheats) {
  Stage stage;
  auto game = qv::test::CheatGame::start(stage.exe);
  ASSERT_TRUE(game.has_value());
  auto state = std::make_shared<LiveCheats>();
  std::atomic<bool> running{true};
  std::mutex sleeps_mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  LiveCheatsEnv env{
      .keys = [] { return KeyMask(0); },
      .sleep =
          [&](std::chrono::milliseconds d) {
            {
              std::lock_guard lock(sleeps_mutex);
              sleeps.push_back(d);
            }
            std::this_thread::sleep_for(d);
          },
      .keep_running = [&] { return running.load(); },
  };
  const auto parsed = parse_cheat_codes("[Max gold]\n04100000 01234567 0098967F\n");
  ASSERT_TRUE(std::holds_alternative<std::vector<CheatCode>>(parsed));
  {
    std::lock_guard lock(state->mutex);
    state->codes = std::get<std::vector<CheatCode>>(parsed);
  }
  auto thread = qv::platform::JoinableThread::start("cheats", 8u << 20, [&] { live_cheats_thread(state, env); });
  ASSERT_TRUE(thread.has_value());

  const auto gold = wait_for([&] { return game->peek(kGold, 4) == std::vector<uint8_t>{0x7F, 0x96, 0x98, 0x00}; });
  ASSERT_TRUE(gold.has_value());
  std::printf("the gold code reached the game after %lld ms\n", static_cast<long long>(gold->count()));

  constexpr uint64_t kLevelled = 0x7802000000, kMaxed = 0x6000000100, kFreed = 0x7804000000 - 16;
  {
    std::lock_guard lock(state->mutex);
    state->freezes = {{0x7808000000, {1, 2, 3, 4}}};
    state->unit_cheats = {{kLevelled, true, true, false}, {kMaxed, true, false, true}, {kFreed, true, false, false}};
  }
  ASSERT_TRUE(wait_for([&] { return game->peek(0x7808000000, 4) == std::vector<uint8_t>{1, 2, 3, 4}; }));
  game->poke(0x7808000000, {0, 0, 0, 0});
  EXPECT_TRUE(wait_for([&] { return game->peek(0x7808000000, 4) == std::vector<uint8_t>{1, 2, 3, 4}; }));  // held
  EXPECT_TRUE(wait_for([&] { return game->peek(kLevelled + 38, 1)[0] == 40; }));
  EXPECT_TRUE(wait_for([&] { return game->peek(kMaxed + 32, 2) == std::vector<uint8_t>{200, 0}; }));
  game->poke(kLevelled + 32, {0, 0});
  EXPECT_TRUE(wait_for([&] { return game->peek(kLevelled + 32, 2) == std::vector<uint8_t>{30, 0}; }));  // from 0 HP
  ASSERT_TRUE(game->unmap(kFreed & ~uint64_t(0xFFF), 0x2000));
  uint64_t refused = 0;
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(state->mutex);
    refused = state->refused_writes;
    return refused >= 3;
  }));
  EXPECT_EQ(game->peek(kLevelled + 38, 1)[0], 40);  // no further

  game->stop();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(state->mutex);
    return state->unit_cheats.empty() && state->freezes.empty() && state->refused_writes == 0;
  }));
  {
    std::lock_guard lock(sleeps_mutex);
    sleeps.clear();
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(sleeps_mutex);
    return sleeps.size() >= 5;
  }));
  running = false;
  thread->join();
  std::lock_guard lock(sleeps_mutex);
  const auto wait = std::ranges::find(sleeps, 500ms);  // the list was cleared inside some tick
  ASSERT_GE(sleeps.end() - wait, 4);
  EXPECT_EQ(std::vector(wait, wait + 4), (std::vector<std::chrono::milliseconds>{500ms, 16ms, 500ms, 16ms}));
}

}  // namespace
}  // namespace tarnwick
