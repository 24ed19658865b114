// How keychain values are written into Secret Service items: no service needed.
#include "platform/stores/secret_service/secret_service_store_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace kelto;
using namespace kelto::platform::secret_service;
using kelto::platform::Bytes;
using kelto::platform::ItemId;
using kelto::platform::NamedAttributes;

namespace {
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(SecretServiceCodec, TextIsStoredAsItIsAndEverythingElseUnambiguously) {
  struct Case {
    std::string value;
    bool plain;  // stored as it is
  } cases[] = {
      {"", true},
      {"alice@example.org", true},
      {"Grüße, 日本, 🔑", true},
      {"kelto:b64", true},                         // not the whole prefix
      {"kelto:b64:QQ==", false},                   // looks like our form: encoded too
      {std::string("a\0b", 3), false},             // zero byte: not a D-Bus string
      {"\xA5\xFF", false},                         // not UTF-8
      {"\xC0\xAF", false},                         // overlong '/'
      {"\xED\xA0\x80", false},                     // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", false},                 // above U+10FFFF
      {"\xE2\x82", false},                         // cut off
      {"\x80", false},                             // stray continuation byte
      {"\xF0\x9F\x94\x91", true},                  // U+1F511 in four bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    const Bytes value = bytesOf(c.value);
    const std::string stored = encodeValue(value);
    EXPECT_EQ(stored == c.value, c.plain);
    EXPECT_EQ(isDbusString(bytesOf(stored)), true);
    EXPECT_EQ(decodeValue(stored), value);
  }
  // A value another client wrote that only resembles our form is read as text.
  EXPECT_EQ(decodeValue("kelto:b64:not base64!"), bytesOf("kelto:b64:not base64!"));
  EXPECT_EQ(decodeValue("kelto:b64:QR=="), bytesOf("kelto:b64:QR=="));  // stray bits after the end
  EXPECT_EQ(decodeValue("kelto:b64:QQ=="), bytesOf("A"));
}

TEST(SecretServiceCodec, AttributeNames) {
  EXPECT_EQ(attributeNameOf(kSecServiceItemAttr), "service");
  EXPECT_EQ(attributeNameOf(kSecAccountItemAttr), "username");
  EXPECT_EQ(attributeNameOf(kSecCommentItemAttr), "kelto:icmt");
  EXPECT_EQ(attributeNameOf(kSecGenericItemAttr), "kelto:gena");
  EXPECT_EQ(attributeNameOf(kSecNegativeItemAttr), "kelto:nega");
  EXPECT_EQ(attributeNameOf(kSecLabelItemAttr), std::nullopt);
  EXPECT_EQ(attributeNameOf(kSecCreationDateItemAttr), std::nullopt);
  EXPECT_EQ(attributeNameOf(kSecModDateItemAttr), std::nullopt);
}

// What another client sees of each named attribute, and what kelto reads of
// each attribute another client wrote.
TEST(SecretServiceCodec, NamedAttributesAndTheAttributesThatHoldThem) {
  struct Case {
    std::string named;
    std::string attribute;
  } both[] = {
      {"uri", "uri"},
      {"xdg:schema", "xdg:schema"},
      {"kelto:attr:kelto:tag", "kelto:tag"},  // a client's own "kelto:" name, as the provider keeps it
      {"service", "kelto:named:service"},
      {"username", "kelto:named:username"},
      {"kelto:content-type", "kelto:named:kelto:content-type"},
      {"kelto:attr:kelto:id", "kelto:named:kelto:attr:kelto:id"},  // would be the store's own
      {"kelto:attr:kelto:named:x", "kelto:named:kelto:attr:kelto:named:x"},
      {"kelto:attr:plain", "kelto:named:kelto:attr:plain"},
  };
  for (const auto& c : both) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(attributeNameOfNamed(c.named), c.attribute);
    EXPECT_EQ(namedNameOfAttribute(c.attribute, "v"), c.named);
  }
  for (const char* own : {"service", "username", "kelto:id", "kelto:cdat", "kelto:mdat", "kelto:mdat-at",
                          "kelto:icmt", "kelto:gena", "kelto:shares-pair"}) {
    EXPECT_TRUE(isOwnAttribute(own)) << own;
    EXPECT_EQ(namedNameOfAttribute(own, "v"), std::nullopt) << own;
  }
  EXPECT_EQ(namedNameOfAttribute("xdg:schema", "org.freedesktop.Secret.Generic"), std::nullopt);

  // A set replaces the named ones only; one over the limits stays, as does
  // what the store reads itself.
  const std::string longName(300, 'n');
  std::map<std::string, std::string> attributes{{"service", "s"},   {"kelto:id", "5"}, {"uri", "old"},
                                                {"kelto:tag", "t"}, {longName, "kept"}, {"xdg:schema", "org.x"}};
  EXPECT_EQ(namedAttributesOf(attributes),
            (NamedAttributes{{"kelto:attr:kelto:tag", bytesOf("t")}, {"uri", bytesOf("old")},
                             {"xdg:schema", bytesOf("org.x")}}));
  replaceNamedAttributes({{"service", bytesOf("other")}, {"bin", Bytes{0, 0xff}}}, &attributes);
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"bin", "kelto:b64:AP8="},
                                                            {"kelto:id", "5"},
                                                            {"kelto:named:service", "other"},
                                                            {longName, "kept"},
                                                            {"service", "s"},
                                                            {"xdg:schema", "org.freedesktop.Secret.Generic"}}));
  EXPECT_EQ(namedAttributesOf(attributes),
            (NamedAttributes{{"bin", Bytes{0, 0xff}}, {"service", bytesOf("other")}}));
}

TEST(SecretServiceCodec, DatesAreUtcText) {
  EXPECT_EQ(dateText(1330511400), bytesOf("20120229103000Z"));
  EXPECT_EQ(dateText(4102444800), bytesOf("21000101000000Z"));  // after 2038
  EXPECT_EQ(dateText(0), Bytes{});                              // the service does not know
}

TEST(SecretServiceCodec, IdsOfOursAndOfOtherClients) {
  const ItemId ours = makeId(1700000000000000ULL, 7);
  EXPECT_FALSE(isDerivedId(ours));
  EXPECT_EQ(parseId(idText(ours)), ours);
  EXPECT_EQ(microsOfId(ours), 1700000000000000ULL);
  // A tag of 255 would look derived: it is folded into 0..254.
  EXPECT_FALSE(isDerivedId(makeId(1, 255)));

  const ItemId theirs = derivedId(1700000000, "/org/freedesktop/secrets/collection/login/3");
  EXPECT_TRUE(isDerivedId(theirs));
  EXPECT_GT(theirs, 0);
  EXPECT_EQ(theirs, derivedId(1700000000, "/org/freedesktop/secrets/collection/login/3"));  // stable
  EXPECT_NE(theirs, derivedId(1700000000, "/org/freedesktop/secrets/collection/login/4"));
  // Within their second, so in add order with our ids of other seconds.
  EXPECT_GT(theirs, makeId(1699999999999999ULL, 0));
  EXPECT_LT(theirs, makeId(1700000001000000ULL, 0));
  EXPECT_GT(derivedId(~0ULL, "/x"), 0);  // a damaged time keeps the id positive

  for (const char* bad : {"", "abc", "12x", "-5", "0", "99999999999999999999"}) EXPECT_EQ(parseId(bad), std::nullopt) << bad;
  EXPECT_EQ(parseId(std::to_string(theirs)), std::nullopt);  // "kelto:id" never holds a derived id
}
