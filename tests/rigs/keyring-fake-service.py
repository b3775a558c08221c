#!/usr/bin/python3
"""A scripted Secret Service for the cases a real keyring cannot show without a desktop.

keyring-fake-service.py locked [--prompt=dismiss|never]
    one locked item matches every search; unlocking it needs a prompt, which is dismissed (the default) or
    never answered
keyring-fake-service.py no-alias
    no items, and no collection carries the alias "default"

Only the Diffie-Hellman session algorithm is accepted. Every call is appended to the log named by
$KEYRING_FAKE_LOG (one "Interface.Member" a line) so tests can see the conversation.
"""
import os
import secrets
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
ITEM = COLLECTION + "/1"
PROMPT = ROOT + "/prompt/1"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
PROPS_IFACE = "org.freedesktop.DBus.Properties"

mode = sys.argv[1] if len(sys.argv) > 1 else "locked"
prompt_mode = "dismiss"
for arg in sys.argv[2:]:
    if arg.startswith("--prompt="):
        prompt_mode = arg.split("=", 1)[1]


def log(call):
    path = os.environ.get("KEYRING_FAKE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(call + "\n")


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, value):
        log("Service.OpenSession " + algorithm)
        if algorithm != "dh-ietf1024-sha256-aes128-cbc-pkcs7":
            raise dbus.exceptions.DBusException("algorithm not supported",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        own = pow(2, secrets.randbits(1024), PRIME)
        return dbus.ByteArray(own.to_bytes(128, "big")), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        log("Service.SearchItems")
        locked = [dbus.ObjectPath(ITEM)] if mode == "locked" else []
        return dbus.Array([], signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        log("Service.Unlock")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT)

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        log("Service.ReadAlias " + name)
        return dbus.ObjectPath(COLLECTION if mode == "locked" and name == "default" else "/")


class Collection(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Collection", in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        log("Collection.SearchItems")
        return dbus.Array([], signature="o")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        log("Collection.Get " + name)
        return dbus.Boolean(True) if name == "Locked" else dbus.String("login")


class Item(dbus.service.Object):
    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        log("Item.Get " + name)
        if name == "Locked":
            return dbus.Boolean(True)
        if name == "Label":
            return dbus.String("locked item")
        return dbus.Dictionary({}, signature="ss")


class Prompt(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="s", out_signature="")
    def Prompt(self, window_id):
        log("Prompt.Prompt")
        if prompt_mode == "dismiss":
            GLib.idle_add(lambda: self.Completed(True, dbus.String("", variant_level=1)) and False)

    @dbus.service.signal("org.freedesktop.Secret.Prompt", signature="bv")
    def Completed(self, dismissed, result):
        log("Prompt.Completed")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
objects = [Service(bus, ROOT), Collection(bus, COLLECTION), Item(bus, ITEM), Prompt(bus, PROMPT)]
name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
loop = GLib.MainLoop()
bus.call_on_disconnection(lambda _: loop.quit())
loop.run()
