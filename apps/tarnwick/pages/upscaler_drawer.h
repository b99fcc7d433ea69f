#pragma once
// The Graphics page's "Upscaler files" drawer: per vendor whether a complete
// set of DLLs is there, links to the vendors' download pages, adoption of
// downloaded files, and the setup guide modal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/engine/upscalers.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"
#include "tarnwick/widgets/services.h"

namespace tarnwick {

// What the drawer shows, read from the disk every frame.
struct UpscalerInputs {
  UpscalerDlls dlls;
  std::optional<std::filesystem::path> folder;  // upscalers_dir()
  bool fsr_frame_gen_missing = true;
  bool dlss_frame_gen_missing = true;
  int found = 0;
};
UpscalerInputs upscaler_inputs();

struct VendorRow {
  std::string_view label;
  Tone tone;
  std::string status;
  std::optional<std::pair<std::string_view, std::string_view>> link;  // button text, address
};
// FSR 3.1, DLSS and XeSS, in that order.
std::array<VendorRow, 3> vendor_rows(const UpscalerInputs& in);
std::string upscaler_folder_hint(const std::optional<std::filesystem::path>& folder);
// Under a greyed "Open the upscalers folder" (no data folder, so no upscalers folder).
inline constexpr std::string_view kNoUpscalersFolder =
    "There is no upscalers folder to open yet: the launcher found no data folder (no per-user settings folder, and "
    "no portable.txt beside it).";

void upscaler_files_section(const Palette& p, const UpscalerInputs& in, bool& guide_open, LauncherApp& app,
                            WidgetServices& services);
void upscaler_files_modal(const Palette& p, const std::optional<std::filesystem::path>& folder,
                          WidgetServices& services);
// The drawer and, while it is open, the guide: the Graphics page's hook.
void upscaler_files_drawer(LauncherApp& app, const Palette& p);

}  // namespace tarnwick
