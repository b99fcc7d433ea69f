#include "qv-format/pfs0.h"

#include <cstring>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"

namespace qv::format {
namespace {

struct RawEntry {
  uint64_t data_offset;
  uint64_t size;
  uint32_t name_offset;
};

RawEntry raw_entry(const Bytes& table, uint64_t index, uint64_t entry_size) {
  const uint8_t* p = table.data() + index * entry_size;
  return {load_le<uint64_t>(p), load_le<uint64_t>(p + 8), load_le<uint32_t>(p + 16)};
}

// The name at `offset` of the string table, up to the first NUL or the table's end.
std::string table_name(const Bytes& strings, uint32_t offset) {
  ByteSpan rest = ByteSpan(strings).subspan(offset);
  if (rest.empty()) return {};  // an empty table has no buffer to search
  const void* nul = std::memchr(rest.data(), 0, rest.size());
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data()) : rest.size();
  return utf8_lossy(rest.first(len));
}

bool magic_is(const Bytes& header, const char (&magic)[5]) { return std::memcmp(header.data(), magic, 4) == 0; }

}  // namespace

Result<std::vector<PartitionEntry>> read_pfs0(const File& file, uint64_t at, uint64_t end) {
  Bytes header = QV_TRY(read_at(file, at, kPartitionHeaderSize));
  if (!magic_is(header, "PFS0") && !magic_is(header, "HFS0")) return fail("no PFS0 header at {:#x}", at);
  uint32_t count = load_le<uint32_t>(header.data() + 4);
  uint32_t string_size = load_le<uint32_t>(header.data() + 8);
  if (count > kMaxPartitionFiles) return fail("a PFS0 at {:#x} declares {} files", at, count);

  const uint64_t table_size = kPfs0EntrySize * count;
  auto table_end = checked_add(at, kPartitionHeaderSize + table_size);
  auto data_start = table_end ? checked_add(*table_end, string_size) : std::nullopt;
  if (!data_start || *data_start > end) return fail("a PFS0 at {:#x} runs past its section", at);

  Bytes strings = QV_TRY(read_at(file, *table_end, string_size));
  Bytes table = QV_TRY(read_at(file, at + kPartitionHeaderSize, table_size));

  std::vector<PartitionEntry> rows;
  rows.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    RawEntry e = raw_entry(table, i, kPfs0EntrySize);
    if (e.name_offset > string_size) return fail("a PFS0 name is outside its string table");
    std::string name = table_name(strings, e.name_offset);
    auto offset = checked_add(*data_start, e.data_offset);
    auto file_end = offset ? checked_add(*offset, e.size) : std::nullopt;
    if (!file_end || *file_end > end) return fail("a PFS0 file {} is outside its section", name);
    rows.push_back({std::move(name), *offset, e.size});
  }
  return rows;
}

Result<Hfs0Partition> read_hfs0(const File& file, uint64_t at, uint64_t end) {
  auto header_end = checked_add(at, kPartitionHeaderSize);
  if (!header_end || end < *header_end) return fail("an HFS0 header at {:#x} is outside its partition", at);
  Bytes header = QV_TRY(read_at(file, at, kPartitionHeaderSize));
  if (!magic_is(header, "HFS0")) return fail("no HFS0 header at {:#x}", at);
  uint32_t count = load_le<uint32_t>(header.data() + 4);
  uint32_t string_size = load_le<uint32_t>(header.data() + 8);
  if (count > kMaxPartitionFiles) return fail("the HFS0 at {:#x} declares {} files", at, count);

  const uint64_t table_size = kHfs0EntrySize * count;
  auto table_end = checked_add(*header_end, table_size);
  if (!table_end) return fail("the HFS0 at {:#x} has an overflowing table", at);
  auto data_start = checked_add(*table_end, string_size);
  if (!data_start) return fail("the HFS0 at {:#x} has an overflowing string table", at);
  if (*data_start > end) return fail("the HFS0 at {:#x} runs past its partition", at);

  Bytes table = QV_TRY(read_at(file, *header_end, table_size));
  Bytes strings = QV_TRY(read_at(file, *table_end, string_size));

  Hfs0Partition part;
  part.header_offset = at;
  part.header_size = *data_start - at;
  part.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    RawEntry e = raw_entry(table, i, kHfs0EntrySize);
    if (e.name_offset > string_size) return fail("an HFS0 name at {:#x} is outside its string table", at);
    std::string name = table_name(strings, e.name_offset);
    auto offset = checked_add(*data_start, e.data_offset);
    if (!offset) return fail("the HFS0 file {} has an overflowing offset", name);
    auto file_end = checked_add(*offset, e.size);
    if (!file_end || *file_end > end) return fail("the HFS0 file {} is outside its partition", name);
    part.entries.push_back({std::move(name), *offset, e.size});
  }
  return part;
}

}  // namespace qv::format
