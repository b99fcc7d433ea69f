#pragma once
// The lifter's front door for a whole module: how much of the text decodes, the candidate
// function starts, every candidate scanned into a function, and the figures the launcher shows
// and stores as JSON.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/json.h"
#include "qv-lift/scan.h"

namespace qv::lift {

struct LiftOptions {
  std::string name = "module";      // copied into the report
  uint64_t entry_offset = 0;        // an extra candidate start (the module's entry)
  uint64_t function_limit = 512;    // at most this many functions are retained (see LiftReport)
  uint64_t instruction_limit = 4096;  // per-function limit passed to scan_module
  bool pure_leaves_only = false;    // keep only complete functions without memory, calls or traps
  bool trim_at_candidates = false;  // cut each function at the next candidate start, into which it falls
};

// The per-function instruction limit lifted C is made with.
inline constexpr uint64_t kLiftInstructionLimit = 4096;

// The one policy for lifted C, taken by the lift pipeline, the native bridges' builds and the
// test kit alike: every function is cut at the next candidate start, so each word of the text is
// emitted once and the C grows linearly with the calls in a function. `entry_offset` is the
// module's entry, `function_limit` counts functions (entry points), not the pieces they are cut into.
LiftOptions c_lift_options(std::string name, uint64_t function_limit, uint64_t entry_offset = 0);

struct LiftReport {
  std::string module;
  uint64_t text_bytes = 0;
  uint64_t text_words = 0;
  uint64_t padding_words = 0;
  uint64_t decodable_words = 0;
  uint64_t unsupported_words = 0;
  double decode_coverage = 0;
  uint64_t candidate_starts = 0;
  // With trim_at_candidates these two count functions, the pieces at a function entry (a call
  // target, a frame setup or the entry offset); otherwise every scanned function.
  uint64_t lifted_functions = 0;
  uint64_t complete_functions = 0;
  uint64_t pure_leaf_functions = 0;
  uint64_t blocks_lifted = 0;
  uint64_t instructions_lifted = 0;
  uint64_t unsupported_in_lifted = 0;
  uint64_t jump_tables = 0;
  uint64_t jump_table_targets = 0;
  uint64_t unresolved_edges = 0;
  uint64_t incomplete_budget = 0;
  uint64_t incomplete_unterminated = 0;
  uint64_t incomplete_indirect = 0;
  std::vector<std::string> limitations;

  std::vector<ScannedFunction> functions;  // retained, ascending entry; not serialised
  uint64_t pieces = 0;                     // functions.size(); not serialised
};

// The notes every report carries, in their fixed order.
std::span<const std::string_view> lift_limitations();

// BL targets inside the text and prologue starts, ascending: where scans stop following branches.
std::vector<uint64_t> function_entry_set(ByteSpan text);

// Called now and then while the candidates are scanned: (scanned so far, candidate starts).
using LiftProgress = std::function<void(uint64_t scanned, uint64_t candidates)>;

// Never fails: whatever the text holds, the report says how much of it was understood.
LiftReport coverage_report(ByteSpan text, std::span<const Segment> segments, const LiftOptions& options,
                           const LiftProgress& progress = {});

// The report as a JSON object with its keys in fixed order (the functions are left out).
void write(json::Writer& w, const LiftReport& report);
// Pretty-printed with a two-space indent, as the launcher stores it.
Result<std::string> lift_report_json(const LiftReport& report);

}  // namespace qv::lift
