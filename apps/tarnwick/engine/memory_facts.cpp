/*
 * Turns the machine's memory counters and two slices of the engine's log into facts, judges them,
 * and carries out the settings changes of Low Memory. Facts flow from gpu_facts_from_log through
 * gather_memory_facts into the cache, and memory_facts hands out a copy for assess_memory and the
 * text functions to read. The profile half keeps its state in GraphicsPreset: applying stores the
 * settings before and after, and restoring uses up the first and clears the second.
 */
#include "tarnwick/engine/memory_facts.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/graphics_changes.h"

namespace tarnwick {

namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  // Once a non-blank character is known to exist, find_last_not_of below cannot come back
  // empty-handed, so the length is at least 1.
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The whole text as a decimal number ("+" allowed, as the engine may print it).
std::optional<double> parse_decimal(std::string_view s) {
  // std::from_chars takes a minus sign but no plus sign, so the plus has to go first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer must reach the end of the text: "7.9x" parses as 7.9 but leaves the x, and is
  // refused.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// GiB or GB figures to MiB: rounded, negative and NaN to 0, too large to the top.
uint64_t saturating_mib(double v) {
  // Negated on purpose: every comparison with NaN is false, so NaN ends up here with zero and the
  // negatives.
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  // The literal is 2^64, the first value a uint64_t cannot hold. Converting it or anything larger,
  // infinity included, would be undefined behaviour, so the limit is tested before the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// Lets two products be compared without wrapping: a huge operand sticks at the top instead of
// turning small.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Text after the marker's first occurrence, up to its next one (size markers).
std::optional<std::string_view> between_markers(std::string_view line, std::string_view marker) {
  const size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // When the marker occurs only once, the find below gives npos and the rest of the line is kept.
  std::string_view rest = line.substr(at + marker.size());
  return rest.substr(0, rest.find(marker));
}

std::string_view gpu_name_from(std::string_view rest) {
  // Cuts the details in brackets: "Foo 12 (discrete GPU)" gives "Foo 12". Without " (" the whole
  // rest is the name.
  return trim(rest.substr(0, rest.find(" (")));
}

// Follows the line rules of collect_lines without copying. The views passed to visit point into
// text, so what must outlive it has to be copied.
template <typename Visit>
void each_line(std::string_view text, Visit visit) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    // Stepping past the line feed ends the loop when it was the last byte, so a final line break
    // yields no extra empty line.
    at = end + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------- the log

std::optional<double> number_before_unit(std::string_view text, std::string_view unit) {
  const std::string_view before = trim(text.substr(0, text.find(unit)));
  if (before.empty()) return std::nullopt;
  // Only the last word counts: for "heap 0: 7.9 GiB" with unit " GiB" the text before is "heap 0:
  // 7.9" and "7.9" is parsed.
  const size_t blank = before.find_last_of(kBlank);
  return parse_decimal(blank == std::string_view::npos ? before : before.substr(blank + 1));
}

std::optional<GpuFacts> gpu_facts_from_log_text(std::string_view head, std::string_view tail) {
  GpuFacts gpu;
  // Kept apart from the fields because a heap line counts as a match yet stores nothing. The
  // result can therefore have an empty name and the kind NotReported.
  bool matched = false;
  // What the engine says once at start-up: which GPU, of which kind, its heaps.
  each_line(head, [&](std::string_view line) {
    // The first name found stays; later lines are searched for a name only while there is none.
    if (gpu.name.empty()) {
      std::string_view name;
      if (const size_t at = line.find("using GPU "); at != std::string_view::npos) {
        // 10 is the length of "using GPU ". An index before ": " is dropped next, so "using GPU 0:
        // Foo (discrete GPU)" gives "Foo".
        std::string_view rest = line.substr(at + 10);
        if (const size_t colon = rest.find(": "); colon != std::string_view::npos) rest = rest.substr(colon + 2);
        name = gpu_name_from(rest);
      } else if (const size_t up = line.find("NVN back end up on "); up != std::string_view::npos) {
        // 19 is the length of "NVN back end up on ".
        name = gpu_name_from(line.substr(up + 19));
      }
      if (!name.empty()) {
        gpu.name = name;
        matched = true;
      }
    }
    // Tested on every line of the head, whether or not it named the GPU, so the last line that
    // mentions a kind decides. A line with both phrases counts as integrated.
    if (line.find("integrated GPU") != std::string_view::npos) {
      gpu.kind = GpuKind::Integrated;
      matched = true;
    } else if (line.find("discrete GPU") != std::string_view::npos) {
      gpu.kind = GpuKind::Discrete;
      matched = true;
    }
    if (auto rest = between_markers(line, "video memory heap "); rest && number_before_unit(*rest, " GiB"))
      matched = true;
    if (auto rest = between_markers(line, "largest device-local heap "); rest && number_before_unit(*rest, " MiB"))
      matched = true;
  });
  // What it reports while it runs: the last video-memory line wins.
  each_line(tail, [&](std::string_view line) {
    const auto rest = between_markers(line, "video memory: ");
    if (!rest) return;
    // Example: "video memory: 3.5 GB in use of a 8.0 GB budget" is split here into "3.5" and "8.0
    // GB budget", which become 3584 and 8192 MiB.
    constexpr std::string_view kInUse = " GB in use of a ";
    const size_t at = rest->find(kInUse);
    if (at == std::string_view::npos) return;
    const auto used = parse_decimal(trim(rest->substr(0, at)));
    const auto budget = number_before_unit(rest->substr(at + kInUse.size()), " GB budget");
    // Both numbers must parse before either is stored. A damaged line leaves the earlier pair
    // whole, and used_mib is never set without budget_mib.
    if (!used || !budget) return;
    gpu.used_mib = saturating_mib(*used * 1024.0);
    gpu.budget_mib = saturating_mib(*budget * 1024.0);
    matched = true;
  });
  if (!matched) return std::nullopt;
  return gpu;
}

std::optional<GpuFacts> gpu_facts_from_log(const std::filesystem::path& log) {
  // Opened at the end so that tellg gives the size, and in binary so that offsets are plain byte
  // counts.
  std::ifstream in(log, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  const uint64_t total = static_cast<uint64_t>(size);
  auto read_at = [&](uint64_t offset, uint64_t count) -> std::optional<std::string> {
    std::string out(count, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    // A read that comes up short also fails, for instance when the file shrank after its size was
    // taken.
    if (!in.read(out.data(), static_cast<std::streamsize>(count))) return std::nullopt;
    return out;
  };
  const uint64_t head_size = std::min(total, kGpuLogHeadBytes);
  auto head = read_at(0, head_size);
  if (!head) return std::nullopt;
  // Whole lines only: the cut line at either end is left out.
  if (head_size < total) head->erase(head->rfind('\n') == std::string::npos ? 0 : head->rfind('\n') + 1);
  std::string tail;
  // Both limits are 1 MiB, so a log that fits the tail limit was already read whole and the head
  // serves as the tail. A log of 1.5 MiB gives two slices that overlap by half a MiB.
  if (total <= kGpuLogTailBytes) {
    tail = head_size == total ? *head : std::string();
  } else {
    auto end = read_at(total - kGpuLogTailBytes, kGpuLogTailBytes);
    if (!end) return std::nullopt;
    // The tail starts at an arbitrary byte, so everything through its first line feed is dropped;
    // without a line feed nothing is left.
    const size_t first = end->find('\n');
    tail = first == std::string::npos ? std::string() : end->substr(first + 1);
  }
  // Must come after the cuts to whole lines: a slice can split a multi-byte character, which would
  // make good text look invalid. A line feed byte is never part of such a character.
  if (!qv::utf8_valid(*head) || !qv::utf8_valid(tail)) return std::nullopt;
  return gpu_facts_from_log_text(*head, tail);
}

std::optional<std::filesystem::path> engine_log_path() {
  const auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "ravk.log";
}

MemoryFacts gather_memory_facts(const std::optional<std::filesystem::path>& log) {
  const qv::platform::SystemMemoryFacts system = qv::platform::system_memory_facts();
  MemoryFacts f;
  f.installed_mib = system.installed_mib;
  f.total_mib = system.total_mib;
  f.available_mib = system.available_mib;
  f.commit_free_mib = system.commit_free_mib;
  if (log) f.gpu_facts = gpu_facts_from_log(*log);
  return f;
}

// ---------------------------------------------------------------- the cache

MemoryFactsCache::MemoryFactsCache(Clock clock, Gather gather) : clock_(std::move(clock)), gather_(std::move(gather)) {}

MemoryFacts MemoryFactsCache::get() {
  // Callers that arrive during a gather wait here, then find the new snapshot and do not gather
  // again.
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // The cast drops fractions: at 4.999 seconds the count is 4 and the snapshot stays, at 5.0 it is
  // replaced.
  if (!stored_at_ || std::chrono::duration_cast<std::chrono::seconds>(now - *stored_at_).count() >= 5) {
    stored_ = gather_();
    // Set after gather_ has returned, so a gather that throws does not mark the old snapshot as
    // fresh. The time was read before gathering, so a slow gather uses up part of the five
    // seconds.
    stored_at_ = now;
  }
  return stored_;
}

void MemoryFactsCache::clear() {
  std::lock_guard lock(mutex_);
  // Without a time the next get gathers again, so the old facts left in stored_ are not handed
  // out.
  stored_at_.reset();
}

MemoryFactsCache& memory_facts_cache() {
  // Built on the first call, which the language makes thread-safe. The log path is worked out at
  // each gather, so a data folder that appears later is picked up.
  static MemoryFactsCache cache([] { return std::chrono::steady_clock::now(); },
                                [] { return gather_memory_facts(engine_log_path()); });
  return cache;
}

MemoryFacts memory_facts() { return memory_facts_cache().get(); }

// ---------------------------------------------------------------- assessment

std::string memory_size_text(uint64_t mib) {
  if (mib < 1024) return fmt::format("{} MB", mib);
  return fmt::format("{:.1f} GB", static_cast<double>(mib) / 1024.0);
}

MemoryAssessment assess_memory(const MemoryFacts& f) {
  MemoryAssessment a;
  // The free and commit figures alone do not count here, so under_pressure can be true while this
  // is false. A figure that is present but 0 does count.
  a.facts_available = f.installed_mib || f.total_mib || f.gpu_facts;
  const GpuFacts* gpu = f.gpu_facts ? &*f.gpu_facts : nullptr;
  // Sets a flag and its reason together, so a raised flag has at least one line. The class checks
  // run first, which gives reasons its order.
  auto add = [&](bool& flag, std::string line) {
    flag = true;
    a.reasons.push_back(std::move(line));
  };
  // Only a GPU logged as integrated can give the low memory class; a discrete or unreported one
  // leaves it false whatever the sizes.
  if (gpu && gpu->kind == GpuKind::Integrated) {
    const std::optional<uint64_t> memory = f.installed_mib ? f.installed_mib : f.total_mib;
    // The bound takes in exactly 16 GiB: 16384 MiB qualifies, 16385 does not. The budget bound
    // below takes in 12288 MiB the same way.
    if (memory && *memory < 16385)
      add(a.low_memory_class, fmt::format("{} of installed memory is shared with the GPU", memory_size_text(*memory)));
    if (gpu->budget_mib && *gpu->budget_mib < 12289)
      add(a.low_memory_class, fmt::format("the OS video-memory budget is {}", memory_size_text(*gpu->budget_mib)));
  }
  if (f.available_mib && *f.available_mib < 2048)
    add(a.under_pressure,
        fmt::format("only {} of physical memory is free now", memory_size_text(*f.available_mib)));
  if (f.commit_free_mib && *f.commit_free_mib < 2048)
    add(a.under_pressure, fmt::format("only {} of commit is free now", memory_size_text(*f.commit_free_mib)));
  // True from 90 percent of the budget, in whole numbers: with 4096 MiB, 3687 used gives 368700
  // against 368640 and counts, 3686 does not. A zero budget is left out because 0 >= 0 would
  // always hold.
  if (gpu && gpu->budget_mib && gpu->used_mib && *gpu->budget_mib != 0 &&
      saturating_mul(*gpu->used_mib, 100) >= saturating_mul(*gpu->budget_mib, 90))
    add(a.under_pressure, fmt::format("the last run used {} of its {} video-memory budget",
                                      memory_size_text(*gpu->used_mib), memory_size_text(*gpu->budget_mib)));
  return a;
}

std::string_view memory_status_text(bool low_memory, const MemoryAssessment& a) {
  // The first match wins, so the order is the priority. Pressure comes before facts_available
  // because it can be found without it.
  if (low_memory) return "Low Memory on";
  if (a.low_memory_class) return "Low Memory recommended";
  if (a.under_pressure) return "memory pressure";
  if (a.facts_available) return "standard";
  return "memory facts unavailable";
}

bool memory_drawer_opens(bool low_memory, bool dismissed, const MemoryAssessment& a) {
  // Dismissing silences the recommendation only; while Low Memory is on the drawer opens anyway.
  return low_memory || (a.low_memory_class && !dismissed);
}

std::string memory_facts_line(const MemoryFacts& f) {
  std::vector<std::string> parts;
  // The total stands in when the installed size is unknown, under the same label.
  if (const auto installed = f.installed_mib ? f.installed_mib : f.total_mib)
    parts.push_back(fmt::format("{} installed", memory_size_text(*installed)));
  if (f.available_mib) parts.push_back(fmt::format("{} free now", memory_size_text(*f.available_mib)));
  if (f.commit_free_mib) parts.push_back(fmt::format("{} commit free", memory_size_text(*f.commit_free_mib)));
  return fmt::format("{}", fmt::join(parts, "  \u00b7  "));
}

std::string gpu_facts_line(const GpuFacts& gpu) {
  // Indexed by the value of GpuKind, so the order must follow its numbers 0, 1 and 2.
  constexpr std::string_view kKinds[] = {"dedicated", "shared with the system", "kind not reported"};
  std::string line = fmt::format("{} ({})", gpu.name, kKinds[static_cast<size_t>(gpu.kind)]);
  if (gpu.budget_mib) {
    line += fmt::format("  \u00b7  {} video budget", memory_size_text(*gpu.budget_mib));
    if (gpu.used_mib) line += fmt::format(", {} used in the last run", memory_size_text(*gpu.used_mib));
  }
  return line;
}

// ---------------------------------------------------------------- the profile

Graphics low_memory_profile(const Graphics& g) {
  Graphics p = g;
  p.resolution = "1280 \u00d7 720";
  // Only ever lowers: 1.0 becomes 0.75, while 0.5 stays. The scene scale below works the same way
  // with 75.
  p.render_scale = std::min(p.render_scale, 0.75f);
  // An exact picture size would keep the old render size: the profile sizes it from its scale.
  p.picture_width = p.picture_height = 0;
  p.scene_scale = std::min<uint32_t>(p.scene_scale, 75);
  // Runs before the quality test, which does not list FSR 1.0, so a profile switched from "Off"
  // keeps its upscale_quality.
  if (p.upscaling == "Off") p.upscaling = "FSR 1.0";
  if (p.upscaling == "DLSS" || p.upscaling == "DLAA" || p.upscaling == "XeSS" || p.upscaling == "FSR 3.1")
    p.upscale_quality = "Performance";
  p.frame_gen = "Off";
  p.astc_quality = "Fast";
  p.compile_threads = 1;
  p.compile_priority = "Idle";
  p.compile_eco = true;
  return p;
}

SettingsNotice apply_low_memory(Graphics& g, GraphicsPreset& preset) {
  // The snapshot has to be taken before g is overwritten, and so does the list of changes, which
  // compares the old settings with the profile.
  preset.previous = g;
  const Graphics profile = low_memory_profile(g);
  const std::vector<std::string> changes = graphics_changes(g, profile);
  g = profile;
  // The baseline restore_replaces_changes compares with later to see whether the settings were
  // edited since.
  preset.applied = profile;
  preset.low_memory = true;
  preset.dismissed = false;
  return {fmt::format("Low Memory applied: {}", fmt::join(changes, "; ")), Tone::Success};
}

// Lasts until the next apply_low_memory, which sets it back to false.
void dismiss_low_memory(GraphicsPreset& preset) { preset.dismissed = true; }

bool restore_replaces_changes(const Graphics& g, const GraphicsPreset& preset) {
  return preset.low_memory && preset.applied && g != *preset.applied;
}

std::string_view restore_low_memory_body(const Graphics& g, const GraphicsPreset& preset) {
  if (restore_replaces_changes(g, preset))
    return "Graphics settings changed after Low Memory was applied. Restoring the saved snapshot replaces those "
           "changes too. Audio, controls, saves and mods are untouched.";
  return "Every graphics setting goes back to the value it had before the first Low Memory application. Audio, "
         "controls, saves and mods are untouched.";
}

std::string_view restore_low_memory_button(const Graphics& g, const GraphicsPreset& preset) {
  // Uses the same test as the body text, so the button and the warning agree.
  return restore_replaces_changes(g, preset) ? "Restore anyway" : "Restore";
}

SettingsNotice restore_low_memory(Graphics& g, GraphicsPreset& preset) {
  // Takes the snapshot out of the preset, so it can be restored once; a second call gets the
  // warning and leaves g and the other preset fields alone.
  std::optional<Graphics> previous = std::exchange(preset.previous, std::nullopt);
  if (!previous) return {"There is no saved pre-Low Memory graphics snapshot to restore.", Tone::Warning};
  g = std::move(*previous);
  preset.low_memory = false;
  preset.applied.reset();
  return {"Graphics settings restored from before Low Memory. The next Play writes them.", Tone::Success};
}

}  // namespace tarnwick
