// The game process here: /proc in place of the Toolhelp snapshots, SIGSTOP and
// SIGCONT in place of per-thread suspension, the X root's children with
// _NET_WM_PID in place of EnumWindows, SIGKILL in place of TerminateProcess(0).

#include "qv-platform/game_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <xcb/xcb.h>

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

// Finds the game's process and window, pauses, resumes or ends the process, and remembers which
// ends were asked for. find_game_process gets a pid out of /proc, find_game_window turns a pid
// into a window id, and raise_window takes such an id. Each window call opens its own display
// connection and drops it on return. The state that lasts between calls is the pid set behind
// stopped(), guarded by its mutex: stop_game_process enters a pid before killing, and
// take_stopped_on_purpose removes it while answering.
bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The state letter of /proc/PID/stat ('Z' for an ended child nobody reaped).
char process_state(const std::string& proc) {
  char buffer[512];
  const int fd = ::open((proc + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view text(buffer, size_t(n));
  const size_t close = text.rfind(')');  // the name may hold blanks and parentheses
  // In "1234 (a (b)) S 1" the last parenthesis closes the name, a blank follows, and the letter is
  // two places on. Searching from the front would stop inside the name.
  return close == std::string_view::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

std::optional<uint32_t> find_game_process(const fs::path& game_folder) {
  std::error_code ec;
  // The links in /proc/PID/exe are already resolved, so the folder must be too, or a path through
  // a symlink would never compare equal.
  const fs::path folder = fs::weakly_canonical(game_folder, ec);
  if (ec) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return std::nullopt;
  char target[4096];
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!all_digits(entry->d_name)) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    // Another user's process does not show its executable: not ours either.
    const ssize_t n = ::readlink((base + "/exe").c_str(), target, sizeof target);
    // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
    // counts as truncated and is skipped.
    if (n <= 0 || size_t(n) >= sizeof target) continue;
    const fs::path exe(std::string(target, size_t(n)));
    if (!is_game_process_name(exe.filename().native())) continue;
    if (exe.parent_path() != folder) continue;
    if (process_state(base) == 'Z') continue;
    return uint32_t(std::strtoul(entry->d_name, nullptr, 10));
  }
  return std::nullopt;
}

// Returns the number of threads in the process, or 0 if nothing was signalled. The signal acts on
// the whole process, so the threads are only counted, not stopped one by one.
uint32_t suspend_process(uint32_t pid, bool suspend) {
  // kill with pid 0 would signal the caller's own process group.
  if (pid == 0) return 0;
  const std::string base = "/proc/" + std::to_string(pid);
  const char state = process_state(base);
  // An ended but unreaped process still accepts signals, so without this test the call would
  // report success on it.
  if (state == 0 || state == 'Z') return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir((base + "/task").c_str()), ::closedir);
  if (!tasks) return 0;
  uint32_t threads = 0;
  while (const dirent* entry = ::readdir(tasks.get()))
    if (all_digits(entry->d_name)) ++threads;
  if (::kill(pid_t(pid), suspend ? SIGSTOP : SIGCONT) != 0) return 0;
  return threads;
}

// ---------------------------------------------------------------- windows

namespace {

struct XDisplay {
  xcb_connection_t* c = nullptr;
  XDisplay() : c(xcb_connect(nullptr, nullptr)) {}
  ~XDisplay() { xcb_disconnect(c); }
  bool ok() const { return xcb_connection_has_error(c) == 0; }
  // Call only after ok(): a failed connection has no setup data to take the first screen from.
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
};

template <typename T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

// The 1 asks for existing atoms only. If nobody has interned the name yet, no window can carry
// that property, and the caller can give up early.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  XReply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(name.size()), name.data()), nullptr), std::free);
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<uint32_t> window_pid(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  XReply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr), std::free);
  // A window without the property answers with format 0. The length is in bytes, so 4 means
  // exactly one 32-bit value.
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 4) return std::nullopt;
  return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
}

WindowFacts facts_of(xcb_window_t w, uint32_t pid, const xcb_get_window_attributes_reply_t& attrs,
                     const xcb_get_geometry_reply_t& geo) {
  // X gives the size without the border but the position of the outer corner, so the far edges add
  // the border twice: x 10, width 800 and border 2 end at 814. The sums are 64-bit, clear of the
  // 16-bit limits of the fields.
  const int64_t border = 2 * int64_t(geo.border_width);
  return WindowFacts{w, pid, attrs.map_state == XCB_MAP_STATE_VIEWABLE, geo.x, geo.y,
                     geo.x + int64_t(geo.width) + border, geo.y + int64_t(geo.height) + border};
}

}  // namespace

std::optional<WindowId> find_game_window(uint32_t pid) {
  XDisplay x;
  if (!x.ok()) return std::nullopt;
  const xcb_atom_t pid_atom = intern(x.c, "_NET_WM_PID");
  if (pid_atom == XCB_ATOM_NONE) return std::nullopt;
  XReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root()), nullptr), std::free);
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Every question is sent before the first answer is read: one round trip
  // for all the windows rather than three for each.
  std::vector<xcb_get_property_cookie_t> pids;
  // The three lists run parallel to children: index i is the same window in each.
  std::vector<xcb_get_window_attributes_cookie_t> attrs;
  std::vector<xcb_get_geometry_cookie_t> geos;
  for (int i = 0; i < count; ++i) {
    // Offset 0 and length 1 are in 4-byte units, enough for one pid.
    pids.push_back(xcb_get_property(x.c, 0, children[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1));
    attrs.push_back(xcb_get_window_attributes(x.c, children[i]));
    geos.push_back(xcb_get_geometry(x.c, children[i]));
  }
  WindowSearch search{std::nullopt, 0, pid};
  for (int i = 0; i < count; ++i) {
    const auto owner = window_pid(x.c, pids[size_t(i)]);
    XReply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(x.c, attrs[size_t(i)], nullptr),
                                                std::free);
    XReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(x.c, geos[size_t(i)], nullptr), std::free);
    // A window can close between the tree query and these answers, and many carry no pid; such
    // windows are passed over without ending the search.
    if (!owner || !a || !g) continue;
    pick_largest_window(facts_of(children[i], *owner, *a, *g), search);
  }
  return search.best;
}

bool raise_window(WindowId window) {
  XDisplay x;
  if (!x.ok()) return false;
  const auto w = xcb_window_t(window);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  // Only the stacking request is checked. The focus request is queued before the check waits, so
  // it goes out with it, but a refusal of the focus does not change the result.
  const xcb_void_cookie_t raised = xcb_configure_window_checked(x.c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  XReply<xcb_generic_error_t> error(xcb_request_check(x.c, raised), std::free);
  return !error && x.ok();
}

// ---------------------------------------------------------------- stopping

namespace {

// Never destroyed: a detached game watch may ask for its pid while the process exits.
struct Stopped {
  std::mutex mutex;
  std::set<uint32_t> pids;
};
Stopped& stopped() {
  static Stopped* const s = new Stopped();
  return *s;
}

}  // namespace

bool stop_game_process(uint32_t pid) {
  // Pid 0 would address the caller's own process group.
  if (pid == 0) return false;
  {
    // Remembered before the signal: the watcher may see the end at once.
    std::lock_guard lock(stopped().mutex);
    stopped().pids.insert(pid);
  }
  if (::kill(pid_t(pid), SIGKILL) == 0) return true;
  // Nothing was killed, so the note is taken back; otherwise a later end of this process by itself
  // would pass for one asked for here.
  std::lock_guard lock(stopped().mutex);
  stopped().pids.erase(pid);
  return false;
}

bool take_stopped_on_purpose(uint32_t pid) {
  std::lock_guard lock(stopped().mutex);
  // Erasing while answering makes the answer true once per stop, and keeps a later process that
  // gets the same pid from inheriting it.
  return stopped().pids.erase(pid) > 0;
}

}  // namespace qv::platform
