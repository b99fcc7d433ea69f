#pragma once
// The live cheat thread: about 60 times a second it runs the switched-on
// cheat codes, writes the frozen values and applies the unit cheats to the
// running game. The GUI side only replaces the lists in LiveCheats and reads
// the refused count back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/cheats/cheat_text.h"
#include "tarnwick/cheats/cheat_vm.h"
#include "tarnwick/cheats/game_memory.h"

namespace tarnwick {

struct FreezeWrite {
  uint64_t address = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const FreezeWrite&) const = default;
};

struct UnitCheat {
  uint64_t address = 0;  // of a unit record
  bool infinite_hp = false;
  bool quick_level_up = false;
  bool max_stats = false;
  bool operator==(const UnitCheat&) const = default;
};

// Shared by the GUI thread and the live thread; `mutex` guards every field.
struct LiveCheats {
  std::mutex mutex;
  std::vector<CheatCode> codes;
  std::vector<FreezeWrite> freezes;
  std::vector<UnitCheat> unit_cheats;
  uint64_t refused_writes = 0;  // unit-cheat operations refused since the game last changed
};

// The game as one tick sees it: which process (a serial, not a pid, which
// may come back), the memory codes and freezes go through (the guest window
// only) and the memory unit cheats go through.
struct CheatTarget {
  uint64_t identity = 0;
  GameMemory* codes = nullptr;
  GameMemory* units = nullptr;
};

// What the thread takes from its surroundings; tests put in their own.
struct LiveCheatsEnv {
  std::function<KeyMask()> keys{};  // the host pad's buttons when empty
  std::function<void(std::chrono::milliseconds)> sleep{};  // this thread's sleep when empty
  std::function<std::chrono::steady_clock::time_point()> now{};  // the steady clock when empty
  std::function<GameProcessRef()> game{};  // game_process_alive when empty
  std::function<bool()> keep_running{};  // for ever when empty
};

inline constexpr std::chrono::milliseconds kCheatTick{16};
inline constexpr std::chrono::milliseconds kNoGameWait{500};
inline constexpr std::chrono::milliseconds kLevelStep{250};
inline constexpr uint8_t kTopLevel = 40;
inline constexpr uint8_t kMaxStat = 200;

// The tick and the state kept between ticks.
class LiveCheatsLoop {
 public:
  explicit LiveCheatsLoop(LiveCheatsEnv env);
  // One tick, its sleep included; `target` none: no game.
  void tick(LiveCheats& state, const CheatTarget* target);
  const CheatVm& vm() const { return vm_; }

 private:
  uint64_t apply_unit_cheats(const std::vector<UnitCheat>& units, GameMemory& memory, bool level_step);
  LiveCheatsEnv env_;
  CheatVm vm_;
  std::optional<uint64_t> last_game_;
  std::chrono::steady_clock::time_point level_timer_;
};

// The thread body: ticks until env.keep_running says no (never, by default).
void live_cheats_thread(std::shared_ptr<LiveCheats> state, LiveCheatsEnv env = {});

// Starts a detached thread by name, stack size and body (start_thread by default).
using ThreadStarter = std::function<qv::Result<void>(std::string, size_t, std::function<void()>)>;

// Makes the shared state and starts the thread "cheats" on it; a thread that
// cannot start gives "starting the cheat thread" and no state.
qv::Result<std::shared_ptr<LiveCheats>> start_cheat_thread(ThreadStarter starter = {}, LiveCheatsEnv env = {});

}  // namespace tarnwick
