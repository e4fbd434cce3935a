#!/usr/bin/python3
"""A stand-in for the desktop portal's GlobalShortcuts, for tests on a private
session bus. It owns org.freedesktop.portal.Desktop, answers CreateSession and
BindShortcuts the way xdg-desktop-portal does (a Request object whose Response
signal follows the call), appends every call it gets to a record file as one
JSON object a line, and lets the test press the bound shortcut:

    portal_standin.py RECORD [accept|decline|unlisted]
    dbus-send --session --dest=org.freedesktop.portal.Desktop --type=method_call \\
        /org/freedesktop/portal/desktop io.github.tessarin.PortalStandIn.Activate string:capture

"accept" binds what was asked for; "decline" answers 1 (the user said no);
"unlisted" answers 0 but lists no shortcut; "absent" owns the name and offers
nothing, like a portal without GlobalShortcuts. It prints "ready" once it owns
the name.
"""
import json
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
CONTROL = "io.github.tessarin.PortalStandIn"

record_path = sys.argv[1]
answer = sys.argv[2] if len(sys.argv) > 2 else "accept"


def plain(value):
    """D-Bus values as JSON."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    return value


def record(method, **args):
    with open(record_path, "a") as f:
        f.write(json.dumps({"method": method, **{k: plain(v) for k, v in args.items()}}) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    @dbus.service.method(SESSION)
    def Close(self):
        record("Close")
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}

    def answer_later(self, path, response, results):
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        # After the method's reply, as the real portal does.
        GLib.timeout_add(20, send)
        return dbus.ObjectPath(path)

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="")
    def Register(self, app_id, options):
        record("Register", app_id=app_id)

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        record("CreateSession", options=options)
        who = sender_part(sender)
        session_path = f"{PATH}/session/{who}/{options['session_handle_token']}"
        self.sessions[str(sender)] = Session(self.bus, session_path)
        self.last_session = session_path
        return self.answer_later(f"{PATH}/request/{who}/{options['handle_token']}", 0,
                                 {"session_handle": dbus.String(session_path)})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        record("BindShortcuts", session_handle=session_handle, shortcuts=shortcuts,
               parent_window=parent_window, options=options)
        path = f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"
        if answer == "decline":
            return self.answer_later(path, 1, {})
        bound = [] if answer == "unlisted" else [
            dbus.Struct((sid, dbus.Dictionary({"description": props.get("description", ""),
                                               "trigger_description": "Ctrl+Return"}, signature="sv")),
                        signature="sa{sv}")
            for sid, props in shortcuts]
        return self.answer_later(path, 0, {"shortcuts": dbus.Array(bound, signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def Activate(self, shortcut_id):
        self.Activated(dbus.ObjectPath(self.last_session), shortcut_id,
                       dbus.UInt64(int(time.monotonic() * 1000)), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def CloseSession(self):
        for session in self.sessions.values():
            session.Closed(dbus.Dictionary({}, signature="sv"))


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus) if answer != "absent" else None
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
