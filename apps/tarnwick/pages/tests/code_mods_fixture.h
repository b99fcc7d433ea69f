#pragma once
// An engine folder whose game is built and whose main carries the build ID
// that code mods' hook sites are checked against, and code mods for it: what
// the Mods page's hook-site facts and the hero's warning read.

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/mods/hook_sites.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

// The nsobid the fixture's main answers to; its code spans [0x7100001000, 0x7100005000).
inline constexpr std::string_view kCodeModsNsobid = "A0A1A2A3A4A5A6A7";

// main with that build ID, the engine's base list, and a built game whose
// list is the base one: every site a mod adds is one it lacks.
inline void write_built_main_and_lists(const std::filesystem::path& engine) {
  qv::test::NsoContents c;
  c.text.bytes.assign(16, 0);
  c.text.memory_offset = 0x1000;
  for (size_t i = 0; i < 8; ++i) c.module_id[i] = static_cast<uint8_t>(0xA0 + i);
  qv::Bytes main = qv::test::write_nso(c);
  qv::store_le<uint32_t>(main.data() + 0x18, 0x4000);
  qv::test::write_file(engine / "game" / "dump" / "exefs" / "main", main);
  qv::test::write_file(base_sites_path(engine), "# base\ninline 0x7100001000\n");
  qv::test::write_file(built_game_exe_path(engine).parent_path() / "ravk.sites", "# base\ninline 0x7100001000\n");
}

// The sites text of a code mod's file: `lines` sites inside main's code.
inline std::string code_mod_sites(size_t lines, uint64_t first = 0x7100002000) {
  std::string text = fmt::format("@nsobid {}\n", kCodeModsNsobid);
  for (size_t i = 0; i < lines; ++i) text += fmt::format("midhook 0x{:x}  # hook {}\n", first + 4 * i, i);
  return text;
}

// {mods}/{name}/exefs with a DLL and `files` site files of `lines` sites each.
inline void write_code_mod(const std::filesystem::path& mods, const std::string& name, size_t files, size_t lines) {
  const std::filesystem::path exefs = mods / name / "exefs";
  qv::test::write_file(exefs / "mod.dll", "dll");
  for (size_t f = 0; f < files; ++f) qv::test::write_file(exefs / fmt::format("part{}.sites", f), code_mod_sites(lines));
}

}  // namespace tarnwick::test
