/*
 * Turns an opened .nsp or .xci package into an extracted copy below the work folder and records in
 * a GameDataReport where its parts lie. unpack_package names the copy by program id and package
 * size, reuses it when its dump.txt still fits the package, and otherwise clears it and unpacks
 * again. unpack_addons then does the same for the add-on packs below "dlc", with a marker of its
 * own. Each marker is written after the files it vouches for, so an interrupted unpack is not
 * taken for a finished one. The remaining functions are services for progress, cancellation,
 * folder resets and streamed copies.
 */
#include "tarnwick/gamedata/unpack.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;
using qv::format::NcaInfo;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMarkerLimit = 64 * 1024;  // dump.txt and .nup-dlc are one or two lines

GameCheck row(std::string_view label, std::string detail, CheckStatus status) {
  return GameCheck{std::string(label), std::move(detail), status};
}

// The result is dropped because no caller has a row for a failed removal.
void remove_quietly(const fs::path& folder) { (void)qv::remove_tree(folder); }

// The next unsigned decimal number of `text` after white space, or none.
std::optional<uint64_t> read_count(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\v' ||
                           text.front() == '\f' || text.front() == '\r'))
    text.remove_prefix(1);
  uint64_t value = 0;
  // from_chars takes no sign for an unsigned type, so "-3" gives none, and so does a number too
  // large for 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

struct DumpCounts {
  uint64_t exefs_files = 0, romfs_files = 0, bytes = 0;
};

// The counts of a dump.txt that matches `identity`; none for anything else.
std::optional<DumpCounts> read_dump_marker(const fs::path& marker, std::string_view identity) {
  auto text = qv::read_small_text_file(marker, kMarkerLimit);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  const size_t eol = rest.find('\n');
  // The first line must be ended by a line break; an identity alone, as in a file cut short, is no
  // valid marker.
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view first = rest.substr(0, eol);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first != identity) return std::nullopt;
  rest.remove_prefix(eol + 1);
  // Without a second line break find gives npos, and substr then keeps all the rest.
  rest = rest.substr(0, rest.find('\n'));
  // Each count must stand apart from the one before it.
  DumpCounts c;
  auto a = read_count(rest);
  // isspace needs the cast, since a negative char would be outside its allowed range.
  if (!a || rest.empty() || !std::isspace(static_cast<unsigned char>(rest.front()))) return std::nullopt;
  auto b = read_count(rest);
  if (!b || rest.empty() || !std::isspace(static_cast<unsigned char>(rest.front()))) return std::nullopt;
  // Nothing is asked of what follows the third count: "3 3 123 and more" gives 123 bytes.
  auto d = read_count(rest);
  if (!d) return std::nullopt;
  c.exefs_files = *a;
  c.romfs_files = *b;
  c.bytes = *d;
  return c;
}

// True when at least one section has the letters IVFC in bytes 8 to 11 of its header, which marks
// the sections holding a RomFS.
bool has_romfs_section(const NcaInfo& nca) {
  return std::any_of(nca.sections.begin(), nca.sections.end(), [](const qv::format::NcaSection& s) {
    return s.fs_header[8] == 'I' && s.fs_header[9] == 'V' && s.fs_header[10] == 'F' && s.fs_header[11] == 'C';
  });
}

// Counts only the direct entries, files and folders alike. An error on the way, a missing folder
// included, gives 0 and not a partial count.
uint64_t count_entries(const fs::path& folder) {
  std::error_code ec;
  uint64_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return ec ? 0 : n;
}

std::string addon_warning(std::string_view why) {
  return fmt::format("could not unpack the add-on content ({}); those packs are not used", why);
}

// Step 10 of the package road: the add-on packs below "dlc" of the copy.
void unpack_addons(GameDataReport& report, const fs::path& path, const OpenedPackage& package, uint64_t base,
                   uint64_t size, const fs::path& copy, const UnpackControl& control) {
  const fs::path dlc = copy / "dlc";
  auto ncas = std::visit([](const auto& p) { return p.data_ncas(); }, package);
  if (!ncas) {
    remove_quietly(dlc);
    report.checks.push_back(row("Add-on content", addon_warning(ncas.error().text()), CheckStatus::Warning));
    return;
  }
  std::vector<NcaInfo> packs;
  for (auto& nca : *ncas)
    if (is_addon_of(base, nca.program_id) && has_romfs_section(nca)) packs.push_back(std::move(nca));
  // Of several NCAs with one id the first in the package's order is used.
  std::stable_sort(packs.begin(), packs.end(), [](const NcaInfo& a, const NcaInfo& b) { return a.program_id < b.program_id; });
  // unique compares neighbours only, so it depends on the sort just above.
  packs.erase(std::unique(packs.begin(), packs.end(),
                          [](const NcaInfo& a, const NcaInfo& b) { return a.program_id == b.program_id; }),
              packs.end());
  // A package without packs must not keep an older "dlc" folder that would pass for its content.
  if (packs.empty()) {
    remove_quietly(dlc);
    return;
  }

  // Runs parallel to `packs`: the same index gives a pack and the name of its folder.
  std::vector<std::string> ids;
  for (const auto& p : packs) ids.push_back(fmt::format("{:016X}", p.program_id));
  // Unlike the identity in dump.txt this one contains the path, so a package that was moved with
  // its time intact keeps its main copy but has its add-ons unpacked again. The list of ids covers
  // a change in which packs are used.
  const std::string identity =
      fmt::format("{:016X}|{}|{}|{}|{}", base, shown(path), size, package_time_ns(path), fmt::join(ids, ","));
  const fs::path marker = dlc / ".nup-dlc";
  if (auto text = qv::read_small_text_file(marker, kMarkerLimit); text && qv::trim_whitespace(*text) == identity) {
    // The marker can outlive folders that were deleted by hand, so each pack's romfs folder has to
    // be there as well.
    const bool whole = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      std::error_code ec;
      return fs::is_directory(dlc / id / "romfs", ec);
    });
    if (whole) return;
  }

  if (auto reset = reset_folder(dlc); !reset) {
    remove_quietly(dlc);
    report.checks.push_back(row("Add-on content", addon_warning(reset.error().text()), CheckStatus::Warning));
    return;
  }
  for (size_t i = 0; i < packs.size(); ++i) {
    // All packs or none: the first failure removes the whole "dlc" folder, with the packs already
    // finished, and ends the step.
    auto done = qv::format::unpack_nca_romfs(path, packs[i], dlc / ids[i] / "romfs", control.hooks());
    if (done) continue;
    remove_quietly(dlc);
    if (done.error().is_cancelled())
      report.checks.push_back(
          row("Add-on content", "the add-on unpack was cancelled; those packs are not used", CheckStatus::Info));
    else
      report.checks.push_back(row("Add-on content", addon_warning(done.error().text()), CheckStatus::Warning));
    return;
  }
  // Written last, and if that fails the packs are removed too.
  if (auto written = qv::write_file_atomic(marker, identity + "\n"); !written) {
    remove_quietly(dlc);
    report.checks.push_back(row("Add-on content",
                                addon_warning(fmt::format("writing {}: {}", shown(marker), written.error().message())),
                                CheckStatus::Warning));
  }
}

}  // namespace

// ---------------------------------------------------------------- shared services

qv::format::UnpackHooks UnpackControl::hooks() const {
  qv::format::UnpackHooks h;
  if (progress) h.progress = progress;
  // Captures its own share of the flag, so the hook stays valid after this UnpackControl is gone.
  if (cancel) h.cancelled = [flag = cancel] { return flag->load(); };
  return h;
}

UnpackControl task_unpack_control(const TaskCtx& ctx, CancelFlag cancel) {
  // The context is captured by value because the callback runs after this function has returned.
  return UnpackControl{[ctx](uint64_t done, uint64_t total) { report_unpack_progress(ctx, done, total); },
                       std::move(cancel)};
}

std::string unpack_size_text(uint64_t bytes) {
  // The unit depends on the exact byte count, not the rounded one, so 1073741823 bytes read "1024
  // MB" and one byte more reads "1.0 GB".
  if (bytes < kGiB) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

void report_unpack_progress(const TaskCtx& ctx, uint64_t copied, uint64_t total) {
  if (!ctx.state) return;
  // Formatted before the lock: the UI reads this state every frame.
  std::string text =
      fmt::format("Unpacking the package: {} of {} copied", unpack_size_text(copied), unpack_size_text(total));
  // The three fields change under one lock, so a reader holding it never sees new numbers with an
  // old text.
  std::lock_guard lock(ctx.state->mutex);
  ctx.state->state.progress_done = copied;
  ctx.state->state.progress_total = total;
  ctx.state->state.current = std::move(text);
}

// Leaves an empty folder, whether or not it or its parents existed. The error text tells whether
// clearing or creating failed.
qv::Result<void> reset_folder(const fs::path& folder) {
  if (auto removed = qv::remove_tree(folder); !removed)
    return qv::fail("clearing {}: {}", shown(folder), removed.error().message());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail("creating {}: {}", shown(folder), qv::Error::os(ec.value()).message());
  return {};
}

// Size and time stand for the content, so a changed time alone is enough to make a copy outdated.
std::string package_identity(uint64_t size, const fs::path& path) {
  return fmt::format("{}-{}", size, package_time_ns(path));
}

// For messages and marker text. Files are opened by the path itself, since a lossy conversion need
// not lead back to the same name.
std::string shown(const fs::path& path) { return qv::utf8_lossy(path.string()); }

// Looks at the entry itself without following links, so a link to a file of the right size is not
// accepted.
bool file_has_size(const fs::path& path, uint64_t size) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const uint64_t n = fs::file_size(path, ec);
  return !ec && n == size;
}

std::expected<void, CopyFailure> copy_streamed(qv::OutputTree& out, std::string_view relative,
                                               const std::function<qv::Result<void>(const qv::ByteSink&)>& read) {
  using Stage = CopyFailure::Stage;
  auto file = out.create_file(relative);
  if (!file) return std::unexpected(CopyFailure{Stage::Creating, std::move(file.error())});
  // A failed write comes back through `read` as its own failure. The copy kept here is tested
  // first, so that a full disk, for example, is reported as Writing and not as Reading.
  std::optional<qv::Error> write_error;
  auto got = read([&](qv::ByteSpan piece) -> qv::Result<void> {
    auto w = file->write_all(piece);
    if (!w) write_error = w.error();
    return w;
  });
  if (write_error) return std::unexpected(CopyFailure{Stage::Writing, std::move(*write_error)});
  if (!got) return std::unexpected(CopyFailure{Stage::Reading, std::move(got.error())});
  // Committed only after everything was read and written; the earlier returns leave the file
  // uncommitted.
  if (auto c = file->commit(); !c) return std::unexpected(CopyFailure{Stage::Writing, std::move(c.error())});
  return {};
}

bool is_addon_of(uint64_t base, uint64_t id) {
  constexpr uint64_t kLow = 0xFFF;
  // The largest base let through clears to 0xFFFFFFFFFFFFE000, and adding 0x1000 still fits. Above
  // it the sum would wrap round to 0 and match small ids.
  if (base > 0xFFFFFFFFFFFFEFFFull) return false;
  // For base 0x0100ABCD00010000 the ids 0x0100ABCD00011001 to 0x0100ABCD00011FFF are packs;
  // 0x0100ABCD00011000 is not, as its low 12 bits are zero.
  return (id & ~kLow) == (base & ~kLow) + 0x1000 && (id & kLow) != 0;
}

// ---------------------------------------------------------------- the package road

UnpackOutcome unpack_package(GameDataReport& report, const fs::path& path, OpenedPackage package,
                             const UnpackControl& control) {
  const bool card = std::holds_alternative<qv::format::XciImage>(package);
  // A package without a program NCA, such as add-on content alone, ends here with an error row and
  // the default outcome.
  auto program = std::visit([](const auto& p) { return p.program_nca(); }, package);
  if (!program) {
    report.checks.push_back(error_check("Game file", program.error().text()));
    return {};
  }
  // A failed description does not stop the road: the row then shows the kind and the error text
  // instead.
  auto summary = std::visit([](const auto& p) { return p.describe(); }, package);
  report.checks.push_back(row("Game file",
                              summary ? std::move(*summary)
                                      : fmt::format("{}, {}", card ? ".xci" : ".nsp", summary.error().text()),
                              CheckStatus::Ok));

  const uint64_t size = std::visit([](const auto& p) { return p.file_size(); }, package);
  const std::string identity = package_identity(size, path);
  const auto data = data_dir();
  // Without a data folder there is no place for a copy, so the default outcome is returned with
  // only the summary row added.
  if (!data) return {};
  // The package time is not part of the name, so a touched package of equal size replaces its old
  // copy instead of leaving a second one beside it.
  const fs::path copy = *data / "work" / (card ? "xci" : "nsp") / fmt::format("{:016X}-{}", program->program_id, size);
  const fs::path marker = copy / "dump.txt";

  auto counts = read_dump_marker(marker, identity);
  if (!counts) {
    report.checks.push_back(row(
        "Game file",
        fmt::format("unpacking {} into {}, which takes a while the first time", shown(path), shown(copy)),
        CheckStatus::Info));
    // Clears leftovers and any outdated marker before the first new file is written, so files of
    // an earlier unpack cannot mix with the new ones.
    remove_quietly(copy);
    auto unpacked = std::visit([&](const auto& p) { return p.unpack(copy, control.hooks()); }, package);
    // Cancelling removes the copy and returns before any location is set, and the Cancelled kind
    // keeps it apart from a failure.
    if (!unpacked && unpacked.error().is_cancelled()) {
      remove_quietly(copy);
      report.checks.push_back(row("Game file",
                                  "the unpack was cancelled and the copy was removed; Detect starts it again",
                                  CheckStatus::Info));
      return {UnpackOutcome::Kind::Cancelled, {}};
    }
    if (!unpacked) {
      // The partial copy stays: without a current dump.txt the next run clears it first.
      report.checks.push_back(error_check("Game file", fmt::format("unpacking {}: {}", shown(path), unpacked.error().text())));
      return {};
    }
    counts = DumpCounts{unpacked->exefs_files, unpacked->romfs_files, unpacked->bytes_written};
    const std::string text =
        fmt::format("{}\n{} {} {}\n", identity, counts->exefs_files, counts->romfs_files, counts->bytes);
    // Only a warning, since the copy is complete and used in this run. Without the marker the next
    // run unpacks again.
    if (!qv::write_file_atomic(marker, text))
      report.checks.push_back(
          row("Game file", fmt::format("unpack not recorded in {}", shown(marker)), CheckStatus::Warning));
  }
  // Shown for a reused copy as well, with the counts taken from its marker and not counted anew.
  if (counts->romfs_files != 0)
    report.checks.push_back(row(
        "Game file",
        fmt::format("unpacked below {}: {} ExeFS files and {} RomFS files ({:.1f} GB), so the package is read once "
                    "and the copy is what the game and the recompiler use; delete that folder to reclaim the space",
                    shown(copy), counts->exefs_files, counts->romfs_files,
                    static_cast<double>(counts->bytes) / static_cast<double>(kGiB)),
        CheckStatus::Warning));

  const fs::path nacp = copy / "data" / "control" / "control.nacp";
  std::error_code ec;
  if (fs::exists(nacp, ec) && !fs::is_directory(nacp, ec)) report.control_nacp = nacp;

  // Called for a reused copy too, because the add-ons have a marker of their own. It returns
  // nothing, so trouble there never costs the game its main copy.
  unpack_addons(report, path, package, program->program_id, size, copy, control);

  report.program_id = program->program_id;
  report.romfs = copy / "romfs";
  (card ? report.xci_image : report.nsp_package) = path;
  // Counts the entries directly below romfs, a different number from the RomFS file count in
  // dump.txt.
  report.romfs_entries = count_entries(copy / "romfs");
  return {UnpackOutcome::Kind::ExefsReady, copy / "exefs"};
}

}  // namespace tarnwick
