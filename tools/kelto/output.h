// What kelto prints: an item's attributes as text, a table of items, JSON,
// and writing to standard output with its errors reported.
#pragma once

#include "tags.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltocli {

// The attributes and dates of one item, read once for display.
struct ItemFields {
  std::string service;
  std::string account;
  std::string label;
  std::string comment;
  std::string description;
  std::string generic;  // bytes, not necessarily text
  std::optional<bool> valid;  // the validity flag; nothing when the item has none
  std::optional<std::chrono::sys_seconds> created;
  std::optional<std::chrono::sys_seconds> modified;
  NamedValues named;  // named attributes, in name order
};

// {"service": ..., "account": ..., "label": ..., "comment": ...,
//  "description": ..., "generic": ..., "valid": true, "created": ISO date or
//  null, "modified": ..., "attributes": {name: value, ...} (only when the item
//  has named attributes)}; bytes that are not UTF-8 go as "<key>Base64".
nlohmann::ordered_json itemJson(const ItemFields& fields);
// Sets object[key] to the bytes as text, or object[key + "Base64"] when they
// are not UTF-8.
void addBytes(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes);
// Indented JSON and a line feed.
std::string dumpJson(const nlohmann::ordered_json& value);
// Overwrites every string inside the value (it held a secret).
void wipeJsonStrings(nlohmann::ordered_json& value);

// "name: value" lines, every value made printable.
std::string itemText(const ItemFields& fields, const std::string& location);
// An aligned table: SERVICE ACCOUNT LABEL VALID MODIFIED; nothing for no items.
// Cut to `columns` terminal columns when not 0.
std::string itemTable(const std::vector<ItemFields>& items, std::size_t columns);
// The terminal's width when standard output is a terminal (COLUMNS, else
// the terminal's own size), else 0.
std::size_t terminalColumns();

// Writes to standard output; a Failure when it cannot be written.
void writeOut(std::string_view text);

}  // namespace keltocli
