#include "tarnwick/shell/theme.h"

#include <imgui.h>

#include "tarnwick/gui/context.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {

constexpr std::array<ThemeColors, kThemeCount> kThemeColors = {{
    // error, warning, link, accent, text, strong, border, quiet border, surface, raised, faint, deep, panel
    {rgb(0xE55F6A), rgb(0xE6B04F), rgb(0x79A8FF), rgb(0x3F80FF), rgb(0xBDC3CC), rgb(0xECEDEF),
     premultiplied(0x232323, 35), premultiplied(0x111111, 17), rgb(0x0C0E11), rgb(0x101318), rgb(0x0A0B0D),
     rgb(0x07080A), rgb(0x050607)},
    {rgb(0xFF4D6D), rgb(0xFFD23F), rgb(0x29E3FF), rgb(0xFF2E97), rgb(0xD3C8F0), rgb(0xFFF6E0), rgb(0x3D296B),
     rgb(0x2A1C4A), rgb(0x150D2B), rgb(0x1D1238), rgb(0x110A22), rgb(0x07040F), rgb(0x0B0716)},
    {rgb(0xC45E5E), rgb(0xD4A04C), rgb(0xE9CD6B), rgb(0x2A5BD0), rgb(0xB4B1AA), rgb(0xEEECE6), rgb(0x3A3C4A),
     rgb(0x2C2D38), rgb(0x15161C), rgb(0x1C1D24), rgb(0x0F1014), rgb(0x040405), rgb(0x070709)},
    {rgb(0xE8626D), rgb(0xF2B44C), rgb(0xFDBA74), rgb(0xF97316), rgb(0xD9B3A8), rgb(0xFFEDE8), rgb(0x55322B),
     rgb(0x3A211D), rgb(0x220F0C), rgb(0x2A1210), rgb(0x1A0A08), rgb(0x0B0403), rgb(0x120706)},
    {rgb(0xD96A6A), rgb(0xE0B45C), rgb(0x6EE7B7), rgb(0x10B981), rgb(0xB4D9C6), rgb(0xE8FFF4), rgb(0x355C46),
     rgb(0x21402F), rgb(0x0C2217), rgb(0x12291F), rgb(0x081A12), rgb(0x020B07), rgb(0x04120C)},
    {rgb(0xE4777F), rgb(0xE6C05A), rgb(0xA5E4FF), rgb(0x38BDF8), rgb(0xB5CCDD), rgb(0xEAF6FF), rgb(0x34536F),
     rgb(0x223A50), rgb(0x0E1E2E), rgb(0x142638), rgb(0x0A1724), rgb(0x030A12), rgb(0x06101A)},
}};

constexpr float kBodyPoints = 14.0f;
constexpr float kMinWidgetHeight = 34.0f;

}  // namespace

const ThemeColors& theme_colors(Theme theme) { return kThemeColors[static_cast<size_t>(theme)]; }

ImGuiStyle themed_style(Theme theme) {
  const ThemeColors& t = theme_colors(theme);
  ImGuiStyle s;  // the toolkit's defaults, dark colours
  ImGui::StyleColorsDark(&s);
  auto set = [&](ImGuiCol c, Color col) { s.Colors[c] = ImGui::ColorConvertU32ToFloat4(ui::im(col)); };
  auto accent = [&](uint8_t a) { return with_alpha(t.accent, a); };

  // General colours.
  set(ImGuiCol_Text, t.text);
  set(ImGuiCol_TextDisabled, mix(t.text, t.surface, 0.45f));
  set(ImGuiCol_WindowBg, t.surface);
  set(ImGuiCol_ChildBg, kTransparent);
  set(ImGuiCol_PopupBg, t.surface);
  set(ImGuiCol_MenuBarBg, t.panel);
  set(ImGuiCol_Border, t.border);
  set(ImGuiCol_BorderShadow, kTransparent);
  set(ImGuiCol_TableRowBgAlt, t.faint);
  set(ImGuiCol_TextSelectedBg, accent(110));
  set(ImGuiCol_NavHighlight, t.link);
  set(ImGuiCol_ModalWindowDimBg, with_alpha(kBlack, 150));

  // Widget states: inactive fields are sunken (deep), buttons raised; hover and press tint with the accent.
  set(ImGuiCol_FrameBg, t.deep);
  set(ImGuiCol_FrameBgHovered, accent(18));
  set(ImGuiCol_FrameBgActive, accent(60));
  set(ImGuiCol_Button, t.raised);
  set(ImGuiCol_ButtonHovered, accent(40));
  set(ImGuiCol_ButtonActive, accent(80));
  set(ImGuiCol_Header, t.raised);  // open menus and selected rows
  set(ImGuiCol_HeaderHovered, accent(40));
  set(ImGuiCol_HeaderActive, accent(80));
  set(ImGuiCol_CheckMark, t.strong);
  set(ImGuiCol_SliderGrab, t.strong);
  set(ImGuiCol_SliderGrabActive, t.link);
  set(ImGuiCol_Separator, t.quiet_border);
  set(ImGuiCol_SeparatorHovered, accent(115));
  set(ImGuiCol_SeparatorActive, t.link);
  set(ImGuiCol_ResizeGrip, kTransparent);
  set(ImGuiCol_ResizeGripHovered, accent(115));
  set(ImGuiCol_ResizeGripActive, t.link);
  set(ImGuiCol_Tab, t.raised);
  set(ImGuiCol_TabHovered, accent(40));
  set(ImGuiCol_TabActive, accent(80));
  set(ImGuiCol_ScrollbarBg, kTransparent);
  set(ImGuiCol_ScrollbarGrab, t.raised);
  set(ImGuiCol_ScrollbarGrabHovered, accent(40));
  set(ImGuiCol_ScrollbarGrabActive, accent(80));
  set(ImGuiCol_TitleBg, t.panel);
  set(ImGuiCol_TitleBgActive, t.panel);
  set(ImGuiCol_PlotLines, t.link);
  set(ImGuiCol_PlotHistogram, t.accent);

  // Shapes: every border 1 point, widgets rounded 10, windows 16.
  s.WindowBorderSize = 1;
  s.FrameBorderSize = 1;
  s.PopupBorderSize = 1;
  s.FrameRounding = 10;
  s.GrabRounding = 10;
  s.ChildRounding = 10;
  s.PopupRounding = 10;
  s.TabRounding = 10;
  s.WindowRounding = 16;
  s.ScrollbarRounding = 10;

  // Spacing. The toolkit has no minimum widget height: a frame is the text
  // height plus twice the vertical padding, so the padding makes body-text
  // widgets 34 points high.
  s.ItemSpacing = ImVec2(10, 8);
  s.FramePadding = ImVec2(14, (kMinWidgetHeight - kBodyPoints) / 2);
  s.ButtonTextAlign = ImVec2(0.5f, 0.5f);
  return s;
}

void apply_theme(Theme theme) {
  ImGui::GetStyle() = themed_style(theme);
  ImGui::GetIO().FontDefault = gui::GuiContext::current().fonts().get(gui::Family::Proportional, kBodyPoints);
}

}  // namespace tarnwick
