/*
 * Draws extra launcher windows, each in a native window with its own OpenGL and toolkit context,
 * or as a floating area inside the current window. A request made while the main frame is built is
 * only stored; `draw_requested` runs after that frame, hides the windows not asked for, opens
 * those still missing and runs each body in its own contexts. GLFW callbacks find a window's entry
 * through the user pointer and mostly just record input, which the next `draw_frame` hands to the
 * toolkit. Whatever makes a window's contexts current must be followed by a return to the main
 * ones.
 */
#include "tarnwick/gui/second_window.h"

#include <algorithm>
#include <array>
#include <optional>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#ifdef _WIN32
#define GLFW_EXPOSE_NATIVE_WIN32
#else
#define GLFW_EXPOSE_NATIVE_X11
#endif
#include <GLFW/glfw3native.h>
#undef KeyPress  // Xlib's event number, not our key press
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "tarnwick/gui/event_input.h"
#include "tarnwick/gui/window.h"

namespace tarnwick::gui {

namespace {

constexpr ImGuiWindowFlags kRootFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// The whole of a second window (or, inline, a floating area of its size).
void draw_inline(const SecondWindowSetup& setup) {
  // Applies only when the area appears, so a size the player drags it to later is kept.
  ImGui::SetNextWindowSize(ImVec2(float(setup.width), float(setup.height)), ImGuiCond_Appearing);
  bool open = true;
  // The toolkit shows what stands before "##" and hashes the whole string: title "Log" with
  // identity "log-1" becomes "Log##log-1". Two areas may share a title, but a changed title makes
  // a new area.
  const std::string id = setup.title + "##" + setup.identity;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const bool shown = ImGui::Begin(id.c_str(), &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  // `Begin` clears `open` in the frame the close button is clicked. The body runs then even if
  // nothing is shown, since this is its one chance to hear of it: `open` starts true again next
  // frame.
  if (shown || !open) setup.body(!open);
  // Needed whatever `Begin` returned.
  ImGui::End();
}

}  // namespace

void show_second_window(SecondWindowSetup setup) {
  GuiContext& current = GuiContext::current();
  // The host gets a copy, so the setup is still whole for the inline drawing when it declines.
  if (SecondWindowHost* host = current.second_windows())
    if (host->request(setup)) return;
  draw_inline(setup);
}

// ---------------------------------------------------------------- the GLFW host

struct GlfwSecondWindows::Entry final : TextureBackend {
  std::string identity;
  GLFWwindow* window = nullptr;
  std::unique_ptr<GuiContext> context;
  // Names that exist in this window's OpenGL context alone, so they must be deleted while it is
  // current.
  std::vector<unsigned> textures;
  bool visible = false;
  // What the window shows: the bytes of the draw data it was last painted
  // from, and whether the system lost the picture since (shown again, exposed).
  std::vector<uint8_t> painted;
  std::vector<uint8_t> frame_bytes;
  bool repaint = true;
  uint64_t paints = 0;
  // The menu window is drawn at every frame while the game runs.
  EventInput input;
  // Indexed by the value of `Cursor`, in the order `create_host_cursors` fills them.
  std::array<GLFWcursor*, 7> cursors{};
  std::optional<Cursor> shown_cursor;

  // Uploads into whichever OpenGL context is current and does not switch by itself, unlike the
  // main window's version. `open_entry` and `draw_frame` make this window's current first.
  qv::Result<TextureId> create_texture(const uint8_t* rgba, int width, int height, std::string_view) override {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    if (!tex) return qv::fail("the OpenGL painter could not make a texture");
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    textures.push_back(tex);
    return reinterpret_cast<TextureId>(uintptr_t(tex));
  }

  // The textures and the painter's objects can only be freed with both of this window's contexts
  // current, and the toolkit context must go before the native window it draws into. No other
  // context is made current afterwards; that is left to the caller.
  ~Entry() override {
    if (context) {
      glfwMakeContextCurrent(window);
      context->make_current();
      if (!textures.empty()) glDeleteTextures(GLsizei(textures.size()), textures.data());
      ImGui_ImplOpenGL3_Shutdown();
      ImGui_ImplGlfw_Shutdown();
      context.reset();
    }
    if (window) glfwDestroyWindow(window);
    for (GLFWcursor* c : cursors)
      if (c) glfwDestroyCursor(c);
  }
};

namespace {

using Entry = GlfwSecondWindows::Entry;

Entry* entry_of(GLFWwindow* w) { return static_cast<Entry*>(glfwGetWindowUserPointer(w)); }

// The backend's callbacks act on the current toolkit context; GLFW delivers
// every window's events in one poll, so each is routed to its window's own.
template <typename F>
void in_context_of(GLFWwindow* w, F&& f) {
  Entry* e = entry_of(w);
  if (!e || !e->context) return;
  ImGuiContext* before = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(e->context->imgui());
  f(*e);
  ImGui::SetCurrentContext(before);
}

// `note_event` is what lets `Window::wait_for_frame` return: an event that is not counted sends
// the loop back to sleep. Only focus and the wheel go straight to the toolkit.
void install_callbacks(GLFWwindow* w) {
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* w) {
    note_event();
    if (Entry* e = entry_of(w)) e->repaint = true;
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* w, int focused) {
    note_event();
    in_context_of(w, [&](Entry&) { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
  });
  glfwSetWindowSizeCallback(w, [](GLFWwindow* w, int width, int height) {
    note_event();
    if (Entry* e = entry_of(w)) e->input.width = width, e->input.height = height;
  });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int width, int height) {
    note_event();
    if (Entry* e = entry_of(w)) e->input.pixel_width = width, e->input.pixel_height = height;
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* w, double x, double y) {
    note_event();
    if (Entry* e = entry_of(w)) e->input.pointer = ImVec2(float(x), float(y));
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int entered) {
    note_event();
    if (Entry* e = entry_of(w); e && !entered) e->input.pointer.reset();
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* w, int button, int action, int) {
    note_event();
    if (Entry* e = entry_of(w); e && action == GLFW_PRESS) e->input.on_press(button);
  });
  glfwSetScrollCallback(w, [](GLFWwindow* w, double x, double y) {
    note_event();
    in_context_of(w, [&](Entry&) { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
  });
  // GLFW has already set the close flag by now; `draw_frame` reads it, so all this has to do is
  // bring about a frame.
  glfwSetWindowCloseCallback(w, [](GLFWwindow*) { note_event(); });
  // Keys and characters wait in the window's queue with its clicks, as the main window's do.
  glfwSetKeyCallback(w, [](GLFWwindow* w, int key, int, int action, int mods) {
    if (Entry* e = entry_of(w)) e->input.on_key(key, action, mods);
  });
  glfwSetCharCallback(w, [](GLFWwindow* w, unsigned int c) {
    if (Entry* e = entry_of(w)) e->input.on_char(c);
  });
}

// Leaves the new window hidden and its contexts current. On failure the entry's destructor takes
// down what was built so far.
qv::Result<std::unique_ptr<Entry>> open_entry(const SecondWindowSetup& setup, const FontDefinitions& fonts,
                                              SecondWindowHost& host) {
  // Hints are global and outlast a window: without this the main window's, such as its missing
  // decoration, would carry over. The reset after creation keeps these from reaching a later
  // window.
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, setup.floating ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  auto e = std::make_unique<Entry>();
  e->identity = setup.identity;
  e->window = glfwCreateWindow(setup.width, setup.height, setup.title.c_str(), nullptr, nullptr);
  glfwDefaultWindowHints();
  if (!e->window) return qv::fail("the window \"{}\" could not be opened", setup.title);
  // The entry lives on the heap, so this pointer holds while its `unique_ptr` moves into
  // `windows_`.
  glfwSetWindowUserPointer(e->window, e.get());
  if (!setup.icons.empty()) {
    std::vector<GLFWimage> images;
    for (const Image& i : setup.icons)
      images.push_back({i.width, i.height, const_cast<unsigned char*>(i.rgba.data())});
    glfwSetWindowIcon(e->window, int(images.size()), images.data());
  }
  glfwMakeContextCurrent(e->window);
  glfwSwapInterval(0);  // the main window's swap paces the loop
  e->context = QV_TRY(GuiContext::create(fonts, *e));
  e->context->set_second_windows(&host);  // for focus_main; no window opens from inside another
  // With false the backend installs no callbacks of its own; `install_callbacks` forwards the ones
  // it needs.
  if (!ImGui_ImplGlfw_InitForOpenGL(e->window, false) || !ImGui_ImplOpenGL3_Init("#version 330 core"))
    return qv::fail("the OpenGL painter could not be set up for \"{}\"", setup.title);
  // The size and pointer come from the window's events from here on, the cursor from us.
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  // The callbacks report changes only, so the first sizes have to be asked for.
  e->input.read_sizes(e->window);
  e->cursors = create_host_cursors();
  install_callbacks(e->window);
  return e;
}

void show_cursor(Entry& e) {
  const Cursor c = host_cursor_for(ImGui::GetMouseCursor());
  // For example, the toolkit's NWSE shape maps to `ResizeNwSe`, value 5, the falling diagonal;
  // while it stays so, GLFW is not called again.
  if (e.shown_cursor == c) return;
  e.shown_cursor = c;
  glfwSetCursor(e.window, e.cursors[static_cast<uint8_t>(c)]);
}

// The frame's draw data as bytes into `out`: equal bytes paint the same
// picture. False when a command calls back into code of its own, whose
// effect no bytes show.
bool draw_data_bytes(const ImDrawData* d, int width, int height, std::vector<uint8_t>& out) {
  out.clear();
  auto put = [&out](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  // The pixel size counts too, so a resize alone forces a paint.
  put(&width, sizeof width);
  put(&height, sizeof height);
  put(&d->DisplayPos, sizeof d->DisplayPos);
  put(&d->DisplaySize, sizeof d->DisplaySize);
  put(&d->FramebufferScale, sizeof d->FramebufferScale);
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* list = d->CmdLists[i];
    // With the toolkit's default types a plain rectangle adds 4 vertices of 20 bytes and 6 indices
    // of 2, 92 bytes in all.
    put(list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    put(list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& c : list->CmdBuffer) {
      if (c.UserCallback) return false;
      // Field by field, as a whole command would bring in padding bytes that may differ between
      // equal pictures. A texture counts by its id, not its pixels: a picture that changes needs a
      // new id.
      put(&c.ClipRect, sizeof c.ClipRect);
      put(&c.TextureId, sizeof c.TextureId);
      put(&c.VtxOffset, sizeof c.VtxOffset);
      put(&c.IdxOffset, sizeof c.IdxOffset);
      put(&c.ElemCount, sizeof c.ElemCount);
    }
  }
  return true;
}

void draw_frame(Entry& e, const SecondWindowSetup& setup) {
  glfwMakeContextCurrent(e.window);
  e.context->make_current();
  std::vector<KeyPress> keys;
  // Must come before `NewFrame`, which takes in the input set here. The GLFW backend's own frame
  // start is not called.
  e.input.begin_frame(e.window, keys);
  for (const KeyPress& k : keys) e.context->push_key(k);
  e.context->begin_frame();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  e.input.after_new_frame();
  // Read and cleared at once, so the body hears of each request a single time. The window goes
  // away only when the caller stops asking for it.
  const bool close = glfwWindowShouldClose(e.window);
  glfwSetWindowShouldClose(e.window, GLFW_FALSE);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::Begin("##second-window-root", nullptr, kRootFlags);
  // `Begin` has read the three values; popped here, they do not reach the body's own windows.
  ImGui::PopStyleVar(3);
  setup.body(close);
  ImGui::End();
  ImGui::Render();
  show_cursor(e);
  const int w = e.input.pixel_width, h = e.input.pixel_height;
  // A frame that would paint what the window already shows is not painted:
  // the painter and the swap are most of a frame's cost (the menu window is
  // drawn at every frame of the launcher while the game runs).
  const bool same =
      draw_data_bytes(ImGui::GetDrawData(), w, h, e.frame_bytes) && !e.repaint && e.frame_bytes == e.painted;
  // `draw_data_bytes` stands first in the condition so that it runs even when a repaint is due:
  // `frame_bytes` must hold this frame before it is swapped into `painted`.
  if (!same) {
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(e.window);
    e.painted.swap(e.frame_bytes);
    e.repaint = false;
    ++e.paints;
  }
  e.context->end_frame();
}

}  // namespace

GlfwSecondWindows::GlfwSecondWindows(GLFWwindow* main, FontDefinitions fonts) : main_(main), fonts_(std::move(fonts)) {}

// The main window must still exist here, so `Window` drops this host before destroying its own.
GlfwSecondWindows::~GlfwSecondWindows() {
  windows_.clear();
  glfwMakeContextCurrent(main_);
}

// An opening failure shows only in `draw_requested`, after true was returned: that frame goes
// without the window, and later requests get false and are drawn inline. An identity never leaves
// `failed_`.
bool GlfwSecondWindows::request(SecondWindowSetup setup) {
  if (std::ranges::find(failed_, setup.identity) != failed_.end()) return false;
  requested_.push_back(std::move(setup));
  return true;
}

void GlfwSecondWindows::draw_requested(GuiContext& main_context) {
  // Taken out first, so a request made by a body lands in a fresh list for the next call instead
  // of changing the one being walked.
  std::vector<SecondWindowSetup> setups = std::exchange(requested_, {});
  for (auto& w : windows_) {
    const bool wanted = std::ranges::any_of(setups, [&](const auto& s) { return s.identity == w->identity; });
    if (!wanted && w->visible) {
      // Hidden, not destroyed: its context and textures are ready when it is asked for again.
      glfwHideWindow(w->window);
      w->visible = false;
    }
  }
  for (const SecondWindowSetup& setup : setups) {
    auto it = std::ranges::find_if(windows_, [&](const auto& w) { return w->identity == setup.identity; });
    if (it == windows_.end()) {
      auto opened = open_entry(setup, fonts_, *this);
      if (!opened) {
        failed_.push_back(setup.identity);
        continue;
      }
      windows_.push_back(std::move(*opened));
      // `push_back` may have moved the vector's storage, so the iterator is taken anew.
      it = windows_.end() - 1;
    }
    Entry& e = **it;
    if (!e.visible) {
      glfwShowWindow(e.window);
      e.visible = true;
      e.repaint = true;  // a window shown again has lost its picture
    }
    draw_frame(e, setup);
  }
  glfwMakeContextCurrent(main_);
  main_context.make_current();
  // Last, because showing a window above can take the focus.
  if (std::exchange(focus_main_, false)) glfwFocusWindow(main_);
}

// `Window::wait` asks this to run another frame instead of sleeping on queued presses.
bool GlfwSecondWindows::input_waiting() const {
  return std::ranges::any_of(windows_, [](const auto& e) { return e->input.presses_waiting(); });
}

// Finds hidden windows too; null for an identity that was never opened.
GLFWwindow* GlfwSecondWindows::window_of(std::string_view identity) const {
  for (const auto& w : windows_)
    if (w->identity == identity) return w->window;
  return nullptr;
}

GuiContext* GlfwSecondWindows::context_of(std::string_view identity) const {
  for (const auto& w : windows_)
    if (w->identity == identity) return w->context.get();
  return nullptr;
}

uint64_t GlfwSecondWindows::paints_of(std::string_view identity) const {
  for (const auto& w : windows_)
    if (w->identity == identity) return w->paints;
  return 0;
}

uint64_t GlfwSecondWindows::native_id_of(std::string_view identity) const {
  GLFWwindow* w = window_of(identity);
  if (!w) return 0;
#ifdef _WIN32
  return reinterpret_cast<uintptr_t>(glfwGetWin32Window(w));
#else
  return glfwGetX11Window(w);
#endif
}

}  // namespace tarnwick::gui
