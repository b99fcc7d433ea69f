// Where valid patches write the same bytes of main, the problems text, the
// applicability test and the fingerprint of the effective set.

#include <algorithm>
#include <tuple>

#include <fmt/ranges.h>

#include "qv-core/utf8.h"
#include "tarnwick/mods/patches.h"

namespace tarnwick {

namespace {

std::string label(const PatchRecord& r) { return fmt::format("{} / {}", r.name, r.file); }

}  // namespace

std::vector<PatchOverlap> find_patch_overlaps(std::span<const PatchRecord> records) {
  // Every write of the valid records, by where it starts; a sweep keeps the
  // writes still open at each start, so only writes that do overlap meet.
  struct Span {
    uint64_t start, end;
    uint32_t record;  // among the valid ones, in list order
    const PatchWrite* write;
  };
  std::vector<const PatchRecord*> valid;
  for (const PatchRecord& r : records)
    if (!r.error) valid.push_back(&r);
  std::vector<Span> spans;
  for (uint32_t i = 0; i < valid.size(); ++i)
    for (const PatchWrite& w : valid[i]->writes)
      if (!w.bytes.empty()) spans.push_back({w.offset, w.offset + w.bytes.size(), i, &w});
  std::ranges::sort(spans, [](const Span& a, const Span& b) { return std::tie(a.start, a.record) < std::tie(b.start, b.record); });

  struct Found {
    uint32_t first, second;
    uint64_t start, end;
    bool differs;
  };
  std::vector<Found> found;
  bool bound_reached = false;
  std::vector<Span> open;
  for (const Span& s : spans) {
    std::erase_if(open, [&](const Span& o) { return o.end <= s.start; });
    for (const Span& o : open) {
      if (o.record == s.record) continue;
      const uint64_t end = std::min(o.end, s.end);
      const auto* po = o.write->bytes.data() + (s.start - o.start);
      const auto* ps = s.write->bytes.data();
      const bool differs = !std::equal(po, po + (end - s.start), ps);
      // Past the bound only one differing overlap is kept, so the set still
      // counts as not applicable.
      const bool past_bound = found.size() >= kMaxPatchOverlaps;
      if (past_bound && !differs) continue;
      const auto [a, b] = std::minmax(o.record, s.record);
      found.push_back({a, b, s.start, end, differs});
      if (past_bound) {
        bound_reached = true;
        break;
      }
    }
    if (bound_reached) break;
    open.push_back(s);
  }
  std::vector<PatchOverlap> out;
  out.reserve(found.size());
  for (const Found& f : found) out.push_back({label(*valid[f.first]), label(*valid[f.second]), f.start, f.end, f.differs});
  std::ranges::stable_sort(out, [](const PatchOverlap& x, const PatchOverlap& y) {
    return std::tie(x.start, x.first, x.second) < std::tie(y.start, y.first, y.second);
  });
  return out;
}

std::vector<const PatchRecord*> invalid_patch_records(std::span<const PatchRecord> records) {
  std::vector<const PatchRecord*> out;
  for (const PatchRecord& r : records)
    if (r.error) out.push_back(&r);
  return out;
}

std::string patch_problems_text(const PatchSet& set) {
  std::vector<std::string> lines;
  for (const PatchRecord* r : invalid_patch_records(set.records))
    lines.push_back(fmt::format("{} / {}: {}", r->name, r->file, *r->error));
  for (const PatchOverlap& o : set.overlaps)
    if (o.differs)
      lines.push_back(fmt::format("{} and {} both write 0x{:X}-0x{:X} with different bytes", o.first, o.second, o.start, o.end));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

bool patches_applicable(const PatchSet& set) {
  return invalid_patch_records(set.records).empty() &&
         std::ranges::none_of(set.overlaps, [](const PatchOverlap& o) { return o.differs; });
}

std::string patches_fingerprint(const PatchSet& set) {
  std::vector<std::string> lines;
  for (const PatchRecord& r : set.records) {
    if (r.error || r.writes.empty()) continue;
    lines.push_back(fmt::format("{}|{}|{}|{}|{}|{}", r.name, r.file, format_name(r.format), r.module,
                                r.build_id ? *r.build_id : "-", r.sha256));
  }
  std::ranges::sort(lines);
  std::string text = fmt::format("tarnwick-exefs-patches-v1\n{}\n", set.main_build_id ? *set.main_build_id : "unknown");
  for (const std::string& line : lines) text.append(line).append("\n");
  return sha256_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace tarnwick
