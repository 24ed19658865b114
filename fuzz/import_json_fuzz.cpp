// Fuzz target: the reader of kelto's export JSON, the outside input of
// `kelto import` (tools/kelto/export_format.cpp).
//
// The input is the file's text. Properties checked:
//  - it is read or refused, never a crash, a hang or another exception;
//  - a refusal is a usage failure (exit 2) with one line of message;
//  - what is read is what an export of it reads as again: the items written
//    back as an export document parse to the same values and secrets.
#include "export_format.h"
#include "failure.h"
#include "tags.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace keltocli;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "import_json_fuzz: %s\n", what.c_str());
  std::abort();
}

std::vector<ExportedItem> parse(std::string_view text) {
  try {
    return parseExport(text, "the input");
  } catch (const Failure& failure) {
    const std::string message = failure.what();
    if (failure.code() != kExitUsage) fail("refused with exit " + std::to_string(failure.code()) + ": " + message);
    if (message.empty() || message.find('\n') != std::string::npos) fail("not one line: [" + message + "]");
    throw;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ExportedItem> items;
  try {
    items = parse(text);
  } catch (const Failure&) {
    return 0;
  } catch (const std::exception& e) {
    fail(std::string("an exception left the reader: ") + e.what());
  }

  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const ExportedItem& item : items) {
    nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
    for (const auto& [tag, value] : item.values) {
      if (value.empty()) fail("an empty value was kept");
      attributes[tagCode(tag)] = encode64(value);
    }
    nlohmann::ordered_json entry = {{"attributes", std::move(attributes)}};
    if (item.hasSecret) entry["secretBase64"] = encode64(item.secret.view());
    array.push_back(std::move(entry));
  }
  const nlohmann::ordered_json document = {{"format", "kelto-export"}, {"version", 1}, {"items", std::move(array)}};
  std::vector<ExportedItem> again;
  try {
    again = parseExport(document.dump(), "the export written back");
  } catch (const Failure& failure) {
    fail(std::string("the items written back are refused: ") + failure.what());
  }
  if (again.size() != items.size()) fail("a different number of items read back");
  for (std::size_t i = 0; i < items.size(); ++i)
    if (again[i].values != items[i].values || again[i].hasSecret != items[i].hasSecret ||
        !again[i].secret.sameAs(items[i].secret))
      fail("item " + std::to_string(i + 1) + " reads back differently");
  return 0;
}
