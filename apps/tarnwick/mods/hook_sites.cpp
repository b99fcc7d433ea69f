/*
 * Turns the .sites files that mods carry into one list of guest addresses for the engine build,
 * and compares that list with the one beside the built game. A strict parse ties each file's sites
 * to a build ID; files whose ID does not fit the header of main are passed over, and the rest join
 * the base list without duplicates. The header is read again on each call, so nothing is cached
 * between calls. The two queries at the end run the same collect and merge steps as the build, so
 * they judge the mods by the same rules.
 */
#include "tarnwick/mods/hook_sites.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/ranges.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/mod_files.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/mods/words.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMainSpan = uint64_t{1} << 34;  // sites lie in [kMainBase, kMainBase + 2^34)
constexpr std::string_view kSiteKinds[] = {"inline", "midhook", "entryhook"};
// Both readers cut a line at "#", so the marker and the blank lines around it yield no tokens and
// are skipped when a merged list is read back.
constexpr std::string_view kMergedMarker = "\n\n# ---- added by mods (exefs/*.sites)\n";

fs::path built_main_path(const fs::path& engine) { return engine / "game" / "dump" / "exefs" / "main"; }

// The first `size` bytes of main, or none when it is shorter or unreadable:
// the header is all the sites need, however large the module.
std::optional<qv::Bytes> read_main_head(const fs::path& engine, size_t size) {
  auto file = qv::File::open(built_main_path(engine));
  if (!file) return std::nullopt;
  qv::Bytes head(size);
  if (!file->read_into(0, head)) return std::nullopt;
  return head;
}

// Lines split at "\n"; a line ended by "\n" also loses one "\r" before it.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  size_t number = 1;
  // `<=` gives text that ends in "\n" one last empty line, and empty text a single empty line. For
  // "a\nb" the visits are 1 "a" and 2 "b"; then `end` is 3, `pos` becomes 4 and the loop stops.
  for (size_t pos = 0; pos <= text.size(); ++number) {
    size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      end = text.size();
    } else {
      line = text.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!visit(number, line)) return;
    pos = end + 1;
  }
}

// The tokens of a line before its "#" comment.
std::vector<std::string_view> tokens_of(std::string_view line) { return split_words(line.substr(0, line.find('#'))); }

// Accepts one leading "+" but no "0x", which callers strip first. Having no digits at all is an
// error, not zero.
std::optional<uint64_t> parse_hex_digits(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    // A set top nibble would be shifted out by the next digit, so the value is refused instead of
    // wrapping. Leading zeros do not count: what fails is a seventeenth significant digit.
    if (d < 0 || (v >> 60)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// Removes repeats as well, so "0x0x10" becomes "10". The prefix must not be empty, since an empty
// one matches forever and the loop would not end.
std::string_view strip_all(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// `error` is written only on failure. It holds the bare reason, and the caller puts the path in
// front.
std::optional<std::string> read_text(const fs::path& path, std::string& error) {
  auto text = qv::read_text_file(path);
  if (!text) {
    error = text.error().message();
    return std::nullopt;
  }
  if (!qv::utf8_valid(*text)) {
    error = "the file is not UTF-8 text";
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

bool is_sites_file(const fs::path& path) {
  std::error_code ec;
  // status follows links, so a dangling link counts as not found and is turned away, while
  // whatever else is not a folder goes on to the extension test.
  const auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return false;
  const std::string name = qv::utf8_lossy(path.filename().string());
  auto ext = file_extension(name);
  return ext && qv::equal_ignoring_ascii_case(*ext, "sites");
}

std::optional<fs::path> collect_mod_site_files(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<fs::path> {
    if (!is_sites_file(e.path())) return std::nullopt;
    return e.path();
  });
}

qv::Result<SitesFile> parse_sites(std::string_view text, std::string_view name) {
  SitesFile out;
  std::optional<std::string> error;
  // The visitor can only say whether to go on, so the first bad line leaves its message in `error`
  // and ends the walk. Sites gathered before it are then dropped with the result.
  for_each_line(text, [&](size_t number, std::string_view line) {
    const auto tokens = tokens_of(line);
    if (tokens.empty()) return true;
    if (qv::equal_ignoring_ascii_case(tokens[0], "@nsobid")) {
      if (tokens.size() != 2) {
        error = fmt::format("{}:{}: @nsobid takes one build ID", name, number);
        return false;
      }
      // The ID covers the whole file, including sites listed above this line. Its form is not
      // checked here: nsobid_matches later rejects text that is no usable ID.
      out.nsobid = std::string(tokens[1]);
      return true;
    }
    // Kinds must match in exact letter case, unlike the @nsobid keyword.
    if (std::ranges::find(kSiteKinds, tokens[0]) == std::end(kSiteKinds)) {
      error = fmt::format("{}:{}: \"{}\" is not a site a mod can add ({})", name, number, tokens[0],
                          fmt::join(kSiteKinds, ", "));
      return false;
    }
    const auto address = tokens.size() == 2 ? parse_hex_digits(strip_all(strip_all(tokens[1], "0x"), "0X")) : std::nullopt;
    if (!address) {
      error = fmt::format("{}:{}: expected \"<kind> <guest address in hex>\"", name, number);
      return false;
    }
    // The test against kMainBase comes before the subtraction, which is unsigned and would wrap
    // for a lower address. Instructions are four bytes wide, hence the alignment test; kMainBase +
    // 2^34 is the first address past the range.
    if (*address % 4 != 0 || *address < kMainBase || *address - kMainBase >= kMainSpan) {
      error = fmt::format("{}:{}: 0x{:x} is not an instruction address in main (main is at 0x{:x})", name, number,
                          *address, kMainBase);
      return false;
    }
    out.sites.push_back({fmt::format("{}:{}", name, number), std::string(tokens[0]), *address});
    return true;
  });
  if (error) return qv::fail(qv::Error(std::move(*error)));
  return out;
}

// Lines that do not fit are skipped without an error, and the first token is not held against
// kSiteKinds, so the base list may use kinds that parse_sites refuses to mods. Lines written by
// merge_hook_sites carry a lower-case "0x" and read back here.
std::vector<SitePair> site_addresses(std::string_view text) {
  std::vector<SitePair> out;
  for_each_line(text, [&](size_t, std::string_view line) {
    const auto tokens = tokens_of(line);
    if (tokens.size() < 2) return true;
    if (auto address = parse_hex_digits(strip_all(tokens[1], "0x"))) out.emplace_back(std::string(tokens[0]), *address);
    return true;
  });
  return out;
}

// Only a "\r" directly before "\n" is dropped: "a\r\r\nb" becomes "a\r\nb", and a lone "\r" stays.
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::optional<std::string> built_main_build_id(const fs::path& engine) {
  // The ID ends exactly where the read does: 0x40 + 32 = 96.
  constexpr size_t kHeader = 96, kIdOffset = 0x40, kIdBytes = 32;
  const auto head = read_main_head(engine, kHeader);
  if (!head) return std::nullopt;
  std::string id;
  id.reserve(2 * kIdBytes);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = kIdOffset; i < kIdOffset + kIdBytes; ++i) {
    id += kDigits[(*head)[i] >> 4];
    id += kDigits[(*head)[i] & 0xF];
  }
  while (!id.empty() && id.back() == '0') id.pop_back();
  // Zeros are trimmed digit by digit, so the text can have an odd length, and an ID made only of
  // zeros ends up empty and counts as none.
  if (id.empty()) return std::nullopt;
  return id;
}

// Letter case and surrounding whitespace do not matter. A 16-digit nsobid matches only if the
// other 48 digits of the build ID are zeros, so a shortened ID that cuts off real digits is
// refused.
bool nsobid_matches(std::string_view nsobid, std::string_view build_id) {
  const std::string want = qv::ascii_lowercase(qv::trim_whitespace(nsobid));
  if (want.size() < 16 || want.size() > 64 ||
      !std::ranges::all_of(want, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return false;
  std::string have = qv::ascii_lowercase(build_id);
  // Puts back the zeros that built_main_build_id trimmed. Without them an nsobid written with its
  // trailing zeros would be longer than `have` and fail the prefix test; the padding also keeps
  // begin() + want.size() inside the string.
  if (have.size() < 64) have.append(64 - have.size(), '0');
  return have.starts_with(want) && std::all_of(have.begin() + want.size(), have.end(), [](char c) { return c == '0'; });
}

std::vector<fs::path> mod_site_files(const InstalledMod& mod) {
  std::vector<fs::path> out;
  // Either the flag recorded in `mod` or a look at the disk now is enough to give no files.
  if (mod.folder_is_link || mod_folder_is_link(mod.path)) return out;
  std::vector<fs::path> exefs;
  find_named_folders(mod.path, "exefs", 3, exefs);
  // Judges the name alone, so that special files and links can be kept and refused later with a
  // reason.
  const auto named_sites = [](const fs::path& path) {
    const std::string name = qv::utf8_lossy(path.filename().string());
    const auto ext = file_extension(name);
    return ext && qv::equal_ignoring_ascii_case(*ext, "sites");
  };
  for (const fs::path& folder : exefs) {
    // Whatever is named .sites directly in the folder and is no folder: a
    // FIFO, a device or a link out of the mod is kept, so that reading it
    // names it and why it is refused, in the listing and in the build alike.
    std::vector<fs::path> files, outside;
    (void)walk_mod_tree(
        folder,
        [&](const qv::WalkEntry& e) {
          // Not descending keeps the result to files directly in this exefs folder.
          if (e.type == fs::file_type::directory) return qv::WalkStep::SkipChildren;
          // A link is not taken here. Those that lead out of the mod come back through `outside`
          // and are handled below.
          if (e.type != fs::file_type::symlink && e.type != fs::file_type::unknown && named_sites(e.path))
            files.push_back(e.path);
          return qv::WalkStep::Continue;
        },
        &outside, mod.path);
    for (const fs::path& link : outside) {
      std::error_code ec;
      // `outside` is filtered to links standing directly in this folder, the same depth as the
      // plain files above.
      if (link.parent_path() != folder || !named_sites(link)) continue;
      const auto type = fs::status(link, ec).type();  // a stat of the target, never an open
      if (!ec && type != fs::file_type::directory && type != fs::file_type::not_found) files.push_back(link);
    }
    // Sorted one folder at a time, so the order in which the folders were found is kept. The order
    // decides which file is charged to the budget first and which one a duplicate site is credited
    // to.
    std::ranges::sort(files);
    std::ranges::move(files, std::back_inserter(out));
  }
  return out;
}

qv::Result<std::vector<HookSite>> collect_mod_sites(std::span<const InstalledMod> mods,
                                                    std::span<const std::vector<fs::path>> site_files,
                                                    std::string_view build_id) {
  std::vector<HookSite> out;
  // site_files[i] must belong to mods[i]; entries beyond the shorter span are ignored.
  for (size_t i = 0; i < mods.size() && i < site_files.size(); ++i) {
    // One budget per mod, shared by its files in order. Files meant for another build spend it
    // too, because they are read before their ID is known.
    uint64_t budget = kMaxSitesBytesPerMod;
    for (const fs::path& file : site_files[i]) {
      const std::string shown = fmt::format("{}/exefs/{}", mods[i].name, qv::utf8_lossy(file.filename().string()));
      const auto text = read_mod_sites_file(mods[i].path, file, budget);
      if (!text) return qv::fail("{}: {}", shown, text.error().message());
      // Parsing comes before the ID check, so a malformed file fails the whole collection even
      // when it is for another build.
      SitesFile parsed = QV_TRY(parse_sites(*text, shown));
      if (!parsed.nsobid)
        return qv::fail("{} has no @nsobid line (the build ID of the main its sites are for)", shown);
      if (!nsobid_matches(*parsed.nsobid, build_id)) continue;  // written for another build of the game
      std::ranges::move(parsed.sites, std::back_inserter(out));
    }
  }
  return out;
}

namespace {

// `files` runs parallel to `mods`, one entry per mod even when that entry is empty. The span
// overloads depend on this pairing.
struct ListedSites {
  std::vector<InstalledMod> mods;
  std::vector<std::vector<fs::path>> files;
};

ListedSites list_sites(const fs::path& mods) {
  ListedSites out{list_installed_mods(mods), {}};
  for (const InstalledMod& mod : out.mods) out.files.push_back(mod_site_files(mod));
  return out;
}

}  // namespace

qv::Result<std::vector<HookSite>> collect_mod_sites(const fs::path& mods, std::string_view build_id) {
  const ListedSites listed = list_sites(mods);
  return collect_mod_sites(listed.mods, listed.files, build_id);
}

fs::path base_sites_path(const fs::path& engine) { return engine / "recomp" / "games" / "ravk" / "main.sites"; }

qv::Result<std::string> merge_hook_sites(const fs::path& engine, std::span<const HookSite> sites) {
  const fs::path base_path = base_sites_path(engine);
  std::string error;
  auto base = read_text(base_path, error);
  if (!base) return qv::fail("{}: {}", base_path.string(), error);
  // With nothing to add, the base text goes back unchanged, without the marker.
  if (sites.empty()) return std::move(*base);

  // Just enough for the two 32-bit fields read below: the last starts at 0x18 and ends at 0x1C,
  // which is 28.
  constexpr size_t kRangeHead = 28;
  std::optional<std::pair<uint64_t, uint64_t>> code;  // text offset, size
  // If the header cannot be read, `code` stays empty and the range check is skipped; the merge
  // still goes ahead.
  if (auto head = read_main_head(engine, kRangeHead))
    code = std::pair<uint64_t, uint64_t>{qv::load_le<uint32_t>(head->data() + 0x14), qv::load_le<uint32_t>(head->data() + 0x18)};

  std::set<SitePair> known;
  for (SitePair& pair : site_addresses(*base)) known.insert(std::move(pair));
  std::vector<std::string> added;
  for (const HookSite& site : sites) {
    if (code) {
      // `rel` may wrap for an address below kMainBase, but the first test rejects that case. With
      // offset 0x100 and size 0x2000, `rel` may run from 0x100 to 0x20ff. The sum is made in 64
      // bits, so it cannot overflow.
      const uint64_t rel = site.address - kMainBase;
      if (site.address < kMainBase || rel < code->first || rel >= code->first + code->second)
        return qv::fail("{}: 0x{:x} is outside main's code", site.source, site.address);
    }
    // `known` starts as the base list and grows with each addition, so a site brought by two mods
    // is written once, with the first one as its source. The same address under another kind is a
    // different pair and is added.
    if (!known.emplace(site.kind, site.address).second) continue;
    added.push_back(fmt::format("{} 0x{:x}   # {}", site.kind, site.address, site.source));
  }
  // The marker brings its own line breaks, so trailing ones are cut first and the gap is the same
  // however the base file ends.
  std::string_view trimmed = *base;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  return fmt::format("{}{}{}\n", trimmed, kMergedMarker, fmt::join(added, "\n"));
}

qv::Result<CollectedSites> collect_hook_sites(const fs::path& engine, const fs::path& mods) {
  const auto build_id = built_main_build_id(engine);
  if (!build_id) return qv::fail("main's build ID cannot be read from game\\dump\\exefs\\main");
  auto sites = QV_TRY(collect_mod_sites(mods, *build_id));
  // The build then uses the base list directly. Nothing is written, and a merged file from an
  // earlier run is left where it is.
  if (sites.empty()) return CollectedSites{base_sites_path(engine), {}};
  const std::string merged = QV_TRY(merge_hook_sites(engine, sites));
  const fs::path path = engine / "work" / "build" / "ravk-mod-sites" / "main.sites";
  // Skipping an identical write leaves the file's modification time alone. A file that cannot be
  // read counts as different and is written.
  if (auto existing = qv::read_text_file(path); existing && *existing == merged) return CollectedSites{path, std::move(sites)};
  std::error_code ec;
  fs::create_directories(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return qv::fail("{}", ec.message());
  if (auto written = qv::write_file_atomic(path, merged); !written)
    return qv::fail("{}: {}", path.string(), written.error().message());
  return CollectedSites{path, std::move(sites)};
}

std::optional<bool> built_game_lacks_sites(const fs::path& engine, std::span<const InstalledMod> mods,
                                           std::span<const std::vector<fs::path>> site_files) {
  std::string error;
  const auto built = read_text(built_game_exe_path(engine).parent_path() / "ravk.sites", error);
  if (!built) return std::nullopt;
  const auto build_id = built_main_build_id(engine);
  if (!build_id) return std::nullopt;
  auto sites = collect_mod_sites(mods, site_files, *build_id);
  if (!sites) return std::nullopt;
  // Also serves as a check: a site outside main's code makes the merge fail, and the answer is
  // then none rather than true or false.
  auto merged = merge_hook_sites(engine, *sites);
  if (!merged) return std::nullopt;
  // Equal text settles the question early, with line endings evened out first so that a CRLF copy
  // does not count as different.
  if (crlf_to_lf(*merged) == crlf_to_lf(*built)) return false;
  std::set<SitePair> present;
  for (SitePair& pair : site_addresses(*built)) present.insert(std::move(pair));
  // Only sites missing from the built list count. If the texts differ because a mod was removed or
  // the base list changed, the answer is still false.
  return std::ranges::any_of(*sites, [&](const HookSite& s) { return !present.contains({s.kind, s.address}); });
}

// A main whose build ID cannot be read gives none here, although collect_hook_sites fails on it.
// The merged text is discarded; only its checks matter.
std::optional<std::string> hook_sites_problem(const fs::path& engine, std::span<const InstalledMod> mods,
                                              std::span<const std::vector<fs::path>> site_files) {
  const auto build_id = built_main_build_id(engine);
  if (!build_id) return std::nullopt;
  auto sites = collect_mod_sites(mods, site_files, *build_id);
  if (!sites) return sites.error().message();
  if (auto merged = merge_hook_sites(engine, *sites); !merged) return merged.error().message();
  return std::nullopt;
}

// Each path overload lists the mods folder afresh. A caller that needs both answers can list once
// and use the span overloads.
std::optional<bool> built_game_lacks_sites(const fs::path& engine, const fs::path& mods) {
  const ListedSites listed = list_sites(mods);
  return built_game_lacks_sites(engine, listed.mods, listed.files);
}

std::optional<std::string> hook_sites_problem(const fs::path& engine, const fs::path& mods) {
  const ListedSites listed = list_sites(mods);
  return hook_sites_problem(engine, listed.mods, listed.files);
}

}  // namespace tarnwick
