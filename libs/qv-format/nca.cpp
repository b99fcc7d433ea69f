/*
 * Reads the plaintext header of NCAs inside a package into NcaInfo records and selects among them
 * by content kind. read_nca_header does the parsing and the range checks; the selection functions
 * open the package, keep the entries that pass is_nca_entry and hand it their offset and size.
 * Section positions leave here as absolute package offsets, with the file-system headers kept as
 * raw bytes for NcaFsHeader::read to decode later. The selections treat an unreadable header
 * differently: list_ncas, and through it data_ncas and describe, stops at the first one,
 * program_nca reports it only if no program NCA turns up, and control_nca ignores it.
 */
#include "qv-format/nca.h"

#include <cstring>

#include <fmt/format.h>

#include "qv-format/package_text.h"

namespace qv::format {
namespace {

// The header as read: the 0xA00 bytes from NCA offset 0x200 (the first 0x200
// are never read). Offsets below are NCA offsets.
constexpr uint64_t kHeaderReadOffset = 0x200;
constexpr uint64_t kHeaderReadSize = 0xA00;
constexpr uint64_t kFsHeadersOffset = 0x400;  // section i's file-system header at 0x400 + 0x200 * i
constexpr unsigned kSectionCount = 4;

struct NcaHeader {
  struct SectionRow {
    uint32_t start_sector = 0, end_sector = 0;  // 512-byte units from the NCA start; 8 bytes after not read
  };

  bool plaintext_magic = false;  // 0x200: "NCA" and a version character; the version is not compared
  uint8_t content_type = 0;      // 0x205
  uint8_t crypto_type = 0;       // 0x206: 0 for a plaintext NCA
  uint64_t content_size = 0;     // 0x208
  uint64_t program_id = 0;       // 0x210
  std::array<SectionRow, kSectionCount> sections = {};  // 0x240

  // `bytes` is the kHeaderReadSize bytes read at kHeaderReadOffset.
  static Result<NcaHeader> read(ByteSpan bytes) {
    // Turns an NCA offset into an index into `bytes`, so the seeks can use the offsets noted on
    // the fields: at(0x240) is 0x40.
    auto at = [](uint64_t nca_offset) { return nca_offset - kHeaderReadOffset; };
    ByteReader r(bytes);
    NcaHeader h;
    // A mismatch is only recorded, since the caller has the name for the error text. The reader
    // now stands at 0x203, and the next seek steps over that byte and 0x204.
    h.plaintext_magic = std::memcmp(QV_TRY(r.bytes(3)).data(), "NCA", 3) == 0;
    QV_TRY(r.seek(at(0x205)));
    h.content_type = QV_TRY(r.u8());
    h.crypto_type = QV_TRY(r.u8());
    QV_TRY(r.seek(at(0x208)));
    h.content_size = QV_TRY(r.u64());
    h.program_id = QV_TRY(r.u64());
    QV_TRY(r.seek(at(0x240)));
    for (auto& row : h.sections) {
      row.start_sector = QV_TRY(r.u32());
      row.end_sector = QV_TRY(r.u32());
      // Eight bytes read and eight skipped give the 16-byte row stride: row 1 starts at 0x250 and
      // the last row ends at 0x280.
      QV_TRY(r.skip(8));
    }
    return h;
  }
};

bool ends_with_nca(std::string_view name, bool ignore_case) {
  // Without this test a three-character name would make size() - 4 wrap to a huge position, and
  // substr would throw.
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return ignore_case ? equals_ascii_ignoring_case(tail, ".nca") : tail == ".nca";
}

}  // namespace

std::string_view content_kind_text(ContentKind kind) {
  switch (kind) {
    case ContentKind::Program: return "program";
    case ContentKind::Meta: return "meta";
    case ContentKind::Control: return "control";
    case ContentKind::Manual: return "manual";
    case ContentKind::Data: return "data";
    case ContentKind::PublicData: return "public data";
    case ContentKind::Unknown: break;
  }
  return "unknown";
}

// The read covers offset + 0x200 up to offset + 0xC00 whatever `size` says, so callers test
// is_nca_entry first to keep it inside the entry.
Result<NcaInfo> read_nca_header(const File& file, std::string_view name, uint64_t offset, uint64_t size) {
  const Bytes bytes = QV_TRY(read_at(file, offset + kHeaderReadOffset, kHeaderReadSize));
  const NcaHeader h = QV_TRY(NcaHeader::read(bytes));
  // The magic is tested before the crypto byte because that byte means something only in a header
  // that is readable as plaintext.
  if (!h.plaintext_magic)
    return fail("{} is not a plaintext NCA: an encrypted retail package cannot be unpacked", name);
  if (h.crypto_type != 0)
    return fail("{} is encrypted (NCA crypto type {}): decrypt the dump first; this launcher never asks for keys", name,
                h.crypto_type);

  NcaInfo info;
  info.name = std::string(name);
  info.offset = offset;
  info.size = size;
  info.content_type = h.content_type;
  // Bytes 0 to 5 are the enumerator values themselves; anything above becomes Unknown, so a stored
  // 7 survives only in content_type. A new enumerator before Unknown needs this bound raised too.
  info.kind = h.content_type > 5 ? ContentKind::Unknown : static_cast<ContentKind>(h.content_type);
  info.program_id = h.program_id;
  // Only a declared size above the entry's is refused; a smaller one passes, and the section
  // checks below use the entry's size.
  if (h.content_size > size)
    return fail("{} declares {} bytes but only {} are in the package", name, h.content_size, size);

  for (unsigned i = 0; i < kSectionCount; ++i) {
    // The product is made in 64 bits, so even sector 0xFFFFFFFF stays just under 2 TiB without
    // wrapping. Sectors 6 to 10 give the range 0xC00 to 0x1400.
    const uint64_t start = uint64_t{h.sections[i].start_sector} * kNcaSectorSize;
    const uint64_t end = uint64_t{h.sections[i].end_sector} * kNcaSectorSize;
    // An empty or reversed row counts as an absent section. Positions in info.sections can
    // therefore differ from table indexes: with only rows 0 and 2 in use, row 2 becomes
    // sections[1].
    if (end <= start) continue;
    if (end > size) return fail("a section of {} runs past its NCA", name);
    NcaSection section;
    // This goes by the table index, as a header keeps its slot when earlier sections are absent.
    // Row 2 gives 0x600 within `bytes`; row 3 gives 0x800, and its copy ends at 0xA00, exactly
    // where the bytes read end.
    const uint64_t fs_header_at = kFsHeadersOffset + kNcaFsHeaderSize * i - kHeaderReadOffset;
    std::memcpy(section.fs_header.data(), bytes.data() + fs_header_at, kNcaFsHeaderSize);
    section.offset = offset + start;
    section.size = end - start;
    info.sections.push_back(section);
  }
  return info;
}

NcaFsHeader NcaFsHeader::read(std::span<const uint8_t, kNcaFsHeaderSize> bytes) {
  // A fixed 512-byte block: every field lies inside it. The IVFC level records
  // and the PFS0 fields overlap; a section uses one or the other.
  const uint8_t* p = bytes.data();
  NcaFsHeader h;
  h.version = load_le<uint16_t>(p + 0x00);
  h.holds_ivfc = std::memcmp(p + 0x08, "IVFC", 4) == 0;
  h.ivfc_level_count = load_le<uint32_t>(p + 0x14);
  // All eight slots are filled whatever ivfc_level_count says, and that count is kept unchecked,
  // so a user of the levels has to bound it by kMaxIvfcLevels. The last record read ends at 0x18 +
  // 24 * 7 + 16 = 0xD0.
  for (uint32_t k = 0; k < kMaxIvfcLevels; ++k)
    h.ivfc_levels[k] = {load_le<uint64_t>(p + 0x18 + 24 * k), load_le<uint64_t>(p + 0x20 + 24 * k)};
  h.pfs0_offset = load_le<uint64_t>(p + 0x40);
  // These are the same eight bytes as the offset of ivfc_levels[2], so the value is a size only
  // when holds_ivfc is false.
  h.pfs0_size = load_le<uint64_t>(p + 0x48);
  return h;
}

bool is_nca_entry(const PartitionEntry& entry, PackageKind kind) {
  return entry.size >= kNcaHeaderAreaSize && ends_with_nca(entry.name, kind == PackageKind::CardImage);
}

Result<std::vector<NcaInfo>> list_ncas(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                                       PackageKind kind) {
  File file = QV_TRY(open_package(package));
  std::vector<NcaInfo> out;
  for (const auto& e : entries) {
    if (!is_nca_entry(e, kind)) continue;
    // The list is all or nothing: one header that fails ends the call, and otherwise the NCAs keep
    // the order of the entries.
    out.push_back(QV_TRY(read_nca_header(file, e.name, e.offset, e.size)));
  }
  return out;
}

Result<NcaInfo> program_nca(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                            PackageKind kind) {
  File file = QV_TRY(open_package(package));
  std::optional<Error> first_failure;
  for (const auto& e : entries) {
    if (!is_nca_entry(e, kind)) continue;
    auto info = read_nca_header(file, e.name, e.offset, e.size);
    if (!info) {
      // A failure is held back because the program NCA may still follow. Later failures do not
      // replace the first.
      if (!first_failure) first_failure = std::move(info.error());
      continue;
    }
    if (info->kind == ContentKind::Program) return std::move(*info);
  }
  // With no program NCA found, an unreadable header explains more than the general texts below, so
  // it goes first.
  if (first_failure) return fail(std::move(*first_failure));
  if (kind == PackageKind::CardImage)
    return fail("{} holds no program NCA; this is not a game card image (a DLC or update alone cannot be recompiled)",
                package.string());
  return fail("{} holds no program NCA; this is not a game package (a DLC or update alone cannot be recompiled)",
              package.string());
}

// Having no control NCA is an ordinary result, an empty optional. An NCA whose header fails is
// passed over in the same way, so only opening the package can make this return an error.
Result<std::optional<NcaInfo>> control_nca(const std::filesystem::path& package,
                                           const std::vector<PartitionEntry>& entries, PackageKind kind) {
  File file = QV_TRY(open_package(package));
  for (const auto& e : entries) {
    if (!is_nca_entry(e, kind)) continue;
    auto info = read_nca_header(file, e.name, e.offset, e.size);
    if (info && info->kind == ContentKind::Control) return std::optional<NcaInfo>(std::move(*info));
  }
  return std::optional<NcaInfo>();
}

Result<std::vector<NcaInfo>> data_ncas(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                                       PackageKind kind) {
  // Every NCA's header is read before the filter runs, so a bad header on an NCA of another kind
  // fails this call too.
  auto all = QV_TRY(list_ncas(package, entries, kind));
  std::vector<NcaInfo> out;
  for (auto& n : all)
    if (n.kind == ContentKind::Data || n.kind == ContentKind::PublicData) out.push_back(std::move(n));
  return out;
}

Result<std::string> describe(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                             PackageKind kind) {
  auto all = QV_TRY(list_ncas(package, entries, kind));
  // The title is the program id of the first NCA in entry order, whatever its kind; a package
  // without NCAs shows sixteen zeros.
  uint64_t title = all.empty() ? 0 : all.front().program_id;
  std::string kinds;
  for (const auto& n : all) {
    if (!kinds.empty()) kinds += ", ";
    kinds += content_kind_text(n.kind);
  }
  if (kind == PackageKind::CardImage) return fmt::format(".xci, title {:016X}, {} NCAs ({})", title, all.size(), kinds);
  return fmt::format(".nsp, title {:016X}, {} NCAs ({})", title, all.size(), kinds);
}

}  // namespace qv::format
