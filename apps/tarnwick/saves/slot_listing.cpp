/*
 * Turns the files below a save folder into listings sorted newest first. load_save_slot drops
 * names the listing skips, takes size, time and kind, then decodes the file. If that works,
 * summarise fills in the player, unit, checksum and user data fields; if not, the decode error
 * becomes the only problem and those fields keep their defaults, so one bad file does not end the
 * walk.
 */
#include "tarnwick/saves/slot_listing.h"

#include <algorithm>

#include "qv-core/utf8.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/saves/slot_units.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Folds A to Z only; bytes of multi-byte characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

void summarise(SlotListing& l, const SaveSlot& slot, const SaveIdTables& ids) {
  const qv::ByteSpan payload = slot.payload;
  if (const auto player = read_player_fields(payload); player.present) {
    l.gold = player.gold;
    l.renown = player.renown;
  }
  const auto units = read_slot_fields(payload, ids);
  l.unit_count = units.size();
  for (const auto& u : units)
    if (auto key = portrait_for_name(u.name)) {
      l.portrait = std::move(key);
      break;
    }
  l.problems = verify_save_checksums(slot);
  l.checksums_ok = l.problems.empty();
  if (payload.size() >= 17 && payload[12] == 0x0F)
    l.tagged_bytes = {payload[13], payload[14], payload[15]};
  if (const auto section = index_save_sections(payload))
    if (const uint64_t n = count_user_data_entries(payload, *section)) l.user_data_entries = n;
}

}  // namespace

SlotKind slot_kind_of(std::string_view file_name) {
  if (file_name.empty() || !qv::utf8_valid(file_name)) return SlotKind::Other;
  const std::string lower = ascii_lower(file_name);
  if (lower.size() < 4) return SlotKind::Other;
  if (lower.starts_with("auto")) return SlotKind::Auto;
  if (lower.starts_with("chapter") || lower.starts_with("manual") || lower.starts_with("save")) return SlotKind::Manual;
  return SlotKind::Other;
}

bool listing_skips(std::string_view name) {
  if (name == ".tarnwick-empty") return true;
  // These endings are compared with their case, while "global" and ".bak" below match in any case.
  for (std::string_view end : {".meta", ".tmp", ".orig", ".before-restore"})
    if (name.ends_with(end)) return true;
  const std::string lower = ascii_lower(name);
  return lower == "global" || lower.ends_with(".bak");
}

uint64_t count_user_data_entries(qv::ByteSpan payload, const SaveSection& section) {
  const uint64_t s = section.start, lim = std::min<uint64_t>(section.end, payload.size());
  // A list header takes seven bytes: a pointer at s, a zero at s + 4 and a 16-bit count at s + 5.
  // r stands on the zero, hence the reads at r - 4 and r + 1.
  if (s < 4 || s + 7 > lim) return 0;
  uint64_t count = 0;
  uint64_t r = s + 4;
  for (;;) {
    std::optional<uint64_t> list_end;
    const uint16_t k = qv::load_le<uint16_t>(payload.data() + r + 1);
    const uint64_t p = payload_pointer(qv::load_le<uint32_t>(payload.data() + r - 4));
    if (payload[r] == 0 && k != 0 && r - 4 < p && p <= lim) {
      uint64_t x = r + 3;
      bool ok = true;
      for (uint16_t i = 0; i < k && ok; ++i) {
        ok = x + 5 <= p;
        if (ok) x += payload[x + 4] == 0xFF ? 9 : 5;
      }
      // Up to four bytes may lie between the last entry and the pointer's target. With r = 100,
      // entries of 5 and 9 bytes run from 103 to 117, so a p of 117 to 121 is accepted.
      if (ok && x <= p && p - x <= 4) list_end = x;
    }
    if (list_end) {
      count += k;
      if (*list_end + 7 > lim) break;
      r = *list_end + 4;
    } else {
      // After the step the count is read up to the old r + 3, so r + 4 must not pass the limit.
      if (r + 4 > lim) break;
      r += 1;
    }
  }
  return count;
}

std::vector<SlotListing> load_save_slot(const fs::path& folder, const SaveIdTables& ids) {
  std::vector<SlotListing> out;
  for (const fs::path& file : list_tree_files(folder)) {
    const std::string raw_name = file.filename().string();
    // An invalid name becomes empty, which no skip rule matches, so the file is still listed, as
    // kind Other.
    const std::string name = qv::utf8_valid(raw_name) ? raw_name : std::string();
    if (listing_skips(name)) continue;
    SlotListing l;
    l.path = file;
    l.file_name = name;
    const fs::path rel = file.lexically_relative(folder);
    l.relative_name = (rel.empty() || *rel.begin() == "..") ? file.string() : rel.generic_string();
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (!ec) l.size = size;
    const auto t = fs::last_write_time(file, ec);
    if (!ec) l.modified = file_time_ticks(t);
    l.kind = slot_kind_of(name);
    if (auto slot = decode_save_slot(file)) {
      summarise(l, *slot, ids);
    } else {
      l.problems = {slot.error().text()};
    }
    out.push_back(std::move(l));
  }
  std::stable_sort(out.begin(), out.end(), [](const SlotListing& a, const SlotListing& b) {
    // Files with a time come before those without; equal or missing times fall back to the
    // relative name, so the order is fixed.
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    if (a.modified && *a.modified != *b.modified) return *a.modified > *b.modified;
    return a.relative_name < b.relative_name;
  });
  return out;
}

}  // namespace tarnwick
