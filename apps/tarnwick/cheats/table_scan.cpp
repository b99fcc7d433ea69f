/*
 * Turns the address text and byte patterns of table entries into addresses. Expressions are split
 * into signed terms and summed in a wide integer. A pattern search cuts the readable regions into
 * chunks, which workers claim through a shared counter, and keeps the lowest match under a mutex.
 * The thread body runs the searches one after another and hands over the finished list in one
 * step.
 */
#include "tarnwick/cheats/table_scan.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "tarnwick/cheats/cheat_text.h"

namespace tarnwick {

namespace {

constexpr uint64_t kScanBlock = 0x400000;  // 4 MiB

std::optional<uint64_t> hex_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // If the top four bits are in use, another digit would push them out. Leading zeros therefore
    // cost nothing, and a value may have up to 16 significant digits.
    if (v >> 60) return std::nullopt;
    v = v << 4 | uint64_t(d);
  }
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

struct Chunk {
  uint64_t start, end;
};

// The lowest match in one chunk, read in 4 MiB blocks overlapping by the
// pattern's length less one.
std::optional<uint64_t> match_in_chunk(ScanMemory& memory, const Chunk& chunk,
                                       const std::vector<std::optional<uint8_t>>& pattern, size_t anchor,
                                       std::vector<uint8_t>& block) {
  const size_t len = pattern.size();
  const uint8_t anchor_byte = *pattern[anchor];
  for (uint64_t q = chunk.start; q < chunk.end; q += kScanBlock) {
    // The extra len - 1 bytes catch a match that begins near the end of a block: with len 4, a
    // full block reads 0x400003 bytes, so one starting at offset 0x3FFFFF is still whole.
    const size_t n = size_t(std::min<uint64_t>(chunk.end - q, kScanBlock + len - 1));
    block.resize(n);
    // The length test comes first because n - len below is unsigned and would wrap. A failed read
    // gives up this block only; the next one is still tried.
    if (n < len || !memory.read(q, block.data(), n)) continue;
    const uint8_t* data = block.data();
    // Candidates start at [0, n - len]; their anchors at [anchor, n - len + anchor].
    const uint8_t* p = data + anchor;
    const uint8_t* last = data + (n - len) + anchor;
    while (p <= last) {
      p = static_cast<const uint8_t*>(std::memchr(p, anchor_byte, size_t(last - p) + 1));
      if (!p) break;
      const uint8_t* candidate = p - anchor;
      bool match = true;
      for (size_t i = 0; i < len && match; ++i) match = !pattern[i] || *pattern[i] == candidate[i];
      if (match) return q + uint64_t(candidate - data);
      ++p;
    }
  }
  return std::nullopt;
}

}  // namespace

// Hex is tried before the symbols, so a symbol called "add" is read as 0xADD. An empty term counts
// as zero, which lets a leading sign through. `sum` is left alone on failure.
bool add_address_term(const SymbolMap& symbols, std::string_view term, bool negative, __int128& sum) {
  if (term.empty()) return true;
  std::string_view digits = term;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  std::optional<uint64_t> value = hex_u64(digits);
  if (!value) {
    const auto found = symbols.find(ascii_lower(term));
    if (found == symbols.end()) return false;
    value = found->second;
  }
  if (negative) sum -= __int128(*value);
  else sum += __int128(*value);
  return true;
}

// With base 0x1000, "+10-8" starts from the base, skips the empty first term, adds 0x10 and
// subtracts 8, giving 0x1008. The 128-bit sum may dip below zero on the way; only the final value
// is tested, and one above 64 bits keeps its low 64.
std::optional<uint64_t> eval_address_expr(std::string_view expression, bool relative, uint64_t base,
                                          const SymbolMap& symbols) {
  const std::string text = remove_white_space(expression);
  if (text.empty()) return std::nullopt;
  __int128 sum = 0;
  if (text.front() == '+' || text.front() == '-') {
    if (!relative) return std::nullopt;
    sum = base;
  }
  bool negative = false;
  size_t term_start = 0;
  // Running one step past the last character handles the final term, which no sign follows.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '+' && text[i] != '-') continue;
    if (!add_address_term(symbols, std::string_view(text).substr(term_start, i - term_start), negative, sum))
      return std::nullopt;
    if (i < text.size()) negative = text[i] == '-';
    term_start = i + 1;
  }
  if (sum < 0) return std::nullopt;
  return uint64_t(sum);
}

std::optional<uint64_t> find_pattern(ScanMemory& memory, const std::vector<std::optional<uint8_t>>& pattern,
                                     uint64_t start, uint64_t end, const ScanOptions& options) {
  const auto anchor_at = std::ranges::find_if(pattern, [](const auto& b) { return b.has_value(); });
  if (anchor_at == pattern.end()) return std::nullopt;  // empty, or only wildcards
  const size_t anchor = size_t(anchor_at - pattern.begin());
  std::vector<Chunk> chunks;
  // Each chunk reaches a little into the next so that a match across the border is seen, but never
  // past its region. Two chunks may find the same match, which does no harm as only the lowest
  // counts.
  for (const MemoryRegion& r : memory.regions(start, end))
    for (uint64_t p = r.start; p < r.end; p += kScanChunk)
      chunks.push_back({p, std::min(std::min(p + kScanChunk, r.end) + pattern.size(), r.end)});
  std::atomic<size_t> next{0};
  std::mutex best_mutex;
  std::optional<uint64_t> best;
  run_scan_workers(options, [&] {
    std::vector<uint8_t> block;
    for (size_t i; (i = next.fetch_add(1)) < chunks.size();) {
      {
        std::lock_guard lock(best_mutex);
        if (best && *best < chunks[i].start) continue;  // nothing here can be lower
      }
      if (const auto found = match_in_chunk(memory, chunks[i], pattern, anchor, block)) {
        std::lock_guard lock(best_mutex);
        // Chunks finish in any order, so a later result replaces the stored one only when it is
        // lower.
        if (!best || *found < *best) best = found;
      }
    }
  });
  return best;
}

void table_scan_thread(TableScanJob job) {
  std::vector<SymbolMatch> matches;
  for (const AobScan& scan : job.scans) {
    std::optional<uint64_t> address;
    // Without a game process each symbol is still reported, with no address.
    if (job.process) {
      ProcessScanMemory memory(*job.process);
      address = find_pattern(memory, scan.pattern, kGuestWindowStart, kGuestWindowEnd, job.options);
    }
    matches.push_back({ascii_lower(scan.symbol), address});
  }
  job.slot.set(std::move(matches));
}

}  // namespace tarnwick
