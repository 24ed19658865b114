/*
 * Turns the text of an import into a list of items held in memory, and supplies the Base64
 * conversions that go with it. The text first passes through a strict JSON parse, then the header
 * fields are checked, then each entry is decoded attribute by attribute. The first problem met
 * throws, so a caller gets either the complete list or nothing. Decoding leans on encoding: a
 * value is accepted only if encoding its bytes again gives the same text.
 */
#include "export_format.h"

#include "failure.h"
#include "output.h"
#include "tags.h"
#include "text.h"

#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string.h>  // explicit_bzero

namespace keltocli {

namespace {

using Json = nlohmann::ordered_json;

// A key as messages show it: printable, and cut when long.
std::string shownKey(const std::string& key) {
  constexpr std::size_t kLongest = 64;
  // A key of 64 bytes is shown whole; one of 65 is cut to 64, with the dots outside the quotes.
  return key.size() <= kLongest ? inQuotes(key) : inQuotes(key.substr(0, kLongest)) + "...";
}

// Parses JSON, refusing depth beyond kExportMaxDepth and repeated keys as the
// parser meets them: the callback sees every container open and every key
// before the value is built. Throws a usage Failure through `bad`.
Json parseStrict(std::string_view text, const std::function<void(const std::string&)>& bad) {
  // One set of keys for each object still open, innermost last. Arrays push nothing, so at a key
  // event the last set belongs to the object holding that key, and the same key in two sibling
  // objects is no repeat.
  std::vector<std::set<std::string>> keysOfOpenObjects;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // `depth` counts the containers around this one.
        if (depth >= kExportMaxDepth)
          bad("arrays and objects are nested deeper than " + std::to_string(kExportMaxDepth) + " levels");
        // The outermost container arrives with depth 0, so 64 nested levels pass and the 65th is
        // refused.
        if (event == Json::parse_event_t::object_start) keysOfOpenObjects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keysOfOpenObjects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keysOfOpenObjects.back().insert(parsed.get_ref<const std::string&>()).second)
          bad("the key " + shownKey(parsed.get_ref<const std::string&>()) + " appears twice in one object");
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value silently; refusals go through `bad`,
    // which throws.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, tested next, instead of a parser
  // exception; what `bad` throws still passes through.
  Json document = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (document.is_discarded()) bad("it is not JSON");
  return document;
}

}  // namespace

std::string encode64(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto text = KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines({data, bytes.size()}, false);
  if (!text) throw Failure(kExitFailure, "cannot encode a value as Base64");
  return *text;
}

// Compares a fresh encoding with the input, so stray bits are caught too: "QQ==" is the byte 'A',
// while "QR==" can never come back from the encoder and gives false. `bytes` is overwritten even
// then.
bool decode64(const std::string& text, std::string* bytes) {
  std::vector<std::uint8_t> raw = KeltoUtilitiesBase64::keltoUtilities_decodeBase64WithNewlines(text, false);
  bytes->assign(raw.begin(), raw.end());
  if (!raw.empty()) explicit_bzero(raw.data(), raw.size());
  std::string again = encode64(*bytes);
  const bool same = again == text;
  wipeString(again);
  return same;
}

std::vector<ExportedItem> parseExport(std::string_view text, const std::string& name) {
  // Always throws, so the code after each check may rely on what was checked.
  auto bad = [&](const std::string& why) { failUsage("import: " + name + " is not a kelto export: " + why); };
  Json document = parseStrict(text, bad);
  // The document holds the secrets: its strings are wiped on every way out.
  struct Wipe {
    // Declared after `document`, hence destroyed before it, while the strings still exist.
    Json& json;
    ~Wipe() { wipeJsonStrings(json); }
  } wipe{document};

  // Looked up, not read with a default: value() throws on a "format" that
  // is not a string.
  const auto format = document.is_object() ? document.find("format") : document.end();
  if (format == document.end() || !format->is_string() || *format != "kelto-export")
    bad("no \"format\": \"kelto-export\"");
  // The integer test also refuses 1.0, which would compare equal to 1.
  if (!document.contains("version") || !document["version"].is_number_integer() || document["version"] != 1)
    bad("only version 1 is understood");
  if (!document.contains("items") || !document["items"].is_array()) bad("no \"items\" array");

  std::vector<ExportedItem> items;
  const Json& entries = document["items"];
  items.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& entry = entries[i];
    const std::string at = "item " + std::to_string(i + 1);
    if (!entry.is_object() || !entry.contains("attributes") || !entry["attributes"].is_object())
      bad(at + " has no \"attributes\" object");
    ExportedItem item;
    for (const auto& [code, value] : entry["attributes"].items()) {
      auto tag = parseTag(code);
      if (!tag || code.size() != 4 || !value.is_string()) bad(at + ": attribute " + shownKey(code) + " is not a tag");
      std::string bytes;
      if (!decode64(value.get_ref<const std::string&>(), &bytes)) bad(at + ": the value of " + code + " is not Base64");
      // An empty value is treated like an absent attribute; named attributes below keep theirs.
      if (!bytes.empty()) item.values[*tag] = std::move(bytes);
    }
    if (entry.contains("namedAttributes")) {
      if (!entry["namedAttributes"].is_object()) bad(at + ": \"namedAttributes\" is not an object");
      for (const auto& [name, value] : entry["namedAttributes"].items()) {
        if (name.empty() || name.size() > 255 || !isUtf8(name) || !value.is_string())
          bad(at + ": named attribute " + shownKey(name) + " is not a name and a Base64 value");
        std::string bytes;
        if (!decode64(value.get_ref<const std::string&>(), &bytes))
          bad(at + ": the value of named attribute " + shownKey(name) + " is not Base64");
        item.named.push_back({name, std::move(bytes)});
      }
    }
    if (entry.contains("secretBase64")) {
      if (!entry["secretBase64"].is_string()) bad(at + ": \"secretBase64\" is not text");
      std::string secret;
      if (!decode64(entry["secretBase64"].get_ref<const std::string&>(), &secret)) bad(at + ": the secret is not Base64");
      item.secret.append(secret.data(), secret.size());
      wipeString(secret);
      // Set whenever the key is present, so an empty secret stays distinct from none.
      item.hasSecret = true;
    }
    items.push_back(std::move(item));
  }
  // The items own decoded copies, so wiping the document on return leaves them intact.
  return items;
}

}  // namespace keltocli
