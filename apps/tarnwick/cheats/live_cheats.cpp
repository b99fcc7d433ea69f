#include "tarnwick/cheats/live_cheats.h"

#include <algorithm>
#include <thread>

#include "qv-platform/thread.h"
#include "tarnwick/cheats/unit_record.h"
#include "tarnwick/engine/pad_settings.h"

namespace tarnwick {

namespace {

// The platform's usual thread stack.
constexpr size_t kCheatThreadStack = 8u << 20;

}  // namespace

LiveCheatsLoop::LiveCheatsLoop(LiveCheatsEnv env) : env_(std::move(env)) {
  if (!env_.keys) env_.keys = [] { return KeyMask(read_pad_buttons()); };
  if (!env_.sleep) env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!env_.now) env_.now = [] { return std::chrono::steady_clock::now(); };
  level_timer_ = env_.now();
}

void LiveCheatsLoop::tick(LiveCheats& state, const CheatTarget* target) {
  std::vector<CheatCode> codes;
  std::vector<FreezeWrite> freezes;
  std::vector<UnitCheat> units;
  {
    std::lock_guard lock(state.mutex);
    const std::optional<uint64_t> now_game = target ? std::optional(target->identity) : std::nullopt;
    if (now_game != last_game_) {
      // Records and frozen addresses belong to the process they were found in.
      state.unit_cheats.clear();
      state.freezes.clear();
      state.refused_writes = 0;
      last_game_ = now_game;
    }
    codes = state.codes;
    freezes = state.freezes;
    units = state.unit_cheats;
  }
  // Nothing on: without a game, looks for one are spaced as in waiting (each
  // walks every process of the system, and ran 60 times a second).
  if (codes.empty() && freezes.empty() && units.empty()) return env_.sleep(target ? kCheatTick : kNoGameWait);
  if (!target) {
    vm_.clear();
    env_.sleep(kNoGameWait);
    return env_.sleep(kCheatTick);
  }
  const KeyMask keys = env_.keys();
  for (const CheatCode& code : codes) (void)run_cheat_code(vm_, code.words, keys, *target->codes);
  std::vector<WritePiece> pieces;
  for (const FreezeWrite& f : freezes) pieces.push_back({f.address, f.bytes.data(), f.bytes.size()});
  (void)target->codes->write_pieces(pieces);  // a refused freeze is silent
  // The codes' and freezes' writes land before the unit records are read.
  (void)target->codes->commit();
  const auto now = env_.now();
  const bool level_step = now - level_timer_ >= kLevelStep;
  uint64_t refused = apply_unit_cheats(units, *target->units, level_step);
  refused += target->units->commit();
  if (level_step && std::ranges::any_of(units, &UnitCheat::quick_level_up)) level_timer_ = now;
  if (refused > 0) {
    std::lock_guard lock(state.mutex);
    state.refused_writes += refused;
  }
  env_.sleep(kCheatTick);
}

uint64_t LiveCheatsLoop::apply_unit_cheats(const std::vector<UnitCheat>& units, GameMemory& memory, bool level_step) {
  static constexpr uint8_t kMax[2] = {kMaxStat, 0};  // as one byte, or as a little-endian u16
  uint64_t refused = 0;
  std::vector<WritePiece> pieces;
  for (const UnitCheat& u : units) {
    // A record freed or reused since it was found no longer has the shape:
    // writing there would change something else.
    uint8_t record[kUnitRecordSize];
    if (!memory.read(u.address, record, sizeof record) || !is_unit_record(record)) {
      ++refused;
      continue;
    }
    pieces.clear();
    uint8_t hp[2] = {record[kUnitMaxHp], 0};
    const uint8_t level = uint8_t(record[kUnitLevel] + 1);
    if (u.max_stats) {
      pieces.push_back({u.address + kUnitMaxHp, kMax, 1});
      for (const uint32_t stat : kUnitStats) pieces.push_back({u.address + stat, kMax, 1});
      if (u.infinite_hp) pieces.push_back({u.address + kUnitHp, kMax, 2});
    } else if (u.infinite_hp && hp[0] != 0) {
      pieces.push_back({u.address + kUnitHp, hp, 2});
    }
    if (u.quick_level_up && level_step && record[kUnitLevel] < kTopLevel)
      pieces.push_back({u.address + kUnitLevel, &level, 1});
    refused += memory.write_pieces(pieces);
  }
  return refused;
}

void live_cheats_thread(std::shared_ptr<LiveCheats> state, LiveCheatsEnv env) {
  const auto game = env.game ? env.game : [] { return game_process_alive(); };
  const auto keep_running = env.keep_running ? env.keep_running : [] { return true; };
  LiveCheatsLoop loop(std::move(env));
  while (keep_running()) {
    const GameProcessRef process = game();
    if (!process) {
      loop.tick(*state, nullptr);
      continue;
    }
    BatchedGameMemory codes(*process, true), units(*process, false);
    const CheatTarget target{process->serial(), &codes, &units};
    loop.tick(*state, &target);
  }
}

qv::Result<std::shared_ptr<LiveCheats>> start_cheat_thread(ThreadStarter starter, LiveCheatsEnv env) {
  if (!starter) starter = qv::platform::start_thread;
  auto state = std::make_shared<LiveCheats>();
  auto started = starter("cheats", kCheatThreadStack,
                         [state, env = std::move(env)]() mutable { live_cheats_thread(state, std::move(env)); });
  if (!started) return std::unexpected(qv::Error("starting the cheat thread"));
  return state;
}

}  // namespace tarnwick
