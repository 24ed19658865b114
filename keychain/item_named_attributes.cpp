// The item's named attributes: thin layers over the attribute engine, each
// reaching it through virtual dispatch.
#include <KeltoUtilities/KeltoUtilitiesKeychainItem.h>

#include "keychain/tag_buffer.h"

using namespace kelto;

namespace {
bool writeOne(KeltoUtilitiesKeychainItem& item, SecKeychainAttrType tag, KeltoUtilitiesKeychainItem::Bytes value) {
  const KeltoUtilitiesKeychainItem::Bytes tags[] = {keychain::tagBuffer(tag)};
  const KeltoUtilitiesKeychainItem::Bytes values[] = {std::move(value)};
  return item.setAttributes(tags, values);
}
}  // namespace

std::optional<std::string> KeltoUtilitiesKeychainItem::account() { return stringAttribute(kSecAccountItemAttr); }
// Text that is not valid UTF-8 is encoded as no bytes, so the write then carries an empty value.
void KeltoUtilitiesKeychainItem::setAccount(std::string_view v) {
  writeOne(*this, kSecAccountItemAttr, private_safelyEncodeString(v));
}

std::optional<std::string> KeltoUtilitiesKeychainItem::service() { return stringAttribute(kSecServiceItemAttr); }
void KeltoUtilitiesKeychainItem::setService(std::string_view v) {
  writeOne(*this, kSecServiceItemAttr, private_safelyEncodeString(v));
}

std::optional<KeltoUtilitiesKeychainItem::Bytes> KeltoUtilitiesKeychainItem::genericAttribute() {
  return dataAttribute(kSecGenericItemAttr);
}
// The bytes are passed on as given, with no UTF-8 check, and genericAttribute likewise returns
// them undecoded.
void KeltoUtilitiesKeychainItem::setGenericAttribute(std::span<const std::uint8_t> v) {
  writeOne(*this, kSecGenericItemAttr, Bytes(v.begin(), v.end()));
}

std::optional<std::string> KeltoUtilitiesKeychainItem::comment() { return stringAttribute(kSecCommentItemAttr); }
void KeltoUtilitiesKeychainItem::setComment(std::string_view v) {
  writeOne(*this, kSecCommentItemAttr, private_safelyEncodeString(v));
}

std::optional<std::string> KeltoUtilitiesKeychainItem::description() {
  return stringAttribute(kSecDescriptionItemAttr);
}
void KeltoUtilitiesKeychainItem::setDescription(std::string_view v) {
  writeOne(*this, kSecDescriptionItemAttr, private_safelyEncodeString(v));
}

std::optional<std::string> KeltoUtilitiesKeychainItem::label() { return stringAttribute(kSecLabelItemAttr); }
void KeltoUtilitiesKeychainItem::setLabel(std::string_view v) {
  writeOne(*this, kSecLabelItemAttr, private_safelyEncodeString(v));
}

bool KeltoUtilitiesKeychainItem::isValidPassword() {
  const Bytes tags[] = {keychain::tagBuffer(kSecNegativeItemAttr)};
  auto values = attributes(tags);
  // Only the first byte counts: a failed read, an empty value or a leading zero gives false, and
  // any other first byte gives true.
  return values && values->size() == 1 && !values->front().empty() && values->front()[0] != 0;
}

void KeltoUtilitiesKeychainItem::setPasswordValid(bool valid) {
  // One byte is enough for isValidPassword to read back: 0x01 gives true and 0x00 gives false.
  writeOne(*this, kSecNegativeItemAttr, Bytes{static_cast<std::uint8_t>(valid ? 0x01 : 0x00)});
}

bool KeltoUtilitiesKeychainItem::writeAttribute(SecKeychainAttrType tag, std::span<const std::uint8_t> value) {
  return writeOne(*this, tag, Bytes(value.begin(), value.end()));
}

bool KeltoUtilitiesKeychainItem::writeAttribute(SecKeychainAttrType tag, std::string_view text) {
  return writeOne(*this, tag, private_safelyEncodeString(text));
}

bool KeltoUtilitiesKeychainItem::writePasswordValid(bool valid) {
  return writeOne(*this, kSecNegativeItemAttr, Bytes{static_cast<std::uint8_t>(valid ? 0x01 : 0x00)});
}
