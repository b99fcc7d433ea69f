/*
 * Turns the settings record into JSON and back, and carries config.json through a save, the
 * autosave's change check and the start-up read. Saving writes the indented text, while the change
 * check compares compact texts, so the layout of the file plays no part in it. The start-up read
 * returns a usable record whatever it meets: the file's values, or the defaults, with a warning if
 * a file was there but could not be used. Such a file is moved aside before a later save can
 * replace it.
 */
#include <cerrno>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/settings/settings_file.h"

namespace tarnwick {

namespace fs = std::filesystem;

qv::Result<std::string> config_to_json(const Config& c) { return json::write_text(c, json::Layout::compact); }
qv::Result<std::string> config_to_file_json(const Config& c) { return json::write_text(c, json::Layout::indented); }

std::string write_paths_json(const Paths& p) {
  json::Writer w;
  write(w, p);
  return w.text();  // texts only: nothing in it can fail
}

qv::Result<Config> read_config(const json::Value& v) {
  // Starts from the defaults, so a key the text leaves out keeps its default value.
  Config c;
  QV_TRY(read(v, c));
  return c;
}

qv::Result<Config> config_from_json(std::string_view text) {
  json::Value root = QV_TRY(json::parse(text));
  return read_config(root);
}

qv::Result<void> save_config(const Config& c, const std::optional<fs::path>& data_dir) {
  if (!data_dir) return qv::fail("APPDATA is not set");
  fs::path target = *data_dir / "config.json";
  fs::path folder = target.parent_path();
  // An empty `data_dir` makes `target` a bare "config.json", which would land in the working
  // directory.
  if (folder.empty()) return qv::fail("config path has no parent");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail(qv::Error::os(ec.value()).context("creating {}", folder.string()));
  std::string text = QV_TRY(config_to_file_json(c));
  // Same folder as the target, so the rename stays on one file system. The name is extended for
  // each save.
  fs::path tmp = folder / "config.json.tmp";
  return qv::replace_file_via(target, tmp, text);
}

AutosaveOutcome settings_autosave_step(std::string& last_saved, const Config& c,
                                       const std::optional<fs::path>& data_dir) {
  AutosaveOutcome out;
  // A record with no text (a NaN volume) becomes "" here: the save fails once with a toast, then
  // "" equals `last_saved` and stays quiet.
  std::string now = config_to_json(c).value_or(std::string());
  if (now == last_saved) return out;
  // The old paths are recovered from the saved text; if it cannot be read, they count as changed.
  auto before = config_from_json(last_saved);
  out.paths_changed = !before || write_paths_json(before->paths) != write_paths_json(c.paths);
  out.saved = true;
  if (auto r = save_config(c, data_dir); !r)
    out.error_toast = fmt::format("Settings could not be saved: {}", r.error().text());
  last_saved = std::move(now);
  return out;
}

// ---------------------------------------------------------------- start-up read

namespace {

// config.json.bad, else config.json.1.bad, config.json.2.bad, ...: the first
// name nothing holds yet, so an earlier rejected file is never overwritten.
std::optional<fs::path> move_aside(const fs::path& file) {
  fs::path folder = file.parent_path();
  for (int n = 0; n < 1000; ++n) {
    fs::path bad = folder / (n == 0 ? std::string("config.json.bad") : fmt::format("config.json.{}.bad", n));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(bad, ec))) continue;
    // Another launcher may take the name after the check above. Then the name exists and the loop
    // tries the next number; if it is still free, the rename itself is what fails.
    if (qv::rename_no_replace(file, bad)) return bad;
    if (!fs::exists(fs::symlink_status(bad, ec))) return std::nullopt;  // failed for another reason
  }
  return std::nullopt;
}

}  // namespace

LoadedConfig load_config(const std::optional<fs::path>& data_dir) {
  LoadedConfig out;
  if (!data_dir) {
    out.warning = "the launcher's data folder is not set; settings will not persist";
    return out;
  }
  fs::path file = *data_dir / "config.json";
  std::error_code ec;
  // Looks at the entry itself, so a dangling link is not mistaken for a missing file.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return out;

  // Checked before anything is read: a huge file would fail every start while it parsed.
  auto text = qv::read_small_text_file(file, kConfigFileLimit);
  std::string problem;
  // Chooses only the warning's wording; the file is moved aside either way.
  bool rejected = false;
  if (!text) {
    problem = text.error().message();
    rejected = text.error().kind() == qv::ErrorKind::TooLarge;
  } else if (!qv::utf8_valid(*text)) {
    problem = "stream did not contain valid UTF-8";
  } else if (auto c = config_from_json(*text)) {
    out.config = std::move(*c);
    out.read = true;
    // Parsed again because the record cannot tell a key that was given from a default.
    auto root = json::parse(*text);
    out.names_interface_mode = root && root->kind() == json::Kind::Object && root->find("interface_mode");
    return out;
  } else {
    problem = c.error().message();
    rejected = true;
  }

  // The reader quotes a bad value whole: a value of megabytes would fill the toast.
  constexpr size_t kProblemShown = 300;
  // Valid text is cut by characters. 300 of them take at most 1200 bytes, so the byte test below
  // is for text that is not UTF-8.
  if (qv::utf8_valid(problem) && qv::utf8_length(problem) > kProblemShown)
    problem = std::string(qv::utf8_truncate(problem, kProblemShown)) + "\u2026";
  else if (problem.size() > kProblemShown * 4)
    problem = qv::utf8_lossy(std::string_view(problem).substr(0, kProblemShown)) + "\u2026";

  // Whatever made the file unusable, the next save would replace it: keep it aside first.
  out.moved_to = move_aside(file);
  std::string kept = out.moved_to ? out.moved_to->filename().string() : std::string();
  if (rejected) {
    out.warning = out.moved_to
                      ? fmt::format("config.json could not be read ({}); it was kept as {}", problem, kept)
                      : fmt::format("config.json could not be read ({}); it could not be moved aside", problem);
  } else {
    out.warning = out.moved_to ? fmt::format("config.json could not be opened: {}; it was kept as {}", problem, kept)
                               : fmt::format("config.json could not be opened: {}", problem);
  }
  return out;
}

}  // namespace tarnwick
