#include "tarnwick/gamedata/checks.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-boot/env/system.h"
#include "qv-core/digest.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-format/nso.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/boot.h"
#include "tarnwick/gamedata/known_dump.h"

// Sections: paths; the steps in the order they run; check_game_data; add-on packs.

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameTitle = "Brasswind: Harrowmere";
constexpr std::array<std::string_view, 3> kSegments = {"text", "rodata", "data"};

// ---- Paths -----------------------------------------------------------------------

// A Paths entry is set when its trimmed text is not empty; the text is UTF-8 on every platform.
std::string_view setting(const std::string& text) { return qv::trim_whitespace(text); }

fs::path path_of(std::string_view utf8) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string display(const fs::path& p) {
  const std::u8string text = p.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

std::string file_name_text(const fs::path& p) { return qv::utf8_lossy(display(p.filename())); }

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

const qv::format::ExefsModule* main_module(const qv::format::ExefsDir& dir) {
  for (const auto& m : dir.modules)
    if (m.file_name == "main") return &m;
  return nullptr;
}

// ---- Step 1: the decoded module folder ----------------------------------------------

std::optional<fs::path> decoded_folder(const Paths& paths) {
  if (const auto set = setting(paths.decoded); !set.empty()) return path_of(set);
  return default_decoded_dir(data_dir());
}

// ---- Step 2: ExeFS ----------------------------------------------------------------------

GameCheck exefs_row(GameDataReport& report) {
  constexpr std::string_view kLabel = "ExeFS";
  if (!report.exefs) return error_check(kLabel, "not found; choose the folder with your extracted exefs");
  auto dir = qv::format::read_exefs_dir(*report.exefs);
  if (!dir) return error_check(kLabel, fmt::format("{}: {}", display(*report.exefs), dir.error().text()));
  // A main.npdm that cannot be read is passed over: the module rows still tell what matters.
  if (auto npdm = qv::format::read_exefs_npdm(*dir); npdm && *npdm) report.npdm = std::move(**npdm);
  GameCheck row = error_check(kLabel, "no `main` module in this ExeFS");
  // A main the listing passed over is there all the same: say why it is no
  // module rather than that it is missing, which sends the player looking
  // for another folder.
  std::error_code ec;
  if (const fs::path file = *report.exefs / "main"; !main_module(*dir) && fs::is_regular_file(file, ec))
    if (auto opened = qv::format::NsoFile::open(file); !opened)
      row = error_check(kLabel, fmt::format("`main` is not a readable module: {}", opened.error().text()));
  if (const auto* main = main_module(*dir))
    row = GameCheck{std::string(kLabel),
                    fmt::format("{} modules; `main` is `{}` ({})", dir->modules.size(), main->module_name,
                                fmt::join(main->segment_codecs, " + ")),
                    CheckStatus::Ok};
  report.exefs_dir = std::move(*dir);
  return row;
}

// ---- Step 3: the tested build -------------------------------------------------------------

std::optional<GameCheck> build_row(const fs::path& exefs, std::string_view manifest_text) {
  const auto dump = read_known_dump(manifest_text);
  if (!dump) return std::nullopt;  // a manifest that does not read drops the row without a word
  // The placeholder's zero digests would call every dump "a different build".
  if (is_placeholder_dump(*dump))
    return GameCheck{"Game build", "this build carries no tested-dump manifest, so the dump is not compared",
                     CheckStatus::Info};
  std::vector<std::string_view> matched, differing, missing;
  for (const auto& [name, digest] : dump->sha256) {
    // A file that exists but cannot be read counts as not found.
    const auto actual = qv::sha256_file(exefs / path_of(name));
    if (!actual) missing.push_back(name);
    else if (qv::hex_string(*actual) == digest) matched.push_back(name);
    else differing.push_back(name);
  }
  const std::string_view short_build = qv::utf8_truncate(dump->main_build_id, 12);
  constexpr std::string_view kLabel = "Game build";
  if (!differing.empty())
    return GameCheck{std::string(kLabel),
                     fmt::format("a different build of the game ({} differs): the engine was tested with {} {} "
                                 "(main {}), so this may work but is not the tested build",
                                 fmt::join(differing, ", "), dump->version, dump->program_id, short_build),
                     CheckStatus::Warning};
  if (!missing.empty())
    return GameCheck{std::string(kLabel),
                     fmt::format("could not compare with the tested build: {} not found", fmt::join(missing, ", ")),
                     CheckStatus::Info};
  if (!matched.empty())
    return GameCheck{std::string(kLabel),
                     fmt::format("matches the dump the engine was tested with ({} {}): all {} module hashes agree",
                                 dump->version, short_build, matched.size()),
                     CheckStatus::Ok};
  return std::nullopt;
}

// ---- Step 4: RomFS ----------------------------------------------------------------------------

// Direct entries of the folder; an entry that fails to read counts, a folder that cannot be listed has none.
uint64_t count_entries(const fs::path& folder) {
  uint64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

GameCheck romfs_row(GameDataReport& report) {
  const std::string label = "RomFS";
  if (!report.romfs) return error_check(label, "not found; the game cannot load its assets");
  if (report.nup_package)
    return {label, fmt::format("{} top-level entries, read in place from the .nup", report.romfs_entries),
            CheckStatus::Ok};
  if (report.nx_archive)
    return {label, fmt::format("{} top-level entries, read in place from the .nx", report.romfs_entries),
            CheckStatus::Ok};
  report.romfs_entries = count_entries(*report.romfs);
  if (report.romfs_entries == 0) return error_check(label, fmt::format("{} is empty", display(*report.romfs)));
  std::error_code ec;
  if (fs::is_regular_file(*report.romfs / "Fs.bin.zst", ec))
    return {label, fmt::format("{} top-level entries, content index present", report.romfs_entries),
            CheckStatus::Ok};
  return {label, "Fs.bin.zst (the content index) is missing", CheckStatus::Warning};
}

// ---- Step 5: add-on content ---------------------------------------------------------------------

std::optional<GameCheck> addon_row(GameDataReport& report, const Paths& paths, std::string_view manifest_text) {
  const std::string label = "Add-on content";
  const auto dlc = setting(paths.dlc);
  // Without a package's own id, the game's: the one the build was tested with, or the supported one.
  const uint64_t title_id = report.program_id ? *report.program_id : game_program_id(manifest_text);
  std::vector<fs::path> candidates;
  if (!dlc.empty()) {
    candidates.push_back(path_of(dlc));
  } else {
    for (const auto* part : {&report.romfs, &report.exefs})
      if (*part && (*part)->has_parent_path()) candidates.push_back((*part)->parent_path() / "dlc");
    if (const auto root = setting(paths.game_root); !root.empty() && is_folder(path_of(root)))
      candidates.push_back(path_of(root) / "dlc");
  }
  for (auto& folder : candidates) {
    auto names = list_addon_packs(folder, title_id);
    if (names.empty()) continue;
    GameCheck row{label, fmt::format("{} pack(s) in {}: {}", names.size(), display(folder), fmt::join(names, ", ")),
                  CheckStatus::Ok};
    report.addon_folder = std::move(folder);
    report.addon_packs = std::move(names);
    return row;
  }
  if (!dlc.empty())
    return GameCheck{label, fmt::format("{} has no <title id>/romfs pack; the game will start without DLC", dlc),
                     CheckStatus::Warning};
  return std::nullopt;
}

// ---- Step 6: the title -------------------------------------------------------------------------------

GameCheck title_row(GameDataReport& report) {
  std::optional<GameTitle> found;
  // A .nx names its title in its catalog and carries no control.nacp: like a .nup, its own title is the source.
  if (report.nup_package || (report.nx_archive && report.title)) {
    found = report.title;
  } else if (report.control_nacp) {
    if (auto control = qv::boot::read_control_nacp(*report.control_nacp))
      found = GameTitle{std::move(control->title), std::move(control->display_version)};
  }
  if (!found)
    return {"Title metadata",
            fmt::format("control.nacp not found: the title name and display version stay blank, and neither the "
                        "build nor the game needs it. An extracted .nsp keeps it at {}",
                        qv::platform::native_relative("data\\control\\control.nacp").string()),
            CheckStatus::Warning};
  GameCheck row{"Title", fmt::format("{}, version {}", found->name, found->display_version),
                found->name == kGameTitle ? CheckStatus::Ok : CheckStatus::Warning};
  report.title = std::move(found);
  return row;
}

// ---- Step 7: the decoded module -------------------------------------------------------------------------

// The entry's size, following links; a folder is there too, with size 0.
std::optional<uint64_t> entry_size(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (!fs::is_regular_file(st)) return 0;
  const uint64_t size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

GameCheck decoded_row(GameDataReport& report) {
  const std::string label = "Decoded module";
  std::optional<std::array<uint32_t, 3>> declared;
  if (report.exefs_dir)
    if (const auto* main = main_module(*report.exefs_dir))
      declared = std::array{main->text_size, main->rodata_size, main->data_size};
  if (!report.decoded) return {label, "not decoded yet; decode the RUDE-compressed main module once", CheckStatus::Warning};
  for (size_t i = 0; i < kSegments.size(); ++i) {
    report.segment_checks.push_back(SegmentCheck{
        entry_size(*report.decoded / fmt::format("{}.bin", kSegments[i])),
        declared ? std::optional((*declared)[i]) : std::nullopt,
        kSegments[i],
    });
  }
  const bool all_match = std::all_of(report.segment_checks.begin(), report.segment_checks.end(), [](const SegmentCheck& s) {
    return s.actual_size && s.expected_size && *s.actual_size == *s.expected_size;
  });
  if (all_match) return {label, "every segment matches the size its header declares", CheckStatus::Ok};
  if (!declared) return {label, "present, but there is no ExeFS to check it against", CheckStatus::Warning};
  return error_check(label, "segment sizes do not match its header; decode again");
}

// ---- Add-on packs ------------------------------------------------------------------------------------------

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pack's romfs sits in it, or one level down in a version folder named by digits.
bool holds_romfs(const fs::path& pack) {
  if (is_folder(pack / "romfs")) return true;
  std::error_code ec;
  fs::directory_iterator it(pack, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (all_ascii_digits(file_name_text(it->path())) && is_folder(it->path() / "romfs")) return true;
  return false;
}

}  // namespace

// ---- check_game_data ---------------------------------------------------------------------------------------------

GameDataReport check_game_data(GameDataReport report, const Paths& paths, std::string_view manifest_text) {
  report.decoded = decoded_folder(paths);
  report.checks.push_back(exefs_row(report));
  if (report.exefs)
    if (auto row = build_row(*report.exefs, manifest_text)) report.checks.push_back(std::move(*row));
  report.checks.push_back(romfs_row(report));
  if (auto row = addon_row(report, paths, manifest_text)) report.checks.push_back(std::move(*row));
  report.checks.push_back(title_row(report));
  report.checks.push_back(decoded_row(report));
  return report;
}

GameDataReport check_game_data(GameDataReport report, const Paths& paths) {
  return check_game_data(std::move(report), paths, tested_dump_manifest());
}

std::vector<std::string> list_addon_packs(const fs::path& folder, uint64_t title_id) {
  std::vector<std::string> names;
  constexpr uint64_t kLow = 0xFFF;
  const uint64_t base = title_id & ~kLow;
  if (base > std::numeric_limits<uint64_t>::max() - 0x1000) return names;  // no add-on id above the last
  const uint64_t addon_base = base + 0x1000;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::string name = file_name_text(it->path());
    if (name.size() != 16) continue;
    const auto id = read_hex_u64(name);
    // The low 12 bits number the packs; all zero is the add-on base id, not a pack.
    if (!id || (*id & kLow) == 0 || (*id & ~kLow) != addon_base) continue;
    if (holds_romfs(it->path())) names.push_back(std::move(name));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace tarnwick
