#include "qv-lift/coverage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace qv::lift {
namespace {

constexpr size_t kPrologueEntryCap = 262144;
constexpr uint64_t kCandidatesPerTrimmedFunction = 64;
constexpr size_t kProgressEvery = 1024;  // candidates between progress calls

constexpr std::array<std::string_view, 4> kLimitations = {
    "indirect branches without a recognisable table remain unresolved and return to the dispatcher",
    "function entry points are inferred from call and branch targets, not from debug metadata",
    "instructions outside the decoded subset (SVE, SME, half precision, cryptographic extensions, memory "
    "tagging, unprivileged loads and stores, unlisted system instructions and the AdvSIMD forms the decoder "
    "does not take) are decoded as unsupported and trap when reached",
    "zero words are counted as padding and excluded from the coverage ratio",
};

bool is_pure_leaf(const ScannedFunction& fn) {
  return fn.complete && !fn.touches_memory && !fn.has_calls && fn.unsupported == 0;
}

// Ends the block before the next candidate start and lets it fall into that piece. A scan
// from every return point holds the rest of its body, so without the cut a body with n calls
// was emitted about n/2 times over.
void cut_before_next(ScannedBlock& block, std::span<const uint64_t> candidates) {
  const auto next = std::upper_bound(candidates.begin(), candidates.end(), block.start);
  if (next == candidates.end()) return;
  auto& ins = block.instructions;
  const auto at = std::find_if(ins.begin(), ins.end(), [&](const ScannedInstruction& si) { return si.address >= *next; });
  if (at == ins.end()) return;
  ins.erase(at, ins.end());
  block.terminated = false;
  block.jump_table.reset();
  block.edges.clear();
  for (const ScannedInstruction& si : ins)  // a BLR ends its block, so only BLs remain here
    if (si.instruction.kind == Kind::Bl) block.edges.push_back({si.instruction.target, EdgeKind::Call});
  block.edges.push_back({*next, EdgeKind::FallThrough});
}

// Jump tables by the address of their BR, as recovered from the longest window that reached it.
using TablesByBr = std::map<uint64_t, JumpTable>;

// A piece that starts between a table's address computation and its BR cannot recover the
// table from its own window; an earlier piece's scan (candidates go in ascending order) did.
// The emitted switch still leaves for the dispatcher on a target outside the table.
void give_known_table(ScannedBlock& block, const TablesByBr& known) {
  if (block.jump_table || !block.terminated || block.instructions.back().instruction.kind != Kind::Br) return;
  const auto it = known.find(block.instructions.back().address);
  if (it == known.end()) return;
  std::erase_if(block.edges, [](const Edge& e) { return e.kind == EdgeKind::Unresolved; });
  for (uint64_t target : it->second.targets) block.edges.push_back({target, EdgeKind::Branch});
  block.jump_table = it->second;
}

// Keeps the blocks whose nearest candidate start at or below them is the function's own entry,
// each cut before the next candidate, so that every word is emitted in one piece only.
void trim_to_entry(ScannedFunction& fn, std::span<const uint64_t> candidates, TablesByBr& known) {
  for (const ScannedBlock& b : fn.blocks)
    if (b.jump_table) known.try_emplace(b.instructions.back().address, *b.jump_table);
  std::erase_if(fn.blocks, [&](const ScannedBlock& b) {
    const auto above = std::upper_bound(candidates.begin(), candidates.end(), b.start);
    return above == candidates.begin() || *(above - 1) != fn.entry;
  });
  // Erasing keeps the capacity of the whole scan (and push_back's slack): every piece of a
  // large module would hold it until the C is written.
  fn.blocks.shrink_to_fit();
  for (ScannedBlock& b : fn.blocks) {
    cut_before_next(b, candidates);
    give_known_table(b, known);
    b.instructions.shrink_to_fit();
    b.edges.shrink_to_fit();
  }
}

// A ratio of nothing (no words) or a report filled by hand can hold NaN or an
// infinity, which JSON cannot say: such a coverage is written as null.
json::Field<LiftReport> coverage_field() {
  auto f = json::field<&LiftReport::decode_coverage>("decode_coverage");
  f.write = [](json::Writer& w, const LiftReport& r) {
    if (std::isfinite(r.decode_coverage))
      w.f64(r.decode_coverage);
    else
      w.null();
  };
  return f;
}

const json::Field<LiftReport> kReportFields[] = {
    json::field<&LiftReport::module>("module"),
    json::field<&LiftReport::text_bytes>("text_bytes"),
    json::field<&LiftReport::text_words>("text_words"),
    json::field<&LiftReport::padding_words>("padding_words"),
    json::field<&LiftReport::decodable_words>("decodable_words"),
    json::field<&LiftReport::unsupported_words>("unsupported_words"),
    coverage_field(),
    json::field<&LiftReport::candidate_starts>("candidate_starts"),
    json::field<&LiftReport::lifted_functions>("lifted_functions"),
    json::field<&LiftReport::complete_functions>("complete_functions"),
    json::field<&LiftReport::pure_leaf_functions>("pure_leaf_functions"),
    json::field<&LiftReport::blocks_lifted>("blocks_lifted"),
    json::field<&LiftReport::instructions_lifted>("instructions_lifted"),
    json::field<&LiftReport::unsupported_in_lifted>("unsupported_in_lifted"),
    json::field<&LiftReport::jump_tables>("jump_tables"),
    json::field<&LiftReport::jump_table_targets>("jump_table_targets"),
    json::field<&LiftReport::unresolved_edges>("unresolved_edges"),
    json::field<&LiftReport::incomplete_budget>("incomplete_budget"),
    json::field<&LiftReport::incomplete_unterminated>("incomplete_unterminated"),
    json::field<&LiftReport::incomplete_indirect>("incomplete_indirect"),
    json::field<&LiftReport::limitations>("limitations"),
};
const json::Record<LiftReport> kReportRecord{"LiftReport", kReportFields, false};

}  // namespace

std::span<const std::string_view> lift_limitations() { return kLimitations; }

std::vector<uint64_t> function_entry_set(ByteSpan text) {
  std::vector<uint64_t> entries;
  for (uint64_t offset = 0; offset + 4 <= text.size(); offset += 4) {
    const uint32_t word = load_le<uint32_t>(text.data() + offset);
    if ((word & 0xFC000000u) != 0x94000000u) continue;  // only BL can add an entry
    const Instruction in = decode_a64(word, offset);
    if (in.kind == Kind::Bl && in.target % 4 == 0 && in.target < text.size()) entries.push_back(in.target);
  }
  const auto prologues = find_prologue_starts(text, kPrologueEntryCap);
  entries.insert(entries.end(), prologues.begin(), prologues.end());
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  return entries;
}

LiftReport coverage_report(ByteSpan text, std::span<const Segment> segments, const LiftOptions& options,
                           const LiftProgress& progress) {
  LiftReport r;
  r.module = options.name;
  r.text_bytes = text.size();
  r.text_words = text.size() / 4;
  for (uint64_t offset = 0; offset + 4 <= text.size(); offset += 4) {
    const uint32_t word = load_le<uint32_t>(text.data() + offset);
    if (word == 0) ++r.padding_words;
    else if (!kind_info(decode_a64(word, offset).kind).undecoded()) ++r.decodable_words;
  }
  const uint64_t code_words = r.text_words - r.padding_words;
  r.unsupported_words = code_words > r.decodable_words ? code_words - r.decodable_words : 0;
  r.decode_coverage = code_words == 0 ? 0.0 : static_cast<double>(r.decodable_words) / static_cast<double>(code_words);

  const std::vector<uint64_t> entries = function_entry_set(text);
  const uint64_t limit = options.function_limit;
  // Trimmed, the limit counts functions, each of which is cut into a piece per call and branch
  // target: the candidates must reach that much further for the limit to be the one that binds.
  const uint64_t per_limit = options.trim_at_candidates ? kCandidatesPerTrimmedFunction : 8;
  const uint64_t scaled =
      limit > std::numeric_limits<uint64_t>::max() / per_limit ? std::numeric_limits<uint64_t>::max() : limit * per_limit;
  const size_t cap = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(scaled, 64), SIZE_MAX));
  const std::vector<uint64_t> candidates = collect_candidate_starts(text, segments, options.entry_offset, cap);
  r.candidate_starts = candidates.size();

  // Trimmed, a function is its entry's piece and the pieces after it up to the next function:
  // the limit and the counts take functions, so a body cut at its calls still counts once.
  const auto is_function = [&](uint64_t start) {
    return !options.trim_at_candidates || start == options.entry_offset || std::binary_search(entries.begin(), entries.end(), start);
  };
  TablesByBr known_tables;
  uint64_t functions = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const uint64_t start = candidates[i];
    const bool function = is_function(start);
    if (function && functions >= limit) break;
    if (progress && i % kProgressEvery == 0) progress(i, candidates.size());
    auto fn = scan_module(text, segments, start, options.instruction_limit, entries);
    if (!fn) continue;
    if (options.pure_leaves_only && !is_pure_leaf(*fn)) continue;
    if (options.trim_at_candidates) {
      trim_to_entry(*fn, candidates, known_tables);
      if (fn->blocks.empty()) continue;
    }
    if (function) ++functions;
    fn->starts_function = function;
    r.functions.push_back(std::move(*fn));
  }

  r.pieces = r.functions.size();
  for (const ScannedFunction& fn : r.functions) {
    if (fn.starts_function) {
      ++r.lifted_functions;
      if (fn.complete) ++r.complete_functions;
    }
    if (is_pure_leaf(fn)) ++r.pure_leaf_functions;
    r.blocks_lifted += fn.blocks.size();
    // From the blocks kept, not the function's counters: a trimmed piece's counters also
    // describe the code it falls into, which the next pieces count again.
    for (const ScannedBlock& b : fn.blocks) {
      r.instructions_lifted += b.instructions.size();
      for (const ScannedInstruction& si : b.instructions)
        if (kind_info(si.instruction.kind).undecoded()) ++r.unsupported_in_lifted;
      if (b.jump_table) {
        ++r.jump_tables;
        r.jump_table_targets += b.jump_table->targets.size();
      }
      r.unresolved_edges += std::count_if(b.edges.begin(), b.edges.end(),
                                          [](const Edge& e) { return e.kind == EdgeKind::Unresolved; });
    }
    if (fn.complete) continue;
    if (fn.budget_exhausted) {
      ++r.incomplete_budget;
      continue;
    }
    if (fn.unterminated > 0) ++r.incomplete_unterminated;
    if (fn.unresolved > 0) ++r.incomplete_indirect;
  }
  r.limitations.assign(kLimitations.begin(), kLimitations.end());
  return r;
}

void write(json::Writer& w, const LiftReport& report) { json::write_record(w, kReportRecord, report); }

LiftOptions c_lift_options(std::string name, uint64_t function_limit, uint64_t entry_offset) {
  LiftOptions options;
  options.name = std::move(name);
  options.entry_offset = entry_offset;
  options.function_limit = function_limit;
  options.instruction_limit = kLiftInstructionLimit;
  options.trim_at_candidates = true;
  return options;
}

Result<std::string> lift_report_json(const LiftReport& report) {
  return json::write_text(report, json::Layout::indented);
}

}  // namespace qv::lift
