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

// The catalog header, 128 bytes (little-endian).
struct NxCatalogHeader {
  static constexpr size_t kTables = 6;

  uint16_t version = 0;                          // 0x04: 1
  uint16_t header_size = 0;                      // 0x06: 128
  uint64_t catalog_size = 0;                     // 0x08: the region's size
  uint32_t flags = 0;                            // 0x10: 0
  std::array<uint32_t, kTables> counts = {};     // 0x14: rows of each table, in kCatalogTables order
  uint32_t reserved = 0;                         // 0x2C: 0
  std::array<uint64_t, kTables> table_offsets = {};  // 0x30
  uint64_t string_pool_offset = 0;               // 0x60
  uint64_t string_pool_size = 0;                 // 0x68
  bool reserved_tail_zero = false;               // 0x70: 16 bytes, all 0

  uint32_t count(size_t table) const { return counts[table]; }
  uint64_t offset(size_t table) const { return table_offsets[table]; }

  // `bytes` is at least kCatalogHeaderSize long and starts with "NXCT".
  static Result<NxCatalogHeader> read(ByteSpan bytes) {
    ByteReader r(bytes, 0x04);
    NxCatalogHeader h;
    h.version = QV_TRY(r.u16());
    h.header_size = QV_TRY(r.u16());
    h.catalog_size = QV_TRY(r.u64());
    h.flags = QV_TRY(r.u32());
    for (auto& c : h.counts) c = QV_TRY(r.u32());
    h.reserved = QV_TRY(r.u32());
    for (auto& o : h.table_offsets) o = QV_TRY(r.u64());
    h.string_pool_offset = QV_TRY(r.u64());
    h.string_pool_size = QV_TRY(r.u64());
    const ByteSpan tail = QV_TRY(r.bytes(16));
    h.reserved_tail_zero = std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; });
    return h;
  }
};

// The catalog's tables, in the order the header lists (and the catalog checks) them.
enum CatalogTableIndex : size_t { kApplications, kPrograms, kSnapshots, kLocalizedEntries, kDependencies, kExtensions };

struct CatalogTable {
  const char* name;
  uint64_t row_size;
  uint32_t max_count;
};

constexpr std::array<CatalogTable, NxCatalogHeader::kTables> kCatalogTables = {{
    {"application", 80, 4096},
    {"program", 64, 16384},
    {"snapshot", 120, 65536},
    {"localized-entry", 24, 16384},
    {"dependency", 56, 32768},
    {"extension", 32, 4096},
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

Result<NxCatalogHeader> check_catalog_header(ByteSpan c) {
  if (c.size() < kCatalogHeaderSize || std::memcmp(c.data(), "NXCT", 4) != 0)
    return fail("the catalog header is missing");
  const NxCatalogHeader h = QV_TRY(NxCatalogHeader::read(c));
  if (h.version != 1 || h.header_size != kCatalogHeaderSize)
    return fail("the catalog is a version this build does not know");
  if (h.catalog_size != c.size()) return fail("the catalog size does not match its header");
  if (h.flags != 0 || h.reserved != 0) return fail("the catalog has nonzero flags or reserved bytes");
  if (!h.reserved_tail_zero) return fail("the catalog has nonzero reserved bytes");

  const uint32_t apps = h.count(kApplications), snapshots = h.count(kSnapshots);
  if (apps < 1 || apps > kCatalogTables[kApplications].max_count)
    return fail("the catalog application count is out of range");
  if (h.count(kPrograms) > kCatalogTables[kPrograms].max_count) return fail("the catalog program count is out of range");
  if (snapshots < 1 || snapshots > kCatalogTables[kSnapshots].max_count)
    return fail("the catalog snapshot count is out of range");
  for (size_t t : {kLocalizedEntries, kDependencies, kExtensions})
    if (h.count(t) > kCatalogTables[t].max_count) return fail("a catalog table count is out of range");
  return h;
}

// Every table lies inside the catalog, after its header, aligned; an empty one has offset 0.
Result<void> check_catalog_tables(const NxCatalogHeader& h, uint64_t catalog_size) {
  for (size_t i = 0; i < kCatalogTables.size(); ++i) {
    const CatalogTable& t = kCatalogTables[i];
    const uint64_t count = h.count(i), offset = h.offset(i);
    if (count == 0) {
      if (offset != 0) return fail("the catalog has a nonempty {} table offset with no rows", t.name);
      continue;
    }
    if (offset % 8 != 0) return fail("the catalog {} table is not aligned", t.name);
    if (!checked_add(offset, count * t.row_size)) return fail("the catalog {} table overflows", t.name);
    if (offset < kCatalogHeaderSize || !rows_fit(offset, count, t.row_size, catalog_size))
      return fail("the catalog {} table is out of range", t.name);
  }
  return {};
}

Result<ByteSpan> string_pool_of(const NxCatalogHeader& h, ByteSpan c) {
  if (h.string_pool_offset % 8 != 0) return fail("the catalog string pool is not aligned");
  const auto pool_end = checked_add(h.string_pool_offset, h.string_pool_size);
  if (!pool_end) return fail("the catalog string pool overflows");
  if (*pool_end > c.size()) return fail("the catalog string pool is out of range");
  return c.subspan(h.string_pool_offset, h.string_pool_size);
}

// Application row, 80 bytes (0x2C.. not interpreted).
Result<NxApplication> read_application(const uint8_t* r, const StringPool& pool) {
  if (load_le<uint16_t>(r + 0x0A) != 0) return fail("a catalog application has nonzero reserved bytes");
  NxApplication a;
  a.name = QV_TRY(pool.text(r + 0x1C));
  a.second_text = QV_TRY(pool.text(r + 0x24));
  a.id = load_le<uint64_t>(r + 0x00);
  a.uninterpreted_u8 = r[0x08];
  a.flags = r[0x09];
  a.first_program = load_le<uint32_t>(r + 0x0C);
  a.program_count = load_le<uint32_t>(r + 0x10);
  a.first_snapshot = load_le<uint32_t>(r + 0x14);
  a.snapshot_count = load_le<uint32_t>(r + 0x18);
  return a;
}

// Program row, 64 bytes (0x0C.. not interpreted).
Result<NxProgram> read_program(const uint8_t* r, uint32_t application_count) {
  const NxProgram p{load_le<uint64_t>(r + 0x00), load_le<uint32_t>(r + 0x08)};
  if (p.id == 0 || p.application_index >= application_count) return fail("a catalog program is out of range");
  return p;
}

// Snapshot row, 120 bytes (0x06, 0x20..0x58 not interpreted).
Result<NxSnapshot> read_snapshot(const uint8_t* r, const StringPool& pool, uint32_t program_count) {
  NxSnapshot s;
  s.program_index = load_le<uint32_t>(r + 0x00);
  s.kind = r[0x04];
  const uint8_t flags = r[0x05];  // bit 0: the snapshot has a build id
  if (s.kind > 4 || flags > 3) return fail("a snapshot has an unknown kind or flags");
  std::memcpy(s.build_id.data(), r + 0x58, s.build_id.size());
  if (bool(flags & 1) == all_zero(s.build_id)) return fail("a snapshot's build-id flag does not match its build id");
  if (s.program_index != kNoIndex && s.program_index >= program_count)
    return fail("a snapshot names a program that does not exist");
  s.version = load_le<uint32_t>(r + 0x08);
  s.root_directory = load_le<uint32_t>(r + 0x0C);
  s.uninterpreted_u64 = load_le<uint64_t>(r + 0x10);
  s.label = QV_TRY(pool.text(r + 0x18));
  return s;
}

Result<void> check_application_ranges(const std::vector<NxApplication>& apps, size_t programs, size_t snapshots) {
  for (const auto& a : apps) {
    if (a.id == 0 || a.flags > 3) return fail("a catalog application has no id or unknown flags");
    if (a.snapshot_count == 0) return fail("a catalog application has no snapshot");
    if (uint64_t{a.first_snapshot} + a.snapshot_count > snapshots)
      return fail("an application's snapshot range is out of bounds");
    if (uint64_t{a.first_program} + a.program_count > programs)
      return fail("an application's program range is out of bounds");
  }
  return {};
}

// Extension row, 32 bytes (0x0A not interpreted).
struct NxExtensionRow {
  uint32_t id = 0;           // 0x00
  uint32_t flags = 0;        // 0x04: 0 optional, 1 required
  uint16_t owner_kind = 0;   // 0x08: 0 to 3
  uint32_t owner_index = 0;  // 0x0C: kNoIndex exactly for owner kind 0
  uint64_t payload_offset = 0, payload_size = 0;  // 0x10, 0x18: from the catalog start

  static NxExtensionRow read(const uint8_t* r) {
    return {load_le<uint32_t>(r + 0x00), load_le<uint32_t>(r + 0x04), load_le<uint16_t>(r + 0x08),
            load_le<uint32_t>(r + 0x0C), load_le<uint64_t>(r + 0x10), load_le<uint64_t>(r + 0x18)};
  }
};

// Extensions are checked and then dropped; the result says whether Source Resources were among them.
Result<bool> check_extensions(ByteSpan c, const NxCatalogHeader& h, uint16_t header_version) {
  std::set<std::tuple<uint32_t, uint16_t, uint32_t>> keys;
  bool has_source_resources = false;
  for (uint32_t i = 0; i < h.count(kExtensions); ++i) {
    const NxExtensionRow e = NxExtensionRow::read(
        QV_TRY(row_at(c, h.offset(kExtensions), i, kCatalogTables[kExtensions].row_size, "the extension table is truncated")));
    if (e.flags > 1 || e.owner_kind > 3) return fail("a catalog extension has unknown flags or an owner");
    if ((e.owner_kind == 0) != (e.owner_index == kNoIndex))
      return fail("a catalog extension's owner index does not match its owner kind");
    if (!keys.emplace(e.id, e.owner_kind, e.owner_index).second) return fail("a catalog extension is repeated");
    const auto payload_end = checked_add(e.payload_offset, e.payload_size);
    if (!payload_end) return fail("an extension payload overflows");
    if (*payload_end > c.size()) return fail("an extension payload is out of range");
    const bool required = e.flags == 1;
    if (required && e.id != kExtensionOpaque && e.id != kExtensionSnapshotNativeMetadata &&
        e.id != kExtensionSourceResources)
      return fail("the catalog has an unknown required extension {:#010x}", e.id);
    const ByteSpan payload = c.subspan(e.payload_offset, e.payload_size);
    if (e.id == kExtensionSourceResources) {
      QV_TRY(check_source_resources(payload, header_version));
      has_source_resources = true;
    } else if (e.id == kExtensionSnapshotNativeMetadata) {
      QV_TRY(check_native_metadata(payload, h.count(kSnapshots)));
    }
  }
  return has_source_resources;
}

}  // namespace

Result<void> NxArchive::load_catalog(ByteSpan c) {
  const NxCatalogHeader h = QV_TRY(check_catalog_header(c));
  QV_TRY(check_catalog_tables(h, c.size()));
  const StringPool pool(QV_TRY(string_pool_of(h, c)));

  auto row = [&](size_t table, uint32_t i, const char* truncated) {
    return row_at(c, h.offset(table), i, kCatalogTables[table].row_size, truncated);
  };
  applications_.reserve(h.count(kApplications));
  for (uint32_t i = 0; i < h.count(kApplications); ++i)
    applications_.push_back(QV_TRY(read_application(QV_TRY(row(kApplications, i, "the application table is truncated")), pool)));
  programs_.reserve(h.count(kPrograms));
  for (uint32_t i = 0; i < h.count(kPrograms); ++i)
    programs_.push_back(QV_TRY(read_program(QV_TRY(row(kPrograms, i, "the program table is truncated")), h.count(kApplications))));
  snapshots_.reserve(h.count(kSnapshots));
  for (uint32_t i = 0; i < h.count(kSnapshots); ++i)
    snapshots_.push_back(
        QV_TRY(read_snapshot(QV_TRY(row(kSnapshots, i, "the snapshot table is truncated")), pool, h.count(kPrograms))));
  QV_TRY(check_application_ranges(applications_, programs_.size(), snapshots_.size()));

  const bool has_source_resources = QV_TRY(check_extensions(c, h, header_.version));
  if ((header_.version == 3) != has_source_resources) return fail("the header version does not match its Source Resources");
  return {};
}

namespace {

// The manifest header, 96 bytes (0x08..0x0F and 0x40.. not interpreted).
struct NxManifestHeader {
  uint16_t version = 0;      // 0x04: 1
  uint16_t header_size = 0;  // 0x06: 96
  uint32_t directory_count = 0, file_count = 0, entry_count = 0, block_reference_count = 0;  // 0x10
  uint64_t directory_table = 0, file_table = 0, entry_table = 0, block_reference_table = 0;  // 0x20

  static Result<NxManifestHeader> read(ByteSpan bytes) {
    ByteReader r(bytes, 0x04);
    NxManifestHeader h;
    h.version = QV_TRY(r.u16());
    h.header_size = QV_TRY(r.u16());
    QV_TRY(r.seek(0x10));
    h.directory_count = QV_TRY(r.u32());
    h.file_count = QV_TRY(r.u32());
    h.entry_count = QV_TRY(r.u32());
    h.block_reference_count = QV_TRY(r.u32());
    h.directory_table = QV_TRY(r.u64());
    h.file_table = QV_TRY(r.u64());
    h.entry_table = QV_TRY(r.u64());
    h.block_reference_table = QV_TRY(r.u64());
    return h;
  }
};

// Manifest row sizes; the rows' tails are not interpreted.
constexpr uint64_t kDirectoryRowSize = 16, kFileRowSize = 64, kEntryRowSize = 24, kBlockReferenceSize = 4;

}  // namespace

Result<void> NxArchive::load_manifest(ByteSpan m) {
  if (m.size() < kManifestHeaderSize || std::memcmp(m.data(), "NXMF", 4) != 0)
    return fail("the manifest header is missing");
  const NxManifestHeader h = QV_TRY(NxManifestHeader::read(m));
  if (h.version != 1 || h.header_size != kManifestHeaderSize)
    return fail("the manifest is a version this build does not know");

  // Each table is checked whole before anything is sized by its count.
  if (!rows_fit(h.directory_table, h.directory_count, kDirectoryRowSize, m.size()))
    return fail("the directory table is truncated");
  directories_.resize(h.directory_count);
  for (uint32_t i = 0; i < h.directory_count; ++i) {
    const uint8_t* r = m.data() + h.directory_table + uint64_t{i} * kDirectoryRowSize;
    directories_[i] = {load_le<uint32_t>(r + 0x00), load_le<uint32_t>(r + 0x04)};  // first entry, entry count
  }

  if (!rows_fit(h.file_table, h.file_count, kFileRowSize, m.size())) return fail("the file table is truncated");
  files_.resize(h.file_count);
  for (uint32_t i = 0; i < h.file_count; ++i) {
    const uint8_t* r = m.data() + h.file_table + uint64_t{i} * kFileRowSize;
    // size, first block reference, block reference count
    files_[i] = {load_le<uint64_t>(r + 0x00), load_le<uint32_t>(r + 0x08), load_le<uint32_t>(r + 0x0C)};
  }

  if (!rows_fit(h.entry_table, h.entry_count, kEntryRowSize, m.size())) return fail("the entry table is truncated");
  entries_.resize(h.entry_count);
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const uint8_t* r = m.data() + h.entry_table + uint64_t{i} * kEntryRowSize;
    const uint64_t name_offset = load_le<uint64_t>(r + 0x00);  // from the manifest start
    const uint32_t name_length = load_le<uint32_t>(r + 0x08);
    const auto name_end = checked_add(name_offset, name_length);
    if (!name_end) return fail("an entry name range overflows");
    if (*name_end > m.size()) return fail("an entry name is out of range");
    // target index at 0x0C; kind at 0x10, 1 for a directory
    entries_[i] = {utf8_lossy(m.subspan(name_offset, name_length)), load_le<uint32_t>(r + 0x0C), r[0x10] == 1};
  }

  if (!rows_fit(h.block_reference_table, h.block_reference_count, kBlockReferenceSize, m.size()))
    return fail("the block reference table is truncated");
  block_references_.resize(h.block_reference_count);
  for (uint32_t i = 0; i < h.block_reference_count; ++i)
    block_references_[i] = load_le<uint32_t>(m.data() + h.block_reference_table + uint64_t{i} * kBlockReferenceSize);
  return {};
}

}  // namespace qv::format
