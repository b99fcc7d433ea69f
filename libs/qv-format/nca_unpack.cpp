/*
 * Writes the files held in plaintext NCAs out to a folder. unpack_game selects the program and
 * control NCAs and passes them to unpack_nca, while unpack_nca_romfs handles one NCA on its own.
 * Both writers keep the same order: read the file tables, open the OutputTree, start an
 * UnpackState with the byte total, write row by row and call publish last. A failure on the way
 * returns early, so publish is reached only after every write has succeeded.
 */
#include "qv-format/nca_unpack.h"

#include <cstring>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"
#include "qv-format/pfs0.h"
#include "qv-format/romfs.h"
#include "qv-format/safe_path.h"

namespace qv::format {
namespace fs = std::filesystem;
namespace {

constexpr uint16_t kExefsVersion = 2;

// Returns the first section that has the ExeFS version and no IVFC magic, or null. The pointer
// leads into nca.sections, so it holds only while `nca` lives unchanged.
const NcaSection* exefs_section(const NcaInfo& nca) {
  for (const auto& s : nca.sections) {
    const NcaFsHeader fs = NcaFsHeader::read(s.fs_header);
    if (fs.version == kExefsVersion && !fs.holds_ivfc) return &s;
  }
  return nullptr;
}

uint64_t total_size(const std::vector<PartitionEntry>& rows) {
  uint64_t sum = 0;
  for (const auto& r : rows) sum += r.size;  // each lies inside the package, so the sum fits
  return sum;
}

std::string below(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

}  // namespace

Result<UnpackSummary> unpack_nca(const fs::path& package, const NcaInfo& program, const std::optional<NcaInfo>& control,
                                 const fs::path& destination, const UnpackHooks& hooks) {
  File file = QV_TRY(open_package(package));

  const NcaSection* exefs = exefs_section(program);
  if (!exefs) return fail("{} holds no ExeFS", package.string());
  const NcaFsHeader fs = NcaFsHeader::read(exefs->fs_header);
  // Both sums are checked because the PFS0 fields are raw 64-bit values: a wrapped sum could look
  // small and pass the range test. If the first addition fails, pfs0_end is empty too, so one test
  // covers both. For a section at 0x4000 of 0x1000 bytes, offset 0x200 and size 0xE00 end at
  // 0x5000 and just fit.
  auto pfs0_start = checked_add(exefs->offset, fs.pfs0_offset);
  auto pfs0_end = pfs0_start ? checked_add(*pfs0_start, fs.pfs0_size) : std::nullopt;
  if (!pfs0_end || *pfs0_end > exefs->offset + exefs->size)
    return fail("the ExeFS PFS0 is outside its section in {}", program.name);
  auto exefs_rows = QV_TRY(read_pfs0(file, *pfs0_start, *pfs0_end));
  // An ExeFS table without files is refused with the same text as a missing section.
  if (exefs_rows.empty()) return fail("{} holds no ExeFS", package.string());

  auto romfs_rows = QV_TRY(read_romfs_tree(file, program));
  std::optional<PartitionEntry> nacp;
  if (control) {
    // A control NCA whose RomFS cannot be read fails the whole unpack, whereas one without
    // control.nacp in its root just leaves `nacp` empty. The row is kept by value because
    // control_rows ends with this block.
    auto control_rows = QV_TRY(read_romfs_tree(file, *control));
    if (auto at = control_rows.find_in_root("control.nacp")) nacp = control_rows[*at];
  }

  UnpackSummary summary;
  summary.exefs_dir = destination / "exefs";
  summary.romfs_dir = destination / "romfs";
  // Everything below the destination is walked without following links.
  OutputTree out = QV_TRY(OutputTree::open(destination));
  // Both folders are made up front, so they exist even if no row is written into one of them.
  QV_TRY(out.create_folders("exefs"));
  QV_TRY(out.create_folders("romfs"));

  // The total has to cover the same rows as the three writing steps below; a further output must
  // be added here as well.
  UnpackState state(total_size(exefs_rows) + romfs_rows.total_bytes() + (nacp ? nacp->size : 0));
  state.start(hooks);
  for (const auto& row : exefs_rows) {
    QV_TRY(write_unpacked_file(hooks, state, file, row, out, below("exefs", row.name)));
    ++summary.exefs_files;
    summary.bytes_written += row.size;
  }
  for (const auto& row : romfs_rows) {
    QV_TRY(write_unpacked_file(hooks, state, file, row, out, below("romfs", row.name)));
    ++summary.romfs_files;
    summary.romfs_bytes += row.size;
    summary.bytes_written += row.size;
  }
  if (nacp) {
    QV_TRY(write_unpacked_file(hooks, state, file, *nacp, out, "data/control/control.nacp"));
    summary.control_nacp = destination / "data" / "control" / "control.nacp";
    summary.bytes_written += nacp->size;
  }
  QV_TRY(out.publish());
  return summary;
}

Result<UnpackSummary> unpack_game(const fs::path& package, const std::vector<PartitionEntry>& entries, PackageKind kind,
                                  const fs::path& destination, const UnpackHooks& hooks) {
  const NcaInfo program = QV_TRY(program_nca(package, entries, kind));
  // Without a control NCA this is an empty optional and the unpack goes on without control.nacp; a
  // missing program NCA has already ended the call.
  const auto control = QV_TRY(control_nca(package, entries, kind));
  return unpack_nca(package, program, control, destination, hooks);
}

Result<RomfsUnpackSummary> unpack_nca_romfs(const fs::path& package, const NcaInfo& nca, const fs::path& destination,
                                            const UnpackHooks& hooks) {
  File file = QV_TRY(File::open(package));  // "opening {}" around the OS error
  auto rows = QV_TRY(read_romfs_tree(file, nca));
  OutputTree out = QV_TRY(OutputTree::open(destination));  // "creating {}" around the OS error

  UnpackState state(rows.total_bytes());
  state.start(hooks);
  RomfsUnpackSummary summary;
  for (const auto& row : rows) {
    // The row name is used without a prefix, so the RomFS root lands directly in `destination` and
    // not in a romfs folder.
    QV_TRY(write_unpacked_file(hooks, state, file, row, out, row.name));
    ++summary.files;
    summary.bytes += row.size;
  }
  QV_TRY(out.publish());
  return summary;
}

}  // namespace qv::format
