/*
 * Draws the Cheats page and carries what is switched on there to the live cheat thread, whether or
 * not the page is open. A folder read fills CheatsState with code files, tables and the map of
 * enabled names; the cards and panels change that state, and publish_cheats swaps lists built from
 * it into LiveCheats under its mutex. Both cheats_page and keep_cheats_applied run in a fixed
 * order: take the folder read, get the live thread, follow the game's identity, do the table work,
 * publish. Identity comes before publishing so that addresses found in an ended game are dropped
 * first.
 */
#include "tarnwick/pages/cheats.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/json_writer.h"
#include "qv-core/utf8.h"
#include "qv-platform/folder_listing.h"
#include "tarnwick/cheats/cheat_table.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/pages/cheat_panels.h"
#include "tarnwick/pages/cheat_table_panel.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/collapsing.h"
#include "tarnwick/widgets/text_area.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// u8string gives char8_t units, which std::string does not accept directly, so they are copied one
// by one; the result is UTF-8 whatever the system's locale.
std::string utf8_file_name(const fs::path& path) {
  const std::u8string name = path.filename().u8string();
  return std::string(name.begin(), name.end());
}

// ---------------------------------------------------------------- the cards

// Whether a row `pitch` high (0: not measured yet) at the cursor lies wholly
// outside the visible part of the window.
bool row_out_of_sight(float pitch) {
  // An unmeasured row counts as in sight, so it gets drawn and measured. A row partly in view
  // counts too: with a visible part from 100 to 500 and a pitch of 30, a row at 60 ends at 90 and
  // is out, one at 80 ends at 110 and is drawn.
  if (pitch <= 0) return false;
  const float top = ImGui::GetCursorScreenPos().y;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  return top + pitch < dl->GetClipRectMin().y || top > dl->GetClipRectMax().y;
}

// The space of a row left undrawn.
void keep_row_space(float pitch) { ImGui::Dummy(ImVec2(1, std::max(pitch - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

// A code row kept out of sight still stands in the access tree, where it
// would be drawn: a switch keeps its state and its id, so a request for it
// draws the row in the frame that takes the request.
ImGuiID code_switch_id(const CheatCode& code) {
  // GetID hashes the text together with the current ID stack, so this must be called inside the
  // PushID of both the file and the row. That also keeps codes with the same name apart.
  fmt::memory_buffer id;
  fmt::format_to(std::back_inserter(id), "switch-{}", code.name);
  return ImGui::GetID(id.data(), id.data() + id.size());
}

// Stands in for a drawn row in the access tree. A master code is a plain label with no id or
// action, as it cannot be switched by itself; for the others the state is looked up by name, so
// two codes of one name in a file show the same state.
void hidden_code_node(const CheatCode& code, const std::vector<std::string>& enabled, ImGuiID id, ImVec2 at,
                      float pitch) {
  gui::AccessNode n;
  n.name = code.name;
  n.rect = {at.x, at.y, ui::avail_right(), at.y + pitch};
  if (code.master) {
    n.role = gui::Role::Label;
  } else {
    const bool on = std::find(enabled.begin(), enabled.end(), code.name) != enabled.end();
    n.role = gui::Role::Switch;
    n.value = on ? "on" : "off";
    n.selected = on;
    n.id = id;
    n.action = gui::Action::Toggle;
  }
  gui::GuiContext::current().tree().add(std::move(n));
}

void atmosphere_card(CheatsState& s, const Palette& p, const fs::path& folder, bool& changed, ToastRequest& toast,
                     WidgetServices& services) {
  if (s.cheat_files.empty()) {
    ui::label("No cheat files yet. Add codes below or import a .txt from a cheats folder.",
              {ui::Family::Proportional, 13.0f, p.text_muted});
  }
  // Both start at 0 in each call, so the first row of each kind is drawn in every frame, even out
  // of sight, and a change of text size is picked up at once.
  float master_pitch = 0, switch_pitch = 0;  // measured on the first row of each kind
  const gui::AccessTree& tree = gui::GuiContext::current().tree();
  for (const CheatFile& file : s.cheat_files) {
    ui::label(file.name, {ui::Family::Semibold, 14.0f, p.text});
    if (file.error) status_row(p, Tone::Error, "Could not read it", *file.error);
    // Every listed file gets a member, so enabled.json names them all.
    std::vector<std::string>& enabled = s.enabled_cheats[file.name];
    // The file name and then the row index scope the ids; without them, equal code names in two
    // files would collide.
    ImGui::PushID(file.name.c_str());
    for (size_t i = 0; i < file.codes.size(); ++i) {
      // Hundreds of codes: a row out of sight keeps its place and is not drawn.
      float& pitch = file.codes[i].master ? master_pitch : switch_pitch;
      ImGui::PushID(static_cast<int>(i));
      const ImVec2 at = ImGui::GetCursorScreenPos();
      if (row_out_of_sight(pitch)) {
        const ImGuiID id = file.codes[i].master ? 0 : code_switch_id(file.codes[i]);
        // Id 0 marks a master code, which nothing can request, so out of sight it is skipped
        // outright. A switch with a request waiting falls through to the real drawing, which has
        // to happen for the request to take effect.
        if (id == 0 || !tree.requested(id)) {
          hidden_code_node(file.codes[i], enabled, id, at, pitch);
          // The pitch runs from cursor to cursor and so includes the item spacing, which Dummy
          // adds again by itself. With a pitch of 30 and a spacing of 4 the dummy is 26 high and
          // the cursor still moves 30.
          keep_row_space(pitch);
          // The row's id must be popped on this path as well, or the ID stack would grow with each
          // skipped row.
          ImGui::PopID();
          continue;
        }
      }
      const float top = at.y;
      code_switch_row(file.codes[i], p, enabled, changed);
      ImGui::PopID();
      // Written through the reference into master_pitch or switch_pitch, so the height carries
      // over to the following rows and files.
      pitch = ImGui::GetCursorScreenPos().y - top;
    }
    cheat_file_row(p, file);
    ImGui::PopID();
    ui::space(6);
  }
  ui::space(6);
  ui::line(ui::painter(), ImGui::GetCursorScreenPos(), ImVec2(ui::avail_right(), ImGui::GetCursorScreenPos().y), 1.0f,
           p.border);
  ui::space(6);
  ui::label("Add codes", {ui::Family::Semibold, 14.0f, p.text});
  ui::label("Paste codes as they are shared for Atmosphere: a [Name] line, then the code's hex words. Several codes "
            "can go in one paste.",
            {ui::Family::Proportional, 12.5f, p.text_muted});
  file_name_row(p, s.cheat_file_name);
  ui::text_area(p, s.cheat_paste,
                {.name = "Codes to add", .hint = "[Max gold]\n04100000 01234567 0098967F", .rows = 6, .monospace = true});
  add_codes_actions(s.cheats_loaded, s.cheat_file_name, s.cheat_paste, p, folder, toast, services);
  ui::label("Codes that patch the game's instructions do nothing here (the code is compiled ahead of time); codes "
            "that change data, follow pointers or test buttons work. Button tests read the first controller.",
            {ui::Family::Proportional, 12.5f, p.text_muted});
}

void cheat_engine_card(CheatsState& s, const Palette& p, const fs::path& folder, const GameProcessRef& game,
                       ToastRequest& toast, WidgetServices& services) {
  load_table_row(p, toast, folder, s.cheats_loaded, services);
  ui::label("Switch on a script entry to find its pattern in the game's memory; the values below it then show live. "
            "Type a value and press Enter to write it, or tick Freeze to hold it.",
            {ui::Family::Proportional, 12.5f, p.text_muted});
  for (size_t i = 0; i < s.ce_tables.size(); ++i) {
    LoadedTable& table = s.ce_tables[i];
    // The identity is the table's position, not its title, so two tables with the same title open
    // and close separately.
    ui::collapsing_section(p, table.title,
                           {.identity = ui::pair_identity("table", std::to_string(i)),
                            .default_open = true,
                            .header = {ui::Family::Semibold, 14.0f, p.text}},
                           [&] { table_panel(table, p, game, toast, s.cheats_loaded); });
  }
}

}  // namespace

// ---------------------------------------------------------------- loading the folder

std::string cheat_file_extension(const fs::path& path) {
  // Gives the lower-case extension without its dot, or an empty string: "Gold.TXT" gives "txt",
  // ".ct" gives nothing as its dot comes first, and "x.CT.removed" gives "removed", which is why a
  // table moved aside is no longer loaded.
  const std::string name = utf8_file_name(path);
  const size_t dot = name.rfind('.');
  // The name ".." needs its own test, since its last dot is at index 1 and would pass the other
  // two.
  if (name == ".." || dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  if (!qv::utf8_valid(extension)) return {};
  // Only A to Z are changed, by hand, so the bytes of multi-byte UTF-8 characters stay as they are
  // and the locale plays no part.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return extension;
}

namespace {

// Counts parents and descendants alike: one entry with two children counts as 3. The folder's
// entry limit is measured with this.
uint64_t count_entries(const std::vector<CeEntry>& entries) {
  uint64_t n = entries.size();
  for (const CeEntry& e : entries) n += count_entries(e.children);
  return n;
}

}  // namespace

// Touches no CheatsState, which lets keep_cheats_folder_read run it in the background. It does not
// fail as a whole: a folder that cannot be listed gives no files, and a file that cannot be used
// leaves a line in `skipped` or an error on its CheatFile.
CheatsFolderRead read_cheats_folder(const fs::path& folder) {
  CheatsFolderRead read;
  read.enabled_cheats = load_enabled_cheats(folder);
  std::vector<fs::path> paths;
  // Sizes are left out of the listing because only the .ct and .txt files need one, taken further
  // down.
  if (auto entries = qv::platform::list_folder(folder, qv::platform::ListSizes::Skip))
    for (const auto& e : *entries) paths.push_back(folder / e.name);
  // Ordinal order of the full paths: upper case before lower case.
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  uint64_t bytes_read = 0, entries_read = 0;
  // The folder may itself be a link (a data folder kept elsewhere); what lies in it must stay in it.
  const fs::path root = resolved_path(folder);
  for (const fs::path& listed : paths) {
    const std::string extension = cheat_file_extension(listed);
    // Other files, enabled.json among them, are passed over without a line in `skipped`.
    if (extension != "ct" && extension != "txt") continue;
    const std::string name = utf8_file_name(listed);
    const auto skip = [&](std::string why) { read.skipped.push_back(fmt::format("{}: {}", name, why)); };
    // A link is read only where it leads to inside the folder; `path` is that place.
    const fs::path path = resolved_path(listed);
    // The second test turns down a link that leads back to the cheats folder itself.
    if (!path_within(path, root) || same_path(path, root)) {
      skip("a link out of the cheats folder, not followed");
      continue;
    }
    // Reaching the limit exactly is allowed. A file turned down adds nothing to the total, so a
    // smaller one later in the order can still be read.
    const auto past_total = [&](uint64_t size) {
      if (bytes_read + size <= kCheatFolderByteLimit) return false;
      skip(fmt::format("the cheat files together pass {} MiB; this one is not read", kCheatFolderByteLimit >> 20));
      return true;
    };
    std::error_code ec;
    // Checks the total before reading, to spare the read. A file whose size cannot be taken, or
    // that is over the limit for one file, goes on to read_small_file, whose error then becomes
    // the reason shown.
    if (const uint64_t size = fs::file_size(path, ec); !ec && size <= kCheatFileLimit && past_total(size)) continue;
    auto bytes = qv::read_small_file(path, kCheatFileLimit);
    if (!bytes) {
      skip(bytes.error().message());
      continue;
    }
    if (past_total(bytes->size())) continue;  // it grew since its size was taken
    // Counted as soon as the file is read, so one that later fails to parse or passes the entry
    // limit still uses up its share of bytes.
    bytes_read += bytes->size();
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // One entry total is shared by tables and code files, so what is left for a file depends on
    // those sorted before it.
    const auto too_many = [&](uint64_t more) {
      if (entries_read + more <= kCheatFolderEntryLimit) return false;
      skip(fmt::format("the cheat files together pass {} entries; this one is not read", kCheatFolderEntryLimit));
      return true;
    };
    if (extension == "ct") {
      auto table = import_cheat_table(name, text);
      if (auto* t = std::get_if<CeTable>(&table)) {
        // Has to be counted before the entries are moved out of `t` below.
        const uint64_t n = count_entries(t->entries);
        if (too_many(n)) continue;
        entries_read += n;
        read.ce_tables.push_back({std::move(t->title), std::move(t->entries), listed});
      } else {
        skip(std::get<std::string>(table));
      }
      continue;
    }
    CheatFile file;
    file.name = name;
    // Keeps the path as listed in the folder, not the place a link leads to.
    file.path = listed;
    auto codes = parse_cheat_codes(text);
    if (auto* c = std::get_if<std::vector<CheatCode>>(&codes)) {
      if (too_many(c->size())) continue;
      entries_read += c->size();
      file.codes = std::move(*c);
    } else {
      // A code file that does not parse is still listed, without codes, and its card shows this
      // error; a table that does not parse goes to `skipped` instead.
      file.error = std::get<std::string>(codes);
    }
    read.cheat_files.push_back(std::move(file));
  }
  return read;
}

// Replaces the state rather than merging into it. Each LoadedTable is built anew, so freezes,
// found scripts and running searches of the earlier tables do not survive a reload. The read is
// const and may be shared, hence the copies.
void take_cheats_folder(CheatsState& state, const CheatsFolderRead& read) {
  state.cheat_files = read.cheat_files;
  state.ce_tables.clear();
  for (const CheatsFolderRead::Table& t : read.ce_tables) {
    LoadedTable& loaded = state.ce_tables.emplace_back();
    loaded.title = t.title;
    loaded.entries = t.entries;
    loaded.path = t.path;
  }
  state.enabled_cheats = read.enabled_cheats;
  state.skipped_cheat_files = read.skipped;
}

// Reads in the calling thread and returns when done; keep_cheats_folder_read is the variant for
// use in every frame.
void load_cheats_folder(CheatsState& state, const fs::path& folder) {
  take_cheats_folder(state, read_cheats_folder(folder));
}

// Called every frame. While cheats_loaded is false it requests a read, so clearing that flag is
// how a changed folder gets read again; the old state stays in use until the new result is in.
void keep_cheats_folder_read(CheatsState& state, const fs::path& folder) {
  if (!state.cheats_loaded) {
    // The folder is captured by value because the read can outlive this call.
    state.folder_read.request(
        [folder] { return std::make_shared<const CheatsFolderRead>(read_cheats_folder(folder)); });
    state.cheats_loaded = true;
    state.folder_read_awaited = true;
  }
  // The awaited flag lets each result be taken once. Without it every frame would rebuild the
  // tables from the latest read and lose their freezes and searches.
  if (state.folder_read_awaited && !state.folder_read.pending()) {
    if (const auto read = state.folder_read.latest()) take_cheats_folder(state, *read);
    state.folder_read_awaited = false;
  }
}

// ---------------------------------------------------------------- enabled.json

std::string enabled_json_text(const EnabledCheats& enabled) {
  // One object with a list of names per file; a file with nothing switched on keeps its key with
  // an empty list.
  qv::json::Writer w(qv::json::Layout::indented);
  w.begin_object();
  for (const auto& [file, names] : enabled) {
    w.key(file);
    qv::json::write_string_list_pretty(w, names);
  }
  w.end_object();
  return w.text();
}

qv::Result<void> write_enabled_cheats(const fs::path& folder, const EnabledCheats& enabled) {
  // This error code is not looked at: the write below decides the result.
  std::error_code ec;
  fs::create_directories(folder, ec);
  return qv::write_file_atomic(folder / "enabled.json", std::string_view(enabled_json_text(enabled)));
}

// ---------------------------------------------------------------- publishing

std::vector<CheatCode> published_codes(const std::vector<CheatFile>& files, const EnabledCheats& enabled) {
  // For each file, master codes go first, then the switched-on ones in file order, not in the
  // order they were switched. A file with master M and codes A and B, with only B on, gives M, B.
  std::vector<CheatCode> codes;
  if (enabled.empty()) return codes;
  for (const CheatFile& file : files) {
    const auto found = enabled.find(file.name);
    // With nothing on in a file, its master codes stay out too. The lookup uses find, so it adds
    // no key.
    if (found == enabled.end() || found->second.empty()) continue;
    for (const CheatCode& code : file.codes)
      if (code.master) codes.push_back(code);
    for (const CheatCode& code : file.codes)
      if (!code.master && std::find(found->second.begin(), found->second.end(), code.name) != found->second.end())
        codes.push_back(code);
  }
  return codes;
}

// Values waiting in frozen_to_restore are not included, as they have bytes but no address in the
// current game yet.
std::vector<FreezeWrite> published_freezes(const std::vector<LoadedTable>& tables) {
  std::vector<FreezeWrite> freezes;
  for (const LoadedTable& table : tables)
    for (const auto& [id, freeze] : table.frozen_values) freezes.push_back(freeze);
  return freezes;
}

// ---------------------------------------------------------------- the live thread and the game

namespace {

// Sleep, loop test and worker all use the token of live_owner, the one stop_live_cheats stops. The
// lambdas hold copies of it because they live on after this function returns.
qv::Result<std::shared_ptr<LiveCheats>> start_stoppable_thread(CheatsState& s) {
  const qv::platform::StopToken& stop = s.live_owner.token();
  LiveCheatsEnv env;
  env.sleep = [stop](std::chrono::milliseconds d) { (void)stop.sleep_for(d); };
  env.keep_running = [stop] { return !stop.stop_requested(); };
  const ThreadStarter starter = [stop](std::string name, size_t stack, std::function<void()> body) {
    return qv::platform::start_worker(std::move(name), stack, stop,
                                      [body = std::move(body)](const qv::platform::StopToken&) { body(); });
  };
  return start_cheat_thread(starter, std::move(env));
}

}  // namespace

// Requests the stop first and then waits for a second at most, ignoring whether the worker
// finished in time. live_cheats stays set, so ensure_live_cheats will not start another thread
// afterwards.
void stop_live_cheats(CheatsState& state) {
  const qv::platform::StopToken& stop = state.live_owner.token();
  stop.request_stop();
  (void)stop.wait_workers_done(std::chrono::seconds(1));
}

// Starts the thread on first use and returns the same object from then on. The pointer is owned by
// the state; it is null when the start failed.
LiveCheats* ensure_live_cheats(LauncherApp& app) {
  CheatsState& s = app.cheats_view;
  if (s.live_cheats) return s.live_cheats.get();
  // A failed start is told once a visit: the page and the panel both ask in
  // one frame, and every frame of the visit asks again.
  const int frame = ImGui::GetFrameCount();
  // Each ask moves the mark along: after a failure in frame 100, asks in 100 and 101 return null
  // quietly. If the next ask comes in frame 150, the gap is 49 and the start is tried again.
  if (s.live_start_failed_frame && frame - *s.live_start_failed_frame <= 1) {
    s.live_start_failed_frame = frame;
    return nullptr;
  }
  // A start_live set on the state takes the place of the real thread start.
  auto started = s.start_live ? s.start_live() : start_stoppable_thread(s);
  if (!started) {
    s.live_start_failed_frame = frame;
    show_toast(app, started.error().text(), Tone::Error);
    return nullptr;
  }
  s.live_start_failed_frame.reset();
  s.live_cheats = std::move(*started);
  return s.live_cheats.get();
}

// Detects a game restart by its serial. With no game running nothing is cleared and the last
// serial is kept, so going from serial 4 through no game to serial 5 counts as a change; the first
// game seen does not.
void follow_game_identity(CheatsState& state, const GameProcess* game) {
  if (!game) return;
  const bool changed = state.game_serial && *state.game_serial != game->serial();
  state.game_serial = game->serial();
  if (!changed) return;
  // The found units and their switches carry over: every write first checks
  // that a unit record is still there. A search of the old game is dropped.
  state.unit_finder.reset();
  // A table's addresses are found anew: its found scripts are searched again
  // in the new game, and the values held are held again where they land.
  for (LoadedTable& table : state.ce_tables) {
    // Only the bytes are kept, since the address belonged to the old process. They replace an
    // older value waiting under the same id, while other values still waiting from an earlier
    // restart stay.
    for (auto& [id, freeze] : table.frozen_values) table.frozen_to_restore.insert_or_assign(id, std::move(freeze.bytes));
    // Finished and still running searches both go on the list to resume, and this must happen
    // before the clears below empty their sources.
    for (const std::string& id : table.found_scripts) table.searches_to_resume.insert(id);
    for (const auto& [id, search] : table.pending_searches) table.searches_to_resume.insert(id);
    table.symbols.clear();
    table.found_scripts.clear();
    table.pending_searches.clear();
    table.resumed_searches.clear();
    table.frozen_values.clear();
    table.status_texts.clear();
  }
  // What was published for the old game goes too: the in-game menu's units
  // tab publishes units alone, so old freezes would otherwise stay.
  if (state.live_cheats) {
    // Clearing at once under the lock keeps the thread from going on with old addresses until the
    // next publish. The published codes are left in place.
    std::lock_guard lock(state.live_cheats->mutex);
    state.live_cheats->freezes.clear();
    state.live_cheats->unit_cheats.clear();
  }
}

// ---------------------------------------------------------------- applied without the page

bool any_cheat_on(const CheatsState& s) {
  // A file's key stays in the map when its last code is switched off, so the names have to be
  // looked at, not the map's size.
  for (const auto& [file, names] : s.enabled_cheats)
    if (!names.empty()) return true;
  for (const auto& [unit, on] : s.unit_switches)
    if (on.infinite_hp || on.quick_level_up || on.max_stats) return true;
  // Right after a restart frozen_values is empty although its values will be held again, so what
  // waits to be restored or searched counts as on too.
  return std::ranges::any_of(s.ce_tables, [](const LoadedTable& t) {
    return !t.frozen_values.empty() || !t.frozen_to_restore.empty() || !t.searches_to_resume.empty();
  });
}

// Builds the lists before taking the lock, which then covers only three swaps. The old lists are
// freed after the lock is released, because the lock is declared last and so destroyed first; keep
// that order.
void publish_cheats(const CheatsState& s, LiveCheats& live) {
  std::vector<CheatCode> codes = published_codes(s.cheat_files, s.enabled_cheats);
  std::vector<FreezeWrite> freezes = published_freezes(s.ce_tables);
  std::vector<UnitCheat> units = unit_cheat_list(s.found_units, s.unit_switches);
  std::lock_guard lock(live.mutex);
  live.codes.swap(codes);
  live.freezes.swap(freezes);
  live.unit_cheats.swap(units);
}

// Does the page's work without drawing it. Once a thread exists it keeps publishing even with
// nothing on, so that switching the last cheat off reaches the thread as empty lists.
void keep_cheats_applied(LauncherApp& app) {
  const auto folder = cheats_folder();
  if (!folder) return;
  CheatsState& s = app.cheats_view;
  keep_cheats_folder_read(s, *folder);
  // Nothing switched on and no thread yet: none is started for nothing.
  if (!s.live_cheats && !any_cheat_on(s)) return;
  LiveCheats* live = ensure_live_cheats(app);
  if (!live) return;
  const GameProcessRef game = game_process_alive();
  follow_game_identity(s, game.get());
  // Runs after the identity check, which fills the lists to resume, and before publishing, so a
  // value regained here goes out in the same frame.
  for (LoadedTable& table : s.ce_tables) resume_table_searches(table, game);
  publish_cheats(s, *live);
}

// Empties the name lists but keeps the file keys, and leaves found scripts alone, so table
// addresses still evaluate and their values can still be shown.
void stop_all_cheats(CheatsState& s, const fs::path& folder) {
  bool codes = false;
  for (auto& [file, names] : s.enabled_cheats) {
    // Noted before the clear, so enabled.json is rewritten only if some code was on.
    codes = codes || !names.empty();
    names.clear();
  }
  if (codes) (void)write_enabled_cheats(folder, s.enabled_cheats);
  s.unit_switches.clear();
  for (LoadedTable& table : s.ce_tables) {
    table.frozen_values.clear();
    // Without this, a search finishing later would hold the old values again.
    table.frozen_to_restore.clear();
  }
  // Publishes at once instead of waiting for the end of the frame, so the thread gets the empty
  // lists right away.
  if (s.live_cheats) publish_cheats(s, *s.live_cheats);
}

// ---------------------------------------------------------------- the page

void cheats_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Cheats",
              "Quick per-unit cheats, Atmosphere cheat codes and Cheat Engine tables, applied to the game while it "
              "runs.");
  const auto folder = cheats_folder();
  // Without a cheats folder only the page header is drawn.
  if (!folder) return;
  CheatsState& s = app.cheats_view;
  keep_cheats_folder_read(s, *folder);
  LiveCheats* live = ensure_live_cheats(app);
  const GameProcessRef game = game_process_alive();
  follow_game_identity(s, game.get());
  // The live table values refresh while the game runs; without one, a look a
  // second finds a game started (the strip clock's frame, no frame of its own).
  gui::GuiContext::current().request_repaint(game ? std::chrono::milliseconds(300) : std::chrono::milliseconds(1000));

  if (game)
    status_row(p, Tone::Success, "Game running",
               fmt::format("Attached to {} (process {}). Switched-on codes are applied about 60 times a second.",
                           "ravk.exe", game->pid()));
  else
    status_row(p, Tone::Plain, "Game not running",
               "Switch codes on here; they apply as soon as the game starts. Table values show while it runs.");
  if (!s.skipped_cheat_files.empty())
    status_row(p, Tone::Warning,
               fmt::format("{} {} not read", s.skipped_cheat_files.size(),
                           s.skipped_cheat_files.size() == 1 ? "file" : "files"),
               fmt::format("{}", fmt::join(s.skipped_cheat_files, "\n")));
  {
    ui::Row row(false);
    const bool on = any_cheat_on(s);
    const ui::Response stop = action_button(p, "Stop all cheats", on, false);
    ui::tooltip(stop, on ? "Switches every code off, every unit cheat off and lets go of every frozen value"
                         : "No code, unit cheat or frozen value is on");
    if (stop.clicked && on) {
      stop_all_cheats(s, *folder);
      show_toast(app, "All cheats are off", Tone::Success);
    }
  }
  ui::space(8);
  unit_cheats_panel(app, p);

  ShellServices services(app);
  // The cards only note a switch change and a message here; saving and showing them is left until
  // the cards are drawn.
  bool changed = false;
  ToastRequest toast;
  section_card(p, "Cheat codes (Atmosphere format)", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    atmosphere_card(s, p, *folder, changed, toast, services);
  });
  if (changed) (void)write_enabled_cheats(*folder, s.enabled_cheats);  // kept in memory and written at the next change
  section_card(p, "Cheat Engine tables", [&](std::string_view heading) {
    section_caption(p.accent, heading);
    ui::space(8);
    cheat_engine_card(s, p, *folder, game, toast, services);
  });

  // Comes after the panel and cards, so a switch changed in this frame reaches the thread in this
  // frame.
  if (live) publish_cheats(s, *live);
  if (toast) show_toast(app, toast->first, toast->second);
}

}  // namespace tarnwick
