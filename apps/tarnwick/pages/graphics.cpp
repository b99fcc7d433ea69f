/*
 * Builds the graphics settings in immediate mode: the section functions draw rows whose controls
 * edit the running config through references. A graphics preset or a Low Memory press is instead
 * reported through an out-parameter and acted on by a separate step after the drawing. The page
 * draws the memory, upscaler and ReShade drawers first, then the display, rendering and shader
 * cards. Last it derives the engine's ini keys from the settings just edited and compares them
 * with what the engine's files hold, so that order matters.
 */
#include "tarnwick/pages/graphics.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/upscalers.h"
#include "tarnwick/pages/reshade_drawer.h"
#include "tarnwick/pages/upscaler_drawer.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/option_rows.h"
#include "tarnwick/widgets/shapes.h"

namespace tarnwick {

namespace opts = graphics_options;
using ui::Family;

// ---------------------------------------------------------------- cards

namespace {

// The shell's section card over its drop shadow; gives the card's rectangle.
ImRect shadowed_card(const Palette& p, const std::function<void()>& content) {
  // The shadow goes under the whole card, once its rectangle is known.
  ImDrawList* dl = ui::painter();
  // A splitter of its own leaves the draw list's built-in one free for widgets inside the card,
  // since the built-in one cannot be nested. The content goes to channel 1 first because its
  // layout decides the card's height.
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const ImRect card = section_card(p, content).rect;
  // Merge joins the channels in index order, so the shadow, painted last but into channel 0, ends
  // up beneath the content.
  layers.SetCurrentChannel(dl, 0);
  for (const ui::Shape& s : card_shadow(card, 16)) ui::paint(dl, s);
  layers.Merge(dl);
  return card;
}

}  // namespace

// The card is not a widget, so its response is filled by hand with the rectangle alone and
// recorded with no action. The record is made after the content has run, because the rectangle is
// unknown before that.
void settings_card(const Palette& p, const std::function<void()>& content, std::string_view name) {
  ui::Response framed;
  framed.rect = shadowed_card(p, content);
  ui::record(framed, gui::Role::Card, name, gui::Action::None);
}

// Keeps the open flag in the current ImGui window's state storage, not in the config, so it lasts
// between frames but is not saved with the settings. The content receives the flag by reference
// and may flip it.
void settings_drawer(const Palette& p, std::string_view key, bool open_when_new,
                     const std::function<void(bool& open)>& content, std::string_view name, std::string_view value) {
  // The extra id scope keeps a drawer's key from colliding with a widget of the same name. It is
  // popped before the content runs, so the content's own ids do not depend on it. The key is
  // passed as a begin and end pair because a string_view need not end in a null.
  ImGui::PushID("section-drawer");
  const ImGuiID id = ImGui::GetID(key.data(), key.data() + key.size());
  ImGui::PopID();
  ImGuiStorage* memory = ImGui::GetStateStorage();
  // GetBool gives open_when_new only while the key is absent. The first draw stores a value at the
  // end of this function, so a different open_when_new on a later frame has no effect.
  bool open = memory->GetBool(id, open_when_new);
  ui::Response framed;
  framed.rect = shadowed_card(p, [&] { content(open); });
  // Recorded after the content, so a flag flipped during this frame is already reported in its new
  // state.
  ui::record(framed, gui::Role::Card, name, gui::Action::None, true, std::string(value), open);
  memory->SetBool(id, open);
}

namespace {

void caption_of(const Palette& p, std::string_view caption) {
  if (!caption.empty()) option_section_caption(p, caption);
}

void text_line(std::string_view text, float size, Color colour) { ui::label(text, {Family::Proportional, size, colour}); }

// The frame limit and render scale ranges serve both the Standard sections and the full ones, so a
// value set in one view is within the slider's limits in the other.
constexpr SliderRange kFrameLimitRange{float(opts::kFrameLimitMin), float(opts::kFrameLimitMax), 0, " fps"};
constexpr SliderRange kRenderScaleRange{opts::kRenderScaleMin, opts::kRenderScaleMax, 2, "\u00d7"};
constexpr SliderRange kSceneScaleRange{float(opts::kSceneScaleMin), float(opts::kSceneScaleMax), 0, " %"};

constexpr std::string_view kResolutionHelp =
    "The picture's size and the window's, taken at the game's next start. Native display keeps the game's own "
    "console size.";
constexpr std::string_view kModeHelp = "Windowed, borderless or exclusive, from the game's next start.";
constexpr std::string_view kVsyncHelp = "Synchronise presentation with the display. Applies at the next start.";
constexpr std::string_view kFrameLimitHelp =
    "Caps presentation only: the game's simulation keeps its own tick. The engine reads it at the next start.";
constexpr std::string_view kRenderScaleHelp =
    "Internal resolution relative to the output; the upscaler fills the rest. Applies at the next start.";
constexpr std::string_view kAmdPresetNeeds =
    "Needs amd_fidelityfx_loader_vk.dll, amd_fidelityfx_upscaler_vk.dll and amd_fidelityfx_vk.dll (FidelityFX SDK "
    "v1.1.4) in upscalers\\fsr.";

}  // namespace

// Adds the resulting picture size to the fixed help text. With no size to report, the fixed text
// stands alone. An exact picture also names what set it and warns that moving the slider gives
// that size up; otherwise the size is credited to the scale.
std::string render_scale_help(const Graphics& g) {
  const auto size = launcher_picture_size(g);
  if (!size) return std::string(kRenderScaleHelp);
  if (exact_picture(g))
    return fmt::format("{} The picture is {} \u00d7 {}, set in {}; moving Render scale sizes it from the scale again.",
                       kRenderScaleHelp, size->first, size->second, g.picture_set_by);
  return fmt::format("{} The picture is {} \u00d7 {}, set by Render scale.", kRenderScaleHelp, size->first,
                     size->second);
}

// ---------------------------------------------------------------- presets (Standard view)

void graphics_presets_section(const Palette& p, std::string_view caption, uint8_t& chosen_preset,
                              const Graphics& g) {
  // Reset on every call, so a press is reported only by the call that saw it. The caller has to
  // act on the index before drawing this section again, or the press is lost.
  chosen_preset = kNoPreset;
  caption_of(p, caption);
  text_line("Pick a starting point, then adjust anything below. Changing a preset never changes the game "
            "installation.",
            12.0f, p.text_secondary);
  ui::space(7);
  {
    // The block ends the row object's lifetime before the gap and the summary line, which
    // therefore are not laid out as part of the button row.
    ui::Row row(true);
    for (size_t i = 0; i < kGraphicsPresets.size(); ++i) {
      const ui::Response r = action_button(p, kGraphicsPresets[i].label, true, false);
      ui::tooltip(r, kGraphicsPresets[i].hover);
      if (r.clicked) chosen_preset = uint8_t(i);
    }
  }
  ui::space(6);
  text_line(preset_summary_text(g), 10.8f, p.text_muted);
}

void apply_chosen_preset(LauncherApp& app, uint8_t chosen_preset) {
  // An index outside the table is ignored without a log entry, so this can be called after every
  // draw and not only after a press. The check also guards the table against a bad index.
  if (chosen_preset >= kGraphicsPresets.size()) return;
  log_activity(app, apply_graphics_preset(app.config.graphics, chosen_preset), Tone::Plain);
}

void show_advanced_graphics(LauncherApp& app, const Palette& p) {
  ui::space(5);
  ui::Row row(true);
  ui::label("Need frame generation, a specific GPU, ReShade or shader-compilation tuning?",
            {Family::Proportional, 10.8f, p.text_muted, ui::Wrap::None});
  if (action_button(p, "Show advanced graphics", true, false).clicked) {
    // Only the view mode changes here; the graphics settings keep their values.
    app.config.interface_mode = InterfaceMode::Advanced;
    log_activity_plain(app, "Advanced graphics controls are now visible");
  }
}

// ---------------------------------------------------------------- display and picture

void display_section(const Palette& p, std::string_view caption, std::string& resolution, std::string& display_mode,
                     bool& vsync, uint32_t& frame_limit, std::string& aspect) {
  // Each control is bound to the caller's variable, so the section returns nothing and has no
  // apply step. The help texts say when the engine picks a change up, which is at the game's next
  // start and not at the click.
  caption_of(p, caption);
  option_section_row(p, "Resolution", kResolutionHelp, combo_control("res", resolution, opts::kResolution));
  option_section_row(p, "Display mode", kModeHelp, combo_control("mode", display_mode, opts::kDisplayMode));
  option_section_row(p, "Aspect ratio",
                     "Wider ratios need the game's camera and UI adjusted, not only the output. Applies at the next "
                     "start.",
                     combo_control("aspect", aspect, opts::kAspect));
  option_section_row(p, "VSync", kVsyncHelp, toggle_control(p, vsync, "VSync"));
  option_section_row(p, "Frame-rate limit", kFrameLimitHelp,
                     whole_number_slider(p, frame_limit, kFrameLimitRange, "Frame-rate limit"));
}

void standard_display_section(const Palette& p, std::string_view caption, std::string& resolution,
                              std::string& display_mode, bool& vsync, uint32_t& frame_limit) {
  caption_of(p, caption);
  // The combo ids carry a "std-" prefix, such as "std-res" against "res" in display_section, so
  // the two versions of a combo stay distinct to ImGui.
  option_section_row(p, "Resolution", kResolutionHelp, combo_control("std-res", resolution, opts::kResolution));
  option_section_row(p, "Display mode", kModeHelp, combo_control("std-mode", display_mode, opts::kDisplayMode));
  option_section_row(p, "VSync", kVsyncHelp, toggle_control(p, vsync, "VSync"));
  option_section_row(p, "Frame-rate limit", kFrameLimitHelp,
                     whole_number_slider(p, frame_limit, kFrameLimitRange, "Frame-rate limit"));
}

void standard_picture_section(const Palette& p, std::string_view caption, float& render_scale,
                              std::string& upscaling, std::string& sharpening, bool& shader_precompile,
                              std::string_view render_scale_help) {
  // Here render_scale_help is the parameter, which hides the function of that name. The caller
  // supplies the finished text, since this section receives single fields and no Graphics to build
  // it from.
  caption_of(p, caption);
  option_section_row(p, "Render scale", render_scale_help,
                     decimal_slider(p, render_scale, kRenderScaleRange, "Render scale"));
  option_section_row(p, "Upscaling", "FSR 1.0 works on any GPU. Off keeps the native render scale.",
                     combo_control("std-upscale", upscaling, opts::kUpscalingStandard));
  option_section_row(p, "Sharpening", "How crisp the final picture is. Default is the engine's own setting.",
                     combo_control("std-sharpening", sharpening, opts::kSharpening));
  option_section_row(p, "Precompile shaders",
                     "Translate the game's shaders before play to reduce first-area stutter.",
                     toggle_control(p, shader_precompile, "Precompile shaders"));
}

// ---------------------------------------------------------------- rendering

std::string upscaling_help_text(std::string_view upscaling, const UpscalerDlls& dlls) {
  // The choice is matched by its exact label, so renaming an option in the combo's list means
  // changing it here as well. For the temporal upscalers the text depends on the DLL lookup: with
  // a folder found for "XeSS" it names that folder, and with none it says which file to put where.
  auto shown = [](const std::filesystem::path& folder) { return folder.string(); };
  if (upscaling == "DLSS" || upscaling == "DLAA") {
    if (dlls.streamline)
      return fmt::format("NVIDIA's temporal upscaler through Streamline, in {}. Applies at the game's next start.",
                         shown(*dlls.streamline));
    return "NVIDIA's temporal upscaler. Needs NVIDIA's four Streamline DLLs in upscalers\\streamline in the play "
           "folder, on an RTX GPU; without them the engine keeps its own upscaler.";
  }
  if (upscaling == "XeSS") {
    if (dlls.xess)
      return fmt::format("Intel's temporal upscaler through libxess.dll in {}. Applies at the game's next start.",
                         shown(*dlls.xess));
    return "Intel's temporal upscaler, which runs on any GPU with DP4a (best on Intel Arc). Needs libxess.dll in "
           "upscalers\\xess in the play folder, and the Visual C++ 2015-2022 runtime; without them the engine keeps "
           "its own upscaler.";
  }
  // The two spatial upscalers need no DLL from the user, so their texts do not consult the lookup.
  if (upscaling == "NVIDIA Image Scaling")
    return "NVIDIA's spatial upscaler: any GPU, up to 2x per side, FSR 1 beyond that.";
  if (upscaling == "FSR 1.0") return "AMD's spatial upscaler: scales and sharpens on any GPU, with no motion vectors.";
  if (upscaling == "FSR 3.1") {
    if (dlls.fsr)
      return fmt::format("AMD's temporal upscaler, using the FidelityFX DLLs in {}. Applies at the game's next start.",
                         shown(*dlls.fsr));
    return "AMD's temporal upscaler. Put amd_fidelityfx_loader_vk.dll and amd_fidelityfx_upscaler_vk.dll in "
           "upscalers\\fsr in the play folder; without them the engine logs why and leaves the picture unscaled.";
  }
  // Reached by every label not matched above, including an unknown one, so the row always has some
  // help.
  return "The picture is scaled by the presentation path alone.";
}

bool amd_preset_available(const UpscalerDlls& dlls) {
  // A found FSR folder is not enough: the preset also turns on frame generation, which needs a DLL
  // that upscaling alone does not.
  if (!dlls.fsr) return false;
  std::error_code ec;
  // The error_code overload reports a failed file check as false where the other would throw, so a
  // missing or unreadable file only greys the button.
  return std::filesystem::is_regular_file(*dlls.fsr / "amd_fidelityfx_vk.dll", ec);
}

void rendering_section(const Palette& p, std::string_view caption, Graphics& g) {
  caption_of(p, caption);
  option_section_row(p, "Render scale", render_scale_help(g),
                     decimal_slider(p, g.render_scale, kRenderScaleRange, "Render scale"));
  // Built from the choice held before the combo below runs, so a newly picked upscaler gets its
  // own help text on the next draw.
  const std::string upscaling_help = upscaling_help_text(g.upscaling, find_upscaler_dlls());
  option_section_row(p, "Upscaling", upscaling_help, combo_control("upscale", g.upscaling, opts::kUpscaling));
  option_section_row(p, "Sharpening",
                     "How crisp the final picture is. Default is the engine's own 0.8; High suits output above the "
                     "render size, where the upscaler softens edges.",
                     combo_control("sharpening", g.sharpening, opts::kSharpening));
  option_section_row(p, "Upscaler quality",
                     "The temporal upscalers' preset: the share of the output they reconstruct from. Native renders "
                     "every pixel and only replaces the console's own anti-aliasing.",
                     combo_control("uq", g.upscale_quality, opts::kUpscaleQuality));
  option_section_row(p, "Scene scale",
                     "The game's own scene buffer as a percentage of the output, below the launcher's render scale. "
                     "Lower fills more of the picture from history: cheaper, and softer where motion vectors are "
                     "wrong.",
                     whole_number_slider(p, g.scene_scale, kSceneScaleRange, "Scene scale"));
  // One flag drives the button's enabled state, its hover text and the row's help, so the three
  // cannot disagree within a frame.
  const bool amd = amd_preset_available(find_upscaler_dlls());
  const std::array<RowButton, 1> amd_button = {{{
      "FSR 3 + frame generation",
      amd ? "Sets FSR 3.1, FSR 3 Frame Generation, FSR 3 as the DLSS replacement, and Vsync off. The next start "
            "uses it."
          : kAmdPresetNeeds,
      amd,
  }}};
  constexpr std::string_view kAmdHelp =
      "One press for the validated AMD path: FSR 3.1, FSR 3 frame generation, the FSR 3 DLSS replacement and Vsync "
      "off. On an RX 7900 XT at 2560 \u00d7 1440 this presented 120 fps from 60 rendered fps.";
  // A greyed button says why on the page too, not only on hover.
  option_section_row(p, "AMD preset", amd ? std::string(kAmdHelp) : fmt::format("{} {}", kAmdHelp, kAmdPresetNeeds),
                     buttons_control(p, amd_button, [&](size_t) {
                       // The strings have to equal the labels of the matching combos, because the
                       // settings store labels; upscaling_help_text compares against the same "FSR
                       // 3.1". Vsync is cleared because this frame generation needs it off. The
                       // Upscaling row above, and the VSync row on the page's display card, have
                       // already been drawn by now and show the new values on the next frame.
                       g.upscaling = "FSR 3.1";
                       g.frame_gen = "FSR 3 Frame Generation";
                       g.dlss_upscaler = "FSR 3";
                       g.vsync = false;
                     }));
  option_section_row(p, "Frame generation",
                     "Generates the frames between two rendered ones. FSR 3 is implemented and validated on the RX "
                     "7900 XT; it needs amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4) and Vsync off. DLSS Frame "
                     "Generation needs Windows' hardware-accelerated GPU scheduling, an RTX 40 or newer card and the "
                     "Streamline files.",
                     combo_control("fg", g.frame_gen, opts::kFrameGen));
  option_section_row(p, "DLSS replacement",
                     "What renders the frames the game asks its console's DLSS hardware for: the engine's own "
                     "temporal upscaler, NVIDIA's, AMD's, or a plain bilinear stretch. Automatic uses whichever DLLs "
                     "are found.",
                     combo_control("du", g.dlss_upscaler, opts::kDlssUpscaler));
  option_section_row(p, "Quality", "Original keeps the console's rendering exactly.",
                     combo_control("quality", g.quality, opts::kQuality));
  option_section_row(p, "Precompile shaders", "Translate the game's shaders before play to avoid stutter.",
                     toggle_control(p, g.shader_precompile, "Precompile shaders"));
  option_section_row(p, "Texture quality",
                     "How the game's ASTC textures reach a GPU that cannot sample them. High transcodes once in the "
                     "background for a sharper picture; Fast is quicker to start and uses less disk; Uncompressed "
                     "costs four times the video memory.",
                     combo_control("astc", g.astc_quality, opts::kAstcQuality));
  option_section_row(p, "GPU",
                     "Which Vulkan device the engine opens. Automatic takes the discrete GPU with the most video "
                     "memory.",
                     combo_control("gpu", g.gpu, opts::kGpu));
  // Plain text, with no setting behind it: this section offers Vulkan alone.
  option_section_row(p, "Renderer", "", text_control(p, "Vulkan", Family::Semibold, 14.0f));
  ui::space(10);
  text_line("FSR 4 needs AMD's DirectX 12 FidelityFX runtime and an RDNA 4 card, and OptiScaler swaps upscalers by "
            "hooking DirectX; this renderer presents through Vulkan, so neither can drive it. FSR 3.1 is the newest "
            "upscaler the engine runs itself.",
            12.5f, p.text_muted);
}

// ---------------------------------------------------------------- memory

void low_memory_actions(const Palette& p, bool low_memory, bool offer_not_now, LowMemoryRequests& requests) {
  // Shows one of two button sets. While the profile is applied only the restore button exists, and
  // the early return means neither apply nor dismiss can be requested then. Nothing is changed
  // here; presses are only noted in the requests.
  ui::Row row(true);
  if (low_memory) {
    const ui::Response r = action_button(p, "Restore settings from before Low Memory", true, false);
    ui::tooltip(r, "Puts back every graphics setting from before the first application. Audio, controls, saves and "
                   "mods are untouched.");
    // Or-ing the click in keeps a request that was already set, where a plain assignment would
    // clear it.
    requests.restore |= r.clicked;
    tone_badge(p, "applied", Tone::Success);
    return;
  }
  const ui::Response apply = action_button(p, "Apply Low Memory", true, false);
  ui::tooltip(apply, "Changes only the graphics settings listed below. The previous values are kept for one-press "
                     "restore.");
  requests.apply |= apply.clicked;
  if (offer_not_now) requests.dismiss |= action_button(p, "Not now", true, false).clicked;
}

namespace {

// Puts the separator before each part except at the start: "a" and "b" with "; " give "a; b". The
// start is recognised by the output still being empty, so leading empty parts add no separator,
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& s : parts) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

void gpu_memory_section(const Palette& p, const MemorySectionInputs& in, LowMemoryRequests& requests) {
  section_drawer_header(p, in.title, in.status, in.open);
  // Tested after the header has run, so a flag changed there takes effect in the same frame. A
  // closed drawer shows its header and nothing else.
  if (!in.open) return;
  drawer_rule(p);
  if (const std::string facts = memory_facts_line(in.facts); !facts.empty()) text_line(facts, 12.5f, p.text_secondary);
  if (in.facts.gpu_facts) text_line(gpu_facts_line(*in.facts.gpu_facts), 12.5f, p.text_muted);
  ui::space(6);
  const MemoryAssessment& a = in.assessment;
  // The recommendation is made only while the profile is neither applied nor dismissed. The same
  // flag decides further down whether "Not now" is drawn, so that button appears only together
  // with the recommendation it answers. A machine of this class that has applied or dismissed the
  // profile falls through to the pressure warning or one of the quieter lines.
  const bool offer_class = a.low_memory_class && !in.low_memory && !in.dismissed;
  if (offer_class) {
    status_row(p, Tone::Warning, "This hardware is in the Low Memory class",
               fmt::format("{}. The profile lowers the output, render and scene sizes, turns frame generation off, "
                           "uses Fast texture throughput and one idle shader-compile thread. It is a recommendation, "
                           "not a claim that a previous crash was caused by memory.",
                           joined(a.reasons, "; ")));
    ui::space(6);
  } else if (a.under_pressure) {
    status_row(p, Tone::Error, "Windows or the GPU is short of memory now",
               fmt::format("{}. Close overlays and background applications before a long session; keep the Windows "
                           "page file system-managed. This warning does not identify a crash cause on its own.",
                           joined(a.reasons, "; ")));
    ui::space(6);
  } else if (a.facts_available) {
    // Needs facts in hand: having no data is not reported as good news but gets the neutral text
    // of the last branch.
    text_line("No memory warning for the facts available now.", 12.5f, p.success);
  } else {
    text_line("Windows memory facts and the engine's GPU log are not available yet. The profile can still be applied "
              "explicitly; no warning is inferred from missing data.",
              12.5f, p.text_muted);
  }
  ui::space(4);
  low_memory_actions(p, in.low_memory, offer_class, requests);
  ui::space(6);
  // With saved previous settings the list runs from those to the current ones and shows what has
  // changed since. Without them it is a preview, from the current settings to what the profile
  // would make of them. Both calls pass the earlier state first, so the lines read in the same
  // direction.
  const std::vector<std::string> changes = in.previous ? graphics_changes(*in.previous, in.current)
                                                       : graphics_changes(in.current, low_memory_profile(in.current));
  for (const std::string& line : changes) text_line(fmt::format("\u2022 {}", line), 12.5f, p.text_secondary);
  if (changes.empty()) text_line("The current graphics settings already match the profile.", 12.5f, p.text_muted);
  ui::space(6);
  text_line("The profile does not change audio, controls, saves, mods, the game dump or the engine's automatic "
            "texture-residency and BC1 choices. The engine still decides those from the GPU it finds. The next Play "
            "writes the settings; a build is not needed.",
            12.0f, p.text_muted);
}

void memory_profile_drawer(LauncherApp& app, const Palette& p) {
  Graphics& g = app.config.graphics;
  GraphicsPreset& preset = app.config.graphics_preset;
  // The facts are gathered once per draw, and the one assessment feeds the drawer's starting
  // state, its status text and its body, so these agree with each other.
  const MemoryFacts facts = memory_facts();
  const MemoryAssessment a = assess_memory(facts);
  LowMemoryRequests requests;
  // memory_drawer_opens matters only for the first draw, because settings_drawer remembers the
  // flag from then on. Pressing "Not now" therefore removes the recommendation without closing the
  // drawer by itself.
  settings_drawer(p, kMemoryDrawer, memory_drawer_opens(preset.low_memory, preset.dismissed, a), [&](bool& open) {
    gpu_memory_section(p,
                       {open, "Memory profile", memory_status_text(preset.low_memory, a), facts, a, preset.low_memory,
                        preset.dismissed, g, preset.previous},
                       requests);
  });
  // Handled once the drawer is complete, so the settings do not change halfway through a section
  // that is listing them. Since g and preset refer into the app's config, the running settings are
  // what gets edited.
  if (requests.apply) {
    SettingsNotice notice = apply_low_memory(g, preset);
    show_toast(app, std::move(notice.text), notice.tone);
  }
  if (requests.dismiss) dismiss_low_memory(preset);
  // Restoring is not done here: it only queues a confirmation, while applying and dismissing take
  // effect at once.
  if (requests.restore) app.pending_confirm = PendingConfirm{ConfirmAction::RestoreLowMemory};
}

// ---------------------------------------------------------------- shaders

void shader_compilation_section(const Palette& p, bool& open, std::string_view title, std::string_view status,
                                uint32_t& threads, std::string& priority, bool& eco) {
  section_drawer_header(p, title, status, open);
  if (!open) return;
  drawer_rule(p);
  text_line("While a new area loads, the engine compiles shader parts, whole pipelines and the boot prewarm on "
            "background threads. Two threads at idle priority in efficiency mode are the defaults now: a 24-thread "
            "laptop used to start up to ten compiler threads at normal-ish priority, which is the 6 GHz burst and "
            "the fan noise in the report. Lower counts trade a little first-draw stutter for a quieter machine.",
            12.5f, p.text_muted);
  // Added right to left in table order: Quiet sits against the edge, the row reads Fast, Balanced, Quiet.
  std::array<RowButton, kCpuPresets.size()> buttons;
  for (size_t i = 0; i < buttons.size(); ++i) {
    // The index is mirrored: with three rows, button 0 takes row 2, button 1 row 1 and button 2
    // row 0.
    const CpuPresetRow& row = kCpuPresets[buttons.size() - 1 - i];
    buttons[i] = {row.label, row.hover, true};
  }
  option_section_row(p, "CPU preset",
                     "One press for the three values below. Quiet is for a laptop on battery; Fast spends more CPU to "
                     "remove first-draw stutter.",
                     buttons_control(p, buttons, [&](size_t i) {
                       // Must mirror the index exactly as the loop above does, or a button would
                       // set the values of another preset.
                       const CpuPresetRow& row = kCpuPresets[buttons.size() - 1 - i];
                       // Sets the same three variables that the rows below edit, so a preset is
                       // only a shortcut and each value can still be changed on its own.
                       threads = row.threads, priority = row.priority, eco = row.eco;
                     }));
  static constexpr std::array<std::string_view, 7> kThreads = {"Automatic", "1", "2", "3", "4", "6", "8"};
  // The combo edits text while the setting is a number, so the row works on a local label.
  std::string threads_label = compile_threads_label(threads);
  option_section_row(p, "Compile threads",
                     "Background threads for whole pipelines, boot prewarm and shader parts together. Automatic "
                     "leaves the engine's own count; the default is 2. Applies at the next start.",
                     combo_control("cthreads", threads_label, kThreads));
  // Runs on every draw of the open drawer, changed or not. The two conversions therefore have to
  // round-trip a stored count, or merely showing the row would alter the setting.
  threads = compile_threads_from_label(threads_label);
  option_section_row(p, "Compile priority",
                     "Thread priority for those compiles. Idle is the default and keeps them off the fast cores; "
                     "Normal brings back the stutter-free first draw but competes with the game.",
                     combo_control("cprio", priority, graphics_options::kCompilePriority));
  option_section_row(p, "Efficiency mode",
                     "Runs those threads in Windows' efficiency mode (EcoQoS), so a burst of compiles does not take "
                     "the fast cores from the game.",
                     toggle_control(p, eco, "Efficiency mode"));
}

// ---------------------------------------------------------------- summary

void setting_sync_text(Color colour, const SyncState& state) {
  // With no lines to show, only this gap is added.
  ui::space(6);
  for (const std::string& line : sync_lines(state)) text_line(line, 12.5f, colour);
}

void engine_picture_summary(const Palette& p, bool& open, std::string_view title, std::string_view status,
                            const EngineSettings& e, const SyncState& state) {
  section_drawer_header(p, title, status, open);
  if (!open) return;
  drawer_rule(p);
  // The two special words are spelled out, and another value is shown as it was read.
  const std::string output = e.output == "window"    ? "the window's size"
                             : e.output == "console" ? "console (the game's own size)"
                                                     : e.output;
  // The limit is held as text, so the special cases are compared as strings: "0" becomes
  // "unlimited", "auto" becomes the display's refresh, and "60" stays "60".
  const std::string fps = e.fps_limit == "0" ? "unlimited" : e.fps_limit == "auto" ? "the display's refresh" : e.fps_limit;
  key_value_row(p, "Upscaler", upscaler_label(e.upscale_mode));
  key_value_row(p, "Output", output);
  key_value_row(p, "Window", fmt::format("{} \u00d7 {} \u00b7 {}", e.width, e.height, e.window_mode));
  key_value_row(p, "Picture", fmt::format("{} \u00d7 {}", e.render_width, e.render_height));
  key_value_row(p, "Frame limit", fps);
  key_value_row(p, "VSync", e.vsync ? "on" : "off");
  key_value_row(p, "Aspect", e.aspect);
  setting_sync_text(p.text_muted, state);
}

// ---------------------------------------------------------------- the page

void graphics_page(LauncherApp& app) {
  const Palette p = palette_for(app.config.theme);
  // A reference and not a copy: the cards below write straight into the running settings.
  Graphics& g = app.config.graphics;
  page_header(p, "Graphics",
              "Display and rendering options for the game's integrated engine, plus the optional ReShade layer.");
  warning_card(p, "The game renders through the host Vulkan NVN layer. Everything on this page except Quality and "
                  "Precompile shaders is written into the engine's ini files before every start. FSR 3.1 and its "
                  "frame generation need AMD's FidelityFX DLLs; ReShade is optional and stays user-installed.");
  // Drawn before the cards, so a Low Memory profile applied here is already visible in them during
  // the same frame.
  memory_profile_drawer(app, p);
  upscaler_files_drawer(app, p);
  reshade_drawer(app, p);
  // Has to come before the display card, whose combo is bound to this string and works with
  // labels.
  g.aspect = aspect_label(g.aspect);
  settings_card(p, [&] { display_section(p, "Display", g.resolution, g.display_mode, g.vsync, g.frame_limit, g.aspect); });
  settings_card(p, [&] { rendering_section(p, "Rendering", g); });
  settings_drawer(p, kShaderDrawer, false, [&](bool& open) {
    shader_compilation_section(p, open, "Shader compilation (CPU)", compile_status_text(g), g.compile_threads,
                               g.compile_priority, g.compile_eco);
  });
  // Taken after all the controls have run, so the comparison includes this frame's edits. The
  // master volume is passed too, because these keys are not built from the graphics settings
  // alone.
  const EngineKeys keys = graphics_ini_keys(g, app.config.audio.master);
  const std::shared_ptr<const EngineSettings> engine = read_engine_settings();
  // Without engine settings there is nothing to compare, so only the last drawer is left out; the
  // rest of the page has been drawn. The shared pointer is a local, which keeps the settings alive
  // while the drawer below reads them.
  if (!engine) return;
  const SyncState state = diff_engine_ini_settings(keys, engine->raw);
  settings_drawer(p, kLiveDrawer, false, [&](bool& open) {
    engine_picture_summary(p, open, "What the game will start with", "the files the engine reads", *engine, state);
  });
}

}  // namespace tarnwick
