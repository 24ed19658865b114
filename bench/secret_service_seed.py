#!/usr/bin/python3
# Fills the default collection of the Secret Service on the session bus with
# COUNT items over one D-Bus connection and one plain session, the calls
# pipelined: item i (from FIRST) has label "Bench i", attributes
# service=bench-i, username=user-i and group=g(i mod 10), secret secret-i.
#   secret_service_seed.py FIRST COUNT
import sys

import jeepney
from jeepney import DBusAddress, new_method_call
from jeepney.io.blocking import open_dbus_connection

BUS = "org.freedesktop.secrets"
first, count = int(sys.argv[1]), int(sys.argv[2])
c = open_dbus_connection(bus="SESSION")
service = DBusAddress("/org/freedesktop/secrets", BUS, "org.freedesktop.Secret.Service")
reply = c.send_and_get_reply(new_method_call(service, "OpenSession", "sv", ("plain", ("s", ""))))
session = reply.body[1]
collection_path = c.send_and_get_reply(new_method_call(service, "ReadAlias", "s", ("default",))).body[0]
collection = DBusAddress(collection_path, BUS, "org.freedesktop.Secret.Collection")
window = 64  # calls in flight
pending = set()
failed = 0


def settle(limit):
    global failed
    while len(pending) > limit:
        message = c.receive()
        serial = message.header.fields.get(jeepney.HeaderFields.reply_serial)
        if serial in pending:
            pending.discard(serial)
            if message.header.message_type == jeepney.MessageType.error or message.body[1] != "/":
                failed += 1  # an error, or a prompt: the collection is not open


for i in range(first, first + count):
    properties = {"org.freedesktop.Secret.Item.Label": ("s", f"Bench {i}"),
                  "org.freedesktop.Secret.Item.Attributes":
                      ("a{ss}", {"service": f"bench-{i}", "username": f"user-{i}", "group": f"g{i % 10}"})}
    message = new_method_call(collection, "CreateItem", "a{sv}(oayays)b",
                              (properties, (session, b"", f"secret-{i}".encode(), "text/plain"), False))
    serial = next(c.outgoing_serial)
    c.send(message, serial=serial)
    pending.add(serial)
    settle(window)
settle(0)
if failed:
    sys.exit(f"{sys.argv[0]}: {failed} of {count} items were not created")
