// Writers of named attributes against readers of one item, through a
// store's own calls (runNamedWritersAgainstReader): each writer sets the
// named attribute "version" and the label to "vN" in one change
// (KeychainStore::setNamedAttributes), the reader takes label, named
// attributes and secret in one copyItem. Header only: the memory and file
// store tests and the PostgreSQL store's use it.
#pragma once

#include "platform/stores/keychain_store.h"
#include "tests/support/one_state_reads.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kelto::testing {

// How the reader reads: the one call, or the two (tags and secret, then the
// named attributes) it replaces, to show what they tear.
enum class NamedReadCalls { One, TagsThenNamed };

// `writer` and `reader` are unlocked stores of one keychain: one store
// object, or two clients of a keychain on a server.
inline NamedWritersAgainstReader runNamedWritersOnStore(platform::KeychainStore& writer,
                                                       platform::KeychainStore& reader, NamedReadCalls calls,
                                                       std::chrono::milliseconds duration) {
  using namespace kelto::platform;
  NamedWritersAgainstReader failed;
  failed.failedReads = 1;
  auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  const std::vector<Attribute> attributes = {{kSecServiceItemAttr, bytes("named")},
                                             {kSecAccountItemAttr, bytes("reads")},
                                             {kSecLabelItemAttr, bytes("v0")}};
  AddOptions options;
  options.named = {{"version", bytes("v0")}};
  const Bytes secret = bytes("s");
  ItemId id = 0;
  if (writer.addItem(attributes, options, secret, &id) != errSecSuccess) return failed;
  const SecKeychainAttrType label[] = {kSecLabelItemAttr};
  auto write = [&](std::uint64_t n) {
    const Bytes version = bytes("v" + std::to_string(n));
    return writer.setNamedAttributes(id, {{"version", version}}, {{kSecLabelItemAttr, version}});
  };
  auto read = [&] {
    NamedRead one;
    std::vector<Bytes> values;
    NamedAttributes named;
    SecureBytes got;
    one.status = calls == NamedReadCalls::One ? reader.copyItem(id, label, &values, &named, &got)
                                              : reader.copyItem(id, label, &values, &got);
    if (one.status == errSecSuccess && calls == NamedReadCalls::TagsThenNamed)
      one.status = reader.copyNamedAttributes(id, &named);
    if (one.status != errSecSuccess) return one;
    if (values.size() != 1 || named.count("version") == 0 || Bytes(got.begin(), got.end()) != secret) {
      one.status = errSecDecode;
      return one;
    }
    one.label.assign(values[0].begin(), values[0].end());
    one.version.assign(named["version"].begin(), named["version"].end());
    return one;
  };
  return runNamedWritersAgainstReader(write, read, 2, duration);
}

}  // namespace kelto::testing
