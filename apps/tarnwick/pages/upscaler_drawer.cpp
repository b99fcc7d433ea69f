/*
 * Shows which vendor upscaler files are present, where to get the absent ones and how to put them
 * in place. The drawer takes one snapshot of the disk per draw with upscaler_inputs, and
 * vendor_rows turns it into three status rows without touching the disk again. The buttons open
 * the folder, search for the files or raise the setup guide. Whether the guide is open lives in
 * ImGui's window storage: it is read before the drawer, set by a button inside it and written back
 * after the guide is drawn.
 */
#include "tarnwick/pages/upscaler_drawer.h"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>

#include "tarnwick/pages/graphics.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/option_rows.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

namespace {

// The vendors' public download pages.
constexpr std::string_view kFsrReleases = "https://github.com/GPUOpen-LibrariesAndSDKs/FidelityFX-SDK/releases";
// A fixed release rather than the list: vendor_rows sends people here for amd_fidelityfx_vk.dll,
// which it names as part of v1.1.4.
constexpr std::string_view kFsr114Release =
    "https://github.com/GPUOpen-LibrariesAndSDKs/FidelityFX-SDK/releases/tag/v1.1.4";
constexpr std::string_view kStreamlineReleases = "https://github.com/NVIDIAGameWorks/Streamline/releases";
constexpr std::string_view kXessReleases = "https://github.com/intel/xess/releases";

// symlink_status does not follow links, so a symbolic link to a DLL does not count as a regular
// file. A missing path or a failed lookup gives false and does not throw.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

void muted_text(const Palette& p, std::string_view text, float size) {
  ui::label(text, {Family::Proportional, size, p.text_secondary});
}

// The id follows ## because the drawer and the guide both have this button; ImGui hides that part
// of a label but uses it to tell equal labels apart.
void open_folder_button(const Palette& p, const std::optional<std::filesystem::path>& folder, std::string_view id) {
  if (action_button(p, fmt::format("Open the upscalers folder##{}", id), folder.has_value(), false).clicked && folder)
    open_upscalers_folder(*folder);
}

// A greyed "Open the upscalers folder" says why on the page, not only by its look.
void no_folder_note(const Palette& p, const std::optional<std::filesystem::path>& folder) {
  if (folder) return;
  ui::space(6);
  ui::label(kNoUpscalersFolder, {Family::Proportional, 12.0f, p.text_muted});
}

}  // namespace

UpscalerInputs upscaler_inputs() {
  UpscalerInputs in;
  in.dlls = find_upscaler_dlls();
  in.folder = upscalers_dir();
  // The order matters: the path is dereferenced only when an FSR folder was found. With no folder,
  // frame generation counts as missing too.
  in.fsr_frame_gen_missing = !in.dlls.fsr || !regular_file(*in.dlls.fsr / "amd_fidelityfx_vk.dll");
  in.dlss_frame_gen_missing = !has_dlss_frame_gen(in.dlls);
  // Counts vendors, not files, so it runs from 0 to 3. FSR without its frame generation DLL still
  // counts: with XeSS also present and Streamline absent the result is 2.
  in.found = int(in.dlls.fsr.has_value()) + int(in.dlls.streamline.has_value()) + int(in.dlls.xess.has_value());
  return in;
}

// Works from the snapshot alone, in the fixed order FSR, DLSS, XeSS. Error means the upscaler is
// absent, Warning that only frame generation is, and Success rows carry no link.
std::array<VendorRow, 3> vendor_rows(const UpscalerInputs& in) {
  std::array<VendorRow, 3> rows;
  const UpscalerDlls& d = in.dlls;
  // Absence has to be tested before missing frame generation: both are true when nothing was
  // found, and the later branches dereference the folder.
  if (!d.fsr)
    rows[0] = {"FSR 3.1", Tone::Error,
               "missing: amd_fidelityfx_upscaler_vk.dll with amd_fidelityfx_loader_vk.dll (FSR SDK v2.4), or "
               "amd_fidelityfx_vk.dll (v1.1.4)",
               std::pair{"Get FSR SDK", kFsrReleases}};
  else if (in.fsr_frame_gen_missing)
    rows[0] = {"FSR 3.1", Tone::Warning,
               fmt::format("found in {}; frame generation still needs amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4)",
                           d.fsr->string()),
               std::pair{"Get FSR v1.1.4", kFsr114Release}};
  else
    rows[0] = {"FSR 3.1", Tone::Success, fmt::format("found in {}, with frame generation", d.fsr->string()), {}};
  if (!d.streamline)
    rows[1] = {"DLSS", Tone::Error,
               "missing: sl.interposer.dll, sl.common.dll, sl.dlss.dll and nvngx_dlss.dll from Streamline",
               std::pair{"Get Streamline", kStreamlineReleases}};
  else if (in.dlss_frame_gen_missing)
    rows[1] = {"DLSS", Tone::Warning,
               fmt::format("found in {}; frame generation still needs sl.dlss_g.dll, sl.reflex.dll, sl.pcl.dll, "
                           "nvngx_dlssg.dll and NvLowLatencyVk.dll",
                           d.streamline->string()),
               std::pair{"Get Streamline", kStreamlineReleases}};
  else
    rows[1] = {"DLSS", Tone::Success, fmt::format("found in {}, with frame generation", d.streamline->string()), {}};
  // Only two outcomes here, since no frame generation files are tracked for XeSS.
  if (!d.xess)
    rows[2] = {"XeSS", Tone::Error, "missing: libxess.dll from the Intel XeSS SDK",
               std::pair{"Get XeSS SDK", kXessReleases}};
  else
    rows[2] = {"XeSS", Tone::Success, fmt::format("found in {}", d.xess->string()), {}};
  return rows;
}

std::string upscaler_folder_hint(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return "Put them in an upscalers folder beside the game.";
  return fmt::format("Put them in {} (fsr, streamline and xess), or in an upscalers folder beside the game.",
                     folder->string());
}

void upscaler_files_section(const Palette& p, const UpscalerInputs& in, bool& guide_open, LauncherApp& app,
                            WidgetServices& services) {
  for (const VendorRow& row : vendor_rows(in)) {
    std::optional<Link> link;
    // The link is converted only when the row has one. Its text and address are views of literals
    // and constants, so they stay valid after the temporary rows are gone.
    if (row.link) link = Link{row.link->first, row.link->second};
    download_link_row(p, row.tone, row.label, row.status, link, services);
  }
  ui::space(8);
  muted_text(p,
             fmt::format("{} AMD, NVIDIA and Intel do not let these travel with Tarnwick, so the game falls back to "
                         "its own temporal upscaler until they are there; the F1 menu's Graphics tab then names them "
                         "under Files found.",
                         upscaler_folder_hint(in.folder)),
             12.5f);
  ui::space(8);
  {
    ui::Row row(false);
    open_folder_button(p, in.folder, "drawer");
    const ui::Response look = action_button(p, "Look for the files", true, false);
    ui::tooltip(look, "Searches beside the launcher, the engine folder, Downloads and the Desktop, one folder deep, "
                      "and copies what it finds into the upscalers folder.");
    // The search runs inside the click, and either outcome ends in a toast. The rows above were
    // drawn from the earlier snapshot, so copied files show up on the next draw.
    if (look.clicked) {
      if (auto report = adopt_upscalers())
        show_toast(app, std::move(*report), Tone::Success);
      else
        show_toast(app, report.error().text(), Tone::Error);
    }
    const ui::Response guide = action_button(p, "Setup guide", true, false);
    ui::tooltip(guide, "Which files to download, what they are called and exactly where they go");
    // Only ever set to true here; upscaler_files_drawer clears it when the guide is closed.
    if (guide.clicked) guide_open = true;
  }
  no_folder_note(p, in.folder);
}

void upscaler_files_modal(const Palette& p, const std::optional<std::filesystem::path>& folder,
                          WidgetServices& services) {
  muted_text(p,
             "Vendor DLLs are not shipped with Tarnwick because their licences do not allow it. Copy the files into "
             "the folders below, then press Look for the files. The engine reads them at the next start.",
             12.5f);
  ui::space(8);
  // The array always holds three lines, and count says how many are real. XeSS fills the third
  // with an empty string and sets count to 2, so no blank line is drawn.
  struct GuideCard {
    std::string_view title;
    std::array<std::string, 3> lines;
    size_t count;
    Link link;
  };
  const GuideCard cards[] = {
      {"FSR 3.1 and FSR 3 frame generation",
       {"Download the FidelityFX SDK release. From the SDK's Windows x64 output, copy amd_fidelityfx_loader_vk.dll "
        "and amd_fidelityfx_upscaler_vk.dll into upscalers\\fsr.",
        "For FSR 3 frame generation, use the FidelityFX SDK v1.1.4 release and copy amd_fidelityfx_vk.dll into the "
        "same upscalers\\fsr folder.",
        "All three files can sit in that one folder; do not rename them."},
       3,
       {"Open FSR SDK releases", kFsrReleases}},
      {"DLSS and DLSS Frame Generation",
       {"Download the NVIDIA Streamline SDK release for Windows x64. From its bin\\x64 folder, copy sl.interposer.dll, "
        "sl.common.dll, sl.dlss.dll and nvngx_dlss.dll into upscalers\\streamline.",
        "For DLSS Frame Generation also copy sl.dlss_g.dll, sl.reflex.dll, sl.pcl.dll, nvngx_dlssg.dll and "
        "NvLowLatencyVk.dll into the same folder.",
        "DLSS needs an RTX card. Frame generation needs an RTX 40 or newer card and Windows hardware-accelerated GPU "
        "scheduling."},
       3,
       {"Open Streamline releases", kStreamlineReleases}},
      {"XeSS",
       {"Download the Intel XeSS SDK release. Copy libxess.dll from its Windows x64 output into upscalers\\xess.",
        "Install the Microsoft Visual C++ 2015-2022 Redistributable (x64) if Windows reports a missing runtime. XeSS "
        "runs on any GPU with DP4a, and is fastest on Intel Arc.",
        ""},
       2,
       {"Open XeSS releases", kXessReleases}},
  };
  for (const GuideCard& c : cards)
    file_list_card(c.title, p.text, std::span(c.lines.data(), c.count), p.text_secondary, c.link, services);
  // Narrows the vertical spacing to 6 around the separator only. The push must be matched by the
  // pop, or the spacing would leak into everything drawn later.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
  ImGui::Separator();
  ImGui::PopStyleVar();
  ui::label("Do not copy the whole SDK folder: the engine looks for these exact file names at the top of fsr, "
            "streamline and xess. If a file is renamed, the game will not see it.",
            {Family::Proportional, 12.0f, p.text_muted});
  ui::space(8);
  open_folder_button(p, folder, "guide");
  no_folder_note(p, folder);
}

void upscaler_files_drawer(LauncherApp& app, const Palette& p) {
  ShellServices services(app);
  // Taken before the drawer because its header needs the count even when closed, and the guide
  // needs the folder.
  const UpscalerInputs in = upscaler_inputs();
  // The id and the storage both depend on ImGui's current window and id stack, so they are fetched
  // here, before the drawer or the modal can change either.
  const ImGuiID guide_id = ImGui::GetID("upscaler-setup-guide");
  ImGuiStorage* memory = ImGui::GetStateStorage();
  bool guide_open = memory->GetBool(guide_id, false);
  settings_drawer(p, kUpscalerDrawer, in.found < 3, [&](bool& open) {
    section_drawer_header(p, "Upscaler files", fmt::format("{} of 3 found", in.found), open);
    if (!open) return;
    drawer_rule(p);
    upscaler_files_section(p, in, guide_open, app, services);
  });
  // Drawn outside the drawer's callback, so an open guide stays up even when the drawer is folded.
  if (guide_open) {
    bool close = false;
    show_modal(p,
               {"upscaler-setup-guide", 700, "Upscaler setup guide",
                "Vendor DLLs stay external because their licences do not allow shipping them."},
               [&] { upscaler_files_modal(p, in.folder, services); }, {}, close);
    if (close || escape_pressed()) guide_open = false;
  }
  // Saves the flag after both the button and the close test have had their say; without this the
  // guide would forget its state on the next frame.
  memory->SetBool(guide_id, guide_open);
}

}  // namespace tarnwick
