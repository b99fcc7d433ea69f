#include "tarnwick/gui/window.h"

#include <algorithm>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

namespace tarnwick::gui {

namespace {

Window* window_of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
  if (action == GLFW_RELEASE) return;
  // 1.86 has no input event queue: presses are kept for the next frame here.
  window_of(w)->context().push_key({key, mods, action == GLFW_REPEAT});
}

std::string glfw_error() {
  const char* text = nullptr;
  glfwGetError(&text);
  return text ? text : "unknown error";
}

}  // namespace

qv::Result<std::unique_ptr<Window>> Window::open(const WindowOptions& o, FontDefinitions fonts) {
  if (!glfwInit()) return qv::fail("the window system could not be started: {}", glfw_error());
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, o.visible ? GLFW_TRUE : GLFW_FALSE);
  std::unique_ptr<Window> win(new Window);
  win->window_ = glfwCreateWindow(o.width, o.height, o.title.c_str(), nullptr, nullptr);
  if (!win->window_) return qv::fail("the window could not be opened: {}", glfw_error());
  glfwSetWindowUserPointer(win->window_, win.get());
  glfwSetWindowSizeLimits(win->window_, o.min_width, o.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  glfwMakeContextCurrent(win->window_);
  glfwSwapInterval(o.vsync ? 1 : 0);

  win->context_ = QV_TRY(GuiContext::create(std::move(fonts), *win));
  // Ours first: the backend keeps it and calls it after its own.
  glfwSetKeyCallback(win->window_, on_key);
  if (!ImGui_ImplGlfw_InitForOpenGL(win->window_, true) || !ImGui_ImplOpenGL3_Init("#version 330 core"))
    return qv::fail("the OpenGL painter could not be set up");
  return win;
}

Window::~Window() {
  if (context_) {
    context_->make_current();
    if (!textures_.empty()) glDeleteTextures(GLsizei(textures_.size()), textures_.data());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    context_.reset();
  }
  if (window_) glfwDestroyWindow(window_);
}

void Window::frame(const std::function<void()>& draw) {
  glfwMakeContextCurrent(window_);
  context_->begin_frame();
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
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
  glfwSwapBuffers(window_);
  context_->end_frame();
}

void Window::wait() {
  if (settle_frames_ > 0) {
    --settle_frames_;
    glfwPollEvents();
  } else if (auto due = context_->repaint_deadline()) {
    double secs = std::chrono::duration<double>(*due - Clock::now()).count();
    if (secs > 0) glfwWaitEventsTimeout(secs);
    else glfwPollEvents();
  } else {
    glfwWaitEvents();
    settle_frames_ = 1;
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

void Window::wake() { glfwPostEmptyEvent(); }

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
