#!/usr/bin/python3
"""A 1 Hz window watcher in python-xlib, the way usage watchers in Python poll: once a second the active
window, its _NET_WM_PID, title and class, and the executable of that process. Prints what it sees whenever
that changes."""
import os
import time

from Xlib import X, display, error


def main():
    screen = display.Display()
    root = screen.screen().root
    active = screen.intern_atom("_NET_ACTIVE_WINDOW")
    wm_pid = screen.intern_atom("_NET_WM_PID")
    wm_name = screen.intern_atom("_NET_WM_NAME")
    utf8 = screen.intern_atom("UTF8_STRING")
    last = None
    while True:
        seen = None
        try:
            prop = root.get_full_property(active, X.AnyPropertyType)
            if prop is not None and len(prop.value) and prop.value[0]:
                window = screen.create_resource_object("window", prop.value[0])
                pid = window.get_full_property(wm_pid, X.AnyPropertyType)
                title = window.get_full_property(wm_name, utf8)
                title = title.value.decode("utf-8", "replace") if title is not None else window.get_wm_name()
                executable = ""
                if pid is not None and len(pid.value):
                    try:
                        executable = os.readlink("/proc/%d/exe" % pid.value[0])
                    except OSError:
                        pass
                seen = (executable, title, window.get_wm_class())
        except error.XError:
            pass
        if seen != last:
            print(seen, flush=True)
            last = seen
        time.sleep(1)


if __name__ == "__main__":
    main()
