/*
 * Follows memory facts from their sources to what the user sees and can apply. Text from the GPU
 * log becomes GpuFacts, these join the system's sizes in MemoryFacts, and assess_memory turns them
 * into two flags and a list of reasons that decide the status text and whether the drawer opens.
 * The other half derives a profile from Graphics, applies it while GraphicsPreset keeps a
 * snapshot, and restores from that snapshot, so an apply has to come before a restore. Sizes are
 * in MiB, and nullopt means not known, which is not the same as 0.
 */
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tarnwick/engine/graphics_changes.h"
#include "tarnwick/engine/memory_facts.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using std::nullopt;

// Budget comes before used, the reverse of the order in the log line, where the amount in use is
// named first.
GpuFacts gpu(std::string name, GpuKind kind, std::optional<uint64_t> budget = nullopt,
             std::optional<uint64_t> used = nullopt) {
  return {std::move(name), kind, budget, used};
}

// The text is cut at the unit and the last word of what is left has to be a number: "0 (device
// local): 7.8 GiB of 8" leaves "0 (device local): 7.8" and gives 7.8. The unit includes its
// leading blank, so "7.8GiB" does not contain it, and the whole text is then tried and is no
// number.
TEST(NumberBeforeUnit, LastWordBeforeTheUnit) {
  const struct {
    const char* text;
    const char* unit;
    std::optional<double> want;
  } cases[] = {
      {"7.8 GiB", " GiB", 7.8},
      {"0 (device local): 7.8 GiB of 8", " GiB", 7.8},
      {"  12  ", " GiB", 12},  // no unit: the whole text
      {"size 1e3 MiB", " MiB", 1000},
      {"about +2.5 GB budget", " GB budget", 2.5},
      {"x GiB", " GiB", nullopt},
      {" GiB", " GiB", nullopt},
      {"", " GiB", nullopt},
      {"7.8GiB", " GiB", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number_before_unit(c.text, c.unit), c.want) << c.text;
}

// Each kind of line has its own rule for repeats: the first non-empty name is kept, while the last
// line naming a kind and the last budget line that parses win. Gigabytes become MiB by a factor of
// 1024, so "9.0 GB in use of a 10.0 GB budget" gives 9216 used and a budget of 10240.
TEST(GpuFactsFromLog, TheLogRules) {
  const struct {
    const char* what;
    const char* log;
    // nullopt means that no line matched. A log with a match but no adapter name gives facts with
    // an empty name instead.
    std::optional<GpuFacts> want;
  } cases[] = {
      {"nothing matches", "[gfx] started\nvideo memory: lots\n", nullopt},
      {"the adapter name alone",
       "[gfx] using GPU 0: AMD Radeon RX 7900 XT (driver 2.0.279)\n", gpu("AMD Radeon RX 7900 XT", GpuKind::NotReported)},
      {"the first name wins", "using GPU Alpha\nusing GPU Beta\n", gpu("Alpha", GpuKind::NotReported)},
      {"the back end names it too", "NVN back end up on  Iris Xe (vk 1.3)  \n", gpu("Iris Xe", GpuKind::NotReported)},
      {"an empty name waits for the next line", "using GPU  (x)\nNVN back end up on Arc\n",
       gpu("Arc", GpuKind::NotReported)},
      {"discrete then integrated ends integrated", "a discrete GPU\nan integrated GPU\n",
       gpu("", GpuKind::Integrated)},
      {"integrated wins within a line", "integrated GPU, not a discrete GPU\n", gpu("", GpuKind::Integrated)},
      {"a heap alone is a match", "video memory heap 0: 7.8 GiB\n", gpu("", GpuKind::NotReported)},
      {"a heap without a number is none", "video memory heap 0: big GiB\nlargest device-local heap x MiB\n", nullopt},
      {"the largest heap", "largest device-local heap 8176 MiB\n", gpu("", GpuKind::NotReported)},
      {"the budget line", "video memory: 9.0 GB in use of a 10.0 GB budget\n",
       gpu("", GpuKind::NotReported, 10240, 9216)},
      {"the later budget line wins, CR LF lines",
       "video memory: 1 GB in use of a 2 GB budget\r\nvideo memory: 1.5 GB in use of a 3 GB budget\r\n",
       gpu("", GpuKind::NotReported, 3072, 1536)},
      {"numbers that do not parse keep the earlier ones",
       "video memory: 1 GB in use of a 2 GB budget\nvideo memory: n GB in use of a 3 GB budget\n",
       gpu("", GpuKind::NotReported, 2048, 1024)},
      {"a negative size is 0", "video memory: -1 GB in use of a 2 GB budget\n", gpu("", GpuKind::NotReported, 2048, 0)},
      {"a size past 64 bits is the largest", "video memory: 1e300 GB in use of a 2 GB budget\n",
       gpu("", GpuKind::NotReported, 2048, UINT64_MAX)},
  };
  // The same text serves as both ends of the log, so the name, kind and memory rules all see every
  // line.
  for (const auto& c : cases) EXPECT_EQ(gpu_facts_from_log_text(c.log, c.log), c.want) << c.what;
}

// The name and kind are taken from the log's first MiB and the video-memory
// lines from its last: a long session's log is never read whole.
TEST(GpuFactsFromLog, ReadsTheTwoEndsOfALongLog) {
  qv::test::TempDir dir;
  const fs::path log = dir / "ravk.log";
  // Matches no rule; repeated to 3 MiB it keeps the lines before it out of the log's tail and the
  // lines after it out of its head.
  const std::string filler(100, 'x');
  std::string text = "[gfx] using GPU 0: Iris Xe (driver)\n[gfx] integrated GPU\n";
  // Lies only in the head, where video-memory lines do not count, so its 2048 and 1024 must not
  // show up in the result.
  text += "video memory: 1 GB in use of a 2 GB budget\n";
  while (text.size() < (3u << 20)) text += filler + "\n";
  text += "using GPU 1: Later Name\na discrete GPU\n";  // past the first MiB: not read
  text += "video memory: 5.5 GB in use of a 6 GB budget\n";
  qv::test::write_file(log, text);
  // Name and kind come from the head, and the sizes from the last line: 6 * 1024 = 6144 and 5.5 *
  // 1024 = 5632.
  EXPECT_EQ(gpu_facts_from_log(log), gpu("Iris Xe", GpuKind::Integrated, 6144, 5632));

  // A short log gives what the text gives; lines cut at either end are left out.
  qv::test::write_file(log, "using GPU A\nvideo memory: 1 GB in use of a 2 GB budget");
  // The last line has no line feed but still counts, because it ends with the file and not at a
  // read limit.
  EXPECT_EQ(gpu_facts_from_log(log), gpu("A", GpuKind::NotReported, 2048, 1024));
  // With the line feed that follows, 9 bytes of the head are left, just enough for "using GPU".
  // The name falls outside, so the line has to be dropped and not read as a shorter one.
  std::string cut(kGpuLogHeadBytes - 10, 'x');
  cut += "\nusing GPU Cut Across The End Of The First MiB\n";
  // Fills the whole tail, so the cut line is not picked up from that end either.
  cut += std::string(kGpuLogTailBytes, 'y') + "\n";
  qv::test::write_file(log, cut);
  EXPECT_EQ(gpu_facts_from_log(log), nullopt);

  // The byte 0xFF never occurs in UTF-8, so the log is refused as a whole although the line starts
  // like an adapter name.
  qv::test::write_file(log, "using GPU \xff\n");
  EXPECT_EQ(gpu_facts_from_log(log), nullopt);  // not text
  EXPECT_EQ(gpu_facts_from_log(dir / "missing.log"), nullopt);
}

// Values below 1024 are printed whole. From there they are divided by 1024 and rounded to one
// decimal, so 2047 / 1024 = 1.999 prints as "2.0 GB".
TEST(MemorySizeText, MegabytesThenOneDecimalOfGigabytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 MB"}, {1023, "1023 MB"}, {1024, "1.0 GB"}, {2047, "2.0 GB"}, {16384, "16.0 GB"}, {1536, "1.5 GB"}};
  for (const auto& [mib, want] : cases) EXPECT_EQ(memory_size_text(mib), want) << mib;
}

// The two flags are independent. The low-memory class needs an integrated GPU and either at most
// 16384 MiB installed or a budget of at most 12288. Pressure ignores the GPU kind and comes from
// less than 2048 MiB free, little commit left, or a last run that used 90 % or more of its budget.
TEST(AssessMemory, ThresholdsAndReasons) {
  // The first four arguments have the same type, so the compiler does not notice a swap:
  // installed, total, free, commit.
  auto facts = [](std::optional<uint64_t> installed, std::optional<uint64_t> total, std::optional<uint64_t> free,
                  std::optional<uint64_t> commit, std::optional<GpuFacts> g) {
    return MemoryFacts{installed, total, free, commit, std::move(g)};
  };
  const GpuFacts igpu = gpu("iGPU", GpuKind::Integrated);
  const struct {
    const char* what;
    MemoryFacts facts;
    // Spelled with a k because class is a keyword.
    bool klass, pressure;
    std::vector<std::string> reasons;
  } cases[] = {
      {"16384 installed, integrated", facts(16384, 15000, 8000, 8000, igpu), true, false,
       {"16.0 GB of installed memory is shared with the GPU"}},
      {"16385 installed, integrated", facts(16385, 15000, 8000, 8000, igpu), false, false, {}},
      {"no installed size: the total", facts(nullopt, 8192, nullopt, nullopt, igpu), true, false,
       {"8.0 GB of installed memory is shared with the GPU"}},
      {"budget 12288", facts(32768, nullopt, nullopt, nullopt, gpu("", GpuKind::Integrated, 12288, 0)), true, false,
       {"the OS video-memory budget is 12.0 GB"}},
      {"budget 12289", facts(32768, nullopt, nullopt, nullopt, gpu("", GpuKind::Integrated, 12289, 0)), false, false,
       {}},
      {"discrete: no class reason", facts(4096, 4096, nullopt, nullopt, gpu("", GpuKind::Discrete, 2048, 0)), false,
       false, {}},
      {"kind not reported: no class reason", facts(4096, nullopt, nullopt, nullopt, gpu("", GpuKind::NotReported)),
       false, false, {}},
      {"2047 free", facts(nullopt, nullopt, 2047, 2048, nullopt), false, true,
       {"only 2.0 GB of physical memory is free now"}},
      {"1023 commit free", facts(nullopt, nullopt, 2048, 1023, nullopt), false, true,
       {"only 1023 MB of commit is free now"}},
      {"used 90 %", facts(nullopt, nullopt, nullopt, nullopt, gpu("", GpuKind::Discrete, 10240, 9216)), false, true,
       {"the last run used 9.0 GB of its 10.0 GB video-memory budget"}},
      {"used 89 %", facts(nullopt, nullopt, nullopt, nullopt, gpu("", GpuKind::Discrete, 10240, 9113)), false,
       false, {}},
      {"budget 0", facts(nullopt, nullopt, nullopt, nullopt, gpu("", GpuKind::Discrete, 0, 0)), false, false, {}},
      {"huge sizes saturate", facts(nullopt, nullopt, nullopt, nullopt, gpu("", GpuKind::Discrete, UINT64_MAX,
                                                                            UINT64_MAX)),
       false, true, {"the last run used 18014398509481984.0 GB of its 18014398509481984.0 GB video-memory budget"}},
      {"class first, then pressure", facts(8192, nullopt, 1000, 1000, gpu("", GpuKind::Integrated, 4096, 4000)),
       true, true,
       {"8.0 GB of installed memory is shared with the GPU", "the OS video-memory budget is 4.0 GB",
        "only 1000 MB of physical memory is free now", "only 1000 MB of commit is free now",
        "the last run used 3.9 GB of its 4.0 GB video-memory budget"}},
  };
  for (const auto& c : cases) {
    // The 90 % limit for a budget of 10240 is 9216, which counts, while 9113 does not. A budget of
    // 0 never counts, although 0 used would reach 90 % of it. With the largest 64-bit sizes the
    // comparison must not wrap round, and the case expects pressure there.
    const MemoryAssessment a = assess_memory(c.facts);
    EXPECT_EQ(a.low_memory_class, c.klass) << c.what;
    EXPECT_EQ(a.under_pressure, c.pressure) << c.what;
    // The order of the reasons is part of the result: class reasons come before pressure reasons.
    // The total stands in for the installed size only when that is not known.
    EXPECT_EQ(a.reasons, c.reasons) << c.what;
  }
}

// The status is the first that applies: Low Memory on, then recommended, then pressure, then
// standard. The drawer opens when Low Memory is on, even if dismissed, or when it is recommended
// and not dismissed; pressure alone does not open it.
TEST(AssessMemory, StatusTextLinesAndOpenState) {
  MemoryAssessment none, standard, pressure, klass;
  standard.facts_available = pressure.facts_available = klass.facts_available = true;
  // The klass assessment has pressure set as well, so its row shows that the recommendation hides
  // the pressure text.
  pressure.under_pressure = klass.under_pressure = true;
  klass.low_memory_class = true;
  const struct {
    bool low_memory, dismissed;
    // A reference to one of the four locals above, which have to outlive the table.
    const MemoryAssessment& a;
    const char* status;
    bool opens;
  } cases[] = {
      {true, true, none, "Low Memory on", true},
      {false, false, klass, "Low Memory recommended", true},
      {false, true, klass, "Low Memory recommended", false},
      {false, false, pressure, "memory pressure", false},
      {false, false, standard, "standard", false},
      {false, false, none, "memory facts unavailable", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_status_text(c.low_memory, c.a), c.status);
    EXPECT_EQ(memory_drawer_opens(c.low_memory, c.dismissed, c.a), c.opens) << c.status;
  }
  EXPECT_FALSE(assess_memory({}).facts_available);
  // GPU facts count as available even when they hold nothing but defaults, whereas free memory and
  // commit on their own do not.
  EXPECT_TRUE(assess_memory({nullopt, nullopt, nullopt, nullopt, GpuFacts{}}).facts_available);
  EXPECT_FALSE(assess_memory({nullopt, nullopt, 100, 100, nullopt}).facts_available);

  // Without an installed size the total takes its place, so 16384 prints as 16.0 GB. The next
  // check has both, and the installed size wins.
  EXPECT_EQ(memory_facts_line({nullopt, 16384, 3072, 1023, nullopt}),
            "16.0 GB installed  \u00b7  3.0 GB free now  \u00b7  1023 MB commit free");
  // Unknown sizes are left out together with their separators.
  EXPECT_EQ(memory_facts_line({32768, 16384, nullopt, nullopt, nullopt}), "32.0 GB installed");
  EXPECT_EQ(memory_facts_line({}), "");
  EXPECT_EQ(gpu_facts_line(gpu("Iris Xe", GpuKind::Integrated, 4096, 1024)),
            "Iris Xe (shared with the system)  \u00b7  4.0 GB video budget, 1.0 GB used in the last run");
  EXPECT_EQ(gpu_facts_line(gpu("RX", GpuKind::Discrete)), "RX (dedicated)");
  // An empty name still leaves the blank that would follow it.
  EXPECT_EQ(gpu_facts_line(gpu("", GpuKind::NotReported)), " (kind not reported)");
}

// The clock and the gathering function are passed in, so the test moves time by setting a variable
// and needs no waiting.
TEST(MemoryFactsCache, GathersAgainAfterFiveWholeSeconds) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{};
  int gathered = 0;
  // Both lambdas refer to the locals above, which therefore have to be declared before the cache
  // and outlive it. The running count is returned as the installed size, so each value tells which
  // gathering it came from.
  MemoryFactsCache cache([&] { return now; }, [&] {
    ++gathered;
    return MemoryFacts{uint64_t(gathered), nullopt, nullopt, nullopt, nullopt};
  });
  const struct {
    std::chrono::milliseconds at;
    uint64_t want;
  } steps[] = {{0ms, 1}, {4999ms, 1}, {5000ms, 2}, {9000ms, 2}, {10000ms, 3}, {2000ms, 3}};
  // The gathering at 0 ms is still used at 4999 and replaced at 5000. The age then counts from
  // 5000, so 9000 is only 4 s old and 10000 is due again. The last step sets the clock back to
  // 2000, which makes the age negative and keeps the stored facts.
  for (const auto& s : steps) {
    now = std::chrono::steady_clock::time_point(s.at);
    EXPECT_EQ(cache.get().installed_mib, s.want) << s.at.count();
  }
}

// Starts from default settings and lets the callable change what a case needs, so a case names
// only the fields that matter to it.
Graphics facts_with(auto change) {
  Graphics g;
  change(g);
  return g;
}

// The scales are upper limits, not fixed values: 1.00 comes down to 0.75, but 0.5 stays, and
// likewise a scene scale of 25 stays below 75. The quality becomes "Performance" only for the
// exact names "DLSS" and "FSR 3.1"; "dlss" is kept as it is and gets "Native".
TEST(LowMemoryProfile, ProfileOfSettings) {
  const struct {
    const char* what;
    Graphics in;
    float render_scale;
    uint32_t scene;
    const char* upscaling;
    const char* quality;
  } cases[] = {
      {"defaults", Graphics{}, 0.75f, 75, "FSR 1.0", "Native"},
      {"DLSS", facts_with([](Graphics& g) { g.upscaling = "DLSS"; }), 0.75f, 75, "DLSS", "Performance"},
      {"FSR 3.1", facts_with([](Graphics& g) { g.upscaling = "FSR 3.1"; }), 0.75f, 75, "FSR 3.1", "Performance"},
      {"lower case dlss", facts_with([](Graphics& g) { g.upscaling = "dlss"; }), 0.75f, 75, "dlss", "Native"},
      {"already small", facts_with([](Graphics& g) { g.render_scale = 0.5f, g.scene_scale = 25; }), 0.5f, 25, "FSR 1.0",
       "Native"},
  };
  for (const auto& c : cases) {
    const Graphics p = low_memory_profile(c.in);
    EXPECT_EQ(p.resolution, "1280 \u00d7 720") << c.what;
    EXPECT_EQ(p.render_scale, c.render_scale) << c.what;
    EXPECT_EQ(p.scene_scale, c.scene) << c.what;
    EXPECT_EQ(p.upscaling, c.upscaling) << c.what;
    EXPECT_EQ(p.upscale_quality, c.quality) << c.what;
    EXPECT_EQ(std::tie(p.frame_gen, p.astc_quality, p.compile_threads, p.compile_priority, p.compile_eco),
              std::make_tuple("Off", "Fast", 1u, "Idle", true))
        << c.what;
    // Puts the ten fields the profile may change back to their input values, after which the whole
    // struct has to equal the input. If the profile starts to change another field, this fails
    // until that field is added here.
    Graphics rest = p;  // everything else copied
    rest.resolution = c.in.resolution, rest.render_scale = c.in.render_scale, rest.scene_scale = c.in.scene_scale;
    rest.upscaling = c.in.upscaling, rest.upscale_quality = c.in.upscale_quality, rest.frame_gen = c.in.frame_gen;
    rest.astc_quality = c.in.astc_quality, rest.compile_threads = c.in.compile_threads;
    rest.compile_priority = c.in.compile_priority, rest.compile_eco = c.in.compile_eco;
    EXPECT_EQ(rest, c.in) << c.what;
  }
}

// Off -> apply -> change -> restore anyway -> off; a restore without a snapshot.
TEST(LowMemoryProfile, ApplyChangeRestore) {
  Graphics g;
  GraphicsPreset preset;
  // Set beforehand to show that applying the profile clears an earlier dismissal.
  preset.dismissed = true;
  const Graphics before = g;
  // Changes both arguments in place, so the settings from before survive only in the preset and in
  // the copy above.
  const SettingsNotice applied = apply_low_memory(g, preset);
  EXPECT_EQ(applied.tone, Tone::Success);
  EXPECT_EQ(applied.text,
            "Low Memory applied: Output: 1280 \u00d7 720 (was Native display); Render scale: 0.75\u00d7 (was 1.00\u00d7); "
            "Scene scale: 75 % (was 100 %); Upscaling: FSR 1.0 (was Off); Texture quality: Fast (was High); "
            "Shader compilation: 1 thread, idle priority, efficiency mode on");
  EXPECT_EQ(g, low_memory_profile(before));
  EXPECT_EQ(preset.previous, before);
  // A copy of the settings right after the profile; the button and body texts compare the current
  // settings with it to notice later changes.
  EXPECT_EQ(preset.applied, g);
  EXPECT_TRUE(preset.low_memory);
  EXPECT_FALSE(preset.dismissed);
  EXPECT_EQ(restore_low_memory_button(g, preset), "Restore");
  EXPECT_EQ(restore_low_memory_body(g, preset),
            "Every graphics setting goes back to the value it had before the first Low Memory application. Audio, "
            "controls, saves and mods are untouched.");

  g.vsync = false;  // a change after the profile
  EXPECT_EQ(restore_low_memory_button(g, preset), "Restore anyway");
  EXPECT_EQ(restore_low_memory_body(g, preset),
            "Graphics settings changed after Low Memory was applied. Restoring the saved snapshot replaces those "
            "changes too. Audio, controls, saves and mods are untouched.");
  // The list of changes is the same with and without the vsync edit, so it does not mention vsync.
  // The wording "Restore anyway" therefore cannot be based on that list and needs a comparison of
  // the settings themselves.
  EXPECT_EQ(graphics_changes(*preset.previous, g), graphics_changes(before, preset.applied.value()));

  const SettingsNotice restored = restore_low_memory(g, preset);
  EXPECT_EQ(restored.tone, Tone::Success);
  EXPECT_EQ(restored.text, "Graphics settings restored from before Low Memory. The next Play writes them.");
  EXPECT_EQ(g, before);
  // A restore clears the whole preset, snapshot included, so it cannot be repeated without
  // applying the profile again.
  EXPECT_EQ(preset, GraphicsPreset{});

  // Applying to settings that already match lists nothing.
  Graphics profile = low_memory_profile(Graphics{});
  GraphicsPreset again;
  // The profile of a profile is the same profile, so there are no differences and only the prefix
  // is left.
  EXPECT_EQ(apply_low_memory(profile, again).text, "Low Memory applied: ");

  // A hand-edited config.json: on, without a snapshot.
  GraphicsPreset no_snapshot{true, true, nullopt, profile};
  const Graphics kept = g;
  // Without a snapshot a restore only warns: the settings and both flags stay as they were, so Low
  // Memory remains on.
  const SettingsNotice warning = restore_low_memory(g, no_snapshot);
  EXPECT_EQ(warning.tone, Tone::Warning);
  EXPECT_EQ(warning.text, "There is no saved pre-Low Memory graphics snapshot to restore.");
  EXPECT_EQ(g, kept);
  EXPECT_TRUE(no_snapshot.low_memory);
  EXPECT_TRUE(no_snapshot.dismissed);

  dismiss_low_memory(again);
  EXPECT_TRUE(again.dismissed);
}

// "Reset graphics" puts the defaults back and leaves the profile's state alone.
TEST(LowMemoryProfile, AResetKeepsTheProfileOn) {
  // Differs from the default, so the snapshot taken by the apply can be told from the defaults set
  // by the reset.
  Graphics g = facts_with([](Graphics& x) { x.resolution = "2560 \u00d7 1440"; });
  GraphicsPreset preset;
  apply_low_memory(g, preset);
  g = default_graphics_settings();
  EXPECT_EQ(memory_status_text(preset.low_memory, {}), "Low Memory on");
  // The snapshot still holds 2560 by 1440 while the settings hold the defaults, and that is the
  // one difference listed.
  EXPECT_EQ(graphics_changes(*preset.previous, g),
            std::vector<std::string>{"Output: Native display (was 2560 \u00d7 1440)"});
  // The reset made the settings differ from the applied copy, so it counts as a change after the
  // profile.
  EXPECT_EQ(restore_low_memory_button(g, preset), "Restore anyway");
}

}  // namespace
