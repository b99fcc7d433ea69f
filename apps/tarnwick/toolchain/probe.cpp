/*
 * Proves a toolchain by running its tools on a tiny program, and turns a toolchain scan into two
 * texts. The probe writes the source, compiles it to an object, then links that object, so the
 * steps must run in this order and the first failure ends it. Both steps go through one helper,
 * which separates a tool that could not be run from one that ran and failed. The summary and the
 * fingerprint start no tool; they are put together from the scan.
 */
#include "tarnwick/toolchain/probe.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace plat = qv::platform;

namespace {

// Filled by position through fmt::runtime, so a placeholder without an argument shows up as a
// format_error when a probe fails, not when this is compiled.
constexpr std::string_view kProbeFailed =  // step, tool, excerpt, INCLUDE
    "the toolchain cannot build the smallest test file: {} with {} failed.\n{}\n\n`INCLUDE` is {}. That folder "
    "list comes from `vcvars64.bat`; if it points at an install without the C++ workload, or at an older toolset "
    "than the one validated, add \"Desktop development with C++\" in Visual Studio Installer and build again.";

// One probe step: the tool in the work folder, with the build children's environment.
qv::Result<void> probe_step(std::string_view step, const fs::path& tool, std::vector<std::string> args,
                            const plat::EnvPairs& env, const fs::path& work) {
  plat::ProcessOptions options;
  options.argv.push_back(path_text(tool));
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.working_dir = work;
  // The scrub comes first and the listing's values are appended after it, so that a build variable
  // inherited from the launcher does not stand in for the one given in `env`.
  scrub_build_env(options.env);
  for (const auto& [name, value] : env) options.env.push_back(plat::EnvEdit::set(name, value));
  auto ran = run_captured(std::move(options), std::nullopt);
  if (!ran) return qv::fail("{}", running_error(tool, ran.error().message()));
  const CapturedRun& run = **ran;
  if (!run.status.success()) return qv::fail("{}", probe_failure_text(step, tool, run.out, run.err, env));
  return {};
}

}  // namespace

std::string running_error(const fs::path& program, std::string_view error) {
  return fmt::format("running {}: {}", path_text(program), error);
}

// Stdout is searched before stderr, and the first matching line wins. If stdout is
// "toolchain_probe.cpp" and stderr is "fatal error: 'bit' file not found", the first line has
// neither phrase and the second becomes the excerpt. Lowercasing serves only the search; the
// excerpt keeps the tool's own spelling.
std::string probe_failure_text(std::string_view step, const fs::path& tool, std::string_view out,
                               std::string_view err, const plat::EnvPairs& env) {
  const std::string joined = qv::utf8_lossy(out) + qv::utf8_lossy(err);
  const auto lines = text_lines(joined);
  std::string excerpt;
  bool found = false;
  for (std::string_view line : lines) {
    const std::string_view trimmed = qv::trim_whitespace(line);
    const std::string lower = qv::ascii_lowercase(trimmed);
    if (lower.find("error") != std::string::npos || lower.find("cannot open") != std::string::npos) {
      excerpt = std::string(trimmed);
      found = true;
      break;
    }
  }
  // With no telling line the last one stands in; with no output at all the excerpt stays empty.
  if (!found && !lines.empty()) excerpt = std::string(qv::trim_whitespace(lines.back()));
  const auto* include = plat::find_env_pair(env, "INCLUDE", false);
  return fmt::format(fmt::runtime(kProbeFailed), step, path_text(tool), excerpt,
                     include ? include->second : std::string("(none)"));
}

qv::Result<void> probe_toolchain(const fs::path& clang_cl, const plat::EnvPairs& env, const fs::path& work) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return qv::fail("creating {}: {}", path_text(work), ec.message());
  const fs::path source = work / "toolchain_probe.cpp";
  if (auto written = qv::write_file_atomic(source, kProbeSource); !written)
    return qv::fail("writing {}: {}", path_text(source), written.error().message());
  const fs::path object = work / "toolchain_probe.obj";
  const fs::path exe = work / "toolchain_probe.exe";
  // An exe left by an earlier probe must not pass for this one's result. A missing file is no
  // error to remove, and a failed removal does not stop the probe.
  fs::remove(exe, ec);

  // clang-cl reads /Fo's value only when it is joined: a separate path would be taken for an input file.
  QV_TRY(probe_step("compile", clang_cl,
                    {"/nologo", "/std:c++20", "/EHsc", "/c", "/Fo" + path_text(object), path_text(source), "/W3",
                     "/DNOMINMAX"},
                    env, work));
  // Without a linker beside clang-cl the compile alone decides, and the probe succeeds here.
  const auto lld_link = lld_link_beside(clang_cl);
  if (!lld_link) return {};
  return probe_step("link", *lld_link, {"/nologo", "/subsystem:console", "/out:" + path_text(exe), path_text(object)},
                    env, work);
}

std::string toolchain_summary(const ToolchainInfo& toolchain) {
  const BuildToolsScan& s = toolchain.scan;
  const std::string vs =
      s.vs ? fmt::format("Visual Studio {} at {}", s.vs->version, path_text(s.vs->path)) : "no Visual Studio C++ tools";
  const std::string clang =
      s.llvm ? fmt::format("{} ({})", s.llvm->version, path_text(s.llvm->clang_cl)) : "no clang-cl";
  // The scan is tested first because the linker is looked up from clang-cl's path, which exists
  // only when LLVM was found.
  const bool lld = s.llvm && lld_link_beside(s.llvm->clang_cl);
  return fmt::format("{}; MSVC toolset {}; Windows SDK {}; clang-cl {}; lld-link {}; CMake {}; Ninja {}", vs,
                     s.toolset ? s.toolset->name : "none", s.sdk ? s.sdk->version : "none", clang,
                     lld ? "present" : "missing", s.cmake.value_or("missing"), s.ninja.value_or("missing"));
}

// A part that was not found leaves its place empty but keeps its bar, so positions stay
// comparable: an empty scan gives "||||". CMake and Ninja are left out, so a change in either
// keeps the fingerprint the same.
std::string toolchain_fingerprint(const ToolchainInfo& toolchain) {
  const BuildToolsScan& s = toolchain.scan;
  return fmt::format("{}|{}|{}|{}|{}", s.vs ? path_text(s.vs->path) : "", s.toolset ? s.toolset->name : "",
                     s.sdk ? s.sdk->version : "", s.llvm ? path_text(s.llvm->clang_cl) : "",
                     s.llvm ? s.llvm->version : "");
}

}  // namespace tarnwick
