#include "tarnwick/toolchain/python_probe.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "embedded/python_probe.py.h"
#include "qv-core/json.h"
#include "qv-core/utf8.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {

namespace {

// The last line of `text` that is not blank, trimmed.
std::optional<std::string> last_non_blank(std::string_view text) {
  const auto lines = text_lines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto t = qv::trim_whitespace(*it); !t.empty()) return std::string(t);
  return std::nullopt;
}

PythonFailed failed(std::string text) { return PythonFailed{std::move(text)}; }

}  // namespace

std::string_view python_probe_script() { return kPythonProbeScript; }

PythonStatus probe_python_modules(const std::filesystem::path& python_path, std::chrono::milliseconds limit) {
  if (!is_existing_file(python_path)) return PythonMissing{};
  const std::string program = path_text(python_path);
  qv::platform::ProcessOptions options;
  options.argv = {program, "-I", "-c", std::string(kPythonProbeScript), program};
  auto run = run_captured(std::move(options), limit);
  if (!run) return failed(fmt::format("could not start {}: {}", program, run.error().message()));
  if (!*run) return failed("the interpreter did not answer within 30 s");
  return python_status_from_output((*run)->out, (*run)->err);
}

PythonStatus python_status_from_output(std::string_view out, std::string_view err) {
  const auto lines = text_lines(out);
  std::optional<std::string_view> report;
  for (auto it = lines.rbegin(); it != lines.rend() && !report; ++it)
    if (it->size() >= kPythonProbeMarker.size() && it->starts_with(kPythonProbeMarker)) report = *it;
  if (!report) {
    auto detail = last_non_blank(err);
    if (!detail) detail = last_non_blank(out);
    return failed(fmt::format("the interpreter did not report its version: {}",
                              detail.value_or("the interpreter printed nothing")));
  }
  auto doc = qv::json::parse(report->substr(kPythonProbeMarker.size()));
  if (!doc) return failed("the interpreter's probe report is not valid JSON");
  const bool object = doc->kind() == qv::json::Kind::Object;
  const auto member = [&](std::string_view key) -> const qv::json::Value* { return object ? doc->find(key) : nullptr; };
  const auto text_of = [&](std::string_view key) {
    const auto* v = member(key);
    return v && v->kind() == qv::json::Kind::String ? v->str() : std::string();
  };
  const auto is_true = [&](std::string_view key) {
    const auto* v = member(key);
    return v && v->kind() == qv::json::Kind::Bool && v->as_bool();
  };
  const std::string version = text_of("version");
  const std::string executable = text_of("executable");
  if (version.empty() || executable.empty())
    return failed("the interpreter's probe report does not name its version and executable");
  const auto numbers = parse_tool_version(version);
  if (!numbers || numbers->size() < 2 || (*numbers)[0] < 3 || ((*numbers)[0] == 3 && (*numbers)[1] <= 8))
    return failed(fmt::format("Python {} is older than the engine's 3.9 minimum", version));
  if (!is_true("venv")) return failed(fmt::format("Python {} at {} is not a virtual environment", version, executable));
  if (!is_true("identity"))
    return failed(
        fmt::format("the interpreter reports {}, not the tools\\.venv python.exe the launcher started", executable));
  std::vector<std::string> imports;
  if (const auto* v = member("imports"); v && v->kind() == qv::json::Kind::Array)
    for (const auto& item : v->items())
      if (item.kind() == qv::json::Kind::String) imports.push_back(item.str());
  if (!imports.empty())
    return failed(fmt::format("required Python module(s) do not import: {}", fmt::join(imports, "; ")));
  return PythonProbe{version, executable};
}

std::string python_status_text(const PythonStatus& status) {
  if (std::holds_alternative<PythonProbe>(status)) return "ready";
  if (std::holds_alternative<PythonMissing>(status)) return "the interpreter is missing";
  return std::get<PythonFailed>(status).error;
}

}  // namespace tarnwick
