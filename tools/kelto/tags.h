// Attribute tags on the command line: names (account, service, label, ...) or
// the four-character codes of the generic-password attributes, and the
// TAG=VALUE arguments of list, most-recent, add and set.
//
// Everything is checked here, before any keychain is touched, so a malformed
// argument never leaves a half-made change behind.
#pragma once

#include <KeltoUtilities/KeychainServices.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltocli {

// One attribute value: a tag and the bytes to store or match.
struct AttributeValue {
  kelto::SecKeychainAttrType tag;
  std::string value;
};

// An attribute named by text beside the tags (what Secret Service clients
// store: "xdg:schema", "application", ...): name and value bytes.
struct NamedValue {
  std::string name;
  std::string value;
};
using NamedValues = std::vector<NamedValue>;  // in name order when read from an item

// Splits NAME=VALUE arguments: a word before '=' that names a tag gives a tag
// value; any other word is a named attribute (1 to 255 bytes of UTF-8). A
// usage failure for a malformed argument or a name given twice.
void parseAttributeArguments(const std::vector<std::string>& arguments, std::vector<AttributeValue>* tags,
                             NamedValues* named);

// The tag a name or four-character code stands for; nothing for any other word.
std::optional<kelto::SecKeychainAttrType> parseTag(std::string_view word);
// "acct" for kSecAccountItemAttr.
std::string tagCode(kelto::SecKeychainAttrType tag);
// The name kelto uses for a tag ("account"), or its code when it has none.
std::string tagName(kelto::SecKeychainAttrType tag);

// Parses TAG=VALUE (the value may be empty and may hold '='). Throws a usage
// Failure naming the argument when there is no '=', no tag, an unknown tag, or
// a text value that is not UTF-8 (the generic attribute takes any bytes).
AttributeValue parseTagValue(std::string_view argument);
std::vector<AttributeValue> parseTagValues(const std::vector<std::string>& arguments);

// Throws a usage Failure when a text argument (named `what`) is not UTF-8.
void requireUtf8(std::string_view value, const std::string& what);

// The table of tag names and codes, for --help.
std::string tagsHelp();

}  // namespace keltocli
