#!/usr/bin/python3
"""Drives a whole install through the accessibility tree alone, as a screen reader user would:
finds the installer's application by its process id on the AT-SPI bus, ticks the check box found by
its name, presses the button named Install, waits until a button with the run name shows and
presses it. Only names, roles, states and actions of the tree are used, never coordinates.

usage: atspi_drive.py PID AGREEMENT INSTALL RUN [SECONDS]
       atspi_drive.py PID --wait-focused NAME [SECONDS]   (only waits for the focused button NAME)
       atspi_drive.py PID --tree                          (prints "role<TAB>name<TAB>showing" per node)
Prints one line per step; exits 0 when every step was done, 1 otherwise."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def say(text):
    print(text, flush=True)


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def walk(node):
    yield node
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def showing(node):
    states = node.get_state_set()
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)


WEB_PAGES = set()  # names of the web documents seen in the tree while waiting


def wait_for(pid, role, name, deadline):
    """The first showing, enabled node of the role with exactly that name, waiting for it."""
    while time.monotonic() < deadline:
        app = application(pid)
        if app is not None:
            for node in walk(app):
                try:
                    if node.get_role() == Atspi.Role.DOCUMENT_WEB:
                        WEB_PAGES.add(node.get_name() or "")
                    if node.get_role() == role and node.get_name() == name and showing(node):
                        return node
                except gi.repository.GLib.Error:
                    continue
        time.sleep(0.2)
    return None


def press(node):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == "click":
            return action.do_action(i)
    return False


def names(pid):
    app = application(pid)
    if app is None:
        return "no application"
    return "; ".join(f"{n.get_role_name()}={n.get_name()!r}" for n in walk(app) if n.get_name())


def wait_focused(pid, name, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        node = wait_for(pid, Atspi.Role.PUSH_BUTTON, name, deadline)
        if node is not None and node.get_state_set().contains(Atspi.StateType.FOCUSED):
            say(f"focused: {name}")
            return 0
        time.sleep(0.2)
    say(f"no focused {name!r}; the tree has: {names(pid)}")
    return 1


def tree(pid):
    deadline = time.monotonic() + 30
    app = application(pid)
    while app is None and time.monotonic() < deadline:
        time.sleep(0.2)
        app = application(pid)
    if app is None:
        say("no application")
        return 1
    for node in walk(app):
        shown = "showing" if node.get_state_set().contains(Atspi.StateType.SHOWING) else "hidden"
        say(f"{node.get_role_name()}\t{node.get_name()}\t{shown}")
    return 0


def main():
    if sys.argv[2] == "--tree":
        return tree(int(sys.argv[1]))
    if sys.argv[2] == "--wait-focused":
        return wait_focused(int(sys.argv[1]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 240.0)
    pid, agreement, install, run = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 240.0
    start = time.monotonic()
    steps = [
        ("agreement", Atspi.Role.CHECK_BOX, agreement, 30.0),
        ("install", Atspi.Role.PUSH_BUTTON, install, 10.0),
        ("run", Atspi.Role.PUSH_BUTTON, run, limit),
    ]
    for step, role, name, seconds in steps:
        node = wait_for(pid, role, name, time.monotonic() + seconds)
        if node is None:
            say(f"missing {step}: {name!r} after {time.monotonic() - start:.1f}s; the tree has: {names(pid)}")
            return 1
        if not press(node):
            say(f"no click action on {step}")
            return 1
        say(f"pressed {step}: {name}")
        if step == "run":
            for page in sorted(WEB_PAGES):
                say(f"web page: {page!r}")
        if step == "agreement":
            # The box reports itself checked once the click is done.
            deadline = time.monotonic() + 10
            while not node.get_state_set().contains(Atspi.StateType.CHECKED):
                if time.monotonic() > deadline:
                    say("the agreement did not become checked")
                    return 1
                time.sleep(0.1)
            say("agreement checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
