#!/usr/bin/python3
# Careless and hostile clients against kelto-secret-service, on raw D-Bus
# calls (jeepney): wrong types, attribute maps and secrets beyond the limits,
# unusable key-exchange values, another client's session, too many sessions,
# sessions left by a client that goes, a client gone in the middle of a call,
# and a caller of another user. Each gets a D-Bus error and the service keeps
# serving.
import os
import shutil
import socket
import subprocess
import sys

from common import expect, finish, skip, skip_if_asked

skip_if_asked()
try:
    from jeepney import DBusAddress, DBusErrorResponse, HeaderFields, MessageType, new_method_call
    from jeepney.io.blocking import open_dbus_connection
except ImportError as e:
    skip(f"python3-jeepney is not installed: {e}")


SERVICE = DBusAddress("/org/freedesktop/secrets", bus_name="org.freedesktop.secrets",
                      interface="org.freedesktop.Secret.Service")
PROPS = "org.freedesktop.DBus.Properties"


def connect():
    return open_dbus_connection(bus="SESSION")


def call(conn, address, method, signature=None, body=(), interface=None):
    """The reply's body, or the error's name."""
    if interface is not None:
        address = DBusAddress(address.object_path, bus_name=address.bus_name, interface=interface)
    message = new_method_call(address, method, signature, body)
    try:
        reply = conn.send_and_get_reply(message, timeout=30)
    except DBusErrorResponse as e:
        return e.name
    if reply.header.message_type == MessageType.error:
        return reply.header.fields[HeaderFields.error_name]
    return reply.body


def collection_of(conn):
    (path,) = call(conn, SERVICE, "ReadAlias", "s", ("default",))
    return DBusAddress(path, bus_name="org.freedesktop.secrets", interface="org.freedesktop.Secret.Collection")


def plain_session(conn):
    _, path = call(conn, SERVICE, "OpenSession", "sv", ("plain", ("s", "")))
    return path


def create(conn, collection, session, attributes, secret, label="L"):
    properties = {"org.freedesktop.Secret.Item.Label": ("s", label),
                  "org.freedesktop.Secret.Item.Attributes": ("a{ss}", attributes)}
    return call(conn, collection, "CreateItem", "a{sv}(oayays)b",
                (properties, (session, b"", secret, "text/plain"), False))


def alive(conn):
    return isinstance(call(conn, SERVICE, "ReadAlias", "s", ("default",)), tuple)


conn = connect()
collection = collection_of(conn)
session = plain_session(conn)

# Wrong types: GDBus checks the signature before the service sees the call.
expect("OpenSession with an int", "org.freedesktop.DBus.Error.InvalidArgs", call(conn, SERVICE, "OpenSession", "i", (1,)))
expect("SearchItems with a{sv}", "org.freedesktop.DBus.Error.InvalidArgs",
       call(conn, SERVICE, "SearchItems", "a{sv}", ({"a": ("s", "b")},)))
expect("an unknown method", "org.freedesktop.DBus.Error.UnknownMethod", call(conn, SERVICE, "Explode"))
expect("an unknown algorithm", "org.freedesktop.DBus.Error.NotSupported",
       call(conn, SERVICE, "OpenSession", "sv", ("rot13", ("s", ""))))
expect("a dh session without a key", "org.freedesktop.DBus.Error.InvalidArgs",
       call(conn, SERVICE, "OpenSession", "sv", ("dh-ietf1024-sha256-aes128-cbc-pkcs7", ("s", "x"))))
p_minus_1 = bytes.fromhex(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFE")
for name, key in (("0", b"\0"), ("1", b"\1"), ("p - 1", p_minus_1), ("129 bytes", b"\1" * 129)):
    expect("a dh public key of " + name, "org.freedesktop.DBus.Error.InvalidArgs",
           call(conn, SERVICE, "OpenSession", "sv", ("dh-ietf1024-sha256-aes128-cbc-pkcs7", ("ay", key))))
expect("Attributes of the wrong type", "org.freedesktop.DBus.Error.InvalidArgs",
       call(conn, collection, "CreateItem", "a{sv}(oayays)b",
            ({"org.freedesktop.Secret.Item.Attributes": ("s", "no")}, (session, b"", b"x", "text/plain"), False)))

# Beyond the limits: refused whole, nothing stored.
expect("257 attributes", "org.freedesktop.DBus.Error.InvalidArgs",
       create(conn, collection, session, {"a%d" % i: "v" for i in range(257)}, b"x"))
expect("a value of 64 KiB + 1", "org.freedesktop.DBus.Error.InvalidArgs",
       create(conn, collection, session, {"big": "v" * (64 * 1024 + 1)}, b"x"))
expect("a name of 256 bytes", "org.freedesktop.DBus.Error.InvalidArgs",
       create(conn, collection, session, {"n" * 256: "v"}, b"x"))
expect("a secret of 1 MiB + 1", "org.freedesktop.DBus.Error.InvalidArgs",
       create(conn, collection, session, {"big": "secret"}, b"s" * (1024 * 1024 + 1)))
expect("a search of 257 attributes", "org.freedesktop.DBus.Error.InvalidArgs",
       call(conn, SERVICE, "SearchItems", "a{ss}", ({"a%d" % i: "v" for i in range(257)},)))
expect("nothing of them was stored", ([], []), call(conn, SERVICE, "SearchItems", "a{ss}", ({"big": "secret"},)))
# At the limits: kept whole.
at_limit = {"a%d" % i: "v" for i in range(254)}
at_limit["n" * 255] = "longest name"
at_limit["big"] = "w" * (64 * 1024)
reply = create(conn, collection, session, at_limit, b"s" * (1024 * 1024))
expect("an item at every limit is stored", True, isinstance(reply, tuple))
if isinstance(reply, tuple):
    item = DBusAddress(reply[0], bus_name="org.freedesktop.secrets", interface="org.freedesktop.Secret.Item")
    (secret,) = call(conn, item, "GetSecret", "o", (session,))
    expect("its secret whole", 1024 * 1024, len(secret[2]))
    (attributes,) = call(conn, item, "Get", "ss", ("org.freedesktop.Secret.Item", "Attributes"), interface=PROPS)
    expect("its attributes whole", at_limit, attributes[1])
    call(conn, item, "Delete")

# The secrets of one GetSecrets answer are bounded (16 MiB together).
big = [create(conn, collection, session, {"bulk": str(i)}, b"b" * (1024 * 1024))[0] for i in range(17)]
expect("17 MiB of secrets in one GetSecrets", "org.freedesktop.DBus.Error.LimitsExceeded",
       call(conn, SERVICE, "GetSecrets", "aoo", (big, session)))
answer = call(conn, SERVICE, "GetSecrets", "aoo", (big[:16], session))
answer = answer[0] if isinstance(answer, tuple) else answer
expect("16 of them come in one answer", 16, len(answer) if isinstance(answer, dict) else answer)
for path in big:
    call(conn, DBusAddress(path, bus_name="org.freedesktop.secrets", interface="org.freedesktop.Secret.Item"), "Delete")

# Sessions belong to their connection.
other = connect()
reply = create(conn, collection, session, {"owned": "yes"}, b"mine")
item = DBusAddress(reply[0], bus_name="org.freedesktop.secrets", interface="org.freedesktop.Secret.Item")
expect("another client's session is refused", "org.freedesktop.Secret.Error.NoSession",
       call(other, item, "GetSecret", "o", (session,)))
expect("a made-up session is refused", "org.freedesktop.Secret.Error.NoSession",
       call(conn, item, "GetSecret", "o", ("/org/freedesktop/secrets/session/999999",)))
expect("GetSecrets with another's session", "org.freedesktop.Secret.Error.NoSession",
       call(other, SERVICE, "GetSecrets", "aoo", ([reply[0]], session)))
expect("a missing item is no object", "org.freedesktop.DBus.Error.UnknownMethod",
       call(conn, DBusAddress(collection.object_path + "/987654321", bus_name="org.freedesktop.secrets",
                              interface="org.freedesktop.Secret.Item"), "GetSecret", "o", (session,)))

# Too many sessions: a cap per connection; a client that leaves takes its
# sessions with it.
greedy = connect()
paths = []
answer = None
for _ in range(200):
    answer = call(greedy, SERVICE, "OpenSession", "sv", ("plain", ("s", "")))
    if not isinstance(answer, tuple):
        break
    paths.append(answer[1])
expect("sessions beyond the cap are refused", "org.freedesktop.DBus.Error.LimitsExceeded", answer)
expect("the cap is 64", 64, len(paths))
expect("others still open sessions", True, isinstance(call(other, SERVICE, "OpenSession", "sv", ("plain", ("s", ""))), tuple))
greedy.close()
probe = DBusAddress(paths[0], bus_name="org.freedesktop.secrets", interface="org.freedesktop.Secret.Session")
gone = None
for _ in range(50):
    gone = call(conn, probe, "Close")
    if gone != ():
        break
    subprocess.run(["sleep", "0.05"])
expect("a gone client's sessions are gone", True, gone != ())

# A client gone in the middle of its call: the service answers the next one.
raw = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
rude = connect()
rude.send(new_method_call(SERVICE, "SearchItems", "a{ss}", ({"x": "y" * 60000},)))
rude.send(new_method_call(SERVICE, "OpenSession", "sv", ("plain", ("s", ""))))
rude.close()
expect("the service serves after a client left mid-call", True, alive(conn))

# A caller of another user is refused, when the test can be one.
setpriv = shutil.which("setpriv")
if os.getuid() == 0 and setpriv:
    tmp = os.environ["KELTO_TEST_TMP"]
    os.chmod(tmp, 0o711)  # the bus socket is there; HOME stays private
    code = ("from jeepney import DBusAddress, DBusErrorResponse, new_method_call\n"
            "from jeepney.io.blocking import open_dbus_connection\n"
            "c = open_dbus_connection(bus='SESSION')\n"
            "a = DBusAddress('/org/freedesktop/secrets', bus_name='org.freedesktop.secrets',"
            " interface='org.freedesktop.Secret.Service')\n"
            "r = c.send_and_get_reply(new_method_call(a, 'SearchItems', 'a{ss}', ({},)), timeout=10)\n"
            "print(r.header.fields.get(4, 'answered'))\n")
    result = subprocess.run([setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable, "-c", code],
                            capture_output=True, text=True, env={"DBUS_SESSION_BUS_ADDRESS": address, "HOME": "/"})
    expect("another user's call is refused", "org.freedesktop.DBus.Error.AccessDenied",
           result.stdout.strip() or result.stderr.strip()[-200:])
else:
    print("skip another user's call: needs root and setpriv")

expect("still serving at the end", True, alive(conn))
finish()
