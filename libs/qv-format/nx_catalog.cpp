// NX archive catalog (applications, programs, snapshots, extensions) and
// manifest (directories, entries, files, block references).

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <tuple>

#include "qv-core/checked.h"
#include "qv-format/nx.h"
#include "qv-format/package_text.h"

namespace qv::format {

namespace {

constexpr uint64_t kCatalogHeaderSize = 128;
constexpr uint64_t kManifestHeaderSize = 96;
constexpr uint32_t kNoIndex = 0xFFFFFFFF;

constexpr uint32_t kExtensionOpaque = 0x10004;
constexpr uint32_t kExtensionSnapshotNativeMetadata = 0x10005;
constexpr uint32_t kExtensionSourceResources = 0x10008;

struct CatalogTable {
  const char* name;
  uint64_t count_at;
  uint64_t offset_at;
  uint64_t row_size;
};

// In the order the catalog checks them.
constexpr std::array<CatalogTable, 6> kCatalogTables = {{
    {"application", 0x14, 0x30, 80},
    {"program", 0x18, 0x38, 64},
    {"snapshot", 0x1C, 0x40, 120},
    {"localized-entry", 0x20, 0x48, 24},
    {"dependency", 0x24, 0x50, 56},
    {"extension", 0x28, 0x58, 32},
}};

bool all_zero(ByteSpan s) {
  return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
}

// A table of `count` rows fits in the region when its last row ends inside it.
bool rows_fit(uint64_t offset, uint64_t count, uint64_t row_size, uint64_t region) {
  const auto bytes = checked_mul(count, row_size);
  return bytes && range_fits(offset, *bytes, region);
}

// One row of a table already checked to fit, or `truncated` when it does not.
Result<const uint8_t*> row_at(ByteSpan region, uint64_t table, uint64_t index, uint64_t row_size,
                              const char* truncated) {
  const auto at = checked_add(table, index * row_size);
  if (!at || !range_fits(*at, row_size, region.size())) return fail("{}", truncated);
  return region.data() + *at;
}

class StringPool {
 public:
  explicit StringPool(ByteSpan pool) : pool_(pool) {}
  Result<std::string> text(const uint8_t* pair) const {
    const uint32_t offset = load_le<uint32_t>(pair), length = load_le<uint32_t>(pair + 4);
    if (offset == kNoIndex || length == 0) return std::string();
    if (uint64_t{offset} + length > pool_.size()) return fail("a catalog string is out of range");
    return utf8_lossy(pool_.subspan(offset, length));
  }

 private:
  ByteSpan pool_;
};

Result<void> check_source_resources(ByteSpan payload, uint16_t header_version) {
  if (header_version != 3) return fail("a Source Resource is in an NX 0.2 archive");
  if (payload.size() < 16 || std::memcmp(payload.data(), "NXSR", 4) != 0)
    return fail("a Source Resource payload is missing its header");
  if (load_le<uint16_t>(payload.data() + 4) != 1 || load_le<uint16_t>(payload.data() + 6) != 16)
    return fail("a Source Resource payload has an unknown version");
  const uint32_t count = load_le<uint32_t>(payload.data() + 8);
  if (count < 1 || count > 4096 || load_le<uint32_t>(payload.data() + 12) != 0)
    return fail("a Source Resource payload has an unusable count");
  if (payload.size() != 16 + 8 * uint64_t{count}) return fail("a Source Resource payload has the wrong size");
  return {};
}

Result<void> check_native_metadata(ByteSpan payload, uint64_t snapshot_count) {
  if (payload.size() < 16) return {};  // too short to be examined
  if (std::memcmp(payload.data(), "NXNM", 4) != 0 || load_le<uint16_t>(payload.data() + 4) != 1 ||
      load_le<uint16_t>(payload.data() + 6) != 16)
    return fail("Snapshot Native Metadata is malformed");
  const uint32_t count = load_le<uint32_t>(payload.data() + 8);
  if (count < 1 || count > snapshot_count || load_le<uint32_t>(payload.data() + 12) != 0)
    return fail("Snapshot Native Metadata has an unusable count");
  if (payload.size() != 16 + 16 * uint64_t{count}) return fail("Snapshot Native Metadata has the wrong size");
  return {};
}

}  // namespace

Result<void> NxArchive::load_catalog(ByteSpan c) {
  if (c.size() < kCatalogHeaderSize || std::memcmp(c.data(), "NXCT", 4) != 0)
    return fail("the catalog header is missing");
  const uint8_t* h = c.data();
  if (load_le<uint16_t>(h + 0x04) != 1 || load_le<uint16_t>(h + 0x06) != kCatalogHeaderSize)
    return fail("the catalog is a version this build does not know");
  if (load_le<uint64_t>(h + 0x08) != c.size()) return fail("the catalog size does not match its header");
  if (load_le<uint32_t>(h + 0x10) != 0 || load_le<uint32_t>(h + 0x2C) != 0)
    return fail("the catalog has nonzero flags or reserved bytes");
  if (!all_zero(c.subspan(0x70, 16))) return fail("the catalog has nonzero reserved bytes");

  const uint32_t app_count = load_le<uint32_t>(h + 0x14), program_count = load_le<uint32_t>(h + 0x18),
                 snapshot_count = load_le<uint32_t>(h + 0x1C), extension_count = load_le<uint32_t>(h + 0x28);
  if (app_count < 1 || app_count > 4096) return fail("the catalog application count is out of range");
  if (program_count > 16384) return fail("the catalog program count is out of range");
  if (snapshot_count < 1 || snapshot_count > 65536) return fail("the catalog snapshot count is out of range");
  if (load_le<uint32_t>(h + 0x20) > 16384 || load_le<uint32_t>(h + 0x24) > 32768 || extension_count > 4096)
    return fail("a catalog table count is out of range");

  for (const auto& t : kCatalogTables) {
    const uint64_t count = load_le<uint32_t>(h + t.count_at), offset = load_le<uint64_t>(h + t.offset_at);
    if (count == 0) {
      if (offset != 0) return fail("the catalog has a nonempty {} table offset with no rows", t.name);
      continue;
    }
    if (offset % 8 != 0) return fail("the catalog {} table is not aligned", t.name);
    if (!checked_add(offset, count * t.row_size)) return fail("the catalog {} table overflows", t.name);
    if (offset < kCatalogHeaderSize || !rows_fit(offset, count, t.row_size, c.size()))
      return fail("the catalog {} table is out of range", t.name);
  }

  const uint64_t pool_offset = load_le<uint64_t>(h + 0x60), pool_size = load_le<uint64_t>(h + 0x68);
  if (pool_offset % 8 != 0) return fail("the catalog string pool is not aligned");
  const auto pool_end = checked_add(pool_offset, pool_size);
  if (!pool_end) return fail("the catalog string pool overflows");
  if (*pool_end > c.size()) return fail("the catalog string pool is out of range");
  const StringPool pool(c.subspan(pool_offset, pool_size));

  const uint64_t app_table = load_le<uint64_t>(h + 0x30), program_table = load_le<uint64_t>(h + 0x38),
                 snapshot_table = load_le<uint64_t>(h + 0x40), extension_table = load_le<uint64_t>(h + 0x58);

  applications_.reserve(app_count);
  for (uint32_t i = 0; i < app_count; ++i) {
    const uint8_t* r = QV_TRY(row_at(c, app_table, i, 80, "the application table is truncated"));
    if (load_le<uint16_t>(r + 0x0A) != 0) return fail("a catalog application has nonzero reserved bytes");
    NxApplication a;
    a.name = QV_TRY(pool.text(r + 0x1C));
    a.second_text = QV_TRY(pool.text(r + 0x24));
    a.id = load_le<uint64_t>(r);
    a.byte_08 = r[0x08];
    a.flags = r[0x09];
    a.first_program = load_le<uint32_t>(r + 0x0C);
    a.program_count = load_le<uint32_t>(r + 0x10);
    a.first_snapshot = load_le<uint32_t>(r + 0x14);
    a.snapshot_count = load_le<uint32_t>(r + 0x18);
    applications_.push_back(std::move(a));
  }

  programs_.reserve(program_count);
  for (uint32_t i = 0; i < program_count; ++i) {
    const uint8_t* r = QV_TRY(row_at(c, program_table, i, 64, "the program table is truncated"));
    NxProgram p{load_le<uint64_t>(r), load_le<uint32_t>(r + 0x08)};
    if (p.id == 0 || p.application_index >= app_count) return fail("a catalog program is out of range");
    programs_.push_back(p);
  }

  snapshots_.reserve(snapshot_count);
  for (uint32_t i = 0; i < snapshot_count; ++i) {
    const uint8_t* r = QV_TRY(row_at(c, snapshot_table, i, 120, "the snapshot table is truncated"));
    NxSnapshot s;
    s.program_index = load_le<uint32_t>(r);
    s.kind = r[0x04];
    const uint8_t flags = r[0x05];
    if (s.kind > 4 || flags > 3) return fail("a snapshot has an unknown kind or flags");
    std::memcpy(s.build_id.data(), r + 0x58, s.build_id.size());
    if (bool(flags & 1) == all_zero(s.build_id)) return fail("a snapshot's build-id flag does not match its build id");
    if (s.program_index != kNoIndex && s.program_index >= program_count)
      return fail("a snapshot names a program that does not exist");
    s.version = load_le<uint32_t>(r + 0x08);
    s.root_directory = load_le<uint32_t>(r + 0x0C);
    s.value_10 = load_le<uint64_t>(r + 0x10);
    s.label = QV_TRY(pool.text(r + 0x18));
    snapshots_.push_back(std::move(s));
  }

  for (const auto& a : applications_) {
    if (a.id == 0 || a.flags > 3) return fail("a catalog application has no id or unknown flags");
    if (a.snapshot_count == 0) return fail("a catalog application has no snapshot");
    if (uint64_t{a.first_snapshot} + a.snapshot_count > snapshots_.size())
      return fail("an application's snapshot range is out of bounds");
    if (uint64_t{a.first_program} + a.program_count > programs_.size())
      return fail("an application's program range is out of bounds");
  }

  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> keys;
  bool has_source_resources = false;
  for (uint32_t i = 0; i < extension_count; ++i) {
    const uint8_t* r = QV_TRY(row_at(c, extension_table, i, 32, "the extension table is truncated"));
    const uint32_t id = load_le<uint32_t>(r), flags = load_le<uint32_t>(r + 0x04);
    const uint16_t owner_kind = load_le<uint16_t>(r + 0x08);
    const uint32_t owner_index = load_le<uint32_t>(r + 0x0C);
    if (flags > 1 || owner_kind > 3) return fail("a catalog extension has unknown flags or an owner");
    if ((owner_kind == 0) != (owner_index == kNoIndex))
      return fail("a catalog extension's owner index does not match its owner kind");
    if (!keys.emplace(id, owner_kind, owner_index).second) return fail("a catalog extension is repeated");
    const uint64_t payload_offset = load_le<uint64_t>(r + 0x10), payload_size = load_le<uint64_t>(r + 0x18);
    const auto payload_end = checked_add(payload_offset, payload_size);
    if (!payload_end) return fail("an extension payload overflows");
    if (*payload_end > c.size()) return fail("an extension payload is out of range");
    const bool required = flags == 1;
    if (required && id != kExtensionOpaque && id != kExtensionSnapshotNativeMetadata && id != kExtensionSourceResources)
      return fail("the catalog has an unknown required extension {:#010x}", id);
    const ByteSpan payload = c.subspan(payload_offset, payload_size);
    if (id == kExtensionSourceResources) {
      QV_TRY(check_source_resources(payload, header_.version));
      has_source_resources = true;
    } else if (id == kExtensionSnapshotNativeMetadata) {
      QV_TRY(check_native_metadata(payload, snapshot_count));
    }
  }
  if ((header_.version == 3) != has_source_resources) return fail("the header version does not match its Source Resources");
  return {};
}

Result<void> NxArchive::load_manifest(ByteSpan m) {
  if (m.size() < kManifestHeaderSize || std::memcmp(m.data(), "NXMF", 4) != 0)
    return fail("the manifest header is missing");
  const uint8_t* h = m.data();
  if (load_le<uint16_t>(h + 0x04) != 1 || load_le<uint16_t>(h + 0x06) != kManifestHeaderSize)
    return fail("the manifest is a version this build does not know");
  const uint32_t dir_count = load_le<uint32_t>(h + 0x10), file_count = load_le<uint32_t>(h + 0x14),
                 entry_count = load_le<uint32_t>(h + 0x18), ref_count = load_le<uint32_t>(h + 0x1C);
  const uint64_t dir_table = load_le<uint64_t>(h + 0x20), file_table = load_le<uint64_t>(h + 0x28),
                 entry_table = load_le<uint64_t>(h + 0x30), ref_table = load_le<uint64_t>(h + 0x38);

  // Each table is checked whole before anything is sized by its count.
  if (!rows_fit(dir_table, dir_count, 16, m.size())) return fail("the directory table is truncated");
  directories_.resize(dir_count);
  for (uint32_t i = 0; i < dir_count; ++i) {
    const uint8_t* r = m.data() + dir_table + uint64_t{i} * 16;
    directories_[i] = {load_le<uint32_t>(r), load_le<uint32_t>(r + 4)};
  }

  if (!rows_fit(file_table, file_count, 64, m.size())) return fail("the file table is truncated");
  files_.resize(file_count);
  for (uint32_t i = 0; i < file_count; ++i) {
    const uint8_t* r = m.data() + file_table + uint64_t{i} * 64;
    files_[i] = {load_le<uint64_t>(r), load_le<uint32_t>(r + 8), load_le<uint32_t>(r + 12)};
  }

  if (!rows_fit(entry_table, entry_count, 24, m.size())) return fail("the entry table is truncated");
  entries_.resize(entry_count);
  for (uint32_t i = 0; i < entry_count; ++i) {
    const uint8_t* r = m.data() + entry_table + uint64_t{i} * 24;
    const uint64_t name_offset = load_le<uint64_t>(r);
    const uint32_t name_length = load_le<uint32_t>(r + 8);
    const auto name_end = checked_add(name_offset, name_length);
    if (!name_end) return fail("an entry name range overflows");
    if (*name_end > m.size()) return fail("an entry name is out of range");
    entries_[i] = {utf8_lossy(m.subspan(name_offset, name_length)), load_le<uint32_t>(r + 12), r[16] == 1};
  }

  if (!rows_fit(ref_table, ref_count, 4, m.size())) return fail("the block reference table is truncated");
  block_references_.resize(ref_count);
  for (uint32_t i = 0; i < ref_count; ++i) block_references_[i] = load_le<uint32_t>(m.data() + ref_table + uint64_t{i} * 4);
  return {};
}

}  // namespace qv::format
