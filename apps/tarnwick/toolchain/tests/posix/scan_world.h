#pragma once
// What the toolchain scans find on a machine, planted under a ToolchainWorld:
// a vswhere that lists installs, their vcvars64.bat and MSVC toolsets, a
// Windows Kits folder, and clang-cl, cmake and ninja stand-ins.

#include <string>
#include <vector>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"
#include "tarnwick/toolchain/visual_studio.h"

namespace tarnwick::test {

struct PlantedVs {
  std::string folder;   // under the world's root
  std::string version;  // what vswhere prints for its installationVersion
};

// A vswhere in the re-rooted Program Files (x86) listing `installs` in order,
// each with a vcvars64.bat (`vcvars` as its text: sh, since the fake cmd runs it so).
inline void plant_vs(const ToolchainWorld& world, const std::vector<PlantedVs>& installs,
                     const std::string& vcvars = "exit 0\n") {
  const std::string root = world.root().string();
  std::string listing, cases;
  for (const auto& i : installs) {
    listing += root + "/" + i.folder + "\n";
    cases += "    " + sh_quote(root + "/" + i.folder) + ") printf '%s\\n' " + sh_quote(i.version) + " ;;\n";
    qv::test::write_file(vcvars64_path(world.root() / i.folder), vcvars);
  }
  write_script(world.program_files_x86() / "Microsoft Visual Studio" / "Installer" / "vswhere",
               "if [ \"$1\" = -path ]; then\n  case \"$2\" in\n" + cases + "  esac\n  exit 0\nfi\nprintf '%s' " +
                   sh_quote(listing) + "\n");
}

// {install}/VC/Tools/MSVC/{name}, with include/bit when `bit`.
inline std::filesystem::path plant_toolset(const std::filesystem::path& install, const std::string& name,
                                           bool bit = true) {
  const auto folder = install / "VC" / "Tools" / "MSVC" / name;
  std::filesystem::create_directories(folder / "include");
  if (bit) qv::test::write_file(folder / "include" / "bit", "");
  return folder;
}

// A complete SDK version under the re-rooted Windows Kits\10.
inline void plant_kits_sdk(const ToolchainWorld& world, const std::string& version) {
  const auto root = world.program_files_x86() / "Windows Kits" / "10";
  qv::test::write_file(root / "Include" / version / "um" / "windows.h", "");
  qv::test::write_file(root / "Lib" / version / "um" / "x64" / "kernel32.lib", "");
}

// A tool that prints `out` on standard output (and `err` on standard error).
inline std::filesystem::path plant_tool(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& out, const std::string& err = "") {
  const auto path = folder / name;
  write_script(path, "printf '%s' " + sh_quote(out) + "\nprintf '%s' " + sh_quote(err) + " >&2\n");
  return path;
}

}  // namespace tarnwick::test
