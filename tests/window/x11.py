#!/usr/bin/python3
"""Looks at and closes a top-level window on the X display, as a window manager would.

  x11.py info TITLE    prints the mapped window's geometry, size hints and the screen size as JSON
  x11.py close TITLE   asks the window to close (WM_DELETE_WINDOW)
  x11.py type TITLE TEXT [KEY...]   focuses the window, types TEXT, then presses each named key
"""
import json
import sys

from Xlib import X, XK, display, protocol
from Xlib.ext import xtest


def find(d, title):
    for w in d.screen().root.query_tree().children:
        if w.get_attributes().map_state != X.IsViewable:
            continue
        name = w.get_full_text_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
        if name == title:
            return w
    sys.exit(f"no mapped window titled {title!r}")


def press(d, keysym):
    """One key stroke through XTEST, with Shift where the keymap needs it."""
    codes = list(d.keysym_to_keycodes(keysym))
    if not codes:
        sys.exit(f"no key for keysym {keysym:#x}")
    code, index = min(codes, key=lambda c: c[1])
    shift = d.keysym_to_keycode(XK.string_to_keysym("Shift_L"))
    if index % 2:
        xtest.fake_input(d, X.KeyPress, shift)
    xtest.fake_input(d, X.KeyPress, code)
    xtest.fake_input(d, X.KeyRelease, code)
    if index % 2:
        xtest.fake_input(d, X.KeyRelease, shift)
    d.sync()


def main():
    command, title = sys.argv[1], sys.argv[2]
    d = display.Display()
    w = find(d, title)
    if command == "info":
        g = w.get_geometry()
        hints = w.get_wm_normal_hints()
        screen = d.screen()
        print(json.dumps({
            "title": title,
            "x": g.x, "y": g.y, "width": g.width, "height": g.height,
            "minWidth": hints.min_width, "minHeight": hints.min_height,
            "screenWidth": screen.width_in_pixels, "screenHeight": screen.height_in_pixels,
        }))
    elif command == "close":
        message = protocol.event.ClientMessage(
            window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
            data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        w.send_event(message)
        d.flush()
    elif command == "type":
        d.set_input_focus(w, X.RevertToParent, X.CurrentTime)
        d.sync()
        for ch in sys.argv[3]:
            press(d, ord(ch))
        for name in sys.argv[4:]:
            press(d, XK.string_to_keysym(name))
        d.sync()
    else:
        sys.exit(f"unknown command {command}")


main()
