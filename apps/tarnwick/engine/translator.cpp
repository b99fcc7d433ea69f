/*
 * Brings the shader translator's sources into the engine folder, runs the translator over the
 * shader corpus and counts what came out. Fetching clones into a partial folder, checks the commit
 * and the project file there, and only then renames it, so an interrupted clone never takes the
 * final name. The source to clone is shared by the whole process behind a mutex and has to be set
 * before a fetch reads it. The tally joins three things by id: the corpus list, the results table
 * and the .spv files on disk.
 */
#include "tarnwick/engine/translator.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/runner.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// --- Where the sources come from ------------------------------------------------

std::mutex g_source_mutex;
// Stands at the placeholder until set_translator_source is called; read and written only under
// g_source_mutex.
TranslatorSource g_source{std::string(kTranslatorSourcePlaceholder), std::string(kTranslatorPin), true};

constexpr std::string_view kProjectFile = "src\\Ryujinx.Graphics.Shader\\Ryujinx.Graphics.Shader.csproj";
constexpr uint64_t kHeadLimit = 4096;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The authority's user part ("user:token@") of an https URL, and where it stands.
struct UserPart {
  size_t begin = 0, end = 0;  // [begin, end) without the '@'
};
std::optional<UserPart> find_user_part(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t begin = scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an '@' later in a path or
  // query is not taken for the end of a user part.
  const size_t authority_end = url.find_first_of("/?#", begin);
  const std::string_view authority = url.substr(begin, authority_end == std::string_view::npos ? url.npos
                                                                                                : authority_end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserPart{begin, begin + at};
}

// Takes three bytes as 24 bits and writes them as four digits of 6 bits, filling up a short last
// group with '='. The bytes of u:t (75 3A 74 in hex) give the digit values 29, 19, 41 and 52,
// hence dTp0; a lone u gives dQ==.
std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift: a signed char above 0x7F would spread
    // its sign over the higher bits.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// What git is given: the URL without its user part, which travels as an
// Authorization header in the environment instead, so that neither the
// command line, the task's lines nor its log ever show it; and only https.
struct CloneCommand {
  std::string url;
  std::vector<EnvPair> env;
};
CloneCommand clone_command(std::string_view url) {
  CloneCommand c{std::string(url), {{"GIT_ALLOW_PROTOCOL", "https"}}};
  if (const auto user = find_user_part(url)) {
    const std::string_view credentials = url.substr(user->begin, user->end - user->begin);
    c.url = std::string(url.substr(0, user->begin)) + std::string(url.substr(user->end + 1));
    // Git takes this many numbered key and value pairs from its environment as configuration, so
    // the count has to agree with the indexes below.
    c.env.push_back({"GIT_CONFIG_COUNT", "1"});
    c.env.push_back({"GIT_CONFIG_KEY_0", "http.extraHeader"});
    c.env.push_back({"GIT_CONFIG_VALUE_0", "Authorization: Basic " + base64(credentials)});
  }
  return c;
}

std::string relative_arg(std::string_view windows_form) { return qv::platform::native_relative(windows_form).string(); }

qv::Result<void> as_result(std::optional<std::string> failure) {
  if (failure) return qv::fail("{}", *failure);
  return {};
}

// One clone into the partial folder, checked out at the pin.
qv::Result<void> clone_attempt(const TaskCtx& ctx, const fs::path& engine, const TranslatorSource& source) {
  const fs::path partial = translator_partial_dir(engine);
  (void)qv::remove_tree(partial);
  // Git writes through this relative form while the checks below read through `partial`; both must
  // name the same folder.
  const std::string partial_arg = relative_arg("work\\refs\\marrowfen.partial");
  const CloneCommand clone = clone_command(source.url);
  // The clone brings commits and trees without file contents. The checkout after it downloads
  // those, so it needs the network and the same environment again.
  QV_TRY(as_result(run_task_command(
      ctx, engine, "git", {"clone", "--quiet", "--filter=blob:none", "--no-checkout", "--", clone.url, partial_arg},
      clone.env)));
  QV_TRY(as_result(
      run_task_command(ctx, engine, "git", {"-C", partial_arg, "checkout", "--quiet", source.pin}, clone.env)));
  // A detached checkout of a commit leaves its id in HEAD; a branch name or
  // another id means the repository did not give us the pinned sources.
  auto head = qv::read_small_text_file(partial / ".git" / "HEAD", kHeadLimit);
  // The text for an unreadable HEAD cannot equal a pin, so that case ends in the same failure.
  // Trimming removes the line end git writes after the id.
  const std::string at = head ? std::string(qv::trim_whitespace(*head)) : std::string("an unreadable HEAD");
  if (at != source.pin) return qv::fail("the checkout is at {} instead of {}", at, source.pin);
  if (!is_file(engine_path(partial, kProjectFile))) return qv::fail("the checkout has no {}", kProjectFile);
  return {};
}

}  // namespace

TranslatorSource translator_source() {
  // Hands out a copy made under the lock, so a later change does not reach a fetch that is already
  // running.
  std::lock_guard lock(g_source_mutex);
  return g_source;
}

void set_translator_source(TranslatorSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

TranslatorSource translator_source_from(const Paths& paths) {
  const std::string url(qv::trim_whitespace(paths.translator_source));
  // The flag is set only when the trimmed setting equals the placeholder exactly.
  return {url, std::string(kTranslatorPin), url == kTranslatorSourcePlaceholder};
}

std::string url_without_user(std::string_view url) {
  const auto user = find_user_part(url);
  if (!user) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, user->begin), url.substr(user->end));
}

qv::Result<void> fetch_translator_sources(const TaskCtx& ctx, const fs::path& engine) {
  const fs::path checkout = translator_checkout_dir(engine);
  // A checkout that has its project file is taken as it is: its commit is not read again, and the
  // configured URL does not matter.
  if (is_file(engine_path(checkout, kProjectFile))) return {};
  std::error_code ec;
  // Asks about the name itself without following it, so a link that leads nowhere also counts as
  // something in the way. When the question fails, nothing is deleted.
  if (fs::symlink_status(checkout, ec).type() != fs::file_type::not_found && !ec) {
    task_note(*ctx.state, *ctx.log,
              fmt::format("the shader translator checkout in {} is incomplete; cloning it again", shown(checkout)));
    (void)qv::remove_tree(checkout);
  }

  const TranslatorSource source = translator_source();
  // Only a secure web URL is cloned: git would also take ssh, file and ext
  // transports, and a setting must not pick what runs.
  if (!source.url.starts_with("https://")) {
    const std::string shown_url = url_without_user(source.url);
    if (source.url.find("://") == std::string::npos)
      return qv::fail("paths.translator_source in config.json is not a web address ({}); set it to the https "
                      "address of the shader translator's Git repository. Its sources are cloned only over https",
                      shown_url);
    return qv::fail("paths.translator_source in config.json is {}: the shader translator's sources are cloned only "
                    "over https",
                    shown_url);
  }

  std::string failure;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto done = clone_attempt(ctx, engine, source);
    if (done) {
      // A failed move returns at once and does not lead to a second clone.
      if (auto moved = qv::rename_no_replace(translator_partial_dir(engine), checkout); !moved)
        return qv::fail("moving the shader translator checkout into {}: {}", shown(checkout),
                        moved.error().message());
      return {};
    }
    (void)qv::remove_tree(translator_partial_dir(engine));
    // The messages after the loop show the last attempt's failure; the first one goes to the log
    // as a note.
    failure = done.error().text();
    if (attempt == 1)
      task_note(*ctx.state, *ctx.log,
                fmt::format("the shader translator checkout failed; trying once more ({})", failure));
  }
  if (source.placeholder)
    return qv::fail(
        "cloning the shader translator's sources failed twice: {}. No translator source is configured: "
        "paths.translator_source in config.json is still the placeholder {}; set it to the https address of the "
        "translator's Git repository, then press Build the game again",
        failure, url_without_user(source.url));
  return qv::fail(
      "cloning the shader translator's sources failed twice: {}. That is usually the network or a proxy; "
      "work\\refs is clean now, so pressing Build the game again starts the clone over",
      failure);
}

qv::Result<void> run_shader_translator(const TaskCtx& ctx, const fs::path& engine,
                                       const std::optional<fs::path>& prebuilt, const fs::path& dll) {
  std::vector<std::string> args = {"--batch", relative_arg("work\\shaders\\corpus"), "--out",
                                   relative_arg("work\\shaders\\spirv"), "--jobs", "4", "--no-val"};
  if (prebuilt) return as_result(run_task_command(ctx, engine, prebuilt->string(), args, {}));
  // dotnet expects the path of the program ahead of the program's own arguments.
  args.insert(args.begin(), dll.string());
  return as_result(run_task_command(ctx, engine, "dotnet", args, {}));
}

// The views point into `text`, which has to outlive them. With one header line,
// "id\tn\nab\t3\r\n\ncd" gives ab and cd: the empty line is dropped, and the last line needs no
// line feed.
std::vector<std::string_view> first_columns(std::string_view text, size_t header_lines) {
  std::vector<std::string_view> out;
  size_t line = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    if (line++ < header_lines) continue;
    if (l.ends_with('\r')) l.remove_suffix(1);
    l = l.substr(0, l.find('\t'));
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

qv::Result<TranslationTally> tally_translation(const fs::path& corpus, const fs::path& output) {
  const fs::path unique = corpus / "unique.tsv";
  auto list = qv::read_text_file(unique);
  if (!list) return qv::fail("reading {}: {}", shown(unique), list.error().message());

  // The last line of an id counts; ids and statuses view `results`.
  struct Result {
    std::string_view status;
    bool spv = false;  // <id>.spv is a file in the output folder
  };
  // Keys and statuses are views, so `results` must stay alive and unchanged as long as this map is
  // used. Without a readable results.tsv the map stays empty and every listed block counts as
  // untranslated.
  std::unordered_map<std::string_view, Result> by_id;
  auto results = qv::read_text_file(output / "results.tsv");
  if (results) {
    std::string_view text = *results;
    by_id.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    size_t start = text.find('\n');
    start = start == std::string_view::npos ? text.size() : start + 1;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view l = text.substr(start, end - start);
      start = end + 1;
      if (l.ends_with('\r')) l.remove_suffix(1);
      std::string_view columns[5];
      size_t n = 0, from = 0;
      // A start equal to the line's size is still a column, the empty one after a trailing tab;
      // size + 1 marks the end. A row of 7, a, b, c, ok fills all five and gives id 7 the status
      // ok. Columns past the fifth are ignored, and a row with fewer than five changes nothing.
      for (; n < 5 && from <= l.size(); ++n) {
        const size_t tab = l.find('\t', from);
        columns[n] = l.substr(from, tab == std::string_view::npos ? l.npos : tab - from);
        from = tab == std::string_view::npos ? l.size() + 1 : tab + 1;
      }
      if (n == 5) by_id[columns[0]].status = columns[4];
    }
  }

  // One listing of the output folder instead of a look-up per block: a
  // corpus holds a couple of hundred thousand blocks.
  std::error_code ec;
  // An error ends the listing early. Files not reached keep spv false, so their blocks with status
  // ok are counted as untranslated.
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".spv")) continue;
    // Cuts off the four characters of the ending, so ab12.spv looks up ab12. A file without a row
    // in the results is passed over.
    const auto found = by_id.find(std::string_view(name).substr(0, name.size() - 4));
    std::error_code type_ec;
    if (found != by_id.end() && it->is_regular_file(type_ec)) found->second.spv = true;
  }

  // Each listed id is counted in exactly one place, so blocks equals translated plus failed plus
  // the size of untranslated. A status of ok without its .spv file means untranslated.
  TranslationTally tally;
  std::string spv;
  for (const std::string_view id : first_columns(*list, 1)) {
    ++tally.blocks;
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      tally.untranslated.emplace_back(id);
    } else if (found->second.status != "ok") {
      ++tally.failed;
    } else {
      // An id names a file below the output folder: one that would leave it
      // has no SPIR-V of ours.
      spv.assign(id);
      spv += ".spv";
      bool present = false;
      if (qv::check_safe_name(spv)) {
        // The listing covers only the output folder itself, so an id with a separator in it needs
        // a look at the disk of its own.
        if (spv.find_first_of("/\\") == std::string::npos)
          present = found->second.spv;
        else
          present = is_file(output / qv::platform::native_relative(spv));
      }
      if (present)
        ++tally.translated;
      else
        tally.untranslated.emplace_back(id);
    }
  }
  return tally;
}

}  // namespace tarnwick
