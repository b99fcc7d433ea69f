/*
 * Decodes a slot file into raw bytes and a decompressed payload, checks both checksums, finds
 * sections and player fields, and writes an edited payload back. The raw bytes kept by
 * decode_save_slot later serve as the header template for encode_save_slot, which stores the
 * payload in uncompressed zstd blocks. Lookups build on each other: list_save_sections walks the
 * table, index_save_sections picks one entry, and player_data_start checks its bytes before
 * read_player_fields reads from it.
 */
#include "tarnwick/saves/savefile.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-format/zstd_frame.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 20> kSectionNames = {
    "Header",        "GameSound",       "GameSchedule", "GameUserData",  "HubData",   "GmapSpotMgr",  "GmapTroopMgr",
    "GameGmapData",  "GameRestartData", "SubquestData", "SideStoryData", "Calendar",  "RecommendData", "Random",
    "UnitPool",      "RidePool",        "LegionPool",   "Transporter",   "HubSeq",    "Data"};

uint32_t text_fnv1_32(std::string_view s) {
  return qv::fnv1_32(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Has no range check of its own: each caller must first make sure that off + 4 lies within the
// span.
uint32_t u32_at(qv::ByteSpan b, uint64_t off) { return qv::load_le<uint32_t>(b.data() + off); }

// The frame magic's first occurrence after offset 0.
std::optional<uint64_t> find_frame(qv::ByteSpan raw) {
  static constexpr uint8_t kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  // The search starts at byte 1, so five bytes are the least that can hold the four-byte magic.
  if (raw.size() < 5) return std::nullopt;
  const auto it = std::search(raw.begin() + 1, raw.end(), std::begin(kMagic), std::end(kMagic));
  if (it == raw.end()) return std::nullopt;
  return static_cast<uint64_t>(it - raw.begin());
}

uint32_t header_length(qv::ByteSpan raw) {
  const uint32_t h = u32_at(raw, 4);
  return h == 0 ? kDefaultHeaderLength : h;
}

// The bytes of `from` as a new file at `to`, whole or not at all: written
// under a temporary, flushed, then renamed where nothing stands yet.
qv::Result<void> copy_whole_file_new(const fs::path& from, const fs::path& to) {
  const qv::Bytes bytes = QV_TRY(qv::read_file(from));
  auto tmp = QV_TRY(qv::create_exclusive(qv::temporary_path(to)));
  const fs::path tmp_path = tmp.path();
  // Gathers the steps in one result, so that a failure in any of them reaches the single cleanup
  // below.
  auto written = [&]() -> qv::Result<void> {
    QV_TRY(tmp.write_all(bytes));
    QV_TRY(tmp.sync());
    QV_TRY(tmp.close());
    return qv::rename_no_replace(tmp_path, to);
  }();
  if (!written) {
    std::error_code ec;
    fs::remove(tmp_path, ec);
    // Another writer made it first: it is as whole as ours, and kept.
    if (qv::already_exists(written.error())) return {};
    return written;
  }
  return {};
}

}  // namespace

qv::Result<SaveSlot> decode_save_slot(const fs::path& path) {
  auto raw = qv::read_small_file(path, kSlotFileLimit);
  if (!raw) return qv::fail("reading {}: {}", path.string(), raw.error().message());
  // The size test comes first, which keeps the magic read in range for short files.
  if (raw->size() <= kSlotMinimumExclusive || u32_at(*raw, 0) != kSlotMagic) return qv::fail("not a Harrowmere save slot");
  const auto frame = find_frame(*raw);
  if (!frame) return qv::fail("the slot holds no zstd frame");
  SaveSlot slot;
  slot.payload = QV_TRY(qv::format::decode_zstd_bounded(qv::ByteSpan(*raw).subspan(*frame), kSlotPayloadLimit));
  slot.path = path;
  // Moved only after decoding, which read through a span over these bytes; the frame is kept as an
  // offset and so survives the move.
  slot.raw = std::move(*raw);
  slot.frame_offset = *frame;
  return slot;
}

std::vector<std::string> verify_save_checksums(const SaveSlot& slot) {
  std::vector<std::string> problems;
  const qv::ByteSpan raw = slot.raw;
  bool header_ok = raw.size() >= 12;
  if (header_ok) {
    // Held in 64 bits so that 31 + h cannot wrap for a huge stored length. With h = 224 the
    // checksum covers bytes 31 to 254.
    const uint64_t h = header_length(raw);
    header_ok = kHeaderChecksumStart + h <= raw.size() &&
                qv::fnv1a_32(raw.subspan(kHeaderChecksumStart, h)) == u32_at(raw, 8);
  }
  if (!header_ok) problems.emplace_back("header checksum mismatch");
  // The sum is taken over the decompressed payload, with FNV-1 where the header uses FNV-1a. Its
  // field fills bytes 268 to 271, hence the 272.
  if (raw.size() < 272 || qv::fnv1_32(slot.payload) != u32_at(raw, 268)) problems.emplace_back("payload checksum mismatch");
  return problems;
}

std::map<uint32_t, std::string> save_section_names() {
  std::map<uint32_t, std::string> names;
  for (std::string_view n : kSectionNames) names.emplace(text_fnv1_32(n), std::string(n));
  return names;
}

SaveSections list_save_sections(qv::ByteSpan payload) {
  SaveSections sections;
  const uint64_t n = payload.size();
  if (n < 4) return sections;
  // A stored 0x120 becomes offset 256. 0x20 becomes 0 and 0x10 wraps to a huge value, so the next
  // test refuses both.
  const uint64_t table = payload_pointer(u32_at(payload, 0));
  if (table == 0 || table >= n) return sections;
  const auto names = save_section_names();
  // No entry count is read: every 8 bytes up to the payload's end are tried as key and pointer,
  // and the range tests drop what cannot be a section.
  for (uint64_t e = table; e + 8 <= n; e += 8) {
    const uint32_t key = u32_at(payload, e);
    const uint64_t start = payload_pointer(u32_at(payload, e + 4));
    // n is at least 4 here, so n - 4 cannot wrap, and a start below it leaves room for the end
    // pointer held in the section's first four bytes.
    if (start < 4 || start >= n - 4) continue;
    const uint64_t end = payload_pointer(u32_at(payload, start));
    if (!(start < end && end <= n)) continue;
    const auto known = names.find(key);
    sections.push_back({known != names.end() ? known->second : fmt::format("#{:08X}", key), start, end});
  }
  // index_save_sections relies on this order to return the lowest start; entries with equal starts
  // keep their table order.
  std::stable_sort(sections.begin(), sections.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return sections;
}

std::optional<SaveSection> index_save_sections(qv::ByteSpan payload) {
  for (auto& s : list_save_sections(payload))
    if (s.name == "GameUserData") return s;
  return std::nullopt;
}

std::optional<uint64_t> player_data_start(qv::ByteSpan payload) {
  const auto section = index_save_sections(payload);
  if (!section) return std::nullopt;
  const uint64_t s = section->start, n = payload.size();
  // The 23 bytes also cover the reads in read_player_fields, the last of which ends at s + 17.
  if (!(s + 4 < n) || payload[s + 4] != 0x17 || s + 23 > n) return std::nullopt;
  return s;
}

PlayerFields read_player_fields(qv::ByteSpan payload) {
  const auto s = player_data_start(payload);
  if (!s) return {};
  return {true, u32_at(payload, *s + kGoldOffset), u32_at(payload, *s + kRenownOffset)};
}

qv::Result<qv::Bytes> encode_save_slot(const SaveSlot& slot) {
  const qv::ByteSpan payload = slot.payload;
  const uint64_t n = payload.size();
  const auto refuse = [] { return qv::fail("this slot's header cannot hold the fields the writer sets"); };
  // Below 276 the fields set at the end would overwrite the frame instead of the copied header.
  if (slot.frame_offset < kWrittenFieldsEnd || slot.frame_offset > slot.raw.size()) return refuse();
  // The frame header stores the content size in 4 bytes.
  if (n > UINT32_MAX) return refuse();
  // A payload of 300000 bytes takes 3 blocks: two of 131072 and one of 37856. An empty one still
  // needs a block to end the frame.
  const uint64_t blocks = n == 0 ? 1 : (n + kRawBlockSize - 1) / kRawBlockSize;
  const uint64_t length = slot.frame_offset + 4 + 1 + 4 + blocks * 3 + n;
  // Bytes 4 to 7 are copied unchanged, so the length tested here is the one the final checksum
  // uses.
  if (kHeaderChecksumStart + header_length(slot.raw) > length) return refuse();

  qv::Bytes out(slot.raw.begin(), slot.raw.begin() + static_cast<ptrdiff_t>(slot.frame_offset));
  out.reserve(length);
  auto put_u32 = [&](uint32_t v) {
    uint8_t b[4];
    qv::store_le(b, v);
    out.insert(out.end(), b, b + 4);
  };
  put_u32(kZstdMagic);
  out.push_back(0xA0);  // 4-byte content size, single segment, no checksum, no dictionary
  put_u32(static_cast<uint32_t>(n));
  if (n == 0) {
    out.insert(out.end(), {0x01, 0x00, 0x00});
  } else {
    for (uint64_t at = 0; at < n; at += kRawBlockSize) {
      const uint64_t size = std::min(kRawBlockSize, n - at);
      // Bit 0 marks the last block, bits 1 and 2 stay 0 for a raw block, and the size starts at
      // bit 3. A last block of 37856 bytes gives 0x049F01, written as 01 9F 04.
      const uint32_t header = static_cast<uint32_t>(size << 3) | (at + size == n ? 1u : 0u);
      out.insert(out.end(), {static_cast<uint8_t>(header), static_cast<uint8_t>(header >> 8),
                             static_cast<uint8_t>(header >> 16)});
      out.insert(out.end(), payload.begin() + static_cast<ptrdiff_t>(at),
                 payload.begin() + static_cast<ptrdiff_t>(at + size));
    }
  }
  const uint64_t total = out.size();
  // With the frame at 276 and a 100-byte payload the file has 388 bytes: 256 gets 128, the bytes
  // after that field, and 264 gets 112, the frame's length.
  qv::store_le<uint32_t>(out.data() + 256, static_cast<uint32_t>(total - 260));
  qv::store_le<uint32_t>(out.data() + 260, kSlotMagic);
  qv::store_le<uint32_t>(out.data() + 264, static_cast<uint32_t>(total - slot.frame_offset));
  qv::store_le<uint32_t>(out.data() + 268, qv::fnv1_32(payload));
  qv::store_le<uint32_t>(out.data() + 272, 3);
  // Last, so that a header length past 225 covers the fields just set.
  const uint64_t h = header_length(out);
  qv::store_le<uint32_t>(out.data() + 8, qv::fnv1a_32(qv::ByteSpan(out).subspan(kHeaderChecksumStart, h)));
  return out;
}

qv::Result<void> write_save_slot(SaveSlot& slot) {
  // Encoding comes first, so a refused slot leaves the disk untouched.
  qv::Bytes out = QV_TRY(encode_save_slot(slot));
  fs::path orig = slot.path;
  orig += ".orig";
  std::error_code ec;
  const auto here = fs::status(slot.path, ec);
  // An existing .orig is left alone, so later saves do not replace the first copy. symlink_status
  // makes even a dangling link of that name count as taken.
  if (fs::exists(here) && !fs::is_directory(here) && fs::symlink_status(orig, ec).type() == fs::file_type::not_found) {
    if (auto kept = copy_whole_file_new(slot.path, orig); !kept)
      return qv::fail("keeping the original: {}", kept.error().text());
  }
  // Temporaries of a save that was killed would otherwise stay beside the slot.
  (void)qv::remove_stale_temporaries(slot.path.parent_path().empty() ? fs::path(".") : slot.path.parent_path());
  fs::path tmp = slot.path;
  tmp += ".tmp";
  QV_TRY(qv::replace_file_via(slot.path, tmp, std::string_view(reinterpret_cast<const char*>(out.data()), out.size())));
  // Updated only once the file is replaced, so a failed write leaves raw as it was. frame_offset
  // still fits, as the header keeps its length.
  slot.raw = std::move(out);
  return {};
}

}  // namespace tarnwick
