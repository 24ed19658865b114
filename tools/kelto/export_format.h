// kelto's export JSON, version 1: what `kelto export` writes and the reader
// of what `kelto import` is given, which is outside input.
//
// The reader checks the whole document before anything is written: JSON
// nested deeper than kExportMaxDepth is refused as soon as the parser meets
// it (so memory stays bounded by the input's size), and so is a key that an
// object repeats (a second "items", an attribute given twice), since a JSON
// reader would otherwise silently keep one of them.
#pragma once

#include "tags.h"

#include "secret_input.h"

#include <KeltoUtilities/KeychainServices.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace keltocli {

// Arrays and objects nested in one another, at most; an export needs 4.
inline constexpr int kExportMaxDepth = 64;

// One item of an export.
struct ExportedItem {
  std::map<kelto::SecKeychainAttrType, std::string> values;  // only non-empty values
  SecretBuffer secret;
  bool hasSecret = false;  // the export has its secret ("secretBase64")
  NamedValues named;       // "namedAttributes": name -> Base64 value
};

// The items of an export document, in its order. Throws a usage Failure
// (exit 2), "import: NAME is not a kelto export: WHY", for anything else:
// text that is not JSON, too deep, a repeated key, another format or
// version, an attribute that is not a tag, a value that is not canonical
// single-line Base64. `name` names the input in the message.
std::vector<ExportedItem> parseExport(std::string_view text, const std::string& name);

// Single-line Base64 of bytes, as exports write values.
std::string encode64(std::string_view bytes);
// Decodes single-line Base64; false unless `text` is the canonical form of
// the bytes (what encode64 writes).
bool decode64(const std::string& text, std::string* bytes);

}  // namespace keltocli
