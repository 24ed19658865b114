/*
 * Turns the fields of an item into JSON, "name: value" lines or a row of a table, and writes
 * finished text to standard output. The formatting functions only build values and strings;
 * writeOut() alone writes. Bytes that may not be text take two paths: addBytes() encodes them for
 * JSON, while genericText() shows just their count to a reader. terminalColumns() supplies a width
 * that itemTable() can cut to, with 0 meaning no cut in both.
 */
#include "output.h"

#include "failure.h"
#include "secret_input.h"
#include "text.h"

#include <KeltoUtilities/KeltoUtilitiesBase64.h>

#include <cerrno>
#include <cstdlib>
#include <sys/ioctl.h>
#include <cstring>
#include <unistd.h>

namespace keltocli {

// The key tells a reader which form the value has, so only one of the two is set per call: under
// "generic", the bytes ff 00 are stored as "genericBase64": "/wA=".
void addBytes(nlohmann::ordered_json& object, const std::string& key, std::string_view bytes) {
  if (isUtf8(bytes)) {
    object[key] = std::string(bytes);
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto encoded = KeltoUtilitiesBase64::keltoUtilities_encodeBase64WithNewlines({data, bytes.size()}, false);
  if (!encoded) throw Failure(kExitFailure, "cannot encode the value of " + key + " as Base64");
  object[key + "Base64"] = std::move(*encoded);
}

nlohmann::ordered_json itemJson(const ItemFields& fields) {
  nlohmann::ordered_json object = {
      {"service", fields.service},         {"account", fields.account}, {"label", fields.label},
      {"comment", fields.comment},         {"description", fields.description},
  };
  addBytes(object, "generic", fields.generic);
  // A missing flag or date becomes null rather than being left out, so these keys are present for
  // every item; only "attributes" is optional.
  object["valid"] = fields.valid ? nlohmann::ordered_json(*fields.valid) : nlohmann::ordered_json(nullptr);
  object["created"] = fields.created ? nlohmann::ordered_json(isoDate(*fields.created)) : nlohmann::ordered_json(nullptr);
  object["modified"] = fields.modified ? nlohmann::ordered_json(isoDate(*fields.modified)) : nlohmann::ordered_json(nullptr);
  if (!fields.named.empty()) {
    nlohmann::ordered_json named = nlohmann::ordered_json::object();
    for (const auto& n : fields.named) addBytes(named, n.name, n.value);
    object["attributes"] = std::move(named);
  }
  return object;
}

std::string dumpJson(const nlohmann::ordered_json& value) {
  // Attribute texts are checked UTF-8, so replacing never happens; it keeps a
  // stray byte from ending the command with an exception.
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void wipeJsonStrings(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    // get_ref gives the string stored in the value itself; a copy taken with get would be wiped
    // while the original stayed in memory. Arrays and objects are walked by reference for the same
    // reason, and object keys are not touched.
    wipeString(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& element : value) wipeJsonStrings(element);
  }
}

namespace {
// Three states: "-" means the item has no flag, which differs from a flag that says "no".
std::string validText(const std::optional<bool>& valid) { return !valid ? "-" : *valid ? "yes" : "no"; }

std::string genericText(const std::string& bytes) {
  if (isUtf8(bytes)) return printable(bytes);
  return "(" + std::to_string(bytes.size()) + " bytes, not text)";
}
}  // namespace

std::string itemText(const ItemFields& fields, const std::string& location) {
  const std::pair<const char*, std::string> lines[] = {
      {"keychain", printable(location)},
      {"service", printable(fields.service)},
      {"account", printable(fields.account)},
      {"label", printable(fields.label)},
      {"comment", printable(fields.comment)},
      {"description", printable(fields.description)},
      {"generic", genericText(fields.generic)},
      {"valid", validText(fields.valid)},
      {"created", displayDate(fields.created)},
      {"modified", displayDate(fields.modified)},
  };
  std::string text;
  for (const auto& [name, value] : lines) {
    std::string key = std::string(name) + ":";
    // Values start at column 14: "description:", the longest name, has 12 characters and gets one
    // blank, "label:" gets seven. The "attribute:" prefix further down is padded to the same 13 by
    // hand, so a change here has to be made there too.
    key.resize(13, ' ');
    text += key + value;
    // No trailing blanks for empty values.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text += "\n";
  }
  // Named attributes, one a line, after the tags.
  for (const auto& n : fields.named) text += "attribute:   " + printable(n.name) + "=" + genericText(n.value) + "\n";
  return text;
}

std::size_t terminalColumns() {
  if (isatty(STDOUT_FILENO) != 1) return 0;
  if (const char* text = std::getenv("COLUMNS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // COLUMNS counts only if the whole text is a number from 1 to 99999; "80x", "0" or a value out
    // of range falls through to the terminal's own size.
    if (*end == '\0' && value > 0 && value < 100000) return value;
  }
  struct winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

std::string itemTable(const std::vector<ItemFields>& items, std::size_t columns) {
  if (items.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"SERVICE", "ACCOUNT", "LABEL", "VALID", "MODIFIED"});
  for (const auto& f : items)
    rows.push_back({printable(f.service), printable(f.account), printable(f.label), validText(f.valid),
                    displayDate(f.modified)});
  // Each cell's width is measured once, for its column and its padding.
  std::vector<std::vector<std::size_t>> cellWidths;
  cellWidths.reserve(rows.size());
  // Sized from the heading row, so every row must have as many cells as the headings.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    auto& measured = cellWidths.emplace_back();
    for (std::size_t c = 0; c < row.size(); ++c) {
      measured.push_back(displayWidth(row[c]));
      widths[c] = std::max(widths[c], measured.back());
    }
  }
  std::string text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Pads by displayWidth's measure, not by bytes, with two blanks between columns: in a column
      // 7 wide, a cell of width 4 gets 7 - 4 + 2 = 5 blanks. The last column gets none.
      if (c + 1 < row.size()) line.append(widths[c] - cellWidths[r][c] + 2, ' ');
    }
    if (columns != 0) line = cutToWidth(line, columns);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

void writeOut(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, as with a pipe; the loop drops what was taken and goes
    // on with the rest. A signal that interrupts it before any byte is written just means another
    // try.
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(kExitFailure, std::string("cannot write to standard output: ") + std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace keltocli
