// The tables of PostgreSQL keychains. One database holds any number of
// keychains; every table's name begins with kelto_ so they can share a
// database (and a schema) with anything else.
//
//   kelto_schema      one row (id = 1): the version of these tables, 4;
//                     versions 2 and 3 are moved to 4 by the first client, in one
//                     transaction under the advisory lock. A higher one is a
//                     newer layout and is refused (errSecUnimplemented),
//                     never misread; version 1 (never released: its headers
//                     had no key commitment) is refused as errSecInvalidKeychain.
//   kelto_keychains   one row per keychain
//     id              bigserial
//     name            text, UNIQUE: the KEYCHAIN of postgresql:KEYCHAIN@...
//     header          bytea: the keychain's header as the client seals and
//                     encodes it (costs, salt, wrapped data key, checks); the
//                     server cannot open it (postgresql_store.h maps it)
//     generation      bigint, 1 at creation, one more at every password
//                     change: a client whose keys are of an older generation
//                     seals nothing more and must unlock again
//     change_count    bigint, one more at every change (the change stamp)
//     item_set        bytea: the set of items, sealed (the XOR of one entry
//                     per item over its id and B, or M for mac_version 2;
//                     sealed_keychain.h); null for a keychain made before
//                     version 4 until its next unlock
//   kelto_items       one row per item
//     id              bigserial: increasing in add order, never reused (a
//                     sequence never hands out a number twice)
//     keychain        references kelto_keychains, ON DELETE CASCADE
//     service_index   bytea: blind index of 'svce'  } INDEX (keychain, service_index,
//     account_index   bytea: blind index of 'acct'  } account_index); the pair rule is
//                     the store's, under the keychain row's lock;
//                     INDEX (keychain, service_index, id), kelto_items_service:
//                     a service's listing, a page a range of it in id order
//                     (added to version 4 tables that lack it; the version stays)
//     secret          bytea: the sealed secret
//     attribute_mac   bytea: the item's attribute authenticator: M (tag rows)
//                     when mac_version is 2 (an item not written since version
//                     3 of these tables; it has no named rows), else M3
//     mac_version     integer: 2 or 3, as above
//     item_mac        bytea: B, the secret bound to attribute_mac (mac_version 3)
//     shares_pair     boolean: added with allowSameServiceAndAccount
//   kelto_attributes  one row per attribute value
//     item            references kelto_items, ON DELETE CASCADE
//     tag             integer: the four-character code
//     value_index     bytea: blind index of the value; INDEX (tag, value_index)
//     value           bytea: the sealed value
//     PRIMARY KEY (item, tag)
//   kelto_named_attributes  one row per named attribute
//     item            references kelto_items, ON DELETE CASCADE
//     name_index      bytea: blind index of the name; PRIMARY KEY (item, name_index)
//     value_index     bytea: blind index of (name, value); INDEX (value_index, item)
//     name, value     bytea: sealed (N)
//
// The server holds only the header, sealed values and blind indexes: no
// secret, no attribute value and no key.
#pragma once

#include "platform/stores/postgresql/postgresql_connection.h"

#include <cstdint>

namespace kelto::platform::postgresql {

inline constexpr std::int32_t kSchemaVersion = 4;

// SQL of two booleans about kelto_items_service, the index a service's
// listing pages are read through (no part of the layout: a version 4 build
// neither needs nor minds it): whether it is there, and whether this role
// may add it (it owns kelto_items; another does without it, at some cost to
// its listings). The catalog is read by plain queries.
#define KELTO_POSTGRESQL_SERVICE_ORDER_PRESENT                                                        \
  "EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace" \
  " WHERE n.nspname = current_schema() AND c.relname = 'kelto_items_service')"
#define KELTO_POSTGRESQL_SERVICE_ORDER_ADDABLE                                                        \
  "COALESCE((SELECT pg_catalog.pg_has_role(c.relowner, 'USAGE') FROM pg_catalog.pg_class c"          \
  " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"                                        \
  " WHERE n.nspname = current_schema() AND c.relname = 'kelto_items'), false)"

// What an open reads of the tables in one statement: the version, and
// whether ensureSchema has work to do on them (tables of version 2 or 3 to
// move, or the index to add).
inline constexpr const char* kTablesStateQuery =
    "SELECT version, version IN (2, 3) OR (NOT " KELTO_POSTGRESQL_SERVICE_ORDER_PRESENT
    " AND " KELTO_POSTGRESQL_SERVICE_ORDER_ADDABLE ") FROM kelto_schema WHERE id = 1";

// Creates the tables when they are absent, or moves them from version 2 or 3, in
// one transaction, serialized against other clients doing the same by a
// transaction-scoped advisory lock; does nothing when they are there at this
// version. errSecUnimplemented for
// a newer version, errSecInvalidKeychain for a kelto_schema row that is not a
// version, else what the connection answers.
OSStatus ensureSchema(Connection& connection);

}  // namespace kelto::platform::postgresql
