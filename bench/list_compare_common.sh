# Sourced by bench/kelto_list_compare.sh and bench/postgresql_list_compare.sh:
# the items both list, so their figures are of the same keychain contents.

# Writes to stdout a kelto export of N items, all of service S (accounts
# user000000, ...), each with a label, a validity flag and dates, ready for
# `kelto import -i`.
list_items_json() {  # N
  python3 - "$1" <<'EOF'
import base64, json, sys
b = lambda s: base64.b64encode(s.encode()).decode()
items = []
for i in range(int(sys.argv[1])):
    account = "user%06d" % i
    items.append({"index": i, "service": "S", "account": account,
                  "attributes": {"svce": b("S"), "acct": b(account), "labl": b("S for %s" % account),
                                 "nega": "AQ==", "cdat": b("20261224153117Z"), "mdat": b("20261224153117Z")},
                  "secretBase64": b("secret %d" % i)})
json.dump({"format": "kelto-export", "version": 1, "keychain": "bench", "withSecrets": True, "items": items},
          sys.stdout)
EOF
}
