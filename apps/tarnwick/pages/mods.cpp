// The Mods page.
//
// Index: the frame | polls and messages | Installed (panel, prompts, rows) |
//        Removed mods | Conflicts | Profiles | Add a mod

#include "tarnwick/pages/mods.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mod_files.h"
#include "tarnwick/mods/mod_profiles.h"
#include "tarnwick/mods/patch_state.h"
#include "tarnwick/mods/patches.h"
#include "tarnwick/pages/build_button.h"
#include "tarnwick/pages/mod_browser.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/grid.h"
#include "tarnwick/widgets/spinner.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace fs = std::filesystem;
using ui::Family;

namespace {

constexpr std::string_view kSubtitle =
    "RomFS mods laid over the game's files when it starts, and ExeFS patches applied before the game is rebuilt, "
    "from an archive, a folder or GameBanana.";

// The separator stands between parts only; an empty list gives an empty text.
std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// For display: a path is turned into UTF-8 on every platform, and what is not well formed is
// replaced, so the result may not lead back to the same file.
std::string lossy(const fs::path& p) {
  const std::u8string u = p.u8string();
  return qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
}

void caption(const Palette& p, std::string_view heading) {
  section_caption(p.accent, heading);
  ui::space(8);
}

// The folder may not exist yet on a new setup. The error code is dropped on purpose: if creating
// fails, the opening step that follows meets the missing folder.
void open_created_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  open_folder_or_say(folder);
}

// --- The patch set, cached -------------------------------------------------------

// Reading and hashing every patch file is the panel's whole cost: the set is
// read on a worker when a patch file, main or the mod list changed, and kept;
// until the new one comes the panel shows the last one.
struct PatchSetKey {
  // Together these are all the inputs of load_exefs_patches plus the stamps of the files it reads,
  // so equal keys mean that the last request still stands.
  fs::path mods;
  std::optional<std::string> build_id;
  std::optional<uint64_t> main_size;
  std::vector<PatchFileStamp> files;
  bool operator==(const PatchSetKey&) const = default;
};

// The reference stays good until the next call, which may replace the shown set. The cache is one
// static entry, so callers asking for different folders in turn would keep starting new work.
const PatchSet& cached_patch_set(const fs::path& mods, std::span<const PatchFileStamp> files,
                                 const std::optional<std::string>& build_id, std::optional<uint64_t> main_size) {
  struct Kept {
    std::optional<PatchSetKey> asked;
    qv::platform::BackgroundValue<PatchSet> work;
    std::shared_ptr<const PatchSet> shown;
  };
  static Kept kept;
  static const PatchSet none;
  const auto& a = kept.asked;
  // Compared field by field against the spans, so no key with a copy of the file list is built on
  // frames where nothing changed.
  if (!a || a->mods != mods || a->build_id != build_id || a->main_size != main_size || !std::ranges::equal(a->files, files)) {
    // Remembered when asked, not when finished: otherwise every frame until the worker is done
    // would ask again.
    kept.asked = PatchSetKey{mods, build_id, main_size, {files.begin(), files.end()}};
    // The captures are copies because the worker may run after this frame's arguments are gone.
    kept.work.request([mods, build_id, main_size] {
      return std::make_shared<const PatchSet>(load_exefs_patches(mods, build_id, main_size));
    });
  }
  // Null before the first set is ready; `shown` is then left alone and the caller gets the empty
  // `none`.
  if (auto got = kept.work.latest()) kept.shown = std::move(got);
  return kept.shown ? *kept.shown : none;
}

// --- Installed: prompts and rows -------------------------------------------------------

bool build_button_enabled(const LauncherApp& app) {
  for (const TaskSlot& slot : app.tasks) {
    if (slot.kind == TaskKind::Detect) continue;
    // `finished` is shared with the task's thread, so it is read under that slot's lock, which is
    // let go again before the next slot.
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return false;
  }
  return true;
}

void rebuild_prompt(const Palette& p, LauncherApp& app, std::string_view text) {
  ui::IdScope scope(text);  // both prompts can show at once, each with its button
  ui::label(text, {Family::Proportional, 12.5f, p.warning});
  if (build_game_button(p, "Build the game now", build_button_enabled(app), false)) start_app_task(app, TaskKind::Engine);
  build_refusal_line(p);
}

void mods_folder_row(const Palette& p, const fs::path& mods) {
  ui::Row row;
  ui::label(fmt::format("Folder: {}", lossy(mods)), {Family::Proportional, 12.5f, p.text_muted, ui::Wrap::None});
  if (action_button(p, "Open folder", true, false).clicked) open_created_folder(mods);
}

// --- Hook sites, on a worker -----------------------------------------------------------

// Once a game is built, the hook-site facts read every code mod's site files,
// the built list, the engine's base list and main's head. A worker works them
// out again when the listing (its own change signal) or one of those three
// files changed; until the new facts come the panel draws with the last ones
// known for this engine.
struct FileStamp {
  // Size and time together stand for the content: a rewrite that keeps the size still shows by its
  // time. The time is a raw tick count, good for comparing with another stamp and nothing else.
  uint64_t size = 0;
  int64_t write_time = 0;
  bool operator==(const FileStamp&) const = default;
};
// A file that is missing or cannot be queried gives no stamp, and as that differs from any stamp,
// a file appearing or vanishing counts as a change.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  // Checked after each call, because the next one overwrites the error code.
  if (ec) return std::nullopt;
  const auto when = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{size, int64_t(when.time_since_epoch().count())};
}

struct HookSiteFacts {
  // Which engine the facts belong to; hook_site_facts holds them back when asked about another.
  fs::path engine;
  std::optional<std::string> problem;
  // Also false when it could not be found out, so no prompt is shown on a guess.
  bool lacks_sites = false;
  std::map<fs::path, std::string> code_status;  // by mod folder, for the mods with code
};

// The listing's part the facts are worked out from, copied once per listing.
struct HookSiteInputs {
  fs::path engine;
  uint64_t generation = 0;
  std::vector<InstalledMod> installed;
  // Runs parallel to `installed`: entry i holds the site files of mod i.
  std::vector<std::vector<fs::path>> site_files;
};

struct HookSiteKey {
  fs::path engine;
  uint64_t listing = 0;
  // In order: the built site list, the engine's base list, main. An empty entry is a file without
  // a stamp.
  std::array<std::optional<FileStamp>, 3> files;
  bool operator==(const HookSiteKey&) const = default;
};

// "code mod: needs Build the game" as soon as one site of the mod's site
// files written for this main is missing from the built list.
std::string code_mod_status(const InstalledMod& mod, std::span<const fs::path> site_files,
                            const std::set<SitePair>& built, std::string_view main_id) {
  uint64_t budget = kMaxSitesBytesPerMod;
  for (const fs::path& file : site_files) {
    const auto text = read_mod_sites_file(mod.path, file, budget);
    if (!text) continue;  // refused: the row names it
    auto parsed = parse_sites(*text, "");
    // Sites written for another main say nothing about this build, so a file that does not parse,
    // names no build or names a different one is passed over.
    if (!parsed || !parsed->nsobid || !nsobid_matches(*parsed->nsobid, main_id)) continue;
    for (const HookSite& s : parsed->sites)
      if (!built.contains(SitePair{s.kind, s.address})) return "code mod: needs Build the game";
  }
  return "code mod";
}

// The engine's lists hold some thousands of sites: far under this.
constexpr uint64_t kMaxBuiltSitesSize = uint64_t{64} << 20;

// Called on the worker, since it reads the site files, the lists and main. Without a code mod it
// returns before reading anything.
HookSiteFacts work_out_hook_site_facts(const HookSiteInputs& in) {
  HookSiteFacts facts{in.engine, std::nullopt, false, {}};
  const std::span<const InstalledMod> installed = in.installed;
  if (std::ranges::none_of(installed, [](const InstalledMod& m) { return m.has_code; })) return facts;
  const fs::path& engine = in.engine;
  facts.problem = hook_sites_problem(engine, installed, in.site_files);
  // An unknown answer counts as "no": the prompt to rebuild needs a definite finding.
  facts.lacks_sites = built_game_lacks_sites(engine, installed, in.site_files).value_or(false);
  // The built list and main's ID, read once for every row; the engine's own list is read bounded too.
  std::optional<std::set<SitePair>> built;
  const auto main_id = built_main_build_id(engine);
  // Both the list and main's ID are needed to judge a row. If either is missing, `built` stays
  // empty and the rows below say just "code mod".
  if (auto list = qv::read_small_text_file(built_game_exe_path(engine).parent_path() / "ravk.sites", kMaxBuiltSitesSize);
      list && main_id) {
    const auto pairs = site_addresses(*list);
    built.emplace(pairs.begin(), pairs.end());
  }
  // Bounded by both sizes, since the two lists are matched by index alone.
  for (size_t i = 0; i < installed.size() && i < in.site_files.size(); ++i)
    if (installed[i].has_code)
      facts.code_status[installed[i].path] =
          built ? code_mod_status(installed[i], in.site_files[i], *built, *main_id) : "code mod";
  return facts;
}

// The latest facts known for `engine`, null before the first ones come.
// Valid until the next call.
const HookSiteFacts* hook_site_facts(const fs::path& engine, const ModListing& listing) {
  struct Kept {
    std::shared_ptr<const HookSiteInputs> inputs;
    // Touched only inside the request below, so the worker's notion of what it last worked out is
    // never read by the drawing thread. Shared ownership keeps it alive for a request still
    // running.
    std::shared_ptr<std::optional<HookSiteKey>> worked = std::make_shared<std::optional<HookSiteKey>>();  // the worker's
    qv::platform::BackgroundValue<HookSiteFacts> work;
    std::shared_ptr<const HookSiteFacts> shown;
  };
  static Kept kept;
  // The generation tells whether the listing is a new one, so mods and site files are copied once
  // per listing rather than once per frame.
  if (!kept.inputs || kept.inputs->engine != engine || kept.inputs->generation != listing.generation)
    kept.inputs = std::make_shared<const HookSiteInputs>(
        HookSiteInputs{engine, listing.generation, listing.installed, listing.site_files});
  // Asked every frame: the worker looks whether anything changed, so the frame never reads a file.
  kept.work.request([in = kept.inputs, worked = kept.worked]() -> std::shared_ptr<const HookSiteFacts> {
    const fs::path& e = in->engine;
    // Built on the worker because stamping means asking the file system. The generation covers the
    // mods' own files, the three stamps the engine's side.
    HookSiteKey key{e,
                    in->generation,
                    {file_stamp(built_game_exe_path(e).parent_path() / "ravk.sites"), file_stamp(base_sites_path(e)),
                     file_stamp(e / "game" / "dump" / "exefs" / "main")}};
    // Null stands for "nothing new": the costly work is skipped when the key is the same as last
    // time.
    if (*worked == key) return nullptr;
    *worked = std::move(key);
    return std::make_shared<const HookSiteFacts>(work_out_hook_site_facts(*in));
  });
  kept.shown = kept.work.latest();
  // After a switch of engine the old facts may still be the latest; they are withheld, so the
  // caller sees "not known yet" and not another engine's answer.
  return kept.shown && kept.shown->engine == engine ? kept.shown.get() : nullptr;
}

// A row's code-mod part: without an engine there is nothing to check. The
// facts' part for the mod's folder, else for the folder it had before it was
// switched on or off (a new listing may come before new facts); a mod they do
// not know yet (just installed, or the first look still running) says that
// it is being checked.
std::string_view code_status_of(const InstalledMod& mod, const std::optional<fs::path>& engine,
                                const HookSiteFacts* facts) {
  if (!engine) return "code mod";
  if (facts) {
    if (auto it = facts->code_status.find(mod.path); it != facts->code_status.end()) return it->second;
    for (const auto& [path, status] : facts->code_status) {
      // Kept in a named string because the view taken from it below would otherwise point into a
      // temporary.
      const std::string folder = lossy(path.filename());
      // The folder name is compared without its leading '_' and '-' characters: facts stored for
      // "_Skies" are found for the mod named "Skies" in the same parent folder. A folder name of
      // such characters alone becomes empty, which the min() keeps within range.
      if (path.parent_path() == mod.path.parent_path() &&
          std::string_view(folder).substr(std::min(folder.find_first_not_of("_-"), folder.size())) == mod.name)
        return status;
    }
  }
  return "code mod: checking its hook sites\u2026";
}

struct PatchPart {
  std::string text;
  std::string hover;
};

// Sums up the records that carry this mod's name, compared without regard to ASCII case: a short
// status for the row, and one entry per file for the tooltip.
PatchPart patch_part(const InstalledMod& mod, const PatchSet& set, bool changed) {
  std::vector<const PatchRecord*> mine;
  for (const auto& r : set.records)
    if (qv::equal_ignoring_ascii_case(r.name, mod.name)) mine.push_back(&r);
  std::vector<std::string> formats, entries;
  bool failed = false, writes = false;
  for (const PatchRecord* r : mine) {
    formats.emplace_back(format_name(r->format));
    failed = failed || r->error.has_value();
    // A record can be valid and yet write nothing; such a mod is not told to build.
    writes = writes || !r->writes.empty();
    entries.push_back(fmt::format("{}  \u2192  {}  \u00b7  build {}\n{}", r->file, r->module,
                                  r->build_id.value_or("not declared"), r->error.value_or("valid")));
  }
  // A failed check outranks the rest. `changed` speaks for the whole patch set, so once one patch
  // differs from the build, every mod with writes shows "needs Build", not just the one that was
  // edited.
  const char* status = failed ? "check failed" : changed && writes ? "needs Build" : "matches the build";
  PatchPart part;
  part.text = fmt::format("ExeFS patches: {} \u00b7 {}", join(formats, "/"), status);
  part.hover = mine.empty() ? "The patch files are not in an exefs folder the launcher reads." : join(entries, "\n");
  return part;
}

// At most three names, then how many more: a row stays a row whatever a mod holds.
std::string some_of(std::span<const std::string> names) {
  constexpr size_t kNamed = 3;
  // For the names a, b, c, d, e the result is "a, b, c, and 2 more"; with three or fewer there is
  // no such ending.
  std::vector<std::string> named(names.begin(), names.begin() + std::ptrdiff_t(std::min(kNamed, names.size())));
  if (names.size() > kNamed) named.push_back(fmt::format("and {} more", names.size() - kNamed));
  return join(named, ", ");
}

// Builds the text side of a row: the title, one line of facts joined by dots, then a warning line
// for each kind of trouble found. A mod folder that is itself a link stops after the title and one
// warning.
void mod_detail_line(const Palette& p, const InstalledMod& mod, std::string_view code_status,
                     std::span<const RefusedModFile> refused_sites, const PatchSet& set, bool changed) {
  ui::label(mod.info.title, {Family::Semibold, 14.0f, mod.enabled ? p.text : p.text_muted, ui::Wrap::None});
  if (mod.folder_is_link) {
    // Nothing below it was walked or read: no count and no parts, only what it is. The
    // link's own target is the mods folder's entry, not a file of the mod.
    std::error_code ec;
    const fs::path target = fs::read_symlink(mod.path, ec);
    ui::label(ec ? std::string("The mod folder is a link: nothing in it is read or built")
                 : fmt::format("The mod folder is a link to {}: nothing in it is read or built", lossy(target)),
              {Family::Proportional, 12.5f, p.warning});
    return;
  }
  std::vector<std::string> parts = {fmt::format("{} files", mod.file_count)};
  if (!mod.info.author.empty()) parts.push_back(fmt::format("by {}", mod.info.author));
  if (!mod.info.version.empty()) parts.push_back(mod.info.version);
  if (!mod.has_romfs) parts.emplace_back("no romfs folder: the game will not see it");
  if (mod.has_code) parts.emplace_back(code_status);
  // Kept outside the block because its hover text is needed once the joined line has been drawn.
  std::optional<PatchPart> patches;
  if (mod.has_patches) {
    patches = patch_part(mod, set, changed);
    parts.push_back(patches->text);
  }
  const ui::Response line = ui::label(join(parts, "  \u00b7  "), {Family::Proportional, 12.5f, p.text_muted});
  if (patches) ui::tooltip(line, patches->hover);
  // Its title, author and version are lost: the folder name stands in, and the row says why.
  if (mod.manifest_broken)
    ui::label("tarnwick.json could not be read (invalid JSON, a wrong value or no \"title\"): the folder name is "
              "shown instead",
              {Family::Proportional, 12.0f, p.warning});
  if (!mod.links_out.empty())
    ui::label(fmt::format("Links out of the mod, not followed: {}", some_of(mod.links_out)),
              {Family::Proportional, 12.5f, p.warning});
  // What the listing met that is no file (FIFOs, devices, sockets), then the
  // site files it refused, each once; a link out is named in the line above.
  std::vector<std::string> refused;
  // Starts out with the links already named above, so they are not listed again as refused. The
  // views point into the mod and the refused list, both of which outlive this set.
  std::set<std::string_view> named(mod.links_out.begin(), mod.links_out.end());
  // The mod's own list goes first; if a file is in both, insert() fails the second time and the
  // first reason is the one shown.
  for (const std::span<const RefusedModFile> list : {std::span<const RefusedModFile>(mod.refused), refused_sites})
    for (const RefusedModFile& r : list)
      if (named.insert(r.file).second) refused.push_back(fmt::format("{} ({})", r.file, r.reason));
  if (!refused.empty())
    ui::label(fmt::format("Not read: {}", some_of(refused)), {Family::Proportional, 12.5f, p.warning});
}

// Moves the folder aside instead of deleting it. Every way out sets `message`, and the early ones
// leave the mod in place.
void remove_mod(const InstalledMod& mod, PendingMessage& message) {
  const auto data = data_dir();
  if (!data) {
    message = PageMessage{"APPDATA is not set", Tone::Error};
    return;
  }
  const fs::path removed = *data / "play" / "mods-removed";
  std::error_code ec;
  fs::create_directories(removed, ec);
  if (ec) {
    message = PageMessage{ec.message(), Tone::Error};
    return;
  }
  // On Windows a path made from a plain std::string is read in the system's code page; going
  // through u8string makes the name's bytes count as UTF-8.
  const auto named = [&](const std::string& n) { return removed / fs::path(std::u8string(n.begin(), n.end())); };
  fs::path target = named(mod.name);
  // Looks for a free name: with "Skies" taken it tries "Skies (2)", then "Skies (3)".
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // taken.
  for (uint64_t n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) target = named(fmt::format("{} ({})", mod.name, n));
  // A rename within the data folder's tree needs no copying. Where the system refuses it, for
  // example across two volumes, the error is shown.
  fs::rename(mod.path, target, ec);
  if (ec) {
    message = PageMessage{fmt::format("moving {}: {}", lossy(mod.path), ec.message()), Tone::Error};
    return;
  }
  message = PageMessage{fmt::format("Moved {} to {}", mod.info.title, lossy(target)), Tone::Success};
}

void mod_actions(const Palette& p, const InstalledMod& mod, WidgetServices& services, ModsPageState& state) {
  const ui::Response remove = action_button(p, "Remove", true, false);
  ui::tooltip(remove, "Moves the mod to the mods-removed folder");
  // Only the path is noted; mod_row sees it and draws the question under this row, in this frame
  // and the following ones until it is answered.
  if (remove.clicked) state.remove_asked = mod.path;  // asked under the row first
  if (action_button(p, "Folder", true, false).clicked) open_folder_or_say(mod.path);
  // A manifest can say anything: only a web address is handed to the browser.
  if (mod.info.source.starts_with("https://"))
    link_text(p, "Page", mod.info.source, 13.0f, Family::Proportional, services);
}

void remove_question(const Palette& p, const InstalledMod& mod, PendingMessage& message, ModsPageState& state) {
  ui::label(fmt::format("Move {} to the mods-removed folder? It can be brought back from Removed mods.", mod.info.title),
            {Family::Proportional, 13.0f, p.warning});
  ui::Row row(false);
  if (action_button(p, "Move to mods-removed", true, true).clicked) {
    state.remove_asked.reset();
    // The listing is only to be marked stale here: `mod` refers into it and is still used by
    // remove_mod, and later cards of this frame draw from it as well. An invalidate() that dropped
    // the entries at once would break both.
    state.listing.invalidate();
    state.removed.invalidate();
    remove_mod(mod, message);
  }
  if (action_button(p, "Cancel##remove", true, false).clicked) state.remove_asked.reset();
}

void mod_row(const Palette& p, const InstalledMod& mod, std::string_view code_status,
             std::span<const RefusedModFile> refused_sites, PendingMessage& message, const PatchSet& set, bool changed,
             WidgetServices& services, ModsPageState& state) {
  // The path keeps the ids of two mods with the same title apart.
  ImGui::PushID(lossy(mod.path).c_str());
  {
    ui::Row row;
    // The switch works on a copy. The mod itself changes through set_mod_enabled, and the row
    // shows the outcome once a new listing has been read.
    bool on = mod.enabled;
    if (toggle_switch(p, on, mod.info.title).changed) {
      // Marked stale whether or not the move succeeds, so after an error the row still falls back
      // to what is on disk.
      state.listing.invalidate();
      if (auto moved = set_mod_enabled(mod, on); !moved) message = PageMessage{moved.error().text(), Tone::Error};
    }
    {
      // Leaves 300 for the buttons on the right but never goes below 200: with 900 remaining the
      // text gets 600, with 400 it gets 200.
      ui::Column details(std::max(200.0f, ui::remaining_width() - 300));
      mod_detail_line(p, mod, code_status, refused_sites, set, changed);
    }
    mod_actions(p, mod, services, state);
  }
  if (state.remove_asked && state.remove_asked->compare(mod.path) == 0) remove_question(p, mod, message, state);
  ImGui::PopID();
}

// --- Removed mods ----------------------------------------------------------------------

void removed_mods_card(std::string_view heading, const Palette& p, std::span<const RemovedMod> removed,
                       const fs::path& mods, ModsPageState& state, PendingMessage& message) {
  caption(p, heading);
  for (const RemovedMod& mod : removed) {
    ImGui::PushID(lossy(mod.path).c_str());
    ui::Row row;
    ui::label(mod.title, {Family::Semibold, 13.5f, p.text, ui::Wrap::None});
    if (mod.title != mod.name)
      ui::label(mod.name, {Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
    const ui::Response back = action_button(p, "Bring back", true, false);
    ui::tooltip(back, "Moves the mod back into the mods folder, switched on");
    if (back.clicked) {
      // The mod leaves one list and enters the other, so both must be read again.
      state.listing.invalidate();
      state.removed.invalidate();
      if (auto moved = bring_back_mod(mod, mods))
        message = PageMessage{fmt::format("Brought back {} to {}", mod.title, lossy(*moved)), Tone::Success};
      else
        message = PageMessage{moved.error().text(), Tone::Error};
    }
    ImGui::PopID();
  }
}

// `installed` is the frame's one listing of the mods folder, which the later cards share.
void installed_mods_panel(std::string_view heading, const Palette& p, const fs::path& mods,
                          const ModListing& listing, LauncherApp& app, PendingMessage& message,
                          WidgetServices& services) {
  const std::span<const InstalledMod> installed = listing.installed;
  if (!heading.empty()) caption(p, heading);
  mods_folder_row(p, mods);
  ui::space(4);
  const std::optional<fs::path> engine = locate_engine();
  // Both stay empty without an engine folder or without main in it, and the patch set is then
  // loaded without them.
  std::optional<std::string> build_id;
  std::optional<uint64_t> main_size;
  if (engine) {
    // main's head is read again only when main changed, not every frame.
    const fs::path main = *engine / "game" / "dump" / "exefs" / "main";
    // Holds the path, the stamp and the ID read for it. A read that found no ID is kept too, so it
    // is not repeated until main changes.
    static std::optional<std::tuple<fs::path, FileStamp, std::optional<std::string>>> known;
    if (const auto stamp = file_stamp(main)) {
      if (!known || std::get<0>(*known) != main || std::get<1>(*known) != *stamp)
        known.emplace(main, *stamp, read_main_build_id(main));
      build_id = std::get<2>(*known);
      main_size = stamp->size;
    }
  }
  const PatchSet& set = cached_patch_set(mods, listing.patch_files, build_id, main_size);
  const bool changed = patches_changed_since_build(set);

  if (installed.empty())
    ui::label("No mods installed. A mod is a folder here with a romfs/ folder, an exefs/ code mod or an ExeFS patch, "
              "or install one from an archive below.",
              {Family::Proportional, 13.0f, p.text_muted});
  if (const auto invalid = invalid_patch_records(set.records); !invalid.empty()) {
    std::vector<std::string> lines;
    // The dereference relies on invalid_patch_records returning just those records that have an
    // error.
    for (const PatchRecord* r : invalid) lines.push_back(fmt::format("{} / {}: {}", r->name, r->file, *r->error));
    // Without a build there is no main to take the ID from: say where it comes from.
    if (!build_id && std::ranges::any_of(invalid, [](const PatchRecord* r) {
          // The match is on the message's opening words, so rewording that error where it is made
          // would silently drop the hint below.
          return r->error->starts_with("main's build ID is not available");
        }))
      lines.emplace_back("main's build ID comes from the game's copy that Build the game makes: build the game first, "
                         "then these patches are checked against it.");
    status_row(p, Tone::Error, "An ExeFS patch cannot be used", join(lines, "\n"));
    ui::space(6);
  }
  // Overlaps fall into two groups: writes that differ are an error, because the patches contradict
  // each other; identical ones are merely a warning.
  std::vector<std::string> differ, same;
  for (const PatchOverlap& o : set.overlaps)
    (o.differs ? differ : same)
        .push_back(o.differs ? fmt::format("{} and {} write 0x{:X}-0x{:X} differently", o.first, o.second, o.start, o.end)
                             : fmt::format("{} and {} write the same bytes at 0x{:X}-0x{:X}", o.first, o.second,
                                           o.start, o.end));
  if (!differ.empty()) {
    status_row(p, Tone::Error, "Two ExeFS patches disagree", join(differ, "\n"));
    ui::space(6);
  }
  if (!same.empty()) {
    status_row(p, Tone::Warning, "Two ExeFS patches make the same write", join(same, "\n"));
    ui::space(6);
  }
  // Asked for only when the set can be applied as it stands.
  if (changed && patches_applicable(set))
    rebuild_prompt(p, app, "ExeFS patches changed since the last build: build the game again, or Play stays unavailable.");
  // Null without an engine, and also while the first facts are being worked out; the rows cope
  // with both through code_status_of.
  const HookSiteFacts* sites = engine ? hook_site_facts(*engine, listing) : nullptr;
  if (sites) {
    if (sites->problem)
      ui::label(fmt::format("A code mod's hook sites cannot be used: {}", *sites->problem),
                {Family::Proportional, 12.5f, p.error});
    if (sites->lacks_sites)
      rebuild_prompt(p, app,
                     "Code mods bring hook sites the built game does not have yet: build the game again, or their "
                     "code will not run.");
  }
  for (size_t i = 0; i < installed.size(); ++i) {
    std::span<const RefusedModFile> refused_sites;
    // A mod beyond the end of refused_sites simply gets an empty list.
    if (i < listing.refused_sites.size()) refused_sites = listing.refused_sites[i];
    mod_row(p, installed[i], code_status_of(installed[i], engine, sites), refused_sites, message, set, changed, services,
            app.mods_view);
    ui::space(4);
  }
  ui::space(6);
  ui::label("RomFS changes apply the next time the game starts; when two mods change the same file, the one later in "
            "the list wins. ExeFS patches are applied before recompilation and require Build the game. A code mod is "
            "a DLL that runs inside the game with the game's own rights: install only mods you trust.",
            {Family::Proportional, 12.5f, p.text_muted});
}

// --- Conflicts -------------------------------------------------------------------------

void conflicts_card(std::string_view heading, const Palette& p, std::span<const ModConflict> conflicts,
                    std::span<const InstalledMod> installed) {
  caption(p, heading);
  if (conflicts.empty()) {
    const auto on = std::ranges::count_if(installed, [](const InstalledMod& m) { return m.enabled; });
    status_row(p, Tone::Success, "No file is replaced twice",
               fmt::format("{} mods are on and none of them ships a file another one ships.", on));
    return;
  }
  status_row(p, Tone::Warning, fmt::format("{} shared file{}", conflicts.size(), conflicts.size() == 1 ? "" : "s"),
             "The game loads its mods in name order, so for these files the last mod wins. Switch one off to decide it "
             "yourself.");
  ui::space(8);
  // As tall as its rows, up to a share of the window; then it scrolls.
  constexpr float kRowGap = 6.0f;  // the grid's vertical spacing, half above and half below a row
  const float row_height = std::ceil(ui::text_size(Family::Proportional, 12.0f, "Ag").y) + kRowGap;
  // About a quarter of the window's height within fixed bounds: 1000 gives 240, 600 would give 144
  // and is raised to 180, 2000 would give 480 and is cut to 420.
  const float most = std::clamp(ImGui::GetIO().DisplaySize.y * 0.24f, 180.0f, 420.0f);
  // A short list takes just the height of its rows, with 2 to spare so that rounding does not
  // bring up a scroll bar.
  const float height = std::min(most, float(conflicts.size()) * row_height + 2.0f);
  ImGui::BeginChild("conflict_grid", ImVec2(ui::avail_width(), height));
  {
    // The grid has a block of its own so that it is closed before EndChild ends the area it was
    // drawn in.
    ui::Grid grid(p, {.identity = "Shared files", .columns = 2, .spacing = ImVec2(20, kRowGap)});
    // Thirty mods of the same 2,000 files share every one of them: only the rows in view are laid out.
    ImGuiListClipper clipper;
    // Each row has to be exactly this high, gap included, or the clipper would skip to the wrong
    // rows; that is why both labels are unwrapped and stay one line high.
    clipper.Begin(int(conflicts.size()), row_height);
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const ModConflict& c = conflicts[size_t(i)];
        grid.next_cell();
        ui::label(c.file, {Family::Proportional, 11.5f, p.text_secondary, ui::Wrap::None});
        grid.next_cell();
        ui::label(join(c.mods, "  \u203a  "), {Family::Proportional, 12.0f, p.warning, ui::Wrap::None});
      }
  }
  ImGui::EndChild();
}

// --- Profiles --------------------------------------------------------------------------

void profiles_card(std::string_view heading, const Palette& p, Config& config, std::string& name_text,
                   std::span<const InstalledMod> installed, PendingMessage& message, ModListingCache& listing) {
  caption(p, heading);
  ui::label("A profile is a set of mods to switch on together, so a whole setup can be swapped without touching each "
            "mod.",
            {Family::Proportional, 12.5f, p.text_muted});
  ui::space(8);
  // The clicks are noted by index and carried out after the loop, because Delete erases from the
  // very list being drawn.
  std::optional<size_t> apply, update, remove;
  for (size_t i = 0; i < config.profiles.size(); ++i) {
    const ModProfile& profile = config.profiles[i];
    ImGui::PushID(static_cast<int>(i));
    ui::Row row;
    ui::label(profile.name, {Family::Semibold, 13.5f, p.text, ui::Wrap::None});
    ui::label(fmt::format("{} of {} mods on", profile_mods_on(profile, installed), installed.size()),
              {Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
    if (same_mod_name(config.profile, profile.name)) tone_badge(p, "applied", Tone::Info);
    if (action_button(p, "Apply", true, false).clicked) apply = i;
    const ui::Response u = action_button(p, "Update", true, false);
    ui::tooltip(u, "Save the mods that are on now into this profile");
    if (u.clicked) update = i;
    if (action_button(p, "Delete", true, false).clicked) remove = i;
    ImGui::PopID();
    ui::space(2);
  }
  if (config.profiles.empty()) ui::label("No profiles yet.", {Family::Proportional, 12.5f, p.text_muted});
  ui::space(8);
  {
    ui::Row row;
    ui::text_field(p, name_text, {.name = "Profile name", .hint = "Profile name", .width = 220});
    // The trimmed name is what counts: white space alone leaves the button disabled.
    const std::string name(qv::trim_whitespace(name_text));
    if (action_button(p, "Save the mods that are on", !name.empty(), false).clicked) {
      save_mod_profile(config.profiles, name, installed);
      // The saved set is by definition what is switched on now, so the new profile also becomes
      // the applied one.
      config.profile = name;
      name_text.clear();
      message = PageMessage{fmt::format("Saved the mods that are on as {}", name), Tone::Success};
    }
  }
  if (apply) {
    // Works on a copy, which does not depend on the config's list while the mods are being
    // switched.
    const ModProfile profile = config.profiles[*apply];
    listing.invalidate();
    // On success the result holds how many mods were switched. On failure config.profile keeps its
    // old value, though some mods may already have been switched, which is why the listing is
    // marked stale beforehand.
    if (auto changed = apply_mod_profile(profile, installed); !changed) {
      message = PageMessage{changed.error().text(), Tone::Error};
    } else {
      config.profile = profile.name;
      message = PageMessage{fmt::format("Applied {}: {} mods changed", profile.name, *changed), Tone::Success};
    }
  }
  if (update) {
    ModProfile& profile = config.profiles[*update];
    profile.enabled = enabled_mod_names(installed);
    message = PageMessage{fmt::format("Updated {}", profile.name), Tone::Success};
  }
  if (remove) {
    // Copied before the erase, because the comparison and the message still need it.
    const std::string name = config.profiles[*remove].name;
    config.profiles.erase(config.profiles.begin() + static_cast<std::ptrdiff_t>(*remove));
    // Otherwise the config would go on naming a profile that no longer exists, and a later one
    // with the same name would appear as applied.
    if (same_mod_name(config.profile, name)) config.profile.clear();
    message = PageMessage{fmt::format("Removed {}", name), Tone::Success};
  }
}

// --- Add a mod -------------------------------------------------------------------------

void add_mod_card(std::string_view heading, const Palette& p, ModsPageState& state, const fs::path& mods, bool busy,
                  PendingMessage& message, WidgetServices& services) {
  caption(p, heading);
  {
    ui::Row row;
    if (action_button(p, "From archive\u2026", !busy, false).clicked) {
      static constexpr std::string_view kArchives[] = {"zip", "7z", "rar", "tar", "gz"};
      if (auto picked = services.choose_file("Mod archive", kArchives)) {
        // An archive is unpacked on a worker: the slot goes into the job, and poll_install_job
        // collects the result in a later frame.
        InstallSlot slot;
        install_mod_thread(*picked, mods, slot);
        state.install_job = InstallJob{lossy(picked->filename()), std::move(slot)};
      }
    }
    if (action_button(p, "From folder\u2026", !busy, false).clicked) {
      if (auto picked = services.choose_folder("")) {
        const std::string label = lossy(*picked);
        state.listing.invalidate();
        // A folder is installed right here: the result comes back from the call, so no job is kept
        // and the frame lasts as long as the install.
        message = install_result_message(label, install_mod_from_path(*picked, mods, Info{}));
      }
    }
    if (action_button(p, "Open mods folder", true, false).clicked) open_created_folder(mods);
  }
  ui::space(6);
  mod_id_row(p, state, busy);
  if (state.install_job) {
    ui::Row row;
    spinner(16, p.accent);
    ui::label(fmt::format("Installing {}\u2026", state.install_job->label),
              {Family::Proportional, 13.0f, p.text_secondary, ui::Wrap::None});
  }
}

// Collects the worker's result, if there is one, and frees the job so that the install buttons
// work again.
void poll_install_job(ModsPageState& state, PendingMessage& message) {
  if (!state.install_job) return;
  auto got = state.install_job->slot.take();
  if (!got) return;
  // Made before the reset, because the label lives in the job.
  message = install_result_message(state.install_job->label, *got);
  state.install_job.reset();
  // Also done after a failure, so the list shows whatever the install did leave on disk.
  state.listing.invalidate();
}

}  // namespace

// Picks the most specific message first: failure, nothing usable found, a patch that needs a
// build, anything else that needs a build, then plain success. The order matters, since the
// general build case would also catch the patch-only one.
PageMessage install_result_message(std::string_view label, const qv::Result<InstallOutcome>& result) {
  if (!result) return {fmt::format("Could not install {}: {}", label, result.error().text()), Tone::Error};
  const InstallOutcome& o = *result;
  // A success without names means the install ran but had nothing to put in place, so it is shown
  // as a warning.
  if (o.names.empty())
    return {fmt::format("{} had an exefs folder, but no DLL, hook sites or supported patch file was found in it. "
                        "Nothing was installed.",
                        label),
            Tone::Warning};
  const std::string names = join(o.names, ", ");
  if (o.needs_build && o.patch_only)
    return {fmt::format("Installed {}. It is an ExeFS patch mod: press Build the game before playing. The patch is "
                        "applied to the launcher's uncompressed copy of main before recompilation, never to your game "
                        "dump.",
                        names),
            Tone::Warning};
  if (o.needs_build)
    return {fmt::format("Installed {}. It adds hook sites or ExeFS patches: press Build the game before playing, or "
                        "its code change cannot take effect.",
                        names),
            Tone::Warning};
  if (o.names.size() == 1) return {fmt::format("Installed {}", o.names.front()), Tone::Success};
  // With two or more names the archive held variants of one mod: three of them read "Installed
  // pack as 3 variants; only the first is switched on: A, B, C".
  return {fmt::format("Installed {} as {} variants; only the first is switched on: {}", label, o.names.size(), names),
          Tone::Success};
}

// Runs once a frame: polls the workers, takes one listing, draws the cards from it and shows at
// most one message. Without a mods folder only the header is drawn.
void mods_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Mods", kSubtitle);
  const auto mods = mods_folder();
  if (!mods) return;
  ModsPageState& state = app.mods_view;
  // Taken before the polls, so buttons stay disabled for the frame in which a worker's answer
  // arrives and become usable in the next one.
  const bool busy = state.install_job || state.feed_slot || state.details_slot;
  // A worker's end brings no input event; without this the result would wait until the user moved
  // the mouse.
  if (busy) gui::GuiContext::current().request_repaint(std::chrono::milliseconds(200));
  // One message for the whole frame, handed to the polls and the cards alike; a later one
  // overwrites an earlier one.
  PendingMessage message;
  poll_mod_feed(state, message);
  // Comes before the install poll: an answer with a single file starts a job here, which the next
  // poll can already look at.
  poll_mod_details(state, *mods, message);
  poll_install_job(state, message);

  ShellServices services(app);
  // Read when the mods folder changed: a switch or Remove in the Installed card shows from the next frame on.
  const ModListing& listing = state.listing.get(*mods);
  const std::span<const InstalledMod> installed = listing.installed;
  section_card(p, "Installed",
               [&](std::string_view h) { installed_mods_panel(h, p, *mods, listing, app, message, services); });
  if (const auto removed_folder = removed_mods_folder()) {
    // The signature function tells the cache whether the folder changed; the list itself is read
    // again only then.
    const auto removed = state.removed.get(*removed_folder, list_removed_mods, [](const fs::path& f) {
      return qv::platform::tree_signature(f, 2);  // the mods and their manifests
    });
    // No card at all while nothing has been removed.
    if (removed && !removed->empty())
      section_card(p, "Removed mods",
                   [&](std::string_view h) { removed_mods_card(h, p, *removed, *mods, state, message); });
  }
  const std::span<const ModConflict> conflicts = listing.conflicts;
  section_card(p, "Conflicts", [&](std::string_view h) { conflicts_card(h, p, conflicts, installed); });
  section_card(p, "Profiles", [&](std::string_view h) {
    profiles_card(h, p, app.config, state.profile_name_text, installed, message, state.listing);
  });
  section_card(p, "Add a mod", [&](std::string_view h) { add_mod_card(h, p, state, *mods, busy, message, services); });
  // The poll above may have filled this in the current frame, in which case the choice appears
  // right away.
  if (state.pending_files)
    section_card(p, fmt::format("Files of {}", state.pending_files->name),
                 [&](std::string_view h) { mod_files_card(h, p, state, *mods, busy); });
  section_card(p, "GameBanana",
               [&](std::string_view h) { mod_site_card(h, p, state, installed, busy, services); });
  // Shown last, once every poll and card had its chance to set it.
  if (message) show_toast(app, message->text, message->tone);
}

}  // namespace tarnwick
