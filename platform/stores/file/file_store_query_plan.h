// The query planner of the file store: which SQL finds the items a folded
// query wants, and what binds to its parameters. A pure function of the tags
// asked for (and of which wanted values are empty), so it is tested without a
// database (tests/file_store/file_store_query_plan_test.cpp).
//
// The plan drives the search from the narrowest index it has: the
// (service_index, account_index) index of `items` when both are asked for,
// else the attributes_by_value index on one asked tag (service, then account,
// then the lowest other tag whose wanted value is not empty), else a walk of
// `items` in id order. With named pairs wanted (version 3) and not both of
// service and account, the first pair's index (named_attributes_by_value)
// drives, and each other pair is an EXISTS. Every other record becomes an EXISTS (a value must be
// there) or, for an empty value of a tag other than service and account
// (never written reads as empty), a NOT EXISTS. The SQL text never holds a
// value: values are bound, as the blind indexes of what is wanted.
#pragma once

#include "platform/stores/keychain_store.h"

#include <string>
#include <vector>

namespace kelto::platform::filestore {

struct QueryPlan {
  // What each parameter of `sql` takes, in order.
  enum class Bind {
    Tag,         // the tag, as an integer
    BlindIndex,  // the blind index of the wanted value of the tag
    After,       // the id the search starts after
    Limit,       // how many ids at most
    NamedIndex,  // the blind index of the wanted named pair number `named`
  };
  struct Parameter {
    Bind bind;
    SecKeychainAttrType tag = 0;  // for Tag and BlindIndex
    std::size_t named = 0;        // for NamedIndex
    bool operator==(const Parameter&) const = default;
  };
  std::string sql;  // answers the matching ids in increasing order
  std::vector<Parameter> parameters;
};

// `namedPairs`: how many named (name, value) pairs are wanted besides the tags.
QueryPlan planQuery(const AttributeValues& wanted, std::size_t namedPairs = 0);

}  // namespace kelto::platform::filestore
