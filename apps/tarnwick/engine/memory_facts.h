#pragma once
// The Memory profile: the machine's memory and what the engine's last run
// logged about the GPU (cached for five seconds), the Low Memory class and
// memory-pressure judgements with their reason lines, the Low Memory profile
// and what applying, dismissing and restoring it does to the settings.
//
// Index: facts | the log | the cache | assessment | the profile

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-platform/memory_facts.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// ---------------------------------------------------------------- facts

enum class GpuKind : uint8_t { Discrete = 0, Integrated = 1, NotReported = 2 };

struct GpuFacts {
  std::string name;  // empty when no line named it
  GpuKind kind = GpuKind::NotReported;
  std::optional<uint64_t> budget_mib;  // the system's video-memory budget in the last run
  std::optional<uint64_t> used_mib;    // set together with budget_mib
  bool operator==(const GpuFacts&) const = default;
};

// Sizes in MiB.
struct MemoryFacts {
  std::optional<uint64_t> installed_mib;
  std::optional<uint64_t> total_mib;
  std::optional<uint64_t> available_mib;
  std::optional<uint64_t> commit_free_mib;
  std::optional<GpuFacts> gpu_facts;  // none when nothing in the log matched
  bool operator==(const MemoryFacts&) const = default;
};

// ---------------------------------------------------------------- the log

// Text before the first `unit` (all of it without one), trimmed: its last word as a number.
std::optional<double> number_before_unit(std::string_view text, std::string_view unit);

// The GPU's name and kind come from the log's first MiB, the video-memory
// lines from its last: a long session's log is never read whole.
inline constexpr uint64_t kGpuLogHeadBytes = uint64_t{1} << 20;
inline constexpr uint64_t kGpuLogTailBytes = uint64_t{1} << 20;

// The facts of a log whose start is `head` and whose end is `tail` (the same
// text for a short log). Each holds whole lines only.
std::optional<GpuFacts> gpu_facts_from_log_text(std::string_view head, std::string_view tail);
// Reads the two ends of the file; none when it cannot be read.
std::optional<GpuFacts> gpu_facts_from_log(const std::filesystem::path& log);

// {data}/play/ravk.log; none without a data folder.
std::optional<std::filesystem::path> engine_log_path();
// The system's facts and those of the log at `log`.
MemoryFacts gather_memory_facts(const std::optional<std::filesystem::path>& log);

// ---------------------------------------------------------------- the cache

// One snapshot, gathered again once 5 whole seconds of the given clock have
// passed. The lock is held while gathering.
class MemoryFactsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Gather = std::function<MemoryFacts()>;
  MemoryFactsCache(Clock clock, Gather gather);
  MemoryFacts get();

 private:
  std::mutex mutex_;
  Clock clock_;
  Gather gather_;
  std::optional<std::chrono::steady_clock::time_point> stored_at_;
  MemoryFacts stored_;
};

// Through the process-wide cache: the system's facts and the engine's log.
MemoryFacts memory_facts();

// ---------------------------------------------------------------- assessment

struct MemoryAssessment {
  bool facts_available = false;
  bool low_memory_class = false;
  bool under_pressure = false;
  std::vector<std::string> reasons;  // class reasons first
};

MemoryAssessment assess_memory(const MemoryFacts& facts);
// "1023 MB", "16.0 GB".
std::string memory_size_text(uint64_t mib);
// The drawer header's status.
std::string_view memory_status_text(bool low_memory, const MemoryAssessment& a);
// The drawer's open state when the toolkit remembers none.
bool memory_drawer_opens(bool low_memory, bool dismissed, const MemoryAssessment& a);
// "{installed} installed  ·  {free} free now  ·  {commit} commit free"; empty without a part.
std::string memory_facts_line(const MemoryFacts& facts);
// "{name} ({kind})  ·  {budget} video budget, {used} used in the last run".
std::string gpu_facts_line(const GpuFacts& gpu);

// ---------------------------------------------------------------- the profile

Graphics low_memory_profile(const Graphics& g);

// The drawer's buttons, acted on by the page after the drawer.
struct LowMemoryRequests {
  bool apply = false;
  bool dismiss = false;
  bool restore = false;
};

struct SettingsNotice {
  std::string text;
  Tone tone = Tone::Plain;
};

// Applies the profile: the toast "Low Memory applied: {changes}".
SettingsNotice apply_low_memory(Graphics& g, GraphicsPreset& preset);
void dismiss_low_memory(GraphicsPreset& preset);

// The restore confirmation the modal shows.
inline constexpr std::string_view kRestoreLowMemoryTitle = "Restore the settings from before Low Memory?";
// The "Restore anyway" form when the settings moved after the profile was applied.
bool restore_replaces_changes(const Graphics& g, const GraphicsPreset& preset);
std::string_view restore_low_memory_body(const Graphics& g, const GraphicsPreset& preset);
std::string_view restore_low_memory_button(const Graphics& g, const GraphicsPreset& preset);
// Carries out a confirmed restore; the toast to show.
SettingsNotice restore_low_memory(Graphics& g, GraphicsPreset& preset);

}  // namespace tarnwick
