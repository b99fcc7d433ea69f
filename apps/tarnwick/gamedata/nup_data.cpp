/*
 * Makes a .nup package usable by the game-data checks: ExeFS files and add-on packs are copied
 * into a work folder, while the RomFS stays inside and the report points at the package itself.
 * unpack_nup picks one title, copies its ExeFS, then the packs, and sets the report's RomFS fields
 * last, so an early return leaves them as they came. A failed ExeFS copy ends the unpack; failed
 * packs cost only themselves. The two packed-file functions handle the title's zstd-compressed
 * RomFS files and choose the title by the same rule.
 */
#include "tarnwick/gamedata/nup_data.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-format/nup.h"
#include "qv-format/safe_path.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;
using qv::format::NupContainer;
using qv::format::NupEntry;
using qv::format::NupEntryKind;
using qv::format::NupListedFile;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMarkerLimit = 64 * 1024;
constexpr uint64_t kLowBits = 0xFFF;
constexpr size_t kPackedProgressEvery = 500;

GameCheck row(std::string_view label, std::string detail, CheckStatus status) {
  return GameCheck{std::string(label), std::move(detail), status};
}

// The first update, else the first base game: every operation here takes the same one.
const NupEntry* chosen_title(const NupContainer& nup) {
  for (const auto& t : nup.entries())
    if (t.kind == NupEntryKind::Update) return &t;
  for (const auto& t : nup.entries())
    if (t.kind == NupEntryKind::Base) return &t;
  return nullptr;
}

// Directory indexes come from the package, so they are held against the table before anything
// looks a directory up by them.
bool names_directory(const NupContainer& nup, uint32_t index) { return index < nup.directories().size(); }

// The id the game goes by: the base game's, else the chosen title's own.
uint64_t game_title_id(const NupContainer& nup, const NupEntry& chosen) {
  for (const auto& t : nup.entries())
    if (t.kind == NupEntryKind::Base) return t.title_id;
  return chosen.title_id;
}

// A pack's id, with its low 12 bits cleared, is the game's base plus 0x1000. For game
// 0100F0A01F6A8000 the packs run from 0100F0A01F6A9001 to 0100F0A01F6A9FFF; 0100F0A01F6A9000 has
// zero low bits and is no pack. list_addon_packs applies the same rule to folder names, so the two
// must change together.
bool is_pack_of(const NupContainer& nup, const NupEntry& t, uint64_t game) {
  if (t.kind != NupEntryKind::AddOn || !names_directory(nup, t.romfs_root) || (t.title_id & kLowBits) == 0)
    return false;
  const uint64_t base = game & ~kLowBits;
  // This stops a base of 0xFFFFFFFFFFFFF000, where adding 0x1000 would wrap to 0 and match ids
  // that have nothing to do with the game.
  if (base > UINT64_MAX - 0x1000) return false;
  return (t.title_id & ~kLowBits) == base + 0x1000;
}

// The read of one file of the container, streamed.
std::function<qv::Result<void>(const qv::ByteSink&)> reader(const NupContainer& nup, uint32_t index) {
  // The container is captured by reference and read when the function is called, so it must
  // outlive the returned function.
  return [&nup, index](const qv::ByteSink& sink) { return nup.read_file_to(index, sink); };
}

std::optional<uint64_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  const uint64_t n = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return n;
}

// A read error with its causes; the system's own text for the rest.
std::string copy_error_text(const CopyFailure& f) {
  return f.stage == CopyFailure::Stage::Reading ? f.error.text() : f.error.message();
}

// The texts of a file written below a folder: its parent, the read, the write.
qv::Error placed_file_error(const CopyFailure& f, std::string_view relative, const fs::path& nup, const fs::path& target) {
  switch (f.stage) {
    case CopyFailure::Stage::Creating:
      return qv::Error::format("creating {}: {}", shown(target.parent_path()), f.error.message());
    case CopyFailure::Stage::Reading:
      return qv::Error::format("reading {} from {}: {}", relative, shown(nup), f.error.text());
    case CopyFailure::Stage::Writing:
      break;
  }
  return qv::Error::format("writing {}: {}", shown(target), f.error.message());
}

// Opens `folder` for writing, creating it with its parents: "creating {}: {}".
qv::Result<qv::OutputTree> open_created(const fs::path& folder) {
  // A folder that already exists is no error here, so a repeated run opens the same tree again.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail("creating {}: {}", shown(folder), qv::Error::os(ec.value()).message());
  auto tree = qv::OutputTree::open_existing(folder);
  if (!tree) return qv::fail("creating {}: {}", shown(folder), tree.error().message());
  return tree;
}

// Step 6: the chosen title's ExeFS below `exefs`, unless every file is there
// with its decoded length. A failure is the row's detail.
std::optional<std::string> copy_exefs(const NupContainer& nup, const NupEntry& chosen, const fs::path& exefs) {
  auto listed = nup.list_files(chosen.exefs_root);
  if (!listed) return listed.error().text();
  // The whole list is checked before a path is joined to the folder or a byte is written, so one
  // bad path refuses the ExeFS as a whole.
  for (const auto& f : *listed)
    if (auto safe = qv::format::check_safe_path(f.path); !safe)
      return fmt::format("copying {}: {}", f.path, safe.error().text());
  const auto& files = nup.files();
  // Lengths are compared, not contents. One file that is missing or of another length has the full
  // list copied again; an empty list counts as current, and the folder is then not created.
  const bool current = std::all_of(listed->begin(), listed->end(), [&](const NupListedFile& f) {
    return file_has_size(qv::format::unpack_destination(exefs, f.path), files[f.file_index].size);
  });
  if (current) return std::nullopt;
  auto tree = open_created(exefs);
  if (!tree) return tree.error().text();
  for (const auto& f : *listed) {
    if (auto copied = copy_streamed(*tree, f.path, reader(nup, f.file_index)); !copied)
      return fmt::format("copying {}: {}", f.path, copy_error_text(copied.error()));
  }
  return std::nullopt;
}

// title points into the container's entries, so the container must outlive the packs.
struct Pack {
  const NupEntry* title;
  std::vector<NupListedFile> files;
};

// A cancel is an outcome and not an error: unpack_addons reports it as information, a failure as a
// warning.
enum class AddonEnd : uint8_t { Done, Cancelled };

// Steps 7.4 and 7.5: every pack written, then the marker.
qv::Result<AddonEnd> write_packs(const NupContainer& nup, const std::vector<Pack>& packs, const fs::path& dlc,
                                 const std::string& identity, uint64_t total, const UnpackControl& control) {
  QV_TRY(reset_folder(dlc));
  control.report(0, total);
  uint64_t done = 0;
  for (const auto& pack : packs) {
    // The layout list_addon_packs looks for: a folder named by the 16-digit id with romfs inside.
    const fs::path romfs = dlc / fmt::format("{:016X}", pack.title->title_id) / "romfs";
    auto tree = QV_TRY(open_created(romfs));
    for (const auto& f : pack.files) {
      // The copy itself is not told of a cancel, so one takes effect between files.
      if (control.cancelled()) return AddonEnd::Cancelled;
      if (!qv::check_safe_name(f.path)) return qv::fail("the .nup has an unsafe add-on path {:?}", f.path);
      const fs::path target = qv::format::unpack_destination(romfs, f.path);
      if (auto copied = copy_streamed(tree, f.path, reader(nup, f.file_index)); !copied)
        return qv::fail(placed_file_error(copied.error(), f.path, nup.path(), target));
      done += nup.files()[f.file_index].size;
      control.report(done, total);
      // After the last file this check keeps a cancelled run from writing the marker.
      if (control.cancelled()) return AddonEnd::Cancelled;
    }
  }
  // The marker goes in last: its presence says that the files before it were written, its text
  // from which package. The line break does not matter, since the comparison trims it.
  const fs::path marker = dlc / ".nup-dlc";
  if (auto w = qv::write_file_atomic(marker, identity + "\n"); !w)
    return qv::fail("writing {}: {}", shown(marker), w.error().message());
  return AddonEnd::Done;
}

// Step 7: the add-on packs below `dlc`; failures cost only the packs.
void unpack_addons(GameDataReport& report, const NupContainer& nup, const fs::path& path, uint64_t game,
                   const fs::path& dlc, const UnpackControl& control) {
  std::vector<Pack> packs;
  // A listing error is kept here rather than returned, so that it shares the clean-up and the
  // warning row with a failed write.
  std::optional<qv::Error> failed;
  uint64_t total = 0;
  for (const auto& t : nup.entries()) {
    if (!is_pack_of(nup, t, game)) continue;
    auto listed = nup.list_files(t.romfs_root);
    if (!listed) {
      failed = std::move(listed.error());
      break;
    }
    for (const auto& f : *listed) total += nup.files()[f.file_index].size;
    packs.push_back({&t, std::move(*listed)});
  }
  // Packs left by an earlier unpack must go as well, or the checks could list them for a package
  // that holds none.
  if (!failed && packs.empty()) {
    (void)qv::remove_tree(dlc);
    return;
  }

  std::vector<std::string> ids;
  for (const auto& p : packs) ids.push_back(fmt::format("{:016X}", p.title->title_id));
  // Ties the unpacked packs to the game, the package's path, size and time value, and the pack
  // ids, joined by "|". A package that was moved or has changed size gives another text and is
  // unpacked again. A size that cannot be read counts as 0.
  const std::string identity = fmt::format("{:016X}|{}|{}|{}|{}", game, shown(path), file_size_of(path).value_or(0),
                                           package_time_ns(path), fmt::join(ids, ","));
  if (!failed) {
    // The packs are reused when the marker matches and each pack still has its romfs folder; the
    // files inside are not looked at. A marker that cannot be read counts as no match.
    auto text = qv::read_small_text_file(dlc / ".nup-dlc", kMarkerLimit);
    if (text && qv::trim_whitespace(*text) == identity &&
        std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
          std::error_code ec;
          return fs::is_directory(dlc / id / "romfs", ec);
        }))
      return;
  }

  auto written = failed ? qv::Result<AddonEnd>(std::unexpected(std::move(*failed)))
                        : write_packs(nup, packs, dlc, identity, total, control);
  if (written && *written == AddonEnd::Done) return;
  // A half-written pack must never be taken for a whole one.
  (void)qv::remove_tree(dlc);
  if (written)
    report.checks.push_back(row("Add-on content", "the .nup add-on unpack was cancelled; those packs are not used",
                                CheckStatus::Info));
  else
    report.checks.push_back(row(
        "Add-on content",
        fmt::format("could not unpack the .nup add-on content ({}); those packs are not used", written.error().text()),
        CheckStatus::Warning));
}

// Step 8: the note on files the engine cannot read in place.
void note_packed_files(GameDataReport& report, const NupContainer& nup, const NupEntry& chosen) {
  // n counts the listed files of ExeFS and RomFS together, c the zstd-compressed ones among them;
  // packed_files_summary looks at the RomFS alone.
  uint64_t n = 0, c = 0, bytes = 0;
  for (uint32_t dir : {chosen.exefs_root, chosen.romfs_root}) {
    auto listed = nup.list_files(dir);
    // The note is advice, so a listing that fails drops it without a row instead of giving counts
    // for half the title.
    if (!listed) return;
    for (const auto& f : *listed) {
      ++n;
      const auto& file = nup.files()[f.file_index];
      if (file.codec != qv::format::kNupCodecZstd) continue;
      ++c;
      // size is the decoded length, the same value copy_exefs expects of a copied file, so the sum
      // is the disk space needed and not the space taken in the package. It is shown in units of
      // 2^30 bytes: 5368709120 reads as 5.0 GB.
      bytes += file.size;
    }
  }
  if (c == 0) return;
  report.checks.push_back(row(
      "Game file",
      fmt::format("{} of {} files are zstd-compressed: the engine reads packages in place and cannot read into a zstd "
                  "frame, so the game's files are unpacked into your work folder once, on the next build (about "
                  "{:.1f} GB of disk, and the package itself is never rewritten)",
                  c, n, static_cast<double>(bytes) / static_cast<double>(kGiB)),
      CheckStatus::Warning));
}

}  // namespace

std::optional<fs::path> unpack_nup(GameDataReport& report, const fs::path& path, const UnpackControl& control) {
  auto opened = NupContainer::open(path);
  if (!opened) {
    report.checks.push_back(error_check("Game file", opened.error().text()));
    return std::nullopt;
  }
  const NupContainer& nup = *opened;
  const NupEntry* chosen = chosen_title(nup);
  if (!chosen) {
    report.checks.push_back(error_check("Game file", "the .nup holds no base game or update"));
    return std::nullopt;
  }
  // Needed before the listings and the directories() lookup below, which use these indexes
  // directly.
  if (!names_directory(nup, chosen->exefs_root) || !names_directory(nup, chosen->romfs_root)) {
    report.checks.push_back(error_check("Game file", "bad .nup directory index"));
    return std::nullopt;
  }
  const uint64_t game = game_title_id(nup, *chosen);
  report.checks.push_back(row("Game file",
                              fmt::format(".nup, title {:016X} v{}, {} files, checked against its SHA-256", game,
                                          chosen->version, nup.files().size()),
                              CheckStatus::Ok));
  // The title is set when both texts are present. title_row takes a package's title from here and
  // does not turn to a control.nacp, so without them it shows its warning.
  if (auto records = nup.metadata(*chosen)) {
    auto name = qv::format::nup_metadata_text(*records, qv::format::kNupTitleName);
    auto version = qv::format::nup_metadata_text(*records, qv::format::kNupDisplayVersion);
    if (name && version) report.title = GameTitle{std::move(*name), std::move(*version)};
  }

  const auto data = data_dir();
  // Without a data folder there is nowhere to copy the ExeFS to, so the unpack ends; the Game file
  // row and the title stay in the report.
  if (!data) return std::nullopt;
  // The chosen title's own id and version name the folder, such as 0100F0A01F6A8000-v3 for version
  // 3, so two versions do not share files and the comparison by length stays within one version.
  const fs::path work = *data / "work" / "nup" / fmt::format("{:016X}-v{}", chosen->title_id, chosen->version);
  const fs::path exefs = work / "exefs";
  if (auto failed = copy_exefs(nup, *chosen, exefs)) {
    report.checks.push_back(error_check("ExeFS", std::move(*failed)));
    return std::nullopt;
  }
  unpack_addons(report, nup, path, game, work / "dlc", control);
  note_packed_files(report, nup, *chosen);

  // romfs_row shows this count as it stands when nup_package is set, since there is no folder to
  // count.
  report.romfs_entries = nup.children(nup.directories()[chosen->romfs_root]).size();
  report.nup_package = path;
  // The game's id rather than the chosen title's: addon_row works out the ids of the packs from
  // it.
  report.program_id = game;
  report.romfs = path;
  return exefs;
}

// An empty result covers a package that cannot be read as well as one with nothing compressed. A
// caller that needs the reason gets it from write_packed_files, which returns the error.
std::optional<PackedFiles> packed_files_summary(const fs::path& path) {
  auto nup = NupContainer::open(path);
  if (!nup) return std::nullopt;
  const NupEntry* chosen = chosen_title(*nup);
  if (!chosen || !names_directory(*nup, chosen->romfs_root)) return std::nullopt;
  auto listed = nup->list_files(chosen->romfs_root);
  if (!listed) return std::nullopt;
  PackedFiles packed;
  for (const auto& f : *listed) {
    const auto& file = nup->files()[f.file_index];
    if (file.codec != qv::format::kNupCodecZstd) continue;
    ++packed.files;
    packed.bytes += file.size;
  }
  if (packed.files == 0) return std::nullopt;
  return packed;
}

qv::Result<PackedFiles> write_packed_files(const fs::path& path, const fs::path& destination,
                                           const PackedProgress& progress) {
  auto nup = NupContainer::open(path);
  if (!nup) return qv::fail("reading {}: {}", shown(path), nup.error().text());
  const NupEntry* chosen = chosen_title(*nup);
  if (!chosen) return qv::fail("the .nup holds no base game or update");
  if (!names_directory(*nup, chosen->romfs_root)) return qv::fail("bad .nup directory index");
  const auto listed = QV_TRY(nup->list_files(chosen->romfs_root));
  // The destination is created before the files are looked at, so it exists even when none of them
  // is compressed.
  auto tree = QV_TRY(open_created(destination));

  // Counts what this call writes. After an error the files already written stay, and the next call
  // passes over those that have their full length, so its result can be smaller than
  // packed_files_summary gives, down to zero when nothing is left to do.
  PackedFiles written;
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& f = listed[i];
    const auto& file = nup->files()[f.file_index];
    // Files stored without zstd are left out, as the engine reads those in place from the package.
    if (file.codec != qv::format::kNupCodecZstd) continue;
    if (auto safe = qv::format::check_safe_path(f.path); !safe) return qv::fail(std::move(safe.error()));
    const fs::path target = qv::format::unpack_destination(destination, f.path);
    if (file_has_size(target, file.size)) continue;
    if (auto copied = copy_streamed(tree, f.path, reader(*nup, f.file_index)); !copied)
      return qv::fail(placed_file_error(copied.error(), f.path, path, target));
    ++written.files;
    written.bytes += file.size;
    if (i % kPackedProgressEvery == 0 && progress) progress(fmt::format("{} of {} unpacked", i, listed.size()));
  }
  return written;
}

}  // namespace tarnwick
