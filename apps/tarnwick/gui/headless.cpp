#include "tarnwick/gui/headless.h"

#include <cfloat>

#include <string>

#include <imgui.h>

namespace tarnwick::gui {

qv::Result<TextureId> HeadlessTextures::create_texture(const uint8_t*, int width, int height, std::string_view name) {
  made.push_back({width, height, std::string(name)});
  return reinterpret_cast<TextureId>(uintptr_t(made.size()) + 1);  // 1 is the font atlas
}

qv::Result<std::unique_ptr<HeadlessHost>> HeadlessHost::create(float width, float height) {
  std::unique_ptr<HeadlessHost> h(new HeadlessHost);
  h->context_ = QV_TRY(GuiContext::create(standard_font_definitions(), h->textures_));
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* px = nullptr;
  int w = 0, hh = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &hh);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(1)));
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  h->resize(width, height);
  return h;
}

void HeadlessHost::move_mouse(float x, float y) {
  context_->make_current();
  ImGui::GetIO().MousePos = ImVec2(x, y);
}

void HeadlessHost::set_mouse_down(bool down) {
  context_->make_current();
  ImGui::GetIO().MouseDown[0] = down;
}

void HeadlessHost::set_key_down(int imgui_key, bool down) {
  context_->make_current();
  ImGui::GetIO().KeysDown[imgui_key] = down;
}

void HeadlessHost::type_text(std::string_view text) {
  context_->make_current();
  const std::string copy(text);  // the toolkit reads a terminated string
  ImGui::GetIO().AddInputCharactersUTF8(copy.c_str());
}

void HeadlessHost::scroll_wheel(float steps) {
  context_->make_current();
  ImGui::GetIO().MouseWheel += steps;
}

void HeadlessHost::resize(float width, float height) {
  width_ = width;
  height_ = height;
  context_->make_current();
  ImGui::GetIO().DisplaySize = ImVec2(width, height);
}

void HeadlessHost::frame(const std::function<void()>& draw) {
  context_->begin_frame();
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  context_->end_frame();
}

void HeadlessHost::click(float x, float y, const std::function<void()>& draw) {
  move_mouse(x, y);
  frame(draw);
  set_mouse_down(true);
  frame(draw);
  set_mouse_down(false);
  frame(draw);
}

namespace {

// The node of `role` and `name` that is the `ordinal`-th of its kind in the tree.
const AccessNode* nth(const std::vector<AccessNode>& nodes, Role role, const std::string& name, size_t ordinal) {
  for (const AccessNode& n : nodes)
    if (n.role == role && n.name == name && ordinal-- == 0) return &n;
  return nullptr;
}

bool same(const AccessRect& a, const AccessRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

bool HeadlessHost::click(const AccessNode& node, const std::function<void()>& draw) {
  // A player clicks what stands still on the screen: a modal sizes itself
  // from the frame before and re-centres on the frame after, and a toast
  // slides in, so the frames go on until the node's rectangle has stayed
  // put for two frames (at most a few), and the click goes to that rectangle.
  const Role role = node.role;
  const std::string name = node.name;
  // The node is found again by its place among its namesakes; a copy of a
  // tree node is known by its toolkit id and rectangle.
  size_t ordinal = 0;
  for (const AccessNode& n : context_->tree().nodes()) {
    if (&n == &node || (node.id != 0 && n.id == node.id && same(n.rect, node.rect))) break;
    ordinal += n.role == role && n.name == name;
  }
  AccessRect rect = node.rect;
  for (int i = 0, still = 0; i < 8 && still < 2; ++i) {
    frame(draw);
    const AccessNode* now = nth(context_->tree().nodes(), role, name, ordinal);
    if (!now) break;
    still = same(now->rect, rect) ? still + 1 : 0;
    rect = now->rect;
  }
  const float x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
  if (!(x >= 0 && y >= 0 && x < width_ && y < height_)) return false;
  move_mouse(x, y);
  set_mouse_down(true);
  frame(draw);
  set_mouse_down(false);
  frame(draw);
  // The pointer then leaves the window, so that the next frame a test draws
  // sees no hover left behind by the click (a hover opens previews and tips).
  move_mouse(-FLT_MAX, -FLT_MAX);
  return true;
}

ImDrawData* HeadlessHost::draw_data() const {
  context_->make_current();
  return ImGui::GetDrawData();
}

}  // namespace tarnwick::gui
