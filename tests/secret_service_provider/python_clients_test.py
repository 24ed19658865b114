#!/usr/bin/python3
# Python's Secret Service clients from Debian against kelto-secret-service:
# SecretStorage (its encrypted session, items of any attributes and binary
# secrets, labels and attributes changed, search, delete, several items of
# the same attributes) and keyring (set, get, delete). Changes kelto makes
# and their signals are in headless_test.sh.
import time

from common import expect, finish, skip, skip_if_asked

skip_if_asked()
try:
    import secretstorage
    import keyring
except ImportError as e:
    skip(f"python3-secretstorage or python3-keyring is not installed: {e}")


conn = secretstorage.dbus_init()
collection = secretstorage.get_default_collection(conn)
expect("the default collection is unlocked", False, collection.is_locked())

# SecretStorage opens the dh-ietf1024-sha256-aes128-cbc-pkcs7 session.
binary = bytes(range(256)) * 4
item = collection.create_item("Binary", {"application": "py-test", "uri": "https://example.org"}, binary,
                              content_type="application/octet-stream")
expect("a binary secret comes back whole", binary, item.get_secret())
expect("its content type", "application/octet-stream", item.get_secret_content_type())
expect("its attributes", {"application": "py-test", "uri": "https://example.org"}, item.get_attributes())
expect("its label", "Binary", item.get_label())
expect("found by one attribute", [item.item_path],
       [i.item_path for i in collection.search_items({"application": "py-test"})])
expect("found through the service", [item.item_path],
       [i.item_path for i in secretstorage.search_items(conn, {"uri": "https://example.org"})])

item.set_label("Renamed")
item.set_attributes({"application": "py-test-2"})
expect("a new label", "Renamed", item.get_label())
expect("new attributes replace the old", {"application": "py-test-2"}, item.get_attributes())
expect("the old attributes find nothing", [], list(collection.search_items({"application": "py-test"})))
item.set_secret(b"short")
expect("a new secret", b"short", item.get_secret())
expect("its content type is text again", "text/plain", item.get_secret_content_type())

# Names of the library's own ("kelto:...") a client gives are kept as its own.
own = collection.create_item("Own names", {"kelto:id": "7", "x": "y"}, b"s")
expect("a client's kelto: attribute comes back", {"kelto:id": "7", "x": "y"}, own.get_attributes())
expect("and is searched", [own.item_path], [i.item_path for i in collection.search_items({"kelto:id": "7"})])

# replace=False keeps both; replace=True replaces the one of the same attributes.
a = collection.create_item("Twin", {"twin": "1"}, b"first")
b = collection.create_item("Twin", {"twin": "1"}, b"second")
expect("two items of the same attributes", 2, len(list(collection.search_items({"twin": "1"}))))
c = collection.create_item("Twin", {"twin": "1"}, b"third", replace=True)
expect("replace keeps the count", 2, len(list(collection.search_items({"twin": "1"}))))
expect("replace answers the latest added", b.item_path, c.item_path)
expect("and changed its secret", b"third", b.get_secret())
expect("the first is untouched", b"first", a.get_secret())

# Created and Modified are times of now.
now = int(time.time())
expect("Created is now", True, abs(item.get_created() - now) < 120)
expect("Modified is now", True, abs(item.get_modified() - now) < 120)

for i in (item, own, a, b):
    i.delete()
expect("deleted items are gone", [], list(collection.search_items({"twin": "1"})))
try:
    item.get_secret()
    expect("a deleted item answers an error", "error", "secret")
except secretstorage.exceptions.ItemNotFoundException:
    expect("a deleted item is not found", True, True)
except Exception as e:  # noqa: BLE001
    expect("a deleted item is not found", "ItemNotFoundException", type(e).__name__)

# keyring, through its SecretService backend.
keyring.set_password("py-service", "alice", "pw-1")
expect("keyring get", "pw-1", keyring.get_password("py-service", "alice"))
keyring.set_password("py-service", "alice", "pw-2")
expect("keyring set replaces", "pw-2", keyring.get_password("py-service", "alice"))
keyring.delete_password("py-service", "alice")
expect("keyring delete", None, keyring.get_password("py-service", "alice"))

finish()
