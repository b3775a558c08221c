#!/usr/bin/python3
"""A scripted Secret Service for the cases a real keyring cannot show without a desktop.

keyring-fake-service.py locked [--prompt=dismiss|never|approve]
    one locked item matches every search; unlocking it needs a prompt, which is dismissed (the default),
    never answered, or approved when a test calls Approve on the object /test (interface test.Control);
    once unlocked the item holds the secret "unlocked-secret"
keyring-fake-service.py no-alias
    no items, and no collection carries the alias "default"
keyring-fake-service.py silent
    owns the name and never answers OpenSession

Only the Diffie-Hellman session algorithm is accepted. Every call is appended to the log named by
$KEYRING_FAKE_LOG (one "Interface.Member" a line) so tests can see the conversation.
"""
import hashlib
import hmac
import os
import secrets
import subprocess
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
ITEM_SECRET = b"unlocked-secret"
state = {"unlocked": False, "key": None, "prompt": None}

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
    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo", async_callbacks=("reply", "error"))
    def OpenSession(self, algorithm, value, reply, error):
        log("Service.OpenSession " + algorithm)
        if mode == "silent":
            return
        try:
            reply(*self.open_session(algorithm, value))
        except dbus.exceptions.DBusException as e:
            error(e)

    def open_session(self, algorithm, value):
        if algorithm != "dh-ietf1024-sha256-aes128-cbc-pkcs7":
            raise dbus.exceptions.DBusException("algorithm not supported",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        private = secrets.randbits(1024)
        own = pow(2, private, PRIME)
        # The session key, worked out apart from the client's code: HKDF-SHA256, no salt, no info.
        shared = pow(int.from_bytes(bytes(value), "big"), private, PRIME).to_bytes(128, "big")
        prk = hmac.new(b"\0" * 32, shared, hashlib.sha256).digest()
        state["key"] = hmac.new(prk, b"\x01", hashlib.sha256).digest()[:16]
        return dbus.ByteArray(own.to_bytes(128, "big")), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        log("Service.SearchItems")
        found = [dbus.ObjectPath(ITEM)] if mode == "locked" else []
        if state["unlocked"]:
            return dbus.Array(found, signature="o"), dbus.Array([], signature="o")
        return dbus.Array([], signature="o"), dbus.Array(found, signature="o")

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
            return dbus.Boolean(not state["unlocked"])
        if name == "Label":
            return dbus.String("locked item")
        return dbus.Dictionary({}, signature="ss")

    @dbus.service.method("org.freedesktop.Secret.Item", in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        log("Item.GetSecret")
        iv = secrets.token_bytes(16)
        value = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", state["key"].hex(), "-iv", iv.hex()],
                               input=ITEM_SECRET, capture_output=True, check=True).stdout
        return (session, dbus.ByteArray(iv), dbus.ByteArray(value), "text/plain")

    @dbus.service.method("org.freedesktop.Secret.Item", in_signature="", out_signature="o")
    def Delete(self):
        log("Item.Delete")
        return dbus.ObjectPath("/")


class Prompt(dbus.service.Object):
    @dbus.service.method("org.freedesktop.Secret.Prompt", in_signature="s", out_signature="")
    def Prompt(self, window_id):
        log("Prompt.Prompt")
        if prompt_mode == "dismiss":
            GLib.idle_add(lambda: self.Completed(True, dbus.String("", variant_level=1)) and False)
        elif prompt_mode == "approve":
            state["prompt"] = self

    @dbus.service.signal("org.freedesktop.Secret.Prompt", signature="bv")
    def Completed(self, dismissed, result):
        log("Prompt.Completed")


class Control(dbus.service.Object):
    @dbus.service.method("test.Control", in_signature="", out_signature="")
    def Approve(self):
        log("Control.Approve")
        state["unlocked"] = True
        if state["prompt"] is not None:
            state["prompt"].Completed(False, dbus.Array([dbus.ObjectPath(ITEM)], signature="o", variant_level=1))
            state["prompt"] = None


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
objects = [Service(bus, ROOT), Collection(bus, COLLECTION), Item(bus, ITEM), Prompt(bus, PROMPT), Control(bus, "/test")]
name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
loop = GLib.MainLoop()
bus.call_on_disconnection(lambda _: loop.quit())
loop.run()
