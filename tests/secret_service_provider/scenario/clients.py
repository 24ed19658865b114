#!/usr/bin/python3
# The Python clients of the scenario, on Debian's SecretStorage, keyring and
# jeepney (the D-Bus library SecretStorage is built on), and the helpers the
# driver needs: each part prints answers that do not depend on the provider's
# object paths or clock (a path is reported as "same", "moved", "exists"; a
# date as its relation to the time of the call).
#   clients.py secretstorage | keyring | protocol | locked | unlock-gnome
#   clients.py normalise-search < secret-tool search output
import sys
import time

import jeepney
import secretstorage
from jeepney import DBusAddress, MatchRule, new_method_call
from secretstorage.exceptions import LockedException

BUS = "org.freedesktop.secrets"
SERVICE = DBusAddress("/org/freedesktop/secrets", BUS, "org.freedesktop.Secret.Service")


def say(*words):
    print(*words, flush=True)


def attrs_text(attributes):
    return " ".join(f"{k}={v}" for k, v in sorted(attributes.items()))


def describe(item):
    # GNOME Keyring gives items stored without a schema the generic one when
    # it reads its file back, at a moment of its own: not an answer.
    attributes = {k: v for k, v in item.get_attributes().items()
                  if (k, v) != ("xdg:schema", "org.freedesktop.Secret.Generic")}
    return f"label={item.get_label()!r} attributes[{attrs_text(attributes)}]"


def content_type(item, given):
    # GNOME Keyring answers text/plain whatever type was given; a provider
    # that keeps the given one answers alike here.
    found = item.get_secret_content_type()
    return "as given or text/plain" if found in (given, "text/plain") else repr(found)


def secret_text(secret):
    try:
        text = secret.decode("utf-8")
        if text.isprintable():
            return repr(text)
    except UnicodeDecodeError:
        pass
    return f"{len(secret)} bytes, first {secret[:4].hex()}, last {secret[-4:].hex()}"


def error_of(call):
    """The D-Bus error name a call ends with, or 'no error'."""
    try:
        call()
    except jeepney.wrappers.DBusErrorResponse as e:
        return e.name
    except secretstorage.exceptions.SecretStorageException as e:
        return type(e).__name__
    return "no error"


def date_check(stamp, before, after):
    return "now" if before - 1 <= stamp <= after + 1 else f"off by {stamp - after}s"


def raw(connection, address, method, signature=None, body=()):
    reply = connection.send_and_get_reply(new_method_call(address, method, signature, body))
    if reply.header.message_type == jeepney.MessageType.error:
        raise jeepney.wrappers.DBusErrorResponse(reply)
    return reply.body


def get_property(connection, path, interface, name):
    address = DBusAddress(path, BUS, "org.freedesktop.DBus.Properties")
    return raw(connection, address, "Get", "ss", (interface, name))[0][1]


def secretstorage_part():
    c = secretstorage.dbus_init()
    col = secretstorage.get_default_collection(c)
    say("default collection: locked", col.is_locked(), "| has a label", bool(col.get_label()))

    before = int(time.time())
    web = col.create_item("Web login", {"xdg:schema": "org.example.Web", "uri": "https://web.example/login",
                                        "user": "alice"}, b"web-secret", replace=False, content_type="text/plain")
    after = int(time.time())
    say("created:", describe(web))
    say("  secret", secret_text(web.get_secret()), "| content type", content_type(web, "text/plain"))
    created, modified = web.get_created(), web.get_modified()
    say("  Created", date_check(created, before, after), "| Modified equals Created", modified == created)

    blob = bytes(range(256)) * 400  # 100 KiB, every byte value
    binary = col.create_item("Binary blob", {"application": "scenario", "id": "7"}, blob,
                             content_type="application/octet-stream")
    say("created:", describe(binary))
    say("  secret", secret_text(binary.get_secret()), "| byte for byte", binary.get_secret() == blob,
        "| content type", content_type(binary, "application/octet-stream"))
    empty = col.create_item("Empty secret", {"application": "scenario", "id": "8"}, b"")
    say("created:", describe(empty), "| secret", secret_text(empty.get_secret()), "| content type",
        content_type(empty, "text/plain"))
    text = col.create_item("Pässwört ☃ «label»", {"application": "scenario", "id": "9", "note": "ünïcode ☃"},
                           "zero\0byte and ☃".encode())
    say("created:", describe(text), "| secret", secret_text(text.get_secret()))

    # Several items with the same attributes, then a replacing create.
    twins = {"application": "twins", "key": "k"}
    a = col.create_item("Twin A", twins, b"twin-a", replace=False)
    b = col.create_item("Twin B", twins, b"twin-b", replace=False)
    say("twins: two paths", a.item_path != b.item_path)
    found = sorted((i.get_label(), i.get_secret()) for i in col.search_items(twins))
    say("  search finds", len(found), found)
    single = col.create_item("Single", {"application": "single"}, b"one", replace=False)
    again = col.create_item("Single (replaced)", {"application": "single"}, b"two", replace=True)
    say("replace=True on one match: same path", again.item_path == single.item_path,
        "| label", repr(single.get_label()), "| secret", secret_text(single.get_secret()),
        "| items", len(list(col.search_items({"application": "single"}))))
    fresh = col.create_item("Fresh", {"application": "fresh"}, b"new", replace=True)
    say("replace=True on no match: created", describe(fresh))

    # Searches: exact match on every given attribute, case counts, across clients.
    for query in ({"application": "scenario"}, {"application": "scenario", "id": "8"}, {"application": "SCENARIO"},
                  {"xdg:schema": "org.example.Web"}, {"uri": "https://web.example/login", "user": "bob"},
                  {"note": "ünïcode ☃"}):
        labels = sorted(i.get_label() for i in col.search_items(query))
        say(f"search [{attrs_text(query)}]:", len(labels), labels)
    labels = sorted(i.get_label() for i in secretstorage.search_items(c, {"application": "twins"}))
    say("service-wide search [application=twins]:", labels)
    unlocked, locked = raw(c, SERVICE, "SearchItems", "a{ss}", ({"application": "scenario"},))
    say("Service.SearchItems: unlocked", len(unlocked), "| locked", len(locked))

    # Changes: the path stays, Modified moves, Created does not (dates are in seconds).
    time.sleep(1.1)
    web.set_secret(b"web-secret-2", content_type="text/plain")
    say("set secret: same path", web.item_path in [i.item_path for i in col.get_all_items()],
        "| secret", secret_text(web.get_secret()), "| Modified moved", web.get_modified() > modified,
        "| Created kept", web.get_created() == created)
    web.set_label("Web login (renamed)")
    web.set_attributes({"xdg:schema": "org.example.Web", "uri": "https://web.example/", "user": "alice"})
    say("set label and attributes:", describe(web),
        "| found by new uri", len(list(col.search_items({"uri": "https://web.example/"}))),
        "| by old uri", len(list(col.search_items({"uri": "https://web.example/login"}))))

    # Signals of the collection, heard on a connection of their own.
    listener = jeepney.io.blocking.open_dbus_connection(bus="SESSION")
    collection_path = raw(c, SERVICE, "ReadAlias", "s", ("default",))[0]
    rule = MatchRule(type="signal", interface="org.freedesktop.Secret.Collection", path=collection_path)
    raw(listener, DBusAddress("/org/freedesktop/DBus", "org.freedesktop.DBus", "org.freedesktop.DBus"), "AddMatch",
        "s", (rule.serialise(),))
    with listener.filter(rule) as queue:
        signalled = col.create_item("Signalled", {"application": "signals"}, b"s")
        signalled.set_label("Signalled (renamed)")
        path = signalled.item_path
        signalled.delete()
        members = []
        deadline = time.time() + 3
        while time.time() < deadline and "ItemDeleted" not in members:
            try:
                m = listener.recv_until_filtered(queue, timeout=max(0.05, deadline - time.time()))
            except TimeoutError:
                break
            if m.body and m.body[0] == path:
                members.append(m.header.fields[jeepney.HeaderFields.member])
        say("signals for one item created, renamed, deleted:", members)
    listener.close()

    # Deletion.
    gone = b.item_path
    b.delete()
    say("delete Twin B: left", sorted(i.get_label() for i in col.search_items(twins)),
        "| in Items", gone in get_property(c, col.collection_path, "org.freedesktop.Secret.Collection", "Items"))
    item_address = DBusAddress(gone, BUS, "org.freedesktop.Secret.Item")
    say("  deleted item: Label ->", error_of(lambda: get_property(c, gone, "org.freedesktop.Secret.Item", "Label")),
        "| Delete ->", error_of(lambda: raw(c, item_address, "Delete")))

    # Collections and aliases.
    paths = [x.collection_path for x in secretstorage.get_all_collections(c)]
    default_path = raw(c, SERVICE, "ReadAlias", "s", ("default",))[0]
    say("Collections lists the default alias's collection", default_path in paths)
    say("  its Items has the web item", web.item_path in get_property(
        c, default_path, "org.freedesktop.Secret.Collection", "Items"))
    say("ReadAlias of an unknown alias:", raw(c, SERVICE, "ReadAlias", "s", ("no-such-alias",))[0])
    raw(c, SERVICE, "SetAlias", "so", ("default", default_path))
    say("SetAlias default to itself: default unchanged",
        raw(c, SERVICE, "ReadAlias", "s", ("default",))[0] == default_path)
    say("collection by alias 'default' has the web item",
        any(i.item_path == web.item_path for i in secretstorage.get_collection_by_alias(c, "default").get_all_items()))
    # (GNOME Keyring answers 0 for the dates of a keyring it has read back from its file.)
    properties = DBusAddress(default_path, BUS, "org.freedesktop.DBus.Properties")
    dates = [raw(c, properties, "Get", "ss", ("org.freedesktop.Secret.Collection", name))[0][0]
             for name in ("Created", "Modified")]
    say("collection Created and Modified have the type", dates)


def protocol_part():
    """Sessions, GetSecrets and error names, spoken directly."""
    c = jeepney.io.blocking.open_dbus_connection(bus="SESSION")
    say("OpenSession bogus algorithm ->",
        error_of(lambda: raw(c, SERVICE, "OpenSession", "sv", ("no-such-algorithm", ("s", "")))))
    encrypted = secretstorage.util.open_session(c)
    say("SecretStorage's session: encrypted", encrypted.encrypted)
    output, session = raw(c, SERVICE, "OpenSession", "sv", ("plain", ("s", "")))
    say("OpenSession plain: output", output)
    unlocked, _ = raw(c, SERVICE, "SearchItems", "a{ss}", ({"application": "scenario"},))
    secrets = raw(c, SERVICE, "GetSecrets", "aoo", (unlocked, session))[0]
    say("GetSecrets for", len(unlocked), "items:", len(secrets), "answers, each under its path",
        sorted(secrets) == sorted(unlocked), "| of this session", all(s[0] == session for s in secrets.values()))
    item = DBusAddress(sorted(unlocked)[0], BUS, "org.freedesktop.Secret.Item")
    one = raw(c, item, "GetSecret", "o", (session,))[0]
    say("GetSecret over plain: parameters empty", one[1] == b"", "| value is the secret in the clear",
        one[2] == secrets[item.object_path][2])
    say("GetSecret with a session that does not exist ->",
        error_of(lambda: raw(c, item, "GetSecret", "o", ("/org/freedesktop/secrets/session/nonexistent",))))
    raw(c, DBusAddress(session, BUS, "org.freedesktop.Secret.Session"), "Close")
    say("GetSecret after Session.Close ->", error_of(lambda: raw(c, item, "GetSecret", "o", (session,))))
    say("an item path that does not exist: Label ->", error_of(lambda: get_property(
        c, "/org/freedesktop/secrets/collection/nonexistent/1", "org.freedesktop.Secret.Item", "Label")))


def keyring_part():
    import keyring
    import keyring.errors
    from keyring.backends import SecretService

    keyring.set_keyring(SecretService.Keyring())
    keyring.set_password("svc.example", "bob", "first")
    say("keyring get_password:", repr(keyring.get_password("svc.example", "bob")))
    keyring.set_password("svc.example", "bob", "second")
    say("keyring after a second set:", repr(keyring.get_password("svc.example", "bob")))
    c = secretstorage.dbus_init()
    items = list(secretstorage.search_items(c, {"service": "svc.example"}))
    say("  items of svc.example:", len(items), [describe(i) for i in items])
    say("keyring get_password of another user:", repr(keyring.get_password("svc.example", "nobody")))
    credential = keyring.get_credential("svc.example", None)
    say("keyring get_credential without a user:", credential and (credential.username, credential.password))
    keyring.delete_password("svc.example", "bob")
    say("keyring after delete_password:", repr(keyring.get_password("svc.example", "bob")))
    try:
        keyring.delete_password("svc.example", "bob")
        say("keyring delete_password again: no error")
    except keyring.errors.PasswordDeleteError as e:
        say("keyring delete_password again:", type(e).__name__)


def locked_part():
    c = secretstorage.dbus_init()
    col = secretstorage.get_default_collection(c)
    say("default collection locked:", col.is_locked())
    if col.is_locked():
        item = next(iter(col.search_items({"application": "scenario", "id": "7"})), None)
        if item is None:
            say("  Collection.SearchItems finds no item while locked")
        else:
            say("  item Locked", item.is_locked(), "| label readable", repr(item.get_label()),
                "| GetSecret ->", error_of(item.get_secret))
    unlocked, locked = raw(c, SERVICE, "SearchItems", "a{ss}", ({"application": "scenario"},))
    say("  Service.SearchItems: unlocked", len(unlocked), "| locked", len(locked))


def unlock_gnome(password):
    """GNOME Keyring unlocks a keyring with its password only through a
    prompter (a desktop) or this interface of its own."""
    c = jeepney.io.blocking.open_dbus_connection(bus="SESSION")
    session = raw(c, SERVICE, "OpenSession", "sv", ("plain", ("s", "")))[1]
    default_path = raw(c, SERVICE, "ReadAlias", "s", ("default",))[0]
    internal = DBusAddress("/org/freedesktop/secrets", BUS, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
    raw(c, internal, "UnlockWithMasterPassword", "o(oayays)",
        (default_path, (session, b"", password.encode(), "text/plain")))


# The dates kelto records on an item it adds when the service's own Created
# and Modified do not tell the ones given (the second turned during the add):
# there or not by timing, not an answer.
KELTO_ADD_DATES = {"attribute.kelto:cdat", "attribute.kelto:mdat", "attribute.kelto:mdat-at"}


def normalise_search():
    """secret-tool search output: items sorted by label, lines of each item
    sorted, paths and dates replaced by what they are."""
    items, current = [], None
    for line in sys.stdin.read().splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = []
            items.append(current)
        elif current is not None and " = " in line:
            key, value = line.split(" = ", 1)
            if (key, value) != ("schema", "org.freedesktop.Secret.Generic") and key not in KELTO_ADD_DATES:
                current.append(f"{key} = {value}")
        elif line:
            say("  (other)", line)
    for item in sorted(items, key=lambda lines: sorted(lines)):
        say("  item: " + " | ".join(sorted(item)))


if __name__ == "__main__":
    part = sys.argv[1]
    {"secretstorage": secretstorage_part, "protocol": protocol_part, "keyring": keyring_part,
     "locked": locked_part, "normalise-search": normalise_search,
     "unlock-gnome": lambda: unlock_gnome(sys.argv[2])}[part]()
