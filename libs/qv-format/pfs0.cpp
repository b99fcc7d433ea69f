#include "qv-format/pfs0.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"

namespace qv::format {
namespace {

// The 16-byte header both partition formats share (0x0C is reserved, not read).
struct PartitionHeader {
  char magic[4] = {};          // 0x00
  uint32_t file_count = 0;     // 0x04
  uint32_t strings_size = 0;   // 0x08: string table size in bytes

  static Result<PartitionHeader> read(ByteSpan bytes) {
    ByteReader r(bytes);
    PartitionHeader h;
    std::memcpy(h.magic, QV_TRY(r.bytes(4)).data(), 4);
    h.file_count = QV_TRY(r.u32());
    h.strings_size = QV_TRY(r.u32());
    return h;
  }
};

// The leading fields of a file entry, the same in both formats; the rest of
// the row (PFS0 reserved; HFS0 hashed-region size, reserved and SHA-256) is not read.
struct PartitionEntryRow {
  uint64_t data_offset = 0;  // 0x00, relative to the data region
  uint64_t size = 0;         // 0x08
  uint32_t name_offset = 0;  // 0x10, in the string table

  static Result<PartitionEntryRow> read(ByteSpan row) {
    ByteReader r(row);
    PartitionEntryRow e;
    e.data_offset = QV_TRY(r.u64());
    e.size = QV_TRY(r.u64());
    e.name_offset = QV_TRY(r.u32());
    return e;
  }
};

// What the two formats differ in: the entry size, the magics taken, and the
// texts of their refusals ({:#x} is the header offset, {} a count or a name).
struct PartitionFormat {
  uint64_t entry_size;
  std::string_view magic, also_taken;  // also_taken: a second magic read the same way, or empty
  std::string_view header_outside;     // empty: no check before the header is read
  std::string_view no_header, too_many_files;
  std::string_view table_overflows, strings_overflow, runs_past_end;
  std::string_view name_outside, offset_overflows, file_outside;
};

constexpr PartitionFormat kPfs0 = {
    kPfs0EntrySize,
    "PFS0",
    "HFS0",
    "",
    "no PFS0 header at {:#x}",
    "a PFS0 at {:#x} declares {} files",
    "a PFS0 at {:#x} runs past its section",
    "a PFS0 at {:#x} runs past its section",
    "a PFS0 at {:#x} runs past its section",
    "a PFS0 name is outside its string table",
    "a PFS0 file {1} is outside its section",
    "a PFS0 file {1} is outside its section",
};

constexpr PartitionFormat kHfs0 = {
    kHfs0EntrySize,
    "HFS0",
    "",
    "an HFS0 header at {:#x} is outside its partition",
    "no HFS0 header at {:#x}",
    "the HFS0 at {:#x} declares {} files",
    "the HFS0 at {:#x} has an overflowing table",
    "the HFS0 at {:#x} has an overflowing string table",
    "the HFS0 at {:#x} runs past its partition",
    "an HFS0 name at {:#x} is outside its string table",
    "the HFS0 file {1} has an overflowing offset",
    "the HFS0 file {1} is outside its partition",
};

template <typename... Args>
std::unexpected<Error> refuse(std::string_view text, const Args&... args) {
  return fail(Error(fmt::vformat(text, fmt::make_format_args(args...))));
}

// The name at `offset` of the string table, up to the first NUL or the table's end.
std::string table_name(const Bytes& strings, uint32_t offset) {
  ByteSpan rest = ByteSpan(strings).subspan(offset);
  if (rest.empty()) return {};  // an empty table has no buffer to search
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data()) : rest.size();
  return utf8_lossy(rest.first(len));
}

bool magic_is(const PartitionHeader& h, std::string_view magic) {
  return !magic.empty() && std::string_view(h.magic, 4) == magic;
}

Result<Hfs0Partition> read_partition(const File& file, uint64_t at, uint64_t end, const PartitionFormat& format) {
  auto header_end = checked_add(at, kPartitionHeaderSize);
  if (!format.header_outside.empty() && (!header_end || end < *header_end)) return refuse(format.header_outside, at);
  const PartitionHeader header = QV_TRY(PartitionHeader::read(QV_TRY(read_at(file, at, kPartitionHeaderSize))));
  if (!magic_is(header, format.magic) && !magic_is(header, format.also_taken)) return refuse(format.no_header, at);
  const uint32_t count = header.file_count;
  if (count > kMaxPartitionFiles) return refuse(format.too_many_files, at, count);

  const uint64_t table_size = format.entry_size * count;  // fits: count <= 999,999
  auto table_end = header_end ? checked_add(*header_end, table_size) : std::nullopt;
  if (!table_end) return refuse(format.table_overflows, at);
  auto data_start = checked_add(*table_end, header.strings_size);
  if (!data_start) return refuse(format.strings_overflow, at);
  if (*data_start > end) return refuse(format.runs_past_end, at);

  const Bytes table = QV_TRY(read_at(file, *header_end, table_size));
  const Bytes strings = QV_TRY(read_at(file, *table_end, header.strings_size));

  Hfs0Partition part;
  part.header_offset = at;
  part.header_size = *data_start - at;
  part.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const auto row = QV_TRY(PartitionEntryRow::read(ByteSpan(table).subspan(i * format.entry_size, format.entry_size)));
    if (row.name_offset > header.strings_size) return refuse(format.name_outside, at);
    std::string name = table_name(strings, row.name_offset);
    auto offset = checked_add(*data_start, row.data_offset);
    if (!offset) return refuse(format.offset_overflows, at, name);
    auto file_end = checked_add(*offset, row.size);
    if (!file_end || *file_end > end) return refuse(format.file_outside, at, name);
    part.entries.push_back({std::move(name), *offset, row.size});
  }
  return part;
}

}  // namespace

Result<std::vector<PartitionEntry>> read_pfs0(const File& file, uint64_t at, uint64_t end) {
  return std::move(QV_TRY(read_partition(file, at, end, kPfs0)).entries);
}

Result<Hfs0Partition> read_hfs0(const File& file, uint64_t at, uint64_t end) {
  return read_partition(file, at, end, kHfs0);
}

}  // namespace qv::format
