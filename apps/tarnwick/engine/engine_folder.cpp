/*
 * Finds the engine folder and derives the paths of the built game and the play folder from it.
 * locate_engine lists candidates in order of preference, drops those without a game-build folder,
 * and takes the first with a built executable, else the first left. Its choice goes into
 * engine.txt, which the next call reads back as its second source, so a lookup also writes.
 * Filesystem queries here take an error code, so a missing or unreadable path counts as a no and
 * does not throw.
 */
#include "tarnwick/engine/engine_folder.h"

#include <algorithm>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/data_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSmallTextLimit = 64 * 1024;  // a path and a line feed

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A one-line file of ours that anyone may replace: a FIFO, a device or a huge
// file in its place reads as nothing instead of blocking or filling memory.
std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = qv::read_small_text_file(p, kSmallTextLimit);
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;
  return std::string(qv::trim_whitespace(*text));
}

// Works from `folder` up to the root, nearest first: /opt/app gives /opt/app/engine/ravk-recomp,
// then /opt/engine/ravk-recomp, then /engine/ravk-recomp. A root is its own parent and a relative
// path ends in an empty one; the loop needs both tests to stop.
void add_ancestors(std::vector<fs::path>& out, fs::path folder) {
  for (;;) {
    out.push_back(folder / "engine" / "ravk-recomp");
    fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return;
    folder = std::move(parent);
  }
}

// The order of the pushes is the order of preference, since locate_engine takes the first match.
// Nothing is checked for existence here.
std::vector<fs::path> engine_candidates(const std::optional<fs::path>& data) {
  std::vector<fs::path> out;
  if (auto env = qv::platform::env_text("QV_ENGINE")) out.emplace_back(*env);
  if (data)
    if (auto named = read_trimmed(*data / "engine.txt")) out.emplace_back(*named);
  if (auto exe = exe_dir()) add_ancestors(out, *exe);
  return out;
}

void remember_engine(const fs::path& data, const fs::path& engine) {
  const fs::path file = data / "engine.txt";
  const std::string text = engine.string();
  // locate_engine comes here on every success, so an unchanged choice must not cost a write. A
  // file that is missing, too large or not UTF-8 reads as none and is replaced.
  if (read_trimmed(file) == text) return;
  std::error_code ec;
  fs::path folder = file.parent_path();
  fs::create_directories(folder.empty() ? fs::path(".") : folder, ec);
  (void)qv::write_file_atomic(file, std::string_view(text));  // best effort
}

// Only joins the parts; nothing is created or checked, so a result does not mean that the file
// exists. None comes back only when there is no data folder.
std::optional<fs::path> under_data(std::initializer_list<const char*> parts) {
  auto data = data_dir();
  if (!data) return std::nullopt;
  fs::path p = *data;
  for (const char* part : parts) p /= part;
  return p;
}

}  // namespace

std::optional<fs::path> locate_engine() {
  const auto data = data_dir();
  std::vector<fs::path> kept;
  for (auto& c : engine_candidates(data))
    if (is_folder(c / "game-build")) kept.push_back(std::move(c));
  if (kept.empty()) return std::nullopt;
  // With A unbuilt and B built, B is chosen even if QV_ENGINE named A, and B is what engine.txt
  // then holds. A is taken only when no kept candidate has a built game.
  auto built = std::find_if(kept.begin(), kept.end(), [](const fs::path& e) { return is_file(built_game_exe_path(e)); });
  const fs::path chosen = built != kept.end() ? *built : kept.front();
  if (data) remember_engine(*data, chosen);
  return chosen;
}

fs::path built_game_exe_path(const fs::path& engine) {
  return engine / "game-build" / "ravk" / "build" / "release" / "ravk.exe";
}

fs::path engine_path(const fs::path& engine, std::string_view windows_form) {
  return engine / qv::platform::native_relative(windows_form);
}
fs::path engine_tools_bin(const fs::path& engine) { return engine_path(engine, "tools\\bin"); }
fs::path engine_venv_dir(const fs::path& engine) { return engine_path(engine, "tools\\.venv"); }

std::optional<fs::path> play_dir() { return under_data({"play"}); }
std::optional<fs::path> controls_ini_path() { return under_data({"play", "controls.ini"}); }
std::optional<fs::path> game_log_path() { return under_data({"play", "ravk.log"}); }

// Goes through locate_engine, so even this yes-or-no question may rewrite engine.txt.
bool game_is_built() {
  auto engine = locate_engine();
  auto data = data_dir();
  if (!engine || !data) return false;
  return is_file(built_game_exe_path(*engine)) && is_file(*data / "play" / "ravk.ini");
}

// Depth-first, parents before children: a match deep under "a" wins over one directly in "b".
// Depth 0 tests `root` alone, and an empty `names` matches `root` at once.
std::optional<fs::path> find_folder_with_files(const fs::path& root, const std::vector<std::string>& names,
                                               unsigned depth) {
  if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return is_file(root / n); })) return root;
  if (depth == 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return std::nullopt;
  std::vector<fs::path> folders;
  for (; it != end; it.increment(ec)) {
    // A listing that fails midway still searches the folders gathered so far. The entry's own
    // type_ec keeps one unreadable entry from ending the whole listing.
    if (ec) break;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || type_ec) continue;  // links and junctions are never entered
    if (it->is_directory(type_ec) && !type_ec) folders.push_back(it->path());
  }
  // Directory order is unspecified, so without the sort the same tree could give different results
  // on different machines.
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().u8string() < b.filename().u8string(); });
  for (const auto& f : folders)
    if (auto found = find_folder_with_files(f, names, depth - 1)) return found;
  return std::nullopt;
}

}  // namespace tarnwick

namespace tarnwick {

qv::Result<std::filesystem::path> set_engine_folder(const std::filesystem::path&) {
  return qv::fail("the settings folder is unavailable");
}
std::string age_text(std::optional<std::chrono::system_clock::time_point>, std::chrono::system_clock::time_point) {
  return {};
}
std::string existing_build_text(const FoundBuild&, std::chrono::system_clock::time_point) { return {}; }
std::optional<Notice> answer_found_build(std::optional<FoundBuild>&, FoundBuildAnswer, std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace tarnwick
