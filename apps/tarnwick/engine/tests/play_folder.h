#pragma once
// A launcher whose game is built: {data}/play/ravk.ini as the engine build
// writes it, and the writer run on that folder without a DLL search.

#include <filesystem>

#include "tarnwick/engine/engine_settings.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

struct PlayFolder : LauncherEnv {
  static constexpr std::string_view kRavk = "[engine]\nbuilt_by = 0.1.40\n";
  PlayFolder() { qv::test::write_file(ravk(), kRavk); }
  std::filesystem::path play() const { return per_user() / "play"; }
  std::filesystem::path ravk() const { return play() / "ravk.ini"; }
  std::filesystem::path controls() const { return play() / "controls.ini"; }
  std::filesystem::path applied_json() const { return per_user() / "applied.json"; }
  qv::Result<bool> write(const Graphics& g, AppliedKeys& applied, float volume = 1.0f) const {
    return write_engine_ini(play(), g, volume, UpscalerDlls{}, applied);
  }
};

}  // namespace tarnwick::test
