/*
 * Drives the live loop one tick at a time on fake memory, with no thread and no real waiting. A
 * test fills the shared state with codes, freezes or unit cheats, calls tick(), then looks at
 * memory, registers, recorded sleeps and the refusal count. The first tick that sees a game
 * empties units and freezes, so tests that use them tick once before publishing. The last test
 * covers only how the thread is started.
 */
#include "tarnwick/cheats/live_cheats.h"

#include <gtest/gtest.h>

#include "tarnwick/cheats/tests/fake_memory.h"
#include "tarnwick/cheats/unit_record.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;
constexpr uint64_t kUnit = kHeapBase + 0x100;

// Stats become 5, 10, 15, 20 and 25 in the first five bytes. Byte 5 stays zero from map(); the
// stale record test sets it to spoil the record.
void plant_unit(test::FakeMemory& m, uint64_t at, uint8_t level, uint16_t hp, uint8_t max_hp) {
  for (int i = 0; i < 5; ++i) m.put(at + uint64_t(i), uint64_t(5 * (i + 1)), 1);
  m.put(at + kUnitMaxHp, max_hp, 1);
  m.put(at + kUnitHp, hp, 2);
  m.put(at + kUnitLevel, level, 1);
  m.put(at + kUnitCounter, 9'999'999, 4);
}

// The loop with its clock, sleeps and keys in the test's hands.
struct Rig {
  test::FakeMemory memory;
  LiveCheats state;
  std::vector<milliseconds> sleeps;
  std::chrono::steady_clock::time_point clock{};
  KeyMask keys = 0;
  // The lambdas hold `this`, and `game` points at `memory`, so a Rig must stay where it was built.
  // Keys and clock are read at call time: a test changes them between ticks.
  LiveCheatsLoop loop{LiveCheatsEnv{
      .keys = [this] { return keys; },
      .sleep = [this](milliseconds d) { sleeps.push_back(d); },
      .now = [this] { return clock; },
  }};
  CheatTarget game{1, &memory, &memory};
  Rig() {
    memory.map(kMainBase, 0x1000);
    memory.map(kHeapBase, 0x1000);
  }
  void tick(bool present = true) { loop.tick(state, present ? &game : nullptr); }
  void set_units(std::vector<UnitCheat> units) {
    std::lock_guard lock(state.mutex);
    state.unit_cheats = std::move(units);
  }
  uint64_t refused() {
    std::lock_guard lock(state.mutex);
    return state.refused_writes;
  }
};

CheatCode code(std::vector<uint32_t> words) { return {"c", std::move(words), false}; }

TEST(LiveCheats, IdleWaitingAndApplyingTicks) {
  Rig rig;
  rig.tick();
  EXPECT_EQ(rig.sleeps, (std::vector<milliseconds>{milliseconds(16)}));  // nothing switched on
  rig.sleeps.clear();
  rig.tick(false);
  EXPECT_EQ(rig.sleeps, (std::vector<milliseconds>{milliseconds(500)})) << "nothing on and no game: a look each 500 ms";
  // Loads 7 into R5, so the register tells whether the code ran.
  rig.state.codes = {code({0x40050000, 0, 7})};
  rig.sleeps.clear();
  rig.tick();
  EXPECT_EQ(rig.loop.vm().registers[5], 7u);
  EXPECT_EQ(rig.sleeps, (std::vector<milliseconds>{milliseconds(16)}));
  // The game closed with a code on: registers cleared, about 516 ms a tick.
  rig.sleeps.clear();
  rig.tick(false);
  rig.tick(false);
  EXPECT_EQ(rig.loop.vm().registers[5], 0u);
  EXPECT_EQ(rig.sleeps, (std::vector<milliseconds>{milliseconds(500), milliseconds(16), milliseconds(500),
                                                   milliseconds(16)}));
}

TEST(LiveCheats, AChangeOfGameEmptiesUnitsAndFreezes) {
  Rig rig;
  const auto publish = [&] {
    std::lock_guard lock(rig.state.mutex);
    rig.state.freezes = {{kHeapBase, {1}}};
    rig.state.unit_cheats = {{kUnit, true, false, false}};
    rig.state.refused_writes = 3;
  };
  // The code list is set once and must outlive every change of game, unlike the lists publish()
  // refills before each step.
  rig.state.codes = {code({0x40050000, 0, 7})};
  const struct {
    const char* what;
    std::optional<uint64_t> game;
    bool emptied;
  } steps[] = {
      {"first seen", 1, true}, {"same game", 1, false}, {"another process", 2, true},
      {"gone", std::nullopt, true}, {"still gone", std::nullopt, false}, {"back", 2, true},
  };
  for (const auto& s : steps) {
    publish();
    // "gone" passes no game and leaves the identity at 2. "back" then shows 2 again and still
    // counts as a change, because the tick without a game came between.
    if (s.game) rig.game.identity = *s.game;
    rig.tick(s.game.has_value());
    std::lock_guard lock(rig.state.mutex);
    EXPECT_EQ(rig.state.freezes.empty(), s.emptied) << s.what;
    EXPECT_EQ(rig.state.unit_cheats.empty(), s.emptied) << s.what;
    // No record at kUnit: one refusal on a tick with the game.
    EXPECT_EQ(rig.state.refused_writes, s.emptied ? 0u : s.game ? 4u : 3u) << s.what;
    EXPECT_EQ(rig.state.codes.size(), 1u) << s.what;
  }
}

TEST(LiveCheats, CodesShareRegistersAndARunawayCodeIsCut) {
  Rig rig;
  rig.state.codes = {
      code({0x94055100, 1}),                                  // R5 += 1
      code({0x30000000, 5, 0x40000000, 0, 10, 0x31000000}),   // never ends
      code({0xA4500400 | 0x10, 0x20}),                        // heap + 0x20 = R5
  };
  // R5 is 1 after the first tick and 2 after the second. Finding 2 in memory shows that registers
  // last between ticks and that the third code runs although the second had to be cut.
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kHeapBase + 0x20, 4), 2u);
}

TEST(LiveCheats, FreezesAreWrittenEachTickAndFailuresIgnored) {
  Rig rig;
  rig.tick();  // the game is seen: nothing to empty after this
  {
    std::lock_guard lock(rig.state.mutex);
    // The first entry leaves 11 22, the unmapped address fails without stopping the list, and the
    // last puts 33 over the first byte: 33 22 reads as 0x2233.
    rig.state.freezes = {{kHeapBase + 8, {0x11, 0x22}}, {0x10, {1}}, {kHeapBase + 8, {0x33}}};
  }
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kHeapBase + 8, 2), 0x2233u);  // in order
  rig.memory.put(kHeapBase + 8, 0, 2);
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kHeapBase + 8, 2), 0x2233u);
}

TEST(LiveCheats, UnitCheats) {
  Rig rig;
  rig.tick();
  plant_unit(rig.memory, kUnit, 39, 0, 30);
  plant_unit(rig.memory, kUnit + 0x40, 7, 10, 30);
  // The first unit gets its HP refilled and its level raised; the second goes to 200 throughout.
  rig.set_units({{kUnit, true, true, false}, {kUnit + 0x40, true, false, true}});
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kUnit + kUnitHp, 2), 30u);  // from 0 HP to max HP
  EXPECT_EQ(rig.memory.u64(kUnit + kUnitLevel, 1), 39u);  // the level step has not come yet
  EXPECT_EQ(rig.memory.u64(kUnit + 0x40 + kUnitHp, 2), 200u);
  EXPECT_EQ(rig.memory.u64(kUnit + 0x40 + kUnitMaxHp, 1), 200u);
  for (const uint32_t stat : kUnitStats) EXPECT_EQ(rig.memory.u64(kUnit + 0x40 + stat, 1), 200u);
  rig.memory.put(kUnit + 0x40 + kUnitHp, 3, 2);
  // A level step is due after 250 ms on the test's clock: 39 becomes 40 here, and the next 250 ms
  // leave it at 40.
  rig.clock += milliseconds(250);
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kUnit + kUnitLevel, 1), 40u);
  EXPECT_EQ(rig.memory.u64(kUnit + 0x40 + kUnitHp, 2), 200u);  // every tick
  rig.clock += milliseconds(250);
  rig.tick();
  EXPECT_EQ(rig.memory.u64(kUnit + kUnitLevel, 1), 40u);  // and no further
  // The second unit's stats of 200 did not make later ticks refuse its record.
  EXPECT_EQ(rig.refused(), 0u);
}

TEST(LiveCheats, AStaleRecordCountsARefusalEachTickAndGetsNoWrite) {
  Rig rig;
  rig.tick();
  plant_unit(rig.memory, kUnit, 10, 5, 30);
  rig.set_units({{kUnit, true, true, true}});
  rig.memory.put(kUnit + 5, 1, 1);  // no longer a unit record
  // Taken after planting and spoiling the record, since put() counts as a write too.
  const size_t writes = rig.memory.writes;
  rig.tick();
  rig.tick();
  // One refusal per tick for the record, though three cheats are on for it.
  EXPECT_EQ(rig.refused(), 2u);
  EXPECT_EQ(rig.memory.writes, writes);
  rig.memory.unmap(kHeapBase);  // freed
  rig.tick();
  EXPECT_EQ(rig.refused(), 3u);
}

TEST(LiveCheats, AThreadThatCannotStartIsAnError) {
  const auto failed = start_cheat_thread([](std::string, size_t, std::function<void()>) -> qv::Result<void> {
    return qv::fail("no threads left");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "starting the cheat thread");
  std::string name;
  // This starter notes the name and never calls the function, so no loop runs and the state can be
  // read below without its lock.
  const auto started = start_cheat_thread([&](std::string n, size_t, std::function<void()>) -> qv::Result<void> {
    name = n;
    return {};
  });
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(name, "cheats");
  EXPECT_TRUE((*started)->codes.empty() && (*started)->refused_writes == 0);
}

}  // namespace
}  // namespace tarnwick
