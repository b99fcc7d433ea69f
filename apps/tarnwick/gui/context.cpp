/*
 * Ties one toolkit context to the state a window keeps between frames. Input and repaint requests
 * are double-buffered: keys and idle time gathered since the last begin_frame are handed to the
 * frame that begins, while repaint requests made during a frame are published by end_frame.
 */
#include "tarnwick/gui/context.h"

#include <algorithm>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

namespace tarnwick::gui {

namespace {
thread_local GuiContext* g_current = nullptr;
}

GuiContext::GuiContext(FontDefinitions fonts, TextureBackend& textures)
    : font_defs_(std::move(fonts)), textures_(textures) {}

qv::Result<std::unique_ptr<GuiContext>> GuiContext::create(FontDefinitions fonts, TextureBackend& textures) {
  std::unique_ptr<GuiContext> c(new GuiContext(std::move(fonts), textures));
  c->imgui_ = ImGui::CreateContext();
  // Needed before GetIO: CreateContext leaves an already current context in place, so the settings
  // below would land in that one.
  c->make_current();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the toolkit writes no files: layout comes from our own settings
  io.LogFilename = nullptr;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  c->fonts_ = QV_TRY(FontTable::build(*io.Fonts, c->font_defs_, widget_font_sizes()));
  io.FontDefault = c->fonts_.default_font();
  return c;
}

GuiContext::~GuiContext() {
  if (g_current == this) g_current = nullptr;
  // The destructor's body runs before the members go, so font_defs_ still holds the font bytes
  // while the toolkit is torn down.
  if (imgui_) ImGui::DestroyContext(imgui_);
}

GuiContext& GuiContext::current() { return *g_current; }
bool GuiContext::has_current() { return g_current != nullptr; }

bool GuiContext::typing() const {
  // The caller may be in another context's frame, so the current one is put back afterwards.
  ImGuiContext* const was = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(imgui_);
  const bool active = ImGui::GetIO().WantTextInput;
  ImGui::SetCurrentContext(was);
  return active;
}

void GuiContext::make_current() {
  g_current = this;
  ImGui::SetCurrentContext(imgui_);
}

void GuiContext::begin_frame() {
  make_current();
  tree_.begin_frame();
  keys_this_frame_.swap(keys_pending_);
  keys_pending_.clear();
  idle_this_frame_ = std::exchange(idle_pending_, Clock::duration{});
  // The toolkit moves its focus on Tab without showing it once the mouse was
  // used (the arrows show it); a player who presses Tab looks for that frame.
  if (key_pressed(kKeyTab)) GImGui->NavDisableHighlight = false;
  deadline_.reset();
  next_deadline_.reset();
  commands_ = {};
}

bool GuiContext::key_pressed(int key) const {
  return std::ranges::any_of(keys_this_frame_, [key](const KeyPress& k) { return k.key == key; });
}

void GuiContext::end_frame() {
  tree_.end_frame();
  deadline_ = next_deadline_;
}

void GuiContext::request_repaint(std::chrono::milliseconds after) {
  auto at = Clock::now() + after;
  // Requests for 500 ms and then 100 ms keep the 100 ms one. One made after end_frame is lost, as
  // begin_frame resets this before it is published.
  if (!next_deadline_ || at < *next_deadline_) next_deadline_ = at;
}

double GuiContext::time() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

}  // namespace tarnwick::gui
