/*
 * Learns the environment that vcvars64.bat sets up by running it in cmd through a small script and
 * reading what `set` prints afterwards. setup_msvc_env_for writes the script into the temporary
 * folder, runs it with run_captured, removes it and parses the output, and msvc_env_pairs then
 * selects what build children get. cached_msvc_env keeps the first result, an error too, until
 * msvc_env_fact is told to forget it.
 */
#include "tarnwick/toolchain/msvc_env.h"

#include <algorithm>

#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/program_names.h"
#include "qv-platform/system.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace plat = qv::platform;

namespace {

constexpr std::string_view kNoCppEnvironment =  // the batch file, then " ({cmd's standard error})" or nothing
    "`vcvars64.bat` did not set up a C++ environment ({}). Its INCLUDE and LIB are what clang-cl needs; a Visual "
    "Studio install without the C++ workload reports this. Open Visual Studio Installer, modify the install, and "
    "add \"Desktop development with C++\".{}";

// Parentheses are accepted for names such as ProgramFiles(x86).
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '(' || c == ')' ||
         c == '_';
}

// Replaced, never written through: the temporary folder may be shared with
// other users, and a link planted under our name must not redirect the write.
qv::Result<void> write_new_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // The outcome of the removal is not looked at: usually there is no such file, and if one
  // remains, the exclusive creation fails and reports it.
  fs::remove(path, ec);
  auto file = QV_TRY(qv::create_exclusive(path));
  QV_TRY(file.write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
  // Closed here, before cmd has to open the script, and an error on closing counts as a failed
  // write.
  return file.close();
}

}  // namespace

fs::path vcvars_script_path() {
  std::error_code ec;
  return fs::temp_directory_path(ec) / fmt::format("tarnwick-vcvars-{}.cmd", plat::current_process_id());
}

std::string vcvars_script_text(const fs::path& vcvars64) {
  std::string quoted;
  for (char c : path_text(vcvars64)) {
    quoted += c;
    if (c == '%') quoted += '%';
  }
  // `call` brings cmd back to this script; without it the run would end with vcvars64.bat and
  // `set` would not be reached. The output of vcvars64.bat goes to nul and echo is off, so that
  // standard output holds only the listing.
  return fmt::format("@echo off\r\ncall \"{}\" 1>nul 2>nul\r\nset\r\n", quoted);
}

std::map<std::string, std::string> parse_set_listing(std::string_view listing) {
  std::map<std::string, std::string> vars;
  for (std::string_view line : text_lines(listing)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first "=" splits the line: "FLAGS=a=b" gives the name FLAGS and the value "a=b". An
    // empty value is kept as an empty string.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = line.substr(0, eq);
    bool valid = true;
    for (char c : name) valid = valid && is_name_char(c);
    if (!valid) continue;
    vars.insert_or_assign(std::string(name), std::string(line.substr(eq + 1)));
  }
  return vars;
}

qv::Result<std::optional<CapturedRun>> run_captured(plat::ProcessOptions options,
                                                    std::optional<std::chrono::milliseconds> limit) {
  struct Collected {
    std::mutex mutex;
    CapturedRun run;
  };
  // The callback holds a reference of its own, so the buffers live as long as it does, even if
  // this function has returned. The mutex keeps lines that arrive on another thread from mixing
  // with the read at the end.
  auto collected = std::make_shared<Collected>();
  options.input_mode = plat::InputMode::Null;
  options.output = plat::OutputMode::Capture;
  options.queue_lines = false;
  options.on_line = [collected](const plat::OutputLine& line) {
    std::lock_guard lock(collected->mutex);
    std::string& text = line.stream == plat::Stream::Stdout ? collected->run.out : collected->run.err;
    text += qv::utf8_lossy(line.text);
    text += '\n';
  };
  auto process = QV_TRY(plat::Process::start(std::move(options)));
  std::optional<plat::ExitStatus> status;
  if (limit) {
    status = process.wait_for(*limit);
    if (!status) {
      // The wait after the stop lets the child end before the caller goes on, for example to
      // remove the script it was running. What was captured so far is dropped; the empty optional
      // tells a timeout from a start failure, which is the error.
      process.stop();
      process.wait();
      return std::optional<CapturedRun>();
    }
  } else {
    status = process.wait();
  }
  // The callback writes to the same object, so the text is moved out under its lock.
  std::lock_guard lock(collected->mutex);
  collected->run.status = *status;
  return std::optional<CapturedRun>(std::move(collected->run));
}

qv::Result<MsvcEnv> setup_msvc_env_for(const std::optional<VsInstall>& vs, std::chrono::milliseconds limit) {
  if (!vs) return qv::fail("Visual Studio's C++ tools were not found");
  const fs::path vcvars = vcvars64_path(vs->path);
  if (!is_existing_file(vcvars))
    return qv::fail("{} is missing, so the Visual Studio environment cannot be set up", path_text(vcvars));

  const fs::path script = vcvars_script_path();
  if (auto written = write_new_file(script, vcvars_script_text(vcvars)); !written)
    return qv::fail("writing {}: {}", path_text(script), written.error().message());
  plat::ProcessOptions options;
  options.argv = {plat::system_tool_name("cmd.exe"), "/C", path_text(script)};
  auto ran = run_captured(std::move(options), limit);
  std::error_code ec;
  // Removed before the result is looked at, so that success, failure and timeout all pass through
  // here. A failed removal is ignored, as it does not change what was learned.
  fs::remove(script, ec);
  if (!ran) return qv::fail("running {}: {}", path_text(vcvars), ran.error().message());

  // A cmd that did not finish in time counts as one that failed, with what it had printed.
  const CapturedRun run = ran->value_or(CapturedRun{{.code = 1}, {}, {}});
  MsvcEnv env;
  env.vars = parse_set_listing(run.out);
  // A successful exit is not enough: the script runs `set` even after vcvars64.bat has failed, so
  // the two variables are the evidence that it worked.
  if (!run.status.success() || !env.vars.contains("INCLUDE") || !env.vars.contains("LIB")) {
    const std::string_view err = qv::trim_whitespace(run.err);
    return qv::fail(fmt::runtime(kNoCppEnvironment), path_text(vcvars),
                    err.empty() ? std::string() : fmt::format(" ({})", err));
  }
  env.pairs = msvc_env_pairs(env.vars);
  return env;
}

qv::platform::EnvPairs msvc_env_pairs(const std::map<std::string, std::string>& vars) {
  // Windows' own `set` prints "Path": one variable whatever its case there, so
  // it is taken too and later gets the override in front of its folders.
  qv::platform::EnvPairs pairs;
  // An exact name is preferred, and only then one that env_names_equal accepts. The pair keeps the
  // name as printed: where "Path" matches "PATH", the child gets "Path". A variable found neither
  // way is left out without an error.
  for (std::string_view name : kMsvcEnvNames) {
    auto it = vars.find(std::string(name));
    if (it == vars.end())
      it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return qv::platform::env_names_equal(v.first, name); });
    if (it != vars.end()) pairs.emplace_back(it->first, it->second);
  }
  return pairs;
}

qv::Result<MsvcEnv> setup_msvc_env() { return setup_msvc_env_for(scan_build_tools().vs); }

RememberedFact<qv::Result<MsvcEnv>>& msvc_env_fact() {
  // Allocated once and never destroyed, so a thread that is still running while the process exits
  // can go on using it.
  static auto& fact = *new RememberedFact<qv::Result<MsvcEnv>>([] { return setup_msvc_env(); });
  return fact;
}

const qv::Result<MsvcEnv>& cached_msvc_env() { return msvc_env_fact().get(); }

std::optional<std::pair<fs::path, uint32_t>> cached_vcvars() {
  // Path and major version are taken from the same entry, so that they always describe one
  // install.
  const auto& installs = cached_build_tools_scan().installs;
  if (installs.empty()) return std::nullopt;
  return std::pair(vcvars64_path(installs.front().path), installs.front().major);
}

}  // namespace tarnwick
