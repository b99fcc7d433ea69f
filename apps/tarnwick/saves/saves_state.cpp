/*
 * Reduces a profile's slot listings to the counts, figures and status line its card shows, clips
 * long text, and hashes the profile list into one number. summarise_slots does the counting;
 * profile_status_text only compares those counts, so it relies on readable being at most the
 * number of slots. The functions share no state, and profile_list_signature reads nothing but the
 * profiles' names, file counts and newest times.
 */
#include "tarnwick/saves/saves_state.h"

#include <fmt/format.h>

#include "qv-core/utf8.h"

namespace tarnwick {

std::pair<std::string, Tone> profile_status_text(const ProfileSlots& slots, bool empty_profile) {
  const size_t n = slots.slots.size();
  if (empty_profile) return {"No saves yet", Tone::Info};
  if (n == 0) return {"No save files", Tone::Warning};
  if (slots.readable == 0) return {fmt::format("{} unreadable", n), Tone::Error};
  // Tested before the checksums, so one slot with a checksum off beside one that does not decode
  // gives "1 of 2 readable" and leaves the checksum unmentioned.
  if (slots.readable < n) return {fmt::format("{} of {} readable", slots.readable, n), Tone::Warning};
  if (slots.checksums_off > 0)
    return {fmt::format("{} slot{}, {} with a checksum off", n, n == 1 ? "" : "s", slots.checksums_off), Tone::Info};
  return {fmt::format("{} slot{}", n, n == 1 ? "" : "s"), Tone::Success};
}

std::string ellipsize(std::string_view text, size_t max_chars) {
  // Characters are lead bytes: continuation bytes (10xxxxxx) do not count.
  size_t chars = 0, cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    // Byte offset where character number max_chars begins, which leaves one place for the
    // ellipsis: a limit of 18 keeps 17 characters.
    if (max_chars > 0 && chars == max_chars - 1) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return std::string(text);
  if (max_chars == 0) cut = 0;
  std::string_view kept = text.substr(0, cut);
  if (size_t space = kept.rfind(' '); space != std::string_view::npos && kept.size() - space < 12)
    kept = kept.substr(0, space);
  return std::string(kept) + "\u2026";
}

ProfileSlots summarise_slots(std::vector<SlotListing> slots) {
  ProfileSlots out;
  const SlotListing* representative = nullptr;
  for (const SlotListing& s : slots) {
    if (!s.decoded) continue;
    ++out.readable;
    if (!s.checksums_ok) ++out.checksums_off;
    if (!representative) representative = &s;
  }
  // When nothing decoded, the newest entry stands in; its gold, renown and portrait are copied as
  // they are, absent ones included.
  if (!representative && !slots.empty()) representative = &slots.front();
  if (representative) {
    out.character = representative->portrait;
    out.gold = representative->gold;
    out.renown = representative->renown;
    out.units = representative->unit_count;
  }
  out.slots = std::move(slots);
  return out;
}

namespace {

// FNV-1a over the bytes it is fed.
struct Fnv64 {
  uint64_t h = 0xCBF29CE484222325ull;
  void bytes(const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 0x100000001B3ull;
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    // Lowest byte first whatever the machine's byte order, so equal values feed equal bytes.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    bytes(b, 8);
  }
  void text(std::string_view s) {
    u64(s.size());  // the length first: ("ab","c") and ("a","bc") differ
    bytes(s.data(), s.size());
  }
};

// file_time_ticks counts 100 ns from 1601; 1970 lies 11644473600 s later.
constexpr int64_t kTicks1970 = 116444736000000000;

}  // namespace

uint64_t profile_list_signature(const std::vector<SaveProfile>& profiles) {
  Fnv64 f;
  f.u64(profiles.size());
  for (const SaveProfile& p : profiles) {
    f.text(p.name);
    f.u64(p.files);
    // The 1 or 0 fed first keeps a time apart from a missing one.
    if (p.newest && *p.newest >= kTicks1970) {
      f.u64(1);
      f.u64(static_cast<uint64_t>(*p.newest - kTicks1970) * 100);  // nanoseconds since 1970
    } else {
      f.u64(0);
    }
  }
  return f.h;
}

std::string profile_initial(std::string_view name) {
  const size_t n = qv::utf8_sequence_length(name);
  if (name.empty()) return "+";
  // A sequence length of 0 still takes one byte, so a non-empty name does not pass on an empty
  // piece.
  return qv::utf8_upper(name.substr(0, n == 0 ? 1 : n));
}

}  // namespace tarnwick
