#include "tarnwick/shell/theme.h"

#include <imgui.h>

#include "tarnwick/gui/context.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace {

// The style's roles in the palette's terms: one set of colours per theme.
ThemeColors colors_of(const Palette& p) {
  return {.error = p.error,
          .warning = p.warning,
          .link = p.accent_light,
          .accent = p.accent,
          .text = p.text_secondary,
          .strong = p.text,
          .border = p.border_strong,
          .quiet_border = p.border,
          .surface = p.surface,
          .raised = p.control,
          .faint = p.raised,
          .deep = p.chrome,
          .panel = p.background};
}

constexpr float kBodyPoints = 14.0f;
constexpr float kMinWidgetHeight = 34.0f;

}  // namespace

const ThemeColors& theme_colors(Theme theme) {
  static const std::array<ThemeColors, kThemeCount> table = [] {
    std::array<ThemeColors, kThemeCount> t{};
    for (int i = 0; i < kThemeCount; ++i) t[size_t(i)] = colors_of(palette_for(static_cast<Theme>(i)));
    return t;
  }();
  return table[static_cast<size_t>(theme)];
}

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
