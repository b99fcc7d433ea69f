/*
 * Copies the shader archives of a .nx or .nup into the engine's shader work folder, unless an
 * earlier copy still matches. Each package kind has its own opener, and both give the same
 * PackageView: the candidate paths, a stamp text and a function that streams one file by index.
 * copy_shader_archives therefore has one loop for both kinds: it filters by suffix, resolves the
 * destination, streams the bytes and counts them. The stamp is compared before the old folder is
 * removed and written after the last file, and that order is what lets a later run trust the
 * folder.
 */
#include "tarnwick/engine/shader_archives.h"

#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-format/nup.h"
#include "qv-format/nx.h"
#include "qv-format/nx_header.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/gamedata/unpack.h"  // shown

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kStampLimit = 64 * 1024;
constexpr std::string_view kZst = ".zst";

struct Candidate {
  std::string path;  // as the package stores it, below the RomFS root
  uint32_t file_index = 0;
};

// What step 4 on works from: the candidates, the stamp, and how to read one.
struct PackageView {
  // Paths here are unfiltered; copy_shader_archives picks the archives out of them.
  std::vector<Candidate> candidates;
  std::string stamp;
  std::function<qv::Result<void>(uint32_t, const qv::ByteSink&)> read;
};

std::string suffix_list() {
  std::string out = "[";
  for (const auto suffix : kShaderArchiveSuffixes) {
    // The opening bracket is already one character, so a longer text means a suffix came before
    // and needs a comma.
    if (out.size() > 1) out += ", ";
    out += fmt::format("\"{}\"", suffix);
  }
  return out + "]";
}

// view.read keeps a raw pointer to the archive, so the caller's holder has to outlive the view.
qv::Result<PackageView> nx_view(const fs::path& source, std::shared_ptr<qv::format::NxArchive>& holder) {
  auto opened = qv::format::NxArchive::open(source);
  if (!opened) return qv::fail("reading {}: {}", shown(source), opened.error().text());
  holder = std::make_shared<qv::format::NxArchive>(std::move(*opened));
  const auto& nx = *holder;
  const auto& apps = nx.applications();
  std::optional<uint32_t> app;
  const uint64_t game = game_program_id();
  for (uint32_t i = 0; i < apps.size() && !app; ++i)
    if (apps[i].id == game) app = i;
  // A package with a single application is accepted even when its id differs from the game's; with
  // several and no match the call fails below.
  if (!app && apps.size() == 1) app = 0;
  if (!app) return qv::fail("{} holds no application for this game", shown(source));
  const auto snapshot = nx.pick_snapshot(*app);
  if (!snapshot) return qv::fail("{} holds no snapshot for this game", shown(source));
  auto listed = nx.list_snapshot(*snapshot);
  if (!listed) return qv::fail("{}", listed.error().text());

  PackageView view;
  // Counts the files of the chosen snapshot, including those outside romfs, and adds its version,
  // so a package replaced under the same path with another version gets a different stamp.
  view.stamp = fmt::format("{}|{} files|v{}", shown(source), listed->size(), nx.snapshots()[*snapshot].version);
  constexpr std::string_view kPrefix = "romfs/";
  for (auto& f : *listed)
    if (f.path.size() > kPrefix.size() && f.path.starts_with(kPrefix))
      view.candidates.push_back({f.path.substr(kPrefix.size()), f.file_index});
  view.read = [archive = holder.get()](uint32_t index, const qv::ByteSink& sink) {
    return archive->read_file_to(index, sink);
  };
  return view;
}

qv::Result<PackageView> nup_view(const fs::path& source, std::shared_ptr<qv::format::NupContainer>& holder) {
  auto opened = qv::format::NupContainer::open(source);
  if (!opened) return qv::fail("reading {} as a .nup: {}", shown(source), opened.error().text());
  holder = std::make_shared<qv::format::NupContainer>(std::move(*opened));
  const auto& nup = *holder;
  const qv::format::NupEntry* chosen = nullptr;
  // The kinds are the outer loop, so an update wins over the base game wherever it stands in the
  // entries; within a kind the first entry is taken.
  for (const auto kind : {qv::format::NupEntryKind::Update, qv::format::NupEntryKind::Base}) {
    for (const auto& e : nup.entries())
      if (e.kind == kind) {
        chosen = &e;
        break;
      }
    if (chosen) break;
  }
  if (!chosen) return qv::fail("{} holds no base game or update, so its shaders cannot be read", shown(source));
  auto listed = nup.list_files(chosen->romfs_root);
  if (!listed) return qv::fail("reading {} as a .nup: {}", shown(source), listed.error().text());

  PackageView view;
  // The count covers the whole container, not just the chosen entry's RomFS, while the version is
  // that entry's own.
  view.stamp = fmt::format("{}|{} files|v{}", shown(source), nup.files().size(), chosen->version);
  for (auto& f : *listed) view.candidates.push_back({std::move(f.path), f.file_index});
  view.read = [container = holder.get()](uint32_t index, const qv::ByteSink& sink) {
    return container->read_file_to(index, sink);
  };
  return view;
}

// Takes off one suffix in any letter case: "a.arc.ZST" gives "a.arc", and "a.arc.zst.zst" gives
// "a.arc.zst". The result points into the caller's text.
std::string_view without_zst(std::string_view path) {
  if (path.size() >= kZst.size() && qv::ascii_lowercase(path.substr(path.size() - kZst.size())) == kZst)
    path.remove_suffix(kZst.size());
  return path;
}

// A stamp file that is missing or cannot be read counts as no match, which leads to a fresh copy.
bool stamp_matches(const fs::path& stamp_file, std::string_view stamp) {
  std::error_code ec;
  if (!fs::is_regular_file(stamp_file, ec)) return false;
  auto text = qv::read_small_text_file(stamp_file, kStampLimit);
  return text && qv::trim_whitespace(*text) == qv::trim_whitespace(stamp);
}

}  // namespace

fs::path shader_archive_dir(const fs::path& engine) { return engine / "work" / "shaders" / "romfs"; }

bool is_shader_archive(std::string_view path) {
  const std::string lower = qv::ascii_lowercase(without_zst(path));
  for (const auto suffix : kShaderArchiveSuffixes)
    if (lower.ends_with(suffix)) return true;
  return false;
}

qv::Result<ShaderArchiveCopy> copy_shader_archives(const fs::path& engine, const fs::path& source) {
  std::error_code ec;
  // A folder can be walked as it is, so nothing is copied and no stamp is looked at.
  if (fs::is_directory(source, ec)) return ShaderArchivesCurrent{source};

  // The readers hold the open package while its files are read.
  std::shared_ptr<qv::format::NxArchive> nx;
  // Both holders are declared before the view, so they are destroyed after it and its raw pointer
  // stays good for the whole copy.
  std::shared_ptr<qv::format::NupContainer> nup;
  const PackageView view =
      QV_TRY(qv::format::is_nx_archive(source) ? nx_view(source, nx) : nup_view(source, nup));

  const fs::path out = shader_archive_dir(engine);
  const fs::path stamp_file = out / ".source";
  // The package has to be opened and listed before this test, because the stamp is made from its
  // file count and version.
  if (stamp_matches(stamp_file, view.stamp)) return ShaderArchivesCurrent{out};
  (void)qv::remove_tree(out);

  // The folder was just emptied, and each file is created exclusively
  // (never through a link) without a flush of its own: the stamp, written
  // last, is what makes the copy count, so an interrupted one is redone.
  ShaderArchivesWritten written{out, 0, 0};
  for (const auto& c : view.candidates) {
    if (!is_shader_archive(c.path)) continue;
    // Only ".zst" goes; the rest of the name keeps the package's letter case.
    const std::string_view relative = without_zst(c.path);
    // A package names its own paths: one that would leave the folder is refused.
    auto destination = qv::resolve_under(out, relative);
    if (!destination) return qv::fail("{}", reading_from_error(relative, source, destination.error().text()));
    fs::create_directories(destination->parent_path(), ec);
    if (ec) return qv::fail("{}", creating_error(destination->parent_path(), ec.message()));
    auto file = qv::create_exclusive(*destination);
    if (!file) return qv::fail("{}", writing_error(*destination, file.error().text()));
    uint64_t size = 0;
    // A failed write also ends the read with an error. Keeping the write's error apart lets the
    // message below say whether the destination or the package failed.
    std::optional<qv::Error> write_failure;
    auto read = view.read(c.file_index, [&](qv::ByteSpan piece) -> qv::Result<void> {
      size += piece.size();
      auto w = file->write_all(piece);
      if (!w) write_failure = w.error();
      return w;
    });
    if (!write_failure && read) {
      // Closing can still report a failed write, so the file counts only after a close that
      // succeeded.
      if (auto closed = file->close(); !closed) write_failure = closed.error();
    }
    if (write_failure || !read) {
      // A file whose bytes did not check out must not pass for an archive.
      (void)file->close();
      // Files finished earlier stay behind, but without a stamp, so the next run empties the
      // folder and starts over.
      fs::remove(*destination, ec);
      if (write_failure) return qv::fail("{}", writing_error(*destination, write_failure->text()));
      return qv::fail("{}", reading_from_error(relative, source, read.error().text()));
    }
    ++written.count;
    written.bytes += size;
  }
  // Returning before the stamp keeps an empty result from passing as a current copy next time.
  if (written.count == 0)
    return qv::fail("{} holds no shader archive ({}), so no shaders can be translated", shown(source),
                    suffix_list());

  // The stamp goes last: an interrupted copy leaves none and is redone.
  fs::create_directories(out, ec);
  if (auto w = qv::write_file_atomic(stamp_file, view.stamp); !w)
    return qv::fail("{}", writing_error(stamp_file, w.error().message()));
  return written;
}

}  // namespace tarnwick
