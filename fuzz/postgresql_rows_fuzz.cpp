// Fuzz target: what the PostgreSQL store makes of the rows a server hands it.
//
// The first byte picks the part:
//  0  the rest is a keychain header (kelto_keychains.header): decodeHeader
//     accepts it only when it encodes back to the same bytes, and a header
//     it accepts with the cheapest costs opens with a password as any other
//     (never a crash, never a key that fails its commitment);
//  1  the rest is a program of edits to a known item's rows (its indexes,
//     authenticator, secret and attribute rows, as the columns hold them):
//     each step is an operation byte and its operands (set a column to bytes
//     of the input, flip a byte, cut a blob, drop or duplicate a row, change
//     a tag, copy another item's value). readItem answers errSecDecode, or
//     exactly the item's own values and secret, never anything else;
//  2  the rest is an item's attribute rows as a listing's statement hands
//     them over (one byte string): parseAttributeRows accepts it only when
//     it encodes back to the same bytes, and the known item read with the
//     rows it gives answers errSecDecode or exactly its own values.
#include "platform/stores/postgresql/postgresql_item_rows.h"

#include "tests/support/cheap_kdf.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace pg = kelto::platform::postgresql;
using kelto::platform::postgresql::Bytes;
using kelto::platform::SecureBytes;
using namespace kelto;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "postgresql_rows_fuzz: %s\n", what);
  std::abort();
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kName = "fuzz", kPassword = "fuzz-password";
constexpr std::int64_t kItem = 1, kOtherItem = 2;

// The known keychain: its keys and two items' rows as the store writes them.
struct Known {
  Bytes header;
  std::unique_ptr<pg::ItemKeys> keys;
  pg::StoredItem item, other;
  std::map<kelto::SecKeychainAttrType, Bytes> values;
  Bytes secret;
};

pg::StoredItem sealItem(pg::ItemKeys& keys, std::int64_t id, const std::map<kelto::SecKeychainAttrType, Bytes>& values,
                        const Bytes& secret) {
  pg::StoredItem item;
  std::vector<pg::AttributeRow> rows;
  for (const auto& [tag, value] : values) {
    pg::StoredAttribute a;
    a.tag = static_cast<std::int32_t>(tag);
    pg::BlindIndex index;
    if (!keys.blindIndex(tag, value, &index) || !keys.sealAttribute(id, tag, value, &a.value)) fail("setup");
    a.valueIndex.assign(index.begin(), index.end());
    if (tag == kelto::kSecServiceItemAttr) item.serviceIndex = a.valueIndex;
    if (tag == kelto::kSecAccountItemAttr) item.accountIndex = a.valueIndex;
    item.attributes.push_back(std::move(a));
  }
  for (const auto& a : item.attributes) rows.push_back({static_cast<std::uint32_t>(a.tag), a.value});
  pg::Digest mac;
  Bytes sealedSecret;
  if (!keys.attributeSet(id, rows, &mac) || !keys.sealSecret(id, item.serviceIndex, item.accountIndex, secret, &sealedSecret))
    fail("setup");
  item.attributeMac.assign(mac.begin(), mac.end());
  item.secret = sealedSecret;
  return item;
}

const Known& known() {
  static const Known* k = [] {
    auto* made = new Known;
    Bytes& header = made->header;
    const pg::KdfParameters kdf{kelto::testing::kCheapKdfMemoryKiB, kelto::testing::kCheapKdfIterations,
                                kelto::testing::kCheapKdfParallelism};
    if (pg::createHeader(kName, bytesOf(kPassword), kdf, &header, &made->keys) != errSecSuccess) fail("setup");
    auto b = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    made->values = {{kelto::kSecServiceItemAttr, b("service")},
                    {kelto::kSecAccountItemAttr, b("account")},
                    {kelto::kSecLabelItemAttr, b("label")}};
    made->secret = b("the secret");
    made->item = sealItem(*made->keys, kItem, made->values, made->secret);
    made->other = sealItem(*made->keys, kOtherItem,
                           {{kelto::kSecServiceItemAttr, b("service")},
                            {kelto::kSecAccountItemAttr, b("other")},
                            {kelto::kSecLabelItemAttr, b("other label")}},
                           b("other secret"));
    return made;
  }();
  return *k;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes() {
    const std::size_t n = std::min<std::size_t>(byte(), size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

void header(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  kelto::platform::sealed::Header h;
  bool bound = false;
  if (pg::decodeHeader(bytes, &h, &bound) != errSecSuccess) return;
  const Bytes again = pg::encodeHeader(h, bound);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    fail("a header it accepts does not encode back to the same bytes");
  // Only the cheapest costs are derived here: a fuzzed header may ask for a GiB.
  if (h.kdf.memoryKiB > 64 || h.kdf.iterations > 2 || h.kdf.parallelism > 2) return;
  std::unique_ptr<pg::ItemKeys> keys;
  if (pg::openKeys(bytes, kName, bytesOf(kPassword), &keys) == errSecSuccess) {
    if (!keys) fail("a header opened without keys");
    std::unique_ptr<pg::ItemKeys> again2;
    if (pg::keysFromDataKey(bytes, keys->dataKey(), &again2) != errSecSuccess)
      fail("the key a header opened to fails its own commitment");
  }
}

Bytes* column(pg::StoredItem& item, std::uint8_t which) {
  switch (which % 4) {
    case 0: return &item.serviceIndex;
    case 1: return &item.accountIndex;
    case 2: return &item.attributeMac;
    default:
      if (!item.secret) item.secret.emplace();
      return &*item.secret;
  }
}

void rows(const std::uint8_t* data, std::size_t size) {
  const Known& k = known();
  pg::StoredItem item = k.item;
  Input in(data, size);
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    const std::uint8_t which = in.byte();
    pg::StoredAttribute* row = item.attributes.empty() ? nullptr : &item.attributes[which % item.attributes.size()];
    switch (op % 10) {
      case 0: *column(item, which) = in.bytes(); break;
      case 1: {
        Bytes* c = column(item, which);
        if (!c->empty()) (*c)[in.byte() % c->size()] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
        break;
      }
      case 2: {
        Bytes* c = column(item, which);
        c->resize(c->empty() ? 0 : in.byte() % c->size());
        break;
      }
      case 3:
        if (row) item.attributes.erase(item.attributes.begin() + (row - item.attributes.data()));
        break;
      case 4:
        if (row) item.attributes.push_back(*row);
        break;
      case 5:
        if (row) row->tag = static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte())) * 0x1000000 + in.byte();
        break;
      case 6:
        if (row) row->value = in.bytes();
        break;
      case 7:
        if (row) row->valueIndex = in.bytes();
        break;
      case 8:
        if (row) row->value = k.other.attributes[which % k.other.attributes.size()].value;
        break;
      default:
        if (which % 2 == 0) item.secret = k.other.secret;
        else item.attributeMac = k.other.attributeMac;
        break;
    }
  }
  const kelto::SecKeychainAttrType tags[] = {kelto::kSecServiceItemAttr, kelto::kSecAccountItemAttr,
                                             kelto::kSecLabelItemAttr, kelto::kSecCommentItemAttr};
  std::vector<Bytes> values;
  SecureBytes secret;
  const OSStatus status = pg::readItem(*k.keys, kItem, item, tags, &values, &secret);
  if (status == errSecDecode) {
    if (!values.empty() || !secret.empty()) fail("a refused item left values behind");
    return;
  }
  if (status != errSecSuccess) fail("a read answered other than success or errSecDecode");
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    auto it = k.values.find(tags[i]);
    if (values.at(i) != (it == k.values.end() ? Bytes{} : it->second)) fail("a value read is not the item's own");
  }
  if (Bytes(secret.begin(), secret.end()) != k.secret) fail("the secret read is not the item's own");
}

// The listing statement's form of attribute rows (postgresql_store_search.cpp).
Bytes encodeAttributeRows(const std::vector<pg::StoredAttribute>& rows) {
  Bytes out;
  auto word = [&](std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  };
  for (const auto& row : rows) {
    word(static_cast<std::uint32_t>(row.tag));
    word(static_cast<std::uint32_t>(row.valueIndex.size()));
    out.insert(out.end(), row.valueIndex.begin(), row.valueIndex.end());
    word(static_cast<std::uint32_t>(row.value.size()));
    out.insert(out.end(), row.value.begin(), row.value.end());
  }
  return out;
}

void page(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Known& k = known();
  pg::StoredItem item = k.item;
  if (!pg::parseAttributeRows(bytes, &item.attributes)) return;
  const Bytes again = encodeAttributeRows(item.attributes);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
    fail("attribute rows it accepts do not encode back to the same bytes");
  const kelto::SecKeychainAttrType tags[] = {kelto::kSecServiceItemAttr, kelto::kSecAccountItemAttr,
                                             kelto::kSecLabelItemAttr, kelto::kSecCommentItemAttr};
  std::vector<Bytes> values;
  const OSStatus status = pg::readItem(*k.keys, kItem, item, tags, &values, nullptr);
  if (status == errSecDecode) {
    if (!values.empty()) fail("a refused item left values behind");
    return;
  }
  if (status != errSecSuccess) fail("a read answered other than success or errSecDecode");
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    auto it = k.values.find(tags[i]);
    if (values.at(i) != (it == k.values.end() ? Bytes{} : it->second)) fail("a value read is not the item's own");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // KELTO_FUZZ_WRITE_PRISTINE=PATH writes the known header as an input (to seed the corpus).
  if (const char* out = std::getenv("KELTO_FUZZ_WRITE_PRISTINE"); out != nullptr && *out != '\0') {
    std::ofstream file(out, std::ios::binary);
    file.put('\0');
    file.write(reinterpret_cast<const char*>(known().header.data()), static_cast<std::streamsize>(known().header.size()));
  }
  // KELTO_FUZZ_WRITE_PAGE=PATH writes the known item's attribute rows as a listing reads them.
  if (const char* out = std::getenv("KELTO_FUZZ_WRITE_PAGE"); out != nullptr && *out != '\0') {
    std::ofstream file(out, std::ios::binary);
    file.put('\2');
    const Bytes rows = encodeAttributeRows(known().item.attributes);
    file.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size()));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: header(data + 1, size - 1); break;
    case 1: rows(data + 1, size - 1); break;
    default: page(data + 1, size - 1); break;
  }
  return 0;
}
