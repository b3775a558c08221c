#!/usr/bin/python3
"""Items in the session's Secret Service as another program sees them, for test fixtures.

keyring-items.py create LABEL SECRET_HEX KEY=VALUE...   one item with exactly these attributes in "default"
keyring-items.py list KEY=VALUE...                       JSON list of {label, attributes} of matching items
"""
import json
import sys

import dbus

bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")


def attributes(args):
    return dbus.Dictionary(dict(a.split("=", 1) for a in args), signature="ss")


def create(label, secret_hex, attrs):
    # A fixture writer of its own: the plain session is enough for a test keyring.
    _, session = service.OpenSession("plain", dbus.String("", variant_level=1))
    collection = dbus.Interface(bus.get_object("org.freedesktop.secrets", service.ReadAlias("default")),
                                "org.freedesktop.Secret.Collection")
    properties = {"org.freedesktop.Secret.Item.Label": dbus.String(label),
                  "org.freedesktop.Secret.Item.Attributes": attrs}
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(bytes.fromhex(secret_hex)), "text/plain"))
    collection.CreateItem(properties, secret, False)


def list_items(attrs):
    unlocked, locked = service.SearchItems(attrs)
    items = []
    for path in list(unlocked) + list(locked):
        props = dbus.Interface(bus.get_object("org.freedesktop.secrets", path), "org.freedesktop.DBus.Properties")
        items.append({"label": str(props.Get("org.freedesktop.Secret.Item", "Label")),
                      "attributes": {str(k): str(v) for k, v in
                                     props.Get("org.freedesktop.Secret.Item", "Attributes").items()}})
    print(json.dumps(items))


if sys.argv[1] == "create":
    create(sys.argv[2], sys.argv[3], attributes(sys.argv[4:]))
elif sys.argv[1] == "list":
    list_items(attributes(sys.argv[2:]))
else:
    sys.exit("usage: keyring-items.py create|list ...")
