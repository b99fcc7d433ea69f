// The dependency checks, the snapshot of the latest one, and their texts.
//
// Index: statuses - versions - lookup and runs - python candidates - the
// checks by kind - texts. The snapshot is in deps_snapshot.cpp.

#include "tarnwick/toolchain/deps.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/utf8.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/python.h"
#include "tarnwick/toolchain/toolchain.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;

// --- Statuses ---------------------------------------------------------------

DependencyStatus DependencyStatus::found(std::optional<fs::path> path, std::string text) {
  return {DependencyTag::Found, std::move(path), std::move(text)};
}
DependencyStatus DependencyStatus::too_old(std::optional<fs::path> path, std::string text) {
  return {DependencyTag::TooOld, std::move(path), std::move(text)};
}
// The empty braces take the default members, so the tag is Missing with no path and no text, which
// dependency_status_detail words as "not found".
DependencyStatus DependencyStatus::missing() { return {}; }
// The reason goes into the text, and dependency_status_detail then shows it in place of "not
// found".
DependencyStatus DependencyStatus::missing_because(std::string why) {
  return {DependencyTag::Missing, std::nullopt, std::move(why)};
}
DependencyStatus DependencyStatus::not_needed(std::string_view reason) {
  // The view is copied into a string, so the status does not depend on the lifetime of the
  // caller's reason.
  return {DependencyTag::NotNeeded, std::nullopt, std::string(reason)};
}

// --- Versions ---------------------------------------------------------------

namespace {

// A fixed ASCII set rather than std::isspace: the result does not depend on the locale, and a
// negative char from a non-ASCII byte is harmless.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The first white-space-separated word of a line.
std::string_view first_word(std::string_view line) {
  // The result is a view into `line` and lives no longer than its buffer. A blank line gives an
  // empty view.
  size_t at = 0;
  while (at < line.size() && is_blank(line[at])) ++at;
  size_t end = at;
  while (end < line.size() && !is_blank(line[end])) ++end;
  return line.substr(at, end - at);
}

}  // namespace

// Tries the words from left to right and returns the first whose leading digits and dots parse. In
// "git version 2.45.1.windows.1", "git" gives nothing, "version" loses its v and still has no
// leading digit, and the third word is cut to "2.45.1." and then to "2.45.1".
std::optional<std::string> version_in_line(std::string_view line) {
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    std::string_view word = line.substr(at, end - at);
    // The position moves on before the word is trimmed, so a rejected word cannot be read again
    // and the loop ends.
    at = end;
    while (word.ends_with(',')) word.remove_suffix(1);
    while (word.starts_with('v')) word.remove_prefix(1);
    // Counts the leading digits and dots; whatever follows them, such as "-rc1" or ".windows.1",
    // is cut off. A word that starts with another character ends up empty and is skipped.
    size_t run = 0;
    while (run < word.size() && ((word[run] >= '0' && word[run] <= '9') || word[run] == '.')) ++run;
    word = word.substr(0, run);
    while (word.ends_with('.')) word.remove_suffix(1);
    // A run that parse_tool_version refuses does not end the search; the next word is tried.
    if (!word.empty() && parse_tool_version(word)) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::string> version_in_output(std::string_view text) {
  for (auto line : text_lines(text))
    if (auto v = version_in_line(line)) return v;
  return std::nullopt;
}

// Compares number by number, not as text: 3.9.7 against a minimum of 3.25 is equal at 3, then 9 <
// 25 makes it TooOld, although "9" sorts after "2" as text.
DependencyStatus status_from_probe(const std::optional<ToolProbe>& probe, std::span<const uint32_t> minimum) {
  if (!probe) return DependencyStatus::missing();
  auto found = DependencyStatus::found(probe->path, probe->version);
  if (minimum.empty()) return found;
  const auto numbers = parse_tool_version(probe->version);
  // With a minimum set, a version that cannot be read as numbers counts as TooOld, since nothing
  // shows that it is high enough.
  if (!numbers) return DependencyStatus::too_old(probe->path, probe->version);
  for (size_t i = 0; i < std::max(numbers->size(), minimum.size()); ++i) {
    const uint32_t have = i < numbers->size() ? (*numbers)[i] : 0;
    const uint32_t want = i < minimum.size() ? minimum[i] : 0;
    if (have < want) return DependencyStatus::too_old(probe->path, probe->version);
    // The first higher number decides and the later ones no longer matter: 4.0 passes a minimum of
    // 3.25 although 0 < 25.
    if (have > want) return found;
  }
  return found;
}

namespace {

// Greater-or-equal keeps the later of equals, as the checks want.
bool version_at_least(const std::optional<std::vector<uint32_t>>& a, const std::optional<std::vector<uint32_t>>& b) {
  // This test comes first, so two unreadable versions count as equal and the later one wins; a
  // readable version also displaces an unreadable one, but not the reverse.
  if (!b) return true;
  if (!a) return false;
  return compare_tool_versions(*a, *b) >= 0;
}

}  // namespace

// --- Lookup and runs --------------------------------------------------------

std::string search_path_text() {
  // Built on the first call and kept, so a later change of the override or of the MSVC environment
  // does not show here. Initialisation of a local static is thread-safe, so concurrent first
  // callers get one result.
  static const std::string text = [] {
    std::string msvc_path;
    // Without an MSVC environment msvc_path stays empty and the text ends with the separator;
    // find_on_path skips the empty piece this leaves.
    if (const auto& env = cached_msvc_env(); env) {
      for (const auto& [name, value] : env->pairs)
        if (qv::platform::env_names_equal(name, "PATH")) msvc_path = value;
    }
    // The override stands first, so a tool in its folders is found before one of the same name in
    // the MSVC folders.
    return tool_path_override() + qv::platform::kSearchPathSeparator + msvc_path;
  }();
  return text;
}

std::optional<fs::path> find_on_path(std::string_view name) { return find_on_path(name, search_path_text()); }

// Folders are the outer loop and name forms the inner one: any form of the name in an earlier
// folder beats every form in a later folder.
std::optional<fs::path> find_on_path(std::string_view name, std::string_view path_text) {
  const auto candidates = qv::platform::program_name_candidates(name);
  // Empty and relative pieces are skipped: they would name the working folder.
  for (const auto& folder : qv::platform::search_path_folders(path_text))
    for (const auto& candidate : candidates)
      if (const auto path = folder / text_path(candidate); is_existing_file(path)) return path;
  return std::nullopt;
}

std::optional<std::string> run_capture(std::string_view program, const std::vector<std::string>& args) {
  return run_capture(program, args, search_path_text());
}

std::optional<std::string> run_capture(std::string_view program, const std::vector<std::string>& args,
                                       std::string_view path_text, std::chrono::milliseconds limit) {
  qv::platform::ProcessOptions options;
  options.argv.emplace_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The child gets the same PATH that the probes search, so programs it starts by name are looked
  // up in those folders too.
  options.env.push_back(qv::platform::EnvEdit::set("PATH", std::string(path_text)));
  auto run = run_captured(std::move(options), limit);
  // The two outer layers must be tested before the exit status is read, because each one may hold
  // nothing. All three failures look the same to the caller.
  if (!run || !*run || !(*run)->status.success()) return std::nullopt;
  return std::move((*run)->out);
}

// Each step can end the probe with none, so a tool that exists but fails, times out or prints no
// version is later reported as Missing, not as TooOld.
std::optional<ToolProbe> probe_tool(std::string_view name, const std::vector<std::string>& args,
                                    const DependencyProbes& probes) {
  const auto path = find_on_path(name, probes.search_path);
  if (!path) return std::nullopt;
  // Runs the path just found instead of the bare name, so the reported path is the file that
  // printed the version.
  const auto out = run_capture(path_text(*path), args, probes.search_path, probes.limit);
  if (!out) return std::nullopt;
  auto version = version_in_output(*out);
  if (!version) return std::nullopt;
  return ToolProbe{std::move(*version), *path};
}

namespace {
// 0 stands for false and 1 for true. It is atomic because any thread may ask while another sets
// it.
std::atomic<int> g_builds_here_override{-1};  // -1: none
}  // namespace

// A negative override leaves the choice to kBuildsGameHere; 1 gives no refusal on any system and 0
// refuses on any system.
std::optional<std::string_view> engine_build_refusal() {
  const int v = g_builds_here_override.load();
  if (v < 0 ? kBuildsGameHere : v == 1) return std::nullopt;
  return kBuiltOnWindowsReason;
}

// A bool converts to 0 or 1, so a set value cannot be mistaken for the -1 that means no override.
void set_builds_game_here(std::optional<bool> value) { g_builds_here_override.store(value ? int(*value) : -1); }

DependencyProbes default_dependency_probes() {
  DependencyProbes probes;
  probes.search_path = search_path_text();
  probes.engine = locate_engine();
  // The carried folder is derived from the engine folder; without an engine it stays empty, and
  // check_python then has no carried interpreter to prefer.
  if (probes.engine) probes.carried = engine_tools_bin(*probes.engine);
  // Asks engine_build_refusal rather than the constant, so an override set through
  // set_builds_game_here also changes which rows count as not needed.
  if (engine_build_refusal()) probes.builds_elsewhere = kGameBuiltOnWindows;
  return probes;
}

// --- Python candidates ------------------------------------------------------

std::vector<PythonCandidate> python_candidates() { return python_candidates(default_dependency_probes()); }

// Collects the commands in order of preference, runs each one and keeps those that answer. One
// interpreter reachable under two names, such as python and python3, is listed twice, because
// nothing here removes duplicates.
std::vector<PythonCandidate> python_candidates(const DependencyProbes& probes) {
  std::vector<PythonCandidate> commands;
  // These two are full paths and are tested for existence first; the bare names below are left to
  // the run itself, which fails when there is no such program.
  if (probes.engine) {
    for (const auto& file : {engine_tools_bin(*probes.engine) / qv::platform::program_file_name("python"),
                             qv::platform::venv_python(engine_venv_dir(*probes.engine))})
      if (is_existing_file(file)) commands.push_back({path_text(file), {}, {}});
  }
  commands.push_back({"python", {}, {}});
  commands.push_back({"py", {"-3"}, {}});
  commands.push_back({"python3", {}, {}});

  std::vector<PythonCandidate> found;
  for (auto& c : commands) {
    // The script goes into a copy, so c.args keeps just the leading arguments, such as the -3 of
    // py, that a caller needs to start this Python again.
    auto args = c.args;
    // Prints the first three numbers alone, such as 3.12.8, so version_in_output has no banner
    // text to pick through.
    args.insert(args.end(), {"-c", "import sys;print('%d.%d.%d' % sys.version_info[:3])"});
    const auto out = run_capture(c.program, args, probes.search_path, probes.limit);
    if (!out) continue;
    auto version = version_in_output(*out);
    if (!version) continue;
    c.version = std::move(*version);
    found.push_back(std::move(c));
  }
  return found;
}

// --- The checks by kind -----------------------------------------------------

namespace {

DependencyStatus check_vs() {
  // One scan serves all the answers below: a complete pair with the `bit` header is Found, a pair
  // without it is TooOld, an installation with no usable pair is TooOld, and no installation at
  // all is Missing.
  const auto scan = scan_build_tools();
  if (scan.vs && scan.toolset) {
    if (toolset_has_bit_header(scan.toolset->path))
      return DependencyStatus::found(scan.vs->path, fmt::format("{} (MSVC {})", scan.vs->version, scan.toolset->name));
    return DependencyStatus::too_old(
        scan.vs->path, fmt::format("{} with MSVC {} (no `bit` header)", scan.vs->version, scan.toolset->name));
  }
  // Something is installed but the scan chose no instance with a toolset; naming the first
  // installation tells the user more than "Missing" would.
  if (!scan.installs.empty()) return DependencyStatus::too_old(scan.installs[0].path, scan.installs[0].version);
  return DependencyStatus::missing();
}

DependencyStatus check_sdk() {
  std::optional<WindowsSdk> sdk;
  // The SDK named by the MSVC environment takes precedence; the kits folders are searched when
  // that environment is unavailable or names no SDK.
  if (const auto& env = cached_msvc_env(); env) sdk = sdk_from_env(env->vars);
  if (!sdk) sdk = find_sdk_in_kits();
  if (!sdk) return DependencyStatus::missing();
  // {root}\Include\{version}: the root is the SDK's folder.
  return DependencyStatus::found(sdk->include.parent_path().parent_path(), sdk->version);
}

DependencyStatus check_clang() {
  const auto scan = scan_build_tools();
  if (!scan.llvm) return DependencyStatus::missing();
  const auto& llvm = *scan.llvm;
  // The major version is judged before the linker, so an old clang-cl is reported by its version
  // even when lld-link is absent as well.
  if (llvm.major < kMinClangMajor) return DependencyStatus::too_old(llvm.clang_cl, llvm.version);
  if (lld_link_beside(llvm.clang_cl)) return DependencyStatus::found(llvm.clang_cl, llvm.version);
  // A recent enough clang-cl without lld-link beside it still fails the check; TooOld is the
  // status that can carry its path and say what is absent.
  return DependencyStatus::too_old(llvm.clang_cl, fmt::format("{} (no lld-link)", llvm.version));
}

// Picks the highest SDK that `--list-sdks` prints and holds that one against the minimum. With
// lines starting 6.0.428 and 8.0.404, 8.0.404 is judged, whatever the order of the lines.
DependencyStatus check_dotnet_sdk(const Requirement& row, const DependencyProbes& probes) {
  const auto dotnet = find_on_path(qv::platform::system_tool_name("dotnet.exe"), probes.search_path);
  if (!dotnet) return DependencyStatus::missing();
  const auto out = run_capture(path_text(*dotnet), {"--list-sdks"}, probes.search_path, probes.limit);
  // dotnet is there but could not list its SDKs: TooOld keeps its path and explains the cause,
  // where Missing would suggest that dotnet itself is absent.
  if (!out)
    return DependencyStatus::too_old(*dotnet, "dotnet is present but --list-sdks failed (a runtime without the CLI)");
  std::optional<std::string> best;
  std::optional<std::vector<uint32_t>> best_numbers;
  for (auto line : text_lines(*out)) {
    const auto word = first_word(line);
    auto numbers = parse_tool_version(word);
    if (!numbers) continue;
    if (!best || version_at_least(numbers, best_numbers)) {
      best = std::string(word);
      best_numbers = std::move(numbers);
    }
  }
  // dotnet answered but listed no SDK with a readable version, which is the case of a bare
  // runtime.
  if (!best) return DependencyStatus::missing();
  return status_from_probe(ToolProbe{*best, *dotnet}, row.min_version);
}

// A prebuilt translator wins over one built here, and it is reported without a file test, so the
// caller must pass a path it has already found.
DependencyStatus check_translator(const std::optional<fs::path>& prebuilt, const DependencyProbes& probes) {
  if (prebuilt) return DependencyStatus::found(*prebuilt, "bundled with this release (carries its own .NET runtime)");
  if (!probes.engine) return DependencyStatus::missing();
  const auto dll = built_translator_path(*probes.engine);
  if (is_existing_file(dll)) return DependencyStatus::found(dll, "built here; runs through dotnet");
  return DependencyStatus::missing();
}

DependencyStatus check_python(const Requirement& row, const std::vector<PythonCandidate>& candidates,
                              const DependencyProbes& probes) {
  if (candidates.empty()) return DependencyStatus::missing();
  const PythonCandidate* chosen = nullptr;
  // A carried interpreter is taken whatever its version: a carried 3.12.8 is chosen over an
  // installed 3.13.1. The minimum is still applied to it at the end.
  if (probes.carried)
    for (const auto& c : candidates)
      if (path_inside(text_path(c.program), *probes.carried)) {
        chosen = &c;
        break;
      }
  if (!chosen) {
    std::optional<std::vector<uint32_t>> best;
    for (const auto& c : candidates) {
      auto numbers = parse_tool_version(c.version);
      // The first candidate is taken even when its version is unreadable, so `chosen` is set after
      // the loop. Later ones replace it when they are at least as high, so the last of equals
      // wins.
      if (!chosen || version_at_least(numbers, best)) {
        chosen = &c;
        best = std::move(numbers);
      }
    }
  }
  // A bare name such as "python" is turned into the file it stands for; when the search finds
  // nothing, the program text itself is shown.
  const auto shown = find_on_path(chosen->program, probes.search_path).value_or(text_path(chosen->program));
  return status_from_probe(ToolProbe{chosen->version, shown}, row.min_version);
}

}  // namespace

std::string rude_missing_text(const std::vector<std::string>& python, const std::optional<fs::path>& engine) {
  const std::string runs = fmt::format("not importable by `{} {}`, the Python that decodes", fmt::join(python, " "),
                                       kIsolatedMode);
#ifdef _WIN32
  (void)engine;
  return fmt::format("{}: `{} -m pip install rude`", runs, fmt::join(python, " "));
#else
  // Debian's python3 refuses pip outside an environment, and isolated mode
  // hides a `pip install --user`: the engine's own environment is the place.
  if (!engine)
    return fmt::format("{}. It goes into the engine folder's tools/.venv, and no engine folder was found", runs);
  const fs::path venv = engine_venv_dir(*engine);
  const std::string pip = fmt::format("`{} -m pip install rude`", path_text(qv::platform::venv_python(venv)));
  // With the environment present one command is enough; otherwise the text below first has it
  // created, and the same pip path is valid once that is done.
  if (is_existing_file(qv::platform::venv_python(venv)))
    return fmt::format("{}. Install it into the engine's environment: {}", runs, pip);
  return fmt::format("{}. Install it into the engine's environment: `python3 -m venv {}`, then {}", runs,
                     path_text(venv), pip);
#endif
}

namespace {

// Asked exactly as the decode bridge asks: the same Python, found the same
// way, in isolated mode, with the launcher's own environment. A package only
// PYTHONPATH or a user install reaches would pass a looser check and still
// fail the decode.
DependencyStatus check_rude(const DependencyProbes& probes) {
  // This uses first_python3, not the row that check_python chose, so the two rows may name
  // different interpreters.
  const PythonCommand python = first_python3(python3_candidates(probes.engine), probes.limit);
  qv::platform::ProcessOptions options;
  options.argv = python;
  // The mode and the script follow the whole command, so that a leading argument such as the -3 of
  // py stays directly behind its program.
  options.argv.insert(options.argv.end(), {std::string(kIsolatedMode), "-c",
                                           "import rude;print(getattr(rude, '__version__', 'installed'))"});
  const auto run = run_captured(std::move(options), probes.limit);
  // A failed import makes Python exit non-zero, so a missing package, a Python that cannot start
  // and a timeout all end in the same hint.
  if (!run || !*run || !(*run)->status.success())
    return DependencyStatus::missing_because(rude_missing_text(python, probes.engine));
  const auto text = qv::trim_whitespace((*run)->out);
  return DependencyStatus::found(text_path(python.front()), text.empty() ? std::string("installed") : std::string(text));
}

DependencyStatus check_cc(const DependencyProbes& probes) {
  CompilerSearch search = compiler_search();
  // Replaces the default search path with the probes' own, so a test tree is searched like the
  // rest.
  search.path_text = probes.search_path;
  const auto command = find_c_compiler(search);
  if (!command) return DependencyStatus::missing();
  // No path is given, so the detail is the bare command text and the status word is "Installed",
  // not "Carried".
  return DependencyStatus::found(std::nullopt, command_text(*command));
}

// A conditional row is needed just when no prebuilt translator exists, because the translator must
// then be built and run here.
bool row_needed(const Requirement& row, bool prebuilt) {
  switch (row.level) {
    case RequirementLevel::Required: return true;
    case RequirementLevel::Conditional: return !prebuilt;
    case RequirementLevel::Optional: return false;
  }
  return false;
}

}  // namespace

std::vector<DependencyCheck> check_dependencies() {
  // The engine is located once, and the prebuilt translator is looked up in that same engine
  // folder, so all rows speak of one tree.
  const auto probes = default_dependency_probes();
  return check_dependencies(probes, probes.engine ? prebuilt_translator_path(*probes.engine) : std::nullopt);
}

std::vector<DependencyCheck> check_dependencies(const DependencyProbes& probes,
                                                const std::optional<fs::path>& prebuilt_translator) {
  std::vector<DependencyCheck> checks;
  check_requirements(requirements(), prebuilt_translator, probes, checks);
  return checks;
}

// Settles the rows that need no probe first, then probes the others by kind. The order of the
// branches matters: a row of the engine build is excused before its kind or level is looked at.
void check_requirements(std::span<const Requirement> rows, const std::optional<fs::path>& prebuilt_translator,
                        const DependencyProbes& probes, std::vector<DependencyCheck>& out) {
  using K = RequirementKind;
  // A function rather than a list, because building the list starts several processes; a table
  // without a Python row to probe does not pay for that.
  const auto candidates = [&] { return python_candidates(probes); };
  for (const auto& row : rows) {
    const bool needed = row_needed(row, prebuilt_translator.has_value());
    // The check keeps a pointer to the row, so the storage behind `rows` must outlive `out`.
    DependencyCheck check{DependencyStatus::missing(), &row, needed};
    const bool engine_build = std::ranges::any_of(row.stages, [](Stage s) {
      return s == Stage::BuildGame || s == Stage::Shaders;
    });
    if (probes.builds_elsewhere && engine_build) {
      // No probe: Visual Studio, the SDK and clang-cl cannot be here, and without them nothing else of the row matters.
      check.status = DependencyStatus::not_needed(*probes.builds_elsewhere);
      // Cleared even for a Required row; otherwise the row would count as needed while its status
      // says it is not.
      check.needed = false;
    } else if (row.kind == K::dotnet_runtime && !needed) {
      check.status = DependencyStatus::not_needed(kRuntimeNotNeeded);
    } else if (row.kind == K::dotnet_sdk && prebuilt_translator) {
      check.status = DependencyStatus::not_needed(kSdkNotNeeded);
      // row_needed may have said yes for this row; the flag must agree with the status just set.
      check.needed = false;
    } else {
      switch (row.kind) {
        case K::vs: check.status = check_vs(); break;
        case K::sdk: check.status = check_sdk(); break;
        case K::clang: check.status = check_clang(); break;
        case K::cmake:
        case K::ninja:
        case K::git:
        // The row's id doubles as the program name here, so renaming an id of these four kinds
        // changes what is searched for.
        case K::uv: check.status = status_from_probe(probe_tool(row.id, {"--version"}, probes), row.min_version); break;
        case K::nasm: check.status = status_from_probe(probe_tool("nasm", {"-v"}, probes), row.min_version); break;
        case K::pwsh:
          check.status = status_from_probe(
              probe_tool("pwsh", {"-NoProfile", "-Command", "$PSVersionTable.PSVersion.ToString()"}, probes),
              row.min_version);
          break;
        case K::dotnet_sdk: check.status = check_dotnet_sdk(row, probes); break;
        case K::dotnet_runtime: break;  // always not needed above: the row is optional
        case K::translator: check.status = check_translator(prebuilt_translator, probes); break;
        case K::python: check.status = check_python(row, candidates(), probes); break;
        case K::rude: check.status = check_rude(probes); break;
        case K::cc: check.status = check_cc(probes); break;
      }
    }
    out.push_back(std::move(check));
  }
}

// --- Texts ------------------------------------------------------------------

bool path_inside(const fs::path& path, const fs::path& folder) {
  // Normalising works on the text alone: /e/tools/bin/../x becomes /e/tools/x and so lies outside
  // /e/tools/bin. Links are not followed and the disk is not read.
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  // Whole components are compared, so tools/bin2 is not inside tools/bin, which a text prefix test
  // would accept. A path equal to the folder counts as inside.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    // A folder written as tools/bin/ ends in an empty component that a path below it does not have
    // at that place; without this exit the comparison would fail.
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

namespace {

bool carried_path(const DependencyCheck& check, const std::optional<fs::path>& carried) {
  return check.status.path && carried && path_inside(*check.status.path, *carried);
}

}  // namespace

std::string_view dependency_status_word(const DependencyCheck& check) {
  return dependency_status_word(check, tools_bin_dir());
}

std::string_view dependency_status_word(const DependencyCheck& check, const std::optional<fs::path>& carried) {
  switch (check.status.tag) {
    case DependencyTag::Found: return carried_path(check, carried) ? "Carried" : "Installed";
    case DependencyTag::TooOld: return "Too old";
    case DependencyTag::Missing: return "Missing";
    case DependencyTag::NotNeeded: return "Not needed";
  }
  return "Missing";
}

std::string dependency_status_detail(const DependencyCheck& check) {
  return dependency_status_detail(check, tools_bin_dir());
}

std::string dependency_status_detail(const DependencyCheck& check, const std::optional<fs::path>& carried) {
  const auto& s = check.status;
  switch (s.tag) {
    case DependencyTag::Found:
    case DependencyTag::TooOld:
      if (!s.path) return s.text;
      // A carried tool that is too old falls through to the plain "at" form, in line with the word
      // "Too old" beside it.
      if (s.tag == DependencyTag::Found && carried_path(check, carried))
        return fmt::format("{} carried in {} ({})", s.text, qv::platform::native_relative("tools\\bin").string(),
                           path_text(*s.path));
      return fmt::format("{} at {}", s.text, path_text(*s.path));
    case DependencyTag::Missing: return s.text.empty() ? std::string("not found") : s.text;
    case DependencyTag::NotNeeded: return s.text;
  }
  return "not found";
}

// The pointers lead into `checks`, so the caller must keep that storage alive and unmoved while it
// uses the result.
std::vector<const DependencyCheck*> needed_problems(std::span<const DependencyCheck> checks) {
  std::vector<const DependencyCheck*> problems;
  for (const auto& c : checks)
    if (c.needed && (c.status.tag == DependencyTag::TooOld || c.status.tag == DependencyTag::Missing))
      problems.push_back(&c);
  return problems;
}

std::string dependency_summary(std::span<const DependencyCheck> checks) {
  const auto problems = needed_problems(checks);
  if (problems.empty()) return "Every dependency the current configuration needs was found.";
  if (problems.size() == 1) return fmt::format("{} needs attention before it can run.", problems[0]->row().name);
  std::vector<std::string_view> names;
  for (const auto* p : problems) names.push_back(p->row().name);
  return fmt::format("{} dependencies need attention: {}.", problems.size(), fmt::join(names, ", "));
}

std::vector<std::string> missing_build_dependencies() {
  const auto snapshot = dependency_snapshot();
  // An empty list means either that no check has finished or that nothing is missing; a caller
  // that must tell them apart has to ask dependency_snapshot itself.
  if (!snapshot) return {};
  return missing_build_dependencies(*snapshot);
}

// The names are copied into strings, which lets the overload above return them after its local
// snapshot is gone.
std::vector<std::string> missing_build_dependencies(std::span<const DependencyCheck> checks) {
  std::vector<std::string> names;
  for (const auto* p : needed_problems(checks))
    if (std::ranges::find(p->row().stages, Stage::BuildGame) != p->row().stages.end())
      names.emplace_back(p->row().name);
  return names;
}

std::string_view install_hint(std::string_view name) {
  // A row with the right name but no install hint does not match, so the loop runs on and ends at
  // the general pointer below.
  for (const auto& row : requirements())
    if (row.name == name && row.install) return row.install->text;
  return "see docs/TROUBLESHOOTING.md";
}

}  // namespace tarnwick
