/*
 * Hands the moving or resizing of a window over to the window manager by sending it a
 * _NET_WM_MOVERESIZE message. The manager's support is looked up on the root window first, and
 * only then is the pointer grab given up. A false result means that nothing was sent and the grab
 * still stands, so the caller can do the dragging itself; true says that the message went out, not
 * that the manager acted on it.
 */
#include "qv-platform/window_moves.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qv::platform {

namespace {

// Whether the window manager lists the move-resize message in _NET_SUPPORTED.
bool manager_supports(Display* d, Atom wanted) {
  // True looks the atom up without creating it: if it does not exist, no manager can have set the
  // list.
  const Atom supported = XInternAtom(d, "_NET_SUPPORTED", True);
  if (supported == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success || !data)
    return false;
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    // Xlib hands out format-32 items as longs, even where a long has 64 bits, so the data is read
    // as Atom and not as 32-bit integers.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  XFree(data);
  return found;
}

}  // namespace

bool system_move_resize(const TopLevelWindow& w, MoveResize what, int root_x, int root_y) {
  auto* d = static_cast<Display*>(w.display);
  if (!d || !w.window) return false;
  const Atom moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  if (!manager_supports(d, moveresize)) return false;
  // The press's implicit grab is ours: the manager cannot take the pointer until it goes.
  XUngrabPointer(d, CurrentTime);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(w.window);
  e.xclient.message_type = moveresize;
  e.xclient.format = 32;
  e.xclient.data.l[0] = root_x;
  e.xclient.data.l[1] = root_y;
  e.xclient.data.l[2] = long(what);
  e.xclient.data.l[3] = Button1;
  e.xclient.data.l[4] = 1;  // a normal application
  // It goes to the root window with the two substructure masks, because that is where a window
  // manager listens.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  return true;
}

}  // namespace qv::platform
