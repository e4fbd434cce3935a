#!/usr/bin/python3
"""A stand-in for the desktop portal's RemoteDesktop, for tests on a private
session bus. It owns org.freedesktop.portal.Desktop, answers CreateSession,
SelectDevices and Start the way xdg-desktop-portal does (a Request object whose
Response signal follows the call), and appends every call it gets to a record
file as one JSON object a line:

    remote_desktop_standin.py RECORD [accept|decline|no-keyboard] [VERSION]

"accept" grants the keyboard; "decline" answers Start with 1 (the user said
no); "no-keyboard" starts but grants no keyboard. VERSION (default 1, as in
xdg-desktop-portal 1.16) is the interface's version property; from 2 on, a
session selected with persist_mode gets a restore token "token-N" from Start.
The desktop closing every session (its indicator's stop button):

    dbus-send --session --dest=org.freedesktop.portal.Desktop --type=method_call \\
        /org/freedesktop/portal/desktop io.github.tessarin.PortalStandIn.CloseSession
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/portal/desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "io.github.tessarin.PortalStandIn"

record_path = sys.argv[1]
answer = sys.argv[2] if len(sys.argv) > 2 else "accept"
version = int(sys.argv[3]) if len(sys.argv) > 3 else 1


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

    @dbus.service.method(REQUEST)
    def Close(self):
        record("Request.Close")


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal
        self.persist = False
        self.started = False

    @dbus.service.method(SESSION)
    def Close(self):
        record("Close", session=self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.tokens = 0

    def answer_later(self, path, response, results):
        request = Request(self.bus, path)

        def send():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        # After the method's reply, as the real portal does.
        GLib.timeout_add(20, send)
        return dbus.ObjectPath(path)

    def request_path(self, sender, options):
        return f"{PATH}/request/{sender_part(sender)}/{options['handle_token']}"

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != REMOTE_DESKTOP:
            raise dbus.exceptions.DBusException("no such interface", name="org.freedesktop.DBus.Error.UnknownInterface")
        if name == "version":
            return dbus.UInt32(version)
        if name == "AvailableDeviceTypes":
            return dbus.UInt32(7)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="")
    def Register(self, app_id, options):
        record("Register", app_id=app_id)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        record("CreateSession", options=options)
        session_path = f"{PATH}/session/{sender_part(sender)}/{options['session_handle_token']}"
        self.sessions[session_path] = Session(self.bus, session_path, self)
        return self.answer_later(self.request_path(sender, options), 0,
                                 {"session_handle": dbus.ObjectPath(session_path)})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        record("SelectDevices", session_handle=session_handle, options=options)
        session = self.sessions[str(session_handle)]
        session.persist = version >= 2 and int(options.get("persist_mode", 0)) != 0
        return self.answer_later(self.request_path(sender, options), 0, {})

    @dbus.service.method(REMOTE_DESKTOP, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        record("Start", session_handle=session_handle, parent_window=parent_window, options=options)
        session = self.sessions[str(session_handle)]
        path = self.request_path(sender, options)
        if answer == "decline":
            return self.answer_later(path, 1, {})
        session.started = True
        results = {"devices": dbus.UInt32(0 if answer == "no-keyboard" else 1)}
        if session.persist:
            self.tokens += 1
            results["restore_token"] = dbus.String(f"token-{self.tokens}")
        return self.answer_later(path, 0, results)

    def check(self, session_handle):
        session = self.sessions.get(str(session_handle))
        if session is None or not session.started:
            raise dbus.exceptions.DBusException("session not started", name="org.freedesktop.DBus.Error.AccessDenied")

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.check(session_handle)
        record("NotifyKeyboardKeycode", session_handle=session_handle, keycode=keycode, state=state)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        self.check(session_handle)
        record("NotifyKeyboardKeysym", session_handle=session_handle, keysym=keysym, state=state)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def CloseSession(self):
        for session in list(self.sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.remove_from_connection()
        self.sessions.clear()


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = Portal(bus)
name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus, do_not_queue=True)
print("ready", flush=True)
GLib.MainLoop().run()
