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
  std::vector<const PatchRecord*> valid;
  for (const PatchRecord& r : records)
    if (!r.error) valid.push_back(&r);
  std::vector<PatchOverlap> out;
  for (size_t a = 0; a < valid.size(); ++a) {
    for (size_t b = a + 1; b < valid.size(); ++b) {
      for (const PatchWrite& wa : valid[a]->writes) {
        for (const PatchWrite& wb : valid[b]->writes) {
          const uint64_t start = std::max(wa.offset, wb.offset);
          const uint64_t end = std::min(wa.offset + wa.bytes.size(), wb.offset + wb.bytes.size());
          if (start >= end) continue;
          const auto* pa = wa.bytes.data() + (start - wa.offset);
          const auto* pb = wb.bytes.data() + (start - wb.offset);
          out.push_back({label(*valid[a]), label(*valid[b]), start, end, !std::equal(pa, pa + (end - start), pb)});
        }
      }
    }
  }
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
