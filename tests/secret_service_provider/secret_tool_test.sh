#!/usr/bin/env bash
# secret-tool (libsecret's own client) against kelto-secret-service: store,
# lookup, search, clear, lock and unlock, items of the same attributes, and
# values that are not plain words.
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/common.sh"
skip_if_asked
need secret-tool libsecret-tools
need gdbus libglib2.0-bin

printf 'hunter2' | secret-tool store --label='Mail' service mail username alice xdg:schema org.example.Mail
expect "store answers 0" 0 $?
expect "lookup finds the secret" hunter2 "$(secret-tool lookup service mail username alice)"
expect "lookup by one attribute" hunter2 "$(secret-tool lookup xdg:schema org.example.Mail)"
secret-tool lookup service mail username nobody >/dev/null
expect "lookup of nothing answers 1" 1 $?

# secret-tool store replaces the item of the same attributes.
printf 'second' | secret-tool store --label='Mail again' service mail username alice xdg:schema org.example.Mail
expect "a store of the same attributes replaces" second "$(secret-tool lookup service mail username alice)"
# (secret-tool writes the attribute lines to stderr.)
out="$(secret-tool search --all service mail 2>&1)"
expect "one item after the replace" 1 "$(printf '%s\n' "$out" | grep -c '^\[')"
expect_match "search shows the new label" '^label = Mail again$' "$out"
expect_match "search shows the schema" '^schema = org.example.Mail$' "$out"
expect_match "search shows the attributes" 'attribute.username = alice' "$out"

# Attributes beyond service and username, text that is not ASCII, a secret
# with a line break.
printf 'line one\nline two' | secret-tool store --label='Wörter' uri 'https://example.org/a?b=c' application 'ëditor'
expect "a secret of two lines" "$(printf 'line one\nline two')" "$(secret-tool lookup application 'ëditor')"
expect_match "a label of any text" '^label = Wörter$' "$(secret-tool search uri 'https://example.org/a?b=c' 2>/dev/null)"

# Another item, searched apart from the first.
printf 'other' | secret-tool store --label='Other' service mail username bob
expect "two users of one service" 2 "$(secret-tool search --all service mail 2>/dev/null | grep -c '^\[')"

secret-tool clear service mail username alice
expect "clear answers 0" 0 $?
secret-tool lookup service mail username alice >/dev/null
expect "a cleared item is gone" 1 $?
expect "clear leaves the other" other "$(secret-tool lookup service mail username bob)"

# Lock, then unlock: the collection unlocks from the password source, so
# search --unlock needs no prompt. (secret-tool lock of libsecret 0.20 fails
# in the client itself, against GNOME Keyring as here: the collection is
# locked through the Lock method.)
collection="$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.ReadAlias default |
  sed -E "s/^\(objectpath '([^']*)',\)$/\1/")"
expect_match "the default alias names a collection" '^/org/freedesktop/secrets/collection/[A-Za-z0-9_]+$' "$collection"
expect "Lock answers the locked collection" "([objectpath '$collection'], objectpath '/')" \
  "$(service_call -o /org/freedesktop/secrets -m org.freedesktop.Secret.Service.Lock "['$collection']")"
expect "the collection shows locked" "(<true>,)" \
  "$(service_call -o "$collection" -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)"
out="$(secret-tool search service mail username bob 2>&1)"
expect_match "a locked item is found" '^label = Other$' "$out"
expect "without --unlock its secret is not shown" "" "$(printf '%s\n' "$out" | grep '^secret = other$')"
out="$(secret-tool search --unlock service mail username bob 2>&1)"
expect_match "search --unlock shows the secret" '^secret = other$' "$out"
expect "the collection shows unlocked" "(<false>,)" \
  "$(service_call -o "$collection" -m org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked)"
# A search that finds 1,000 items: libsecret asks for every item's
# properties at once, past the 128 pending replies a bus allows by default,
# so this holds only on a bus with a session bus's limits. The items are
# made over one connection, the calls pipelined.
/usr/bin/python3 - <<'PY'
import jeepney
from jeepney import DBusAddress, new_method_call
from jeepney.io.blocking import open_dbus_connection

BUS = "org.freedesktop.secrets"
c = open_dbus_connection(bus="SESSION")
service = DBusAddress("/org/freedesktop/secrets", BUS, "org.freedesktop.Secret.Service")
session = c.send_and_get_reply(new_method_call(service, "OpenSession", "sv", ("plain", ("s", "")))).body[1]
path = c.send_and_get_reply(new_method_call(service, "ReadAlias", "s", ("default",))).body[0]
collection = DBusAddress(path, BUS, "org.freedesktop.Secret.Collection")
pending, failed = set(), 0
def settle(limit):
    global failed
    while len(pending) > limit:
        message = c.receive()
        serial = message.header.fields.get(jeepney.HeaderFields.reply_serial)
        if serial in pending:
            pending.discard(serial)
            failed += message.header.message_type == jeepney.MessageType.error or message.body[1] != "/"
for i in range(1000):
    properties = {"org.freedesktop.Secret.Item.Label": ("s", f"Many {i}"),
                  "org.freedesktop.Secret.Item.Attributes": ("a{ss}", {"batch": "many", "n": str(i)})}
    serial = next(c.outgoing_serial)
    c.send(new_method_call(collection, "CreateItem", "a{sv}(oayays)b",
                           (properties, (session, b"", f"s{i}".encode(), "text/plain"), False)), serial=serial)
    pending.add(serial)
    settle(64)
settle(0)
raise SystemExit(f"{failed} items not made" if failed else 0)
PY
expect "1,000 items made over one connection" 0 $?
out="$(secret-tool search --all batch many 2>&1)"
expect "secret-tool search --all answers 0 with 1,000 items" 0 $?
expect "it lists all 1,000" 1000 "$(printf '%s\n' "$out" | grep -c '^\[')"
expect "with their secrets" 1000 "$(printf '%s\n' "$out" | grep -c '^secret = s[0-9]*$')"
finish
