#!/usr/bin/env python3
"""The launcher window's frames as the X server sees them.

  x_frames.py start PROGRAM [ARGS...]
      Starts the program and times, from the start, its window being mapped
      and the first frame that window shows (a pixel of its title bar painted,
      read back from the server). Prints "map_ms frame_ms", then the process
      id; the program is left running.
  x_frames.py count WINDOW SECONDS [--close]
      Counts the frames the window presents over SECONDS: the damage reports
      of its pictures being put on the screen, one burst per frame. With
      --close, also the frames that came within half a second of the one
      before them.
"""
import ctypes
import ctypes.util
import subprocess
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XFree.argtypes = [ctypes.c_void_p]

# An unmapped window answers XGetImage with an error: ignore errors, do not exit.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)

ALL_PLANES = ctypes.c_ulong(-1).value
Z_PIXMAP = 2
IS_VIEWABLE = 2


class XImageHead(ctypes.Structure):
    # The leading fields of XImage, up to the data pointer.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint32))]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def map_state(display, window):
    attrs = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attrs)):
        return 0
    return attrs.map_state


def pixel(display, window, x, y):
    img = x11.XGetImage(display, window, x, y, 1, 1, ALL_PLANES, Z_PIXMAP)
    if not img:
        return None
    value = XImageHead.from_address(img).data[0] & 0xFFFFFF
    x11.XFree(XImageHead.from_address(img).data)
    x11.XFree(img)
    return value


def window_id(name):
    out = subprocess.run(["xdotool", "search", "--name", f"^{name}$"], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def count_frames(display, window, seconds, close=False):
    damage = ctypes.CDLL(ctypes.util.find_library("Xdamage"))
    damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                             ctypes.POINTER(ctypes.c_int)]
    damage.XDamageCreate.restype = ctypes.c_ulong
    damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
    damage.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    event_base, error_base = ctypes.c_int(), ctypes.c_int()
    if not damage.XDamageQueryExtension(display, ctypes.byref(event_base), ctypes.byref(error_base)):
        sys.exit("the X server has no DAMAGE extension")
    non_empty = 3  # XDamageReportNonEmpty: one report until subtracted
    handle = damage.XDamageCreate(display, window, non_empty)
    x11.XSync(display, 0)
    event = (ctypes.c_long * 24)()
    frames, last, close_ones, last_frame = 0, None, 0, None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while x11.XPending(display):
            x11.XNextEvent(display, event)
            if ctypes.c_int.from_buffer(event).value == event_base.value:  # DamageNotify
                now = time.monotonic()
                # The reports of one frame's put arrive together; a frame is a burst.
                if last is None or now - last > 0.002:
                    frames += 1
                    if last_frame is not None and now - last_frame < 0.5:
                        close_ones += 1
                    last_frame = now
                last = now
                damage.XDamageSubtract(display, handle, 0, 0)
        time.sleep(0.0005)
    print(f"{frames} {close_ones}" if close else frames)


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no X display")
    if sys.argv[1] == "count":
        count_frames(display, int(sys.argv[2], 0), float(sys.argv[3]), "--close" in sys.argv[4:])
        return
    start = time.monotonic()
    # Its output goes elsewhere: a caller reading ours would wait for it to end.
    proc = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    window = None
    while window is None:
        window = window_id("Tarnwick")
        if window is None:
            time.sleep(0.002)
    mapped = frame = None
    while frame is None:
        now = time.monotonic()
        if mapped is None and map_state(display, window) == IS_VIEWABLE:
            mapped = now
        # A pixel of the title bar, away from its text: black until a frame is drawn.
        if mapped is not None and pixel(display, window, 300, 6) not in (None, 0):
            frame = now
        if now - start > 60:
            sys.exit("no frame within 60 s")
        time.sleep(0.001)
    print(f"{(mapped - start) * 1000:.0f} {(frame - start) * 1000:.0f}")
    print(proc.pid)


main()
