#include "tarnwick/gui/window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cfloat>
#include <cstring>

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
#include <imgui_internal.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "qv-platform/window_moves.h"

namespace tarnwick::gui {

namespace {

Window* window_of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }

thread_local Window* g_open_window = nullptr;
std::atomic<bool> g_woken = false;

void on_key(GLFWwindow* w, int key, int, int action, int mods) { window_of(w)->input().on_key(key, action, mods); }

void on_char(GLFWwindow* w, unsigned codepoint) { window_of(w)->input().on_char(codepoint); }

void on_button(GLFWwindow* w, int button, int action, int) {
  note_event();
  window_of(w)->on_button_event(button, action);
}

void install_input_callbacks(GLFWwindow* w) {
  glfwSetWindowSizeCallback(w, [](GLFWwindow* w, int width, int height) {
    note_event();
    EventInput& in = window_of(w)->input();
    in.width = width, in.height = height;
  });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* w, int width, int height) {
    note_event();
    EventInput& in = window_of(w)->input();
    in.pixel_width = width, in.pixel_height = height;
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* w, double x, double y) {
    note_event();
    window_of(w)->input().pointer = ImVec2(float(x), float(y));
  });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* w, int entered) {
    note_event();
    if (!entered) window_of(w)->input().pointer.reset();
  });
  glfwSetWindowMaximizeCallback(w, [](GLFWwindow* w, int maximized) {
    note_event();
    window_of(w)->on_maximized(maximized);
  });
  // The backend calls these after its own (focus and the wheel go to the toolkit).
  glfwSetWindowFocusCallback(w, [](GLFWwindow*, int) { note_event(); });
  glfwSetScrollCallback(w, [](GLFWwindow*, double, double) { note_event(); });
  // Shown again after something covered it, iconified, asked to close: a frame.
  glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { note_event(); });
  glfwSetWindowIconifyCallback(w, [](GLFWwindow*, int) { note_event(); });
  glfwSetWindowCloseCallback(w, [](GLFWwindow*) { note_event(); });
}

GLFWcursor* diagonal_cursor(bool rising) {
  Image img = diagonal_cursor_image(rising);
  GLFWimage image{img.width, img.height, img.rgba.data()};
  return glfwCreateCursor(&image, img.width / 2, img.height / 2);
}

qv::platform::MoveResize move_resize_of(std::optional<ResizeDirection> edge) {
  using M = qv::platform::MoveResize;
  if (!edge) return M::Move;
  static constexpr M kByDirection[] = {M::ResizeNorth,     M::ResizeSouth,     M::ResizeEast,      M::ResizeWest,
                                       M::ResizeNorthEast, M::ResizeSouthEast, M::ResizeNorthWest, M::ResizeSouthWest};
  return kByDirection[static_cast<uint8_t>(*edge)];
}

// A digest of a frame's layout: where each of the toolkit's windows is, its
// size, content size and scroll, and every recorded widget's rectangle. Two
// equal digests in a row are a layout at rest; a spinner's turn or a fading
// colour changes none of it (they ask for their own frames).
uint64_t layout_digest(const AccessTree& tree) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  auto mix = [&h](const auto& value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
  };
  for (const ImGuiWindow* w : GImGui->Windows) {
    if (!w->Active) continue;
    mix(w->ID), mix(w->Pos), mix(w->Size), mix(w->ContentSize), mix(w->Scroll);
    mix(w->HiddenFramesCanSkipItems), mix(w->HiddenFramesCannotSkipItems);
  }
  for (const AccessNode& n : tree.nodes()) mix(n.rect);
  return h;
}

std::string glfw_error() {
  const char* text = nullptr;
  glfwGetError(&text);
  return text ? text : "unknown error";
}

}  // namespace

// A 17 x 17 double arrow along a diagonal, white with a black edge; `rising`
// runs from bottom-left to top-right.
Image diagonal_cursor_image(bool rising) {
  constexpr int kSize = 17;
  Image img{kSize, kSize, std::vector<uint8_t>(kSize * kSize * 4)};
  auto at = [&](int x, int y) -> uint8_t* { return &img.rgba[size_t((rising ? kSize - 1 - y : y) * kSize + x) * 4]; };
  auto inside = [&](int x, int y) {
    const int d = x - y;
    const bool shaft = d >= -1 && d <= 1 && x >= 2 && x <= 14;
    const bool head_a = x <= 6 && y <= 6 && x + y <= 7;      // towards the top-left corner
    const bool head_b = x >= 10 && y >= 10 && x + y >= 25;  // towards the bottom-right corner
    return shaft || head_a || head_b;
  };
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      bool edge = false;
      if (!inside(x, y))
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            edge |= x + dx >= 0 && x + dx < kSize && y + dy >= 0 && y + dy < kSize && inside(x + dx, y + dy);
      uint8_t* p = at(x, y);
      const uint8_t v = inside(x, y) ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = inside(x, y) || edge ? 255 : 0;
    }
  return img;
}

qv::Result<std::unique_ptr<Window>> Window::open(const WindowOptions& o, FontDefinitions fonts) {
  if (!glfwInit()) return qv::fail("the window system could not be started: {}", glfw_error());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  // Mapped once its first frame is drawn, never as an empty window.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  std::unique_ptr<Window> win(new Window);
  win->window_ = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (!win->window_) return qv::fail("the window could not be opened: {}", glfw_error());
  glfwSetWindowUserPointer(win->window_, win.get());
  glfwSetWindowSizeLimits(win->window_, o.min_width, o.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (!o.icons.empty()) {
    std::vector<GLFWimage> images;
    for (const Image& i : o.icons)
      images.push_back({i.width, i.height, const_cast<unsigned char*>(i.rgba.data())});
    glfwSetWindowIcon(win->window_, int(images.size()), images.data());
  }
  win->show_after_frame_ = o.visible;
  win->min_width_ = o.min_width;
  win->min_height_ = o.min_height;
  glfwMakeContextCurrent(win->window_);
  glfwSwapInterval(o.vsync ? 1 : 0);

  win->second_windows_ = std::make_unique<GlfwSecondWindows>(win->window_, fonts);
  win->context_ = QV_TRY(GuiContext::create(std::move(fonts), *win));
  win->context_->set_second_windows(win->second_windows_.get());
  // Ours first: the backend keeps them and calls them after its own.
  glfwSetMouseButtonCallback(win->window_, on_button);
  install_input_callbacks(win->window_);
  win->input_.read_sizes(win->window_);
  win->maximized_ = glfwGetWindowAttrib(win->window_, GLFW_MAXIMIZED) == GLFW_TRUE;
  if (!ImGui_ImplGlfw_InitForOpenGL(win->window_, true) || !ImGui_ImplOpenGL3_Init("#version 330 core"))
    return qv::fail("the OpenGL painter could not be set up");
  // Keys and characters in place of the backend's, which hand them to the
  // toolkit as they come: ours wait in one queue with the clicks.
  glfwSetKeyCallback(win->window_, on_key);
  glfwSetCharCallback(win->window_, on_char);
  // The host picks the cursor (ours for the diagonals, which this GLFW lacks).
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  win->cursors_ = create_host_cursors();
  g_open_window = win.get();
  return win;
}

std::array<GLFWcursor*, 7> create_host_cursors() {
  return {glfwCreateStandardCursor(GLFW_ARROW_CURSOR),   glfwCreateStandardCursor(GLFW_HAND_CURSOR),
          glfwCreateStandardCursor(GLFW_IBEAM_CURSOR),   glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR),
          glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR), diagonal_cursor(false),
          diagonal_cursor(true)};
}

Cursor host_cursor_for(int toolkit_cursor) {
  switch (toolkit_cursor) {
    case ImGuiMouseCursor_Hand: return Cursor::Hand;
    case ImGuiMouseCursor_TextInput: return Cursor::Text;
    case ImGuiMouseCursor_ResizeEW: return Cursor::ResizeHorizontal;
    case ImGuiMouseCursor_ResizeNS: return Cursor::ResizeVertical;
    case ImGuiMouseCursor_ResizeNWSE: return Cursor::ResizeNwSe;
    case ImGuiMouseCursor_ResizeNESW: return Cursor::ResizeNeSw;
    default: return Cursor::Arrow;
  }
}

Window::~Window() {
  if (g_open_window == this) g_open_window = nullptr;
  end_waiting();
  second_windows_.reset();
  if (context_) {
    context_->make_current();
    if (!textures_.empty()) glDeleteTextures(GLsizei(textures_.size()), textures_.data());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    context_.reset();
  }
  for (GLFWcursor* c : cursors_)
    if (c) glfwDestroyCursor(c);
  if (window_) glfwDestroyWindow(window_);
}

// The last frame's draw lists, copied into lists kept from frame to frame
// (their buffers grow once and are then reused).
struct Window::ShownFrame {
  std::vector<std::unique_ptr<ImDrawList>> lists;
  ImDrawData data;
  std::vector<ImDrawList*> pointers;

  void keep(const ImDrawData& from) {
    const auto copy = [](auto& to, const auto& src) {
      to.resize(src.Size);
      if (src.Size) std::memcpy(to.Data, src.Data, size_t(src.Size) * sizeof src.Data[0]);
    };
    while (int(lists.size()) < from.CmdListsCount) lists.push_back(std::make_unique<ImDrawList>(nullptr));
    pointers.clear();
    for (int i = 0; i < from.CmdListsCount; ++i) {
      ImDrawList& to = *lists[size_t(i)];
      copy(to.CmdBuffer, from.CmdLists[i]->CmdBuffer);
      copy(to.IdxBuffer, from.CmdLists[i]->IdxBuffer);
      copy(to.VtxBuffer, from.CmdLists[i]->VtxBuffer);
      to.Flags = from.CmdLists[i]->Flags;
      pointers.push_back(&to);
    }
    data = from;
    data.CmdLists = pointers.data();
  }
};

void Window::frame(const std::function<void()>& draw) {
  glfwMakeContextCurrent(window_);
  follow_own_drag();
  context_->make_current();
  // Not the backend's frame start, which asks the window system for the
  // size twice, the focus and the pointer. The key presses the toolkit sees
  // in this frame are the frame's key list.
  std::vector<KeyPress> keys;
  input_.begin_frame(window_, keys);
  for (const KeyPress& k : keys) context_->push_key(k);
  context_->begin_frame();
  context_->set_maximized(maximized_);
  ImGui_ImplOpenGL3_NewFrame();
  // The release of a press handed to the system never reaches us.
  if (button_forced_up_) ImGui::GetIO().MouseDown[0] = false;
  ImGui::NewFrame();
  input_.after_new_frame();
  draw();
  ImGui::Render();
  // Kept for a wait inside the next frame, which shows it dimmed.
  if (!shown_frame_) shown_frame_ = std::make_unique<ShownFrame>();
  shown_frame_->keep(*ImGui::GetDrawData());
  act_on_commands();
  const int w = input_.pixel_width, h = input_.pixel_height;
  glViewport(0, 0, w, h);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  if (capture_next_ && w > 0 && h > 0) {
    // Read before the swap, while the back buffer holds the frame.
    capture_next_ = false;
    last_frame_.width = w;
    last_frame_.height = h;
    last_frame_.rgba.resize(size_t(w) * size_t(h) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, last_frame_.rgba.data());
  }
  context_->end_frame();
  const uint64_t digest = layout_digest(context_->tree());
  layout_changed_ = !last_digest_ || *last_digest_ != digest;
  last_digest_ = digest;
  if (show_after_frame_) {
    // Mapped only once its first frame is painted, so that it never shows as
    // an empty rectangle; the frames after it follow at once while the
    // layout settles. The painter may still be rasterising (software ones
    // do it at the swap, compiling their shaders first): finish before mapping.
    show_after_frame_ = false;
    glFinish();
    glfwShowWindow(window_);
  }
  glfwSwapBuffers(window_);
  second_windows_->draw_requested(*context_);
}

void Window::wait() {
  // The time spent here is no frame's: the frame-time figures leave it out.
  struct Idle {
    GuiContext& context;
    Clock::time_point from = Clock::now();
    ~Idle() { context.add_idle(Clock::now() - from); }
  } idle{*context_};
  // A frame that asked to close goes straight on to the loop's end, not to an
  // event that may never come (a click on Close with the pointer left still).
  if (close_requested()) return;
  // Frames go on while the layout still changes (a new popup is sized over
  // two frames, a row moves once its text is measured) or a key press waits
  // for its frame; a layout that keeps changing by itself gets a bounded run,
  // then waits for input and repaint requests like any other.
  if (layout_changed_ && changing_frames_ < kMaxChangingFrames) {
    ++changing_frames_;
    settle_frames_ = std::max(settle_frames_, 1);
  } else if (!layout_changed_) {
    changing_frames_ = 0;
  }
  if (input_.presses_waiting() || second_windows_->input_waiting()) settle_frames_ = std::max(settle_frames_, 1);
  if (settle_frames_ > 0) {
    --settle_frames_;
    glfwPollEvents();
  } else if (auto due = context_->repaint_deadline()) {
    wait_for_frame(due);
  } else {
    wait_for_frame(std::nullopt);
    settle_frames_ = 1;
    changing_frames_ = 0;
  }
}

void Window::wait_for_frame(std::optional<Clock::time_point> due) {
  // The system wakes the loop for more than the window's events (an X
  // server sends notices GLFW handles itself): only an event a callback
  // counted, a wake or the deadline makes the next frame.
  const uint64_t before = events_noted();
  for (;;) {
    if (g_woken.exchange(false)) return glfwPollEvents();
    if (due) {
      const double secs = std::chrono::duration<double>(*due - Clock::now()).count();
      if (secs <= 0) return glfwPollEvents();
      glfwWaitEventsTimeout(secs);
    } else {
      glfwWaitEvents();
    }
    if (events_noted() != before || close_requested()) return;
  }
}

void Window::run(const std::function<void()>& draw) {
  while (!close_requested()) {
    frame(draw);
    wait();
  }
}

bool Window::close_requested() const { return glfwWindowShouldClose(window_); }
void Window::request_close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

qv::Result<Image> Window::capture_frame(const std::function<void()>& draw) {
  capture_next_ = true;
  last_frame_ = {};
  frame(draw);
  if (last_frame_.rgba.empty()) return qv::fail("the window has no pixels to capture");
  Image img = std::move(last_frame_);
  // OpenGL's rows run bottom to top.
  size_t row = size_t(img.width) * 4;
  for (int y = 0; y < img.height / 2; ++y)
    std::swap_ranges(img.rgba.begin() + y * row, img.rgba.begin() + (y + 1) * row,
                     img.rgba.begin() + (img.height - 1 - y) * row);
  return img;
}

void Window::wake() {
  g_woken = true;
  glfwPostEmptyEvent();
}

// A toolkit context of its own, sharing the window's font atlas, draws the
// waiting screen: the frame being built in the window's context stays as
// it is, to go on once the wait ends. Its painter makes a copy of the atlas
// texture and names it in the atlas; the atlas keeps naming the window's own.
struct Window::WaitingScreen {
  ImGuiContext* toolkit = nullptr;
};

void Window::show_waiting(std::string_view what) {
  glfwMakeContextCurrent(window_);
  ImGuiContext* const frame_context = ImGui::GetCurrentContext();
  ImFontAtlas* const atlas = context_->fonts().default_font()->ContainerAtlas;
  const ImTextureID atlas_texture = atlas->TexID;
  const int w = input_.pixel_width, h = input_.pixel_height;
  if (!waiting_) {
    waiting_ = std::make_unique<WaitingScreen>();
    waiting_->toolkit = ImGui::CreateContext(atlas);
    ImGui::SetCurrentContext(waiting_->toolkit);
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().FontDefault = context_->fonts().default_font();
    ImGui_ImplOpenGL3_Init("#version 330 core");
  }
  ImGui::SetCurrentContext(waiting_->toolkit);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(input_.width), float(input_.height));
  if (input_.width > 0 && input_.height > 0)
    io.DisplayFramebufferScale = ImVec2(float(w) / float(input_.width), float(h) / float(input_.height));
  io.DeltaTime = 0.1f;
  ImGui_ImplOpenGL3_NewFrame();  // makes its atlas copy on the first call
  atlas->SetTexID(atlas_texture);
  ImGui::NewFrame();
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 size = io.DisplaySize;
  // The window as it was, dimmed, so that it reads as waiting; the system's
  // dialog opens over its centre, and the note stands below it, near the
  // window's foot.
  const bool picture = shown_frame_ && shown_frame_->data.Valid;
  dl->AddRectFilled(ImVec2(0, 0), size, picture ? IM_COL32(0, 0, 0, kWaitingDimAlpha) : IM_COL32(6, 6, 8, 255));
  ImFont* font = context_->fonts().get(Family::Semibold, 18);
  const std::string text(what);
  const ImVec2 text_size = font->CalcTextSizeA(18, FLT_MAX, 0, text.c_str());
  const ImVec2 at(std::floor((size.x - text_size.x) / 2), std::floor(size.y - kWaitingNoteFromFoot - text_size.y));
  dl->AddRectFilled(ImVec2(at.x - 24, at.y - 16), ImVec2(at.x + text_size.x + 24, at.y + text_size.y + 16),
                    IM_COL32(30, 31, 36, 255), 10);
  dl->AddText(font, 18, at, IM_COL32(235, 235, 240, 255), text.c_str());
  ImGui::Render();
  glViewport(0, 0, w, h);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (picture) ImGui_ImplOpenGL3_RenderDrawData(&shown_frame_->data);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  ImGui::SetCurrentContext(frame_context);
}

void Window::end_waiting() {
  if (!waiting_) return;
  glfwMakeContextCurrent(window_);
  ImGuiContext* const frame_context = ImGui::GetCurrentContext();
  ImFontAtlas* const atlas = context_->fonts().default_font()->ContainerAtlas;
  const ImTextureID atlas_texture = atlas->TexID;
  ImGui::SetCurrentContext(waiting_->toolkit);
  ImGui_ImplOpenGL3_Shutdown();  // deletes its copy of the atlas texture and clears the atlas's name for it
  ImGui::DestroyContext(waiting_->toolkit);
  atlas->SetTexID(atlas_texture);
  waiting_.reset();
  ImGui::SetCurrentContext(frame_context);
  // The frame that asked goes on; the next one shows the window as it is.
  settle_frames_ = std::max(settle_frames_, 1);
}

void show_waiting(std::string_view what) {
  if (g_open_window) g_open_window->show_waiting(what);
}
void end_waiting() {
  if (g_open_window) g_open_window->end_waiting();
}

void Window::move_pointer(double x, double y) {
  glfwSetCursorPos(window_, x, y);
  input_.pointer = ImVec2(float(x), float(y));
}

void Window::on_button_event(int button, int action) {
  button_forced_up_ = false;
  if (action == GLFW_PRESS) input_.on_press(button);
}

void Window::set_cursor(Cursor c) {
  if (shown_cursor_ == c) return;
  shown_cursor_ = c;
  glfwSetCursor(window_, cursors_[static_cast<uint8_t>(c)]);
}

void Window::act_on_commands() {
  const ViewportCommands& c = context_->commands();
  set_cursor(c.cursor ? *c.cursor : host_cursor_for(ImGui::GetMouseCursor()));
  if (c.close) request_close();
  if (c.minimized == true) glfwIconifyWindow(window_);
  if (c.maximized) {
    if (*c.maximized) glfwMaximizeWindow(window_);
    else glfwRestoreWindow(window_);
  }
  if (!c.start_drag && !c.begin_resize) return;
  int x = 0, y = 0, w = 0, h = 0;
  double px = 0, py = 0;
  glfwGetWindowPos(window_, &x, &y);
  glfwGetWindowSize(window_, &w, &h);
  glfwGetCursorPos(window_, &px, &py);
  // From the press, not from where the drag threshold was crossed, so the
  // window keeps its place under the pointer (the move-resize protocol asks
  // for the press position too).
  if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    px = ImGui::GetIO().MouseClickedPos[0].x;
    py = ImGui::GetIO().MouseClickedPos[0].y;
  }
  std::optional<ResizeDirection> edge = c.begin_resize;
  qv::platform::TopLevelWindow native;
#ifdef _WIN32
  native.window = reinterpret_cast<uintptr_t>(glfwGetWin32Window(window_));
#else
  native.display = glfwGetX11Display();
  native.window = glfwGetX11Window(window_);
#endif
  if (qv::platform::system_move_resize(native, move_resize_of(edge), int(x + px), int(y + py))) {
    button_forced_up_ = true;
    // One frame at once with the button up: else the toolkit first sees it
    // up in the frame of the next press, and takes that press for a hold.
    settle_frames_ = std::max(settle_frames_, 1);
    return;
  }
  // No system hand-over: we follow the pointer ourselves, never while maximised.
  if (!maximized_) own_drag_ = OwnDrag{edge, x + px, y + py, x, y, w, h};
}

void Window::follow_own_drag() {
  if (!own_drag_) return;
  if (maximized_) {
    own_drag_.reset();
    return;
  }
  // The pointer's last place counts even when the release came with it in one batch of events.
  const bool released = glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS;
  int wx = 0, wy = 0;
  double px = 0, py = 0;
  glfwGetWindowPos(window_, &wx, &wy);
  glfwGetCursorPos(window_, &px, &py);
  const OwnDrag& d = *own_drag_;
  const int dx = int(std::lround(wx + px - d.pointer_x)), dy = int(std::lround(wy + py - d.pointer_y));
  if (!d.edge) {
    glfwSetWindowPos(window_, d.x + dx, d.y + dy);
    if (released) own_drag_.reset();
    return;
  }
  using D = ResizeDirection;
  const D e = *d.edge;
  const bool west = e == D::West || e == D::NorthWest || e == D::SouthWest;
  const bool east = e == D::East || e == D::NorthEast || e == D::SouthEast;
  const bool north = e == D::North || e == D::NorthEast || e == D::NorthWest;
  const bool south = e == D::South || e == D::SouthEast || e == D::SouthWest;
  int x = d.x, y = d.y, w = d.width, h = d.height;
  // The edge that does not move stays where it was, at the least size too.
  if (east) w = std::max(min_width_, d.width + dx);
  if (west) {
    w = std::max(min_width_, d.width - dx);
    x = d.x + d.width - w;
  }
  if (south) h = std::max(min_height_, d.height + dy);
  if (north) {
    h = std::max(min_height_, d.height - dy);
    y = d.y + d.height - h;
  }
  glfwSetWindowPos(window_, x, y);
  glfwSetWindowSize(window_, w, h);
  if (released) own_drag_.reset();
}

qv::Result<TextureId> Window::create_texture(const uint8_t* rgba, int width, int height, std::string_view) {
  glfwMakeContextCurrent(window_);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (!tex) return qv::fail("the OpenGL painter could not make a texture");
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F);  // GL_CLAMP_TO_EDGE
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  textures_.push_back(tex);
  return reinterpret_cast<TextureId>(uintptr_t(tex));
}

}  // namespace tarnwick::gui
