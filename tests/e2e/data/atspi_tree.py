#!/usr/bin/python3
# Lists the accessible tree of the application with the given process id, as a screen reader
# on the user's accessibility bus finds it: one "node <role>|<name>" line per object on
# descriptor 3, then "done" (or "noapp" when the application never appeared).
import os
import sys
import time

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

pid = int(sys.argv[1])
out = os.fdopen(3, "w", buffering=1)


def walk(node, depth):
    if node is None or depth > 16:
        return
    try:
        out.write("node %s|%s\n" % (node.get_role_name(), node.get_name() or ""))
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        walk(node.get_child_at_index(i), depth + 1)


desktop = Atspi.get_desktop(0)
for _ in range(100):
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                walk(app, 0)
                out.write("done\n")
                sys.exit(0)
        except Exception:
            pass
    time.sleep(0.2)
out.write("noapp\n")
