#!/usr/bin/python3
"""Looks at and closes a top-level window on the X display, as a window manager would.

  x11.py info TITLE    prints the mapped window's geometry, size hints and the screen size as JSON
  x11.py close TITLE   asks the window to close (WM_DELETE_WINDOW)
"""
import json
import sys

from Xlib import X, display, protocol


def find(d, title):
    for w in d.screen().root.query_tree().children:
        if w.get_attributes().map_state != X.IsViewable:
            continue
        name = w.get_full_text_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
        if name == title:
            return w
    sys.exit(f"no mapped window titled {title!r}")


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
    else:
        sys.exit(f"unknown command {command}")


main()
