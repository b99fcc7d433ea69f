/*
 * Finds the folder that holds the game engine, records the choice and builds the paths of the
 * game, the run folder and the shader tools from it. A search gathers candidate folders in order
 * of preference, drops those without game-build, takes the first with a built game and otherwise
 * the first left. The state shared between calls is engine.txt in the data folder: the search
 * reads it and may rewrite it, and a choice made by the user, or an accepted offer of a found
 * build, replaces it. Nothing is cached in memory, so each search goes to the disk again.
 */
#include "tarnwick/data/engine_folder.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/folder_listing.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSmallTextLimit = 64 * 1024;  // a path and a line feed

// The error_code overload turns a missing or unreadable path into false instead of an exception;
// is_file does the same. Both follow links.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A regular file itself: a link or junction in its place does not count.
bool is_plain_file(const fs::path& p) {
  auto folder = qv::platform::OpenFolder::open(p.parent_path());
  return folder && folder->regular_file_size(p.filename()).has_value();
}

// Starts with `folder` itself, then climbs: /a/b gives /a/b/engine/ravk-recomp,
// /a/engine/ravk-recomp and /engine/ravk-recomp, nearest first.
void add_ancestors(std::vector<fs::path>& out, fs::path folder) {
  for (;;) {
    out.push_back(folder / "engine" / "ravk-recomp");
    fs::path parent = folder.parent_path();
    // The root is its own parent and a relative path runs out into an empty one; without both
    // checks the loop would not end.
    if (parent.empty() || parent == folder) return;
    folder = std::move(parent);
  }
}

// `remembered` is engine.txt as read, untrimmed. It is a one-line file of ours
// that anyone may replace: a FIFO, a device or a huge file in its place reads
// as nothing instead of blocking or filling memory.
std::vector<fs::path> engine_candidates(const std::optional<fs::path>& data, std::optional<std::string>& remembered) {
  std::vector<fs::path> out;
  // The order of the pushes is the order of preference, because locate_engine takes the first
  // match.
  if (auto env = qv::platform::env_text("QV_ENGINE")) out.emplace_back(*env);
  if (data)
    if (auto text = qv::read_small_text_file(*data / "engine.txt", kSmallTextLimit)) remembered = std::move(*text);
  // Text that is not UTF-8 yields no candidate, yet `remembered` keeps it so that remember_engine
  // can still compare the raw bytes.
  if (remembered && qv::utf8_valid(*remembered)) out.emplace_back(std::string(qv::trim_whitespace(*remembered)));
  if (auto exe = exe_dir()) add_ancestors(out, *exe);
  return out;
}

// Compared with the file's bytes, not its trimmed text: a folder whose name
// ends in a blank or is no UTF-8 would read back as another, and every call
// (every frame of a page that asks) would write the file again.
void remember_engine(const fs::path& data, const fs::path& engine, const std::optional<std::string>& remembered) {
  const fs::path file = data / "engine.txt";
  const std::string text = engine.string();
  // The trimmed comparison lets a file edited by hand stand: "/opt/e" with a line feed after it
  // already names /opt/e and is not rewritten.
  if (remembered && (*remembered == text || (qv::utf8_valid(*remembered) && qv::trim_whitespace(*remembered) == text)))
    return;
  std::error_code ec;
  fs::path folder = file.parent_path();
  // With an empty `data` the file has no parent part, and create_directories needs a real name,
  // hence ".". An error here is dropped, like that of the write below.
  fs::create_directories(folder.empty() ? fs::path(".") : folder, ec);
  (void)qv::write_file_atomic(file, std::string_view(text));  // best effort
}

// Only joins names: nothing is created or looked up, so a path returned may not exist. Empty only
// when there is no data folder.
std::optional<fs::path> under_data(std::initializer_list<const char*> parts) {
  auto data = data_dir();
  if (!data) return std::nullopt;
  fs::path p = *data;
  for (const char* part : parts) p /= part;
  return p;
}

}  // namespace

// Not a pure query: it may write engine.txt through remember_engine. `remembered` carries the
// file's text from the gathering step to that comparison, which saves a second read.
std::optional<fs::path> locate_engine() {
  const auto data = data_dir();
  std::vector<fs::path> kept;
  std::optional<std::string> remembered;
  for (auto& c : engine_candidates(data, remembered))
    if (is_folder(c / "game-build")) kept.push_back(std::move(c));
  if (kept.empty()) return std::nullopt;
  // A build outranks position: if QV_ENGINE names an engine without ravk.exe and engine.txt names
  // one with it, the second is chosen. With no build at all, the first in order is.
  auto built = std::find_if(kept.begin(), kept.end(), [](const fs::path& e) { return is_file(built_game_exe_path(e)); });
  const fs::path chosen = built != kept.end() ? *built : kept.front();
  if (data) remember_engine(*data, chosen, remembered);
  return chosen;
}

// Does not search again to check that an engine is missing, so it fits only after locate_engine
// has returned nothing. QV_ENGINE is reported before engine.txt, the order in which they are
// tried.
std::string missing_engine_text() {
  constexpr std::string_view kHolds = "holds no engine (no game-build folder in it)";
  if (auto env = qv::platform::env_text("QV_ENGINE"); env && !env->empty())
    return fmt::format("the engine folder {} that QV_ENGINE names {}, and none is beside the launcher; point QV_ENGINE "
                       "at the engine/ravk-recomp folder itself",
                       *env, kHolds);
  std::optional<std::string> remembered;
  // The candidates are thrown away; the call is made for the text it leaves in `remembered`.
  const auto data = data_dir();
  (void)engine_candidates(data, remembered);
  if (remembered && qv::utf8_valid(*remembered) && !qv::trim_whitespace(*remembered).empty())
    return fmt::format("the engine folder {} that engine.txt remembers {}, and none is beside the launcher; choose it "
                       "again with \"Use another engine folder\u2026\" on Game Setup",
                       qv::trim_whitespace(*remembered), kHolds);
  return std::string(kNoEngineBeside);
}

fs::path built_game_exe_path(const fs::path& engine) {
  return engine / "game-build" / "ravk" / "build" / "release" / "ravk.exe";
}

// `windows_form` has to be relative: joining an absolute path with `/` would discard `engine`.
fs::path engine_path(const fs::path& engine, std::string_view windows_form) {
  return engine / qv::platform::native_relative(windows_form);
}
fs::path engine_tools_bin(const fs::path& engine) { return engine_path(engine, "tools\\bin"); }
fs::path engine_venv_dir(const fs::path& engine) { return engine_path(engine, "tools\\.venv"); }

std::optional<fs::path> play_dir() { return under_data({"play"}); }
std::optional<fs::path> controls_ini_path() { return under_data({"play", "controls.ini"}); }
std::optional<fs::path> game_log_path() { return under_data({"play", "ravk.log"}); }

// For reading, not for opening: replacement characters cannot be turned back into the original
// name.
std::string path_display(const fs::path& path) {
#if defined(_WIN32)
  return qv::wide_to_utf8(path.native());
#else
  return qv::utf8_lossy(path.native());
#endif
}

std::string slash_path_text(const fs::path& path) {
  std::string text = path_display(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Stricter than the search, since a link in place of ravk.exe or ravk.ini makes it false. It runs
// locate_engine, with that function's possible write.
bool game_is_built() {
  auto engine = locate_engine();
  auto data = data_dir();
  if (!engine || !data) return false;
  return is_plain_file(built_game_exe_path(*engine)) && is_plain_file(*data / "play" / "ravk.ini");
}

// Goes depth first, testing a folder before its children, so a match in root/a/x is returned
// before one in root/b although it lies deeper. An empty `names` matches `root` as soon as it
// opens. A folder that cannot be opened or listed counts as no match, and the search goes on with
// its siblings.
std::optional<fs::path> find_folder_with_files(const fs::path& root, const std::vector<std::string>& names,
                                               unsigned depth) {
  auto folder = qv::platform::OpenFolder::open(root);
  if (!folder) return std::nullopt;
  if (std::all_of(names.begin(), names.end(),
                  [&](const std::string& n) { return folder->regular_file_size(n).has_value(); }))
    return root;
  // Depth 0 tests `root` alone; each recursion passes one less, which also keeps the unsigned
  // count from wrapping.
  if (depth == 0) return std::nullopt;
  auto listed = qv::platform::list_folder(root, qv::platform::ListSizes::Skip);
  if (!listed) return std::nullopt;
  std::vector<fs::path> folders;
  for (const auto& e : *listed)  // links and junctions are listed as links and never entered
    if (e.kind == qv::platform::EntryKind::Folder) folders.push_back(root / e.name);
  // Sorted so that the result does not depend on the order in which the system lists entries.
  std::sort(folders.begin(), folders.end());
  for (const auto& f : folders)
    if (auto found = find_folder_with_files(f, names, depth - 1)) return found;
  return std::nullopt;
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

// Metadata readable, a folder, not a symbolic link.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_directory(st);
}

std::string path_text(const fs::path& p) { return qv::utf8_lossy(p.string()); }

}  // namespace

// The record is one candidate for the next locate_engine, not an order: QV_ENGINE is still tried
// first, and an engine with a built game still beats a recorded one without.
qv::Result<fs::path> set_engine_folder(const fs::path& chosen) {
  const auto data = data_dir();
  if (!data) return qv::fail("the settings folder is unavailable");
  const fs::path file = *data / "engine.txt";
  std::optional<fs::path> engine;
  // The folder itself is tried before the one nested in it, so picking either the engine or the
  // repository above it works. A game-build that is a symbolic link is not accepted here.
  for (fs::path candidate : {chosen, chosen / "engine" / "ravk-recomp"})
    if (is_real_folder(candidate / "game-build")) {
      engine = std::move(candidate);
      break;
    }
  if (!engine)
    return qv::fail("{} does not hold an engine (expected engine\\ravk-recomp with game-build)", path_text(chosen));
  std::error_code ec;
  // Comes after the engine check, so a refused choice leaves no new data folder behind. Unlike in
  // remember_engine, a failure is reported, because the user asked for this write.
  fs::create_directories(*data, ec);
  if (ec) return qv::fail("creating {}: {}", path_text(*data), ec.message());
  // A torn engine.txt would send every later search elsewhere.
  if (auto written = qv::write_file_atomic(file, std::string_view(path_text(*engine))); !written)
    return qv::fail("writing {}: {}", path_text(file), written.error().message());
  return *engine;
}

std::string age_text(std::optional<std::chrono::system_clock::time_point> when, std::chrono::system_clock::time_point now) {
  if (!when || *when > now) return {};
  // Division drops the remainder: 119 s gives "1 min ago" and 7199 s gives "1 h ago".
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *when).count();
  if (secs < 60) return "just now";
  if (secs < 3600) return fmt::format("{} min ago", secs / 60);
  if (secs < 86400) return fmt::format("{} h ago", secs / 3600);
  return fmt::format("{} days ago", secs / 86400);
}

std::string existing_build_text(const FoundBuild& build, std::chrono::system_clock::time_point now) {
  // An empty age drops the whole ", built ..." part, so the sentence still reads well when the
  // time is unknown or in the future.
  const std::string age = age_text(build.built_at, now);
  return fmt::format(
      "{} already has the game built{}. Use it instead of compiling the engine again here? Your saves, settings and "
      "game data are not moved.",
      build.location, age.empty() ? std::string() : ", built " + age);
}

// `use` wins if both flags are set, since that branch returns either way. With neither set,
// nothing changes.
std::optional<Notice> answer_found_build(std::optional<FoundBuild>& found, FoundBuildAnswer answer,
                                         std::vector<std::string>& dismissed) {
  if (!found) return std::nullopt;
  if (answer.use) {
    auto engine = set_engine_folder(found->engine);
    if (!engine) return Notice{engine.error().text(), Tone::Error};
    found.reset();
    return Notice{fmt::format("Using the build in {}", path_text(*engine)), Tone::Success};
  }
  if (answer.not_now) {
    // The text is taken before reset() destroys the path it comes from.
    std::string text = path_text(found->engine);
    if (std::find(dismissed.begin(), dismissed.end(), text) == dismissed.end()) dismissed.push_back(std::move(text));
    found.reset();
  }
  return std::nullopt;
}

// Looks at the disk, unlike built_translator_path, which returns its path whether or not the file
// exists.
std::optional<fs::path> prebuilt_translator_path(const fs::path& engine) {
  fs::path p = engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe");
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

fs::path built_translator_path(const fs::path& engine) {
  return engine_path(engine, "tools\\shaders\\build\\bin\\Release\\net10.0\\spirv_harness.dll");
}
fs::path translator_checkout_dir(const fs::path& engine) { return engine_path(engine, "work\\refs\\marrowfen"); }
fs::path translator_partial_dir(const fs::path& engine) {
  return engine_path(engine, "work\\refs\\marrowfen.partial");
}
fs::path shader_corpus_dir(const fs::path& engine) { return engine_path(engine, "work\\shaders\\corpus"); }
fs::path shader_spirv_dir(const fs::path& engine) { return engine_path(engine, "work\\shaders\\spirv"); }

}  // namespace tarnwick
