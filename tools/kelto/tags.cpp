#include "tags.h"

#include "failure.h"
#include "text.h"

namespace keltocli {

namespace {

using namespace kelto;

struct TagInfo {
  const char* name;
  SecKeychainAttrType tag;
  const char* meaning;
};

// Every attribute of a generic password; names are kelto's, codes the platform's.
constexpr TagInfo kTags[] = {
    {"service", kSecServiceItemAttr, "what the secret is for, e.g. a host name"},
    {"account", kSecAccountItemAttr, "whose secret it is, e.g. a user name"},
    {"label", kSecLabelItemAttr, "label shown to people"},
    {"comment", kSecCommentItemAttr, "comment"},
    {"description", kSecDescriptionItemAttr, "kind of item, e.g. \"web password\""},
    {"generic", kSecGenericItemAttr, "application-defined bytes"},
    {"creator", kSecCreatorItemAttr, "creator code"},
    {"type", kSecTypeItemAttr, "type code"},
    {"script", kSecScriptCodeItemAttr, "script code"},
    {"invisible", kSecInvisibleItemAttr, "invisible flag"},
    {"negative", kSecNegativeItemAttr, "validity flag byte"},
    {"custom-icon", kSecCustomIconItemAttr, "custom icon flag"},
    {"created", kSecCreationDateItemAttr, "creation date, YYYYMMDDhhmmssZ"},
    {"modified", kSecModDateItemAttr, "modification date, YYYYMMDDhhmmssZ"},
};

}  // namespace

// The most significant byte comes first: 0x61636374 gives 0x61, 0x63, 0x63, 0x74, which is "acct".
std::string tagCode(SecKeychainAttrType tag) {
  std::string code(4, ' ');
  for (int i = 0; i < 4; ++i) code[static_cast<std::size_t>(i)] = static_cast<char>((tag >> (24 - 8 * i)) & 0xFF);
  return code;
}

std::string tagName(SecKeychainAttrType tag) {
  for (const auto& info : kTags)
    if (info.tag == tag) return info.name;
  return tagCode(tag);
}

// Compares exactly, case included, with both spellings of a row: "acct" misses the name "account"
// but equals its code.
std::optional<SecKeychainAttrType> parseTag(std::string_view word) {
  for (const auto& info : kTags)
    if (word == info.name || word == tagCode(info.tag)) return info.tag;
  return std::nullopt;
}

void requireUtf8(std::string_view value, const std::string& what) {
  if (!isUtf8(value)) failUsage(what + " is not valid UTF-8 text: " + inQuotes(value));
}

AttributeValue parseTagValue(std::string_view argument) {
  // Splits at the first '=' only, so "generic=a=b" has the tag "generic" and the value "a=b".
  const auto equals = argument.find('=');
  if (equals == std::string_view::npos)
    failUsage("malformed attribute " + inQuotes(argument) + ": expected TAG=VALUE (the tags are listed in --help)");
  const std::string_view word = argument.substr(0, equals);
  if (word.empty()) failUsage("malformed attribute " + inQuotes(argument) + ": the tag before '=' is missing");
  const auto tag = parseTag(word);
  if (!tag)
    failUsage("unknown attribute tag " + inQuotes(word) + " in " + inQuotes(argument) +
              " (use a name such as account, service, label, or a four-character code such as acct)");
  // With '=' as the last character, substr starts at the very end of the argument and gives an
  // empty value, which is allowed.
  AttributeValue result{*tag, std::string(argument.substr(equals + 1))};
  if (*tag != kSecGenericItemAttr) requireUtf8(result.value, "the value of " + tagName(*tag));
  return result;
}

std::vector<AttributeValue> parseTagValues(const std::vector<std::string>& arguments) {
  std::vector<AttributeValue> values;
  values.reserve(arguments.size());
  for (const auto& argument : arguments) values.push_back(parseTagValue(argument));
  return values;
}

void parseAttributeArguments(const std::vector<std::string>& arguments, std::vector<AttributeValue>* tags,
                             NamedValues* named) {
  for (const auto& argument : arguments) {
    const auto equals = argument.find('=');
    const std::string word = argument.substr(0, equals == std::string::npos ? 0 : equals);
    if (equals == std::string::npos || word.empty() || parseTag(word)) {
      tags->push_back(parseTagValue(argument));
      continue;
    }
    if (word.size() > 255)
      failUsage("the attribute name " + inQuotes(word.substr(0, 40) + "...") + " is longer than 255 bytes");
    requireUtf8(word, "the attribute name " + inQuotes(word));
    NamedValue value{word, argument.substr(equals + 1)};
    requireUtf8(value.value, "the value of " + inQuotes(word));
    for (const auto& given : *named)
      if (given.name == word) failUsage("the attribute " + inQuotes(word) + " is given twice");
    named->push_back(std::move(value));
  }
}

std::string tagsHelp() {
  std::string text = "Tags (a name or its four-character code):\n";
  for (const auto& info : kTags) {
    std::string name = info.name;
    // The longest names have 11 characters, so a width of 13 leaves at least two spaces before the
    // code.
    name.resize(13, ' ');
    text += "  " + name + tagCode(info.tag) + "  " + info.meaning + "\n";
  }
  return text;
}

}  // namespace keltocli
