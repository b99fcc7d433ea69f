/*
 * Asks vswhere for the installs that have the C++ tools, then asks it again for the version of
 * each folder it printed. Installs without vcvars64.bat are dropped and the rest are sorted newest
 * first. Each question starts the tool anew, so three listed folders cost four runs. When the
 * first run gives no answer the result is an empty list, not an error.
 */
#include "tarnwick/toolchain/visual_studio.h"

#include <algorithm>

#include "qv-core/utf8.h"
#include "qv-platform/known_folders.h"
#include "tarnwick/toolchain/toolchain.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// "17.9.3" gives 17. A text without a dot is parsed whole, and one that does not start with a
// number gives 0.
uint32_t major_of(std::string_view version) {
  const auto numbers = parse_tool_version(version.substr(0, version.find('.')));
  return numbers ? numbers->front() : 0;
}

// Versions compare as numbers, since as text 17.9 would rank above 17.14; the
// text and the folder only settle ties. A version that does not parse ranks lowest.
bool newer_first(const VsInstall& a, const VsInstall& b) {
  // An empty optional compares below every filled one, which puts unparsed versions last in this
  // descending order.
  const auto va = parse_tool_version(a.version), vb = parse_tool_version(b.version);
  if (va != vb) return va > vb;
  if (a.version != b.version) return a.version > b.version;
  return a.path.compare(b.path) > 0;
}

}  // namespace

fs::path vcvars64_path(const fs::path& install) { return install / "VC" / "Auxiliary" / "Build" / "vcvars64.bat"; }

fs::path vswhere_path() {
  const auto x86 = qv::platform::known_folder(qv::platform::KnownFolder::ProgramFilesX86);
  return *x86 / "Microsoft Visual Studio" / "Installer" / tool_file_name("vswhere");
}

std::optional<ToolOutput> run_vswhere(const std::vector<std::string>& args) {
  const fs::path vswhere = vswhere_path();
  if (!is_existing_file(vswhere)) return std::nullopt;
  std::vector<std::string> argv{path_text(vswhere)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(std::move(argv));
}

std::vector<VsInstall> find_vs_installs() {
  const auto listed = run_vswhere({"-products", "*", "-requires", std::string(kVcToolsComponent), "-property",
                                   "installationPath", "-format", "value", "-all"});
  if (!listed) return {};
  std::vector<VsInstall> installs;
  for (std::string_view line : text_lines(listed->out)) {
    const std::string_view folder = qv::trim_whitespace(line);
    if (folder.empty()) continue;
    VsInstall install;
    install.path = text_path(folder);
    // A query that fails or prints nothing leaves the version empty; the install is still listed,
    // with major 0, behind those with a readable version.
    if (auto queried = run_vswhere({"-path", std::string(folder), "-property", "installationVersion"})) {
      const auto lines = text_lines(queried->out);
      if (!lines.empty()) install.version = std::string(qv::trim_whitespace(lines.front()));
    }
    install.major = major_of(install.version);
    if (is_existing_file(vcvars64_path(install.path))) installs.push_back(std::move(install));
  }
  std::sort(installs.begin(), installs.end(), newer_first);
  return installs;
}

}  // namespace tarnwick
