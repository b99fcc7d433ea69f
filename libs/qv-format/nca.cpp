#include "qv-format/nca.h"

#include <cstring>

#include <fmt/format.h>

#include "qv-format/package_text.h"

namespace qv::format {
namespace {

constexpr uint64_t kHeaderReadOffset = 0x200;  // the first 0x200 bytes are never read
constexpr uint64_t kHeaderReadSize = 0xA00;

bool ends_with_nca(std::string_view name, bool ignore_case) {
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

Result<NcaInfo> read_nca_header(const File& file, std::string_view name, uint64_t offset, uint64_t size) {
  Bytes h = QV_TRY(read_at(file, offset + kHeaderReadOffset, kHeaderReadSize));
  // Offsets below are NCA offsets minus the 0x200 not read.
  auto at = [&](uint64_t nca_offset) { return h.data() + (nca_offset - kHeaderReadOffset); };
  if (std::memcmp(at(0x200), "NCA", 3) != 0)
    return fail("{} is not a plaintext NCA: an encrypted retail package cannot be unpacked", name);
  uint8_t crypto = *at(0x206);
  if (crypto != 0)
    return fail("{} is encrypted (NCA crypto type {}): decrypt the dump first; this launcher never asks for keys", name,
                crypto);

  NcaInfo info;
  info.name = std::string(name);
  info.offset = offset;
  info.size = size;
  info.content_type = *at(0x205);
  info.kind = info.content_type > 5 ? ContentKind::Unknown : static_cast<ContentKind>(info.content_type);
  uint64_t content_size = load_le<uint64_t>(at(0x208));
  info.program_id = load_le<uint64_t>(at(0x210));
  if (content_size > size) return fail("{} declares {} bytes but only {} are in the package", name, content_size, size);

  for (uint64_t i = 0; i < 4; ++i) {
    const uint8_t* row = at(0x240 + 16 * i);
    uint64_t start = uint64_t{load_le<uint32_t>(row)} * kNcaSectorSize;
    uint64_t end = uint64_t{load_le<uint32_t>(row + 4)} * kNcaSectorSize;
    if (end <= start) continue;
    if (end > size) return fail("a section of {} runs past its NCA", name);
    NcaSection section;
    std::memcpy(section.fs_header.data(), at(0x400 + kNcaFsHeaderSize * i), kNcaFsHeaderSize);
    section.offset = offset + start;
    section.size = end - start;
    info.sections.push_back(section);
  }
  return info;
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
      if (!first_failure) first_failure = std::move(info.error());
      continue;
    }
    if (info->kind == ContentKind::Program) return std::move(*info);
  }
  if (first_failure) return fail(std::move(*first_failure));
  if (kind == PackageKind::CardImage)
    return fail("{} holds no program NCA; this is not a game card image (a DLC or update alone cannot be recompiled)",
                package.string());
  return fail("{} holds no program NCA; this is not a game package (a DLC or update alone cannot be recompiled)",
              package.string());
}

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
  auto all = QV_TRY(list_ncas(package, entries, kind));
  std::vector<NcaInfo> out;
  for (auto& n : all)
    if (n.kind == ContentKind::Data || n.kind == ContentKind::PublicData) out.push_back(std::move(n));
  return out;
}

Result<std::string> describe(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                             PackageKind kind) {
  auto all = QV_TRY(list_ncas(package, entries, kind));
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
